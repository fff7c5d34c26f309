// Queued reader-writer spinlocks.  Include <tovix/spinlock.h>, which brings
// this in.
//
// Readers share the lock; a writer excludes everybody.  Contending waiters
// queue on the embedded ticket lock in arrival order, except readers in
// interrupt context, which only wait for an active writer to leave: a CPU
// holding a read lock can therefore be re-entered by an interrupt handler
// reading the same lock while a writer waits.  Preemption counting and
// root-stage stalling are as for spinlocks.
#pragma once

#include <tovix/compiler.h>
#include <tovix/spinlock_types.h>

extern "C" {
void queue_read_lock_slowpath(struct qrwlock *lock);
void queue_write_lock_slowpath(struct qrwlock *lock);

void _raw_read_lock(rwlock_t *lock);
void _raw_read_lock_bh(rwlock_t *lock);
void _raw_read_lock_irq(rwlock_t *lock);
unsigned long _raw_read_lock_irqsave(rwlock_t *lock);
int _raw_read_trylock(rwlock_t *lock);
void _raw_read_unlock(rwlock_t *lock);
void _raw_read_unlock_bh(rwlock_t *lock);
void _raw_read_unlock_irq(rwlock_t *lock);
void _raw_read_unlock_irqrestore(rwlock_t *lock, unsigned long flags);

void _raw_write_lock(rwlock_t *lock);
void _raw_write_lock_bh(rwlock_t *lock);
void _raw_write_lock_irq(rwlock_t *lock);
unsigned long _raw_write_lock_irqsave(rwlock_t *lock);
int _raw_write_trylock(rwlock_t *lock);
void _raw_write_unlock(rwlock_t *lock);
void _raw_write_unlock_bh(rwlock_t *lock);
void _raw_write_unlock_irq(rwlock_t *lock);
void _raw_write_unlock_irqrestore(rwlock_t *lock, unsigned long flags);
}

// ---- Lock-word arithmetic, no preemption counting.

static __always_inline u8 *__qrwlock_wbyte(struct qrwlock *lock)
{
    return reinterpret_cast<u8 *>(&lock->cnts); // little-endian: bits 0-7
}

static __always_inline int queue_read_can_lock(struct qrwlock *lock)
{
    return !(__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) & _QW_WMASK);
}

static __always_inline int queue_write_can_lock(struct qrwlock *lock)
{
    return __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) == 0;
}

static __always_inline void queue_read_lock(struct qrwlock *lock)
{
    u32 cnts = __atomic_fetch_add(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
    if (likely(!(cnts & _QW_WMASK)))
        return;
    queue_read_lock_slowpath(lock);
}

static __always_inline void queue_write_lock(struct qrwlock *lock)
{
    u32 expected = 0;
    if (__atomic_compare_exchange_n(&lock->cnts, &expected, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        return;
    queue_write_lock_slowpath(lock);
}

static __always_inline int queue_read_trylock(struct qrwlock *lock)
{
    u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
    if (likely(!(cnts & _QW_WMASK))) {
        cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
        if (likely(!(cnts & _QW_WMASK)))
            return 1;
        __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);
    }
    return 0;
}

static __always_inline int queue_write_trylock(struct qrwlock *lock)
{
    u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
    if (unlikely(cnts))
        return 0;
    return __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED)
               ? 1
               : 0;
}

static __always_inline void queue_read_unlock(struct qrwlock *lock)
{
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELEASE);
}

// Clears the writer byte alone: reader increments that interrupt-context
// readers added meanwhile survive.
static __always_inline void queue_write_unlock(struct qrwlock *lock)
{
    __atomic_store_n(__qrwlock_wbyte(lock), (u8)0, __ATOMIC_RELEASE);
}

// ---- rwlock_t

static __always_inline void rwlock_init(rwlock_t *lock) { *lock = rwlock_t{}; }

#define read_can_lock(rw) queue_read_can_lock(&(rw)->raw_lock)
#define write_can_lock(rw) queue_write_can_lock(&(rw)->raw_lock)

#define read_lock(lock) _raw_read_lock(lock)
#define read_lock_bh(lock) _raw_read_lock_bh(lock)
#define read_lock_irq(lock) _raw_read_lock_irq(lock)
#define read_lock_irqsave(lock, flags)              \
    do {                                            \
        (flags) = _raw_read_lock_irqsave(lock);     \
    } while (0)
#define read_trylock(lock) _raw_read_trylock(lock)
#define read_unlock(lock) _raw_read_unlock(lock)
#define read_unlock_bh(lock) _raw_read_unlock_bh(lock)
#define read_unlock_irq(lock) _raw_read_unlock_irq(lock)
#define read_unlock_irqrestore(lock, flags) _raw_read_unlock_irqrestore(lock, flags)

#define write_lock(lock) _raw_write_lock(lock)
#define write_lock_bh(lock) _raw_write_lock_bh(lock)
#define write_lock_irq(lock) _raw_write_lock_irq(lock)
#define write_lock_irqsave(lock, flags)             \
    do {                                            \
        (flags) = _raw_write_lock_irqsave(lock);    \
    } while (0)
#define write_trylock(lock) _raw_write_trylock(lock)
#define write_unlock(lock) _raw_write_unlock(lock)
#define write_unlock_bh(lock) _raw_write_unlock_bh(lock)
#define write_unlock_irq(lock) _raw_write_unlock_irq(lock)
#define write_unlock_irqrestore(lock, flags) _raw_write_unlock_irqrestore(lock, flags)
