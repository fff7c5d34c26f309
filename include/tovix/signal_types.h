// The records of pending signals and of actions, shared by the task record
// and the signal code.
#pragma once

#include <tovix/list.h>
#include <uapi/tovix/signal.h>

struct user_struct;

// Special values of a send routine's info argument; any other value points
// to a filled record.
#define SIGINFO_NONE ((struct siginfo *)0)   // from a user through kill-like paths
#define SIGINFO_KERNEL ((struct siginfo *)1) // made by the kernel, no sender
#define SIGINFO_FORCED ((struct siginfo *)2) // kernel-internal: nothing is queued

// Inside the kernel the upper half of a non-negative si_code names the
// union member in use; user space sees only the low 16 bits.
#define SICLASS_KILL (0 << 16)
#define SICLASS_TIMER (1 << 16)
#define SICLASS_POLL (2 << 16)
#define SICLASS_FAULT (3 << 16)
#define SICLASS_CHLD (4 << 16)
#define SICLASS_RT (5 << 16)
#define SICLASS_MESGQ (6 << 16)
#define SICLASS_SYS (7 << 16)
#define SICODE_KERNEL 0x80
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
static_assert(sizeof(struct sigaction) == 20);
#endif
