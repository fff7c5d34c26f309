// The identity system calls that read: user and group ids (32- and 16-bit
// forms), the saved ids and the supplementary groups; and installing a
// group list.  Ids cross the user boundary in the caller's user namespace;
// an id with no mapping there shows as the overflow id.
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/group_info.h>
#include <tovix/uaccess.h>
#include <tovix/user_namespace.h>

namespace {

template <typename T> int put_id(T value, T __user *dst)
{
    return copy_to_user(dst, &value, sizeof(value)) ? -EFAULT : 0;
}

// Writes three ids in order, stopping at the first that faults.
template <typename T> long put_three(T r, T __user *rp, T e, T __user *ep, T s, T __user *sp)
{
    int ret = put_id(r, rp);
    if (!ret) {
        ret = put_id(e, ep);
        if (!ret)
            ret = put_id(s, sp);
    }
    return ret;
}

template <typename T, typename Conv>
int groups_to_user(T __user *grouplist, const struct group_info *group_info, Conv conv)
{
    for (int i = 0; i < group_info->ngroups; i++) {
        if (put_id(conv(GROUP_AT(group_info, i)), grouplist + i))
            return -EFAULT;
    }
    return 0;
}

template <typename T, typename Conv> long getgroups_common(int gidsetsize, T __user *grouplist, Conv conv)
{
    if (gidsetsize < 0)
        return -EINVAL;
    const struct group_info *gi = current_cred()->group_info;
    int i = gi->ngroups;
    if (gidsetsize) {
        if (i > gidsetsize)
            return -EINVAL;
        if (groups_to_user(grouplist, gi, conv))
            return -EFAULT;
    }
    return i;
}

} // namespace

extern "C" {

void set_groups(struct cred *new_cred, struct group_info *group_info)
{
    put_group_info(new_cred->group_info);
    groups_sort(group_info);
    get_group_info(group_info);
    new_cred->group_info = group_info;
}

int set_current_groups(struct group_info *group_info)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;
    set_groups(new_cred, group_info);
    return commit_creds(new_cred);
}

long sys_getuid(void) { return from_kuid_munged(current_user_ns(), current_uid()); }
long sys_geteuid(void) { return from_kuid_munged(current_user_ns(), current_euid()); }
long sys_getgid(void) { return from_kgid_munged(current_user_ns(), current_gid()); }
long sys_getegid(void) { return from_kgid_munged(current_user_ns(), current_egid()); }

long sys_getuid16(void) { return high2lowuid(from_kuid_munged(current_user_ns(), current_uid())); }
long sys_geteuid16(void) { return high2lowuid(from_kuid_munged(current_user_ns(), current_euid())); }
long sys_getgid16(void) { return high2lowgid(from_kgid_munged(current_user_ns(), current_gid())); }
long sys_getegid16(void) { return high2lowgid(from_kgid_munged(current_user_ns(), current_egid())); }

long sys_getresuid(uid_t __user *ruidp, uid_t __user *euidp, uid_t __user *suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    return put_three(from_kuid_munged(ns, cred->uid), ruidp, from_kuid_munged(ns, cred->euid), euidp,
                     from_kuid_munged(ns, cred->suid), suidp);
}

long sys_getresgid(gid_t __user *rgidp, gid_t __user *egidp, gid_t __user *sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    return put_three(from_kgid_munged(ns, cred->gid), rgidp, from_kgid_munged(ns, cred->egid), egidp,
                     from_kgid_munged(ns, cred->sgid), sgidp);
}

long sys_getresuid16(old_uid_t __user *ruidp, old_uid_t __user *euidp, old_uid_t __user *suidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    return put_three(high2lowuid(from_kuid_munged(ns, cred->uid)), ruidp,
                     high2lowuid(from_kuid_munged(ns, cred->euid)), euidp,
                     high2lowuid(from_kuid_munged(ns, cred->suid)), suidp);
}

long sys_getresgid16(old_gid_t __user *rgidp, old_gid_t __user *egidp, old_gid_t __user *sgidp)
{
    const struct cred *cred = current_cred();
    struct user_namespace *ns = cred->user_ns;
    return put_three(high2lowgid(from_kgid_munged(ns, cred->gid)), rgidp,
                     high2lowgid(from_kgid_munged(ns, cred->egid)), egidp,
                     high2lowgid(from_kgid_munged(ns, cred->sgid)), sgidp);
}

long sys_getgroups(int gidsetsize, gid_t __user *grouplist)
{
    struct user_namespace *ns = current_user_ns();
    return getgroups_common(gidsetsize, grouplist, [ns](kgid_t g) { return from_kgid_munged(ns, g); });
}

long sys_getgroups16(int gidsetsize, old_gid_t __user *grouplist)
{
    struct user_namespace *ns = current_user_ns();
    return getgroups_common(gidsetsize, grouplist,
                            [ns](kgid_t g) { return high2lowgid(from_kgid_munged(ns, g)); });
}

} // extern "C"
