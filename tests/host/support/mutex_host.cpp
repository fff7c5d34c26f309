// Host stand-in for struct mutex: the test program has real threads but no
// scheduler of ours, so a locker that finds the mutex held yields the CPU
// and tries again.  The count keeps the kernel's meaning (1 free, 0 held).
#include <thread>

#include <tovix/mutex.h>

extern "C" {

void __mutex_init(struct mutex *lock, const char *, struct lock_class_key *)
{
    __atomic_store_n(&lock->count, 1, __ATOMIC_RELAXED);
    lock->wait_lock = {};
    INIT_LIST_HEAD(&lock->wait_list);
    lock->owner = nullptr;
    osq_lock_init(&lock->osq);
}

int mutex_trylock(struct mutex *lock)
{
    int expected = 1;
    return __atomic_compare_exchange_n(&lock->count, &expected, 0, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? 1
                                                                                                             : 0;
}

void __mutex_lock_slowpath(struct mutex *lock)
{
    while (!mutex_trylock(lock))
        std::this_thread::yield();
}

void mutex_lock(struct mutex *lock)
{
    if (!mutex_trylock(lock))
        __mutex_lock_slowpath(lock);
}

int mutex_lock_interruptible(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}

int mutex_lock_killable(struct mutex *lock)
{
    mutex_lock(lock);
    return 0;
}

void mutex_unlock(struct mutex *lock) { __atomic_store_n(&lock->count, 1, __ATOMIC_RELEASE); }

} // extern "C"
