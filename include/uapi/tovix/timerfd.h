// Timer descriptors as user space sees them: the flags of timerfd_create
// and timerfd_settime, and a timer's setting.
#pragma once

#include <uapi/tovix/time.h>

#define TFD_NONBLOCK 0x800
#define TFD_CLOEXEC 0x80000

#define TFD_TIMER_ABSTIME 0x1
#define TFD_TIMER_CANCEL_ON_SET 0x2

// The period (zero for one shot) and the first expiry.
struct itimerspec {
    struct timespec it_interval;
    struct timespec it_value;
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct itimerspec) == 16);
static_assert(__builtin_offsetof(struct itimerspec, it_value) == 8);
#endif
