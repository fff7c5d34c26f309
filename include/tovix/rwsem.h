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
#include <tovix/percpu.h>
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

// The contended sides, entered by the fast paths below: the read and write
// waits, and the wake-up after a release that left sleepers and no holder.
// Each returns `sem`, which the register stubs between them and the
// inline fast paths rely on.
struct rw_semaphore *rwsem_down_read_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_down_write_failed(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_wake(struct rw_semaphore *sem);
struct rw_semaphore *rwsem_downgrade_wake(struct rw_semaphore *sem);
// Wakes the front of the queue as `type` says; wait_lock held, queue not empty.
struct rw_semaphore *__rwsem_do_wake(struct rw_semaphore *sem, enum rwsem_wake_type type);

#ifdef TOVIX_HOST
// The host test program has no i386 sequences: there the parts the
// architecture's header supplies are out of line, in C, with the same
// count arithmetic and the same conditions for entering the slow side.
void down_read(struct rw_semaphore *sem);
void __down_write(struct rw_semaphore *sem);
void __rwsem_release(struct rw_semaphore *sem, s32 delta);
void __downgrade_write(struct rw_semaphore *sem);
#endif

} // extern "C"

#ifdef TOVIX_HOST
// The host test program's task of the calling thread
// (tests/host/support/sched_host.cpp).
extern "C" struct task_struct *host_current_task(void);
static __always_inline struct task_struct *__rwsem_current(void) { return host_current_task(); }
#else
#include <tovix/x86/rwsem.h>

DECLARE_PER_CPU(struct task_struct *, current_task);
static __always_inline struct task_struct *__rwsem_current(void) { return this_cpu_read(current_task); }
#endif

// The uncontended paths, inline: one locked operation on `count` each.
// down_read(sem), taking for reading and sleeping while that is not
// possible, is the architecture's sequence alone.  The writer's own
// record `owner` is for the spinning writers (readers record nothing); a
// releasing writer clears it before the count lets the next holder in.

// Take for writing, sleeping while that is not possible.
static __always_inline void down_write(struct rw_semaphore *sem)
{
    __down_write(sem);
    WRITE_ONCE(sem->owner, __rwsem_current());
}

static __always_inline void up_read(struct rw_semaphore *sem) { __rwsem_release(sem, RWSEM_ACTIVE_READ_BIAS); }

static __always_inline void up_write(struct rw_semaphore *sem)
{
    WRITE_ONCE(sem->owner, (struct task_struct *)nullptr);
    __rwsem_release(sem, RWSEM_ACTIVE_WRITE_BIAS);
}

// The caller's write hold becomes a read hold, letting in the readers
// queued at the front.
static __always_inline void downgrade_write(struct rw_semaphore *sem)
{
    WRITE_ONCE(sem->owner, (struct task_struct *)nullptr);
    __downgrade_write(sem);
}

// 1 when taken, 0 when it would have to wait.  Never sleep.  A reader
// gets in while the count stays positive; a writer while nobody is
// active, sleepers or not.
static __always_inline int down_read_trylock(struct rw_semaphore *sem)
{
    s32 c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while (c + RWSEM_ACTIVE_READ_BIAS > 0) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c + RWSEM_ACTIVE_READ_BIAS, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED))
            return 1;
    }
    return 0;
}

static __always_inline int down_write_trylock(struct rw_semaphore *sem)
{
    s32 c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
    while ((c & RWSEM_ACTIVE_MASK) == 0) {
        if (__atomic_compare_exchange_n(&sem->count, &c, c + RWSEM_ACTIVE_WRITE_BIAS, false, __ATOMIC_SEQ_CST,
                                        __ATOMIC_RELAXED)) {
            WRITE_ONCE(sem->owner, __rwsem_current());
            return 1;
        }
    }
    return 0;
}

#define __RWSEM_INITIALIZER(name) \
    { RWSEM_UNLOCKED_VALUE, LIST_HEAD_INIT((name).wait_list), __RAW_SPIN_LOCK_UNLOCKED((name).wait_lock), \
      OSQ_LOCK_UNLOCKED, nullptr }

// Defines a free semaphore (the name is historical: it is a definition).
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

#define init_rwsem(sem) __init_rwsem((sem), #sem, nullptr)
