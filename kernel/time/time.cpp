// Conversions between the time units, the calendar, and the classic time
// system calls with the system time zone.  Nothing here sleeps or locks:
// the setters hand over to timekeeping, which does.
#include <tovix/errno.h>
#include <tovix/security.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>
#include <tovix/uaccess.h>
#include <tovix/x86/vgtod.h>

namespace {

bool firsttime = true;

bool is_leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

long floor_div(long a, long b) { return a / b - (a % b < 0); }

long leaps_between(long y1, long y2)
{
    long l1 = floor_div(y1, 4) - floor_div(y1, 100) + floor_div(y1, 400);
    long l2 = floor_div(y2, 4) - floor_div(y2, 100) + floor_div(y2, 400);
    return l2 - l1;
}

constexpr unsigned short mon_yday[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

} // namespace

extern "C" {

struct timezone sys_tz;
int persistent_clock_is_local;

unsigned int jiffies_to_msecs(const unsigned long j) { return (unsigned int)(j * (MSEC_PER_SEC / HZ)); }
unsigned int jiffies_to_usecs(const unsigned long j) { return (unsigned int)(j * (USEC_PER_SEC / HZ)); }

unsigned long msecs_to_jiffies(const unsigned int m)
{
    if ((int)m < 0)
        return MAX_JIFFY_OFFSET;
    return (m + (MSEC_PER_SEC / HZ) - 1) / (MSEC_PER_SEC / HZ);
}

unsigned long usecs_to_jiffies(const unsigned int u)
{
    // Above the µs value of MAX_JIFFY_OFFSET, which wraps in 32 bits.
    if (u >= 0xffffe0c1U)
        return MAX_JIFFY_OFFSET;
    return ((unsigned long)u + (USEC_PER_SEC / HZ) - 1) / (USEC_PER_SEC / HZ);
}

// sec * HZ plus the fraction of a tick rounded up, in fixed point so the
// 32-bit target needs no 64-bit division: 2251799814 is 2^53 / 4000000
// rounded up, scaled so that >> 29 then >> 24 yields ticks.
unsigned long timespec_to_jiffies(const struct timespec *value)
{
    u64 sec = (u64)value->tv_sec;
    u64 nsec = (u64)value->tv_nsec;
    if (value->tv_sec >= MAX_SEC_IN_JIFFIES) {
        sec = MAX_SEC_IN_JIFFIES;
        nsec = 0;
    }
    return (unsigned long)((sec * ((u64)HZ << 24) + (((nsec + TICK_NSEC - 1) * 2251799814ULL) >> 29)) >> 24);
}

unsigned long timeval_to_jiffies(const struct timeval *value)
{
    struct timespec ts = {value->tv_sec, value->tv_usec * NSEC_PER_USEC};
    return timespec_to_jiffies(&ts);
}

void jiffies_to_timespec(const unsigned long j, struct timespec *value)
{
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (long)(ns / NSEC_PER_SEC);
    value->tv_nsec = (long)(ns % NSEC_PER_SEC);
}

void jiffies_to_timeval(const unsigned long j, struct timeval *value)
{
    u64 ns = (u64)j * TICK_NSEC;
    value->tv_sec = (long)(ns / NSEC_PER_SEC);
    value->tv_usec = (long)(ns % NSEC_PER_SEC / NSEC_PER_USEC);
}

__kernel_clock_t jiffies_to_clock_t(unsigned long x) { return (__kernel_clock_t)((u64)x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ)); }

u64 jiffies_64_to_clock_t(u64 x) { return x * TICK_NSEC / (NSEC_PER_SEC / USER_HZ); }

// x * HZ overflows 32 bits long before the saturation point, hence the
// 64-bit product.
unsigned long clock_t_to_jiffies(unsigned long x)
{
    if (x >= 1717986900UL)
        return 0xffffffffUL;
    return (unsigned long)((u64)x * HZ / USER_HZ);
}

u64 nsec_to_clock_t(u64 x) { return x / (NSEC_PER_SEC / USER_HZ); }
u64 nsecs_to_jiffies64(u64 n) { return n / TICK_NSEC; }
unsigned long nsecs_to_jiffies(u64 n) { return (unsigned long)(u32)nsecs_to_jiffies64(n); }

struct timespec ns_to_timespec(const s64 nsec)
{
    struct timespec ts = {0, 0};
    if (!nsec)
        return ts;
    s64 sec = nsec / NSEC_PER_SEC;
    s64 rem = nsec % NSEC_PER_SEC;
    if (rem < 0) {
        sec--;
        rem += NSEC_PER_SEC;
    }
    ts.tv_sec = (long)sec;
    ts.tv_nsec = (long)rem;
    return ts;
}

struct timeval ns_to_timeval(const s64 nsec)
{
    struct timespec ts = ns_to_timespec(nsec);
    struct timeval tv = {ts.tv_sec, ts.tv_nsec / NSEC_PER_USEC};
    return tv;
}

// The seconds step in wrapping arithmetic: timespec_add_safe relies on
// seeing the wrap.
void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec)
{
    while (nsec >= NSEC_PER_SEC) {
        nsec -= NSEC_PER_SEC;
        sec = (time_t)((unsigned long)sec + 1);
    }
    while (nsec < 0) {
        nsec += NSEC_PER_SEC;
        sec = (time_t)((unsigned long)sec - 1);
    }
    ts->tv_sec = sec;
    ts->tv_nsec = (long)nsec;
}

struct timespec timespec_add_safe(const struct timespec lhs, const struct timespec rhs)
{
    struct timespec res;
    // The sum is formed in unsigned arithmetic: a signed overflow is what
    // this catches, and must not be undefined on the way.
    set_normalized_timespec(&res, (time_t)((unsigned long)lhs.tv_sec + (unsigned long)rhs.tv_sec),
                            (s64)lhs.tv_nsec + rhs.tv_nsec);
    if (res.tv_sec < lhs.tv_sec || res.tv_sec < rhs.tv_sec)
        res.tv_sec = 0x7fffffffL;
    return res;
}

struct timespec timespec_trunc(struct timespec t, unsigned gran)
{
    if (gran <= TICK_NSEC)
        return t;
    if (gran == NSEC_PER_SEC)
        t.tv_nsec = 0;
    else
        t.tv_nsec -= t.tv_nsec % gran;
    return t;
}

// Gauss's formula with March as the first month, so the leap day falls at
// the year's end; 32-bit arithmetic as the result type promises.
unsigned long mktime(const unsigned int year0, const unsigned int mon0, const unsigned int day,
                     const unsigned int hour, const unsigned int min, const unsigned int sec)
{
    unsigned int mon = mon0, year = year0;
    if (0 >= (int)(mon -= 2)) {
        mon += 12;
        year -= 1;
    }
    u32 days = year / 4 - year / 100 + year / 400 + 367 * mon / 12 + day + year * 365 - 719499;
    return (unsigned long)((((days * 24 + hour) * 60 + min) * 60) + sec);
}

void time_to_tm(time_t totalsecs, int offset, struct tm *result)
{
    long days = totalsecs / 86400;
    long rem = totalsecs % 86400 + offset;
    while (rem < 0) {
        rem += 86400;
        --days;
    }
    while (rem >= 86400) {
        rem -= 86400;
        ++days;
    }
    result->tm_hour = (int)(rem / 3600);
    rem %= 3600;
    result->tm_min = (int)(rem / 60);
    result->tm_sec = (int)(rem % 60);
    result->tm_wday = (int)((4 + days) % 7);
    if (result->tm_wday < 0)
        result->tm_wday += 7;

    long y = 1970;
    while (days < 0 || days >= (is_leap(y) ? 366 : 365)) {
        long yg = y + floor_div(days, 365);
        days -= (yg - y) * 365 + leaps_between(y - 1, yg - 1);
        y = yg;
    }
    result->tm_year = y - 1900;
    result->tm_yday = (int)days;
    const unsigned short *ip = mon_yday[is_leap(y)];
    int m;
    for (m = 11; days < ip[m]; m--)
        ;
    result->tm_mon = m;
    result->tm_mday = (int)(days - ip[m] + 1);
}

long sys_time(time_t __user *tloc)
{
    time_t i = (time_t)get_seconds();
    if (tloc && copy_to_user(tloc, &i, sizeof(i)))
        return -EFAULT;
    return i;
}

long sys_stime(time_t __user *tptr)
{
    struct timespec tv;
    time_t t;
    if (_copy_from_user(&t, tptr, sizeof(t)))
        return -EFAULT;
    tv.tv_sec = t;
    tv.tv_nsec = 0;
    int err = security_settime(&tv, nullptr);
    if (err)
        return err;
    do_settimeofday(&tv);
    return 0;
}

long sys_gettimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
    if (tv) {
        struct timeval ktv;
        do_gettimeofday(&ktv);
        if (copy_to_user(tv, &ktv, sizeof(ktv)))
            return -EFAULT;
    }
    if (tz && copy_to_user(tz, &sys_tz, sizeof(sys_tz)))
        return -EFAULT;
    return 0;
}

int do_sys_settimeofday(const struct timespec *tv, const struct timezone *tz)
{
    if (tv && !timespec_valid(tv))
        return -EINVAL;
    int error = security_settime(tv, tz);
    if (error)
        return error;
    if (tz) {
        sys_tz = *tz;
        update_vsyscall_tz();
        if (firsttime) {
            firsttime = false;
            if (!tv) {
                // A first call with only a zone says the battery clock
                // keeps local time: move the clock to UTC.
                if (sys_tz.tz_minuteswest != 0) {
                    persistent_clock_is_local = 1;
                    struct timespec adjust = {sys_tz.tz_minuteswest * 60L, 0};
                    timekeeping_inject_offset(&adjust);
                }
                return 0;
            }
        }
    }
    if (tv)
        return do_settimeofday(tv);
    return 0;
}

long sys_settimeofday(struct timeval __user *tv, struct timezone __user *tz)
{
    struct timeval user_tv;
    struct timespec new_ts;
    struct timezone new_tz;
    if (tv) {
        if (_copy_from_user(&user_tv, tv, sizeof(*tv)))
            return -EFAULT;
        new_ts.tv_sec = user_tv.tv_sec;
        new_ts.tv_nsec = user_tv.tv_usec * NSEC_PER_USEC;
    }
    if (tz && _copy_from_user(&new_tz, tz, sizeof(*tz)))
        return -EFAULT;
    return do_sys_settimeofday(tv ? &new_ts : nullptr, tz ? &new_tz : nullptr);
}

} // extern "C"
