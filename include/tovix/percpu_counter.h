// Approximate 64-bit counters with a per-CPU delta: an add touches only
// this CPU's delta until it reaches the batch, then folds into `count`
// under the lock.  The rough value (percpu_counter_read) may be off by
// up to batch per online CPU; percpu_counter_sum is exact.
#pragma once

#include <tovix/list.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

struct lock_class_key;

extern "C" {

struct percpu_counter {
    raw_spinlock_t lock;
    s64 count;
    struct list_head list; // in the global list, for CPU hot-unplug
    s32 *counters; // per-CPU deltas
};

// max(32, 2 * online CPUs), recomputed on CPU hotplug.
extern int percpu_counter_batch;

int __percpu_counter_init(struct percpu_counter *fbc, s64 amount, struct lock_class_key *key);
void percpu_counter_destroy(struct percpu_counter *fbc);
void percpu_counter_set(struct percpu_counter *fbc, s64 amount);
void __percpu_counter_add(struct percpu_counter *fbc, s64 amount, s32 batch);
s64 __percpu_counter_sum(struct percpu_counter *fbc);
int percpu_counter_compare(struct percpu_counter *fbc, s64 rhs);

} // extern "C"

static inline int percpu_counter_init(struct percpu_counter *fbc, s64 amount)
{
    return __percpu_counter_init(fbc, amount, nullptr);
}
// Adds a 32-bit amount to this CPU's delta in one instruction, so an
// interrupt that adds to the same counter in between is never lost.
static __always_inline void percpu_counter_delta_add(s32 *delta, s32 amount)
{
#ifdef TOVIX_HOST
    *delta += amount;
#else
    __asm__ __volatile__("addl %1, %0" : "+m"(*delta) : "ri"(amount));
#endif
}

// The common add stays inside the batch: it touches only this CPU's delta,
// inline.  Reaching the batch folds under the lock, out of line.  A counter
// with its own batch (the commit charge) passes it here.
static __always_inline void percpu_counter_add_batch(struct percpu_counter *fbc, s64 amount, s32 batch)
{
    preempt_disable();
    s32 *delta = this_cpu_ptr(fbc->counters);
    // A delta stays within the batch (an interrupt's add may overshoot
    // it by its own amount), so an amount below 2^24 cannot overflow 32
    // bits here; -batch < d + amount < batch in one unsigned compare.
    if (likely(amount > -(1 << 24) && amount < (1 << 24))) {
        u32 count = (u32)__atomic_load_n(delta, __ATOMIC_RELAXED) + (u32)amount;
        if (likely(count + (u32)batch - 1 < 2 * (u32)batch - 1)) {
            percpu_counter_delta_add(delta, (s32)amount);
            preempt_enable();
            return;
        }
    }
    __percpu_counter_add(fbc, amount, batch);
    preempt_enable();
}

static __always_inline void percpu_counter_add(struct percpu_counter *fbc, s64 amount)
{
    percpu_counter_add_batch(fbc, amount, percpu_counter_batch);
}
static inline void percpu_counter_inc(struct percpu_counter *fbc) { percpu_counter_add(fbc, 1); }
static inline void percpu_counter_dec(struct percpu_counter *fbc) { percpu_counter_add(fbc, -1); }
static inline void percpu_counter_sub(struct percpu_counter *fbc, s64 amount) { percpu_counter_add(fbc, -amount); }
static inline s64 percpu_counter_read(struct percpu_counter *fbc) { return fbc->count; }
// The rough value, never below 0.
static inline s64 percpu_counter_read_positive(struct percpu_counter *fbc)
{
    s64 ret = fbc->count;
    return ret >= 0 ? ret : 0;
}
static inline s64 percpu_counter_sum(struct percpu_counter *fbc) { return __percpu_counter_sum(fbc); }
static inline s64 percpu_counter_sum_positive(struct percpu_counter *fbc)
{
    s64 ret = __percpu_counter_sum(fbc);
    return ret < 0 ? 0 : ret;
}
static inline bool percpu_counter_initialized(struct percpu_counter *fbc) { return fbc->counters != nullptr; }
