// The scheduler clock's filter step on a fake raw clock: what a CPU hands
// out between ticks when the raw clock runs steadily, jumps ahead, steps
// back, or wraps, and that no sequence of reads and ticks ever makes it go
// back.
#include <gtest/gtest.h>

#include <random>

#include <tovix/sched_clock.h>

namespace {

constexpr u64 kMs = 1000000;

// One CPU's filter state, driven the way the kernel drives it: a tick
// records the raw clock and the global time, then updates; a read updates.
struct FakeCpu {
    u64 tick_raw = 0, tick_gtod = 0, clock = 0;

    void start(u64 gtod) { tick_raw = 0, tick_gtod = gtod, clock = gtod; }
    u64 read(u64 raw) { return clock = sched_clock_filter(raw, tick_raw, tick_gtod, clock); }
    u64 tick(u64 raw, u64 gtod)
    {
        tick_raw = raw;
        tick_gtod = gtod;
        return read(raw);
    }
};

TEST(SchedClockFilter, FollowsASteadyRawClockBetweenTicks)
{
    FakeCpu cpu;
    cpu.start(0);
    cpu.tick(5000 * kMs, 100 * kMs);
    EXPECT_EQ(cpu.read(5000 * kMs + 1), 100 * kMs + 1);
    EXPECT_EQ(cpu.read(5003 * kMs), 103 * kMs);
}

TEST(SchedClockFilter, AJumpAheadIsHeldToOneTickPastTheTick)
{
    FakeCpu cpu;
    cpu.start(0);
    cpu.tick(1000 * kMs, 40 * kMs);
    // The raw clock leaps 10 ms: at most tick_gtod + 4 ms comes out.
    EXPECT_EQ(cpu.read(1010 * kMs), 44 * kMs);
    // And stays there until the next tick, however far the raw clock goes.
    EXPECT_EQ(cpu.read(1500 * kMs), 44 * kMs);
    // The next tick lets it go on from the global time.
    EXPECT_EQ(cpu.tick(1504 * kMs, 44 * kMs), 44 * kMs);
    EXPECT_EQ(cpu.read(1505 * kMs), 45 * kMs);
}

TEST(SchedClockFilter, AStepBackYieldsThePreviousValue)
{
    FakeCpu cpu;
    cpu.start(0);
    cpu.tick(1000 * kMs, 40 * kMs);
    u64 before = cpu.read(1002 * kMs);
    EXPECT_EQ(before, 42 * kMs);
    EXPECT_EQ(cpu.read(1001 * kMs), before);
    // Below the tick's own raw value: the delta counts as 0, the floor is
    // still the last value.
    EXPECT_EQ(cpu.read(900 * kMs), before);
}

TEST(SchedClockFilter, ATickWhoseGlobalTimeLagsKeepsTheClockFromGoingBack)
{
    FakeCpu cpu;
    cpu.start(0);
    cpu.tick(1000 * kMs, 40 * kMs);
    u64 handed_out = cpu.read(1003 * kMs + 900000);
    // The global clock says only 3 ms passed by the next tick.
    EXPECT_GE(cpu.tick(1004 * kMs, 43 * kMs), handed_out);
    EXPECT_GE(cpu.read(1004 * kMs + 1), handed_out);
}

TEST(SchedClockFilter, WorksAcrossTheWrapOfSixtyFourBits)
{
    FakeCpu cpu;
    const u64 near_end = ~0ull - 2 * kMs;
    cpu.start(near_end);
    cpu.tick(7 * kMs, near_end);
    // 3 ms later the global time has wrapped past 0.
    u64 v = cpu.read(10 * kMs);
    EXPECT_EQ(v, near_end + 3 * kMs);
    EXPECT_LT(v, 2 * kMs);
    // A 10 ms jump after the wrap is still held to one tick.
    EXPECT_EQ(cpu.read(17 * kMs), near_end + 4 * kMs);
}

// Random raw clocks (steady runs, jumps, steps back) and ticks whose
// global time runs at its own pace: the handed-out value never decreases
// and never runs more than one tick past the last tick's global time
// unless it was already there.
TEST(SchedClockFilter, NeverGoesBackAndNeverRunsAheadOfTheTick)
{
    std::mt19937_64 rng(12345);
    FakeCpu cpu;
    u64 raw = 123456789, gtod = 1000 * kMs;
    cpu.start(gtod);
    u64 last = cpu.clock;
    for (int i = 0; i < 200000; i++) {
        switch (rng() % 8) {
        case 0: // a tick: global time moves 3.5-4.5 ms
            gtod += 3500000 + rng() % 1000000;
            cpu.tick(raw, gtod);
            break;
        case 1: // the raw clock jumps
            raw += rng() % (20 * kMs);
            break;
        case 2: // the raw clock steps back
            raw -= rng() % (2 * kMs);
            break;
        default:
            raw += rng() % 50000;
            break;
        }
        u64 prev_clock = cpu.clock;
        u64 v = cpu.read(raw);
        ASSERT_GE(v, last) << "step " << i;
        u64 ceiling = cpu.tick_gtod + SCHED_CLOCK_TICK_NSEC;
        ASSERT_LE(v, prev_clock > ceiling ? prev_clock : ceiling) << "step " << i;
        last = v;
    }
}

// The short cut for an ordinary read must hand out exactly what the full
// clamp does: at the edges of its own test, around a wrap of either
// clock, and on random values near the tick's window.
TEST(SchedClockFilter, TheShortCutAgreesWithTheFullClamp)
{
    const u64 T = SCHED_CLOCK_TICK_NSEC;
    const u64 g = 500 * kMs, r = 9000 * kMs, wrap = ~0ull - kMs;
    struct {
        u64 now, tick_raw, tick_gtod, old;
    } cases[] = {
        {r + T - 1, r, g, g},          {r + T, r, g, g},
        {r + T - 1, r, g, g + T - 1},  {r + 5, r, g, g + 5},
        {r + 5, r, g, g + 6},          {r + 5, r, g, g - 1},
        {r - 1, r, g, g},              {r, r, g, g},
        {r + 5, r, g, g + 2 * T},      {r + 5, r, wrap, wrap + 3},
        {2, wrap, g, g + 1},           {wrap, 3, g, g},
        {r + 1, r, g, g - (1ull << 63)},
    };
    for (const auto &c : cases)
        EXPECT_EQ(sched_clock_filter(c.now, c.tick_raw, c.tick_gtod, c.old),
                  sched_clock_filter_slow(c.now, c.tick_raw, c.tick_gtod, c.old))
            << c.now << " " << c.tick_raw << " " << c.tick_gtod << " " << c.old;

    std::mt19937_64 rng(777);
    for (int i = 0; i < 200000; i++) {
        u64 tick_raw = rng(), tick_gtod = rng();
        u64 now = tick_raw + (rng() % (3 * T)) - T;
        u64 old = tick_gtod + (rng() % (3 * T)) - T;
        ASSERT_EQ(sched_clock_filter(now, tick_raw, tick_gtod, old),
                  sched_clock_filter_slow(now, tick_raw, tick_gtod, old))
            << "step " << i;
    }
}

} // namespace
