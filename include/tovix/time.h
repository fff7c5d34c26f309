// Time units and the calendar: jiffies (HZ 250, 4 ms), user ticks
// (USER_HZ 100), nanoseconds, timespec and timeval.  Every conversion
// saturates rather than fails; the rounding of each is the one its callers
// rely on (timeouts round up, so a wait is never shorter than asked).
// The time system-call bodies live here too, with the system time zone.
#pragma once

#include <tovix/jiffies.h>
#include <tovix/ktime.h>
#include <tovix/types.h>
#include <uapi/tovix/time.h>

#ifndef __user
#define __user
#endif

typedef __kernel_time_t time_t;

#define USER_HZ 100
#define TICK_NSEC 4000000UL
#define MAX_JIFFY_OFFSET ((unsigned long)0x3ffffffe)
// Seconds of the largest timespec timespec_to_jiffies takes as is.
#define MAX_SEC_IN_JIFFIES 4294967L

// Broken-down calendar time (`time_to_tm`).
struct tm {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;
    long tm_year;
    int tm_wday;
    int tm_yday;
};

extern "C" {
extern struct timezone sys_tz;
extern int persistent_clock_is_local;

unsigned int jiffies_to_msecs(const unsigned long j);
unsigned int jiffies_to_usecs(const unsigned long j);
unsigned long msecs_to_jiffies(const unsigned int m);
unsigned long usecs_to_jiffies(const unsigned int u);
unsigned long timespec_to_jiffies(const struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timespec(const unsigned long jiffies, struct timespec *value);
void jiffies_to_timeval(const unsigned long jiffies, struct timeval *value);
__kernel_clock_t jiffies_to_clock_t(unsigned long x);
u64 jiffies_64_to_clock_t(u64 x);
unsigned long clock_t_to_jiffies(unsigned long x);
u64 nsec_to_clock_t(u64 x);
u64 nsecs_to_jiffies64(u64 n);
unsigned long nsecs_to_jiffies(u64 n);

void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec);
struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs);
struct timespec timespec_trunc(struct timespec t, unsigned gran);

unsigned long mktime(const unsigned int year, const unsigned int mon, const unsigned int day,
                     const unsigned int hour, const unsigned int min, const unsigned int sec);
void time_to_tm(time_t totalsecs, int offset, struct tm *result);

// The classic time calls, reached from the system-call table once it
// exists.
long sys_time(time_t __user *tloc);
long sys_stime(time_t __user *tptr);
long sys_gettimeofday(struct timeval __user *tv, struct timezone __user *tz);
long sys_settimeofday(struct timeval __user *tv, struct timezone __user *tz);
int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz);
struct timex;
long sys_adjtimex(struct timex __user *txc_p);

// The interval timers (kernel/time/itimer.cpp).
struct itimerval;
int do_getitimer(int which, struct itimerval *value);
int do_setitimer(int which, struct itimerval *value, struct itimerval *ovalue);
unsigned int alarm_setitimer(unsigned int seconds);
long sys_getitimer(int which, struct itimerval __user *value);
long sys_setitimer(int which, struct itimerval __user *value, struct itimerval __user *ovalue);
long sys_alarm(unsigned int seconds);
}

static inline bool timespec_valid(const struct timespec *ts)
{
    return ts->tv_sec >= 0 && (unsigned long)ts->tv_nsec < (unsigned long)NSEC_PER_SEC;
}
// Also refuses the last second a 32-bit time_t holds.
static inline bool timespec_valid_strict(const struct timespec *ts)
{
    return timespec_valid(ts) && ts->tv_sec != 0x7fffffffL;
}
static inline s64 timespec_to_ns(const struct timespec *ts) { return (s64)ts->tv_sec * NSEC_PER_SEC + ts->tv_nsec; }
static inline struct timespec timespec_add(struct timespec a, struct timespec b)
{
    struct timespec r;
    set_normalized_timespec(&r, a.tv_sec + b.tv_sec, (s64)a.tv_nsec + b.tv_nsec);
    return r;
}
static inline struct timespec timespec_sub(struct timespec a, struct timespec b)
{
    struct timespec r;
    set_normalized_timespec(&r, a.tv_sec - b.tv_sec, (s64)a.tv_nsec - b.tv_nsec);
    return r;
}
static inline void timespec_add_ns(struct timespec *a, u64 ns)
{
    set_normalized_timespec(a, a->tv_sec, (s64)a->tv_nsec + (s64)ns);
}
