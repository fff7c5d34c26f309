// Epoll sets as programs see them: the system-call arguments and the
// 12-byte event record (no padding between the mask and the data word).
#pragma once

#include <uapi/tovix/poll.h>

#define EPOLL_CLOEXEC 0x80000 // epoll_create1: the close-on-exec open flag

#define EPOLL_CTL_ADD 1
#define EPOLL_CTL_DEL 2
#define EPOLL_CTL_MOD 3

// The events are the poll events.
#define EPOLLIN POLLIN
#define EPOLLPRI POLLPRI
#define EPOLLOUT POLLOUT
#define EPOLLERR POLLERR
#define EPOLLHUP POLLHUP
#define EPOLLRDNORM POLLRDNORM
#define EPOLLRDBAND POLLRDBAND
#define EPOLLWRNORM POLLWRNORM
#define EPOLLWRBAND POLLWRBAND
#define EPOLLMSG POLLMSG

// Bits of a registered mask beside the poll events.
#define EPOLLWAKEUP (1u << 29)  // keep the system awake while the event is pending
#define EPOLLONESHOT (1u << 30) // report once, then stay disabled until MOD
#define EPOLLET (1u << 31)      // report on changes only
#define EPOLL_PRIVATE_BITS (EPOLLWAKEUP | EPOLLONESHOT | EPOLLET)
// Wake one of several sets waiting on the same target rather than all.
// Given only at ADD, never for a target that is itself an epoll set, and
// with no other bits than EPOLLEXCLUSIVE_OK_BITS; such an item cannot be
// modified afterwards.
#define EPOLLEXCLUSIVE (1u << 28)
#define EPOLLEXCLUSIVE_OK_BITS \
    (EPOLLIN | EPOLLOUT | EPOLLERR | EPOLLHUP | EPOLLRDNORM | EPOLLRDBAND | EPOLLWRNORM | EPOLLWRBAND | \
     EPOLLWAKEUP | EPOLLET | EPOLLEXCLUSIVE)

struct epoll_event {
    unsigned int events;
    unsigned long long data;
} __attribute__((packed));

static_assert(sizeof(struct epoll_event) == 12);
static_assert(__builtin_offsetof(struct epoll_event, data) == 4);
