// Sleeping on a wait queue whose own lock guards the condition: the waker
// changes the condition and wakes under that lock, so the sleeper tests it
// there and lets go only around schedule().
#pragma once

#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>

// Sleeps interruptibly on wq until ready() holds, wq's lock held (taken
// with interrupts off) on entry and on return: 0, or -ERESTARTSYS when a
// signal comes first.
template <typename Ready> long wait_event_interruptible_locked_irq(wait_queue_head_t *wq, Ready ready)
{
    wait_queue_t wait = {};
    wait.private_ = current;
    wait.func = default_wake_function;
    list_add_tail(&wait.task_list, &wq->task_list);
    long res = 0;
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (ready())
            break;
        if (signal_pending(current)) {
            res = -ERESTARTSYS;
            break;
        }
        spin_unlock_irq(&wq->lock);
        schedule();
        spin_lock_irq(&wq->lock);
    }
    list_del(&wait.task_list);
    __set_current_state(TASK_RUNNING);
    return res;
}
