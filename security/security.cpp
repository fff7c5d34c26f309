// The security framework: the active hook table, its set-up and
// registration, and the wrappers every security decision goes through.
//
// The framework keeps no state beyond the active-table pointer, written
// only during single-threaded start-up.  Wrappers read it without a lock
// and call one slot; a few answer for the kernel's private inodes
// themselves, compute what the slot is asked, or add the permission
// events a listener may refuse.
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/fs.h>
#include <tovix/fsnotify.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/xattr.h>
#include <uapi/tovix/mman.h>
#include <uapi/tovix/personality.h>

#include "../fs/mount.h"

namespace {

// A table with a name and every slot empty.
constexpr struct security_operations empty_table(const char *name)
{
    struct security_operations table{};
    for (int i = 0; i < SECURITY_NAME_MAX && name[i]; i++)
        table.name[i] = name[i];
    return table;
}

} // namespace

extern "C" {
struct security_operations *security_ops;
constinit struct security_operations default_security_ops = empty_table("default");
}

namespace {

// The module "security=" named; no module is chosen without it.
char chosen_tsm[SECURITY_NAME_MAX + 1] __initdata;

// The attributes a module may hand a new inode, and the end mark.
constexpr int MAX_TSM_XATTR = 2;

// The active table.  Test builds check that start-up installed one
// before anything asks.
inline struct security_operations *ops()
{
#if defined(CONFIG_KTEST) || defined(TOVIX_HOST)
    BUG_ON(!security_ops);
#endif
    return security_ops;
}

inline bool private_dentry(const struct dentry *dentry) { return IS_PRIVATE(dentry->d_inode); }

// Rename checks skip the kernel's own inodes on either side.
inline bool private_rename(const struct dentry *old_dentry, const struct dentry *new_dentry)
{
    return private_dentry(old_dentry) || (new_dentry->d_inode && private_dentry(new_dentry));
}

// The protection a mapping really gets: a task whose personality makes
// readable memory executable gets PROT_EXEC with PROT_READ, unless the
// file lies on a mount that forbids executing.
unsigned long mmap_prot(struct file *file, unsigned long prot)
{
    if ((prot & (PROT_READ | PROT_EXEC)) != PROT_READ)
        return prot;
    if (!(get_current()->personality & READ_IMPLIES_EXEC))
        return prot;
    if (file && (file->f_path.mnt->mnt_flags & MNTF_NOEXEC))
        return prot;
    return prot | PROT_EXEC;
}

// Whether the file or its mount listens for the event.
inline bool file_watches(struct file *file, u32 event)
{
    u32 watched = READ_ONCE(file_inode(file)->i_fsnotify_mask);
    if (file->f_path.mnt)
        watched |= READ_ONCE(real_mount(file->f_path.mnt)->mnt_fsnotify_mask);
    return watched & event;
}

// The permission event of an access the table allowed: listeners of the
// parent directory first, then those of the file; either may refuse.
// Out of line: the filter below turns almost every access away first.
noinline int send_perm_event(struct file *file, u32 event, bool parent_watched)
{
    struct path *path = &file->f_path;
    if (parent_watched) {
        int ret = __fsnotify_parent(path, path->dentry, event);
        if (ret)
            return ret;
        if (!file_watches(file, event))
            return 0;
    }
    return fsnotify(file_inode(file), event, path, FSNOTIFY_DATA_PATH, nullptr, 0);
}

// Every read, write and open passes here, inlined into its hook: a write,
// a no-notify file, or a file that neither its parent, itself nor its
// mount watches costs a few loads and no call.
__always_inline int fsnotify_perm(struct file *file, int mask)
{
    if (file->f_mode & FM_NONOTIFY)
        return 0;
    u32 event;
    if (mask & PERM_OPEN)
        event = FSNOTIFY_OPEN_PERM;
    else if (mask & PERM_READ)
        event = FSNOTIFY_ACCESS_PERM;
    else
        return 0;
    struct dentry *dentry = file->f_path.dentry;
    bool parent_watched = dentry && (READ_ONCE(dentry->d_flags) & DFL_PARENT_WATCHED);
    if (!parent_watched && !file_watches(file, event))
        return 0;
    return send_perm_event(file, event, parent_watched);
}

} // namespace

extern "C" {

// ---------------------------------------------------------------- set-up

int __init choose_tsm(char *str)
{
    // A longer value is cut to the name limit, so it names no module.
    strncpy(chosen_tsm, str, SECURITY_NAME_MAX);
    return 1;
}
__setup("security=", choose_tsm);

// The per-slot messages are debug messages: silent until those can be
// switched on.
void __init security_fixup_ops(struct security_operations *table)
{
#define SECURITY_HOOK_FIXUP(ret, hook, params)                                              \
    if (!table->hook) {                                                                     \
        pr_debug("Had to override the " #hook " security operation with the default.\n"); \
        table->hook = cap_##hook;                                                           \
    }
    SECURITY_HOOKS(SECURITY_HOOK_FIXUP)
#undef SECURITY_HOOK_FIXUP
}

int __init security_init(void)
{
    pr_info("Security Framework initialized\n");
    security_fixup_ops(&default_security_ops);
    security_ops = &default_security_ops;

    for (const initcall_t *call = __security_initcall_start; call < __security_initcall_end; call++)
        (*call)();
    return 0;
}

int __init security_module_enable(struct security_operations *table)
{
    return !strcmp(table->name, chosen_tsm);
}

int __init register_security(struct security_operations *table)
{
    if (!table) {
        pr_debug("%s could not verify security_operations structure.\n", __func__);
        return -EINVAL;
    }
    // Filled even when refused: the table stays safe to call.
    security_fixup_ops(table);
    if (security_ops != &default_security_ops)
        return -EAGAIN;
    security_ops = table;
    return 0;
}

void reset_security_ops(void) { security_ops = &default_security_ops; }

// ---------------------------------------------------------------- tasks, capabilities

int security_ptrace_access_check(struct task_struct *child, unsigned int mode)
{
    int rc = kesh_ptrace_access_check(child, mode);
    if (rc)
        return rc;
    return ops()->ptrace_access_check(child, mode);
}

int security_ptrace_traceme(struct task_struct *parent)
{
    int rc = kesh_ptrace_traceme(parent);
    if (rc)
        return rc;
    return ops()->ptrace_traceme(parent);
}

int security_capget(struct task_struct *target, kernel_cap_t *effective, kernel_cap_t *inheritable,
                    kernel_cap_t *permitted)
{
    return ops()->capget(target, effective, inheritable, permitted);
}

int security_capset(struct cred *new_cred, const struct cred *old, const kernel_cap_t *effective,
                    const kernel_cap_t *inheritable, const kernel_cap_t *permitted)
{
    return ops()->capset(new_cred, old, effective, inheritable, permitted);
}

int security_capable(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return ops()->capable(cred, ns, cap, SECURITY_CAP_AUDIT);
}

int security_capable_noaudit(const struct cred *cred, struct user_namespace *ns, int cap)
{
    return ops()->capable(cred, ns, cap, SECURITY_CAP_NOAUDIT);
}

int security_quotactl(int cmds, int type, int id, struct super_block *sb)
{
    return ops()->quotactl(cmds, type, id, sb);
}

int security_quota_on(struct dentry *dentry) { return ops()->quota_on(dentry); }

int security_syslog(int type) { return ops()->syslog(type); }

int security_settime(const struct timespec *ts, const struct timezone *tz) { return ops()->settime(ts, tz); }

int security_vm_enough_memory_mm(struct mm_struct *mm, long pages) { return ops()->vm_enough_memory(mm, pages); }

int security_task_create(unsigned long clone_flags) { return ops()->task_create(clone_flags); }

void security_task_free(struct task_struct *task)
{
    kesh_task_free(task);
    ops()->task_free(task);
}

int security_cred_alloc_blank(struct cred *cred, gfp_t gfp) { return ops()->cred_alloc_blank(cred, gfp); }

void security_cred_free(struct cred *cred) { ops()->cred_free(cred); }

int security_prepare_creds(struct cred *new_cred, const struct cred *old, gfp_t gfp)
{
    return ops()->cred_prepare(new_cred, old, gfp);
}

void security_transfer_creds(struct cred *new_cred, const struct cred *old) { ops()->cred_transfer(new_cred, old); }

int security_kernel_act_as(struct cred *new_cred, u32 secid) { return ops()->kernel_act_as(new_cred, secid); }

int security_kernel_create_files_as(struct cred *new_cred, struct inode *inode)
{
    return ops()->kernel_create_files_as(new_cred, inode);
}

int security_kernel_module_request(char *kmod_name) { return ops()->kernel_module_request(kmod_name); }

int security_kernel_module_from_file(struct file *file) { return ops()->kernel_module_from_file(file); }

int security_task_fix_setuid(struct cred *new_cred, const struct cred *old, int flags)
{
    return ops()->task_fix_setuid(new_cred, old, flags);
}

int security_task_setpgid(struct task_struct *p, pid_t pgid) { return ops()->task_setpgid(p, pgid); }

int security_task_getpgid(struct task_struct *p) { return ops()->task_getpgid(p); }

int security_task_getsid(struct task_struct *p) { return ops()->task_getsid(p); }

void security_task_getsecid(struct task_struct *p, u32 *secid) { ops()->task_getsecid(p, secid); }

int security_task_setnice(struct task_struct *p, int nice) { return ops()->task_setnice(p, nice); }

int security_task_setioprio(struct task_struct *p, int ioprio) { return ops()->task_setioprio(p, ioprio); }

int security_task_getioprio(struct task_struct *p) { return ops()->task_getioprio(p); }

int security_task_setrlimit(struct task_struct *p, unsigned int resource, struct rlimit *new_rlim)
{
    return ops()->task_setrlimit(p, resource, new_rlim);
}

int security_task_setscheduler(struct task_struct *p) { return ops()->task_setscheduler(p); }

int security_task_getscheduler(struct task_struct *p) { return ops()->task_getscheduler(p); }

int security_task_movememory(struct task_struct *p) { return ops()->task_movememory(p); }

int security_task_kill(struct task_struct *p, struct siginfo *info, int sig, u32 secid)
{
    return ops()->task_kill(p, info, sig, secid);
}

int security_task_wait(struct task_struct *p) { return ops()->task_wait(p); }

int security_task_prctl(int option, unsigned long arg2, unsigned long arg3, unsigned long arg4,
                        unsigned long arg5)
{
    int rc = kesh_task_prctl(option, arg2, arg3, arg4, arg5);
    if (rc != -ENOSYS)
        return rc;
    return ops()->task_prctl(option, arg2, arg3, arg4, arg5);
}

void security_task_to_inode(struct task_struct *p, struct inode *inode) { ops()->task_to_inode(p, inode); }

// ---------------------------------------------------------------- exec

int security_bprm_set_creds(struct tovix_binprm *bprm) { return ops()->bprm_set_creds(bprm); }

int security_bprm_check(struct tovix_binprm *bprm) { return ops()->bprm_check_security(bprm); }

void security_bprm_committing_creds(struct tovix_binprm *bprm) { ops()->bprm_committing_creds(bprm); }

void security_bprm_committed_creds(struct tovix_binprm *bprm) { ops()->bprm_committed_creds(bprm); }

int security_bprm_secureexec(struct tovix_binprm *bprm) { return ops()->bprm_secureexec(bprm); }

// ---------------------------------------------------------------- superblocks and mounts

int security_sb_alloc(struct super_block *sb) { return ops()->sb_alloc_security(sb); }

void security_sb_free(struct super_block *sb) { ops()->sb_free_security(sb); }

int security_sb_copy_data(char *orig, char *copy) { return ops()->sb_copy_data(orig, copy); }

int security_sb_remount(struct super_block *sb, void *data) { return ops()->sb_remount(sb, data); }

int security_sb_kern_mount(struct super_block *sb, int flags, void *data)
{
    return ops()->sb_kern_mount(sb, flags, data);
}

int security_sb_show_options(struct seq_file *m, struct super_block *sb) { return ops()->sb_show_options(m, sb); }

int security_sb_statfs(struct dentry *dentry) { return ops()->sb_statfs(dentry); }

int security_sb_mount(const char *dev_name, struct path *path, const char *type, unsigned long flags, void *data)
{
    return ops()->sb_mount(dev_name, path, type, flags, data);
}

int security_sb_umount(struct vfsmount *mnt, int flags) { return ops()->sb_umount(mnt, flags); }

int security_sb_pivotroot(struct path *old_path, struct path *new_path)
{
    return ops()->sb_pivotroot(old_path, new_path);
}

int security_sb_set_mnt_opts(struct super_block *sb, struct security_mnt_opts *opts, unsigned long kern_flags,
                             unsigned long *set_kern_flags)
{
    return ops()->sb_set_mnt_opts(sb, opts, kern_flags, set_kern_flags);
}

int security_sb_clone_mnt_opts(const struct super_block *oldsb, struct super_block *newsb)
{
    return ops()->sb_clone_mnt_opts(oldsb, newsb);
}

int security_sb_parse_opts_str(char *options, struct security_mnt_opts *opts)
{
    return ops()->sb_parse_opts_str(options, opts);
}

int security_dentry_init_security(struct dentry *dentry, int mode, struct qstr *name, void **ctx, u32 *ctxlen)
{
    return ops()->dentry_init_security(dentry, mode, name, ctx, ctxlen);
}

// ---------------------------------------------------------------- inodes

int security_inode_alloc(struct inode *inode)
{
    inode->i_security = nullptr;
    return ops()->inode_alloc_security(inode);
}

void security_inode_free(struct inode *inode) { ops()->inode_free_security(inode); }

int security_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                 int (*initxattrs)(struct inode *inode, const struct xattr *xattr_array,
                                                   void *fs_data),
                                 void *fs_data)
{
    if (unlikely(IS_PRIVATE(inode)))
        return 0;
    if (!initxattrs)
        return ops()->inode_init_security(inode, dir, qstr, nullptr, nullptr, nullptr);

    // The module fills the first entry; the zeroed one after it ends the
    // list for `initxattrs`.
    struct xattr new_xattrs[MAX_TSM_XATTR + 1];
    memset(new_xattrs, 0, sizeof(new_xattrs));
    struct xattr *tsm_xattr = new_xattrs;
    int ret = ops()->inode_init_security(inode, dir, qstr, &tsm_xattr->name, &tsm_xattr->value,
                                         &tsm_xattr->value_len);
    if (!ret)
        ret = initxattrs(inode, new_xattrs, fs_data);
    // The values were the module's to allocate and are ours to free; the
    // names are its constants.
    for (int i = 0; i < MAX_TSM_XATTR + 1 && new_xattrs[i].value; i++)
        kfree(new_xattrs[i].value);
    // A module that keeps no attribute is no failure.
    return ret == -EOPNOTSUPP ? 0 : ret;
}

int security_old_inode_init_security(struct inode *inode, struct inode *dir, const struct qstr *qstr,
                                     const char **name, void **value, size_t *len)
{
    if (unlikely(IS_PRIVATE(inode)))
        return -EOPNOTSUPP;
    return ops()->inode_init_security(inode, dir, qstr, name, value, len);
}

int security_inode_create(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(IS_PRIVATE(dir)))
        return 0;
    return ops()->inode_create(dir, dentry, mode);
}

int security_inode_link(struct dentry *old_dentry, struct inode *dir, struct dentry *new_dentry)
{
    if (unlikely(private_dentry(old_dentry)))
        return 0;
    return ops()->inode_link(old_dentry, dir, new_dentry);
}

int security_inode_unlink(struct inode *dir, struct dentry *dentry)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_unlink(dir, dentry);
}

int security_inode_symlink(struct inode *dir, struct dentry *dentry, const char *old_name)
{
    if (unlikely(IS_PRIVATE(dir)))
        return 0;
    return ops()->inode_symlink(dir, dentry, old_name);
}

int security_inode_mkdir(struct inode *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(IS_PRIVATE(dir)))
        return 0;
    return ops()->inode_mkdir(dir, dentry, mode);
}

int security_inode_rmdir(struct inode *dir, struct dentry *dentry)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_rmdir(dir, dentry);
}

int security_inode_mknod(struct inode *dir, struct dentry *dentry, umode_t mode, dev_t dev)
{
    if (unlikely(IS_PRIVATE(dir)))
        return 0;
    return ops()->inode_mknod(dir, dentry, mode, dev);
}

int security_inode_rename(struct inode *old_dir, struct dentry *old_dentry, struct inode *new_dir,
                          struct dentry *new_dentry, unsigned int flags)
{
    if (unlikely(private_rename(old_dentry, new_dentry)))
        return 0;
    // An exchange moves both names: the module sees it as two moves, the
    // reverse one first.
    if (flags & RENAME_EXCHANGE) {
        int err = ops()->inode_rename(new_dir, new_dentry, old_dir, old_dentry);
        if (err)
            return err;
    }
    return ops()->inode_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_inode_readlink(struct dentry *dentry)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_readlink(dentry);
}

int security_inode_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_follow_link(dentry, nd);
}

int security_inode_permission(struct inode *inode, int mask)
{
    if (unlikely(IS_PRIVATE(inode)))
        return 0;
    return ops()->inode_permission(inode, mask);
}

int security_inode_setattr(struct dentry *dentry, struct iattr *attr)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_setattr(dentry, attr);
}

int security_inode_getattr(struct vfsmount *mnt, struct dentry *dentry)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_getattr(mnt, dentry);
}

int security_inode_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size, int flags)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_setxattr(dentry, name, value, size, flags);
}

void security_inode_post_setxattr(struct dentry *dentry, const char *name, const void *value, size_t size,
                                  int flags)
{
    if (unlikely(private_dentry(dentry)))
        return;
    ops()->inode_post_setxattr(dentry, name, value, size, flags);
}

int security_inode_getxattr(struct dentry *dentry, const char *name)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_getxattr(dentry, name);
}

int security_inode_listxattr(struct dentry *dentry)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_listxattr(dentry);
}

int security_inode_removexattr(struct dentry *dentry, const char *name)
{
    if (unlikely(private_dentry(dentry)))
        return 0;
    return ops()->inode_removexattr(dentry, name);
}

int security_inode_need_killpriv(struct dentry *dentry) { return ops()->inode_need_killpriv(dentry); }

int security_inode_killpriv(struct dentry *dentry) { return ops()->inode_killpriv(dentry); }

int security_inode_getsecurity(const struct inode *inode, const char *name, void **buffer, bool alloc)
{
    if (unlikely(IS_PRIVATE(inode)))
        return -EOPNOTSUPP;
    return ops()->inode_getsecurity(inode, name, buffer, alloc);
}

int security_inode_setsecurity(struct inode *inode, const char *name, const void *value, size_t size, int flags)
{
    if (unlikely(IS_PRIVATE(inode)))
        return -EOPNOTSUPP;
    return ops()->inode_setsecurity(inode, name, value, size, flags);
}

int security_inode_listsecurity(struct inode *inode, char *buffer, size_t buffer_size)
{
    if (unlikely(IS_PRIVATE(inode)))
        return 0;
    return ops()->inode_listsecurity(inode, buffer, buffer_size);
}

void security_inode_getsecid(const struct inode *inode, u32 *secid) { ops()->inode_getsecid(inode, secid); }

int security_inode_notifysecctx(struct inode *inode, void *ctx, u32 ctxlen)
{
    return ops()->inode_notifysecctx(inode, ctx, ctxlen);
}

int security_inode_setsecctx(struct dentry *dentry, void *ctx, u32 ctxlen)
{
    return ops()->inode_setsecctx(dentry, ctx, ctxlen);
}

int security_inode_getsecctx(struct inode *inode, void **ctx, u32 *ctxlen)
{
    return ops()->inode_getsecctx(inode, ctx, ctxlen);
}

void security_d_instantiate(struct dentry *dentry, struct inode *inode)
{
    if (unlikely(inode && IS_PRIVATE(inode)))
        return;
    ops()->d_instantiate(dentry, inode);
}

// ---------------------------------------------------------------- paths

int security_path_unlink(struct path *dir, struct dentry *dentry)
{
    if (unlikely(private_dentry(dir->dentry)))
        return 0;
    return ops()->path_unlink(dir, dentry);
}

int security_path_mkdir(struct path *dir, struct dentry *dentry, umode_t mode)
{
    if (unlikely(private_dentry(dir->dentry)))
        return 0;
    return ops()->path_mkdir(dir, dentry, mode);
}

int security_path_rmdir(struct path *dir, struct dentry *dentry)
{
    if (unlikely(private_dentry(dir->dentry)))
        return 0;
    return ops()->path_rmdir(dir, dentry);
}

int security_path_mknod(struct path *dir, struct dentry *dentry, umode_t mode, unsigned int dev)
{
    if (unlikely(private_dentry(dir->dentry)))
        return 0;
    return ops()->path_mknod(dir, dentry, mode, dev);
}

int security_path_truncate(struct path *path)
{
    if (unlikely(private_dentry(path->dentry)))
        return 0;
    return ops()->path_truncate(path);
}

int security_path_symlink(struct path *dir, struct dentry *dentry, const char *old_name)
{
    if (unlikely(private_dentry(dir->dentry)))
        return 0;
    return ops()->path_symlink(dir, dentry, old_name);
}

int security_path_link(struct dentry *old_dentry, struct path *new_dir, struct dentry *new_dentry)
{
    if (unlikely(private_dentry(old_dentry)))
        return 0;
    return ops()->path_link(old_dentry, new_dir, new_dentry);
}

int security_path_rename(struct path *old_dir, struct dentry *old_dentry, struct path *new_dir,
                         struct dentry *new_dentry, unsigned int flags)
{
    if (unlikely(private_rename(old_dentry, new_dentry)))
        return 0;
    if (flags & RENAME_EXCHANGE) {
        int err = ops()->path_rename(new_dir, new_dentry, old_dir, old_dentry);
        if (err)
            return err;
    }
    return ops()->path_rename(old_dir, old_dentry, new_dir, new_dentry);
}

int security_path_chmod(struct path *path, umode_t mode)
{
    if (unlikely(private_dentry(path->dentry)))
        return 0;
    return ops()->path_chmod(path, mode);
}

int security_path_chown(struct path *path, kuid_t uid, kgid_t gid)
{
    if (unlikely(private_dentry(path->dentry)))
        return 0;
    return ops()->path_chown(path, uid, gid);
}

int security_path_chroot(struct path *path) { return ops()->path_chroot(path); }

// ---------------------------------------------------------------- files and mappings

// The capability table's slot allows every access: every read and write
// passes here, so that answer is known without the call.
int cap_file_permission(struct file *, int);

int security_file_permission(struct file *file, int mask)
{
    auto check = ops()->file_permission;
    if (check != cap_file_permission) {
        int ret = check(file, mask);
        if (ret)
            return ret;
    }
    return fsnotify_perm(file, mask);
}

int security_file_alloc(struct file *file) { return ops()->file_alloc_security(file); }

void security_file_free(struct file *file) { ops()->file_free_security(file); }

int security_file_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return ops()->file_ioctl(file, cmd, arg);
}

int security_mmap_file(struct file *file, unsigned long prot, unsigned long flags)
{
    return ops()->mmap_file(file, prot, mmap_prot(file, prot), flags);
}

int security_mmap_addr(unsigned long addr) { return ops()->mmap_addr(addr); }

int security_file_mprotect(struct vm_area_struct *vma, unsigned long reqprot, unsigned long prot)
{
    return ops()->file_mprotect(vma, reqprot, prot);
}

int security_file_lock(struct file *file, unsigned int cmd) { return ops()->file_lock(file, cmd); }

int security_file_fcntl(struct file *file, unsigned int cmd, unsigned long arg)
{
    return ops()->file_fcntl(file, cmd, arg);
}

int security_file_set_fowner(struct file *file) { return ops()->file_set_fowner(file); }

int security_file_send_sigiotask(struct task_struct *tsk, struct fown_struct *fown, int sig)
{
    return ops()->file_send_sigiotask(tsk, fown, sig);
}

int security_file_receive(struct file *file) { return ops()->file_receive(file); }

int security_file_open(struct file *file, const struct cred *cred)
{
    int ret = ops()->file_open(file, cred);
    if (ret)
        return ret;
    return fsnotify_perm(file, PERM_OPEN);
}

// ---------------------------------------------------------------- IPC

int security_ipc_permission(struct kern_ipc_perm *ipcp, short flag) { return ops()->ipc_permission(ipcp, flag); }

void security_ipc_getsecid(struct kern_ipc_perm *ipcp, u32 *secid) { ops()->ipc_getsecid(ipcp, secid); }

int security_msg_msg_alloc(struct msg_msg *msg) { return ops()->msg_msg_alloc_security(msg); }

void security_msg_msg_free(struct msg_msg *msg) { ops()->msg_msg_free_security(msg); }

int security_msg_queue_alloc(struct msg_queue *msq) { return ops()->msg_queue_alloc_security(msq); }

void security_msg_queue_free(struct msg_queue *msq) { ops()->msg_queue_free_security(msq); }

int security_msg_queue_associate(struct msg_queue *msq, int msqflg)
{
    return ops()->msg_queue_associate(msq, msqflg);
}

int security_msg_queue_msgctl(struct msg_queue *msq, int cmd) { return ops()->msg_queue_msgctl(msq, cmd); }

int security_msg_queue_msgsnd(struct msg_queue *msq, struct msg_msg *msg, int msqflg)
{
    return ops()->msg_queue_msgsnd(msq, msg, msqflg);
}

int security_msg_queue_msgrcv(struct msg_queue *msq, struct msg_msg *msg, struct task_struct *target, long type,
                              int mode)
{
    return ops()->msg_queue_msgrcv(msq, msg, target, type, mode);
}

int security_shm_alloc(struct shmid_kernel *shp) { return ops()->shm_alloc_security(shp); }

void security_shm_free(struct shmid_kernel *shp) { ops()->shm_free_security(shp); }

int security_shm_associate(struct shmid_kernel *shp, int shmflg) { return ops()->shm_associate(shp, shmflg); }

int security_shm_shmctl(struct shmid_kernel *shp, int cmd) { return ops()->shm_shmctl(shp, cmd); }

int security_shm_shmat(struct shmid_kernel *shp, char *shmaddr, int shmflg)
{
    return ops()->shm_shmat(shp, shmaddr, shmflg);
}

int security_sem_alloc(struct sem_array *sma) { return ops()->sem_alloc_security(sma); }

void security_sem_free(struct sem_array *sma) { ops()->sem_free_security(sma); }

int security_sem_associate(struct sem_array *sma, int semflg) { return ops()->sem_associate(sma, semflg); }

int security_sem_semctl(struct sem_array *sma, int cmd) { return ops()->sem_semctl(sma, cmd); }

int security_sem_semop(struct sem_array *sma, struct sembuf *sops, unsigned int nsops, int alter)
{
    return ops()->sem_semop(sma, sops, nsops, alter);
}

// ---------------------------------------------------------------- labels and process attributes

int security_netlink_send(struct sock *sk, struct sk_buff *skb) { return ops()->netlink_send(sk, skb); }

int security_getprocattr(struct task_struct *p, char *name, char **value)
{
    return ops()->getprocattr(p, name, value);
}

int security_setprocattr(struct task_struct *p, char *name, void *value, size_t size)
{
    return ops()->setprocattr(p, name, value, size);
}

int security_ismaclabel(const char *name) { return ops()->ismaclabel(name); }

int security_secid_to_secctx(u32 secid, char **secdata, u32 *seclen)
{
    return ops()->secid_to_secctx(secid, secdata, seclen);
}

int security_secctx_to_secid(const char *secdata, u32 seclen, u32 *secid)
{
    return ops()->secctx_to_secid(secdata, seclen, secid);
}

void security_release_secctx(char *secdata, u32 seclen) { ops()->release_secctx(secdata, seclen); }

// ---------------------------------------------------------------- sockets

int security_unix_stream_connect(struct sock *sock, struct sock *other, struct sock *newsk)
{
    return ops()->unix_stream_connect(sock, other, newsk);
}

int security_unix_may_send(struct socket *sock, struct socket *other) { return ops()->unix_may_send(sock, other); }

int security_socket_create(int family, int type, int protocol, int kern)
{
    return ops()->socket_create(family, type, protocol, kern);
}

int security_socket_post_create(struct socket *sock, int family, int type, int protocol, int kern)
{
    return ops()->socket_post_create(sock, family, type, protocol, kern);
}

int security_socket_bind(struct socket *sock, struct sockaddr *address, int addrlen)
{
    return ops()->socket_bind(sock, address, addrlen);
}

int security_socket_connect(struct socket *sock, struct sockaddr *address, int addrlen)
{
    return ops()->socket_connect(sock, address, addrlen);
}

int security_socket_listen(struct socket *sock, int backlog) { return ops()->socket_listen(sock, backlog); }

int security_socket_accept(struct socket *sock, struct socket *newsock) { return ops()->socket_accept(sock, newsock); }

int security_socket_sendmsg(struct socket *sock, struct msghdr *msg, int size)
{
    return ops()->socket_sendmsg(sock, msg, size);
}

int security_socket_recvmsg(struct socket *sock, struct msghdr *msg, int size, int flags)
{
    return ops()->socket_recvmsg(sock, msg, size, flags);
}

int security_socket_getsockname(struct socket *sock) { return ops()->socket_getsockname(sock); }

int security_socket_getpeername(struct socket *sock) { return ops()->socket_getpeername(sock); }

int security_socket_getsockopt(struct socket *sock, int level, int optname)
{
    return ops()->socket_getsockopt(sock, level, optname);
}

int security_socket_setsockopt(struct socket *sock, int level, int optname)
{
    return ops()->socket_setsockopt(sock, level, optname);
}

int security_socket_shutdown(struct socket *sock, int how) { return ops()->socket_shutdown(sock, how); }

int security_sock_rcv_skb(struct sock *sk, struct sk_buff *skb) { return ops()->socket_sock_rcv_skb(sk, skb); }

int security_socket_getpeersec_stream(struct socket *sock, char *optval, int *optlen, unsigned int len)
{
    return ops()->socket_getpeersec_stream(sock, optval, optlen, len);
}

int security_socket_getpeersec_dgram(struct socket *sock, struct sk_buff *skb, u32 *secid)
{
    return ops()->socket_getpeersec_dgram(sock, skb, secid);
}

int security_sk_alloc(struct sock *sk, int family, gfp_t priority)
{
    return ops()->sk_alloc_security(sk, family, priority);
}

void security_sk_free(struct sock *sk) { ops()->sk_free_security(sk); }

void security_sk_clone(const struct sock *sk, struct sock *newsk) { ops()->sk_clone_security(sk, newsk); }

void security_sk_classify_flow(struct sock *sk, struct flowi *fl)
{
    ops()->sk_getsecid(sk, &fl->u.__fl_common.flowic_secid);
}

void security_req_classify_flow(const struct request_sock *req, struct flowi *fl)
{
    ops()->req_classify_flow(req, fl);
}

void security_sock_graft(struct sock *sk, struct socket *parent) { ops()->sock_graft(sk, parent); }

int security_inet_conn_request(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
    return ops()->inet_conn_request(sk, skb, req);
}

void security_inet_csk_clone(struct sock *newsk, const struct request_sock *req)
{
    ops()->inet_csk_clone(newsk, req);
}

void security_inet_conn_established(struct sock *sk, struct sk_buff *skb)
{
    ops()->inet_conn_established(sk, skb);
}

int security_secmark_relabel_packet(u32 secid) { return ops()->secmark_relabel_packet(secid); }

void security_secmark_refcount_inc(void) { ops()->secmark_refcount_inc(); }

void security_secmark_refcount_dec(void) { ops()->secmark_refcount_dec(); }

int security_tun_dev_alloc_security(void **security) { return ops()->tun_dev_alloc_security(security); }

void security_tun_dev_free_security(void *security) { ops()->tun_dev_free_security(security); }

int security_tun_dev_create(void) { return ops()->tun_dev_create(); }

int security_tun_dev_attach_queue(void *security) { return ops()->tun_dev_attach_queue(security); }

int security_tun_dev_attach(struct sock *sk, void *security) { return ops()->tun_dev_attach(sk, security); }

int security_tun_dev_open(void *security) { return ops()->tun_dev_open(security); }

void security_skb_owned_by(struct sk_buff *skb, struct sock *sk) { ops()->skb_owned_by(skb, sk); }

// ---------------------------------------------------------------- IPsec

int security_xfrm_policy_alloc(struct xfrm_sec_ctx **ctxp, struct xfrm_user_sec_ctx *sec_ctx, gfp_t gfp)
{
    return ops()->xfrm_policy_alloc_security(ctxp, sec_ctx, gfp);
}

int security_xfrm_policy_clone(struct xfrm_sec_ctx *old_ctx, struct xfrm_sec_ctx **new_ctx)
{
    return ops()->xfrm_policy_clone_security(old_ctx, new_ctx);
}

void security_xfrm_policy_free(struct xfrm_sec_ctx *ctx) { ops()->xfrm_policy_free_security(ctx); }

int security_xfrm_policy_delete(struct xfrm_sec_ctx *ctx) { return ops()->xfrm_policy_delete_security(ctx); }

int security_xfrm_state_alloc(struct xfrm_state *x, struct xfrm_user_sec_ctx *sec_ctx)
{
    return ops()->xfrm_state_alloc(x, sec_ctx);
}

int security_xfrm_state_alloc_acquire(struct xfrm_state *x, struct xfrm_sec_ctx *polsec, u32 secid)
{
    return ops()->xfrm_state_alloc_acquire(x, polsec, secid);
}

void security_xfrm_state_free(struct xfrm_state *x) { ops()->xfrm_state_free_security(x); }

int security_xfrm_state_delete(struct xfrm_state *x) { return ops()->xfrm_state_delete_security(x); }

int security_xfrm_policy_lookup(struct xfrm_sec_ctx *ctx, u32 fl_secid, u8 dir)
{
    return ops()->xfrm_policy_lookup(ctx, fl_secid, dir);
}

int security_xfrm_state_pol_flow_match(struct xfrm_state *x, struct xfrm_policy *xp, const struct flowi *fl)
{
    return ops()->xfrm_state_pol_flow_match(x, xp, fl);
}

int security_xfrm_decode_session(struct sk_buff *skb, u32 *secid)
{
    return ops()->xfrm_decode_session(skb, secid, 1);
}

void security_skb_classify_flow(struct sk_buff *skb, struct flowi *fl)
{
    // Without checking every transform no module can fail the lookup.
    int rc = ops()->xfrm_decode_session(skb, &fl->u.__fl_common.flowic_secid, 0);
    BUG_ON(rc);
}

// ---------------------------------------------------------------- keys and audit rules

int security_key_alloc(struct key *key, const struct cred *cred, unsigned long flags)
{
    return ops()->key_alloc(key, cred, flags);
}

void security_key_free(struct key *key) { ops()->key_free(key); }

int security_key_permission(key_ref_t key_ref, const struct cred *cred, unsigned int perm)
{
    return ops()->key_permission(key_ref, cred, perm);
}

int security_key_getsecurity(struct key *key, char **buffer) { return ops()->key_getsecurity(key, buffer); }

int security_audit_rule_init(u32 field, u32 op, char *rulestr, void **lsmrule)
{
    return ops()->audit_rule_init(field, op, rulestr, lsmrule);
}

int security_audit_rule_known(struct audit_krule *krule) { return ops()->audit_rule_known(krule); }

int security_audit_rule_match(u32 secid, u32 field, u32 op, void *lsmrule, struct audit_context *actx)
{
    return ops()->audit_rule_match(secid, field, op, lsmrule, actx);
}

void security_audit_rule_free(void *lsmrule) { ops()->audit_rule_free(lsmrule); }

} // extern "C"
