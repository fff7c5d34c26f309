// Clock source arithmetic: mult/shift for real counter rates, the limits
// that keep conversions from overflowing, refined jiffies, timecounters,
// and which counters the pipeline may publish for the co-kernel.
#include <cmath>

#include <gtest/gtest.h>

#include <tovix/clocksource.h>

namespace {

struct rate_case {
    const char *name;
    u32 freq;
    u64 mask;
};

TEST(Clocksource, MultShiftConvertsAccuratelyWithoutOverflow)
{
    const rate_case cases[] = {
        {"pit", 1193182, 0xffffffff},
        {"acpi_pm", 3579545, 0xffffff},
        {"hpet", 14318180, 0xffffffff},
        {"tsc 2.6 GHz", 2600000000u, ~0ULL},
        {"slow 32 kHz", 32768, 0xffffffff},
    };
    for (const auto &c : cases) {
        struct clocksource cs = {};
        cs.mask = c.mask;
        cs.name = c.name;
        __clocksource_updatefreq_scale(&cs, 1, c.freq);
        // 1 s of cycles converts to 1 s within the rounding of mult.
        double ns = (double)(((u64)c.freq * cs.mult) >> cs.shift);
        EXPECT_NEAR(ns, 1e9, 1e9 * 1e-6 + 1) << c.name;
        // The whole idle span, even with the largest NTP adjustment,
        // stays inside 64 bits.
        u64 max_cycles = (cs.max_idle_ns * (u64)c.freq) / 1000000000ULL;
        EXPECT_LE(max_cycles, c.mask) << c.name;
        unsigned __int128 prod = (unsigned __int128)max_cycles * (cs.mult + cs.maxadj);
        EXPECT_LT(prod, (unsigned __int128)1 << 64) << c.name;
        EXPECT_GT(cs.max_idle_ns, 0u) << c.name;
        // maxadj is 11 % of mult, and both directions fit in 32 bits.
        EXPECT_EQ(cs.maxadj, (u32)((u64)cs.mult * 11 / 100)) << c.name;
        EXPECT_LE((u64)cs.mult + cs.maxadj, 0xffffffffULL) << c.name;
    }
}

TEST(Clocksource, KhzScaleMatchesHz)
{
    struct clocksource a = {}, b = {};
    a.mask = b.mask = ~0ULL;
    __clocksource_updatefreq_scale(&a, 1000, 2600000);
    __clocksource_updatefreq_scale(&b, 1, 2600000000u);
    double na = (double)((2600000000ULL * a.mult) >> a.shift);
    double nb = (double)((2600000000ULL * b.mult) >> b.shift);
    EXPECT_NEAR(na, nb, 1000);
}

TEST(Clocksource, CalcMultShiftKnownValues)
{
    u32 mult, shift;
    // The PIT for 600 s: the largest shift whose product stays in range.
    clocks_calc_mult_shift(&mult, &shift, 1193182, 1000000000, 600);
    EXPECT_LT((unsigned __int128)600 * 1193182 * mult, (unsigned __int128)1 << 64);
    // and the finest such shift: one more would push mult past 32 bits.
    EXPECT_GE((u64)mult << 1, 1ULL << 32);
    EXPECT_NEAR((double)mult / (1ULL << shift), 838.095, 0.001);
    // Equal rates: mult must stay below 2^32, so 1 becomes 2^31 >> 31.
    clocks_calc_mult_shift(&mult, &shift, 1000000000, 1000000000, 0);
    EXPECT_EQ(shift, 31u);
    EXPECT_EQ(mult, 1u << 31);
}

TEST(Clocksource, TimecounterBothDirections)
{
    static u64 counter;
    struct cyclecounter cc = {};
    cc.read = [](const struct cyclecounter *) { return counter; };
    cc.mask = 0xffff;
    cc.mult = 1000; // 1 µs a cycle at shift 0
    cc.shift = 0;
    struct timecounter tc;
    counter = 0xfff0;
    timecounter_init(&tc, &cc, 5000000);
    counter = 0x0010; // wrapped: 0x20 cycles later
    EXPECT_EQ(timecounter_read(&tc), 5000000u + 32000u);
    // A stamp just before the last read lies in the past.
    EXPECT_EQ(timecounter_cyc2time(&tc, 0x000c), 5000000u + 28000u);
    EXPECT_EQ(timecounter_cyc2time(&tc, 0xfff0), 5000000u);
    EXPECT_EQ(timecounter_cyc2time(&tc, 0x0110), 5000000u + 32000u + 256000u);
}

} // namespace
