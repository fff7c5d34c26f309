// Scheduling parameters as user programs pass them to the policy calls.
#pragma once

#include <tovix/types.h>

// Added to a policy number: the task's children start on the normal policy.
#define SCHED_RESET_ON_FORK 0x40000000
#define SCHED_FLAG_RESET_ON_FORK 0x01

struct sched_param {
    int sched_priority;
};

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
