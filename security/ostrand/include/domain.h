// Ostrand's domain transitions: which profile confines a task after an
// exec, change_hat into and out of a profile's hats, and change_profile
// now or at the next exec.
//
// Every change of profile is a new set of credentials: prepared, its task
// context modified, then committed (or aborted on a refusal).  Lookups
// take counted references; the attachment search walks the profile lists
// under RCU.  A task inside a hat keeps the profile it came from in
// `previous` and the secret `token` that guards the way back; a wrong
// token is treated as an attack and kills the task.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

#include "ostrand.h"

struct tovix_binprm;

// Bit of the exec record's `unsafe` (beside the framework's TSM_UNSAFE_*
// bits) that marks an exec needing a secure exec: the new profile gets a
// scrubbed environment and AT_SECURE.  The personality bits dropped on a
// change of profile are PER_CLEAR_ON_SETID.
constexpr int OZR_SECURE_EXEC_NEEDED = 0x8000;

extern "C" {
// ---- the exec hooks of the hook table
// Decides the profile after the exec; 0 or a negative error.
int ostrand_bprm_set_creds(struct tovix_binprm *bprm);
// The capability rules' answer when non-zero, else whether the exec was
// marked as needing a secure exec.
int ostrand_bprm_secureexec(struct tovix_binprm *bprm);
// On a change to a confined profile: clears the parent-death signal and
// carries the resource limits over.
void ostrand_bprm_committing_creds(struct tovix_binprm *bprm);
void ostrand_bprm_committed_creds(struct tovix_binprm *bprm);

// ---- change_hat and change_profile
// Enters the first of `count` hats (by name) that is a child of the
// current profile (or of its parent, from inside a hat), or returns from
// the hat with `count` 0.  With `permtest` only the decision is made.
// 0 or a negative error.
int ozr_change_hat(const char *const hats[], int count, u64 token, bool permtest);
// Moves to profile `hname` of namespace `ns_name` (either may be NULL, not
// both), at once or, with `onexec`, at the next exec.
int ozr_change_profile(const char *ns_name, const char *hname, bool onexec, bool permtest);

// Task-context updates behind change_hat.  Entering a hat saves the
// current profile and `token` (or, from a sibling hat, checks `token`);
// -EACCES on a wrong token, -ENOMEM without credentials.
int ozr_set_current_hat(struct ozr_profile *profile, u64 token);
// Back to the saved profile; -EACCES on a wrong token, 0 with none saved.
int ozr_restore_previous_profile(u64 token);

// The profile of `list` that attaches to the executable `name`: the
// matching attachment automaton with the largest xmatch_len, else a
// profile named exactly `name`.  A counted reference or NULL.  Null
// profiles never attach.
struct ozr_profile *find_attach(struct list_head *list, const char *name);
}
