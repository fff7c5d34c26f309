// A spinlock and a count that change together: the dentry cache's
// reference count.  Every operation here takes the lock; the count of a
// torn-down object is held at a negative value so that the "unless dead"
// forms fail on it.
#include <tovix/bug.h>
#include <tovix/lockref.h>
#include <tovix/spinlock.h>

extern "C" {

void lockref_get(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    lockref->count++;
    spin_unlock(&lockref->lock);
}

int lockref_get_not_zero(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    int ok = lockref->count > 0;
    if (ok)
        lockref->count++;
    spin_unlock(&lockref->lock);
    return ok;
}

int lockref_get_not_dead(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    int ok = lockref->count >= 0;
    if (ok)
        lockref->count++;
    spin_unlock(&lockref->lock);
    return ok;
}

// On 0 the caller goes on with the lock held and decides what a first
// reference means (a dentry leaving the LRU's view, say).
int lockref_get_or_lock(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    if (lockref->count <= 0)
        return 0;
    lockref->count++;
    spin_unlock(&lockref->lock);
    return 1;
}

// The last reference is not dropped here: the caller gets the lock with the
// count still 1 and tears the object down or parks it.
int lockref_put_or_lock(struct lockref *lockref)
{
    spin_lock(&lockref->lock);
    if (lockref->count <= 1)
        return 0;
    lockref->count--;
    spin_unlock(&lockref->lock);
    return 1;
}

// The same contract in the other spelling: 0 with the lock held when the
// count would reach zero (or is already at or below it).
int lockref_put_return(struct lockref *lockref) { return lockref_put_or_lock(lockref); }

void lockref_mark_dead(struct lockref *lockref)
{
    BUG_ON(!spin_is_locked(&lockref->lock));
    lockref->count = LOCKREF_DEAD;
}

} // extern "C"
