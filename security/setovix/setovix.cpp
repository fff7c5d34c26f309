// SETovix module core: the hook table, start-up and boot options, and the
// checks every hook group shares.
//
// The module runs only when "security=setovix" chose it.  Each hook group
// fills its own slots of setovix_ops (hooks.h) before the table is
// registered; the audit-rule slots are the security server's functions.
// Until a policy is loaded the server allows everything, so the hooks run
// from the first initcall on without refusing anything.
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tsm_audit.h>
#include <uapi/tovix/personality.h>

#include "include/hooks.h"
#include "include/setovix.h"

extern "C" {
int setovix_enabled = 1;
int setovix_enforcing;
int setovix_checkreqprot = 1;
int default_noexec;
struct kmem_cache *stx_inode_cache;
}

namespace {

// Named at start-up; the groups fill the slots.
struct security_operations setovix_ops;

// "enforcing=" and "checkreqprot=": an unsigned decimal; anything else
// leaves the setting as it was.  Always consumed.
int __init enforcing_setup(char *str)
{
    unsigned long v;
    if (!kstrtoul(str, 10, &v))
        setovix_enforcing = v != 0;
    return 1;
}
__setup("enforcing=", enforcing_setup);

int __init checkreqprot_setup(char *str)
{
    unsigned long v;
    if (!kstrtoul(str, 10, &v))
        setovix_checkreqprot = v != 0;
    return 1;
}
__setup("checkreqprot=", checkreqprot_setup);

inline const struct task_security_struct *tsec_of(const struct cred *cred)
{
    return static_cast<const struct task_security_struct *>(cred->security);
}

inline int avc_check(u32 ssid, u32 tsid, u16 tclass, u32 perms, struct common_audit_data *ad)
{
    return avc_has_perm(ssid, tsid, tclass, perms, ad);
}

void install_all(struct security_operations *ops)
{
    setovix_install_sb_hooks(ops);
    setovix_install_inode_hooks(ops);
    setovix_install_file_hooks(ops);
    setovix_install_cred_hooks(ops);
    setovix_install_task_hooks(ops);
    setovix_install_ipc_hooks(ops);
    setovix_install_key_hooks(ops);
    setovix_install_sock_hooks(ops);
    setovix_install_pkt_hooks(ops);
    setovix_install_xfrm_hooks(ops);
    ops->audit_rule_init = setovix_audit_rule_init;
    ops->audit_rule_known = setovix_audit_rule_known;
    ops->audit_rule_match = setovix_audit_rule_match;
    ops->audit_rule_free = setovix_audit_rule_free;
}

} // namespace

// ---------------------------------------------------------------- checks

u32 cred_sid(const struct cred *cred) { return tsec_of(cred)->sid; }

u32 current_sid(void) { return cred_sid(current_cred()); }

u32 task_sid(const struct task_struct *task)
{
    // Only a task itself replaces its objective credentials, so its own
    // need no read-side section (every send and receive asks for them).
    if (task == current)
        return cred_sid(current_real_cred());
    rcu_read_lock();
    u32 sid = cred_sid(__task_cred(const_cast<struct task_struct *>(task)));
    rcu_read_unlock();
    return sid;
}

int current_has_perm(const struct task_struct *tsk, u32 perms)
{
    return avc_check(current_sid(), task_sid(tsk), SECCLASS_PROCESS, perms, nullptr);
}

int task_has_perm(const struct task_struct *t1, const struct task_struct *t2, u32 perms)
{
    return avc_check(task_sid(t1), task_sid(t2), SECCLASS_PROCESS, perms, nullptr);
}

int cred_has_perm(const struct cred *actor, const struct cred *target, u32 perms)
{
    return avc_check(cred_sid(actor), cred_sid(target), SECCLASS_PROCESS, perms, nullptr);
}

int task_has_system(struct task_struct *tsk, u32 perms)
{
    return avc_check(task_sid(tsk), SECINITSID_KERNEL, SECCLASS_SYSTEM, perms, nullptr);
}

int inode_has_perm(const struct cred *cred, struct inode *inode, u32 perms, struct common_audit_data *adp)
{
    if (unlikely(IS_PRIVATE(inode)))
        return 0;
    auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
    return avc_check(cred_sid(cred), isec->sid, isec->sclass, perms, adp);
}

int dentry_has_perm(const struct cred *cred, struct dentry *dentry, u32 av)
{
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_DENTRY;
    ad.u.dentry = dentry;
    return inode_has_perm(cred, dentry->d_inode, av, &ad);
}

int path_has_perm(const struct cred *cred, const struct path *path, u32 av)
{
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = *path;
    return inode_has_perm(cred, path->dentry->d_inode, av, &ad);
}

int file_path_has_perm(const struct cred *cred, struct file *file, u32 av)
{
    return path_has_perm(cred, &file->f_path, av);
}

namespace {

// The checks of file_has_perm that may write a record, with its data; out
// of line, so the quiet path carries none of it.
noinline int file_has_perm_recorded(const struct cred *cred, struct file *file, u32 sid, u32 av)
{
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    struct common_audit_data ad = {};
    ad.type = TSM_AUDIT_DATA_PATH;
    ad.u.path = file->f_path;
    if (sid != fsec->sid) {
        int rc = avc_check(sid, fsec->sid, SECCLASS_FD, FD__USE, &ad);
        if (rc)
            return rc;
    }
    return av ? inode_has_perm(cred, file_inode(file), av, &ad) : 0;
}

} // namespace

int file_has_perm(const struct cred *cred, struct file *file, u32 av)
{
    auto *fsec = static_cast<struct file_security_struct *>(file->f_security);
    u32 sid = cred_sid(cred);
    // Every read and write of a descriptor open_perms did not clear comes
    // here (sockets, for one): grants the cache gives quietly need no
    // record, so its data is made only for the full checks.
    struct inode *inode = file_inode(file);
    auto *isec = static_cast<struct inode_security_struct *>(inode->i_security);
    if ((sid == fsec->sid || avc_allows_quietly(sid, fsec->sid, SECCLASS_FD, FD__USE)) &&
        (!av || IS_PRIVATE(inode) || avc_allows_quietly(sid, isec->sid, isec->sclass, av)))
        return 0;
    return file_has_perm_recorded(cred, file, sid, av);
}

int superblock_has_perm(const struct cred *cred, struct super_block *sb, u32 perms,
                        struct common_audit_data *ad)
{
    auto *sbsec = static_cast<struct superblock_security_struct *>(sb->s_security);
    return avc_check(cred_sid(cred), sbsec->sid, SECCLASS_FILESYSTEM, perms, ad);
}

int cred_has_capability(const struct cred *cred, int cap, int audit)
{
    u16 sclass;
    u32 av;
    if (cap >= 0 && cap < 32) {
        sclass = SECCLASS_CAPABILITY;
        av = 1u << cap;
    } else if (cap >= 32 && cap < 64) {
        sclass = SECCLASS_CAPABILITY2;
        av = 1u << (cap - 32);
    } else {
        pr_err("SETovix:  out of range capability %d\n", cap);
        return -EINVAL;
    }
    u32 sid = cred_sid(cred);
    struct av_decision avd;
    int rc = avc_has_perm_noaudit(sid, sid, sclass, av, 0, &avd);
    if (audit == 1) {
        u32 denied;
        u32 audited = avc_audit_required(av, &avd, rc, 0, &denied);
        if (audited) {
            struct common_audit_data ad = {};
            ad.type = TSM_AUDIT_DATA_CAP;
            ad.u.cap = cap;
            int rc2 = slow_avc_audit(sid, sid, sclass, av, audited, denied, rc, &ad, 0);
            if (rc2)
                return rc2;
        }
    }
    return rc;
}

// ---------------------------------------------------------------- start-up

extern "C" {

int setovix_is_enabled(void) { return setovix_enabled ? 1 : 0; }
EXPORT_SYMBOL(setovix_is_enabled);

void setovix_complete_init(void)
{
    pr_debug("SETovix:  Completing initialization.\n");
    pr_debug("SETovix:  Setting up existing superblocks.\n");
    iterate_supers(delayed_superblock_init, nullptr);
}

int __init setovix_init(void)
{
    strcpy(setovix_ops.name, "setovix");
    if (!security_module_enable(&setovix_ops)) {
        setovix_enabled = 0;
        return 0;
    }
    if (!setovix_enabled) {
        pr_info("SETovix:  Disabled at boot.\n");
        return 0;
    }
    pr_info("SETovix:  Initializing.\n");

    auto *tsec =
        static_cast<struct task_security_struct *>(kzalloc(sizeof(struct task_security_struct), GFP_KERNEL_CTX));
    if (!tsec)
        panic("SETovix:  Failed to initialize initial task.\n");
    tsec->osid = tsec->sid = SECINITSID_KERNEL;
    const_cast<struct cred *>(current->real_cred)->security = tsec;

    default_noexec = !(current->personality & READ_IMPLIES_EXEC);
    stx_inode_cache = kmem_cache_create("setovix_inode_security", sizeof(struct inode_security_struct), 0,
                                        SLAB_PANIC_ON_FAILURE, nullptr);
    avc_init();

    install_all(&setovix_ops);
    if (register_security(&setovix_ops))
        panic("SETovix: Unable to register with kernel.\n");

    if (setovix_enforcing)
        pr_debug("SETovix:  Starting in enforcing mode\n");
    else
        pr_debug("SETovix:  Starting in permissive mode\n");
    return 0;
}

} // extern "C"

security_initcall(setovix_init);
