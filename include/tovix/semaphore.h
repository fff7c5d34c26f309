// Counting semaphores.
//
// `count` is how many more holders may enter.  Taking and releasing a
// semaphore are short sections under the semaphore's own raw spinlock with
// the root stage stalled, so `up` and `down_trylock` may be used from any
// context.  A `down` that finds the count at zero queues at the tail of
// `wait_list` and sleeps; `up` then hands its unit straight to the first
// sleeper instead of raising the count, so a sleeper picked that way owns
// the unit even if a signal arrives before it runs again.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>

extern "C" {

struct semaphore {
    raw_spinlock_t lock;
    unsigned int count;
    struct list_head wait_list;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct semaphore) == 16);
#endif

// Waits until the count is above zero, then takes one.  May sleep.
void down(struct semaphore *sem);
// The same; -EINTR when a signal (SIGKILL for the killable form) ends the
// wait first.
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
// The same, giving up with -ETIME after `jiffies` ticks (at once for 0 or
// less when the count is zero).
int down_timeout(struct semaphore *sem, long jiffies);
// Takes one without waiting: 0 on success, 1 when the count was zero (the
// inverse of the spinlock and mutex trylocks).
int down_trylock(struct semaphore *sem);
// Gives one back, or hands it to the first waiter.  Any context.
void up(struct semaphore *sem);

} // extern "C"

#define __SEMAPHORE_INITIALIZER(name, n) \
    { __RAW_SPIN_LOCK_UNLOCKED((name).lock), (n), LIST_HEAD_INIT((name).wait_list) }

#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

static inline void sema_init(struct semaphore *sem, int val)
{
    raw_spin_lock_init(&sem->lock);
    sem->count = (unsigned int)val;
    INIT_LIST_HEAD(&sem->wait_list);
}
