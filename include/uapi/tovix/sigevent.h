// How a POSIX timer announces its expiry (timer_create's sigevent), and
// the setting timer_settime and timer_gettime exchange.
#pragma once

#include <uapi/tovix/signal.h>
#include <uapi/tovix/timerfd.h> // struct itimerspec

#define SIGEV_SIGNAL 0    // send sigev_signo with sigev_value
#define SIGEV_NONE 1      // nothing: the timer is only read
#define SIGEV_THREAD 2    // a library's thread start; the kernel sends a signal
#define SIGEV_THREAD_ID 4 // with SIGEV_SIGNAL: to the thread sigev_notify_thread_id

#define SIGEV_MAX_SIZE 64

typedef struct sigevent {
    sigval_t sigev_value;
    int sigev_signo;
    int sigev_notify;
    union {
        int _pad[(SIGEV_MAX_SIZE / sizeof(int)) - 3];
        int _tid;
        struct {
            void (*_function)(sigval_t);
            void *_attribute;
        } _sigev_thread;
    } _sigev_un;
} sigevent_t;

#define sigev_notify_thread_id _sigev_un._tid

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct sigevent) == 64);
static_assert(__builtin_offsetof(struct sigevent, sigev_signo) == 4);
static_assert(__builtin_offsetof(struct sigevent, sigev_notify) == 8);
static_assert(__builtin_offsetof(struct sigevent, sigev_notify_thread_id) == 12);
#endif
