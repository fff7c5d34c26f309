// Host stand-in for the contended side of struct mutex: the test program
// has real threads but no scheduler of ours, so a second locker spins,
// yielding the CPU, until the holder releases.  The free case runs the
// kernel's own inline code from <tovix/mutex.h>.
#include <thread>

#include <tovix/mutex.h>

void __mutex_lock_slowpath(struct mutex *lock)
{
    while (!mutex_trylock(lock))
        std::this_thread::yield();
}
