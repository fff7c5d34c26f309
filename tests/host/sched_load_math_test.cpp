// The scheduler's load arithmetic: the load averages' decay and their
// catch-up over missed windows, the per-CPU load history's decay over
// missed ticks, and the user/system split of run time.
#include <gtest/gtest.h>

#include "../../kernel/sched/load_math.h"

using namespace sched_math;

namespace {

TEST(LoadAverage, OneStepMovesTowardsTheActiveCount)
{
    // From 0 with one task: 2048 - 1884 = 164 of 2048, rounded.
    EXPECT_EQ(calc_load(0, EXP_1, FIXED_1), 164u);
    EXPECT_EQ(calc_load(0, EXP_5, FIXED_1), 34u);
    EXPECT_EQ(calc_load(0, EXP_15, FIXED_1), 11u);
    // A full load stays full; an empty one with nothing active stays 0.
    EXPECT_EQ(calc_load(FIXED_1, EXP_1, FIXED_1), FIXED_1);
    EXPECT_EQ(calc_load(0, EXP_15, 0), 0u);
    // Decay of 1.00 with nothing active: 1884/2048.
    EXPECT_EQ(calc_load(FIXED_1, EXP_1, 0), 1884u);
}

TEST(LoadAverage, AMinuteOfOneBusyTaskGivesAboutSixtyThreePercent)
{
    unsigned long a1 = 0;
    for (int i = 0; i < 12; i++) // 12 samples of 5 s
        a1 = calc_load(a1, EXP_1, FIXED_1);
    // 1 - 1/e = 0.632 of 2048 = 1294, within rounding.
    EXPECT_NEAR((double)a1, 1294.0, 4.0);
}

TEST(LoadAverage, FixedPowerIsRepeatedRoundedMultiplication)
{
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 0), FIXED_1);
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 1), EXP_1);
    // (1884/2048)^2 = 1733.1 -> 1733.
    EXPECT_EQ(fixed_power_int(EXP_1, FSHIFT, 2), 1733u);
    // Square-and-multiply agrees with the plain product to a few units
    // (each rounds differently).
    for (unsigned n : {3u, 5u, 12u, 31u}) {
        unsigned long plain = FIXED_1;
        for (unsigned i = 0; i < n; i++)
            plain = (plain * EXP_5 + FIXED_1 / 2) >> FSHIFT;
        EXPECT_NEAR((double)fixed_power_int(EXP_5, FSHIFT, n), (double)plain, 6.0) << n;
    }
}

TEST(LoadAverage, CatchUpOverMissedWindowsMatchesSteppingOneByOne)
{
    struct {
        unsigned long start, active;
        unsigned n;
    } cases[] = {{FIXED_1 * 3, 0, 12}, {0, FIXED_1 * 2, 12}, {FIXED_1, FIXED_1, 7}, {5000, 0, 1}};
    for (auto &c : cases) {
        for (unsigned long exp : {EXP_1, EXP_5, EXP_15}) {
            unsigned long stepped = c.start;
            for (unsigned i = 0; i < c.n; i++)
                stepped = calc_load(stepped, exp, c.active);
            unsigned long at_once = calc_load_n(c.start, exp, c.active, c.n);
            // The power is rounded once per bit rather than per step.
            EXPECT_NEAR((double)at_once, (double)stepped, 8.0) << exp << " " << c.n;
        }
    }
    // Twelve idle windows at once from 3.00: well under half.
    EXPECT_LT(calc_load_n(FIXED_1 * 3, EXP_1, 0, 12), FIXED_1 * 3 / 2);
}

TEST(LoadHistory, MissedTicksDecayThroughTheTables)
{
    // Index 1 halves per missed tick.
    EXPECT_EQ(decay_load_missed(1024, 1, 1), 512u);
    EXPECT_EQ(decay_load_missed(1024, 3, 1), 128u);
    // Past the zero points every history value is gone.
    EXPECT_EQ(decay_load_missed(1u << 20, 8, 1), 0u);
    EXPECT_EQ(decay_load_missed(1u << 20, 32, 2), 0u);
    EXPECT_EQ(decay_load_missed(1u << 20, 64, 3), 0u);
    EXPECT_GT(decay_load_missed(1u << 20, 127, 4), 0u);
    EXPECT_EQ(decay_load_missed(1u << 20, 128, 4), 0u);
    // No missed tick: unchanged.
    EXPECT_EQ(decay_load_missed(777, 0, 4), 777u);
    // Index 2 over 1 tick: 96/128; over 3 ticks: 96/128 then 72/128.
    EXPECT_EQ(decay_load_missed(1280, 1, 2), 960u);
    EXPECT_EQ(decay_load_missed(1280, 3, 2), (1280u * 96 >> 7) * 72 >> 7);
    // Index 4 over 5 missed ticks: the factors of 1 and 4 ticks.
    EXPECT_EQ(decay_load_missed(1u << 16, 5, 4), (65536u * 120 >> 7) * 98 >> 7);
}

TEST(LoadHistory, HistoryFollowsTheLoadAtFallingSpeeds)
{
    unsigned long cpu_load[CPU_LOAD_IDX_MAX] = {};
    update_cpu_load_history(cpu_load, 1024, 1);
    EXPECT_EQ(cpu_load[0], 1024u);
    // (0 * 1 + 1024 + 1) >> 1: the rising value is rounded up.
    EXPECT_EQ(cpu_load[1], 512u);
    // A steady load is reached exactly by every index.
    for (int t = 0; t < 400; t++)
        update_cpu_load_history(cpu_load, 1024, 1);
    for (int i = 0; i < CPU_LOAD_IDX_MAX; i++)
        EXPECT_EQ(cpu_load[i], 1024u) << i;
    // 8 idle ticks missed (a tickless CPU) then an update with no load:
    // index 1 is gone, index 4 keeps most of it.
    update_cpu_load_history(cpu_load, 0, 9);
    EXPECT_EQ(cpu_load[0], 0u);
    EXPECT_EQ(cpu_load[1], 0u);
    EXPECT_GT(cpu_load[4], 512u);
    EXPECT_LT(cpu_load[4], 1024u);
}

TEST(RunnableAverage, DecayTablesFollowTheHalfLife)
{
    // Entries as the formula gives them: floor((2^32 - 1) * y^i).
    EXPECT_EQ(runnable_avg_yN_inv[0], 4294967295u);
    EXPECT_EQ(runnable_avg_yN_inv[1], 4202935002u);
    EXPECT_EQ(runnable_avg_yN_inv[16], 3037000499u);
    EXPECT_EQ(runnable_avg_yN_inv[31], 2194507416u);
    for (int i = 1; i < LOAD_AVG_PERIOD; i++)
        EXPECT_LT(runnable_avg_yN_inv[i], runnable_avg_yN_inv[i - 1]);
    // 32 periods halve, less a unit of rounding; beyond 2016 nothing is left.
    EXPECT_EQ(decay_load(1024, 32), 511u);
    EXPECT_EQ(decay_load(1u << 30, 64), (1u << 28) - 1);
    EXPECT_EQ(decay_load(0xffffffffu, 0), 0xffffffffu);
    // 30 halvings leave 3, and entry 0 (all ones, not 2^32) rounds it down.
    EXPECT_EQ(decay_load(0xffffffffu, 960), 2u);
    EXPECT_EQ(decay_load(1ULL << 40, 2016), 0u);
    EXPECT_EQ(decay_load(0xffffffffu, 2017), 0u);
}

TEST(RunnableAverage, ContributionOfWholePeriods)
{
    struct {
        u64 n;
        u32 sum;
    } cases[] = {{0, 0}, {1, 1002}, {2, 1982}, {32, 23371}, {345, 47742}, {1000, 47742}};
    for (auto &c : cases)
        EXPECT_EQ(compute_runnable_contrib(c.n), c.sum) << c.n;
    // Past 32 periods: halves of the 32-period sum plus the rest, rising to
    // the maximum and never past it.
    u32 last = 0;
    for (u64 n = 0; n <= 400; n++) {
        u32 c = compute_runnable_contrib(n);
        EXPECT_GE(c, last) << n;
        EXPECT_LE(c, LOAD_AVG_MAX) << n;
        last = c;
    }
    // 33 periods: the 32-period sum decayed by one, plus one period.
    EXPECT_EQ(compute_runnable_contrib(33), (u32)decay_load(23371, 1) + 1002);
}

TEST(RunnableAverage, AlwaysRunnableConvergesToTheMaximum)
{
    runnable_avg sa = {};
    u64 now = 0;
    bool crossed = false;
    // 1 ms steps for a second.
    for (int i = 0; i < 1000; i++) {
        now += 1 << 20;
        crossed |= update_entity_runnable_avg(now, &sa, true);
    }
    EXPECT_TRUE(crossed);
    EXPECT_EQ(sa.runnable_avg_sum, sa.runnable_avg_period);
    EXPECT_NEAR((double)sa.runnable_avg_sum, 47742.0, 1100.0);
    // A task weight 1024 contributes just below its weight.
    u64 contrib = (u64)sa.runnable_avg_sum * 1024 / (sa.runnable_avg_period + 1);
    EXPECT_EQ(contrib, 1023u);
    // Half the time runnable: about half.
    runnable_avg half = {};
    now = 0;
    for (int i = 0; i < 2000; i++) {
        now += 1 << 20;
        update_entity_runnable_avg(now, &half, i % 2);
    }
    EXPECT_NEAR((double)half.runnable_avg_sum / half.runnable_avg_period, 0.5, 0.05);
}

TEST(RunnableAverage, SubMicrosecondTimeWaitsAndAStepBackResets)
{
    runnable_avg sa = {};
    sa.last_runnable_update = 10000;
    EXPECT_FALSE(update_entity_runnable_avg(10500, &sa, true));
    EXPECT_EQ(sa.last_runnable_update, 10000u); // not yet a whole microsecond
    EXPECT_EQ(sa.runnable_avg_period, 0u);
    EXPECT_FALSE(update_entity_runnable_avg(11100, &sa, true));
    EXPECT_EQ(sa.runnable_avg_period, 1u);
    EXPECT_EQ(sa.last_runnable_update, 11100u);
    EXPECT_FALSE(update_entity_runnable_avg(5000, &sa, true));
    EXPECT_EQ(sa.last_runnable_update, 5000u);
    EXPECT_EQ(sa.runnable_avg_period, 1u);
}

struct prev_pair {
    unsigned long utime, stime;
};

TEST(CputimeAdjust, SplitsPreciseRuntimeInTheTickRatioAndNeverGoesBack)
{
    struct {
        unsigned long utime, stime, rtime, prev_u, prev_s, ut, st;
    } cases[] = {
        {0, 0, 10, 0, 0, 0, 10},   // no ticks at all: everything is system time
        {0, 5, 10, 0, 0, 0, 10},   // system ticks only
        {5, 0, 10, 0, 0, 10, 0},   // user ticks only
        {3, 1, 100, 0, 0, 75, 25}, // 3:1
        {3, 1, 100, 80, 10, 80, 25}, // user may not go back below 80
        {1, 1, 10, 6, 6, 6, 6},    // run time not above the last report: the report again
        {2, 2, 11, 0, 0, 6, 5},    // stime rounded down, the rest is user time
    };
    for (auto &c : cases) {
        prev_pair prev = {c.prev_u, c.prev_s};
        unsigned long ut = ~0ul, st = ~0ul;
        cputime_adjust(c.utime, c.stime, c.rtime, &prev, &ut, &st);
        EXPECT_EQ(ut, c.ut) << c.utime << "/" << c.stime << "/" << c.rtime;
        EXPECT_EQ(st, c.st) << c.utime << "/" << c.stime << "/" << c.rtime;
        EXPECT_EQ(prev.utime, ut);
        EXPECT_EQ(prev.stime, st);
    }
}

TEST(CputimeAdjust, ReportsAreMonotonicWhatEverTheTicksSay)
{
    prev_pair prev = {0, 0};
    unsigned long last_u = 0, last_s = 0;
    // Run time grows while the sampled ratio swings from user to system.
    for (unsigned long r = 1; r < 400; r += 3) {
        unsigned long u = (r / 40) % 2 ? r : 1, s = (r / 40) % 2 ? 1 : r;
        unsigned long ut, st;
        cputime_adjust(u, s, r, &prev, &ut, &st);
        EXPECT_GE(ut, last_u);
        EXPECT_GE(st, last_s);
        last_u = ut;
        last_s = st;
    }
}

} // namespace
