// Sleeping for a number of jiffies: schedule_timeout and its forms that
// set the task state first, and the millisecond sleeps on top.
//
// The caller sets its state before the call, so a wake-up that comes
// first only makes the sleep return at once.  The sleep timer lives on the
// stack and wakes the task; it is deleted synchronously before the frame
// goes away.
#include <tovix/export.h>
#include <tovix/hrtimer.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/bug.h>
#include <tovix/time.h>
#include <tovix/timer.h>

#include "../locking/sched_calls.h"

extern "C" {

// Exact expiry, no slack (kernel/time/timer.cpp).
int __mod_timer_for_sleep(struct timer_list *timer, unsigned long expires);

static void process_timeout(unsigned long data)
{
    wake_up_process(reinterpret_cast<struct task_struct *>(data));
}

long schedule_timeout(long timeout)
{
    if (timeout == MAX_SCHEDULE_TIMEOUT) {
        schedule();
        return timeout;
    }
    if (timeout < 0) {
        printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", (unsigned long)timeout);
        dump_stack();
        current->state = TASK_RUNNING;
        return 0;
    }
    u32 expire = (u32)jiffies + (u32)timeout;
    struct timer_list timer;
    setup_timer_on_stack(&timer, process_timeout, reinterpret_cast<unsigned long>(current));
    __mod_timer_for_sleep(&timer, expire);
    schedule();
    del_timer_sync(&timer);
    destroy_timer_on_stack(&timer);
    s32 left = (s32)(expire - (u32)jiffies);
    return left < 0 ? 0 : left;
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

void msleep(unsigned int msecs)
{
    // One more jiffy: the current one is already partly gone.
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    while (timeout)
        timeout = schedule_timeout_uninterruptible(timeout);
}
EXPORT_SYMBOL(msleep);

unsigned long msleep_interruptible(unsigned int msecs)
{
    long timeout = (long)msecs_to_jiffies(msecs) + 1;
    while (timeout && !signal_pending(current))
        timeout = schedule_timeout_interruptible(timeout);
    return jiffies_to_msecs((unsigned long)timeout);
}

} // extern "C"
