// Ostrand's task context: the profile a credential is confined by, and the
// transitional state of hats and pending exec changes.
//
// Every credential carries one ozr_task_cxt once the module is active
// (the credential hooks guarantee it); each non-NULL profile pointer in it
// holds a reference.  Credentials are immutable once committed, so a
// context changes only through prepare_creds, a change, commit_creds.
//
// The current profile has two readings.  The plain one returns the
// credential's profile as it is.  The refreshing one first moves a task
// whose profile was replaced or removed (PFLAG_INVALID) to the newest
// profile of the same identity, committing new credentials: it may sleep
// and must not be used under a spinlock or inside an RCU read section.
// A task running on borrowed credentials (override_creds) cannot commit
// new ones: its refreshing reading is the plain one.
// Neither hands out a reference; the credential keeps the profile alive
// until the task changes it.
#pragma once

#include <tovix/cred.h>
#include <tovix/gfp.h>
#include <tovix/types.h>

#include "ostrand.h"
#include "params.h"

struct task_struct;

struct ozr_task_cxt {
    struct ozr_profile *profile;  // never NULL once set
    struct ozr_profile *onexec;   // profile of the next exec, or NULL
    struct ozr_profile *previous; // to return to from a hat, or NULL
    u64 token;                    // guards the return from a hat
};

extern "C" {
// A zeroed context, or NULL.
struct ozr_task_cxt *ozr_alloc_task_context(gfp_t gfp);
// Drops the context's references and frees it; NULL is ignored.
void ozr_free_task_context(struct ozr_task_cxt *cxt);
// Copies every field of `old` into `new_cxt`, a reference on each profile.
void ozr_dup_task_context(struct ozr_task_cxt *new_cxt, const struct ozr_task_cxt *old);

// A counted reference on the profile of `task`'s real credential.
struct ozr_profile *ozr_get_task_profile(struct task_struct *task);
// The confining profile of `cred` (no reference).
struct ozr_profile *ozr_cred_profile(const struct cred *cred);

// The newest profile of `profile`'s identity, counted: `profile` itself
// (a new reference) unless it is PFLAG_INVALID.
struct ozr_profile *ozr_newest_profile(struct ozr_profile *profile);

// The current task's profile: plain and refreshing readings.
struct ozr_profile *__ozr_current_profile(void);
struct ozr_profile *ozr_current_profile(void);

// Confines the current task by `profile`; leaving for unconfined or for
// another namespace clears the hat and onexec state.  0 or -ENOMEM.
int ozr_replace_current_profile(struct ozr_profile *profile);
// The profile of the current task's next exec (NULL: none).  0 or -ENOMEM.
int ozr_set_current_onexec(struct ozr_profile *profile);

// The credential hooks.
int ostrand_cred_alloc_blank(struct cred *cred, gfp_t gfp);
void ostrand_cred_free(struct cred *cred);
int ostrand_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp);
void ostrand_cred_transfer(struct cred *new_cred, const struct cred *old);

// Security identifiers: a counter from 1; freeing does nothing.
u32 ozr_alloc_sid(void);
void ozr_free_sid(u32 sid);
}

// The context of a credential.
static inline struct ozr_task_cxt *ozr_cred_cxt(const struct cred *cred)
{
    return static_cast<struct ozr_task_cxt *>(cred->security);
}

// Mode tests: the global mode and the profile's own, the global audit
// mode unless it is "normal".
static inline bool unconfined(const struct ozr_profile *p) { return p->mode == OSTRAND_UNCONFINED; }
static inline bool COMPLAIN_MODE(const struct ozr_profile *p)
{
    return ostrand_g_profile_mode == OSTRAND_COMPLAIN || p->mode == OSTRAND_COMPLAIN;
}
static inline bool KILL_MODE(const struct ozr_profile *p)
{
    return ostrand_g_profile_mode == OSTRAND_KILL || p->mode == OSTRAND_KILL;
}
static inline int AUDIT_MODE(const struct ozr_profile *p)
{
    return ostrand_g_audit != AUDIT_NORMAL ? ostrand_g_audit : static_cast<int>(p->audit);
}
