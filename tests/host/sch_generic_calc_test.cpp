// pfifo_fast's band maps and the rate precomputation of the queueing
// disciplines, against a table of bands and against exact division.
#include <gtest/gtest.h>

#include <tovix/sch_generic_calc.h>

#include <cstdint>

namespace {

TEST(PfifoFast, PriorityToBand)
{
    // Interactive (6, 7) first, best effort (0, 4, 8-15) in the middle,
    // bulk (1, 2, 3, 5) last.
    const unsigned int want[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
    for (u32 prio = 0; prio < 16; prio++) {
        EXPECT_EQ(pfifo_fast_band_of(prio), want[prio]) << "priority " << prio;
        // Only the low four bits count.
        EXPECT_EQ(pfifo_fast_band_of(prio | 0x10), want[prio]) << "priority " << (prio | 0x10);
        EXPECT_EQ(pfifo_fast_band_of(prio | 0xFFFF0000u), want[prio]) << "priority " << (prio | 0xFFFF0000u);
    }
}

TEST(PfifoFast, BitmapGivesLowestBusyBand)
{
    EXPECT_EQ(pfifo_fast_bitmap2band[0], -1);
    for (unsigned int bitmap = 1; bitmap < 8; bitmap++)
        EXPECT_EQ(pfifo_fast_bitmap2band[bitmap], __builtin_ctz(bitmap)) << "bitmap " << bitmap;
}

using u128 = unsigned __int128;

// The exact transmit time of len bytes at rate bytes per second, rounded
// down.
u64 exact_ns(u64 rate, unsigned int len) { return (u64)((u128)len * 1000000000u / rate); }

TEST(PschedRatecfg, TransmitTimesAgainstExactDivision)
{
    const u64 rates[] = {
        1,                      // one byte a second: the widest mult without a shift
        125,                    // 1 kbit/s
        125000,                 // 1 Mbit/s
        999999999,              // just under a byte a nanosecond
        1000000000,             // exactly one: mult is a power of two
        1000000001,             // just over: mult below 1 until shifted
        1250000000,             // 10 Gbit/s
        0xFFFFFFFFull,          // the widest 32-bit rate
        0x100000001ull,         // first rates that need the 64-bit division
        5000000000ull,          // 40 Gbit/s
        123456789012345ull,     // the factor's top bit stops the shift, not mult's
        1ull << 62,
        0xFFFFFFFFFFFFFFFFull,
    };
    const unsigned int lens[] = {0, 1, 64, 1500, 1514, 65535, 1u << 20, 0xFFFFFFFFu};
    for (u64 rate : rates) {
        struct psched_ratecfg r;
        psched_ratecfg_calc(&r, rate, 0, 0);
        SCOPED_TRACE(testing::Message() << "rate " << rate << " mult " << r.mult << " shift " << unsigned(r.shift));
        // mult is the scaled nanoseconds per byte, rounded down.
        u128 factor = (u128)1000000000u << r.shift;
        EXPECT_EQ((u128)r.mult, factor / rate);
        // The scaling went as far as it could: mult's top bit, or the
        // factor's, is set; one more step would have had neither room.
        bool mult_full = r.mult & (1u << 31);
        bool factor_full = (u64)factor & (1ull << 63);
        EXPECT_TRUE(mult_full || factor_full);
        EXPECT_LT(factor, (u128)1 << 64);
        if (r.shift > 0) {
            u128 prev = ((u128)1000000000u << (r.shift - 1));
            EXPECT_LT(prev / rate, (u128)1 << 31);
            EXPECT_FALSE((u64)prev & (1ull << 63));
        }
        for (unsigned int len : lens) {
            u64 got = psched_l2t_ns_calc(&r, len);
            u64 want = exact_ns(rate, len);
            // Truncating mult can only make the time shorter, by less than
            // len units of 2^-shift nanoseconds (plus the final rounding).
            EXPECT_LE(got, want) << "len " << len;
            u64 slack = (u64)(((u128)len >> r.shift) + 1);
            EXPECT_LE(want - got, slack) << "len " << len;
        }
    }
}

TEST(PschedRatecfg, ZeroRateKeepsMultOne)
{
    struct psched_ratecfg r;
    r.shift = 7;
    psched_ratecfg_calc(&r, 0, 0, 0);
    EXPECT_EQ(r.rate_bytes_ps, 0u);
    EXPECT_EQ(r.mult, 1u);
    EXPECT_EQ(r.shift, 0u);
}

TEST(PschedRatecfg, FromUserRateRecord)
{
    struct case_t {
        u32 rate32;
        u64 rate64;
        u8 linklayer;
        u64 want_rate;
        u8 want_linklayer;
    } cases[] = {
        {125000, 0, TC_LINKLAYER_ETHERNET, 125000, TC_LINKLAYER_ETHERNET},
        // The 64-bit rate counts only when it is the larger.
        {125000, 5000000000ull, TC_LINKLAYER_ETHERNET, 5000000000ull, TC_LINKLAYER_ETHERNET},
        {0xFFFFFFFFu, 1000, TC_LINKLAYER_UNAWARE, 0xFFFFFFFFull, TC_LINKLAYER_UNAWARE},
        // Only the low four bits of the link layer are kept.
        {1000, 0, 0xF2, 1000, TC_LINKLAYER_ATM},
    };
    for (const case_t &c : cases) {
        struct tc_ratespec conf = {};
        conf.rate = c.rate32;
        conf.linklayer = c.linklayer;
        conf.overhead = 24;
        conf.mpu = 64;
        struct psched_ratecfg r;
        psched_ratecfg_precompute(&r, &conf, c.rate64);
        EXPECT_EQ(r.rate_bytes_ps, c.want_rate);
        EXPECT_EQ(r.linklayer, c.want_linklayer);
        EXPECT_EQ(r.overhead, 24u);
        struct psched_ratecfg direct;
        psched_ratecfg_calc(&direct, c.want_rate, 24, c.want_linklayer);
        EXPECT_EQ(r.mult, direct.mult);
        EXPECT_EQ(r.shift, direct.shift);
    }
}

} // namespace
