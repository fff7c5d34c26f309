// Sleeping mutual exclusion, one owner at a time, task context only.
//
// `count` carries the lock: 1 free, 0 held with nobody waiting, negative
// held with possible waiters (the slow path writes -1).  Taking a free
// mutex and releasing one that nobody waits for are one locked instruction
// each.  A locker that finds it held first spins while the owner runs on
// another CPU (one spinner per mutex, the others in the `osq` line), then
// sleeps in FIFO order on `wait_list`.  A release sets `count` to 1 before
// waking the first sleeper, so a newcomer may take the mutex first; the
// woken one then sleeps again in its place.
//
// `owner` is written after the acquisition and cleared before the release:
// it may briefly be NULL while the mutex is held.  Interrupt handlers never
// take a mutex: `wait_lock` is taken without stalling the root stage.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/osq_lock.h>
#include <tovix/spinlock_types.h>

struct task_struct;
struct lock_class_key;

extern "C" {

struct mutex {
    int count;
    spinlock_t wait_lock;       // guards wait_list
    struct list_head wait_list; // sleepers (struct mutex_waiter), FIFO
    struct task_struct *owner;
    struct optimistic_spin_queue osq;
};

// A sleeper's entry, on its own stack.
struct mutex_waiter {
    struct list_head list;
    struct task_struct *task;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct mutex) == 24);
#endif

// name and key are accepted for the lock checker and not used.
void __mutex_init(struct mutex *lock, const char *name, struct lock_class_key *key);

// May sleep: task context only.
void mutex_lock(struct mutex *lock);
// 0, or -EINTR when a signal arrived while waiting.
int mutex_lock_interruptible(struct mutex *lock);
// 0, or -EINTR when SIGKILL arrived while waiting.
int mutex_lock_killable(struct mutex *lock);
// 1 when taken, 0 when held by somebody; never spins or sleeps.
int mutex_trylock(struct mutex *lock);
// The caller must be the owner.
void mutex_unlock(struct mutex *lock);
// Decrements *cnt; when that drops it to 0, returns 1 with the mutex held.
int atomic_dec_and_mutex_lock(int *cnt, struct mutex *lock);

// The contended sides of the above.
void __mutex_lock_slowpath(struct mutex *lock);
int __mutex_lock_interruptible_slowpath(struct mutex *lock);
int __mutex_lock_killable_slowpath(struct mutex *lock);
void __mutex_unlock_slowpath(struct mutex *lock);

} // extern "C"

// The bodies of mutex_lock and mutex_unlock, for the few callers that take
// a mutex on every system call and cannot afford the call itself (pipes).
// owner is the calling task (current).
static __always_inline void mutex_lock_inline(struct mutex *lock, struct task_struct *owner)
{
    if (unlikely(__atomic_add_fetch(&lock->count, -1, __ATOMIC_SEQ_CST) < 0))
        __mutex_lock_slowpath(lock);
    WRITE_ONCE(lock->owner, owner);
}

static __always_inline void mutex_unlock_inline(struct mutex *lock)
{
    WRITE_ONCE(lock->owner, (struct task_struct *)nullptr);
    if (unlikely(__atomic_add_fetch(&lock->count, 1, __ATOMIC_SEQ_CST) <= 0))
        __mutex_unlock_slowpath(lock);
}

#define __MUTEX_INITIALIZER(lockname)                                                             \
    { 1, __SPIN_LOCK_UNLOCKED((lockname).wait_lock), LIST_HEAD_INIT((lockname).wait_list), nullptr, \
      OSQ_LOCK_UNLOCKED }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

static inline void mutex_init(struct mutex *lock) { __mutex_init(lock, nullptr, nullptr); }

static inline bool mutex_is_locked(struct mutex *lock)
{
    return __atomic_load_n(&lock->count, __ATOMIC_RELAXED) != 1;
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
