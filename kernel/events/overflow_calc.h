// The arithmetic of overflow handling, free of kernel state: the period a
// frequency-mode event needs for its rate, the low-pass step toward it, the
// limits derived from the sampling sysctls, and the decaying average of the
// overflow handler's cost.  The kernel's overflow path and the host tests
// run these same functions.
#pragma once

#include <tovix/bitops.h>
#include <tovix/math64.h>
#include <tovix/types.h>

namespace overflow_calc {

constexpr u64 ONE_SEC_NS = 1000000000ULL;
constexpr int ONE_SEC_NS_FLS = 30;
constexpr unsigned int TICKS_PER_SEC = 250;
// One tick in nanoseconds, the interval the tick's frequency step assumes.
constexpr u64 TICK_NSEC = ONE_SEC_NS / TICKS_PER_SEC;
// An overflow further from the previous one than this (two ticks) says
// nothing about the rate and leaves the period alone.
constexpr u64 MAX_ADJUST_NSEC = 2 * TICK_NSEC;
// The decaying sum of handler durations keeps 127/128 of its past.
constexpr unsigned int RUNNING_SAMPLE_WINDOW = 128;

// The period that makes `count` events in `nsec` nanoseconds come out at
// `freq` samples per second: count * 10^9 / (nsec * freq).  The target has
// no 128-bit multiply, so low bits are shed from the larger factor of each
// product until both fit in 64 bits; the bit lengths are tracked rather
// than recomputed, so each halving costs one shift.
inline u64 calculate_period(u64 nsec, u64 count, u64 freq)
{
    u64 sec = ONE_SEC_NS;
    int count_fls = fls64(count);
    int nsec_fls = fls64(nsec);
    int freq_fls = fls64(freq);
    int sec_fls = ONE_SEC_NS_FLS;
    // Halves the factor with more bits; on a tie the second one.
    auto reduce = [](u64 &a, int &a_fls, u64 &b, int &b_fls) {
        if (a_fls > b_fls) {
            a >>= 1;
            a_fls--;
        } else {
            b >>= 1;
            b_fls--;
        }
    };

    while (count_fls + sec_fls > 64 && nsec_fls + freq_fls > 64) {
        reduce(nsec, nsec_fls, freq, freq_fls);
        reduce(sec, sec_fls, count, count_fls);
    }

    u64 dividend, divisor;
    if (count_fls + sec_fls > 64) {
        divisor = nsec * freq;
        while (count_fls + sec_fls > 64) {
            reduce(count, count_fls, sec, sec_fls);
            divisor >>= 1;
        }
        dividend = count * sec;
    } else {
        dividend = count * sec;
        while (nsec_fls + freq_fls > 64) {
            reduce(nsec, nsec_fls, freq, freq_fls);
            dividend >>= 1;
        }
        divisor = nsec * freq;
    }
    if (!divisor)
        return dividend;
    return div64_u64(dividend, divisor);
}

// One low-pass step from the current period toward the target: an eighth
// of the way, rounded as signed division rounds (toward zero, after the
// bias of 7), and never to 0.
inline u64 adjust_period_step(u64 sample_period, u64 target)
{
    s64 delta = (s64)(target - sample_period);
    delta = (delta + 7) / 8;
    u64 period = sample_period + (u64)delta;
    return period ? period : 1;
}

// Overflows one event may report in one tick at `rate` samples per second.
inline int max_samples_per_tick(int rate)
{
    return (int)(((unsigned int)rate + TICKS_PER_SEC - 1) / TICKS_PER_SEC);
}

inline u64 sample_period_ns(int rate)
{
    return div64_u64(ONE_SEC_NS, (u64)rate);
}

// The share of each sample period the handler may take, in nanoseconds.
inline u64 sample_allowed_ns(u64 period_ns, int percent)
{
    return div64_u64(period_ns * (u64)percent, 100);
}

// Folds one handler duration into the running sum.
inline u64 running_sample_step(u64 sum, u64 len)
{
    return sum - sum / RUNNING_SAMPLE_WINDOW + len;
}

inline u64 running_sample_avg(u64 sum)
{
    return sum / RUNNING_SAMPLE_WINDOW;
}

} // namespace overflow_calc
