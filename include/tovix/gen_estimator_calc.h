// One sample of a rate estimator: plain arithmetic, shared with the host
// tests.
#pragma once

#include <tovix/types.h>

// ---- one sample of an estimator (plain arithmetic)
//
// Interval idx samples every (2^idx)/4 seconds; shifting a difference by
// 7 - idx and 12 - idx makes it a per-second rate scaled by 2^5 (bytes)
// and 2^10 (packets).  The averages move 2^-ewma_log of the way towards
// each sample.
struct gen_estimator_avg {
    u64 last_bytes;
    u64 avbps; // bytes per second << 5
    u32 last_packets;
    u32 avpps; // packets per second << 10
};

// A weight shift as wide as the average (ewma_log comes from user space,
// up to 255) leaves nothing of the operand: the average stands still.
static inline u64 gen_est_shr64(u64 v, unsigned int s) { return s < 64 ? v >> s : 0; }
static inline u32 gen_est_shr32(u32 v, unsigned int s) { return s < 32 ? v >> s : 0; }

static inline void gen_estimator_sample(struct gen_estimator_avg *e, int idx, unsigned int ewma_log, u64 nbytes,
                                        u32 npackets, u64 *bps, u64 *pps)
{
    u64 brate = (nbytes - e->last_bytes) << (7 - idx);
    e->last_bytes = nbytes;
    e->avbps += gen_est_shr64(brate, ewma_log) - gen_est_shr64(e->avbps, ewma_log);
    *bps = (e->avbps + 15) >> 5;

    u32 rate = (npackets - e->last_packets) << (12 - idx);
    e->last_packets = npackets;
    e->avpps += gen_est_shr32(rate, ewma_log) - gen_est_shr32(e->avpps, ewma_log);
    *pps = (e->avpps + 511) >> 10;
}
