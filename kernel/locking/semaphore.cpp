// Counting semaphores (see tovix/semaphore.h).  Built for the host test
// program too: the fast paths are the kernel's own code there.
#include <tovix/not_built.h>
#include <tovix/semaphore.h>

namespace {

// The count is zero: queue on the wait list and sleep until an `up` hands
// the semaphore over.  Called and returns with the lock held.
void __down(struct semaphore *)
{
    NOT_BUILT_HALT("semaphore sleeping path");
}

// Hands the semaphore to the first waiter instead of raising the count.
void __up(struct semaphore *)
{
    NOT_BUILT_HALT("semaphore wake-up (a waiter without the scheduler)");
}

} // namespace

extern "C" void down(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    if (likely(sem->count > 0))
        sem->count--;
    else
        __down(sem);
    raw_spin_unlock_irqrestore(&sem->lock, flags);
}

extern "C" int down_trylock(struct semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->lock, flags);
    int busy = sem->count == 0;
    if (!busy)
        sem->count--;
    raw_spin_unlock_irqrestore(&sem->lock, flags);
    return busy;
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
