// /dev/hpet's tick arithmetic: the counter's frequency from its period,
// periods from frequencies and back (a 14.31818 MHz block as well as the
// 100 MHz one QEMU has), and the one-shot re-arm, which must land ahead of
// the counter whatever its phase, however late the interrupt and across
// the 32-bit wrap.
#include <gtest/gtest.h>

#include "../../../drivers/char/hpet_ticks.h"

namespace {

TEST(HpetTicks, FrequenciesAndPeriods)
{
    struct Row {
        u32 period_fs;
        u64 tick_hz;
        u64 hz;
        u64 period_ticks;
    };
    const Row rows[] = {
        // 14,318,180 Hz: 64 Hz is (14,318,180 + 32) / 64 ticks.
        {69841279, 14318180, 64, 223722},
        {69841279, 14318180, 1, 14318180},
        {69841279, 14318180, 1000, 14318},
        // QEMU's 100 MHz counter.
        {10000000, 100000000, 64, 1562500},
        {10000000, 100000000, 65, 1538462},
        {10000000, 100000000, 100000000, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.hz);
        u64 tick = hpet_tick_freq(r.period_fs);
        EXPECT_EQ(tick, r.tick_hz);
        u64 period = hpet_time_div(tick, r.hz);
        EXPECT_EQ(period, r.period_ticks);
        // The information request reports the frequency set.
        EXPECT_EQ(hpet_time_div(tick, period), r.hz);
    }
    // Faster than the counter rounds to no period at all.
    EXPECT_EQ(hpet_time_div(100000000, 300000000), 0u);
}

TEST(HpetTicks, OneShotReArmLandsAhead)
{
    const u32 periods[] = {1562500, 223722, 1, 7, 0x55555555u, 0x80000000u};
    const u32 deltas[] = {0, 1, 150, 1562499, 1562500, 4000000};
    const u32 counters[] = {0, 1, 999, 1562500, 0x7fffffffu, 0xfffffff0u, 0xffffffffu};
    for (u32 t : periods)
        for (u32 d : deltas)
            for (u32 c : counters) {
                if (u64(d) + t > 0xffffffffull)
                    continue; // no 32-bit comparator can be that far ahead
                u32 next = hpet_next_expiry(c, t, d);
                u32 ahead = next - c; // wraps as the comparator does
                SCOPED_TRACE(testing::Message() << "period " << t << " delta " << d << " counter " << c);
                // Beyond the write's own delay, and no more than one period
                // past it.
                EXPECT_GT(ahead, d);
                EXPECT_LE(u64(ahead), u64(d) + t);
            }
}

} // namespace
