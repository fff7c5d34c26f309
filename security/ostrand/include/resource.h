// Ostrand's resource limits: a profile caps the hard limits of its tasks.
// A confined task may not raise a limited hard limit above its profile's
// value, nor change the limits of a task under another profile; at exec
// the limits of the old profile are given back and the new profile's
// applied.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/resource.h>

#include "ostrand.h"

struct task_struct;

extern "C" {
// Resource names as records print them, indexed by resource number.
extern const char *const rlim_names[RLIM_NLIMITS];
// From a resource's position in a policy blob to its number.
extern const int rlim_map[RLIM_NLIMITS];

// Entry `i` of rlim_map.
int ozr_map_resource(int i);

// 0, or -EACCES (recorded, 0 in complain mode) when `task` is under
// another profile than `profile` or `new_rlim`'s hard limit exceeds the
// profile's limit of `resource`.
int ozr_task_setrlimit(struct ozr_profile *profile, struct task_struct *task, unsigned int resource,
                       struct rlimit *new_rlim);

// The `task_setrlimit` hook: 0 for an unconfined caller.
int ostrand_task_setrlimit(struct task_struct *task, unsigned int resource, struct rlimit *new_rlim);

// At exec commit, on the current task's process-wide limits: the soft
// limits `old` capped go back to the init task's (no higher than the hard
// limit); the hard limits `new_profile` caps come down to its values, and
// their soft limits with them.  Either profile may be NULL.
void __ozr_transition_rlimits(struct ozr_profile *old, struct ozr_profile *new_profile);
}
