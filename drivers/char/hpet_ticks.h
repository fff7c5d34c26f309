// The arithmetic of /dev/hpet between counter ticks, frequencies and
// comparator values.  No state and no registers: the host tests run it
// as the driver does.
#pragma once

#include <tovix/math64.h>
#include <tovix/types.h>

// Counter ticks per second from the period in femtoseconds, rounded to
// the nearest.
inline u64 hpet_tick_freq(u32 period_fs)
{
    return div64_u64(1000000000000000ULL + period_fs / 2, period_fs);
}

// Ticks per second over dis, rounded to the nearest: the period of a
// frequency, and the frequency of a period.
inline u64 hpet_time_div(u64 tick_freq, u64 dis) { return div64_u64(tick_freq + dis / 2, dis); }

// The next one-shot expiry after an interrupt that found the 32-bit
// counter at `counter`: a multiple of `period` counted from the counter's
// phase, beyond counter + delta (the ticks a comparator write takes), so
// that a late interrupt never leaves the comparator behind the counter.
// All in 32-bit comparator arithmetic, wrapping as the comparator does.
inline u32 hpet_next_expiry(u32 counter, u32 period, u32 delta)
{
    u32 base = counter % period;
    return base + period * ((counter - base + delta) / period + 1);
}
