// The discipline semaphore: a read-write semaphore whose acquisitions take
// a timeout, so that a discipline switch can give up on a terminal whose
// readers never leave.
//
// `count` holds the active holders in its low 16 bits and a waiting bias
// above.  A reader adds 1 and holds the semaphore when the result is
// positive; a writer adds the write bias (wait bias + 1) and holds it when
// the active part is exactly 1.  Readers are granted by whoever releases
// the semaphore, in one batch; writers are only woken and take the
// semaphore themselves, and a woken writer is preferred over readers.
// Nothing here may sleep interruptibly: the callers cannot undo their
// half-done switch or hangup.
#include <tovix/tty_ldisc.h>

#include <tovix/sched.h>
#include <tovix/spinlock.h>

namespace {

struct ldsem_waiter {
    struct list_head list;
    struct task_struct *task;
};

inline long ldsem_atomic_update(long delta, struct ld_semaphore *sem)
{
    return __atomic_add_fetch(&sem->count, delta, __ATOMIC_SEQ_CST);
}

// Sets count from *old to n if it still is *old; either way *old ends up
// holding the value count has now.
inline bool ldsem_cmpxchg(long *old, long n, struct ld_semaphore *sem)
{
    if (__atomic_compare_exchange_n(&sem->count, old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        *old = n;
        return true;
    }
    return false;
}

inline long ldsem_read_count(struct ld_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_SEQ_CST); }

// Grants every queued reader at once, unless a writer got in first.
void __ldsem_wake_readers(struct ld_semaphore *sem)
{
    long adjust = (long)sem->wait_readers * (LDSEM_ACTIVE_BIAS - LDSEM_WAIT_BIAS);
    // Turning each reader's wait bias into an active hold only stands while
    // no writer holds the semaphore; if one slipped in, the batch is taken
    // back.  A failed take-back means the count moved: judge the new value.
    long count = ldsem_atomic_update(adjust, sem);
    while (count <= 0) {
        if (ldsem_cmpxchg(&count, count - adjust, sem))
            return;
    }

    struct ldsem_waiter *waiter, *next;
    list_for_each_entry_safe(waiter, next, &sem->read_wait, list) {
        struct task_struct *tsk = waiter->task;
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // The reader looks only at this field: it owns the semaphore now.
        __atomic_store_n(&waiter->task, nullptr, __ATOMIC_RELEASE);
        wake_up_process(tsk);
        put_task_struct(tsk);
    }
    INIT_LIST_HEAD(&sem->read_wait);
    sem->wait_readers = 0;
}

void __ldsem_wake_writer(struct ld_semaphore *sem)
{
    struct ldsem_waiter *waiter = list_entry(sem->write_wait.next, struct ldsem_waiter, list);
    wake_up_process(waiter->task);
}

// wait_lock held.  Writers first.
void __ldsem_wake(struct ld_semaphore *sem)
{
    if (!list_empty(&sem->write_wait))
        __ldsem_wake_writer(sem);
    else if (!list_empty(&sem->read_wait))
        __ldsem_wake_readers(sem);
}

void ldsem_wake(struct ld_semaphore *sem)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    __ldsem_wake(sem);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
}

// The reader's slow path, entered with its read bias already added.
int down_read_failed(struct ld_semaphore *sem, long count, long timeout)
{
    long adjust = -LDSEM_ACTIVE_BIAS + LDSEM_WAIT_BIAS;
    struct ldsem_waiter waiter;

    raw_spin_lock_irq(&sem->wait_lock);
    // Trade the read bias for a wait bias; should the semaphore have become
    // free for readers meanwhile, the reader holds it after all.
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        if (count > 0) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (true);

    list_add_tail(&waiter.list, &sem->read_wait);
    sem->wait_readers++;
    waiter.task = current;
    get_task_struct(current);

    // Nobody active: nobody else would grant the queue.
    if ((count & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);

    raw_spin_unlock_irq(&sem->wait_lock);

    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        if (!__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE))
            break;
        if (!timeout)
            break;
        timeout = schedule_timeout(timeout);
    }
    __set_current_state(TASK_RUNNING);

    if (__atomic_load_n(&waiter.task, __ATOMIC_ACQUIRE)) {
        raw_spin_lock_irq(&sem->wait_lock);
        // Granted between the last look and taking the lock: it counts.
        if (waiter.task) {
            ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
            list_del(&waiter.list);
            sem->wait_readers--;
            raw_spin_unlock_irq(&sem->wait_lock);
            put_task_struct(waiter.task);
            return 0;
        }
        raw_spin_unlock_irq(&sem->wait_lock);
    }
    return 1;
}

// Takes the semaphore for a woken writer if it can: wait_lock held.
bool writer_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(LDSEM_ACTIVE_BIAS, sem);
    do {
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS)
            return true;
        if (ldsem_cmpxchg(&count, count - LDSEM_ACTIVE_BIAS, sem))
            return false;
    } while (true);
}

// The writer's slow path, entered with its write bias already added.
int down_write_failed(struct ld_semaphore *sem, long count, long timeout)
{
    struct ldsem_waiter waiter;
    long adjust = -LDSEM_ACTIVE_BIAS;
    bool locked = false;

    raw_spin_lock_irq(&sem->wait_lock);
    // Keep the wait bias, give back the active one, unless the holders
    // left meanwhile and the writer owns the semaphore.
    do {
        if (ldsem_cmpxchg(&count, count + adjust, sem))
            break;
        if ((count & LDSEM_ACTIVE_MASK) == LDSEM_ACTIVE_BIAS) {
            raw_spin_unlock_irq(&sem->wait_lock);
            return 1;
        }
    } while (true);

    list_add_tail(&waiter.list, &sem->write_wait);
    waiter.task = current;

    set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (!timeout)
            break;
        raw_spin_unlock_irq(&sem->wait_lock);
        timeout = schedule_timeout(timeout);
        raw_spin_lock_irq(&sem->wait_lock);
        set_current_state(TASK_UNINTERRUPTIBLE);
        locked = writer_trylock(sem);
        if (locked)
            break;
    }

    if (!locked)
        ldsem_atomic_update(-LDSEM_WAIT_BIAS, sem);
    list_del(&waiter.list);
    // A writer that gives up may have been the only thing holding back the
    // readers queued behind it.
    if (!locked && !list_empty(&sem->read_wait) && (ldsem_read_count(sem) & LDSEM_ACTIVE_MASK) == 0)
        __ldsem_wake(sem);
    raw_spin_unlock_irq(&sem->wait_lock);
    __set_current_state(TASK_RUNNING);
    return locked ? 1 : 0;
}

} // namespace

extern "C" {

void __init_ldsem(struct ld_semaphore *sem, const char *)
{
    sem->count = LDSEM_UNLOCKED;
    sem->wait_readers = 0;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->read_wait);
    INIT_LIST_HEAD(&sem->write_wait);
}

int ldsem_down_read(struct ld_semaphore *sem, long timeout)
{

    long count = ldsem_atomic_update(LDSEM_READ_BIAS, sem);
    if (count <= 0)
        return down_read_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_read_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_read_count(sem);
    while (count >= 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_READ_BIAS, sem))
            return 1;
    }
    return 0;
}

int ldsem_down_write(struct ld_semaphore *sem, long timeout)
{

    long count = ldsem_atomic_update(LDSEM_WRITE_BIAS, sem);
    if ((count & LDSEM_ACTIVE_MASK) != LDSEM_ACTIVE_BIAS)
        return down_write_failed(sem, count, timeout);
    return 1;
}

int ldsem_down_write_trylock(struct ld_semaphore *sem)
{
    long count = ldsem_read_count(sem);
    while ((count & LDSEM_ACTIVE_MASK) == 0) {
        if (ldsem_cmpxchg(&count, count + LDSEM_WRITE_BIAS, sem))
            return 1;
    }
    return 0;
}

void ldsem_up_read(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_READ_BIAS, sem);
    if (count < 0 && (count & LDSEM_ACTIVE_MASK) == 0)
        ldsem_wake(sem);
}

void ldsem_up_write(struct ld_semaphore *sem)
{
    long count = ldsem_atomic_update(-LDSEM_WRITE_BIAS, sem);
    if (count < 0)
        ldsem_wake(sem);
}

} // extern "C"
