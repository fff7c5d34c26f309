// Calendar arithmetic of the real-time clock class: seconds since
// 1970-01-01 00:00:00 UTC, the broken-down `rtc_time` and nanosecond
// times.  Pure functions, no locks; also built into the host tests.
//
// Seconds counts are 32 bits wide whatever `unsigned long` is: the clock's
// calendar runs from 1970 to 2106 unsigned, and its nanosecond view turns
// negative from 2038-01-19 03:14:08 on, as the callers expect.
#include <tovix/errno.h>
#include <tovix/ktime.h>
#include <tovix/rtc_calc.h>
#include <tovix/time.h>

namespace {

constexpr unsigned char rtc_days_in_month[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

constexpr unsigned short rtc_ydays[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

constexpr u32 SECS_PER_DAY = 86400;

// Leap days from year 0 up to and including `y`.
int leaps_thru_end_of(int y) { return y / 4 - y / 100 + y / 400; }

} // namespace

extern "C" {

int rtc_month_days(unsigned int month, unsigned int year)
{
    return rtc_days_in_month[month] + (is_leap_year(year) && month == 1);
}

int rtc_year_days(unsigned int day, unsigned int month, unsigned int year)
{
    return rtc_ydays[is_leap_year(year)][month] + (int)day - 1;
}

void rtc_time_to_tm(unsigned long time, struct rtc_time *tm)
{
    u32 t = (u32)time;
    u32 whole_days = t / SECS_PER_DAY;
    u32 secs = t % SECS_PER_DAY;

    tm->tm_wday = (int)((whole_days + 4) % 7); // 1970-01-01 was a Thursday

    int year = 1970 + (int)(whole_days / 365);
    int days = (int)whole_days - (year - 1970) * 365 - (leaps_thru_end_of(year - 1) - leaps_thru_end_of(1969));
    // Leap days counted above can push the estimate one year too far.
    if (days < 0) {
        year -= 1;
        days += 365 + is_leap_year((unsigned int)year);
    }
    tm->tm_year = year - 1900;
    tm->tm_yday = days + 1;

    int month = 0;
    for (; month < 11; month++) {
        int mdays = rtc_month_days((unsigned int)month, (unsigned int)year);
        if (days < mdays)
            break;
        days -= mdays;
    }
    tm->tm_mon = month;
    tm->tm_mday = days + 1;

    tm->tm_hour = (int)(secs / 3600);
    secs -= (u32)tm->tm_hour * 3600;
    tm->tm_min = (int)(secs / 60);
    tm->tm_sec = (int)(secs - (u32)tm->tm_min * 60);
    tm->tm_isdst = 0;
}

int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time)
{
    *time = (u32)mktime((unsigned int)tm->tm_year + 1900, (unsigned int)tm->tm_mon + 1, (unsigned int)tm->tm_mday,
                        (unsigned int)tm->tm_hour, (unsigned int)tm->tm_min, (unsigned int)tm->tm_sec);
    return 0;
}

int rtc_valid_tm(struct rtc_time *tm)
{
    if (tm->tm_year < 70 || (unsigned int)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
        tm->tm_mday > rtc_month_days((unsigned int)tm->tm_mon, (unsigned int)tm->tm_year + 1900) ||
        (unsigned int)tm->tm_hour >= 24 || (unsigned int)tm->tm_min >= 60 || (unsigned int)tm->tm_sec >= 60)
        return -EINVAL;
    return 0;
}

ktime_t rtc_tm_to_ktime(struct rtc_time tm)
{
    unsigned long secs;
    rtc_tm_to_time(&tm, &secs);
    return (ktime_t)(s32)(u32)secs * NSEC_PER_SEC;
}

struct rtc_time rtc_ktime_to_tm(ktime_t kt)
{
    struct timespec ts = ktime_to_timespec(kt);
    // A partial second counts as the next one: an alarm is never early.
    if (ts.tv_nsec)
        ts.tv_sec++;
    struct rtc_time ret;
    rtc_time_to_tm((unsigned long)ts.tv_sec, &ret);
    return ret;
}

} // extern "C"
