// POSIX message queues: the attribute record mq_open, mq_getsetattr and
// mq_notify exchange.  Every field is a 32-bit long.
#pragma once

#define MQ_PRIO_MAX 32768
// Bytes of a SIGEV_THREAD notification's cookie.
#define NOTIFY_COOKIE_LEN 32

// The cookie's last byte says why the listener hears from the queue.
#define NOTIFY_NONE 0
#define NOTIFY_WOKENUP 1
#define NOTIFY_REMOVED 2

struct mq_attr {
    long mq_flags;   // only O_NONBLOCK
    long mq_maxmsg;  // messages the queue holds
    long mq_msgsize; // largest message text
    long mq_curmsgs; // messages now queued
    long __reserved[4];
};

#if !defined(TOVIX_HOST)
static_assert(sizeof(struct mq_attr) == 32);
static_assert(__builtin_offsetof(struct mq_attr, mq_flags) == 0);
static_assert(__builtin_offsetof(struct mq_attr, mq_maxmsg) == 4);
static_assert(__builtin_offsetof(struct mq_attr, mq_msgsize) == 8);
static_assert(__builtin_offsetof(struct mq_attr, mq_curmsgs) == 12);
static_assert(__builtin_offsetof(struct mq_attr, __reserved) == 16);
#endif
