// Counting semaphores.
//
// `count` is how many more holders may enter.  Taking and releasing a
// semaphore are short sections under the semaphore's own raw spinlock with
// interrupts off, so both may be used from any context; only a `down` that
// finds the count at zero has to wait, and waiting needs the scheduler.
// Until it exists that path stops the kernel with a not-built report, and
// `up` never finds a waiter to hand the semaphore to.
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

// Waits until the count is above zero, then takes one.  May sleep.
void down(struct semaphore *sem);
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
