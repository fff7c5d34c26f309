// Contended paths of the queued reader-writer lock.
//
// Waiters line up on the embedded ticket lock, so readers and writers are
// served in arrival order, and a writer that finds readers inside marks
// itself waiting (writer byte 1) so that new task-context readers queue
// behind it instead of starving it.  Readers in interrupt context skip the
// queue and wait only for an active writer: the CPU they interrupted may be
// holding the read lock already.
#include <tovix/spinlock.h>

namespace {

// Spin, with pause, while an active writer holds the lock.
__always_inline void rspin_until_writer_unlock(struct qrwlock *lock, u32 cnts)
{
    while ((cnts & _QW_WMASK) == _QW_LOCKED) {
        arch_cpu_relax();
        cnts = __atomic_load_n(&lock->cnts, __ATOMIC_ACQUIRE);
    }
}

} // namespace

extern "C" {

void queue_read_lock_slowpath(struct qrwlock *lock)
{
    if (unlikely(in_interrupt())) {
        // Keep the increment: a waiting writer does not hold us back.
        rspin_until_writer_unlock(lock, __atomic_load_n(&lock->cnts, __ATOMIC_ACQUIRE));
        return;
    }
    __atomic_fetch_sub(&lock->cnts, _QR_BIAS, __ATOMIC_RELAXED);

    arch_spin_lock(&lock->lock);
    while (__atomic_load_n(&lock->cnts, __ATOMIC_ACQUIRE) & _QW_WMASK)
        arch_cpu_relax();
    u32 cnts = __atomic_add_fetch(&lock->cnts, _QR_BIAS, __ATOMIC_ACQUIRE);
    // A writer may have slipped in between the wait and the increment.
    rspin_until_writer_unlock(lock, cnts);
    arch_spin_unlock(&lock->lock);
}

void queue_write_lock_slowpath(struct qrwlock *lock)
{
    arch_spin_lock(&lock->lock);

    u32 expected = 0;
    if (__atomic_load_n(&lock->cnts, __ATOMIC_RELAXED) == 0 &&
        __atomic_compare_exchange_n(&lock->cnts, &expected, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                    __ATOMIC_RELAXED))
        goto unlock;

    // Announce the writer, so that task-context readers queue behind it.
    for (;;) {
        u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
        if (!(cnts & _QW_WMASK) &&
            __atomic_compare_exchange_n(&lock->cnts, &cnts, cnts | _QW_WAITING, false,
                                        __ATOMIC_RELAXED, __ATOMIC_RELAXED))
            break;
        arch_cpu_relax();
    }

    // Take over once the readers have drained.
    for (;;) {
        u32 cnts = __atomic_load_n(&lock->cnts, __ATOMIC_RELAXED);
        if (cnts == _QW_WAITING &&
            __atomic_compare_exchange_n(&lock->cnts, &cnts, _QW_LOCKED, false, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            break;
        arch_cpu_relax();
    }
unlock:
    arch_spin_unlock(&lock->lock);
}

} // extern "C"
