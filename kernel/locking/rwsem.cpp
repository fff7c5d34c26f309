// Read-write semaphores: the contended sides, which queue and sleep.  The
// uncontended paths are inline (<tovix/rwsem.h> and its i386 sequences)
// and come here through the register stubs of arch/x86/lib/rwsem.S; the
// host test program, which has no such sequences, gets C copies of them
// below.  Built for the host test program too, where host threads stand
// in for tasks and writers do not spin (there are no per-CPU spinner
// nodes there).
//
// Every fast path first changes `count` and then looks at what it found:
// a reader adds one active reader and is done unless the result is
// negative (a writer holds the semaphore or sleepers are queued); a writer
// adds the write bias and is done if nobody was active before it.  The
// losers back out their change in the slow path before queueing.
#include <tovix/export.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/rwsem.h>
#include <tovix/spinlock.h>

#include "sched_calls.h"

#ifdef CONFIG_KTEST
// The test image's look at the tasks a release is about to wake, after
// wait_lock is released and before the wake-ups (null: nothing).
extern "C" void (*rwsem_ktest_wake_hook)(struct task_struct *const *tasks, int n);
void (*rwsem_ktest_wake_hook)(struct task_struct *const *tasks, int n);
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

__always_inline s32 count_read(struct rw_semaphore *sem) { return __atomic_load_n(&sem->count, __ATOMIC_RELAXED); }

// The tasks a waker picked under wait_lock, woken once it is released.  A
// wake-up may send an IPI and wait for the task to leave its CPU; under
// wait_lock, with interrupts off, every other locker of the semaphore
// would spin behind it meanwhile.  Each entry holds a task reference.
struct rwsem_wakees {
    struct task_struct *task[8];
    int n;
};

// Only a sleeper of the normal kinds: a reader that saw its grant early
// may since have stopped for a signal or its tracer, and a stopped task
// is not the semaphore's to wake (wake_up_process would warn about it).
void rwsem_wake_one(struct task_struct *p) { wake_up_state(p, TASK_NORMAL); }

// Takes over the caller's reference on p; with no list, or no room left,
// wakes p at once.
void rwsem_wakee_add(struct rwsem_wakees *w, struct task_struct *p)
{
    if (w && w->n < (int)(sizeof(w->task) / sizeof(w->task[0]))) {
        w->task[w->n++] = p;
        return;
    }
    rwsem_wake_one(p);
    put_task_struct(p);
}

// After wait_lock is released.  A reader may see its grant and go on
// before its wake-up comes; the wake-up then finds it running, or asleep
// elsewhere, which every sleeper allows for.
void rwsem_wake_all(struct rwsem_wakees *w)
{
#ifdef CONFIG_KTEST
    if (rwsem_ktest_wake_hook)
        rwsem_ktest_wake_hook(w->task, w->n);
#endif
    for (int i = 0; i < w->n; i++) {
        rwsem_wake_one(w->task[i]);
        put_task_struct(w->task[i]);
    }
    w->n = 0;
}

struct rw_semaphore *rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
                                   struct rwsem_wakees *wakees);

} // namespace

extern "C" {

void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key)
{
    (void)name;
    (void)key;
    sem->count = RWSEM_UNLOCKED_VALUE;
    raw_spin_lock_init(&sem->wait_lock);
    INIT_LIST_HEAD(&sem->wait_list);
    osq_lock_init(&sem->osq);
    sem->owner = nullptr;
}

#ifdef TOVIX_HOST
void down_read(struct rw_semaphore *sem)
{
    if (unlikely(count_add_return(sem, RWSEM_ACTIVE_READ_BIAS) < 0))
        rwsem_down_read_failed(sem);
}

void __down_write(struct rw_semaphore *sem)
{
    if (unlikely((count_fetch_add(sem, RWSEM_ACTIVE_WRITE_BIAS) & RWSEM_ACTIVE_MASK) != 0))
        rwsem_down_write_failed(sem);
}

void __rwsem_release(struct rw_semaphore *sem, s32 delta)
{
    s32 old = count_fetch_add(sem, -delta);
    if (unlikely(old - delta < 0) && (old & RWSEM_ACTIVE_MASK) == 1)
        rwsem_wake(sem);
}

void __downgrade_write(struct rw_semaphore *sem)
{
    if (unlikely(count_add_return(sem, -RWSEM_WAITING_BIAS) < 0))
        rwsem_downgrade_wake(sem);
}
#else
// Modules' inline fast paths call these.
EXPORT_SYMBOL(call_rwsem_down_read_failed);
EXPORT_SYMBOL(call_rwsem_down_write_failed);
EXPORT_SYMBOL(call_rwsem_wake);
EXPORT_SYMBOL(call_rwsem_downgrade_wake);
#endif

struct rw_semaphore *__rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type)
{
    return rwsem_do_wake(sem, wake_type, nullptr);
}

} // extern "C"

namespace {

struct rw_semaphore *rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type wake_type,
                                   struct rwsem_wakees *wakees)
{
    struct rwsem_waiter *waiter = list_first_entry(&sem->wait_list, struct rwsem_waiter, list);
    if (waiter->type == RWSEM_WAITING_FOR_WRITE) {
        // Woken, not granted: it takes the semaphore itself, or loses it
        // to a newcomer and sleeps again.
        if (wake_type == RWSEM_WAKE_ANY) {
            // It may take the semaphore and leave before the wake-up.
            get_task_struct(waiter->task);
            rwsem_wakee_add(wakees, waiter->task);
        }
        return sem;
    }

    // Grant one read hold before counting, so that a writer cannot slip in
    // between; back it out if a writer got there first.
    s32 adjustment = 0;
    if (wake_type != RWSEM_WAKE_READ_OWNED) {
        adjustment = RWSEM_ACTIVE_READ_BIAS;
        for (;;) {
            s32 oldcount = count_fetch_add(sem, adjustment);
            if (likely(oldcount >= RWSEM_WAITING_BIAS))
                break;
            // The holders left meanwhile: try again, or leave the wake-up
            // to the last of them.
            if (count_add_return(sem, -adjustment) & RWSEM_ACTIVE_MASK)
                return sem;
        }
    }

    // The readers at the front, up to the first writer.
    s32 woken = 0;
    for (;;) {
        woken++;
        if (waiter->list.next == &sem->wait_list)
            break;
        waiter = list_entry(waiter->list.next, struct rwsem_waiter, list);
        if (waiter->type == RWSEM_WAITING_FOR_WRITE)
            break;
    }
    adjustment = woken * RWSEM_ACTIVE_READ_BIAS - adjustment;
    // Nobody left queued: the waiting bias goes too.
    if (waiter->type != RWSEM_WAITING_FOR_WRITE)
        adjustment -= RWSEM_WAITING_BIAS;
    if (adjustment)
        count_add_return(sem, adjustment);

    struct list_head *next = sem->wait_list.next;
    for (s32 loop = woken; loop > 0; loop--) {
        waiter = list_entry(next, struct rwsem_waiter, list);
        next = waiter->list.next;
        struct task_struct *tsk = waiter->task;
        // The reader may return and drop its stack entry once `task` is
        // clear; its reference keeps the task record for the wake-up.
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        WRITE_ONCE(waiter->task, (struct task_struct *)nullptr);
        rwsem_wakee_add(wakees, tsk);
    }
    sem->wait_list.next = next;
    next->prev = &sem->wait_list;
    return sem;
}

} // namespace

extern "C" {

struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem)
{
    struct task_struct *tsk = current;
    struct rwsem_waiter waiter;
    s32 adjustment = -RWSEM_ACTIVE_READ_BIAS;

    waiter.task = tsk;
    waiter.type = RWSEM_WAITING_FOR_READ;
    get_task_struct(tsk);

    raw_spin_lock_irq(&sem->wait_lock);
    if (list_empty(&sem->wait_list))
        adjustment += RWSEM_WAITING_BIAS;
    list_add_tail(&waiter.list, &sem->wait_list);
    s32 count = count_add_return(sem, adjustment);

    // Nobody active: wake the front.  Only readers active and this reader
    // the first sleeper: join them at once.
    struct rwsem_wakees wakees;
    wakees.n = 0;
    if (count == RWSEM_WAITING_BIAS ||
        (count > RWSEM_WAITING_BIAS && adjustment != -RWSEM_ACTIVE_READ_BIAS))
        rwsem_do_wake(sem, RWSEM_WAKE_ANY, &wakees);
    raw_spin_unlock_irq(&sem->wait_lock);
    rwsem_wake_all(&wakees);

    for (;;) {
        lock_set_current_state(TASK_UNINTERRUPTIBLE);
        if (!READ_ONCE(waiter.task))
            break;
        schedule();
    }
    tsk->state = TASK_RUNNING;
    return sem;
}

} // extern "C"

namespace {

// With the active part of `count` 0 and only sleepers counted, takes the
// write hold from the queue; the waiting bias stays if others still sleep.
bool rwsem_try_write_lock(s32 count, struct rw_semaphore *sem)
{
    if (count & RWSEM_ACTIVE_MASK)
        return false;
    s32 expected = RWSEM_WAITING_BIAS;
    if (count_read(sem) != RWSEM_WAITING_BIAS || !count_cmpxchg(sem, &expected, RWSEM_ACTIVE_WRITE_BIAS))
        return false;
    if (!list_is_singular(&sem->wait_list))
        count_add_return(sem, RWSEM_WAITING_BIAS);
    return true;
}

#ifndef TOVIX_HOST

bool rwsem_can_spin_on_owner(struct rw_semaphore *sem)
{
    if (lock_need_resched())
        return false;
    rcu_read_lock();
    struct task_struct *owner = READ_ONCE(sem->owner);
    bool on_cpu = owner ? READ_ONCE(owner->on_cpu) != 0 : true;
    rcu_read_unlock();
    return on_cpu;
}

// Spins while the writer `owner` holds the semaphore and runs; true when
// it has no writer owner afterwards.
bool rwsem_spin_on_owner(struct rw_semaphore *sem, struct task_struct *owner)
{
    rcu_read_lock();
    while (READ_ONCE(sem->owner) == owner && READ_ONCE(owner->on_cpu)) {
        if (lock_need_resched())
            break;
        arch_cpu_relax();
    }
    rcu_read_unlock();
    return READ_ONCE(sem->owner) == nullptr;
}

// The write hold without queueing: possible while nobody is active.
bool rwsem_try_write_lock_unqueued(struct rw_semaphore *sem)
{
    s32 count = count_read(sem);
    while (count == 0 || count == RWSEM_WAITING_BIAS) {
        if (count_cmpxchg(sem, &count, count + RWSEM_ACTIVE_WRITE_BIAS))
            return true;
    }
    return false;
}

bool rwsem_optimistic_spin(struct rw_semaphore *sem)
{
    bool taken = false;
    preempt_disable();
    if (!rwsem_can_spin_on_owner(sem) || !osq_lock(&sem->osq))
        goto done;
    for (;;) {
        struct task_struct *owner = READ_ONCE(sem->owner);
        if (owner && !rwsem_spin_on_owner(sem, owner))
            break;
        if (rwsem_try_write_lock_unqueued(sem)) {
            taken = true;
            break;
        }
        // No writer owner and still held: readers hold it (or a writer
        // is between its count and its owner store).  A reader may hold
        // it across a sleep, an I/O wait or a TLB shootdown; spinners
        // with preemption off would keep every CPU busy meanwhile, the
        // reader's own among them.  Queue and sleep instead.
        if (!owner)
            break;
        arch_cpu_relax();
    }
    osq_unlock(&sem->osq);
done:
    preempt_enable();
    return taken;
}
#else
bool rwsem_optimistic_spin(struct rw_semaphore *) { return false; }
#endif

} // namespace

extern "C" {

struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem)
{
    struct task_struct *tsk = current;
    struct rwsem_waiter waiter;

    // No longer actively locking.
    s32 count = count_add_return(sem, -RWSEM_ACTIVE_WRITE_BIAS);
    if (rwsem_optimistic_spin(sem))
        return sem;

    waiter.task = tsk;
    waiter.type = RWSEM_WAITING_FOR_WRITE;

    struct rwsem_wakees wakees;
    wakees.n = 0;
    raw_spin_lock_irq(&sem->wait_lock);
    bool waiting = !list_empty(&sem->wait_list);
    list_add_tail(&waiter.list, &sem->wait_list);
    if (waiting) {
        count = count_read(sem);
        // Read-owned: let the readers queued ahead of us join the holders.
        if (count > RWSEM_WAITING_BIAS)
            rwsem_do_wake(sem, RWSEM_WAKE_READERS, &wakees);
    } else {
        count = count_add_return(sem, RWSEM_WAITING_BIAS);
    }

    lock_set_current_state(TASK_UNINTERRUPTIBLE);
    for (;;) {
        if (rwsem_try_write_lock(count, sem))
            break;
        raw_spin_unlock_irq(&sem->wait_lock);
        rwsem_wake_all(&wakees);
        do {
            schedule();
            lock_set_current_state(TASK_UNINTERRUPTIBLE);
        } while (count_read(sem) & RWSEM_ACTIVE_MASK);
        raw_spin_lock_irq(&sem->wait_lock);
        count = count_read(sem);
    }
    tsk->state = TASK_RUNNING;
    list_del(&waiter.list);
    raw_spin_unlock_irq(&sem->wait_lock);
    rwsem_wake_all(&wakees);
    return sem;
}

struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    struct rwsem_wakees wakees;
    wakees.n = 0;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (!list_empty(&sem->wait_list))
        rwsem_do_wake(sem, RWSEM_WAKE_ANY, &wakees);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    rwsem_wake_all(&wakees);
    return sem;
}

struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem)
{
    unsigned long flags;
    struct rwsem_wakees wakees;
    wakees.n = 0;
    raw_spin_lock_irqsave(&sem->wait_lock, flags);
    if (!list_empty(&sem->wait_list))
        rwsem_do_wake(sem, RWSEM_WAKE_READ_OWNED, &wakees);
    raw_spin_unlock_irqrestore(&sem->wait_lock, flags);
    rwsem_wake_all(&wakees);
    return sem;
}

} // extern "C"
