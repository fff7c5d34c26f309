// Weak stand-ins for the security framework's hooks that the credential
// system calls ask; the framework's wrappers replace them.  They answer as
// the default (capability) rules do, which is what the calls meet when no
// security module is loaded.
#include "cred_security_calls.h"

#include "../security/kesh/kesh.h"
#include "../security/kesh/kesh_standins.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/securebits.h>

namespace {

kernel_cap_t cap_combine(const kernel_cap_t a, const kernel_cap_t b)
{
    kernel_cap_t c;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        c.cap[i] = a.cap[i] | b.cap[i];
    return c;
}

// Raised and dropped with the file-system user id.
constexpr kernel_cap_t CAP_FS_SET = {{0x0800021f, 0x00000001}};

} // namespace

extern "C" {

__attribute__((weak)) int security_capget(struct task_struct *target, kernel_cap_t *effective,
                                          kernel_cap_t *inheritable, kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(target);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}

__attribute__((weak)) int security_capset(struct cred *new_cred, const struct cred *old,
                                          const kernel_cap_t *effective, const kernel_cap_t *inheritable,
                                          const kernel_cap_t *permitted)
{
    const struct cred *cred = current_cred();
    if (cap_capable(cred, cred->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0 &&
        !cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_permitted)))
        return -EPERM;
    if (!cap_issubset(*inheritable, cap_combine(old->cap_inheritable, old->cap_bset)))
        return -EPERM;
    if (!cap_issubset(*permitted, old->cap_permitted))
        return -EPERM;
    if (!cap_issubset(*effective, *permitted))
        return -EPERM;
    new_cred->cap_effective = *effective;
    new_cred->cap_inheritable = *inheritable;
    new_cred->cap_permitted = *permitted;
    return 0;
}

__attribute__((weak)) int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
    unsigned securebits = current_cred()->securebits;
    if (flags != TSM_SETID_ID && flags != TSM_SETID_RE && flags != TSM_SETID_RES && flags != TSM_SETID_FS)
        return -EINVAL;
    if (securebits & SECURE_NO_SETUID_FIXUP)
        return 0;
    kuid_t root = make_kuid(old->user_ns, 0);

    if (flags == TSM_SETID_FS) {
        if (uid_eq(old->fsuid, root) && !uid_eq(new_cred->fsuid, root)) {
            for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
                new_cred->cap_effective.cap[i] &= ~CAP_FS_SET.cap[i];
        }
        if (!uid_eq(old->fsuid, root) && uid_eq(new_cred->fsuid, root)) {
            for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
                new_cred->cap_effective.cap[i] |= new_cred->cap_permitted.cap[i] & CAP_FS_SET.cap[i];
        }
        return 0;
    }

    bool old_had_root = uid_eq(old->uid, root) || uid_eq(old->euid, root) || uid_eq(old->suid, root);
    bool new_has_root = uid_eq(new_cred->uid, root) || uid_eq(new_cred->euid, root) || uid_eq(new_cred->suid, root);
    if (old_had_root && !new_has_root && !(securebits & SECURE_KEEP_CAPS)) {
        new_cred->cap_permitted = CAP_EMPTY_SET;
        new_cred->cap_effective = CAP_EMPTY_SET;
    }
    if (uid_eq(old->euid, root) && !uid_eq(new_cred->euid, root))
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (!uid_eq(old->euid, root) && uid_eq(new_cred->euid, root))
        new_cred->cap_effective = new_cred->cap_permitted;
    return 0;
}

// Kesh first; what it leaves (-ENOSYS) goes to the default table's rule.
__attribute__((weak)) int security_task_prctl(int option, unsigned long arg2, unsigned long arg3,
                                              unsigned long arg4, unsigned long arg5)
{
    int rc = kesh_task_prctl(option, arg2, arg3, arg4, arg5);
    if (rc != -ENOSYS)
        return rc;
    return cap_task_prctl(option, arg2, arg3, arg4, arg5);
}

} // extern "C"
