// The arithmetic of I/O throttling, free of kernel state: the accounting
// slice of one direction of a group (start, end, what was charged in it),
// whether a bio may go now and how long it waits otherwise, and the trim
// that lets old whole slices go.  Times are jiffies at 250 per second.
//
// A group type G has per-direction arrays bps, iops, bytes_disp, io_disp,
// slice_start and slice_end.
#pragma once

#include <tovix/errno.h>
#include <tovix/types.h>

namespace throtl_calc {

constexpr unsigned long TICKS_PER_SEC = 250;
constexpr unsigned long SLICE = TICKS_PER_SEC / 10;
constexpr u64 NO_BPS = ~0ull;
constexpr unsigned int NO_IOPS = ~0u;

constexpr bool before(unsigned long a, unsigned long b) { return (long)(a - b) < 0; }
constexpr bool after(unsigned long a, unsigned long b) { return (long)(b - a) < 0; }
constexpr unsigned long round_slice(unsigned long t) { return (t + SLICE - 1) / SLICE * SLICE; }

// a * b / c without losing the high bits of the product; saturates.
constexpr u64 mul_div(u64 a, u64 b, u64 c)
{
    u64 q = a / c, r = a % c;
    if (b && q > ~0ull / b)
        return ~0ull;
    u64 hi = q * b;
    u64 lo = (b && r > ~0ull / b) ? r / (c / b) : r * b / c;
    return hi > ~0ull - lo ? ~0ull : hi + lo;
}

template <class G> constexpr bool slice_in_use(const G &tg, int rw, unsigned long now)
{
    return !before(now, tg.slice_start[rw]) && !after(now, tg.slice_end[rw]);
}

template <class G> constexpr void start_new_slice(G &tg, int rw, unsigned long now)
{
    tg.bytes_disp[rw] = 0;
    tg.io_disp[rw] = 0;
    tg.slice_start[rw] = now;
    tg.slice_end[rw] = now + SLICE;
}

// A parent taking a child's bio keeps the child's start when it is later.
template <class G> constexpr void start_new_slice_with_credit(G &tg, int rw, unsigned long now, unsigned long child_start)
{
    tg.bytes_disp[rw] = 0;
    tg.io_disp[rw] = 0;
    if (!before(child_start, tg.slice_start[rw]))
        tg.slice_start[rw] = child_start;
    tg.slice_end[rw] = now + SLICE;
}

template <class G> constexpr void extend_slice(G &tg, int rw, unsigned long end)
{
    tg.slice_end[rw] = round_slice(end);
}

// Whole slices that have passed are forgotten, with what they allowed.
template <class G> constexpr void trim_slice(G &tg, int rw, unsigned long now)
{
    if (!slice_in_use(tg, rw, now))
        return;
    extend_slice(tg, rw, now + SLICE);
    unsigned long n = (now - tg.slice_start[rw]) / SLICE;
    if (!n)
        return;
    u64 bytes_trim = mul_div(tg.bps[rw], (u64)SLICE * n, TICKS_PER_SEC);
    u64 io = (u64)tg.iops[rw] * SLICE * n / TICKS_PER_SEC;
    unsigned int io_trim = io > NO_IOPS ? NO_IOPS : (unsigned int)io;
    if (!bytes_trim && !io_trim)
        return;
    tg.bytes_disp[rw] = tg.bytes_disp[rw] > bytes_trim ? tg.bytes_disp[rw] - bytes_trim : 0;
    tg.io_disp[rw] = tg.io_disp[rw] > io_trim ? tg.io_disp[rw] - io_trim : 0;
    tg.slice_start[rw] += SLICE * n;
}

// May a bio of `size` bytes go now?  Otherwise *wait is the number of
// jiffies until it may.  A limit of 0 operations is never stored.
template <class G> constexpr bool may_dispatch(G &tg, int rw, u64 size, unsigned long now, unsigned long *wait)
{
    if (tg.bps[rw] == NO_BPS && tg.iops[rw] == NO_IOPS) {
        *wait = 0;
        return true;
    }
    if (!slice_in_use(tg, rw, now))
        start_new_slice(tg, rw, now);
    else if (before(tg.slice_end[rw], now + SLICE))
        extend_slice(tg, rw, now + SLICE);

    unsigned long elapsed = now - tg.slice_start[rw];
    unsigned long rounded = elapsed ? round_slice(elapsed) : SLICE;
    unsigned long w = 0;
    bool ok = true;

    u64 allowed = mul_div(tg.bps[rw], rounded, TICKS_PER_SEC);
    if (tg.bytes_disp[rw] + size > allowed) {
        u64 extra = mul_div(tg.bytes_disp[rw] + size - allowed, TICKS_PER_SEC, tg.bps[rw]);
        w = (unsigned long)(extra ? (extra > 0x3fffffffu ? 0x3fffffffu : extra) : 1) + (rounded - elapsed);
        ok = false;
    } else {
        u64 io_allowed = (u64)tg.iops[rw] * rounded / TICKS_PER_SEC;
        if (io_allowed > NO_IOPS)
            io_allowed = NO_IOPS;
        if ((u64)tg.io_disp[rw] + 1 > io_allowed) {
            u64 t = ((u64)tg.io_disp[rw] + 1) * TICKS_PER_SEC / tg.iops[rw] + 1;
            w = t > elapsed ? (unsigned long)(t - elapsed) : 1;
            ok = false;
        }
    }
    *wait = w;
    if (!ok && before(tg.slice_end[rw], now + w))
        extend_slice(tg, rw, now + w);
    return ok;
}

// A configured limit: 0 means none; an operation count must fit 32 bits.
constexpr int conf_bps(u64 v, u64 *out)
{
    *out = v ? v : NO_BPS;
    return 0;
}
constexpr int conf_iops(u64 v, unsigned int *out)
{
    if (v > NO_IOPS)
        return -EINVAL;
    *out = v ? (unsigned int)v : NO_IOPS;
    return 0;
}

} // namespace throtl_calc
