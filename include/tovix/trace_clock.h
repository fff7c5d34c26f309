// Clocks for time-stamping trace records.  Each returns an unsigned 64-bit
// value, may be called in any context (NMI included) and never sleeps.
//
// trace_clock_local is the cheapest and the default of every trace ring
// buffer; its values are monotonic only within one CPU.  trace_clock is the
// stabilised per-CPU scheduler clock, trace_clock_global is strictly
// increasing across CPUs (it takes a shared lock, except in NMI context,
// where its value is the raw per-CPU one), trace_clock_jiffies counts
// 1/100 s since boot and trace_clock_counter is not a time at all but a
// strict global order (1, 2, 3 ...).
#pragma once

#include <tovix/types.h>

extern "C" {
u64 trace_clock_local(void);
u64 trace_clock(void);
u64 trace_clock_global(void);
u64 trace_clock_jiffies(void);
u64 trace_clock_counter(void);
}

// What jiffies_64 holds at boot; trace_clock_jiffies counts from it.
constexpr u64 TRACE_CLOCK_JIFFIES_START = 0xFFFEDB08ULL;
