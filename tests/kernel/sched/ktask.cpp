// Test tasks: see ktask.h.
#include "ktask.h"

#include <tovix/bug.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/sched_task.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sys_task.h>
#include <uapi/tovix/sched.h>
#include <uapi/tovix/wait.h>

extern "C" long sys_wait4(int upid, int *stat_addr, int options, struct rusage *ru);

namespace {

struct ktask {
    int (*fn)(void *);
    void *arg;
    int result;
    char name[TASK_COMM_LEN];
    struct task_struct *task;
    int pid;
};

// The fixture's records, found from the task: few are alive at once.
constexpr int kMaxTasks = 32;
ktask *live[kMaxTasks];

ktask *to_ktask(task_struct *t)
{
    for (ktask *k : live)
        if (k && k->task == t)
            return k;
    BUG();
}

int ktask_body(void *data)
{
    auto *k = static_cast<ktask *>(data);
    k->result = k->fn(k->arg);
    do_exit(0);
}

} // namespace

task_struct *ktask_start(int (*fn)(void *), void *arg, const char *name)
{
    auto *k = static_cast<ktask *>(kzalloc(sizeof(ktask), GFP_KERNEL_CTX));
    BUG_ON(!k);
    k->fn = fn;
    k->arg = arg;
    strlcpy(k->name, name, sizeof(k->name));
    int slot = 0;
    while (slot < kMaxTasks && live[slot])
        slot++;
    BUG_ON(slot == kMaxTasks);
    live[slot] = k;

    // The child must not run before its name and the fixture's reference
    // are in place: the callers check it queued and not yet started.
    preempt_disable();
    k->pid = kernel_thread(ktask_body, k, CLONE_FS | CLONE_FILES | SIGCHLD);
    BUG_ON(k->pid < 0);
    rcu_read_lock();
    task_struct *p = find_task_by_vpid(k->pid);
    BUG_ON(!p);
    get_task_struct(p);
    rcu_read_unlock();
    strlcpy(p->comm, k->name, sizeof(p->comm));
    k->task = p;
    preempt_enable();
    return p;
}

int ktask_result(task_struct *t) { return to_ktask(t)->result; }

void ktask_wait_dead(task_struct *t)
{
    ktask *k = to_ktask(t);
    int status = -1;
    BUG_ON(sys_wait4(k->pid, &status, __WALL, nullptr) != k->pid);
    BUG_ON(status != 0);
    // Reaped as soon as it was a zombie: wait for its last switch too.
    while (READ_ONCE(t->state) != TASK_DEAD || READ_ONCE(t->on_cpu))
        schedule();
    for (ktask *&slot : live)
        if (slot == k)
            slot = nullptr;
    put_task_struct(t);
    kfree(k);
}
