// Timekeeping over a fake clock source whose counter the tests move: long
// idle periods folded in one update, the NTP frequency followed by the
// multiplier's feedback, settings, leap seconds and counter wrap.
#include <vector>

#include <gtest/gtest.h>

#include "host_support.h"

#include <tovix/clocksource.h>
#include <tovix/errno.h>
#include <tovix/notifier.h>
#include <tovix/timekeeping.h>
#include <tovix/timex.h>

extern "C" u64 __real_ntp_tick_length(void);

namespace {

int g_tick_length_calls;
u64 g_cycles;

// 10 MHz: 100 ns a cycle.
constexpr u64 FREQ = 10000000;
constexpr u64 CYCLES_PER_TICK = FREQ / 250;

u64 fake_read(struct clocksource *) { return g_cycles; }

struct clocksource fake_cs = {
    .read = fake_read,
    .mask = 0xffffffff,
    .name = "fake",
    .rating = 50,
};

s64 ts_ns(const struct timespec &ts) { return (s64)ts.tv_sec * 1000000000LL + ts.tv_nsec; }

void advance(u64 cycles) { g_cycles += cycles; }

void ticks(int n)
{
    for (int i = 0; i < n; i++) {
        advance(CYCLES_PER_TICK);
        update_wall_time();
    }
}

int adjtimex(struct timex *tx) { return __timekeeping_adjtimex(tx); }

class Timekeeping : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        timekeeping_init();
        __clocksource_updatefreq_scale(&fake_cs, 1, FREQ);
        ASSERT_EQ(timekeeping_notify(&fake_cs), 0);
    }
    void SetUp() override
    {
        struct timex tx = {};
        tx.modes = ADJ_STATUS | ADJ_FREQUENCY;
        adjtimex(&tx);
        ntp_clear();
        // Let the multiplier settle back after an earlier test's frequency.
        ticks(2500);
    }
};

} // namespace

// Counts accumulation steps: each takes the NTP tick length once.
extern "C" u64 __wrap_ntp_tick_length(void)
{
    g_tick_length_calls++;
    return __real_ntp_tick_length();
}

namespace {

TEST_F(Timekeeping, LessThanATickChangesNothing)
{
    struct timespec before = current_kernel_time();
    advance(CYCLES_PER_TICK - 1);
    update_wall_time();
    struct timespec after = current_kernel_time();
    EXPECT_EQ(ts_ns(before), ts_ns(after));
    advance(1);
    update_wall_time();
    EXPECT_NEAR((double)(ts_ns(current_kernel_time()) - ts_ns(before)), 4e6, 2);
}

TEST_F(Timekeeping, TenSecondsOfIdleFoldInAFewDozenSteps)
{
    ktime_t mono0 = ktime_get();
    struct timespec raw0, raw1, wall0, wall1;
    getrawmonotonic(&raw0);
    getnstimeofday(&wall0);

    advance(10 * FREQ);
    g_tick_length_calls = 0;
    update_wall_time();
    int steps = g_tick_length_calls;

    // 2500 ticks' worth in one call, not 2500 steps.
    EXPECT_GT(steps, 0);
    EXPECT_LE(steps, 40);
    ktime_t mono1 = ktime_get();
    getrawmonotonic(&raw1);
    getnstimeofday(&wall1);
    EXPECT_NEAR((double)(mono1 - mono0), 10e9, 1000);
    EXPECT_NEAR((double)(ts_ns(raw1) - ts_ns(raw0)), 10e9, 1000);
    EXPECT_NEAR((double)(ts_ns(wall1) - ts_ns(wall0)), 10e9, 1000);
    // All of it accumulated: the last tick's wall time is within a tick.
    EXPECT_LT(ts_ns(wall1) - ts_ns(current_kernel_time()), 4000000);
}

TEST_F(Timekeeping, FeedbackFollowsTheNtpFrequency)
{
    struct timex tx = {};
    tx.modes = ADJ_FREQUENCY;
    tx.freq = 200L << 16; // 200 ppm fast
    adjtimex(&tx);

    struct timespec wall0, wall1, raw0, raw1;
    getnstimeofday(&wall0);
    getrawmonotonic(&raw0);
    ticks(250 * 20);
    getnstimeofday(&wall1);
    getrawmonotonic(&raw1);
    // 20 s of counter: the wall clock gains 4 ms, the raw clock nothing.
    EXPECT_NEAR((double)(ts_ns(wall1) - ts_ns(wall0)), 20e9 + 4e6, 20000);
    EXPECT_EQ(ts_ns(raw1) - ts_ns(raw0), 20000000000LL);
}

TEST_F(Timekeeping, SettingTheTime)
{
    struct timespec bad[] = {{-1, 0}, {5, 1000000000}, {0x7fffffff, 0}};
    for (auto &ts : bad)
        EXPECT_EQ(do_settimeofday(&ts), -EINVAL) << ts.tv_sec;

    ktime_t mono0 = ktime_get();
    struct timespec ts = {1400000000, 500};
    ASSERT_EQ(do_settimeofday(&ts), 0);
    struct timespec now;
    getnstimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1400000000);
    EXPECT_EQ(now.tv_nsec, 500);
    // Monotonic time does not jump with the wall clock.
    EXPECT_EQ(ktime_get(), mono0);
    ktime_t offs_real, offs_boot, offs_tai;
    ktime_t mono = ktime_get_update_offsets(&offs_real, &offs_boot, &offs_tai);
    EXPECT_EQ(mono + offs_real, ktime_get_real());

    struct timespec boot;
    getboottime(&boot);
    EXPECT_EQ(ts_ns(boot) + mono, ktime_get_real());

    struct timespec delta = {-3600, 0};
    EXPECT_EQ(timekeeping_inject_offset(&delta), 0);
    getnstimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1400000000 - 3600);
    EXPECT_EQ(ktime_get(), mono0);
    delta = {0, 1000000000};
    EXPECT_EQ(timekeeping_inject_offset(&delta), -EINVAL);
    delta = {-1400000000, 0};
    EXPECT_EQ(timekeeping_inject_offset(&delta), -EINVAL);
    getnstimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1400000000 - 3600);
}

TEST_F(Timekeeping, FirstZoneOnlySettimeofdayMarksTheClockLocal)
{
    struct timespec ts = {1500000000, 0};
    ASSERT_EQ(do_settimeofday(&ts), 0);
    struct timezone tz = {-60, 0};
    EXPECT_EQ(do_sys_settimeofday(nullptr, &tz), 0);
    struct timespec now;
    getnstimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1500000000 - 3600);
    EXPECT_EQ(persistent_clock_is_local, 1);
    EXPECT_EQ(sys_tz.tz_minuteswest, -60);
    // Only the first call moves the clock.
    EXPECT_EQ(do_sys_settimeofday(nullptr, &tz), 0);
    getnstimeofday(&now);
    EXPECT_EQ(now.tv_sec, 1500000000 - 3600);
    struct timespec bad = {1, 1000000000};
    EXPECT_EQ(do_sys_settimeofday(&bad, nullptr), -EINVAL);
}

TEST_F(Timekeeping, InsertedLeapSecondRepeatsTheLastSecond)
{
    const long midnight = 86400L * 16400;
    struct timespec ts = {midnight - 2, 0};
    ASSERT_EQ(do_settimeofday(&ts), 0);
    struct timex tx = {};
    tx.modes = ADJ_STATUS | ADJ_MAXERROR;
    tx.status = STA_PLL | STA_INS;
    tx.maxerror = 0;
    adjtimex(&tx);
    s32 tai0 = timekeeping_get_tai_offset();

    long secs[4];
    ktime_t mono[4];
    // Sample between second boundaries, away from rounding at the edge.
    ticks(125);
    ktime_t mono0 = ktime_get();
    for (int i = 0; i < 4; i++) {
        ticks(250);
        secs[i] = (long)get_seconds();
        mono[i] = ktime_get();
    }
    EXPECT_EQ(secs[0], midnight - 1);
    EXPECT_EQ(secs[1], midnight - 1); // 23:59:60 shows as 23:59:59 again
    EXPECT_EQ(secs[2], midnight);
    EXPECT_EQ(secs[3], midnight + 1);
    EXPECT_EQ(timekeeping_get_tai_offset(), tai0 + 1);
    for (int i = 0; i < 4; i++)
        EXPECT_NEAR((double)(mono[i] - mono0), (i + 1) * 1e9, 1e5) << i;
    struct timespec tai;
    timekeeping_clocktai(&tai);
    EXPECT_EQ(tai.tv_sec, midnight + 1 + tai0 + 1);
    EXPECT_NE(host_printk_log().find("Clock: inserting leap second"), std::string::npos);

    tx = {};
    tx.modes = ADJ_STATUS;
    adjtimex(&tx);
}

TEST_F(Timekeeping, ListenersHearEveryUpdateAndWhetherTheClockJumped)
{
    static std::vector<unsigned long> heard;
    heard.clear();
    struct notifier_block nb = {};
    nb.notifier_call = [](struct notifier_block *, unsigned long was_set, void *tk) {
        heard.push_back(was_set);
        EXPECT_NE(tk, nullptr);
        return 0;
    };
    ASSERT_EQ(pvclock_gtod_register_notifier(&nb), 0);
    ASSERT_EQ(heard.size(), 1u); // told the present state at once
    EXPECT_EQ(heard[0], 1u);
    ticks(1);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(heard[1], 0u);
    struct timespec ts = {1600000000, 0};
    do_settimeofday(&ts);
    ASSERT_EQ(heard.size(), 3u);
    EXPECT_EQ(heard[2], 1u);
    ASSERT_EQ(pvclock_gtod_unregister_notifier(&nb), 0);
    ticks(1);
    EXPECT_EQ(heard.size(), 3u);
}

TEST_F(Timekeeping, CounterWrapIsSeamless)
{
    g_cycles = 0xffffffffULL - CYCLES_PER_TICK / 2;
    update_wall_time();
    ktime_t prev = ktime_get();
    for (int i = 0; i < 500; i++) {
        advance(CYCLES_PER_TICK / 3);
        update_wall_time();
        ktime_t now = ktime_get();
        ASSERT_GE(now, prev) << i;
        ASSERT_LT(now - prev, 8000000) << i;
        prev = now;
    }
    EXPECT_GT(g_cycles, 0xffffffffULL);
}

} // namespace
