// Local/global locks: one ticket lock per CPU.  A CPU-local section takes
// its own CPU's lock; a global section takes every possible CPU's lock, in
// ascending CPU order, and so excludes all local sections at once.
#pragma once

#include <tovix/compiler.h>
#include <tovix/percpu.h>
#include <tovix/spinlock.h>

struct lglock {
    arch_spinlock_t *lock; // the per-CPU variable (this CPU's copy via this_cpu_off)
};

#define DEFINE_LGLOCK(name)                                                     \
    DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED;    \
    struct lglock name = {&name##_lock}
#define DEFINE_STATIC_LGLOCK(name)                                                   \
    static DEFINE_PER_CPU(arch_spinlock_t, name##_lock) = __ARCH_SPIN_LOCK_UNLOCKED;  \
    static struct lglock name = {&name##_lock}

extern "C" {
void lg_lock_init(struct lglock *lg, const char *name);
void lg_local_lock(struct lglock *lg);
void lg_local_unlock(struct lglock *lg);
void lg_local_lock_cpu(struct lglock *lg, int cpu);
void lg_local_unlock_cpu(struct lglock *lg, int cpu);
void lg_global_lock(struct lglock *lg);
void lg_global_unlock(struct lglock *lg);
}
