// Time records of the user ABI: seconds and a fraction, and the time zone
// that settimeofday stores.  `long` is the target's 32-bit word.
#pragma once

typedef long __kernel_time_t;
typedef long __kernel_suseconds_t;
typedef long __kernel_clock_t;

struct timespec {
    __kernel_time_t tv_sec;
    long tv_nsec;
};

struct timeval {
    __kernel_time_t tv_sec;
    __kernel_suseconds_t tv_usec;
};

struct timezone {
    int tz_minuteswest;
    int tz_dsttime;
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct timespec) == 8);
static_assert(sizeof(struct timeval) == 8);
#endif
static_assert(sizeof(struct timezone) == 8);
