// The times call's record: the caller's and its reaped children's user
// and system time, in clock ticks.
#pragma once

#include <uapi/tovix/time.h>

struct tms {
    __kernel_clock_t tms_utime;
    __kernel_clock_t tms_stime;
    __kernel_clock_t tms_cutime;
    __kernel_clock_t tms_cstime;
};

#if !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct tms) == 16);
#endif
