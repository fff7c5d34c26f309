// The identity system calls that change: user and group ids (real,
// effective, saved and file-system; 32- and 16-bit forms) and the
// supplementary groups.
//
// Every call works the same way: map the arguments from the caller's user
// namespace (-1 leaves an id alone; anything else that does not map is
// -EINVAL), copy the credentials, check the request against the old ones,
// edit the copy, let the security framework fix up the capabilities after
// a change of user ids, and install it.  A refusal throws the copy away,
// so a failed call changes nothing.  Privilege is CAP_SETUID (CAP_SETGID)
// in the old credentials' namespace.
#include <tovix/security.h>

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/sched.h>
#include <tovix/sched_signal.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/limits.h>
#include <uapi/tovix/resource.h>

namespace {

bool setuid_capable(const struct cred *old) { return ns_capable(old->user_ns, CAP_SETUID); }
bool setgid_capable(const struct cred *old) { return ns_capable(old->user_ns, CAP_SETGID); }

// Moves the prepared credentials to the accounting record of their new
// real uid.  A user already at the caller's process limit is let through
// here; exec refuses it later (the task flag says so).
int set_user(struct cred *new_cred)
{
    struct user_struct *new_user = alloc_uid(new_cred->uid);
    if (!new_user)
        return -EAGAIN;
    if ((unsigned long)atomic_read(&new_user->processes) >= rlimit(RLIMIT_NPROC) && new_user != &root_user)
        current->flags |= PF_NPROC_EXCEEDED;
    else
        current->flags &= ~PF_NPROC_EXCEEDED;
    free_uid(new_cred->user);
    new_cred->user = new_user;
    return 0;
}

// The argument did not name an id (-1), or names one that maps.
bool uid_arg_ok(uid_t arg, kuid_t k) { return arg == (uid_t)-1 || uid_valid(k); }
bool gid_arg_ok(gid_t arg, kgid_t k) { return arg == (gid_t)-1 || gid_valid(k); }

// Installs a copy that passed its checks, or throws it away.
long finish(struct cred *new_cred, long retval)
{
    if (retval < 0) {
        abort_creds(new_cred);
        return retval;
    }
    return commit_creds(new_cred);
}

// Fills a new group list from the user's array, element type T, mapping
// each gid through the caller's namespace.
template <typename T, typename Widen>
int groups_from_user(struct group_info *group_info, const T __user *grouplist, Widen widen)
{
    struct user_namespace *ns = current_user_ns();
    for (int i = 0; i < group_info->ngroups; i++) {
        T gid;
        if (get_user(gid, grouplist + i))
            return -EFAULT;
        kgid_t kgid = make_kgid(ns, widen(gid));
        if (!gid_valid(kgid))
            return -EINVAL;
        GROUP_AT(group_info, i) = kgid;
    }
    return 0;
}

template <typename T, typename Widen> long setgroups_common(int gidsetsize, const T __user *grouplist, Widen widen)
{
    if (!ns_capable(current_user_ns(), CAP_SETGID))
        return -EPERM;
    // Unsigned, so a negative size is too large as well.
    if ((unsigned)gidsetsize > NGROUPS_MAX)
        return -EINVAL;
    struct group_info *group_info = groups_alloc(gidsetsize);
    if (!group_info)
        return -ENOMEM;
    long retval = groups_from_user(group_info, grouplist, widen);
    if (!retval)
        retval = set_current_groups(group_info);
    put_group_info(group_info);
    return retval;
}

} // namespace

extern "C" {

long sys_setreuid(uid_t ruid, uid_t euid)
{
    struct user_namespace *ns = current_user_ns();
    kuid_t kruid = make_kuid(ns, ruid);
    kuid_t keuid = make_kuid(ns, euid);
    if (!uid_arg_ok(ruid, kruid) || !uid_arg_ok(euid, keuid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    if (ruid != (uid_t)-1) {
        new_cred->uid = kruid;
        if (!uid_eq(old->uid, kruid) && !uid_eq(old->euid, kruid) && !setuid_capable(old))
            return finish(new_cred, -EPERM);
    }
    if (euid != (uid_t)-1) {
        new_cred->euid = keuid;
        if (!uid_eq(old->uid, keuid) && !uid_eq(old->euid, keuid) && !uid_eq(old->suid, keuid) &&
            !setuid_capable(old))
            return finish(new_cred, -EPERM);
    }
    if (!uid_eq(new_cred->uid, old->uid)) {
        int retval = set_user(new_cred);
        if (retval < 0)
            return finish(new_cred, retval);
    }
    // The saved uid follows a new effective uid unless only the effective
    // uid moved back to the real one.
    if (ruid != (uid_t)-1 || (euid != (uid_t)-1 && !uid_eq(keuid, old->uid)))
        new_cred->suid = new_cred->euid;
    new_cred->fsuid = new_cred->euid;
    return finish(new_cred, security_task_fix_setuid(new_cred, old, TSM_SETID_RE));
}

long sys_setuid(uid_t uid)
{
    kuid_t kuid = make_kuid(current_user_ns(), uid);
    if (!uid_valid(kuid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    if (setuid_capable(old)) {
        new_cred->uid = new_cred->suid = kuid;
        if (!uid_eq(kuid, old->uid)) {
            int retval = set_user(new_cred);
            if (retval < 0)
                return finish(new_cred, retval);
        }
    } else if (!uid_eq(kuid, old->uid) && !uid_eq(kuid, old->suid)) {
        return finish(new_cred, -EPERM);
    }
    new_cred->euid = new_cred->fsuid = kuid;
    return finish(new_cred, security_task_fix_setuid(new_cred, old, TSM_SETID_ID));
}

long sys_setresuid(uid_t ruid, uid_t euid, uid_t suid)
{
    struct user_namespace *ns = current_user_ns();
    kuid_t kruid = make_kuid(ns, ruid);
    kuid_t keuid = make_kuid(ns, euid);
    kuid_t ksuid = make_kuid(ns, suid);
    if (!uid_arg_ok(ruid, kruid) || !uid_arg_ok(euid, keuid) || !uid_arg_ok(suid, ksuid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    // Without privilege each id may only take a value the task already has.
    auto held = [old](kuid_t k) {
        return uid_eq(k, old->uid) || uid_eq(k, old->euid) || uid_eq(k, old->suid);
    };
    if (!setuid_capable(old) && ((ruid != (uid_t)-1 && !held(kruid)) || (euid != (uid_t)-1 && !held(keuid)) ||
                                 (suid != (uid_t)-1 && !held(ksuid))))
        return finish(new_cred, -EPERM);

    if (ruid != (uid_t)-1) {
        new_cred->uid = kruid;
        if (!uid_eq(kruid, old->uid)) {
            int retval = set_user(new_cred);
            if (retval < 0)
                return finish(new_cred, retval);
        }
    }
    if (euid != (uid_t)-1)
        new_cred->euid = keuid;
    if (suid != (uid_t)-1)
        new_cred->suid = ksuid;
    new_cred->fsuid = new_cred->euid;
    return finish(new_cred, security_task_fix_setuid(new_cred, old, TSM_SETID_RES));
}

// Answers the old file-system uid whatever happens, so a caller cannot
// tell a refusal from a change except by asking again.
long sys_setfsuid(uid_t uid)
{
    const struct cred *old = current_cred();
    uid_t old_fsuid = from_kuid_munged(old->user_ns, old->fsuid);
    kuid_t kuid = make_kuid(old->user_ns, uid);
    if (!uid_valid(kuid))
        return old_fsuid;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsuid;
    if ((uid_eq(kuid, old->uid) || uid_eq(kuid, old->euid) || uid_eq(kuid, old->suid) ||
         uid_eq(kuid, old->fsuid) || setuid_capable(old)) &&
        !uid_eq(kuid, old->fsuid)) {
        new_cred->fsuid = kuid;
        if (security_task_fix_setuid(new_cred, old, TSM_SETID_FS) == 0) {
            commit_creds(new_cred);
            return old_fsuid;
        }
    }
    abort_creds(new_cred);
    return old_fsuid;
}

long sys_setregid(gid_t rgid, gid_t egid)
{
    struct user_namespace *ns = current_user_ns();
    kgid_t krgid = make_kgid(ns, rgid);
    kgid_t kegid = make_kgid(ns, egid);
    if (!gid_arg_ok(rgid, krgid) || !gid_arg_ok(egid, kegid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    if (rgid != (gid_t)-1) {
        new_cred->gid = krgid;
        if (!gid_eq(old->gid, krgid) && !gid_eq(old->egid, krgid) && !setgid_capable(old))
            return finish(new_cred, -EPERM);
    }
    if (egid != (gid_t)-1) {
        new_cred->egid = kegid;
        if (!gid_eq(old->gid, kegid) && !gid_eq(old->egid, kegid) && !gid_eq(old->sgid, kegid) &&
            !setgid_capable(old))
            return finish(new_cred, -EPERM);
    }
    if (rgid != (gid_t)-1 || (egid != (gid_t)-1 && !gid_eq(kegid, old->gid)))
        new_cred->sgid = new_cred->egid;
    new_cred->fsgid = new_cred->egid;
    return commit_creds(new_cred);
}

long sys_setgid(gid_t gid)
{
    kgid_t kgid = make_kgid(current_user_ns(), gid);
    if (!gid_valid(kgid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    if (setgid_capable(old))
        new_cred->gid = new_cred->egid = new_cred->sgid = new_cred->fsgid = kgid;
    else if (gid_eq(kgid, old->gid) || gid_eq(kgid, old->sgid))
        new_cred->egid = new_cred->fsgid = kgid;
    else
        return finish(new_cred, -EPERM);
    return commit_creds(new_cred);
}

long sys_setresgid(gid_t rgid, gid_t egid, gid_t sgid)
{
    struct user_namespace *ns = current_user_ns();
    kgid_t krgid = make_kgid(ns, rgid);
    kgid_t kegid = make_kgid(ns, egid);
    kgid_t ksgid = make_kgid(ns, sgid);
    if (!gid_arg_ok(rgid, krgid) || !gid_arg_ok(egid, kegid) || !gid_arg_ok(sgid, ksgid))
        return -EINVAL;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    const struct cred *old = current_cred();

    auto held = [old](kgid_t k) {
        return gid_eq(k, old->gid) || gid_eq(k, old->egid) || gid_eq(k, old->sgid);
    };
    if (!setgid_capable(old) && ((rgid != (gid_t)-1 && !held(krgid)) || (egid != (gid_t)-1 && !held(kegid)) ||
                                 (sgid != (gid_t)-1 && !held(ksgid))))
        return finish(new_cred, -EPERM);

    if (rgid != (gid_t)-1)
        new_cred->gid = krgid;
    if (egid != (gid_t)-1)
        new_cred->egid = kegid;
    if (sgid != (gid_t)-1)
        new_cred->sgid = ksgid;
    new_cred->fsgid = new_cred->egid;
    return commit_creds(new_cred);
}

long sys_setfsgid(gid_t gid)
{
    const struct cred *old = current_cred();
    gid_t old_fsgid = from_kgid_munged(old->user_ns, old->fsgid);
    kgid_t kgid = make_kgid(old->user_ns, gid);
    if (!gid_valid(kgid))
        return old_fsgid;

    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return old_fsgid;
    if ((gid_eq(kgid, old->gid) || gid_eq(kgid, old->egid) || gid_eq(kgid, old->sgid) ||
         gid_eq(kgid, old->fsgid) || setgid_capable(old)) &&
        !gid_eq(kgid, old->fsgid)) {
        new_cred->fsgid = kgid;
        commit_creds(new_cred);
        return old_fsgid;
    }
    abort_creds(new_cred);
    return old_fsgid;
}

long sys_setgroups(int gidsetsize, gid_t __user *grouplist)
{
    return setgroups_common(gidsetsize, grouplist, [](gid_t g) { return g; });
}

// 16-bit forms: 0xffff means -1 (leave unchanged), other values widen.

long sys_setreuid16(old_uid_t ruid, old_uid_t euid) { return sys_setreuid(low2highuid(ruid), low2highuid(euid)); }
long sys_setuid16(old_uid_t uid) { return sys_setuid(low2highuid(uid)); }
long sys_setresuid16(old_uid_t ruid, old_uid_t euid, old_uid_t suid)
{
    return sys_setresuid(low2highuid(ruid), low2highuid(euid), low2highuid(suid));
}
long sys_setfsuid16(old_uid_t uid) { return sys_setfsuid(low2highuid(uid)); }

long sys_setregid16(old_gid_t rgid, old_gid_t egid) { return sys_setregid(low2highgid(rgid), low2highgid(egid)); }
long sys_setgid16(old_gid_t gid) { return sys_setgid(low2highgid(gid)); }
long sys_setresgid16(old_gid_t rgid, old_gid_t egid, old_gid_t sgid)
{
    return sys_setresgid(low2highgid(rgid), low2highgid(egid), low2highgid(sgid));
}
long sys_setfsgid16(old_gid_t gid) { return sys_setfsgid(low2highgid(gid)); }

// 0xffff becomes -1, which maps to nothing: -EINVAL.
long sys_setgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
    return setgroups_common(gidsetsize, grouplist, [](old_gid_t g) { return low2highgid(g); });
}

} // extern "C"
