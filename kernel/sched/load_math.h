// The arithmetic of load averages, the per-CPU load history and the
// user/system split of run time: plain functions, shared with the host
// tests.
#pragma once

#include <tovix/types.h>

namespace sched_math {

// Load averages: 11 fractional bits, one sample every 5 s.
constexpr int FSHIFT = 11;
constexpr unsigned long FIXED_1 = 1UL << FSHIFT;
constexpr unsigned long EXP_1 = 1884;  // 1/exp(5s/1min)
constexpr unsigned long EXP_5 = 2014;  // 1/exp(5s/5min)
constexpr unsigned long EXP_15 = 2037; // 1/exp(5s/15min)

// One decay step of an average towards `active` (fixed point), rounded.
inline unsigned long calc_load(unsigned long load, unsigned long exp, unsigned long active)
{
    unsigned long newload = load * exp + active * (FIXED_1 - exp);
    return (newload + (FIXED_1 >> 1)) >> FSHIFT;
}

// x^n in fixed point with frac_bits fractional bits, each product rounded.
inline unsigned long fixed_power_int(unsigned long x, unsigned int frac_bits, unsigned int n)
{
    unsigned long result = 1UL << frac_bits;
    if (n) {
        for (;;) {
            if (n & 1) {
                result *= x;
                result += 1UL << (frac_bits - 1);
                result >>= frac_bits;
            }
            n >>= 1;
            if (!n)
                break;
            x *= x;
            x += 1UL << (frac_bits - 1);
            x >>= frac_bits;
        }
    }
    return result;
}

// n decay steps at once.
inline unsigned long calc_load_n(unsigned long load, unsigned long exp, unsigned long active, unsigned int n)
{
    return calc_load(load, fixed_power_int(exp, FSHIFT, n), active);
}

// The per-CPU load history: index i decays by (2^i - 1) / 2^i per tick;
// missed ticks (a tickless CPU) decay through a table instead of a loop.
constexpr int CPU_LOAD_IDX_MAX = 5;
constexpr int DEGRADE_SHIFT = 7;
constexpr unsigned char degrade_zero_ticks[CPU_LOAD_IDX_MAX] = {0, 8, 32, 64, 128};
constexpr unsigned char degrade_factor[CPU_LOAD_IDX_MAX][DEGRADE_SHIFT + 1] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {64, 32, 8, 0, 0, 0, 0, 0},
    {96, 72, 40, 12, 1, 0, 0, 0},
    {112, 98, 75, 43, 15, 1, 0, 0},
    {120, 112, 98, 76, 45, 16, 2, 0},
};

inline unsigned long decay_load_missed(unsigned long load, unsigned long missed_updates, int idx)
{
    if (!missed_updates)
        return load;
    if (missed_updates >= degrade_zero_ticks[idx])
        return 0;
    if (idx == 1)
        return load >> missed_updates;
    int j = 0;
    while (missed_updates) {
        if (missed_updates % 2)
            load = (load * degrade_factor[idx][j]) >> DEGRADE_SHIFT;
        missed_updates >>= 1;
        j++;
    }
    return load;
}

// One history update with this_load, pending_updates ticks after the last.
inline void update_cpu_load_history(unsigned long cpu_load[CPU_LOAD_IDX_MAX], unsigned long this_load,
                                    unsigned long pending_updates)
{
    cpu_load[0] = this_load;
    for (int i = 1, scale = 2; i < CPU_LOAD_IDX_MAX; i++, scale += scale) {
        unsigned long old_load = decay_load_missed(cpu_load[i], pending_updates - 1, i);
        unsigned long new_load = this_load;
        // A rising load must reach its value rather than stop one short.
        if (new_load > old_load)
            new_load += (unsigned long)scale - 1;
        cpu_load[i] = (old_load * (unsigned long)(scale - 1) + new_load) >> i;
    }
}

// The user/system split reported to programs: the sampled tick ratio
// applied to the precise run time, never going back from what was
// reported before.  All in ticks.
// Prev: any record with utime and stime (the last pair reported).
template <typename Prev>
inline void cputime_adjust(unsigned long utime, unsigned long stime, unsigned long rtime, Prev *prev,
                           unsigned long *ut, unsigned long *st)
{
    if (prev->utime + prev->stime >= rtime) {
        *ut = prev->utime;
        *st = prev->stime;
        return;
    }
    unsigned long new_st, new_ut;
    if (utime == 0) {
        new_st = rtime;
        new_ut = 0;
    } else if (stime == 0) {
        new_ut = rtime;
        new_st = 0;
    } else {
        u64 prod = (u64)(u32)stime * (u32)rtime;
        new_st = (unsigned long)(prod / (u32)(stime + utime));
        new_ut = rtime - new_st;
    }
    if (new_st > prev->stime)
        prev->stime = new_st;
    if (new_ut > prev->utime)
        prev->utime = new_ut;
    *ut = prev->utime;
    *st = prev->stime;
}

} // namespace sched_math
