// The deferred-work services run in kernel threads of their own, which
// must all exist once boot is done: one grace-period thread per RCU
// flavour, the bound and high-priority workers of CPU 0, an unbound
// worker and the usermode-helper thread.
#include <tovix/ktest.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>

namespace {

bool thread_named(const char *name, bool prefix)
{
    bool found = false;
    struct task_struct *p;
    rcu_read_lock();
    for_each_process(p) {
        if (!(p->flags & PF_KTHREAD))
            continue;
        if (prefix ? !strncmp(p->comm, name, strlen(name)) : !strcmp(p->comm, name)) {
            found = true;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void deferred_work_threads_exist(ktest *t)
{
    static const struct {
        const char *name;
        bool prefix;
    } threads[] = {
        {"rcu_preempt", false}, {"rcu_sched", false},    {"rcu_bh", false},  {"kworker/0:0", false},
        {"kworker/0:0H", false}, {"kworker/u", true}, {"khelper", false},
    };
    for (auto &th : threads)
        if (!thread_named(th.name, th.prefix))
            ktest_fail(t, __FILE__, __LINE__, "no kernel thread %s%s", th.name, th.prefix ? "…" : "");
}

} // namespace

KTEST_SUITE(defer_threads, KTEST_CASE(deferred_work_threads_exist));
