// The records of pending signals and of actions, shared by the task record
// and the signal code.
#pragma once

#include <tovix/list.h>
#include <tovix/siginfo_user.h>
#include <uapi/tovix/signal.h>

struct user_struct;

// Special values of a send routine's info argument; any other value points
// to a filled record.
#define SIGINFO_NONE ((struct siginfo *)0)   // from a user through kill-like paths
#define SIGINFO_KERNEL ((struct siginfo *)1) // made by the kernel, no sender
#define SIGINFO_FORCED ((struct siginfo *)2) // kernel-internal: nothing is queued

// A record of a non-negative code is the three ints and the largest fixed
// member: only these bytes are ever copied out of it (copy_siginfo), so
// only these need clearing.  A negative code's record is used whole.
#define SIGINFO_KERNEL_BYTES 32

#define SICODE_TKILL SI_TKILL
// A timer's code as the kernel keeps it: SI_TIMER in the low half.
#define SICODE_TIMER (SICLASS_TIMER | (SI_TIMER & 0xffff))

// A queued record, charged to `user` from allocation to free.
struct sigqueue {
    struct list_head list;
    int flags;
    siginfo_t info;
    struct user_struct *user;
};
#define SQ_PREALLOC 1 // a POSIX timer's own entry: never freed by the queue

struct sigpending {
    struct list_head list; // sigqueue entries in arrival order
    sigset_t signal;       // may hold signals without an entry
};

struct sigaction {
    __sighandler_t sa_handler;
    unsigned long sa_flags;
    void (*sa_restorer)(void);
    sigset_t sa_mask;
};

struct k_sigaction {
    struct sigaction sa;
};

#ifndef TOVIX_HOST
// The rt_sigaction record as user space passes it.
static_assert(sizeof(struct sigaction) == 20);
static_assert(__builtin_offsetof(struct sigaction, sa_flags) == 4);
static_assert(__builtin_offsetof(struct sigaction, sa_restorer) == 8);
static_assert(__builtin_offsetof(struct sigaction, sa_mask) == 12);
#endif
