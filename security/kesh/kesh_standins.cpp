// Weak stand-ins for the capability rules that Kesh asks first; the
// framework's rules replace them.  They decide as the default rules do, so
// that Kesh's own decisions can be checked on top of them.
#include "kesh_standins.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/securebits.h>

extern "C" {

// Same namespace and a permitted set that covers the child's, or
// CAP_SYS_PTRACE over the child's namespace.
__attribute__((weak)) int cap_ptrace_access_check(struct task_struct *child, unsigned int)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = current_cred();
    const struct cred *child_cred = __task_cred(child);
    if (!(cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted)) &&
        !ns_capable(child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

// The same with the roles exchanged: the parent must cover the caller.
__attribute__((weak)) int cap_ptrace_traceme(struct task_struct *parent)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *cred = __task_cred(parent);
    const struct cred *child_cred = current_cred();
    if (!(cred->user_ns == child_cred->user_ns && cap_issubset(child_cred->cap_permitted, cred->cap_permitted)) &&
        !has_ns_capability(parent, child_cred->user_ns, CAP_SYS_PTRACE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

// The secure bits, the keep-capabilities bit and the bounding set; every
// other option is -ENOSYS.
__attribute__((weak)) int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long,
                                         unsigned long)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();
    long error;

    switch (option) {
    case PR_CAPBSET_READ:
        error = arg2 > CAP_LAST_CAP ? -EINVAL : cap_raised(new_cred->cap_bset, (int)arg2) ? 1 : 0;
        break;
    case PR_CAPBSET_DROP:
        if (!ns_capable(current_user_ns(), CAP_SETPCAP)) {
            error = -EPERM;
            break;
        }
        if (arg2 > CAP_LAST_CAP) {
            error = -EINVAL;
            break;
        }
        cap_lower(new_cred->cap_bset, (int)arg2);
        return commit_creds(new_cred);
    case PR_GET_SECUREBITS:
        error = old->securebits;
        break;
    case PR_SET_SECUREBITS:
        if ((((old->securebits & SECURE_ALL_LOCKS) >> 1) & (old->securebits ^ arg2)) ||
            (old->securebits & SECURE_ALL_LOCKS & ~arg2) || (arg2 & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS)) ||
            cap_capable(old, old->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0) {
            error = -EPERM;
            break;
        }
        new_cred->securebits = (unsigned)arg2;
        return commit_creds(new_cred);
    case PR_GET_KEEPCAPS:
        error = (old->securebits & SECURE_KEEP_CAPS) ? 1 : 0;
        break;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1) {
            error = -EINVAL;
            break;
        }
        if (old->securebits & SECURE_KEEP_CAPS_LOCKED) {
            error = -EPERM;
            break;
        }
        if (arg2)
            new_cred->securebits |= SECURE_KEEP_CAPS;
        else
            new_cred->securebits &= ~SECURE_KEEP_CAPS;
        return commit_creds(new_cred);
    default:
        error = -ENOSYS;
        break;
    }
    abort_creds(new_cred);
    return (int)error;
}

} // extern "C"
