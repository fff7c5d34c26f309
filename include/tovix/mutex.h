// Sleeping mutual exclusion.
//
// The count word is 1 when the mutex is free and 0 while somebody holds it.
// Taking and releasing a free mutex is one atomic operation on it, inline
// here.  A locker that finds the mutex held goes to __mutex_lock_slowpath;
// waiting there needs the scheduler, so until it exists that path stops
// the kernel with a not-built report.  Nothing ever waits yet, so the
// release never has anybody to wake.
#pragma once

#include <tovix/compiler.h>

struct task_struct;

extern "C" {

struct mutex {
    int count;                 // 1: free, 0: held
    struct task_struct *owner; // the holder, once tasks exist
};

// Waits until the mutex can be taken, then takes it.
void __mutex_lock_slowpath(struct mutex *lock);

} // extern "C"

#define __MUTEX_INITIALIZER(lockname) { 1, nullptr }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

static inline void mutex_init(struct mutex *lock)
{
    lock->owner = nullptr;
    __atomic_store_n(&lock->count, 1, __ATOMIC_RELEASE);
}

static inline bool mutex_is_locked(struct mutex *lock)
{
    return __atomic_load_n(&lock->count, __ATOMIC_RELAXED) != 1;
}

// 1 when the mutex was free and is now held by the caller, 0 otherwise.
// Never waits.
static inline int mutex_trylock(struct mutex *lock)
{
    int expected = 1;
    return __atomic_compare_exchange_n(&lock->count, &expected, 0, false,
                                       __ATOMIC_ACQUIRE, __ATOMIC_RELAXED) ? 1 : 0;
}

// May sleep: process context only.
static inline void mutex_lock(struct mutex *lock)
{
    if (!mutex_trylock(lock))
        __mutex_lock_slowpath(lock);
}

static inline void mutex_unlock(struct mutex *lock)
{
    __atomic_store_n(&lock->count, 1, __ATOMIC_RELEASE);
}

// Holds a mutex until the end of the scope.
class mutex_guard {
public:
    explicit mutex_guard(struct mutex &m) : lock_(m) { mutex_lock(&lock_); }
    ~mutex_guard() { mutex_unlock(&lock_); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;

private:
    struct mutex &lock_;
};
