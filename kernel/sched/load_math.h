// The arithmetic of load averages, the per-CPU load history and the
// user/system split of run time: plain functions, shared with the host
// tests.
#pragma once

#include <tovix/compiler.h>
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

// ---- The fair class's runnable averages: time in units of 1024 ns, one
// period is 1024 units, a contribution decays by y per period with
// y^32 = 1/2.
namespace sched_math {

constexpr int LOAD_AVG_PERIOD = 32;
constexpr u32 LOAD_AVG_MAX = 47742; // the largest sum, reached after 345 periods
constexpr int LOAD_AVG_MAX_N = 345;

// floor((2^32 - 1) * y^i)
constexpr u32 runnable_avg_yN_inv[LOAD_AVG_PERIOD] = {
    0xffffffff, 0xfa83b2da, 0xf5257d14, 0xefe4b99a, 0xeac0c6e6, 0xe5b906e6, 0xe0ccdeeb, 0xdbfbb796,
    0xd744fcc9, 0xd2a81d91, 0xce248c14, 0xc9b9bd85, 0xc5672a10, 0xc12c4cc9, 0xbd08a39e, 0xb8fbaf46,
    0xb504f333, 0xb123f581, 0xad583ee9, 0xa9a15ab4, 0xa5fed6a9, 0xa2704302, 0x9ef5325f, 0x9b8d39b9,
    0x9837f050, 0x94f4efa8, 0x91c3d373, 0x8ea4398a, 0x8b95c1e3, 0x88980e80, 0x85aac367, 0x82cd8698,
};

// sum over k = 1..n of 1024 * y^k
constexpr u32 runnable_avg_yN_sum[LOAD_AVG_PERIOD + 1] = {
    0,     1002,  1982,  2941,  3880,  4798,  5697,  6576,  7437,  8279,  9103,
    9909,  10698, 11470, 12226, 12966, 13690, 14398, 15091, 15769, 16433, 17082,
    17718, 18340, 18949, 19545, 20128, 20698, 21256, 21802, 22336, 22859, 23371,
};

// val * y^n
inline u64 decay_load(u64 val, u64 n)
{
    if (!n)
        return val;
    if (n > LOAD_AVG_PERIOD * 63)
        return 0;
    unsigned int local_n = (unsigned int)n;
    if (local_n >= LOAD_AVG_PERIOD) {
        val >>= local_n / LOAD_AVG_PERIOD;
        local_n %= LOAD_AVG_PERIOD;
    }
    // Every caller's value fits 32 bits, so the product fits 64.
    return (val * runnable_avg_yN_inv[local_n]) >> 32;
}

// sum over k = 1..n of 1024 * y^k
inline u32 compute_runnable_contrib(u64 n)
{
    if (n <= LOAD_AVG_PERIOD)
        return runnable_avg_yN_sum[n];
    if (n >= LOAD_AVG_MAX_N)
        return LOAD_AVG_MAX;
    u32 contrib = 0;
    do {
        contrib /= 2; // y^32 = 1/2
        contrib += runnable_avg_yN_sum[LOAD_AVG_PERIOD];
        n -= LOAD_AVG_PERIOD;
    } while (n > LOAD_AVG_PERIOD);
    contrib = (u32)decay_load(contrib, n);
    return contrib + runnable_avg_yN_sum[n];
}

// The three fields of an average this arithmetic moves.
struct runnable_avg {
    u32 runnable_avg_sum;
    u32 runnable_avg_period;
    u64 last_runnable_update;
};

// Crossing at least one period boundary: fill the current period, decay
// both sums by the periods passed, add the whole periods and the rest.
template <typename Avg> bool update_entity_runnable_avg_slow(Avg *sa, u64 delta, bool runnable)
{
    u32 delta_w = 1024 - sa->runnable_avg_period % 1024;
    if (runnable)
        sa->runnable_avg_sum += delta_w;
    sa->runnable_avg_period += delta_w;
    delta -= delta_w;
    u64 periods = delta / 1024;
    delta %= 1024;
    sa->runnable_avg_sum = (u32)decay_load(sa->runnable_avg_sum, periods + 1);
    sa->runnable_avg_period = (u32)decay_load(sa->runnable_avg_period, periods + 1);
    u32 contrib = compute_runnable_contrib(periods);
    if (runnable)
        sa->runnable_avg_sum += contrib;
    sa->runnable_avg_period += contrib;
    if (runnable)
        sa->runnable_avg_sum += (u32)delta;
    sa->runnable_avg_period += (u32)delta;
    return true;
}

// Advances sa to now (ns); true when a period boundary was crossed.  The
// usual case, within the current period, stays a few instructions inline.
template <typename Avg> inline bool update_entity_runnable_avg(u64 now, Avg *sa, bool runnable)
{
    u64 delta = now - sa->last_runnable_update;
    // A clock that stepped back: restart from here.
    if ((s64)delta < 0) {
        sa->last_runnable_update = now;
        return false;
    }
    // Whole microseconds only; the rest waits for the next update.
    delta >>= 10;
    if (!delta)
        return false;
    sa->last_runnable_update = now;
    if (unlikely(delta + sa->runnable_avg_period % 1024 >= 1024))
        return update_entity_runnable_avg_slow(sa, delta, runnable);
    if (runnable)
        sa->runnable_avg_sum += (u32)delta;
    sa->runnable_avg_period += (u32)delta;
    return false;
}

} // namespace sched_math
