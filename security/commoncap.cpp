// The capability rules: whether credentials hold a capability in a user
// namespace.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>

extern "C" {

// Walks from the target namespace towards the root.  Credentials hold a
// capability in their own namespace when it is in their effective set, and
// hold every capability in a child namespace they own (and so in all its
// descendants); the initial namespace has no ancestor they could live in.
int cap_capable(const struct cred *cred, struct user_namespace *targ_ns, int cap, int)
{
    struct user_namespace *ns = targ_ns;
    for (;;) {
        if (ns == cred->user_ns)
            return cap_raised(cred->cap_effective, cap) ? 0 : -EPERM;
        if (ns == &init_user_ns)
            return -EPERM;
        if (ns->parent == cred->user_ns && uid_eq(ns->owner, cred->euid))
            return 0;
        ns = ns->parent;
    }
}

} // extern "C"
