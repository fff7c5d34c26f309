// The freezer's face to the paths that may freeze a task (signal delivery,
// stops).  No freeze can be requested yet: system suspend and the cgroup
// freezer, the only ones that start a freeze, are not part of the system,
// so no task is ever asked to freeze and these answers are the real ones
// for a system with nothing freezing.
#pragma once

#include <tovix/sched.h>

// Whether the task should enter the refrigerator now.
static inline bool freezing(struct task_struct *) { return false; }

// Freezes the current task if it should; whether it was frozen.
static inline bool try_to_freeze(void) { return false; }

// A sleep the freezer may skip: the task freezes on waking, if asked to.
#define freezable_schedule()     \
    do {                         \
        schedule();              \
        try_to_freeze();         \
    } while (0)
