// The real-time clock's calendar arithmetic: seconds since 1970-01-01
// 00:00:00 UTC, the broken-down `rtc_time` and 64-bit nanosecond times.
// Pure functions without locks, portable to the host tests; the rest of
// the class is in <tovix/rtc.h>.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/rtc.h>

extern "C" {

// ---- Time arithmetic (drivers/rtc/lib.cpp).  Pure functions; `year` is
// the full Gregorian year, `month` 0-11.
int rtc_month_days(unsigned int month, unsigned int year);
// Counted from 0 for 1 January.
int rtc_year_days(unsigned int day, unsigned int month, unsigned int year);
// `time` is taken as an unsigned 32-bit count; tm_yday counts from 1.
void rtc_time_to_tm(unsigned long time, struct rtc_time *tm);
// Stores the count modulo 2^32; out-of-range fields are not rejected.
// Always 0.
int rtc_tm_to_time(struct rtc_time *tm, unsigned long *time);
// -EINVAL before 1970 or with a field out of range (a leap second 60 too).
int rtc_valid_tm(struct rtc_time *tm);
// The seconds taken as a signed 32-bit value: from 2038-01-19 03:14:08 on
// the result is negative.
ktime_t rtc_tm_to_ktime(struct rtc_time tm);
// Rounds a partial second up.
struct rtc_time rtc_ktime_to_tm(ktime_t kt);

} // extern "C"

static inline bool is_leap_year(unsigned int year)
{
    return (!(year % 4) && (year % 100)) || !(year % 400);
}
