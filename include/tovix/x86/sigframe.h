// The two i386 signal frames built on a user stack.  Programs and debuggers
// find the saved context at these offsets, so they are ABI.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/sigcontext.h>
#include <uapi/tovix/signal.h>
#include <uapi/tovix/ucontext.h>

// For handlers without SA_SIGINFO.
struct sigframe {
    u32 pretcode; // where the handler returns
    int sig;
    struct sigcontext sc;
    struct _fpstate fpstate_unused; // never written: the FPU part lies below the frame
    unsigned long extramask[_NSIG_WORDS - 1];
    char retcode[8];
};

// For SA_SIGINFO handlers.
struct rt_sigframe {
    u32 pretcode;
    int sig;
    u32 pinfo; // user address of info
    u32 puc;   // user address of uc
    struct siginfo info;
    struct ucontext uc;
    char retcode[8];
};

static_assert(sizeof(struct sigframe) == 732);
static_assert(__builtin_offsetof(struct sigframe, sc) == 8);
static_assert(__builtin_offsetof(struct sigframe, fpstate_unused) == 96);
static_assert(__builtin_offsetof(struct sigframe, extramask) == 720);
static_assert(__builtin_offsetof(struct sigframe, retcode) == 724);
static_assert(sizeof(struct rt_sigframe) == 268);
static_assert(__builtin_offsetof(struct rt_sigframe, info) == 16);
static_assert(__builtin_offsetof(struct rt_sigframe, uc) == 144);
static_assert(__builtin_offsetof(struct rt_sigframe, retcode) == 260);
