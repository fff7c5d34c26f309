// tpmu: a PMU of the test images whose counters count what the suite
// tells them to.  Registered as "tpmu" with a dynamic type in the
// hardware task context; "tpmu.counters=N" (default 2) is how many events
// it takes at once, so larger groups multiplex and rotate.  A sampling
// counter whose period runs out raises its overflow from a self-NMI of
// the local APIC, as a real PMU's interrupt would.
#pragma once

#include <tovix/types.h>

struct pmu;
struct perf_event;

// What the suite can see of the PMU's work (totals since boot).
struct tpmu_stats {
    unsigned long adds;       // successful add calls
    unsigned long refused;    // add calls refused for want of a counter
    unsigned long dels;
    unsigned long txn_starts;
    unsigned long txn_commits_failed;
    unsigned long nmis;       // self-NMIs handled with an overflow
    unsigned long overflows;  // overflows reported to the core
};

extern "C" {
extern struct pmu tpmu_pmu;

// Counts n occurrences on every counting tpmu counter of this CPU; a
// sampling counter whose period runs out gets its overflow by NMI.  Any
// context; interrupts may be off (the NMI still comes).
void tpmu_advance(u64 n);
// Counters in use on this CPU.
int tpmu_used(void);
int tpmu_counters(void);
// Snapshot of the totals (all CPUs).
void tpmu_read_stats(struct tpmu_stats *out);
// The leaders of the last groups that went on this CPU as a whole (their
// transaction committed), oldest first, into out (at most max); returns
// how many were stored.
int tpmu_add_history(struct perf_event **out, int max);
void tpmu_clear_history(void);
}
