// The arithmetic of the queueing disciplines that needs no kernel state:
// pfifo_fast's band maps and the rate precomputation.  Shared with the
// host tests.
#pragma once

#include <tovix/math64.h>
#include <tovix/types.h>
#include <uapi/tovix/pkt_sched.h>

// pfifo_fast: packet priority (low four bits) to band, band 0 served first.
// Interactive traffic (6, 7) goes first, bulk (1-3, 5) last.
inline constexpr u8 pfifo_fast_prio2band[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};

// The lowest non-empty band of a three-bit band bitmap, -1 for none.
inline constexpr int pfifo_fast_bitmap2band[8] = {-1, 0, 1, 0, 2, 0, 1, 0};

static inline unsigned int pfifo_fast_band_of(u32 priority) { return pfifo_fast_prio2band[priority & 15]; }

// A rate as the disciplines use it: the transmit time of n bytes is
// (n * mult) >> shift nanoseconds.
struct psched_ratecfg {
    u64 rate_bytes_ps;
    u32 mult;
    u16 overhead;
    u8 linklayer;
    u8 shift;
};

// Picks the largest shift that keeps mult within 32 bits: mult is the
// nanoseconds per byte scaled by 2^shift, so the widest mult loses the
// least to truncation.  Growth stops also when the scaled second would
// leave 64 bits.
static inline void psched_ratecfg_calc(struct psched_ratecfg *r, u64 rate_bytes_ps, u16 overhead, u8 linklayer)
{
    *r = {};
    r->overhead = overhead;
    r->rate_bytes_ps = rate_bytes_ps;
    r->linklayer = (u8)(linklayer & 0x0F);
    r->mult = 1;
    if (rate_bytes_ps > 0) {
        u64 factor = 1000000000ULL;
        for (;;) {
            r->mult = (u32)div64_u64(factor, rate_bytes_ps);
            if ((r->mult & (1U << 31)) || (factor & (1ULL << 63)))
                break;
            factor <<= 1;
            r->shift++;
        }
    }
}

// From a user's rate record; a 64-bit rate given beside it wins when larger.
static inline void psched_ratecfg_precompute(struct psched_ratecfg *r, const struct tc_ratespec *conf, u64 rate64)
{
    u64 rate = conf->rate > rate64 ? (u64)conf->rate : rate64;
    psched_ratecfg_calc(r, rate, conf->overhead, conf->linklayer);
}

// Nanoseconds to send `len` bytes at rate r.
static inline u64 psched_l2t_ns_calc(const struct psched_ratecfg *r, unsigned int len)
{
    return ((u64)len * r->mult) >> r->shift;
}
