// The real-time clock's calendar arithmetic against a plain day-by-day
// walk of the calendar over the whole unsigned 32-bit range, plus the edges
// the clock class depends on: leap years, validity, the 2038 sign change of
// the nanosecond view and the 2106 end of the count.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include <tovix/errno.h>
#include <tovix/rtc_calc.h>

namespace rtc_lib_test {

struct rtc_time rtc_make_tm(int year, int mon, int mday, int hour, int min, int sec)
{
    struct rtc_time tm = {};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon - 1;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return tm;
}

// One calendar day as the walk sees it.
struct walk_day {
    int year, mon, mday, wday, yday; // mon 0-11, yday from 1
};

bool walk_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Calls fn for every day from 1970-01-01 to 2106-02-07 in order.
template <typename Fn> void walk_calendar(Fn fn)
{
    static const int month_len[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    walk_day d = {1970, 0, 1, 4, 1};
    for (uint32_t day = 0; day <= UINT32_MAX / 86400; day++) {
        fn(day, d);
        d.wday = (d.wday + 1) % 7;
        d.yday++;
        int len = month_len[d.mon] + (d.mon == 1 && walk_leap(d.year));
        if (++d.mday > len) {
            d.mday = 1;
            if (++d.mon == 12) {
                d.mon = 0;
                d.year++;
                d.yday = 1;
            }
        }
    }
}

void expect_day(uint32_t secs, const walk_day &d, int hour, int min, int sec)
{
    struct rtc_time tm;
    memset(&tm, 0x5a, sizeof(tm));
    rtc_time_to_tm(secs, &tm);
    EXPECT_EQ(tm.tm_year, d.year - 1900) << secs;
    EXPECT_EQ(tm.tm_mon, d.mon) << secs;
    EXPECT_EQ(tm.tm_mday, d.mday) << secs;
    EXPECT_EQ(tm.tm_hour, hour) << secs;
    EXPECT_EQ(tm.tm_min, min) << secs;
    EXPECT_EQ(tm.tm_sec, sec) << secs;
    EXPECT_EQ(tm.tm_wday, d.wday) << secs;
    EXPECT_EQ(tm.tm_yday, d.yday) << secs;
    EXPECT_EQ(tm.tm_isdst, 0) << secs;
    EXPECT_EQ(rtc_valid_tm(&tm), 0) << secs;

    unsigned long back = 0;
    EXPECT_EQ(rtc_tm_to_time(&tm, &back), 0);
    EXPECT_EQ(back, secs);
}

TEST(RtcLib, CalendarMatchesADayByDayWalk)
{
    int failures = 0;
    walk_calendar([&](uint32_t day, const walk_day &d) {
        if (failures > 5 || ::testing::Test::HasFailure()) {
            failures++;
            return;
        }
        uint64_t start = (uint64_t)day * 86400;
        // The first and last second of every day, and a time of day that
        // moves through the hours, minutes and seconds.
        expect_day((uint32_t)start, d, 0, 0, 0);
        uint32_t within = (day * 7919u) % 86400;
        if (start + within <= UINT32_MAX)
            expect_day((uint32_t)(start + within), d, (int)(within / 3600), (int)(within / 60 % 60),
                       (int)(within % 60));
        if (start + 86399 <= UINT32_MAX)
            expect_day((uint32_t)(start + 86399), d, 23, 59, 59);
    });
}

TEST(RtcLib, Edges)
{
    const struct {
        uint32_t secs;
        int year, mon, mday, hour, min, sec, wday, yday;
    } rows[] = {
        {0, 1970, 1, 1, 0, 0, 0, 4, 1},
        {951782400, 2000, 2, 29, 0, 0, 0, 2, 60},
        {2147483647, 2038, 1, 19, 3, 14, 7, 2, 19},
        {2147483648u, 2038, 1, 19, 3, 14, 8, 2, 19},
        {4294967295u, 2106, 2, 7, 6, 28, 15, 0, 38},
        {4107542400u, 2100, 3, 1, 0, 0, 0, 1, 60}, // 2100 has no 29 February
    };
    for (const auto &r : rows) {
        struct rtc_time tm;
        rtc_time_to_tm(r.secs, &tm);
        EXPECT_EQ(tm.tm_year + 1900, r.year) << r.secs;
        EXPECT_EQ(tm.tm_mon + 1, r.mon) << r.secs;
        EXPECT_EQ(tm.tm_mday, r.mday) << r.secs;
        EXPECT_EQ(tm.tm_hour, r.hour) << r.secs;
        EXPECT_EQ(tm.tm_min, r.min) << r.secs;
        EXPECT_EQ(tm.tm_sec, r.sec) << r.secs;
        EXPECT_EQ(tm.tm_wday, r.wday) << r.secs;
        EXPECT_EQ(tm.tm_yday, r.yday) << r.secs;
    }
    // An unsigned long wider than 32 bits is still taken modulo 2^32.
    struct rtc_time tm;
    rtc_time_to_tm((unsigned long)(1ull << 32 | 951782400u), &tm);
    EXPECT_EQ(tm.tm_year, 100);
    EXPECT_EQ(tm.tm_mday, 29);

    // The count ends in 2106: one second later wraps to the epoch.
    struct rtc_time after = rtc_make_tm(2106, 2, 7, 6, 28, 16);
    unsigned long secs = 1;
    EXPECT_EQ(rtc_tm_to_time(&after, &secs), 0);
    EXPECT_EQ(secs, 0ul);
}

TEST(RtcLib, MonthAndYearDays)
{
    const struct {
        unsigned int mon, year;
        int days;
    } months[] = {
        {0, 2030, 31}, {1, 2030, 28}, {1, 2032, 29}, {1, 2000, 29}, {1, 1900, 28}, {1, 2100, 28},
        {3, 2030, 30}, {8, 2030, 30}, {10, 2030, 30}, {11, 2030, 31}, {6, 2030, 31}, {7, 2030, 31},
    };
    for (const auto &m : months)
        EXPECT_EQ(rtc_month_days(m.mon, m.year), m.days) << m.mon << " " << m.year;

    const struct {
        unsigned int day, mon, year;
        int yday;
    } ydays[] = {
        {1, 0, 2030, 0}, {31, 11, 2030, 364}, {31, 11, 2000, 365}, {1, 2, 2000, 60},
        {1, 2, 1900, 59}, {29, 1, 2032, 59}, {1, 2, 2100, 59}, {15, 5, 2030, 165},
    };
    for (const auto &y : ydays)
        EXPECT_EQ(rtc_year_days(y.day, y.mon, y.year), y.yday) << y.day << " " << y.mon << " " << y.year;

    // Against the walk for every day of the count.
    walk_calendar([](uint32_t, const walk_day &d) {
        if (!::testing::Test::HasFailure())
            EXPECT_EQ(rtc_year_days((unsigned)d.mday, (unsigned)d.mon, (unsigned)d.year), d.yday - 1)
                << d.year << "-" << d.mon + 1 << "-" << d.mday;
    });
}

TEST(RtcLib, Validity)
{
    struct row {
        const char *what;
        struct rtc_time tm;
        int expect;
    };
    struct rtc_time leap_second = rtc_make_tm(2030, 6, 30, 23, 59, 59);
    leap_second.tm_sec = 60;
    struct rtc_time odd_fields = rtc_make_tm(2030, 6, 30, 23, 59, 59);
    odd_fields.tm_wday = 99; // not checked, nor yday and isdst
    odd_fields.tm_yday = -5;
    odd_fields.tm_isdst = 7;
    const row rows[] = {
        {"the epoch", rtc_make_tm(1970, 1, 1, 0, 0, 0), 0},
        {"1969", rtc_make_tm(1969, 12, 31, 23, 59, 59), -EINVAL},
        {"month 12", rtc_make_tm(2030, 13, 1, 0, 0, 0), -EINVAL},
        {"month -1", rtc_make_tm(2030, 0, 1, 0, 0, 0), -EINVAL},
        {"31 April", rtc_make_tm(2030, 4, 31, 0, 0, 0), -EINVAL},
        {"30 April", rtc_make_tm(2030, 4, 30, 0, 0, 0), 0},
        {"day 0", rtc_make_tm(2030, 4, 0, 0, 0, 0), -EINVAL},
        {"29 February 2100", rtc_make_tm(2100, 2, 29, 0, 0, 0), -EINVAL},
        {"29 February 2000", rtc_make_tm(2000, 2, 29, 0, 0, 0), 0},
        {"29 February 2030", rtc_make_tm(2030, 2, 29, 0, 0, 0), -EINVAL},
        {"hour 24", rtc_make_tm(2030, 1, 1, 24, 0, 0), -EINVAL},
        {"hour -1", rtc_make_tm(2030, 1, 1, -1, 0, 0), -EINVAL},
        {"minute 60", rtc_make_tm(2030, 1, 1, 0, 60, 0), -EINVAL},
        {"second -1", rtc_make_tm(2030, 1, 1, 0, 0, -1), -EINVAL},
        {"leap second", leap_second, -EINVAL},
        {"year 9999", rtc_make_tm(9999, 12, 31, 23, 59, 59), 0},
        {"other fields", odd_fields, 0},
    };
    for (const auto &r : rows) {
        struct rtc_time tm = r.tm;
        EXPECT_EQ(rtc_valid_tm(&tm), r.expect) << r.what;
    }
}

TEST(RtcLib, NanosecondViews)
{
    const s64 ns = 1000000000LL;
    // To nanoseconds: the seconds as a signed 32-bit count.
    const struct {
        struct rtc_time tm;
        s64 expect;
    } to_ns[] = {
        {rtc_make_tm(1970, 1, 1, 0, 0, 0), 0},
        {rtc_make_tm(2030, 1, 1, 12, 0, 0), 1893499200LL * ns},
        {rtc_make_tm(2038, 1, 19, 3, 14, 7), 2147483647LL * ns},
        {rtc_make_tm(2038, 1, 19, 3, 14, 8), -2147483648LL * ns},
        {rtc_make_tm(2106, 2, 7, 6, 28, 15), -1LL * ns},
    };
    for (const auto &r : to_ns)
        EXPECT_EQ(rtc_tm_to_ktime(r.tm), r.expect) << r.tm.tm_year;

    // From nanoseconds: a partial second rounds up.
    const struct {
        s64 kt;
        uint32_t secs;
    } from_ns[] = {
        {0, 0},
        {1, 1},
        {ns - 1, 1},
        {ns, 1},
        {ns + 1, 2},
        {1893499200LL * ns + 500000000, 1893499201u},
        {2147483648LL * ns, 2147483648u},
    };
    for (const auto &r : from_ns) {
        struct rtc_time got = rtc_ktime_to_tm(r.kt);
        struct rtc_time want;
        rtc_time_to_tm(r.secs, &want);
        EXPECT_EQ(memcmp(&got, &want, sizeof(got)), 0) << r.kt;
    }
}

} // namespace rtc_lib_test
