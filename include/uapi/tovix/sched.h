// Scheduling parameters as user programs pass them to the policy calls,
// and the clone flags (the i386 values: one word, the low byte the exit
// signal).
#pragma once

#include <tovix/types.h>

// Added to a policy number: the task's children start on the normal policy.
#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01

// The host tests share the C library's sched_param.
#ifndef TOVIX_HOST
struct sched_param {
    int sched_priority;
};
static_assert(sizeof(struct sched_param) == 4);

// The first sched_attr layout; larger ones carry zeros past it.
#define SCHED_ATTR_SIZE_VER0 48

struct sched_attr {
    u32 size;
    u32 sched_policy;
    u64 sched_flags;
    s32 sched_nice;
    u32 sched_priority;
    u64 sched_runtime;
    u64 sched_deadline;
    u64 sched_period;
};
static_assert(sizeof(struct sched_attr) == 48, "sched_attr is the 48-byte first version");
static_assert(__builtin_offsetof(struct sched_attr, sched_runtime) == 24);
#endif

#define CSIGNAL 0x000000ff
#define CLONE_VM 0x00000100
#define CLONE_FS 0x00000200
#define CLONE_FILES 0x00000400
#define CLONE_SIGHAND 0x00000800
#define CLONE_PTRACE 0x00002000
#define CLONE_VFORK 0x00004000
#define CLONE_PARENT 0x00008000
#define CLONE_THREAD 0x00010000
#define CLONE_NEWNS 0x00020000
#define CLONE_SYSVSEM 0x00040000
#define CLONE_SETTLS 0x00080000
#define CLONE_PARENT_SETTID 0x00100000
#define CLONE_CHILD_CLEARTID 0x00200000
#define CLONE_UNTRACED 0x00800000
#define CLONE_CHILD_SETTID 0x01000000
#define CLONE_NEWUTS 0x04000000
#define CLONE_NEWIPC 0x08000000
#define CLONE_NEWUSER 0x10000000
#define CLONE_NEWPID 0x20000000
#define CLONE_NEWNET 0x40000000
#define CLONE_IO 0x80000000
