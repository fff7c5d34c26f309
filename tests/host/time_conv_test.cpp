// Time-unit conversions at their edges, and the calendar against the
// host's own (std::chrono's proleptic Gregorian calendar).
#include <chrono>
#include <climits>
#include <cstdint>
#include <random>

#include <gtest/gtest.h>

#include <tovix/time.h>

namespace {

struct jiffy_case {
    const char *what;
    unsigned long got;
    unsigned long want;
};

TEST(TimeConv, RoundingAndSaturation)
{
    struct timespec ts;
    const jiffy_case cases[] = {
        {"msecs 0", msecs_to_jiffies(0), 0},
        {"msecs 1 rounds up", msecs_to_jiffies(1), 1},
        {"msecs 4 exact", msecs_to_jiffies(4), 1},
        {"msecs 5", msecs_to_jiffies(5), 2},
        {"msecs negative", msecs_to_jiffies(0x80000000u), 0x3ffffffe},
        {"usecs 1", usecs_to_jiffies(1), 1},
        {"usecs 4000", usecs_to_jiffies(4000), 1},
        {"usecs 4001", usecs_to_jiffies(4001), 2},
        {"usecs below the wrap", usecs_to_jiffies(0xffffe0c0u), 1073740},
        {"usecs at the wrap", usecs_to_jiffies(0xffffe0c1u), 0x3ffffffe},
        {"timespec 1 ns", (ts = {0, 1}, timespec_to_jiffies(&ts)), 1},
        {"timespec 4 ms", (ts = {0, 4000000}, timespec_to_jiffies(&ts)), 1},
        {"timespec 4 ms + 1", (ts = {0, 4000001}, timespec_to_jiffies(&ts)), 2},
        {"timespec 1 s", (ts = {1, 0}, timespec_to_jiffies(&ts)), 250},
        {"timespec largest", (ts = {4294966, 999999999}, timespec_to_jiffies(&ts)), 1073741500 + 250},
        {"timespec saturates", (ts = {4294967, 0}, timespec_to_jiffies(&ts)), 1073741750},
        {"timespec far beyond", (ts = {0x7fffffff, 999999999}, timespec_to_jiffies(&ts)), 1073741750},
        {"jiffies_to_clock_t", (unsigned long)jiffies_to_clock_t(250), 100},
        {"jiffies_to_clock_t truncates", (unsigned long)jiffies_to_clock_t(3), 1},
        {"clock_t_to_jiffies", clock_t_to_jiffies(100), 250},
        // x * 250 passes 2^32 far below the saturation point.
        {"clock_t_to_jiffies, 64-bit product", clock_t_to_jiffies(1717986899UL), 4294967247UL},
        {"clock_t_to_jiffies saturates", clock_t_to_jiffies(1717986900UL), 0xffffffffUL},
        {"nsecs_to_jiffies", nsecs_to_jiffies(3999999), 0},
        {"nsecs_to_jiffies one tick", nsecs_to_jiffies(4000000), 1},
        {"jiffies_to_msecs", jiffies_to_msecs(250), 1000},
        {"jiffies_to_usecs", jiffies_to_usecs(3), 12000},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.got, c.want) << c.what;
    EXPECT_EQ(jiffies_64_to_clock_t(25000000000ULL), 10000000000ULL);
    EXPECT_EQ(nsec_to_clock_t(1000000000ULL), 100u);
}

TEST(TimeConv, JiffiesToTimespecAndBack)
{
    struct timespec ts;
    struct timeval tv;
    jiffies_to_timespec(251, &ts);
    EXPECT_EQ(ts.tv_sec, 1);
    EXPECT_EQ(ts.tv_nsec, 4000000);
    jiffies_to_timeval(0xffffffffUL, &tv);
    // 0xffffffff * 4 ms, computed in 64 bits.
    EXPECT_EQ(tv.tv_sec, 17179869);
    EXPECT_EQ(tv.tv_usec, 180000);
    for (unsigned long j : {0UL, 1UL, 249UL, 250UL, 123456UL}) {
        jiffies_to_timespec(j, &ts);
        EXPECT_EQ(timespec_to_jiffies(&ts), j) << j;
        jiffies_to_timeval(j, &tv);
        EXPECT_EQ(timeval_to_jiffies(&tv), j) << j;
    }
}

TEST(TimeConv, NsToTimespecFloors)
{
    struct {
        s64 ns;
        long sec, nsec;
    } cases[] = {
        {0, 0, 0},
        {-1, -1, 999999999},
        {1, 0, 1},
        {-1000000000, -1, 0},
        {-1000000001, -2, 999999999},
        {1999999999, 1, 999999999},
    };
    for (const auto &c : cases) {
        struct timespec ts = ns_to_timespec(c.ns);
        EXPECT_EQ(ts.tv_sec, c.sec) << c.ns;
        EXPECT_EQ(ts.tv_nsec, c.nsec) << c.ns;
    }
    struct timeval tv = ns_to_timeval(-1);
    EXPECT_EQ(tv.tv_sec, -1);
    EXPECT_EQ(tv.tv_usec, 999999);
}

TEST(TimeConv, TimespecArithmetic)
{
    struct timespec ts;
    set_normalized_timespec(&ts, 5, -1);
    EXPECT_EQ(ts.tv_sec, 4);
    EXPECT_EQ(ts.tv_nsec, 999999999);
    set_normalized_timespec(&ts, 5, 2000000001LL);
    EXPECT_EQ(ts.tv_sec, 7);
    EXPECT_EQ(ts.tv_nsec, 1);

    // Overflowing the seconds saturates at the last 32-bit second; the
    // host's long is wider, so overflow the target's width by hand.
    struct timespec a = {LONG_MAX - 1, 600000000}, b = {1, 600000000};
    struct timespec sum = timespec_add_safe(a, b);
    EXPECT_EQ(sum.tv_sec, 0x7fffffffL);
    sum = timespec_add_safe({1, 600000000}, {2, 600000000});
    EXPECT_EQ(sum.tv_sec, 4);
    EXPECT_EQ(sum.tv_nsec, 200000000);

    struct timespec t = {10, 123456789};
    EXPECT_EQ(timespec_trunc(t, 1).tv_nsec, 123456789);
    EXPECT_EQ(timespec_trunc(t, 4000000).tv_nsec, 123456789);
    EXPECT_EQ(timespec_trunc(t, 1000000000).tv_nsec, 0);
    EXPECT_EQ(timespec_trunc(t, 10000000).tv_nsec, 120000000);
}

// Seconds since the epoch of a civil date, by the host's calendar.
long long host_epoch(int y, unsigned m, unsigned d)
{
    using namespace std::chrono;
    return duration_cast<seconds>(sys_days{year{y} / month{m} / day{d}}.time_since_epoch()).count();
}

TEST(TimeConv, MktimeMatchesHostCalendar)
{
    EXPECT_EQ(mktime(2000, 1, 1, 0, 0, 0), 946684800UL);
    EXPECT_EQ(mktime(1970, 1, 1, 0, 0, 0), 0UL);
    // Leap days, century rules, the last second a 32-bit time_t holds.
    EXPECT_EQ(mktime(2000, 2, 29, 12, 0, 0), (unsigned long)host_epoch(2000, 2, 29) + 43200);
    EXPECT_EQ(mktime(2038, 1, 19, 3, 14, 7), 0x7fffffffUL);
    EXPECT_EQ(mktime(2100, 3, 1, 0, 0, 0), (unsigned long)host_epoch(2100, 3, 1));

    std::mt19937 rng(7);
    for (int i = 0; i < 2000; i++) {
        int y = 1970 + (int)(rng() % 136);
        unsigned m = 1 + rng() % 12;
        unsigned d = 1 + rng() % 28;
        unsigned hh = rng() % 24, mm = rng() % 60, ss = rng() % 60;
        long long want = host_epoch(y, m, d) + hh * 3600 + mm * 60 + ss;
        ASSERT_EQ(mktime(y, m, d, hh, mm, ss), (unsigned long)(u32)want) << y << "-" << m << "-" << d;
    }
}

TEST(TimeConv, TimeToTmMatchesHostCalendar)
{
    struct tm r;
    time_to_tm(0, 0, &r);
    EXPECT_EQ(r.tm_year, 70);
    EXPECT_EQ(r.tm_mon, 0);
    EXPECT_EQ(r.tm_mday, 1);
    EXPECT_EQ(r.tm_wday, 4);
    EXPECT_EQ(r.tm_yday, 0);
    time_to_tm(-1, 0, &r);
    EXPECT_EQ(r.tm_year, 69);
    EXPECT_EQ(r.tm_mon, 11);
    EXPECT_EQ(r.tm_mday, 31);
    EXPECT_EQ(r.tm_hour, 23);
    EXPECT_EQ(r.tm_min, 59);
    EXPECT_EQ(r.tm_sec, 59);
    EXPECT_EQ(r.tm_wday, 3);
    EXPECT_EQ(r.tm_yday, 364);
    // An offset that crosses midnight moves the day.
    time_to_tm(86399, 1, &r);
    EXPECT_EQ(r.tm_mday, 2);
    EXPECT_EQ(r.tm_hour, 0);

    using namespace std::chrono;
    std::mt19937_64 rng(11);
    for (int i = 0; i < 5000; i++) {
        long long secs = (long long)(rng() % (400LL * 366 * 86400)) - 200LL * 366 * 86400;
        int offset = (int)(rng() % 172801) - 86400;
        time_to_tm((time_t)secs, offset, &r);
        long long t = secs + offset;
        sys_days dp{days{(t >= 0 ? t / 86400 : -((-t + 86399) / 86400))}};
        year_month_day ymd{dp};
        weekday wd{dp};
        long long rem = t - (long long)dp.time_since_epoch().count() * 86400;
        ASSERT_EQ(r.tm_year, (int)ymd.year() - 1900) << secs << " " << offset;
        ASSERT_EQ(r.tm_mon, (int)(unsigned)ymd.month() - 1) << secs;
        ASSERT_EQ(r.tm_mday, (int)(unsigned)ymd.day()) << secs;
        ASSERT_EQ(r.tm_wday, (int)wd.c_encoding()) << secs;
        ASSERT_EQ(r.tm_yday, (int)(dp - sys_days{ymd.year() / January / 1}).count()) << secs;
        ASSERT_EQ(r.tm_hour * 3600 + r.tm_min * 60 + r.tm_sec, rem) << secs;
    }
}

} // namespace
