// I/O priorities: a 16-bit value with the class in bits 15-13 and the
// level (data) in bits 12-0.  Real-time and best-effort levels run from 0
// (highest) to 7; a task without an I/O context has class none, level 4.
#pragma once

#include <tovix/errno.h>
#include <tovix/types.h>

struct task_struct;

constexpr int IOPRIO_CLASS_SHIFT = 13;
constexpr int IOPRIO_PRIO_MASK = (1 << IOPRIO_CLASS_SHIFT) - 1;
constexpr int IOPRIO_BE_NR = 8;

enum {
    IOPRIO_CLASS_NONE,
    IOPRIO_CLASS_RT,
    IOPRIO_CLASS_BE,
    IOPRIO_CLASS_IDLE,
};

enum {
    IOPRIO_WHO_PROCESS = 1,
    IOPRIO_WHO_PGRP,
    IOPRIO_WHO_USER,
};

constexpr int IOPRIO_NORM = 4;

static inline constexpr int IOPRIO_PRIO_CLASS(unsigned int mask) { return (int)(mask >> IOPRIO_CLASS_SHIFT); }
static inline constexpr int IOPRIO_PRIO_DATA(unsigned int mask) { return (int)(mask & IOPRIO_PRIO_MASK); }
static inline constexpr int IOPRIO_PRIO_VALUE(int cls, int data) { return (cls << IOPRIO_CLASS_SHIFT) | data; }
static inline constexpr bool ioprio_valid(unsigned int mask) { return IOPRIO_PRIO_CLASS(mask) != IOPRIO_CLASS_NONE; }

// The priority that wins when two are combined: class none counts as best
// effort; the lower class number wins, then the lower value.
static inline constexpr int ioprio_best(unsigned short aprio, unsigned short bprio)
{
    unsigned short aclass = (unsigned short)IOPRIO_PRIO_CLASS(aprio);
    unsigned short bclass = (unsigned short)IOPRIO_PRIO_CLASS(bprio);
    if (aclass == IOPRIO_CLASS_NONE)
        aclass = IOPRIO_CLASS_BE;
    if (bclass == IOPRIO_CLASS_NONE)
        bclass = IOPRIO_CLASS_BE;
    if (aclass == bclass)
        return aprio < bprio ? aprio : bprio;
    return aclass < bclass ? aprio : bprio;
}

// Whether a value may be set at all, and by whom: 0, -EINVAL or -EPERM
// (has_admin: the caller holds the administrator capability).
static inline constexpr int ioprio_check(int ioprio, bool has_admin)
{
    if (ioprio < 0)
        return -EINVAL;
    int data = IOPRIO_PRIO_DATA((unsigned int)ioprio);
    switch (IOPRIO_PRIO_CLASS((unsigned int)ioprio)) {
    case IOPRIO_CLASS_RT:
        if (!has_admin)
            return -EPERM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return data >= IOPRIO_BE_NR ? -EINVAL : 0;
    case IOPRIO_CLASS_IDLE:
        return 0;
    case IOPRIO_CLASS_NONE:
        return data ? -EINVAL : 0;
    default:
        return -EINVAL;
    }
}

// A task's level when its class is none: from its nice value.
static inline constexpr int task_nice_ioprio(int nice) { return (nice + 20) / 5; }

extern "C" {
int set_task_ioprio(struct task_struct *task, int ioprio);
int get_task_ioprio(struct task_struct *task);
long sys_ioprio_set(int which, int who, int ioprio);
long sys_ioprio_get(int which, int who);
}
