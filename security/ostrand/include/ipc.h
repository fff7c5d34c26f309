// Ostrand's ptrace mediation.  A task may trace another when its own
// profile is unconfined, when both share one profile, or when its profile
// grants CAP_SYS_PTRACE.  The hooks run after the capability rules (and
// after Kesh, which the framework asks first); every decision by a
// confined tracer is recorded as operation "ptrace" with the tracee's
// profile as target.
#pragma once

#include "ostrand.h"

struct task_struct;

extern "C" {
// 0 when `tracer` (the profile) may trace `tracee` (the profile), else the
// result of checking CAP_SYS_PTRACE for `tracer` (audited).
int ozr_may_ptrace(struct ozr_profile *tracer, struct ozr_profile *tracee);

// The decision between two tasks, recorded unless the tracer is
// unconfined.
int ozr_ptrace(struct task_struct *tracer, struct task_struct *tracee);

// The `ptrace_access_check` hook: the current task traces `child`.
int ostrand_ptrace_access_check(struct task_struct *child, unsigned int mode);
// The `ptrace_traceme` hook: `parent` is to trace the current task.
int ostrand_ptrace_traceme(struct task_struct *parent);
}
