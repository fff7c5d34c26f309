// Children for the fork and exit suites.  The suites run in PID 1, which
// inherits whatever a case leaves behind: every case reaps what it made.
// Children are kernel threads whose functions end in do_exit (returning
// would mean returning to a user program).
#pragma once

#include <tovix/cred.h>
#include <tovix/fs_struct.h>
#include <tovix/ktest.h>
#include <tovix/nsproxy.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/wait_opts.h>
#include <uapi/tovix/wait.h>

namespace child_tasks {

// What fork and exit count, read together.
struct counts {
    int threads;        // nr_threads
    int processes;      // the (root) user's processes
    int leaders;        // nr_processes()
    int free_pids;      // free numbers in the PID bitmap
    int nsproxy_refs;   // the caller's namespace bundle's count
    int fs_users;       // sharers of the caller's root and pwd
    unsigned long forks;
};

inline counts snap()
{
    return {nr_threads,         atomic_read(&current_user()->processes),
            nr_processes(),     atomic_read(&init_pid_ns.pidmap[0].nr_free),
            atomic_read(&current->nsproxy->count), current->fs->users,
            total_forks};
}

// Everything but total_forks, which only grows.
inline void expect_counts(ktest *t, const counts &now, const counts &base, const char *when)
{
    if (now.threads != base.threads || now.processes != base.processes || now.leaders != base.leaders ||
        now.free_pids != base.free_pids || now.nsproxy_refs != base.nsproxy_refs || now.fs_users != base.fs_users)
        ktest_fail(t, __FILE__, __LINE__,
                   "%s: threads %d/%d, processes %d/%d, leaders %d/%d, free PIDs %d/%d, namespace bundle %d/%d, "
                   "fs users %d/%d (now/before)",
                   when, now.threads, base.threads, now.processes, base.processes, now.leaders, base.leaders,
                   now.free_pids, base.free_pids, now.nsproxy_refs, base.nsproxy_refs, now.fs_users,
                   base.fs_users);
}

// The task with this number, counted; NULL if none.
inline task_struct *task_of(int nr)
{
    rcu_read_lock();
    task_struct *p = find_task_by_vpid(nr);
    if (p)
        get_task_struct(p);
    rcu_read_unlock();
    return p;
}

// There are no timed sleeps yet, and yield() is a marker: a schedule()
// with the caller still runnable puts it behind the tasks that ran less.
inline void let_others_run() { schedule(); }

// Waits until p has passed its exit's report (zombie or dead).
inline void wait_exit_state(task_struct *p)
{
    while (!__atomic_load_n(&p->exit_state, __ATOMIC_ACQUIRE))
        let_others_run();
}

// Waits until a self-reaping p is released, not only marked dead: the mark
// comes under one hold of the task list and the unlinking under the next.
inline void wait_released(task_struct *p)
{
    for (;;) {
        read_lock(&tasklist_lock);
        bool gone = !p->sighand;
        read_unlock(&tasklist_lock);
        if (gone)
            return;
        let_others_run();
    }
}

// Sleeps interruptibly until a signal of `which` kind is pending.
inline void sleep_until_signalled(bool fatal_only)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (fatal_only ? fatal_signal_pending(current) : signal_pending(current))
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
}

// Reaps the caller's child `pid` (any kind of child); its wait status in
// *status.  Returns what wait4 returned.
inline long reap(int pid, int *status)
{
    *status = -1;
    return sys_wait4(pid, status, __WALL, nullptr);
}

inline bool on_list(list_head *head, list_head *node)
{
    for (list_head *n = head->next; n != head; n = n->next)
        if (n == node)
            return true;
    return false;
}

} // namespace child_tasks
