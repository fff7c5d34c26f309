// The interval timers of setitimer and getitimer.
#pragma once

#include <uapi/tovix/time.h>

#define ITIMER_REAL 0    // wall time, SIGALRM
#define ITIMER_VIRTUAL 1 // user CPU time, SIGVTALRM
#define ITIMER_PROF 2    // user and system CPU time, SIGPROF

// The reload interval first, then the time left.
struct itimerval {
    struct timeval it_interval;
    struct timeval it_value;
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct itimerval) == 16);
static_assert(__builtin_offsetof(struct itimerval, it_value) == 8);
#endif
