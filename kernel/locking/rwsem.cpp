// Read-write semaphores: the uncontended paths, one locked operation on the
// count each, and the contended sides, which have to sleep.
//
// Every fast path first changes `count` and then looks at what it found:
// a reader adds one active reader and is done unless the result is
// negative (a writer holds the semaphore or sleepers are queued); a writer
// adds the write bias and is done if nobody was active before it.  The
// losers back out their change in the slow path before queueing.
#include <tovix/rwsem.h>
#include <tovix/not_built.h>
#include <tovix/spinlock.h>

#ifndef TOVIX_HOST
#include <tovix/sched.h>
#endif

namespace {

__always_inline s32 count_add_return(struct rw_semaphore *sem, s32 delta)
{
    return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

__always_inline s32 count_fetch_add(struct rw_semaphore *sem, s32 delta)
{
    return __atomic_fetch_add(&sem->count, delta, __ATOMIC_SEQ_CST);
}

// Replaces the count if it still holds *expected; else loads what it holds.
__always_inline bool count_cmpxchg(struct rw_semaphore *sem, s32 *expected, s32 desired)
{
    return __atomic_compare_exchange_n(&sem->count, expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_RELAXED);
}

__always_inline void rwsem_set_owner(struct rw_semaphore *sem)
{
#ifndef TOVIX_HOST
    sem->owner = current;
#else
    // The host test program has no tasks of ours to record.
    (void)sem;
#endif
}

__always_inline void rwsem_clear_owner(struct rw_semaphore *sem) { sem->owner = nullptr; }

// A release found the count negative.  `old` is the count before the
// release; only the last active holder wakes the sleepers.
__always_inline void release_wake(struct rw_semaphore *sem, s32 old)
{
    if ((old & RWSEM_ACTIVE_MASK) == 1)
        rwsem_wake(sem);
}

} // namespace

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    (void)name;
    (void)key;
    sem->count = RWSEM_UNLOCKED_VALUE;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
    sem->owner = nullptr;
}

void down_read(struct rw_semaphore *sem)
{
    if (unlikely(count_add_return(sem, RWSEM_ACTIVE_READ_BIAS) < 0))
        rwsem_down_read_failed(sem);
}

int down_read_trylock(struct rw_semaphore *sem)
{
    s32 c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (c + RWSEM_ACTIVE_READ_BIAS > 0) {
        if (count_cmpxchg(sem, &c, c + RWSEM_ACTIVE_READ_BIAS))
            return 1;
    }
    return 0;
}

void down_write(struct rw_semaphore *sem)
{
    s32 old = count_fetch_add(sem, RWSEM_ACTIVE_WRITE_BIAS);
    // Sleepers alone (the waiting bias, nobody active) do not stop a writer:
    // it may take the semaphore ahead of them.
    if (unlikely((old & RWSEM_ACTIVE_MASK) != 0))
        rwsem_down_write_failed(sem);
    rwsem_set_owner(sem);
}

int down_write_trylock(struct rw_semaphore *sem)
{
    s32 c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while ((c & RWSEM_ACTIVE_MASK) == 0) {
        if (count_cmpxchg(sem, &c, c + RWSEM_ACTIVE_WRITE_BIAS)) {
            rwsem_set_owner(sem);
            return 1;
        }
    }
    return 0;
}

void up_read(struct rw_semaphore *sem)
{
    s32 old = count_fetch_add(sem, -RWSEM_ACTIVE_READ_BIAS);
    if (unlikely(old - RWSEM_ACTIVE_READ_BIAS < 0))
        release_wake(sem, old);
}

void up_write(struct rw_semaphore *sem)
{
    rwsem_clear_owner(sem);
    s32 old = count_fetch_add(sem, -RWSEM_ACTIVE_WRITE_BIAS);
    if (unlikely(old - RWSEM_ACTIVE_WRITE_BIAS < 0))
        release_wake(sem, old);
}

// Waiting for the holders to leave needs the scheduler.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
    (void)sem;
    NOT_BUILT_HALT("rw_semaphore sleeping path");
}

struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
    (void)sem;
    NOT_BUILT_HALT("rw_semaphore sleeping path");
}

struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    // Only the sleeping path queues waiters, and it stops the kernel before
    // it could: a queue here means the count word was corrupted.
    if (!list_empty(&sem->wait_list))
        NOT_BUILT_HALT("rw_semaphore sleeping path");
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    return sem;
}

} // extern "C"
