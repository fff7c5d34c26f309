// Flexible proportions: each event type's share of the recent events of
// all types, aged by periods.  A new period halves the global count (once
// per period declared); a type catches up with the halvings it missed
// lazily, the next time it is counted or asked for its share, so that
// declaring a period costs nothing per type.
//
// Period changes are serialised by the caller.  Readers of a fraction
// retry while a period change runs (the global sequence count), so the
// numerator and the denominator they see belong to the same period.
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/flex_proportions.h>
#include <tovix/irqflags.h>
#include <tovix/percpu_counter.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>

namespace {

// Ageing by this many periods or more leaves nothing of a type's count.
constexpr unsigned int FPROP_MAX_SHIFT = 32;

// The per-type batch of the per-CPU event counters: it grows with the
// logarithm of the number of CPUs, so that the rough sum stays close.
s32 prop_batch(void)
{
    unsigned int n = nr_cpu_ids ? nr_cpu_ids : 1;
    return 8 * (1 + (31 - __builtin_clz(n)));
}

s64 aged(s64 value, unsigned int periods)
{
    return periods < FPROP_MAX_SHIFT ? value >> periods : 0;
}

void reflect_period_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    unsigned int period = READ_ONCE(p->period);
    if (READ_ONCE(pl->period) == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period != period) {
        pl->events = (unsigned long)aged((s64)pl->events, period - pl->period);
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void reflect_period_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    unsigned int period = READ_ONCE(p->period);
    if (READ_ONCE(pl->period) == period)
        return;
    unsigned long flags;
    raw_spin_lock_irqsave(&pl->lock, flags);
    if (pl->period != period) {
        s32 batch = prop_batch();
        s64 val = percpu_counter_read(&pl->events);
        // The rough value may be all error when it is small.
        if (val < (s64)nr_cpu_ids * batch)
            val = percpu_counter_sum(&pl->events);
        __percpu_counter_add(&pl->events, aged(val, period - pl->period) - val, batch);
        pl->period = period;
    }
    raw_spin_unlock_irqrestore(&pl->lock, flags);
}

void fix_fraction(unsigned long *numerator, unsigned long *denominator)
{
    if (*denominator <= *numerator)
        *denominator = *numerator ? *numerator : 1;
}

} // namespace

extern "C" {

int fprop_global_init(struct fprop_global *p)
{
    p->period = 0;
    // Starts at 1: a fraction never divides by zero.
    int err = percpu_counter_init(&p->events, 1);
    if (err)
        return err;
    seqcount_init(&p->sequence);
    return 0;
}

void fprop_global_destroy(struct fprop_global *p) { percpu_counter_destroy(&p->events); }

bool fprop_new_period(struct fprop_global *p, int periods)
{
    unsigned long flags;
    local_irq_save(flags);
    s64 events = percpu_counter_sum(&p->events);
    if (events <= 1) {
        local_irq_restore(flags);
        return false;
    }
    write_seqcount_begin(&p->sequence);
    if (periods < 64)
        events -= events >> periods;
    // An add, not a set: events counted meanwhile on other CPUs stay.
    percpu_counter_add(&p->events, -events);
    p->period += (unsigned int)periods;
    write_seqcount_end(&p->sequence);
    local_irq_restore(flags);
    return true;
}

int fprop_local_init_single(struct fprop_local_single *pl)
{
    pl->events = 0;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_single(struct fprop_local_single *) {}

void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl)
{
    reflect_period_single(p, pl);
    pl->events++;
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_single(p, pl);
        num = (s64)READ_ONCE(pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    *numerator = (unsigned long)num;
    *denominator = (unsigned long)den;
    fix_fraction(numerator, denominator);
}

int fprop_local_init_percpu(struct fprop_local_percpu *pl)
{
    int err = percpu_counter_init(&pl->events, 0);
    if (err)
        return err;
    pl->period = 0;
    raw_spin_lock_init(&pl->lock);
    return 0;
}

void fprop_local_destroy_percpu(struct fprop_local_percpu *pl) { percpu_counter_destroy(&pl->events); }

void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl)
{
    reflect_period_percpu(p, pl);
    __percpu_counter_add(&pl->events, 1, prop_batch());
    percpu_counter_add(&p->events, 1);
}

void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator)
{
    unsigned int seq;
    s64 num, den;
    do {
        seq = read_seqcount_begin(&p->sequence);
        reflect_period_percpu(p, pl);
        num = percpu_counter_read_positive(&pl->events);
        den = percpu_counter_read_positive(&p->events);
    } while (read_seqcount_retry(&p->sequence, seq));
    *numerator = (unsigned long)num;
    *denominator = (unsigned long)den;
    fix_fraction(numerator, denominator);
}

void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac)
{
    if (max_frac < FPROP_FRAC_BASE) {
        unsigned long numerator, denominator;
        fprop_fraction_percpu(p, pl, &numerator, &denominator);
        if ((u64)numerator * FPROP_FRAC_BASE > (u64)denominator * (u64)max_frac)
            return;
    }
    __fprop_inc_percpu(p, pl);
}

} // extern "C"
