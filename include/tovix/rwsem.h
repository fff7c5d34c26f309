// Read-write semaphores: many readers or one writer, sleeping when contended.
//
// The whole state is the signed 32-bit `count`:
//   bits 0-15   active holders (readers, plus one for a writer, plus
//               attempts not yet backed out)
//   upper part  the biases: RWSEM_WAITING_BIAS once while sleepers are
//               queued, and a writer adds RWSEM_ACTIVE_WRITE_BIAS.
// So 0 is free, N (1..0xffff) is N readers, 0xffff0001 one writer, and any
// negative value means a writer or queued sleepers.  The uncontended paths
// are one locked add or compare-and-exchange on `count`.
//
// A contended reader backs out and sleeps in FIFO order until a waker
// grants it a read hold (clearing its entry's task); a contended writer
// first spins while the owning writer runs, then sleeps and takes the
// semaphore itself once no holder is active.  A release that leaves no
// active holder wakes the front of the queue: a writer there is only
// woken (a newcomer may still beat it), readers there are granted
// together up to the first queued writer.  Task context only.
#pragma once

#include <tovix/compiler.h>
#include <tovix/list.h>
#include <tovix/osq_lock.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct task_struct;
struct lock_class_key;

constexpr s32 RWSEM_UNLOCKED_VALUE = 0;
constexpr s32 RWSEM_ACTIVE_BIAS = 1;
constexpr s32 RWSEM_ACTIVE_MASK = 0xffff;
constexpr s32 RWSEM_WAITING_BIAS = -0x10000;
constexpr s32 RWSEM_ACTIVE_READ_BIAS = RWSEM_ACTIVE_BIAS;
constexpr s32 RWSEM_ACTIVE_WRITE_BIAS = RWSEM_WAITING_BIAS + RWSEM_ACTIVE_BIAS;

extern "C" {

struct rw_semaphore {
    s32 count;
    struct list_head wait_list;  // sleepers, FIFO
    raw_spinlock_t wait_lock;    // guards wait_list and the grants
    struct optimistic_spin_queue osq; // writers spinning on the owner
    struct task_struct *owner;   // the writer holding it; readers leave it NULL
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct rw_semaphore) == 24);
#endif

enum rwsem_waiter_type {
    RWSEM_WAITING_FOR_WRITE = 0,
    RWSEM_WAITING_FOR_READ = 1,
};

// A sleeper's entry, on its own stack.  A reader's waker clears `task` to
// grant the read hold.
struct rwsem_waiter {
    struct list_head list;
    struct task_struct *task;
    enum rwsem_waiter_type type;
};

enum rwsem_wake_type {
    RWSEM_WAKE_ANY = 0,        // a writer at the front, or the readers there
    RWSEM_WAKE_READERS = 1,    // readers only
    RWSEM_WAKE_READ_OWNED = 2, // readers only; the caller holds a read grant already
};

// Sets up a semaphore at run time; name and key are accepted for the lock
// checker and not used.
void __init_rwsem(struct rw_semaphore *sem, const char *name, struct lock_class_key *key);

// Take for reading / writing, sleeping while that is not possible.
void down_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
// 1 when taken, 0 when it would have to wait.  Never sleep.
int down_read_trylock(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
// The caller's write hold becomes a read hold, letting in the readers
// queued at the front.
void downgrade_write(struct rw_semaphore *sem);

// The contended sides, entered by the fast paths above: the read and write
// waits, and the wake-up after a release that left sleepers and no holder.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem);
// Wakes the front of the queue as `type` says; wait_lock held, queue not empty.
struct rw_semaphore *__rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type type);

} // extern "C"

#define __RWSEM_INITIALIZER(name) \
    { RWSEM_UNLOCKED_VALUE, LIST_HEAD_INIT((name).wait_list), __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock), \
      OSQ_LOCK_UNLOCKED, nullptr }

// Defines a free semaphore (the name is historical: it is a definition).
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)
