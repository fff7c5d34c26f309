// Mutexes and wound/wait mutexes (see tovix/mutex.h, tovix/ww_mutex.h).
//
// The fast paths are one locked operation on `count`.  Every contended
// lock goes through one procedure, parameterised by the sleep state and
// by the wound/wait context: spin while the owner runs, then queue on
// `wait_list` and sleep until a release wakes us, taking the lock
// ourselves each time round.  A waiter that takes the lock while others
// are still queued leaves `count` at -1, so that their release takes the
// slow path and wakes the next one.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/ww_mutex.h>

#include "sched_calls.h"

namespace {

// Priorities below this are the real-time ones.

inline int count_read(struct mutex *lock) { return __atomic_load_n(&lock->count, __ATOMIC_RELAXED); }
inline void count_set(struct mutex *lock, int v) { __atomic_store_n(&lock->count, v, __ATOMIC_SEQ_CST); }
inline int count_add_return(struct mutex *lock, int d) { return __atomic_add_fetch(&lock->count, d, __ATOMIC_SEQ_CST); }
inline int count_xchg(struct mutex *lock, int v) { return __atomic_exchange_n(&lock->count, v, __ATOMIC_SEQ_CST); }
inline bool count_cmpxchg(struct mutex *lock, int old, int v)
{
    return __atomic_compare_exchange_n(&lock->count, &old, v, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED);
}

inline void mutex_set_owner(struct mutex *lock) { WRITE_ONCE(lock->owner, current); }
inline void mutex_clear_owner(struct mutex *lock) { WRITE_ONCE(lock->owner, (struct task_struct *)nullptr); }

inline bool rt_task(struct task_struct *p) { return p->prio < MAX_RT_PRIO; }

// The holder's context is recorded after the count was taken: a sleeper
// that queued in between saw no context and skipped its stamp check, so it
// is woken to check again.
void ww_mutex_set_context_fastpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    ctx->acquired++;
    WRITE_ONCE(lock->ctx, ctx);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (likely(count_read(&lock->base) == 0))
        return;
    _raw_spin_lock(&lock->base.wait_lock.rlock);
    struct mutex_waiter *cur;
    list_for_each_entry(cur, &lock->base.wait_list, list) wake_up_process(cur->task);
    _raw_spin_unlock(&lock->base.wait_lock.rlock);
}

// Whether spinning is worth trying: the owner runs, or nobody owns it yet.
int mutex_can_spin_on_owner(struct mutex *lock)
{
    if (lock_need_resched())
        return 0;
    rcu_read_lock();
    struct task_struct *owner = READ_ONCE(lock->owner);
    int retval = owner ? READ_ONCE(owner->on_cpu) != 0 : 1;
    rcu_read_unlock();
    return retval;
}

// Spins while `owner` holds the lock and runs; 1 when the lock was
// released (not handed to somebody else) meanwhile.
int mutex_spin_on_owner(struct mutex *lock, struct task_struct *owner)
{
    rcu_read_lock();
    while (READ_ONCE(lock->owner) == owner && READ_ONCE(owner->on_cpu)) {
        if (lock_need_resched())
            break;
        arch_cpu_relax();
    }
    rcu_read_unlock();
    return READ_ONCE(lock->owner) == nullptr;
}

// Preemption is off.  true with the lock taken.
bool mutex_optimistic_spin(struct mutex *lock, struct ww_acquire_ctx *ww_ctx)
{
    if (!mutex_can_spin_on_owner(lock))
        return false;
    if (!osq_lock(&lock->osq))
        return false;

    for (;;) {
        if (ww_ctx && ww_ctx->acquired > 0) {
            struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
            // Held through another context: the stamps decide, and only
            // the sleeping loop checks them.
            if (READ_ONCE(ww->ctx))
                break;
        }
        struct task_struct *owner = READ_ONCE(lock->owner);
        if (owner && !mutex_spin_on_owner(lock, owner))
            break;
        if (count_read(lock) == 1 && count_cmpxchg(lock, 1, 0)) {
            if (ww_ctx)
                ww_mutex_set_context_fastpath(container_of(lock, struct ww_mutex, base), ww_ctx);
            mutex_set_owner(lock);
            osq_unlock(&lock->osq);
            return true;
        }
        // Taken but no owner yet: the owner may be a preempted task between
        // its count and its owner store, which a real-time spinner would
        // keep off the CPU for ever.
        if (!owner && (lock_need_resched() || rt_task(current)))
            break;
        arch_cpu_relax();
    }
    osq_unlock(&lock->osq);
    return false;
}

int __mutex_lock_common(struct mutex *lock, long state, struct ww_acquire_ctx *ww_ctx)
{
    struct task_struct *task = current;
    struct mutex_waiter waiter;
    int ret = 0;
    bool queued = false;

    preempt_disable();
    if (mutex_optimistic_spin(lock, ww_ctx)) {
        preempt_enable();
        return 0;
    }
    // The spin may have ended for a pending reschedule: take it now rather
    // than with wait_lock held.
    if (lock_need_resched())
        schedule_preempt_disabled();

    _raw_spin_lock(&lock->wait_lock.rlock);
    if (count_read(lock) >= 0 && count_xchg(lock, 0) == 1)
        goto acquired;

    waiter.task = task;
    list_add_tail(&waiter.list, &lock->wait_list);
    queued = true;

    for (;;) {
        // -1: whoever releases next must look for sleepers.
        if (count_read(lock) >= 0 && count_xchg(lock, -1) == 1)
            break;
        if (unlikely(lock_signal_pending_state(state, task))) {
            ret = -EINTR;
            goto err;
        }
        if (ww_ctx && ww_ctx->acquired > 0) {
            ret = __mutex_lock_check_stamp(lock, ww_ctx);
            if (ret)
                goto err;
        }
        task->state = state;
        _raw_spin_unlock(&lock->wait_lock.rlock);
        schedule_preempt_disabled();
        _raw_spin_lock(&lock->wait_lock.rlock);
    }
    task->state = TASK_RUNNING;

acquired:
    if (queued)
        list_del(&waiter.list);
    // Nobody left: the next release can take the fast path.
    if (list_empty(&lock->wait_list))
        count_set(lock, 0);
    mutex_set_owner(lock);
    if (ww_ctx) {
        struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
        ww_ctx->acquired++;
        ww->ctx = ww_ctx;
        // Each sleeper checks its stamp against the new holder.
        struct mutex_waiter *cur;
        list_for_each_entry(cur, &lock->wait_list, list) wake_up_process(cur->task);
    }
    _raw_spin_unlock(&lock->wait_lock.rlock);
    preempt_enable();
    return 0;

err:
    // `count` stays -1: the next release takes the slow path and may find
    // nobody to wake.
    list_del(&waiter.list);
    _raw_spin_unlock(&lock->wait_lock.rlock);
    preempt_enable();
    return ret;
}

} // namespace

DEFINE_WW_CLASS(reservation_ww_class);

extern "C" {

void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *)
{
    __atomic_store_n(&lock->count, 1, __ATOMIC_RELAXED);
    spin_lock_init(&lock->wait_lock);
    INIT_LIST_HEAD(&lock->wait_list);
    lock->owner = nullptr;
    osq_lock_init(&lock->osq);
}
EXPORT_SYMBOL(__mutex_init);

void mutex_lock(struct mutex *lock) { mutex_lock_inline(lock, current); }
EXPORT_SYMBOL(mutex_lock);

int mutex_lock_interruptible(struct mutex *lock)
{
    if (likely(count_add_return(lock, -1) >= 0)) {
        mutex_set_owner(lock);
        return 0;
    }
    return __mutex_lock_interruptible_slowpath(lock);
}

int mutex_lock_killable(struct mutex *lock)
{
    if (likely(count_add_return(lock, -1) >= 0)) {
        mutex_set_owner(lock);
        return 0;
    }
    return __mutex_lock_killable_slowpath(lock);
}

int mutex_trylock(struct mutex *lock)
{
    if (!count_cmpxchg(lock, 1, 0))
        return 0;
    mutex_set_owner(lock);
    return 1;
}

void mutex_unlock(struct mutex *lock) { mutex_unlock_inline(lock); }
EXPORT_SYMBOL(mutex_unlock);

void __mutex_lock_slowpath(struct mutex *lock) { __mutex_lock_common(lock, TASK_UNINTERRUPTIBLE, nullptr); }

int __mutex_lock_interruptible_slowpath(struct mutex *lock)
{
    return __mutex_lock_common(lock, TASK_INTERRUPTIBLE, nullptr);
}

int __mutex_lock_killable_slowpath(struct mutex *lock) { return __mutex_lock_common(lock, TASK_KILLABLE, nullptr); }

void __mutex_unlock_slowpath(struct mutex *lock)
{
    // Free from here on: a spinner or a newcomer may take it before the
    // woken sleeper runs.
    count_set(lock, 1);
    _raw_spin_lock(&lock->wait_lock.rlock);
    if (!list_empty(&lock->wait_list)) {
        struct mutex_waiter *waiter = list_first_entry(&lock->wait_list, struct mutex_waiter, list);
        wake_up_process(waiter->task);
    }
    _raw_spin_unlock(&lock->wait_lock.rlock);
}

int atomic_dec_and_mutex_lock(int *cnt, struct mutex *lock)
{
    // Not the last reference: drop it without the mutex.
    int c = __atomic_load_n(cnt, __ATOMIC_RELAXED);
    while (c != 1) {
        if (__atomic_compare_exchange_n(cnt, &c, c - 1, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED))
            return 0;
    }
    mutex_lock(lock);
    if (__atomic_sub_fetch(cnt, 1, __ATOMIC_SEQ_CST) == 0)
        return 1;
    mutex_unlock(lock);
    return 0;
}

void ww_acquire_init(struct ww_acquire_ctx *ctx, struct ww_class *ww_class)
{
    ctx->task = current;
    ctx->stamp = __atomic_add_fetch(&ww_class->stamp, 1, __ATOMIC_RELAXED);
    ctx->acquired = 0;
}

int __mutex_lock_check_stamp(struct mutex *lock, struct ww_acquire_ctx *ctx)
{
    struct ww_mutex *ww = container_of(lock, struct ww_mutex, base);
    struct ww_acquire_ctx *hold_ctx = READ_ONCE(ww->ctx);
    if (!hold_ctx)
        return 0;
    if (hold_ctx == ctx)
        return -EALREADY;
    // Stamps wrap: the unsigned difference decides which is younger.  Equal
    // stamps (two classes' counters met) fall back on the addresses.
    if ((u32)(ctx->stamp - hold_ctx->stamp) <= 0x7fffffffu &&
        (ctx->stamp != hold_ctx->stamp || ctx > hold_ctx))
        return -EDEADLK;
    return 0;
}

int __ww_mutex_lock_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    return __mutex_lock_common(&lock->base, TASK_UNINTERRUPTIBLE, ctx);
}

int __ww_mutex_lock_interruptible_slowpath(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    return __mutex_lock_common(&lock->base, TASK_INTERRUPTIBLE, ctx);
}

int __ww_mutex_lock(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (likely(count_add_return(&lock->base, -1) >= 0)) {
        ww_mutex_set_context_fastpath(lock, ctx);
        mutex_set_owner(&lock->base);
        return 0;
    }
    return __ww_mutex_lock_slowpath(lock, ctx);
}

int __ww_mutex_lock_interruptible(struct ww_mutex *lock, struct ww_acquire_ctx *ctx)
{
    if (likely(count_add_return(&lock->base, -1) >= 0)) {
        ww_mutex_set_context_fastpath(lock, ctx);
        mutex_set_owner(&lock->base);
        return 0;
    }
    return __ww_mutex_lock_interruptible_slowpath(lock, ctx);
}

void ww_mutex_unlock(struct ww_mutex *lock)
{
    if (lock->ctx) {
        if (lock->ctx->acquired > 0)
            lock->ctx->acquired--;
        lock->ctx = nullptr;
    }
    mutex_unlock(&lock->base);
}

} // extern "C"
