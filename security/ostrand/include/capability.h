// Ostrand's capability mediation: a confined task's capability use is
// limited to its profile's `allow` set, on top of the capability rules.
//
// Denials (and forced audits) are recorded once per processor and profile:
// each processor keeps the last profile that wrote a capability record on
// it and the capabilities already recorded for it.  A record for another
// profile starts the set afresh.  The cache is touched only with
// preemption disabled; its profile reference keeps that profile alive
// until another profile's record on the same processor replaces it.
#pragma once

#include <tovix/capability.h>
#include <tovix/types.h>

#include "ostrand.h"

struct cred;
struct task_struct;
struct user_namespace;

// One processor's duplicate-suppression state.
struct audit_cache {
    struct ozr_profile *profile; // holds a reference, or NULL
    kernel_cap_t caps;           // recorded for `profile` on this processor
};

extern "C" {
// Capability names as records print them, indexed by number.
extern const char *const ozr_capability_names[CAP_LAST_CAP + 1];

// 0 when `profile` may use `cap`, else -EPERM (0 in complain mode).  With
// `audit` set the decision may be recorded: "AUDIT" for a granted
// capability in the `audit` set or under audit mode "all", "KILLED" in
// kill mode or for the `kill` set, nothing for the `quiet` set unless the
// audit mode is "noquiet" or "all", else "DENIED"/"ALLOWED".
int ozr_capable(struct ozr_profile *profile, int cap, int audit);

// The `capable` hook: the capability rules first, then the profile of
// `cred` when it is confined.
int ostrand_capable(const struct cred *cred, struct user_namespace *ns, int cap, int audit);

// The `capget` hook: the target's sets, with effective and permitted
// narrowed to its profile's `allow` set when it is confined and not in
// complain mode.  Always 0.
int ostrand_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                   kernel_cap_t *permitted);
}
