// Dropping a reference whose last holder must unlink the object under a
// lock: the lock is taken only when the count may reach 0.
#include <tovix/atomic.h>
#include <tovix/spinlock.h>

extern "C" int _atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
    // Not the last reference: drop it without the lock.
    if (atomic_add_unless(atomic, -1, 1))
        return 0;
    spin_lock(lock);
    if (atomic_dec_and_test(atomic))
        return 1;
    spin_unlock(lock);
    return 0;
}
