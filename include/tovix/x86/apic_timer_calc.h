// The arithmetic of the local APIC timer's calibration, kept apart from
// the hardware so that the host tests can drive it with made-up samples.
//
// The timer counts the bus clock divided by 16.  Calibration lets it run
// for 25 global ticks (100 ms at HZ 250) and compares its count with the
// ACPI PM timer's over the same window: a PM count outside 100 ms ± 1 ms
// means the global tick was not where it claimed, and the APIC (and TSC)
// counts are scaled to what 100 ms of the PM timer says.  The device's
// multiplier has a shift of 32.
#pragma once

#include <tovix/types.h>

namespace lapic_cal {

inline constexpr u32 APIC_DIVISOR = 16;
// Global ticks the calibration window spans: HZ / 10.
inline constexpr int LOOPS = 25;
inline constexpr u64 JIFFY_NS = 4000000;
inline constexpr u64 WINDOW_NS = JIFFY_NS * LOOPS;

inline constexpr u32 PM_HZ = 3579545;
inline constexpr u32 PM_WRAP = 1u << 24;
inline constexpr s64 PM_100MS = PM_HZ / 10;              // 357,954
inline constexpr s64 PM_100MS_MIN = PM_100MS - PM_HZ / 1000; // 354,375
inline constexpr s64 PM_100MS_MAX = PM_100MS + PM_HZ / 1000; // 361,533
// PM counts to ns with a shift of 22, rounded to nearest.
inline constexpr u64 PM_MULT = ((1000000000ull << 22) + PM_HZ / 2) / PM_HZ;

// Counts the device may be programmed with.  A rate handed over from
// elsewhere keeps to 23 bits, one this code measured may use 31.
inline constexpr unsigned long MAX_COUNTS_PRECALIBRATED = 0x7FFFFF;
inline constexpr unsigned long MAX_COUNTS_CALIBRATED = 0x7FFFFFFF;
inline constexpr unsigned long MIN_COUNTS = 0xF;
// Below this many counts per jiffy (a bus under 1 MHz) the timer is
// too coarse to be a tick device.
inline constexpr u32 SLOW_FREQUENCY = 4000;

// The second PM sample, on the first one's scale: the 24-bit counter
// wraps about every 4.7 s, so at most once in the window.
constexpr u32 pm_unwrap(u32 pm1, u32 pm2) { return pm2 < pm1 ? pm2 + PM_WRAP : pm2; }

constexpr bool pm_window_ok(s64 deltapm) { return deltapm > PM_100MS_MIN && deltapm < PM_100MS_MAX; }

struct pm_check {
    bool reference; // the PM timer ran: the result needs no other check
    bool in_window; // and it agreed with the global tick
    s64 ms;         // the window's length by the PM timer (when it disagreed)
    u32 delta;      // the APIC count, scaled to 100 ms when it disagreed
    u32 deltatsc;   // the TSC count, the same
};

// deltapm 0: no PM timer, nothing changes.
constexpr pm_check check_pm(s64 deltapm, u32 delta, u32 deltatsc)
{
    pm_check r{false, false, 0, delta, deltatsc};
    if (deltapm == 0)
        return r;
    r.reference = true;
    if (pm_window_ok(deltapm)) {
        r.in_window = true;
        return r;
    }
    r.ms = (s64)((((u64)deltapm * PM_MULT) >> 22) / 1000000);
    r.delta = (u32)((u64)delta * (u64)PM_100MS / (u64)deltapm);
    if (deltatsc)
        r.deltatsc = (u32)((u64)deltatsc * (u64)PM_100MS / (u64)deltapm);
    return r;
}

// The device's multiplier (shift 32) for `counts` in `nsec`.
constexpr u32 mult_of(u64 counts, u64 nsec) { return (u32)((counts << 32) / nsec); }

struct config {
    u32 mult;
    unsigned long max_counts;
    unsigned long min_counts;
};

// From a known rate: `frequency` bus counts per jiffy.
constexpr config from_frequency(u32 frequency)
{
    return {mult_of(frequency / APIC_DIVISOR, JIFFY_NS), MAX_COUNTS_PRECALIBRATED, MIN_COUNTS};
}

// From the timer's (divided) count over the calibration window.
constexpr config from_window(u32 delta) { return {mult_of(delta, WINDOW_NS), MAX_COUNTS_CALIBRATED, MIN_COUNTS}; }

// Bus counts per jiffy from the window's count.
constexpr u32 frequency_of_window(u32 delta) { return (u32)((u64)delta * APIC_DIVISOR / LOOPS); }

constexpr bool too_slow(u32 frequency) { return frequency < SLOW_FREQUENCY; }

// After the check against jiffies: the APIC's own 25 ticks took 23..27
// global ones.
constexpr bool jiffies_ok(unsigned long deltaj) { return deltaj >= LOOPS - 2 && deltaj <= LOOPS + 2; }

} // namespace lapic_cal
