// Out-of-line entry points of the spinlocks and reader-writer locks.
//
// Order inside a lock call: stall the root stage (keeping its previous
// state for _irqsave), raise the preemption count, then acquire.  Order
// inside a release: release the lock word, restore or unstall the root
// stage, then lower the count and preempt if that made a reschedule due.
#include <tovix/spinlock.h>
#include <tovix/export.h>

namespace {

// Drop one preemption level and preempt if that was the last one and a
// reschedule is pending.
__always_inline void lock_preempt_enable()
{
    barrier();
    __preempt_count_sub(1);
    if (should_resched())
        __preempt_schedule();
}

__always_inline void lock_bh_enable()
{
    __local_bh_enable_ip((unsigned long)__builtin_return_address(0), SOFTIRQ_LOCK_OFFSET);
}

// The three lock families differ only in their lock-word operations.
struct spin_ops {
    using lock_t = raw_spinlock_t;
    static void lock(lock_t *l) { arch_spin_lock(&l->raw_lock); }
    static void unlock(lock_t *l) { arch_spin_unlock(&l->raw_lock); }
    static int trylock(lock_t *l) { return arch_spin_trylock(&l->raw_lock); }
};
struct read_ops {
    using lock_t = rwlock_t;
    static void lock(lock_t *l) { queue_read_lock(&l->raw_lock); }
    static void unlock(lock_t *l) { queue_read_unlock(&l->raw_lock); }
    static int trylock(lock_t *l) { return queue_read_trylock(&l->raw_lock); }
};
struct write_ops {
    using lock_t = rwlock_t;
    static void lock(lock_t *l) { queue_write_lock(&l->raw_lock); }
    static void unlock(lock_t *l) { queue_write_unlock(&l->raw_lock); }
    static int trylock(lock_t *l) { return queue_write_trylock(&l->raw_lock); }
};

template <typename Ops> __always_inline void do_lock(typename Ops::lock_t *l)
{
    __preempt_count_add(1);
    barrier();
    Ops::lock(l);
}

template <typename Ops> __always_inline void do_lock_bh(typename Ops::lock_t *l)
{
    __preempt_count_add((int)SOFTIRQ_LOCK_OFFSET);
    barrier();
    Ops::lock(l);
}

template <typename Ops> __always_inline void do_lock_irq(typename Ops::lock_t *l)
{
    oflux_stall_root();
    __preempt_count_add(1);
    barrier();
    Ops::lock(l);
}

template <typename Ops> __always_inline unsigned long do_lock_irqsave(typename Ops::lock_t *l)
{
    unsigned long flags = arch_local_irq_save();
    __preempt_count_add(1);
    barrier();
    Ops::lock(l);
    return flags;
}

template <typename Ops> __always_inline int do_trylock(typename Ops::lock_t *l)
{
    __preempt_count_add(1);
    barrier();
    if (Ops::trylock(l))
        return 1;
    lock_preempt_enable();
    return 0;
}

template <typename Ops> __always_inline void do_unlock(typename Ops::lock_t *l)
{
    Ops::unlock(l);
    lock_preempt_enable();
}

template <typename Ops> __always_inline void do_unlock_irq(typename Ops::lock_t *l)
{
    Ops::unlock(l);
    __oflux_unstall_root_inline();
    lock_preempt_enable();
}

template <typename Ops>
__always_inline void do_unlock_irqrestore(typename Ops::lock_t *l, unsigned long flags)
{
    Ops::unlock(l);
    arch_local_irq_restore(flags);
    lock_preempt_enable();
}

} // namespace

extern "C" {

// ---- spinlocks

__lockfunc void _raw_spin_lock(raw_spinlock_t *lock) { do_lock<spin_ops>(lock); }
EXPORT_SYMBOL(_raw_spin_lock);
__lockfunc void _raw_spin_lock_bh(raw_spinlock_t *lock) { do_lock_bh<spin_ops>(lock); }
__lockfunc void _raw_spin_lock_irq(raw_spinlock_t *lock) { do_lock_irq<spin_ops>(lock); }
__lockfunc unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock)
{
    return do_lock_irqsave<spin_ops>(lock);
}
EXPORT_SYMBOL(_raw_spin_lock_irqsave);
__lockfunc int _raw_spin_trylock(raw_spinlock_t *lock) { return do_trylock<spin_ops>(lock); }

__lockfunc int _raw_spin_trylock_bh(raw_spinlock_t *lock)
{
    __preempt_count_add((int)SOFTIRQ_LOCK_OFFSET);
    barrier();
    if (arch_spin_trylock(&lock->raw_lock))
        return 1;
    lock_bh_enable();
    return 0;
}

__lockfunc void _raw_spin_unlock(raw_spinlock_t *lock) { do_unlock<spin_ops>(lock); }
EXPORT_SYMBOL(_raw_spin_unlock);
__lockfunc void _raw_spin_unlock_bh(raw_spinlock_t *lock)
{
    arch_spin_unlock(&lock->raw_lock);
    lock_bh_enable();
}
__lockfunc void _raw_spin_unlock_irq(raw_spinlock_t *lock) { do_unlock_irq<spin_ops>(lock); }
__lockfunc void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags)
{
    do_unlock_irqrestore<spin_ops>(lock, flags);
}
EXPORT_SYMBOL(_raw_spin_unlock_irqrestore);

// ---- reader side

__lockfunc void _raw_read_lock(rwlock_t *lock) { do_lock<read_ops>(lock); }
__lockfunc void _raw_read_lock_bh(rwlock_t *lock) { do_lock_bh<read_ops>(lock); }
__lockfunc void _raw_read_lock_irq(rwlock_t *lock) { do_lock_irq<read_ops>(lock); }
__lockfunc unsigned long _raw_read_lock_irqsave(rwlock_t *lock)
{
    return do_lock_irqsave<read_ops>(lock);
}
__lockfunc int _raw_read_trylock(rwlock_t *lock) { return do_trylock<read_ops>(lock); }
__lockfunc void _raw_read_unlock(rwlock_t *lock) { do_unlock<read_ops>(lock); }
__lockfunc void _raw_read_unlock_bh(rwlock_t *lock)
{
    queue_read_unlock(&lock->raw_lock);
    lock_bh_enable();
}
__lockfunc void _raw_read_unlock_irq(rwlock_t *lock) { do_unlock_irq<read_ops>(lock); }
__lockfunc void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    do_unlock_irqrestore<read_ops>(lock, flags);
}

// ---- writer side

__lockfunc void _raw_write_lock(rwlock_t *lock) { do_lock<write_ops>(lock); }
__lockfunc void _raw_write_lock_bh(rwlock_t *lock) { do_lock_bh<write_ops>(lock); }
__lockfunc void _raw_write_lock_irq(rwlock_t *lock) { do_lock_irq<write_ops>(lock); }
__lockfunc unsigned long _raw_write_lock_irqsave(rwlock_t *lock)
{
    return do_lock_irqsave<write_ops>(lock);
}
__lockfunc int _raw_write_trylock(rwlock_t *lock) { return do_trylock<write_ops>(lock); }
__lockfunc void _raw_write_unlock(rwlock_t *lock) { do_unlock<write_ops>(lock); }
__lockfunc void _raw_write_unlock_bh(rwlock_t *lock)
{
    queue_write_unlock(&lock->raw_lock);
    lock_bh_enable();
}
__lockfunc void _raw_write_unlock_irq(rwlock_t *lock) { do_unlock_irq<write_ops>(lock); }
__lockfunc void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags)
{
    do_unlock_irqrestore<write_ops>(lock, flags);
}

} // extern "C"

#ifdef TOVIX_HOST
// The host program has no linker script: no address is lock text there.
extern "C" int in_lock_functions(unsigned long) { return 0; }
#else
// The linker script places the lock entry points between these.
extern "C" {
extern const char __lock_text_start[], __lock_text_end[];

int in_lock_functions(unsigned long addr)
{
    return addr >= (unsigned long)__lock_text_start && addr < (unsigned long)__lock_text_end;
}
}
#endif
