// Ostrand's task contexts: the one record every credential carries while
// the module is active, the two readings of the current profile, and the
// credential changes that move a task to another profile.
//
// A context is owned by its credential and changes only on a credential
// not yet committed: prepare_creds, change, commit_creds.  Each profile
// pointer in it holds a reference, taken before the old one is dropped.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "include/context.h"
#include "include/ostrand.h"
#include "include/policy.h"

namespace {

// Replaces a counted pointer: the new reference first, then the old one
// dropped (they may be the same profile).
void swap_ref(struct ozr_profile **slot, struct ozr_profile *profile)
{
    struct ozr_profile *old = *slot;
    *slot = ozr_get_profile(profile);
    ozr_put_profile(old);
}

// Hat and pending-exec state that means nothing outside the profile and
// namespace it was set up in.
void clear_transition(struct ozr_task_cxt *cxt)
{
    swap_ref(&cxt->onexec, nullptr);
    swap_ref(&cxt->previous, nullptr);
    cxt->token = 0;
}

} // namespace

extern "C" {

struct ozr_task_cxt *ozr_alloc_task_context(gfp_t gfp)
{
    return static_cast<struct ozr_task_cxt *>(kzalloc(sizeof(struct ozr_task_cxt), gfp));
}

void ozr_free_task_context(struct ozr_task_cxt *cxt)
{
    if (!cxt)
        return;
    ozr_put_profile(cxt->profile);
    ozr_put_profile(cxt->previous);
    ozr_put_profile(cxt->onexec);
    memset(cxt, 0, sizeof(*cxt));
    kfree(cxt);
}

void ozr_dup_task_context(struct ozr_task_cxt *new_cxt, const struct ozr_task_cxt *old)
{
    *new_cxt = *old;
    ozr_get_profile(new_cxt->profile);
    ozr_get_profile(new_cxt->previous);
    ozr_get_profile(new_cxt->onexec);
}

struct ozr_profile *ozr_cred_profile(const struct cred *cred)
{
    return ozr_cred_cxt(cred)->profile;
}

struct ozr_profile *ozr_get_task_profile(struct task_struct *task)
{
    rcu_read_lock();
    struct ozr_profile *p = ozr_get_profile(ozr_cred_profile(__task_cred(task)));
    rcu_read_unlock();
    return p;
}

struct ozr_profile *ozr_newest_profile(struct ozr_profile *profile)
{
    if (!profile)
        return nullptr;
    if (!(READ_ONCE(profile->flags) & PFLAG_INVALID))
        return ozr_get_profile(profile);
    // The replacement may itself be replaced, and freed, while we look:
    // only a profile whose count is not yet zero is taken.
    struct ozr_profile *newest;
    rcu_read_lock();
    do {
        newest = rcu_dereference(profile->replacedby->profile);
    } while (newest && !kref_get_unless_zero(&newest->count));
    rcu_read_unlock();
    return newest;
}

struct ozr_profile *__ozr_current_profile(void)
{
    return ozr_cred_profile(current_cred());
}

struct ozr_profile *ozr_current_profile(void)
{
    struct ozr_profile *profile = __ozr_current_profile();
    if (!(READ_ONCE(profile->flags) & PFLAG_INVALID))
        return profile;
    // Credentials borrowed for the moment (override_creds) cannot be
    // replaced: such a caller reads the profile as it is.
    struct task_struct *task = get_current();
    if (task->cred != task->real_cred)
        return profile;
    struct ozr_profile *newest = ozr_newest_profile(profile);
    // Without a successor, or without memory for new credentials, the
    // task stays where it is until the next reading.
    if (newest && ozr_replace_current_profile(newest) == 0) {
        ozr_put_profile(newest);
        return __ozr_current_profile();
    }
    ozr_put_profile(newest);
    return profile;
}

int ozr_replace_current_profile(struct ozr_profile *profile)
{
    struct ozr_task_cxt *cur = ozr_cred_cxt(current_cred());
    if (cur->profile == profile)
        return 0;
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    struct ozr_task_cxt *cxt = ozr_cred_cxt(new_cred);
    if (unconfined(profile) || cxt->profile->ns != profile->ns)
        clear_transition(cxt);
    swap_ref(&cxt->profile, profile);
    commit_creds(new_cred);
    return 0;
}

int ozr_set_current_onexec(struct ozr_profile *profile)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    swap_ref(&ozr_cred_cxt(new_cred)->onexec, profile);
    commit_creds(new_cred);
    return 0;
}

// ---------------------------------------------------------------- hooks

int ostrand_cred_alloc_blank(struct cred *cred, gfp_t gfp)
{
    struct ozr_task_cxt *cxt = ozr_alloc_task_context(gfp);
    if (!cxt)
        return -ENOMEM;
    cred->security = cxt;
    return 0;
}

void ostrand_cred_free(struct cred *cred)
{
    ozr_free_task_context(ozr_cred_cxt(cred));
    cred->security = nullptr;
}

int ostrand_cred_prepare(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    struct ozr_task_cxt *cxt = ozr_alloc_task_context(gfp);
    if (!cxt)
        return -ENOMEM;
    ozr_dup_task_context(cxt, ozr_cred_cxt(old));
    new_cred->security = cxt;
    return 0;
}

void ostrand_cred_transfer(struct cred *new_cred, const struct cred *old)
{
    struct ozr_task_cxt *cxt = ozr_cred_cxt(new_cred);
    // The blank context it overwrites may already hold references.
    struct ozr_task_cxt stale = *cxt;
    ozr_dup_task_context(cxt, ozr_cred_cxt(old));
    ozr_put_profile(stale.profile);
    ozr_put_profile(stale.previous);
    ozr_put_profile(stale.onexec);
}

} // extern "C"
