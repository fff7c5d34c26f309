// Counting semaphores (see tovix/semaphore.h).  Built for the host test
// program too, where host threads stand in for tasks.
#include <tovix/errno.h>
#include <tovix/semaphore.h>

#include "sched_calls.h"

namespace {

// A sleeper's entry, on its own stack.  `up` is set by the releaser that
// handed its unit over.
struct semaphore_waiter {
    struct list_head list;
    struct task_struct *task;
    bool up;
};

// The count is zero: queue and sleep until an `up` hands a unit over, a
// signal the state admits arrives, or the timeout runs out.  Called and
// returns with the lock held and the root stage stalled.
int __down_common(struct semaphore *sem, long state, long timeout)
{
    struct task_struct *task = current;
    struct semaphore_waiter waiter;

    list_add_tail(&waiter.list, &sem->wait_list);
    waiter.task = task;
    waiter.up = false;

    for (;;) {
        if (lock_signal_pending_state(state, task)) {
            list_del(&waiter.list);
            return -EINTR;
        }
        if (unlikely(timeout <= 0)) {
            list_del(&waiter.list);
            return -ETIME;
        }
        task->state = state;
        raw_spin_unlock_irq(&sem->lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->lock);
        // Handed over: the unit is ours whatever woke us.
        if (waiter.up)
            return 0;
    }
}

// Hands the unit to the first sleeper instead of raising the count.
void __up(struct semaphore *sem)
{
    struct semaphore_waiter *waiter = list_first_entry(&sem->wait_list, struct semaphore_waiter, list);
    list_del(&waiter->list);
    waiter->up = true;
    wake_up_process(waiter->task);
}

template <typename Wait> int down_with(struct semaphore *sem, Wait wait)
{
    unsigned long flags;
    int result = 0;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        result = wait();
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return result;
}

} // namespace

extern "C" void down(struct semaphore *sem)
{
    down_with(sem, [sem] { return __down_common(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); });
}

extern "C" int down_interruptible(struct semaphore *sem)
{
    return down_with(sem, [sem] { return __down_common(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT); });
}

extern "C" int down_killable(struct semaphore *sem)
{
    return down_with(sem, [sem] { return __down_common(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT); });
}

extern "C" int down_timeout(struct semaphore *sem, long jiffies)
{
    return down_with(sem, [sem, jiffies] { return __down_common(sem, TASK_UNINTERRUPTIBLE, jiffies); });
}

extern "C" int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int count = (int)sem->count - 1;
    if (likely(count >= 0))
        sem->count = (unsigned int)count;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return count < 0;
}

extern "C" void up(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(list_empty(&sem->wait_list)))
        sem->count++;
    else
        __up(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}
