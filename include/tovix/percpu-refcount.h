// References that live on per-CPU counters until they are killed.
//
// While alive, a get or put only adds to this CPU's counter: no shared
// write, no total anyone could read.  The count in `count` carries a bias
// of 2^31 meanwhile, so it cannot reach zero.  A kill sets the dead flag
// (bit 0 of `pcpu_count`); after an RCU-sched grace period, when no CPU
// can still be adding to its counter, the counters are summed into `count`
// in one step, the bias comes off, `confirm_kill` runs, and the initial
// reference is dropped.  From then on gets and puts are atomic operations
// on `count`, and the put that reaches zero calls `release`.
//
// Gets and puts run with preemption disabled, which is the RCU-sched read
// side; they may be called from any context but NMI.  `release` may run in
// soft-interrupt context (the grace period's callback) or in whatever
// context the last put came from.
#pragma once

#include <tovix/atomic.h>
#include <tovix/compiler.h>
#include <tovix/percpu.h>
#include <tovix/percpu_counter.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>

extern "C" {

struct percpu_ref;
typedef void(percpu_ref_func_t)(struct percpu_ref *);

struct percpu_ref {
    atomic_t count;
    unsigned *pcpu_count; // per-CPU; bit 0 set once killed
    percpu_ref_func_t *release;
    percpu_ref_func_t *confirm_kill;
    struct callback_head rcu;
};

#define PCPU_REF_DEAD 1UL
// What `count` holds above the true count until the kill's switch.
#define PCPU_COUNT_BIAS (1U << 31)

// A reference held once, in per-CPU mode; 0 or -ENOMEM.  May sleep.
int percpu_ref_init(struct percpu_ref *ref, percpu_ref_func_t *release);
// Frees a reference initialised but never used (warns once if it was).
void percpu_ref_cancel_init(struct percpu_ref *ref);
// Kills: the initial reference goes once every CPU sees the switch to
// atomic mode, and confirm_kill (if any) runs just before that.  A second
// kill only warns.
void percpu_ref_kill_and_confirm(struct percpu_ref *ref, percpu_ref_func_t *confirm_kill);

} // extern "C"

static inline void percpu_ref_kill(struct percpu_ref *ref) { percpu_ref_kill_and_confirm(ref, nullptr); }

// This CPU's counter, or NULL once the reference is dead.  Preemption
// must be disabled.
static __always_inline unsigned *__percpu_ref_live_counter(struct percpu_ref *ref)
{
    unsigned *pcpu_count = READ_ONCE(ref->pcpu_count);
    if (unlikely((unsigned long)pcpu_count & PCPU_REF_DEAD))
        return nullptr;
    return this_cpu_ptr(pcpu_count);
}

// One instruction on this CPU's counter, so an interrupt's get or put on
// the same counter is never lost.
static __always_inline void __percpu_ref_add(unsigned *counter, int v)
{
    percpu_counter_delta_add(reinterpret_cast<s32 *>(counter), v);
}

static inline void percpu_ref_get(struct percpu_ref *ref)
{
    rcu_read_lock_sched();
    if (unsigned *c = __percpu_ref_live_counter(ref))
        __percpu_ref_add(c, 1);
    else
        atomic_inc(&ref->count);
    rcu_read_unlock_sched();
}

// A get unless the count has reached zero.
static inline bool percpu_ref_tryget(struct percpu_ref *ref)
{
    bool ret = true;
    rcu_read_lock_sched();
    if (unsigned *c = __percpu_ref_live_counter(ref))
        __percpu_ref_add(c, 1);
    else
        ret = atomic_inc_not_zero(&ref->count);
    rcu_read_unlock_sched();
    return ret;
}

// A get only while the reference has not been killed.
static inline bool percpu_ref_tryget_live(struct percpu_ref *ref)
{
    bool ret = false;
    rcu_read_lock_sched();
    if (unsigned *c = __percpu_ref_live_counter(ref)) {
        __percpu_ref_add(c, 1);
        ret = true;
    }
    rcu_read_unlock_sched();
    return ret;
}

static inline void percpu_ref_put(struct percpu_ref *ref)
{
    rcu_read_lock_sched();
    if (unsigned *c = __percpu_ref_live_counter(ref))
        __percpu_ref_add(c, -1);
    else if (unlikely(atomic_dec_and_test(&ref->count)))
        ref->release(ref);
    rcu_read_unlock_sched();
}
