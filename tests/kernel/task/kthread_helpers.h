// What the kernel-thread suites share: the counts a thread's life must
// leave as it found them, and a way to find a thread by name.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cred.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/pid_namespace.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>

namespace kthread_test {

struct task_counts {
    int threads;   // tasks with a PID
    int pids_free; // free numbers of the PID map's first page
    int processes; // root's tasks: kernel threads run as root

    static task_counts now()
    {
        return {nr_threads, atomic_read(&init_pid_ns.pidmap[0].nr_free), atomic_read(&root_user.processes)};
    }
    bool operator==(const task_counts &o) const
    {
        return threads == o.threads && pids_free == o.pids_free && processes == o.processes;
    }
};

// A stopped thread is released by its own exit after kthread_stop has
// returned: give the exiting threads the CPU until the counts are back
// (two seconds at most; the tick moves the waiter off the CPU).
inline void expect_counts_back(ktest *t, const task_counts &base)
{
    unsigned long end = jiffies + 2 * HZ;
    while (!(task_counts::now() == base) && time_before(jiffies, end))
        cond_resched();
    task_counts now = task_counts::now();
    KT_EXPECT_EQ(t, now.threads, base.threads);
    KT_EXPECT_EQ(t, now.pids_free, base.pids_free);
    KT_EXPECT_EQ(t, now.processes, base.processes);
}

// The process named `comm`, with a reference, or NULL.
inline task_struct *find_thread(const char *comm)
{
    task_struct *found = nullptr, *p;
    read_lock(&tasklist_lock);
    for_each_process(p) {
        if (!strcmp(p->comm, comm)) {
            found = p;
            get_task_struct(p);
            break;
        }
    }
    read_unlock(&tasklist_lock);
    return found;
}

// Sleeps until kthread_stop; returns `ret`.
inline int wait_for_stop(int ret)
{
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop())
            break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return ret;
}

} // namespace kthread_test
