// Busy-waiting locks of the root kernel: ticket spinlocks and, through
// rwlock.h, queued reader-writer locks.
//
// Every lock operation raises this CPU's preemption count and every release
// lowers it again, rescheduling if that made a pending reschedule due.  The
// _irq/_irqsave forms never mask interrupts in the processor: they stall the
// root stage, so interrupts of the head domain keep coming while an ordinary
// spinlock is held "with interrupts off".  State that head-domain code also
// touches takes the hard spinlocks of oflux.h instead.
//
// The saved flags word of the _irqsave forms is 0x200 when the root stage
// was not stalled before the call and 0 when it was; it is interchangeable
// with the word of local_irq_save().
#pragma once

#include <tovix/compiler.h>
#include <tovix/spinlock_types.h>
#include <tovix/preempt.h>
#include <tovix/irqflags.h>
#include <tovix/atomic.h>

// Lock entry points share one text section so that a sampled address inside
// one can be attributed to its caller (in_lock_functions).
#define __lockfunc __attribute__((section("lock_text"), __noinline__))

#ifdef TOVIX_HOST
// Host tests run their CPUs as threads, which may share one core with many
// other processes: a waiter hands its time slice on, or the thread it waits
// for may not run until the waiter's slice is spent.
extern "C" void host_cpu_relax(void);
static __always_inline void arch_cpu_relax(void) { host_cpu_relax(); }
#else
static __always_inline void arch_cpu_relax(void) { __builtin_ia32_pause(); }
#endif

// ---- Ticket arithmetic, no preemption counting.

static __always_inline void arch_spin_lock(arch_spinlock_t *lock)
{
#ifdef TOVIX_HOST
    u16 old = __atomic_fetch_add(&lock->head_tail, (u16)TICKET_LOCK_INC, __ATOMIC_ACQUIRE);
#else
    // Written out so that its lock prefix is recorded.
    u16 old = TICKET_LOCK_INC;
    __asm__ __volatile__(LOCK_PREFIX "xaddw %0, %1" : "+r"(old), "+m"(lock->head_tail) : : "memory", "cc");
#endif
    u8 ticket = (u8)(old >> TICKET_SHIFT);
    if (likely((u8)old == ticket))
        return;
    while (__atomic_load_n(&lock->tickets.head, __ATOMIC_ACQUIRE) != ticket)
        arch_cpu_relax();
}

static __always_inline int arch_spin_trylock(arch_spinlock_t *lock)
{
    u16 old = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);
    if ((u8)old != (u8)(old >> TICKET_SHIFT))
        return 0;
    return __atomic_compare_exchange_n(&lock->head_tail, &old, (u16)(old + TICKET_LOCK_INC), false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)
               ? 1
               : 0;
}

// Only the holder writes `head`: a plain byte increment with release order.
static __always_inline void arch_spin_unlock(arch_spinlock_t *lock)
{
    u8 head = __atomic_load_n(&lock->tickets.head, __ATOMIC_RELAXED);
    __atomic_store_n(&lock->tickets.head, (u8)(head + 1), __ATOMIC_RELEASE);
}

static __always_inline int arch_spin_is_locked(const arch_spinlock_t *lock)
{
    u16 v = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);
    return (u8)v != (u8)(v >> TICKET_SHIFT);
}

// Somebody waits behind the holder.
static __always_inline int arch_spin_is_contended(const arch_spinlock_t *lock)
{
    u16 v = __atomic_load_n(&lock->head_tail, __ATOMIC_RELAXED);
    return (u8)((v >> TICKET_SHIFT) - v) > 1;
}

static __always_inline void arch_spin_unlock_wait(const arch_spinlock_t *lock)
{
    while (arch_spin_is_locked(lock))
        arch_cpu_relax();
}

// ---- Out-of-line entry points.

extern "C" {
void _raw_spin_lock(raw_spinlock_t *lock);
void _raw_spin_lock_bh(raw_spinlock_t *lock);
void _raw_spin_lock_irq(raw_spinlock_t *lock);
unsigned long _raw_spin_lock_irqsave(raw_spinlock_t *lock);
int _raw_spin_trylock(raw_spinlock_t *lock);
int _raw_spin_trylock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock(raw_spinlock_t *lock);
void _raw_spin_unlock_bh(raw_spinlock_t *lock);
void _raw_spin_unlock_irq(raw_spinlock_t *lock);
void _raw_spin_unlock_irqrestore(raw_spinlock_t *lock, unsigned long flags);

// 1 when addr lies inside a lock entry point.
int in_lock_functions(unsigned long addr);
}

// ---- raw_spinlock_t

static __always_inline void raw_spin_lock_init(raw_spinlock_t *lock) { *lock = raw_spinlock_t{}; }

#define raw_spin_lock(lock) _raw_spin_lock(lock)
#define raw_spin_lock_bh(lock) _raw_spin_lock_bh(lock)
#define raw_spin_lock_irq(lock) _raw_spin_lock_irq(lock)
#define raw_spin_lock_irqsave(lock, flags)          \
    do {                                            \
        (flags) = _raw_spin_lock_irqsave(lock);     \
    } while (0)
#define raw_spin_trylock(lock) _raw_spin_trylock(lock)
#define raw_spin_trylock_bh(lock) _raw_spin_trylock_bh(lock)
#define raw_spin_unlock(lock) _raw_spin_unlock(lock)
#define raw_spin_unlock_bh(lock) _raw_spin_unlock_bh(lock)
#define raw_spin_unlock_irq(lock) _raw_spin_unlock_irq(lock)
#define raw_spin_unlock_irqrestore(lock, flags) _raw_spin_unlock_irqrestore(lock, flags)
#define raw_spin_is_locked(lock) arch_spin_is_locked(&(lock)->raw_lock)
#define raw_spin_is_contended(lock) arch_spin_is_contended(&(lock)->raw_lock)

// ---- spinlock_t

static __always_inline raw_spinlock_t *spinlock_check(spinlock_t *lock) { return &lock->rlock; }

static __always_inline void spin_lock_init(spinlock_t *lock) { *lock = spinlock_t{}; }
static __always_inline void spin_lock(spinlock_t *lock) { _raw_spin_lock(&lock->rlock); }
static __always_inline void spin_lock_bh(spinlock_t *lock) { _raw_spin_lock_bh(&lock->rlock); }
static __always_inline void spin_lock_irq(spinlock_t *lock) { _raw_spin_lock_irq(&lock->rlock); }
static __always_inline int spin_trylock(spinlock_t *lock) { return _raw_spin_trylock(&lock->rlock); }
static __always_inline int spin_trylock_bh(spinlock_t *lock) { return _raw_spin_trylock_bh(&lock->rlock); }
static __always_inline void spin_unlock(spinlock_t *lock) { _raw_spin_unlock(&lock->rlock); }
static __always_inline void spin_unlock_bh(spinlock_t *lock) { _raw_spin_unlock_bh(&lock->rlock); }
static __always_inline void spin_unlock_irq(spinlock_t *lock) { _raw_spin_unlock_irq(&lock->rlock); }
static __always_inline void spin_unlock_irqrestore(spinlock_t *lock, unsigned long flags)
{
    _raw_spin_unlock_irqrestore(&lock->rlock, flags);
}
static __always_inline int spin_is_locked(spinlock_t *lock) { return arch_spin_is_locked(&lock->rlock.raw_lock); }
static __always_inline int spin_is_contended(spinlock_t *lock)
{
    return arch_spin_is_contended(&lock->rlock.raw_lock);
}
static __always_inline void spin_unlock_wait(spinlock_t *lock) { arch_spin_unlock_wait(&lock->rlock.raw_lock); }

#define spin_lock_irqsave(lock, flags)                            \
    do {                                                          \
        (flags) = _raw_spin_lock_irqsave(spinlock_check(lock));   \
    } while (0)

#define assert_spin_locked(lock) ((void)0)
#define assert_raw_spin_locked(lock) ((void)0)

#include <tovix/rwlock.h>

extern "C" {
// Decrements; returns 1 with the lock held if the count reached 0, else 0
// without having taken the lock.
int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock);
}
#define atomic_dec_and_lock(atomic, lock) _atomic_dec_and_lock(atomic, lock)
