// The local APIC timer's calibration arithmetic: the PM timer's 100 ms
// window (whose ends are outside it), the scaling of the APIC and TSC
// counts to what the PM timer measured, the PM sample across the 24-bit
// wrap, and the device limits from a known rate or from a measured window.
#include <gtest/gtest.h>

#include <tovix/x86/apic_timer_calc.h>

namespace {

using namespace lapic_cal;

TEST(LapicCalibration, PmWindowAcceptsOnlyStrictlyInside100ms)
{
    constexpr u32 delta = 6250000, deltatsc = 100000000;
    const struct {
        s64 deltapm;
        bool in_window;
    } cases[] = {
        {354374, false}, {354375, false}, {354376, true}, {357954, true},
        {361532, true},  {361533, false}, {361534, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deltapm);
        pm_check r = check_pm(c.deltapm, delta, deltatsc);
        EXPECT_TRUE(r.reference);
        EXPECT_EQ(r.in_window, c.in_window);
        if (c.in_window) {
            EXPECT_EQ(r.delta, delta);
            EXPECT_EQ(r.deltatsc, deltatsc);
        } else {
            // Scaled to what 357,954 PM counts (100 ms) would have seen.
            EXPECT_EQ(r.delta, (u32)((u64)delta * 357954 / (u64)c.deltapm));
            EXPECT_EQ(r.deltatsc, (u32)((u64)deltatsc * 357954 / (u64)c.deltapm));
            EXPECT_NE(r.delta, delta);
        }
    }
}

TEST(LapicCalibration, CorrectionReportsTheWindowByThePmTimerAndScales)
{
    const struct {
        s64 deltapm;
        s64 ms;
        u32 delta, scaled;
        u32 deltatsc, scaled_tsc;
    } cases[] = {
        // The global tick ran at half speed: twice the PM counts, a hair
        // under 200 ms, which the report truncates.
        {715908, 199, 12500000, 6250000, 200000000, 100000000},
        // A whole second of PM counts in the window.
        {3579545, 1000, 62500000, 6249991, 0, 0},
        // Too short: the counts grow.
        {178977, 49, 3125000, 6250000, 50000000, 100000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.deltapm);
        pm_check r = check_pm(c.deltapm, c.delta, c.deltatsc);
        EXPECT_TRUE(r.reference);
        EXPECT_FALSE(r.in_window);
        EXPECT_EQ(r.ms, c.ms);
        EXPECT_EQ(r.delta, c.scaled);
        EXPECT_EQ(r.deltatsc, c.scaled_tsc); // no TSC stays 0
    }
}

TEST(LapicCalibration, NoPmTimerLeavesTheCountsAndGivesNoReference)
{
    pm_check r = check_pm(0, 6250000, 12345);
    EXPECT_FALSE(r.reference);
    EXPECT_FALSE(r.in_window);
    EXPECT_EQ(r.delta, 6250000u);
    EXPECT_EQ(r.deltatsc, 12345u);
}

TEST(LapicCalibration, WrappedPmSampleIsCorrected)
{
    const struct {
        u32 pm1, pm2;
        s64 deltapm;
    } cases[] = {
        {0x000100, 0x057A02, 0x057902},                 // no wrap
        {0xFFF000, 0x056702, 0x1056702 - 0xFFF000},     // wrapped at 2^24
        {0xFA8000, 0x000000, 0x1000000 - 0xFA8000},     // lands on 0
        {0x123456, 0x123456, 0},                        // no time passed
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pm1);
        EXPECT_EQ((s64)pm_unwrap(c.pm1, c.pm2) - (s64)c.pm1, c.deltapm);
    }
    // The wrapped window is 100 ms and passes the check unscaled.
    s64 d = (s64)pm_unwrap(0xFFF000, 0xFFF000 + 357954 - 0x1000000) - 0xFFF000;
    EXPECT_EQ(d, 357954);
    EXPECT_TRUE(check_pm(d, 6250000, 0).in_window);
}

// Converts counts back to ns as the clock event layer does with these
// multipliers (shift 32), rounding up.
u64 counts_to_ns(u64 counts, u32 mult) { return ((counts << 32) + mult - 1) / mult; }

TEST(LapicCalibration, PrecalibratedRateLimitsTo23BitsAndMeasuredTo31)
{
    // A 1 GHz bus: 4,000,000 counts per jiffy at divide-by-1, 6,250,000
    // timer counts (divide-by-16) in the 100 ms window.
    config pre = from_frequency(4000000);
    config cal = from_window(6250000);
    EXPECT_EQ(pre.max_counts, 0x7FFFFFu);
    EXPECT_EQ(cal.max_counts, 0x7FFFFFFFu);
    EXPECT_EQ(pre.min_counts, 0xFu);
    EXPECT_EQ(cal.min_counts, 0xFu);
    // Both ways to the same rate give the same multiplier: 1/16 count per ns.
    EXPECT_EQ(pre.mult, 1u << 28);
    EXPECT_EQ(cal.mult, 1u << 28);
    EXPECT_EQ(frequency_of_window(6250000), 4000000u);
    EXPECT_EQ(counts_to_ns(pre.max_counts, pre.mult), 0x7FFFFFull * 16);
    EXPECT_EQ(counts_to_ns(cal.max_counts, cal.mult), 0x7FFFFFFFull * 16);

    // QEMU's 1 GHz APIC timer seen through a measured, uneven window.
    config q = from_window(6249998);
    EXPECT_EQ(q.mult, (u32)((6249998ull << 32) / 100000000));
    EXPECT_EQ(frequency_of_window(6249998), 3999998u);
}

TEST(LapicCalibration, SlowBusAndJiffiesCheck)
{
    EXPECT_TRUE(too_slow(3999));
    EXPECT_FALSE(too_slow(4000));
    EXPECT_TRUE(too_slow(frequency_of_window(6249)));
    const struct {
        unsigned long deltaj;
        bool ok;
    } cases[] = {{22, false}, {23, true}, {25, true}, {27, true}, {28, false}, {0, false}};
    for (const auto &c : cases)
        EXPECT_EQ(jiffies_ok(c.deltaj), c.ok) << c.deltaj;
}

} // namespace
