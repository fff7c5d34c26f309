// The capability rules: the default table's capability slots, which the
// major modules also call to keep the same rules.  Whether credentials
// hold a capability, what capget and capset may do, the credentials an
// exec computes from file capabilities and set-user-ID root, how
// capabilities follow changes of user ids, the prctl controls of the
// secure bits and the bounding set, the commit charge's privilege, and the
// lowest address an unprivileged task may map.
//
// Other tasks' credentials are read under RCU; changes are made on a
// prepared copy that is committed or thrown away.
#include <tovix/auditsc.h>
#include <tovix/binfmts.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mman.h>
#include <tovix/mount.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/capability.h>
#include <uapi/tovix/personality.h>
#include <uapi/tovix/prctl.h>
#include <uapi/tovix/securebits.h>
#include <uapi/tovix/xattr.h>

namespace {

// The capabilities of file access, raised and dropped with the
// file-system user id: CHOWN, DAC_OVERRIDE, DAC_READ_SEARCH, FOWNER,
// FSETID, TOVIX_IMMUTABLE, MKNOD and MAC_OVERRIDE.
constexpr kernel_cap_t CAP_FS_SET = {{0x0800021f, 0x00000001}};

kernel_cap_t cap_combine(kernel_cap_t a, kernel_cap_t b)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        a.cap[i] |= b.cap[i];
    return a;
}

kernel_cap_t cap_intersect(kernel_cap_t a, kernel_cap_t b)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        a.cap[i] &= b.cap[i];
    return a;
}

kernel_cap_t cap_drop(kernel_cap_t a, kernel_cap_t drop)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        a.cap[i] &= ~drop.cap[i];
    return a;
}

bool cap_isclear(kernel_cap_t c)
{
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++)
        if (c.cap[i])
            return false;
    return true;
}

// A secure bit of the current task's credentials (not of new ones being
// built).
bool issecure(unsigned int bit) { return current_cred()->securebits & bit; }

// The attribute is little-endian, like both machines this code runs on.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
inline u32 le32_to_cpu(u32 v) { return v; }

// Once per boot: a set-user-ID root program with file capabilities gets
// only those.
bool warned_setuid_and_fcaps;

void bprm_clear_caps(struct tovix_binprm *bprm)
{
    bprm->cred->cap_permitted = CAP_EMPTY_SET;
    bprm->cap_effective = false;
}

// The new permitted set from the file's sets, through the new bounding and
// inheritable sets.  A file that asks for its capabilities to be
// effective fails the exec when it cannot have all of them; otherwise the
// program gets what it can.
int bprm_caps_from_vfs_caps(const struct cpu_vfs_cap_data *caps, struct tovix_binprm *bprm, bool *effective,
                            bool *has_cap)
{
    struct cred *new_cred = bprm->cred;
    *effective = caps->magic_etc & VFS_CAP_FLAGS_EFFECTIVE;
    if (caps->magic_etc & VFS_CAP_REVISION_MASK)
        *has_cap = true;
    int ret = 0;
    for (unsigned i = 0; i < _KERNEL_CAPABILITY_U32S; i++) {
        u32 permitted = caps->permitted.cap[i];
        u32 inheritable = caps->inheritable.cap[i];
        new_cred->cap_permitted.cap[i] =
            (new_cred->cap_bset.cap[i] & permitted) | (new_cred->cap_inheritable.cap[i] & inheritable);
        if (permitted & ~new_cred->cap_permitted.cap[i])
            ret = -EPERM;
    }
    return *effective ? ret : 0;
}

// The executed file's capabilities, unless file capabilities are off or
// its mount ignores set-id bits.
int get_file_caps(struct tovix_binprm *bprm, bool *effective, bool *has_cap)
{
    bprm_clear_caps(bprm);
    if (!file_caps_enabled)
        return 0;
    if (bprm->file->f_path.mnt->mnt_flags & MNTF_NOSUID)
        return 0;

    struct dentry *dentry = dget(bprm->file->f_path.dentry);
    struct cpu_vfs_cap_data vcaps;
    int rc = get_vfs_caps_from_disk(dentry, &vcaps);
    if (rc < 0) {
        if (rc == -EINVAL)
            printk(KERN_NOTICE "%s: get_vfs_caps_from_disk returned %d for %s\n", "get_file_caps", rc,
                   bprm->filename);
        else if (rc == -ENODATA)
            rc = 0;
    } else {
        rc = bprm_caps_from_vfs_caps(&vcaps, bprm, effective, has_cap);
    }
    dput(dentry);
    if (rc)
        bprm_clear_caps(bprm);
    return rc;
}

// Capabilities follow a change of the user ids: leaving every root id
// loses them (unless SECURE_KEEP_CAPS), leaving root as the effective id
// loses the effective set, becoming it raises the permitted set.
void cap_emulate_setxuid(struct cred *new_cred, const struct cred *old)
{
    kuid_t root_uid = make_kuid(old->user_ns, 0);
    if ((uid_eq(old->uid, root_uid) || uid_eq(old->euid, root_uid) || uid_eq(old->suid, root_uid)) &&
        (!uid_eq(new_cred->uid, root_uid) && !uid_eq(new_cred->euid, root_uid) &&
         !uid_eq(new_cred->suid, root_uid)) &&
        !issecure(SECURE_KEEP_CAPS)) {
        new_cred->cap_permitted = CAP_EMPTY_SET;
        new_cred->cap_effective = CAP_EMPTY_SET;
    }
    if (uid_eq(old->euid, root_uid) && !uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = CAP_EMPTY_SET;
    if (!uid_eq(old->euid, root_uid) && uid_eq(new_cred->euid, root_uid))
        new_cred->cap_effective = new_cred->cap_permitted;
}

// The secure-bit changes prctl(PR_SET_SECUREBITS) refuses, in the order
// they are tested.
bool securebits_change_refused(unsigned old, unsigned long want)
{
    // A set lock freezes the bit below it...
    if (((old & SECURE_ALL_LOCKS) >> 1) & (old ^ want))
        return true;
    // ...and itself.
    if (old & SECURE_ALL_LOCKS & ~want)
        return true;
    if (want & ~(unsigned long)(SECURE_ALL_LOCKS | SECURE_ALL_BITS))
        return true;
    return cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0;
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- holding a capability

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

int cap_settime(const struct timespec *, const struct timezone *)
{
    if (!capable(CAP_SYS_TIME))
        return -EPERM;
    return 0;
}

// A tracer holds at least the permitted capabilities of its tracee (in one
// namespace), or CAP_SYS_PTRACE over the tracee's namespace.
int cap_ptrace_access_check(struct task_struct *child, unsigned int)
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

int cap_ptrace_traceme(struct task_struct *parent)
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

int cap_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
               kernel_cap_t *permitted)
{
    rcu_read_lock();
    const struct cred *cred = __task_cred(target);
    *effective = cred->cap_effective;
    *inheritable = cred->cap_inheritable;
    *permitted = cred->cap_permitted;
    rcu_read_unlock();
    return 0;
}

int cap_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
               const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    // Without CAP_SETPCAP only permitted capabilities become inheritable;
    // with it, still only those of the bounding set.
    if (cap_capable(current_cred(), current_cred()->user_ns, CAP_SETPCAP, SECURITY_CAP_AUDIT) != 0 &&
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

// ---------------------------------------------------------------- file capabilities

int get_vfs_caps_from_disk(const struct dentry *dentry, struct cpu_vfs_cap_data *cpu_caps)
{
    memset(cpu_caps, 0, sizeof(*cpu_caps));
    struct inode *inode = dentry->d_inode;
    if (!inode || !inode->i_op || !inode->i_op->getxattr)
        return -ENODATA;

    struct vfs_cap_data caps;
    ssize_t size = inode->i_op->getxattr(const_cast<struct dentry *>(dentry), XATTR_NAME_CAPS, &caps,
                                         XATTR_CAPS_SZ);
    if (size == -ENODATA || size == -EOPNOTSUPP)
        return -ENODATA; // nothing stored, or nowhere to store it
    if (size < 0)
        return (int)size;
    if ((size_t)size < sizeof(caps.magic_etc))
        return -EINVAL;

    u32 magic_etc = le32_to_cpu(caps.magic_etc);
    cpu_caps->magic_etc = magic_etc;
    unsigned tocopy;
    switch (magic_etc & VFS_CAP_REVISION_MASK) {
    case VFS_CAP_REVISION_1:
        if (size != XATTR_CAPS_SZ_1)
            return -EINVAL;
        tocopy = VFS_CAP_U32_1;
        break;
    case VFS_CAP_REVISION_2:
        if (size != XATTR_CAPS_SZ_2)
            return -EINVAL;
        tocopy = VFS_CAP_U32_2;
        break;
    default:
        return -EINVAL;
    }
    for (unsigned i = 0; i < tocopy; i++) {
        cpu_caps->permitted.cap[i] = le32_to_cpu(caps.data[i].permitted);
        cpu_caps->inheritable.cap[i] = le32_to_cpu(caps.data[i].inheritable);
    }
    // Word 1 holds only capabilities 32-37.
    cpu_caps->permitted.cap[1] &= CAP_LAST_U32_VALID_MASK;
    cpu_caps->inheritable.cap[1] &= CAP_LAST_U32_VALID_MASK;
    return 0;
}

int cap_inode_need_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op || !inode->i_op->getxattr)
        return 0;
    return inode->i_op->getxattr(dentry, XATTR_NAME_CAPS, nullptr, 0) > 0;
}

int cap_inode_killpriv(struct dentry *dentry)
{
    struct inode *inode = dentry->d_inode;
    if (!inode->i_op || !inode->i_op->removexattr)
        return 0;
    return inode->i_op->removexattr(dentry, XATTR_NAME_CAPS);
}

// Writing file capabilities needs CAP_SETFCAP, any other security
// attribute CAP_SYS_ADMIN; the other name spaces are not this rule's.
int cap_inode_setxattr(struct dentry *, const char *name, const void *, size_t, int)
{
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

int cap_inode_removexattr(struct dentry *, const char *name)
{
    if (!strcmp(name, XATTR_NAME_CAPS))
        return capable(CAP_SETFCAP) ? 0 : -EPERM;
    if (!strncmp(name, XATTR_SECURITY_PREFIX, XATTR_SECURITY_PREFIX_LEN) && !capable(CAP_SYS_ADMIN))
        return -EPERM;
    return 0;
}

// ---------------------------------------------------------------- exec

int cap_bprm_set_creds(struct tovix_binprm *bprm)
{
    const struct cred *old = current_cred();
    struct cred *new_cred = bprm->cred;
    bool effective = false, has_cap = false;

    int ret = get_file_caps(bprm, &effective, &has_cap);
    if (ret < 0)
        return ret;

    kuid_t root_uid = make_kuid(new_cred->user_ns, 0);
    if (!issecure(SECURE_NOROOT)) {
        if (has_cap && !uid_eq(new_cred->uid, root_uid) && uid_eq(new_cred->euid, root_uid)) {
            // The file's capabilities say what the program needs: root
            // does not add the rest.
            if (!warned_setuid_and_fcaps) {
                warned_setuid_and_fcaps = true;
                printk(KERN_INFO "warning: `%s' has both setuid-root and effective capabilities. Therefore not "
                                 "raising all capabilities.\n",
                       bprm->filename);
            }
        } else {
            if (uid_eq(new_cred->euid, root_uid) || uid_eq(new_cred->uid, root_uid))
                new_cred->cap_permitted = cap_combine(old->cap_bset, old->cap_inheritable);
            if (uid_eq(new_cred->euid, root_uid))
                effective = true;
        }
    }

    bool gains_caps = !cap_issubset(new_cred->cap_permitted, old->cap_permitted);
    if (gains_caps)
        bprm->per_clear |= PER_CLEAR_ON_SETID;

    // A traced exec, or one sharing state with other tasks, may not
    // gain: its ids fall back to the real ones unless the caller could set
    // them anyway, and its capabilities stay those it has.
    if ((!uid_eq(new_cred->euid, old->uid) || !gid_eq(new_cred->egid, old->gid) || gains_caps) &&
        (bprm->unsafe & ~TSM_UNSAFE_PTRACE_CAP)) {
        if (!capable(CAP_SETUID) || (bprm->unsafe & TSM_UNSAFE_NO_NEW_PRIVS)) {
            new_cred->euid = new_cred->uid;
            new_cred->egid = new_cred->gid;
        }
        new_cred->cap_permitted = cap_intersect(new_cred->cap_permitted, old->cap_permitted);
    }

    new_cred->suid = new_cred->fsuid = new_cred->euid;
    new_cred->sgid = new_cred->fsgid = new_cred->egid;

    if (effective)
        new_cred->cap_effective = new_cred->cap_permitted;
    else
        new_cred->cap_effective = CAP_EMPTY_SET;
    bprm->cap_effective = effective;

    // Plain root with every capability is no news; anything else that
    // leaves capabilities effective is logged.
    if (!cap_isclear(new_cred->cap_effective)) {
        if (!cap_issubset(CAP_FULL_SET, new_cred->cap_effective) || !uid_eq(new_cred->euid, root_uid) ||
            !uid_eq(new_cred->uid, root_uid) || issecure(SECURE_NOROOT)) {
            ret = audit_log_bprm_fcaps(bprm, new_cred, old);
            if (ret < 0)
                return ret;
        }
    }

    new_cred->securebits &= ~SECURE_KEEP_CAPS;
    return 0;
}

// Asked with the new credentials installed: whether the program must not
// trust its environment.
int cap_bprm_secureexec(struct tovix_binprm *bprm)
{
    const struct cred *cred = current_cred();
    kuid_t root_uid = make_kuid(cred->user_ns, 0);
    if (!uid_eq(cred->uid, root_uid)) {
        if (bprm->cap_effective)
            return 1;
        if (!cap_isclear(cred->cap_permitted))
            return 1;
    }
    return !uid_eq(cred->euid, cred->uid) || !gid_eq(cred->egid, cred->gid);
}

// ---------------------------------------------------------------- user-id changes

int cap_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
    switch (flags) {
    case TSM_SETID_RE:
    case TSM_SETID_ID:
    case TSM_SETID_RES:
        if (!issecure(SECURE_NO_SETUID_FIXUP))
            cap_emulate_setxuid(new_cred, old);
        return 0;
    case TSM_SETID_FS:
        if (!issecure(SECURE_NO_SETUID_FIXUP)) {
            kuid_t root_uid = make_kuid(old->user_ns, 0);
            if (uid_eq(old->fsuid, root_uid) && !uid_eq(new_cred->fsuid, root_uid))
                new_cred->cap_effective = cap_drop(new_cred->cap_effective, CAP_FS_SET);
            if (!uid_eq(old->fsuid, root_uid) && uid_eq(new_cred->fsuid, root_uid))
                new_cred->cap_effective =
                    cap_combine(new_cred->cap_effective, cap_intersect(new_cred->cap_permitted, CAP_FS_SET));
        }
        return 0;
    default:
        return -EINVAL;
    }
}

// ---------------------------------------------------------------- scheduling

int cap_safe_nice(struct task_struct *p)
{
    int ret = 0;
    rcu_read_lock();
    const struct cred *tcred = __task_cred(p);
    if (!cap_issubset(tcred->cap_permitted, current_cred()->cap_permitted) &&
        !ns_capable(tcred->user_ns, CAP_SYS_NICE))
        ret = -EPERM;
    rcu_read_unlock();
    return ret;
}

int cap_task_setscheduler(struct task_struct *p) { return cap_safe_nice(p); }

int cap_task_setioprio(struct task_struct *p, int) { return cap_safe_nice(p); }

int cap_task_setnice(struct task_struct *p, int) { return cap_safe_nice(p); }

// ---------------------------------------------------------------- prctl

int cap_task_prctl(int option, unsigned long arg2, unsigned long, unsigned long, unsigned long)
{
    struct cred *new_cred = prepare_creds();
    if (!new_cred)
        return -ENOMEM;

    int error;
    switch (option) {
    case PR_CAPBSET_READ:
        error = arg2 > CAP_LAST_CAP ? -EINVAL : cap_raised(new_cred->cap_bset, (int)arg2);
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
    case PR_SET_SECUREBITS:
        if (securebits_change_refused(current_cred()->securebits, arg2)) {
            error = -EPERM;
            break;
        }
        new_cred->securebits = (unsigned)arg2;
        return commit_creds(new_cred);
    case PR_GET_SECUREBITS:
        error = (int)new_cred->securebits;
        break;
    case PR_GET_KEEPCAPS:
        error = issecure(SECURE_KEEP_CAPS);
        break;
    case PR_SET_KEEPCAPS:
        if (arg2 > 1) {
            error = -EINVAL;
            break;
        }
        if (issecure(SECURE_KEEP_CAPS_LOCKED)) {
            error = -EPERM;
            break;
        }
        if (arg2)
            new_cred->securebits |= SECURE_KEEP_CAPS;
        else
            new_cred->securebits &= ~SECURE_KEEP_CAPS;
        return commit_creds(new_cred);
    default:
        // Not a capability option: the prctl call handles it itself.
        error = -ENOSYS;
        break;
    }
    abort_creds(new_cred);
    return error;
}

// ---------------------------------------------------------------- memory

int cap_vm_enough_memory(struct mm_struct *mm, long pages)
{
    int cap_sys_admin = cap_capable(current_cred(), &init_user_ns, CAP_SYS_ADMIN, SECURITY_CAP_NOAUDIT) == 0;
    return __vm_enough_memory(mm, pages, cap_sys_admin);
}

// Mapping below the limit needs CAP_SYS_RAWIO.
int cap_mmap_addr(unsigned long addr)
{
    if (addr >= dac_mmap_min_addr)
        return 0;
    int ret = cap_capable(current_cred(), &init_user_ns, CAP_SYS_RAWIO, SECURITY_CAP_AUDIT);
    if (ret == 0)
        get_current()->flags |= PF_SUPERPRIV;
    return ret;
}

int cap_mmap_file(struct file *, unsigned long, unsigned long, unsigned long) { return 0; }

int cap_netlink_send(struct sock *, struct sk_buff *) { return 0; }

} // extern "C"
