// The context record of an SA_SIGINFO handler's third argument.
#pragma once

#include <uapi/tovix/sigcontext.h>
#include <uapi/tovix/signal.h>

// uc_flags: the frame's FPU part carries the extended (XSAVE) description.
#define UC_FP_XSTATE 0x1

struct ucontext {
    unsigned int uc_flags;
    unsigned int uc_link; // always 0
    stack_t uc_stack;
    struct sigcontext uc_mcontext;
    sigset_t uc_sigmask;
};

#ifndef TOVIX_HOST
static_assert(sizeof(struct ucontext) == 116);
static_assert(__builtin_offsetof(struct ucontext, uc_stack) == 8);
static_assert(__builtin_offsetof(struct ucontext, uc_mcontext) == 20);
static_assert(__builtin_offsetof(struct ucontext, uc_sigmask) == 108);
#endif
