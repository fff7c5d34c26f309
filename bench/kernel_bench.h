// The timing loop and report lines the in-kernel benchmarks share.
//
// Under -icount shift=0 the time-stamp counter counts guest instructions,
// so per_op's figure repeats from run to run; report() prints the line for
// people, then the one tools/bench-table.py reads.
#pragma once

#include "bench_profile.h"

#include <tovix/printk.h>
#include <tovix/x86/processor.h>

namespace bench {

constexpr unsigned int ROUNDS = 4096;

// Counter ticks per call of op, averaged over ROUNDS after a warm-up; the
// timed loop is marked for the profiler when key is the one it asked for.
template <typename Op> unsigned long per_op(Op op, const char *key = nullptr)
{
    for (unsigned int i = 0; i < 64; i++)
        op();
    bool profiled = key && bench_profiling(key);
    if (profiled) {
        pr_info("bench-profile: %s %u operations\n", key, ROUNDS);
        bench_profile_begin();
    }
    u64 start = rdtsc();
    for (unsigned int i = 0; i < ROUNDS; i++)
        op();
    u64 ticks = rdtsc() - start;
    if (profiled)
        bench_profile_end();
    // Well below 2^32 for these operations: no 64-bit division needed.
    return (unsigned long)ticks / ROUNDS;
}

inline void report(const char *what, const char *key, unsigned long ticks, unsigned long floor)
{
    unsigned long hundredths = floor ? ticks * 100 / floor : 0;
    pr_info("bench: %-32s %6lu per op, floor %lu, ratio %lu.%02lu\n", what, ticks, floor, hundredths / 100,
            hundredths % 100);
    pr_info("bench-data: %s %lu %lu\n", key, ticks, floor);
}

} // namespace bench
