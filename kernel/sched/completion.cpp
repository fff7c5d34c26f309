// Completions (see tovix/completion.h): a count under the lock of the
// completion's wait queue, and exclusive waiters on that queue.
#include <tovix/completion.h>
#include <tovix/export.h>
#include <tovix/spinlock.h>

#include "../locking/sched_calls.h"

namespace {

using sleep_fn = long (*)(long);

// Sleeps until a completion is there, a signal ends a wait in `state`, or
// the timeout passes.  Called and returns with the queue lock held, the
// root stage stalled.
long do_wait_for_common(struct completion *x, sleep_fn action, long timeout, long state)
{
    if (!x->done) {
        wait_queue_t wait = {WQ_FLAG_EXCLUSIVE, current, default_wake_function, LIST_HEAD_INIT(wait.task_list)};
        list_add_tail(&wait.task_list, &x->wait.task_list);
        do {
            if (lock_signal_pending_state(state, current)) {
                timeout = -ERESTARTSYS;
                break;
            }
            current->state = state;
            spin_unlock_irq(&x->wait.lock);
            timeout = action(timeout);
            spin_lock_irq(&x->wait.lock);
        } while (!x->done && timeout);
        list_del(&wait.task_list);
        if (!x->done)
            return timeout;
    }
    x->done--;
    return timeout ? timeout : 1;
}

long wait_for_common(struct completion *x, long timeout, long state, sleep_fn action)
{
    spin_lock_irq(&x->wait.lock);
    timeout = do_wait_for_common(x, action, timeout, state);
    spin_unlock_irq(&x->wait.lock);
    return timeout;
}

} // namespace

extern "C" {

void complete(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done++;
    __wake_up_locked(&x->wait, TASK_NORMAL, 1);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}
EXPORT_SYMBOL(complete);

void complete_all(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    x->done += 0x7fffffffu;
    __wake_up_locked(&x->wait, TASK_NORMAL, 0);
    spin_unlock_irqrestore(&x->wait.lock, flags);
}

bool try_wait_for_completion(struct completion *x)
{
    unsigned long flags;
    bool ret = true;
    spin_lock_irqsave(&x->wait.lock, flags);
    if (!x->done)
        ret = false;
    else
        x->done--;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

bool completion_done(struct completion *x)
{
    unsigned long flags;
    spin_lock_irqsave(&x->wait.lock, flags);
    bool ret = x->done != 0;
    spin_unlock_irqrestore(&x->wait.lock, flags);
    return ret;
}

void wait_for_completion(struct completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, schedule_timeout);
}
EXPORT_SYMBOL(wait_for_completion);

void wait_for_completion_io(struct completion *x)
{
    wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, schedule_timeout);
}

unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
    return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, io_schedule_timeout);
}

int wait_for_completion_interruptible(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, schedule_timeout);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, schedule_timeout);
}

int wait_for_completion_killable(struct completion *x)
{
    long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, schedule_timeout);
    return t == -ERESTARTSYS ? (int)t : 0;
}

long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
    return wait_for_common(x, (long)timeout, TASK_KILLABLE, schedule_timeout);
}

} // extern "C"
