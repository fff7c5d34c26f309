// The tree of loaded policy: namespaces, their profiles and the profiles'
// children (hats and child profiles), and the installing and removing of
// profiles from a policy stream.
//
// Writers (load, replace, remove, null-profile creation) hold the affected
// namespace's `lock`; creating a namespace holds its parent's lock,
// removing one the parent's and then its own.  Readers walk the lists
// under RCU and take references only on a count that is not yet zero, so
// every lookup here returns a counted reference or NULL.  A replaced or
// removed profile is marked PFLAG_INVALID and its `replacedby` names the
// successor (the namespace's unconfined profile after a removal): holders
// move on at their next refreshing reading.
#pragma once

#include <tovix/types.h>

#include "ostrand.h"

extern "C" {

// The root namespace ("root"), from start-up on; never removed.
extern struct ozr_namespace *root_ns;

// A namespace named prefix "//" name (or name alone without a prefix) with
// its own unconfined profile; NULL when out of memory.  The caller's
// reference is the unconfined profile's.
struct ozr_namespace *alloc_namespace(const char *prefix, const char *name);
// Releases the record once its count is gone (the last put of its
// unconfined profile ends here); callers use ozr_put_namespace.
void free_namespace(struct ozr_namespace *ns);

// Start-up: creates `root_ns` (0 or -ENOMEM); the undo detaches it,
// destroys its tree and drops its reference.
int ozr_alloc_root_ns(void);
void ozr_free_root_ns(void);

// Counted reference on the child of `parent` whose name is `name`, or NULL.
struct ozr_profile *ozr_find_child(struct ozr_profile *parent, const char *name);
// Counted reference on the profile named `hname` ("a//b//c") in `ns`; the
// name "unconfined" finds the namespace's unconfined profile.  NULL if none.
struct ozr_profile *ozr_lookup_profile(struct ozr_namespace *ns, const char *hname);
// Counted reference on the child namespace of `root` called `name` (one
// level), or NULL.
struct ozr_namespace *ozr_find_namespace(struct ozr_namespace *root, const char *name);
// `view` is `curr` or below it.
bool ozr_ns_visible(struct ozr_namespace *curr, struct ozr_namespace *view);
// `view`'s name relative to `curr`: "" for the same namespace, "---" when
// it is not visible from `curr`.
const char *ozr_ns_name(struct ozr_namespace *curr, struct ozr_namespace *view);

// A complain-mode profile without rules, "PARENT//null-N" with N the
// namespace's next null number in hexadecimal, listed under `parent`
// (PFLAG_HAT added when `hat`).  A counted reference, or NULL when out of
// memory.  Takes the parent's namespace lock.
struct ozr_profile *ozr_new_null_profile(struct ozr_profile *parent, int hat);

// May the current task load, replace or remove policy?  A refusal writes
// its record (info "policy_locked" or "not policy admin", -EACCES) against
// operation `op` (an ozr_ops value).
bool ozr_may_manage_policy(int op);

// Installs a policy stream (".load" with noreplace, ".replace" without)
// into the current task's namespace or the one the stream names.  `size`
// on success; a negative error with nothing installed.
ssize_t ozr_replace_profiles(void *data, size_t size, bool noreplace);
// Removes the profile or, for ":ns" / ":ns:", the namespace that the
// NUL-terminated `fqname` names.  `size`, or a negative error.
ssize_t ozr_remove_profiles(char *fqname, size_t size);

// Test images only: profile records freed so far, to show that every
// reference a load or removal took was dropped.
extern atomic_t ozr_profiles_freed;
}

// A namespace's reference is its unconfined profile's.
static inline struct ozr_namespace *ozr_get_namespace(struct ozr_namespace *ns)
{
    if (ns)
        ozr_get_profile(ns->unconfined);
    return ns;
}

// A reference on a profile found without one, unless it is being freed.
static inline struct ozr_profile *ozr_get_profile_not0(struct ozr_profile *p)
{
    if (p && kref_get_unless_zero(&p->count))
        return p;
    return nullptr;
}
