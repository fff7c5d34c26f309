// The system-wide freezer: raises the system's freezing conditions, asks
// every task to freeze, polls until all have, and thaws them again.  The
// tasks freeze themselves at their own freezing points (kernel/freezer.cpp);
// this loop only asks and counts.
//
// Everything here runs in the task that drives the sleep, with the
// system-sleep lock held: that is what makes the plain flags pm_freezing
// and pm_nosig_freezing safe to write.  The task list is only read-locked,
// and never across a sleep.
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/freezer.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/ktime.h>
#include <tovix/math64.h>
#include <tovix/timekeeping.h>
#include <tovix/oom.h>
#include <tovix/pm_wakeup.h>
#include <tovix/printk.h>
#include <tovix/rwlock.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/sched_task.h>
#include <tovix/suspend.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

extern "C" {

unsigned int freeze_timeout_msecs = 20000;

} // extern "C"

namespace {

// Calls fn on every thread of every process.  Task-list read lock held.
template <typename F>
void for_each_task(F fn)
{
    struct task_struct *g, *p;
    for_each_process(g) {
        for_each_thread(g->signal, p) fn(p);
    }
}

int try_to_freeze_tasks(bool user_only)
{
    unsigned long end_time = jiffies + msecs_to_jiffies(freeze_timeout_msecs);
    unsigned int todo;
    bool wq_busy = false;
    bool wakeup = false;
    unsigned long sleep_usecs = 1000;
    ktime_t start = ktime_get_boottime();

    if (!user_only)
        freeze_workqueues_begin();

    for (;;) {
        todo = 0;
        read_lock(&tasklist_lock);
        for_each_task([&](struct task_struct *p) {
            if (p == current || !freeze_task(p))
                return;
            if (!freezer_should_skip(p))
                todo++;
        });
        read_unlock(&tasklist_lock);

        if (!user_only) {
            wq_busy = freeze_workqueues_busy();
            todo += wq_busy;
        }

        if (!todo || time_after(jiffies, end_time))
            break;

        if (pm_wakeup_pending()) {
            wakeup = true;
            break;
        }

        // Short at first, since most tasks freeze within a millisecond;
        // longer once some are slow, so that the poll itself costs little.
        usleep_range(sleep_usecs / 2, sleep_usecs);
        if (sleep_usecs < 8000)
            sleep_usecs *= 2;
    }

    u64 elapsed = static_cast<u64>(ktime_sub(ktime_get_boottime(), start));
    do_div(elapsed, NSEC_PER_MSEC);
    unsigned int elapsed_msecs = static_cast<unsigned int>(elapsed);
    int secs = static_cast<int>(elapsed_msecs / MSEC_PER_SEC);
    int msecs = static_cast<int>(elapsed_msecs % MSEC_PER_SEC);

    if (!todo) {
        pr_cont("(elapsed %d.%03d seconds) ", secs, msecs);
        return 0;
    }

    pr_cont("\n");
    pr_err("Freezing of tasks %s after %d.%03d seconds (%d tasks refusing to freeze, wq_busy=%d):\n",
           wakeup ? "aborted" : "failed", secs, msecs, static_cast<int>(todo - wq_busy), wq_busy ? 1 : 0);

    read_lock(&tasklist_lock);
    for_each_task([](struct task_struct *p) {
        if (p != current && !freezer_should_skip(p) && freezing(p) && !frozen(p))
            sched_show_task(p);
    });
    read_unlock(&tasklist_lock);
    return -EBUSY;
}

} // namespace

extern "C" {

int freeze_processes(void)
{
    int error = __usermodehelper_disable(UMH_FREEZING);
    if (error)
        return error;

    // The driver of the sleep must run on while everything else stops.
    current->flags |= PF_SUSPEND_TASK;

    if (!pm_freezing)
        atomic_inc(&system_freezing_cnt);

    pr_info("Freezing user space processes ... ");
    pm_freezing = true;
    error = try_to_freeze_tasks(true);
    if (!error) {
        pr_cont("done.");
        __usermodehelper_set_disable_depth(UMH_DISABLED);
        oom_killer_disabled = true;
    }
    pr_cont("\n");

    if (error)
        thaw_processes();
    return error;
}

int freeze_kernel_threads(void)
{
    pr_info("Freezing remaining freezable tasks ... ");
    pm_nosig_freezing = true;
    int error = try_to_freeze_tasks(false);
    if (!error)
        pr_cont("done.");
    pr_cont("\n");

    if (error)
        thaw_kernel_threads();
    return error;
}

void thaw_processes(void)
{
    struct task_struct *curr = current;

    if (pm_freezing)
        atomic_dec(&system_freezing_cnt);
    pm_freezing = false;
    pm_nosig_freezing = false;
    oom_killer_disabled = false;

    pr_info("Restarting tasks ... ");

    __usermodehelper_set_disable_depth(UMH_FREEZING);
    thaw_workqueues();

    read_lock(&tasklist_lock);
    for_each_task([curr](struct task_struct *p) {
        // Only one task drives a sleep.
        WARN_ON((p != curr) && (p->flags & PF_SUSPEND_TASK));
        __thaw_task(p);
    });
    read_unlock(&tasklist_lock);

    WARN_ON(!(curr->flags & PF_SUSPEND_TASK));
    curr->flags &= ~PF_SUSPEND_TASK;

    usermodehelper_enable();
    yield();
    pr_cont("done.\n");
}

void thaw_kernel_threads(void)
{
    pm_nosig_freezing = false;
    pr_info("Restarting kernel threads ... ");

    thaw_workqueues();

    read_lock(&tasklist_lock);
    for_each_task([](struct task_struct *p) {
        if (p->flags & (PF_KTHREAD | PF_WQ_WORKER))
            __thaw_task(p);
    });
    read_unlock(&tasklist_lock);

    yield();
    pr_cont("done.\n");
}

} // extern "C"
