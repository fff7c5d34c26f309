// The contended side of struct mutex.  The free case is handled inline in
// <tovix/mutex.h>; a second locker has to sleep until the holder leaves,
// and sleeping needs the scheduler.
#include <tovix/mutex.h>
#include <tovix/not_built.h>

void __mutex_lock_slowpath(struct mutex *lock)
{
    (void)lock;
    NOT_BUILT_HALT("mutex sleeping path");
}
