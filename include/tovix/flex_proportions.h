// Floating proportions: each type's share of recent events, where "recent"
// is measured in periods that the owner declares.  Ageing halves a type's
// count per period it missed.
#pragma once

#include <tovix/percpu_counter.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

constexpr int FPROP_FRAC_SHIFT = 10;
constexpr int FPROP_FRAC_BASE = 1 << FPROP_FRAC_SHIFT;

struct fprop_global {
    struct percpu_counter events; // starts at 1
    unsigned int period;
    seqcount_t sequence;
};

struct fprop_local_single {
    unsigned long events;
    unsigned int period;
    raw_spinlock_t lock;
};

struct fprop_local_percpu {
    struct percpu_counter events;
    unsigned int period;
    raw_spinlock_t lock;
};

extern "C" {
// ---- lib/flex_proportions.cpp
int fprop_global_init(struct fprop_global *p);
void fprop_global_destroy(struct fprop_global *p);
bool fprop_new_period(struct fprop_global *p, int periods);

int fprop_local_init_single(struct fprop_local_single *pl);
void fprop_local_destroy_single(struct fprop_local_single *pl);
void __fprop_inc_single(struct fprop_global *p, struct fprop_local_single *pl);
void fprop_fraction_single(struct fprop_global *p, struct fprop_local_single *pl, unsigned long *numerator,
                           unsigned long *denominator);

int fprop_local_init_percpu(struct fprop_local_percpu *pl);
void fprop_local_destroy_percpu(struct fprop_local_percpu *pl);
void __fprop_inc_percpu(struct fprop_global *p, struct fprop_local_percpu *pl);
void __fprop_inc_percpu_max(struct fprop_global *p, struct fprop_local_percpu *pl, int max_frac);
void fprop_fraction_percpu(struct fprop_global *p, struct fprop_local_percpu *pl, unsigned long *numerator,
                           unsigned long *denominator);
}
