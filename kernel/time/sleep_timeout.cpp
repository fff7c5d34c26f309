// Sleeping for a number of jiffies: schedule_timeout and its forms that
// set the task state first.
//
// The caller sets its state before the call, so a wake-up that comes
// first only makes the sleep return at once.  Only the endless sleep
// (MAX_SCHEDULE_TIMEOUT) exists so far: a finite one needs an on-stack
// timer-wheel timer to wake the task, which comes with the timers.
#include <tovix/hrtimer.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/timer.h>

#include "../locking/sched_calls.h"

extern "C" {

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        current->state = TASK_RUNNING;
        return 0;
    }
    NOT_BUILT_HALT("schedule_timeout with a finite timeout (needs the timer wheel)");
}

long schedule_timeout_interruptible(long timeout)
{
    current->state = TASK_INTERRUPTIBLE;
    return schedule_timeout(timeout);
}

long schedule_timeout_killable(long timeout)
{
    current->state = TASK_KILLABLE;
    return schedule_timeout(timeout);
}

long schedule_timeout_uninterruptible(long timeout)
{
    current->state = TASK_UNINTERRUPTIBLE;
    return schedule_timeout(timeout);
}

// Sleeps in the current state until *expires or a wake-up.
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
    (void)expires;
    (void)mode;
    NOT_BUILT_HALT("schedule_hrtimeout (needs the high-resolution timers)");
}

} // extern "C"
