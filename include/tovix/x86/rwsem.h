// The read-write semaphore's fast paths as inline sequences: one locked
// instruction on `count`, a test of what it left or found, and a call
// into the slow side only when that says so.  Included only by
// <tovix/rwsem.h>, after the layout and the biases.
//
// The calls go to the stubs of arch/x86/lib/rwsem.S, which take the
// semaphore in %eax, hand it back there, and keep every register the
// sequence does not name: an uncontended caller spills nothing around
// the call it does not make.
#pragma once

#include <tovix/compiler.h>

extern "C" {
// Never called from C: only the sequences below call them, with the
// register contract above.  Declared for the export tables.
void call_rwsem_down_read_failed(void);
void call_rwsem_down_write_failed(void);
void call_rwsem_wake(void);
void call_rwsem_downgrade_wake(void);
}

// One more reader; asleep until granted while a writer holds the
// semaphore or sleepers are queued (the count went negative).
static __always_inline void down_read(struct rw_semaphore *sem)
{
    __asm__ __volatile__("lock incl %0\n\t"
                         "jns 1f\n\t"
                         "call call_rwsem_down_read_failed\n"
                         "1:"
                         : "+m"(sem->count)
                         : "a"(sem)
                         : "memory", "cc");
}

// Adds the write bias; the semaphore is ours if nobody was active before,
// sleepers or not.
static __always_inline void __down_write(struct rw_semaphore *sem)
{
    s32 old = RWSEM_ACTIVE_WRITE_BIAS;
    __asm__ __volatile__("lock xaddl %1, %0\n\t"
                         "testw %w1, %w1\n\t"
                         "jz 1f\n\t"
                         "call call_rwsem_down_write_failed\n"
                         "1:"
                         : "+m"(sem->count), "+d"(old)
                         : "a"(sem)
                         : "memory", "cc");
}

// Takes `delta` off the count; a negative result means sleepers are
// queued, and the stub wakes them if this was the last active holder (it
// reads that from the old count left in %edx).
static __always_inline void __rwsem_release(struct rw_semaphore *sem, s32 delta)
{
    s32 old = -delta;
    __asm__ __volatile__("lock xaddl %1, %0\n\t"
                         "jns 1f\n\t"
                         "call call_rwsem_wake\n"
                         "1:"
                         : "+m"(sem->count), "+d"(old)
                         : "a"(sem)
                         : "memory", "cc");
}

static __always_inline void __downgrade_write(struct rw_semaphore *sem)
{
    __asm__ __volatile__("lock addl %1, %0\n\t"
                         "jns 1f\n\t"
                         "call call_rwsem_downgrade_wake\n"
                         "1:"
                         : "+m"(sem->count)
                         : "i"(-RWSEM_WAITING_BIAS), "a"(sem)
                         : "memory", "cc");
}
