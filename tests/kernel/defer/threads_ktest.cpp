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

// How a thread's name must match: exactly, by its start, or as a worker
// of one of CPU 0's pools ("kworker/0:" and a number, then the pool's
// suffix).  A pool's first worker need not live for ever: a newer one,
// with a higher number, may stand in its place.
enum class match { exact, prefix, worker };

bool name_matches(const char *comm, const char *name, const char *suffix, match how)
{
    size_t n = strlen(name);
    switch (how) {
    case match::exact:
        return !strcmp(comm, name);
    case match::prefix:
        return !strncmp(comm, name, n);
    case match::worker:
        break;
    }
    if (strncmp(comm, name, n) || comm[n] < '0' || comm[n] > '9')
        return false;
    const char *p = comm + n;
    while (*p >= '0' && *p <= '9')
        p++;
    return !strcmp(p, suffix);
}

bool thread_named(const char *name, const char *suffix, match how)
{
    bool found = false;
    struct task_struct *p;
    rcu_read_lock();
    for_each_process(p) {
        if ((p->flags & PF_KTHREAD) && name_matches(p->comm, name, suffix, how)) {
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
        const char *suffix;
        match how;
    } threads[] = {
        {"rcu_preempt", "", match::exact}, {"rcu_sched", "", match::exact},   {"rcu_bh", "", match::exact},
        {"kworker/0:", "", match::worker}, {"kworker/0:", "H", match::worker}, {"kworker/u", "", match::prefix},
        {"khelper", "", match::exact},
    };
    for (auto &th : threads)
        if (!thread_named(th.name, th.suffix, th.how))
            ktest_fail(t, __FILE__, __LINE__, "no kernel thread %s%s%s", th.name,
                       th.how == match::exact ? "" : "…", th.suffix);
}

} // namespace

KTEST_SUITE(defer_threads, KTEST_CASE(deferred_work_threads_exist));
