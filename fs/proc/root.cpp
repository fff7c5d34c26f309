// The "proc" filesystem type: one superblock per PID namespace, its mount
// options, and the root directory, which shows the registered entries
// followed by one directory per process.
#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/mount.h>
#include <tovix/parser.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/sched.h>
#include <tovix/sched_task.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/mount.h>

#include "internal.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Listing positions below this are the registered entries; the process
// directories start here ("self" first).
constexpr loff_t FIRST_PROCESS_ENTRY = 256;

enum { Opt_gid, Opt_hidepid, Opt_err };

const struct match_token tokens[] = {
    {Opt_hidepid, "hidepid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_err, nullptr},
};

// Options go into the namespace, so they hold for every mount of it.
// Those before a bad one stay applied.
int proc_parse_options(char *options, struct pid_namespace *pid)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;

    if (!options)
        return 1;

    while ((p = strsep(&options, ",")) != nullptr) {
        if (!*p)
            continue;
        args[0].to = args[0].from = nullptr;
        int token = match_token(p, tokens, args);
        switch (token) {
        case Opt_gid:
            if (match_int(&args[0], &option))
                return 0;
            pid->pid_gid = make_kgid(current_user_ns(), static_cast<gid_t>(option));
            break;
        case Opt_hidepid:
            if (match_int(&args[0], &option))
                return 0;
            if (option < 0 || option > 2) {
                pr_err("proc: hidepid value must be between 0 and 2.\n");
                return 0;
            }
            pid->hide_pid = option;
            break;
        default:
            pr_err("proc: unrecognized mount option \"%s\" or missing value\n", p);
            return 0;
        }
    }
    return 1;
}

struct dentry *proc_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    struct pid_namespace *ns;
    char *options;

    if (flags & MOUNT_KERNMOUNT) {
        ns = static_cast<struct pid_namespace *>(data);
        options = nullptr;
    } else {
        ns = task_active_pid_ns(current);
        options = static_cast<char *>(data);

        // Without the administrator's capability, only where a fully
        // visible proc mount exists already.
        if (!capable(CAP_SYS_ADMIN) && !fs_fully_visible(fs_type))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
        if (!ns_capable(ns->user_ns, CAP_SYS_ADMIN))
            return static_cast<struct dentry *>(ERR_PTR(-EPERM));
    }

    struct super_block *sb = sget(fs_type, ns_test_super, ns_set_super, flags, ns);
    if (IS_ERR(sb))
        return static_cast<struct dentry *>(ERR_PTR(PTR_ERR(sb)));
    if (!sb->s_root)
        get_pid_ns(ns); // a new superblock holds the namespace

    if (!proc_parse_options(options, ns)) {
        deactivate_locked_super(sb);
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));
    }

    if (!sb->s_root) {
        int err = proc_fill_super(sb);
        if (err) {
            deactivate_locked_super(sb);
            return static_cast<struct dentry *>(ERR_PTR(err));
        }
        sb->s_flags |= MOUNT_ACTIVE;
    }
    return dget(sb->s_root);
}

void proc_kill_sb(struct super_block *sb)
{
    auto *ns = static_cast<struct pid_namespace *>(sb->s_fs_info);
    if (ns->proc_self)
        dput(ns->proc_self);
    kill_anon_super(sb);
    put_pid_ns(ns);
}

struct file_system_type proc_fs_type = {
    .name = "proc",
    .fs_flags = FST_USERNS_MOUNT,
    .mount = proc_mount,
    .kill_sb = proc_kill_sb,
};

int proc_root_getattr(struct vfsmount *, struct dentry *dentry, struct kstat *stat)
{
    generic_fillattr(dentry->d_inode, stat);
    stat->nlink = proc_root.nlink + static_cast<unsigned int>(nr_processes());
    return 0;
}

struct dentry *proc_root_lookup(struct inode *dir, struct dentry *dentry, unsigned int flags)
{
    struct dentry *found = proc_lookup(dir, dentry, flags);
    if (!IS_ERR(found) || PTR_ERR(found) != -ENOENT)
        return found;
    return proc_pid_lookup(dir, dentry, flags);
}

int proc_root_readdir(struct file *file, struct dir_context *ctx)
{
    if (ctx->pos < FIRST_PROCESS_ENTRY) {
        int error = proc_readdir(file, ctx);
        if (error <= 0)
            return error;
        ctx->pos = FIRST_PROCESS_ENTRY;
    }
    return proc_pid_readdir(file, ctx);
}

const struct file_operations proc_root_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_root_readdir,
};

const struct inode_operations proc_root_inode_operations = {
    .lookup = proc_root_lookup,
    .getattr = proc_root_getattr,
};

} // namespace

extern "C" {

struct proc_dir_entry proc_root = {
    .low_ino = 1,
    .mode = S_IFDIR | S_IRUGO | S_IXUGO,
    .nlink = 2,
    .proc_iops = &proc_root_inode_operations,
    .proc_fops = &proc_root_operations,
    .parent = &proc_root,
    .count = ATOMIC_INIT(1),
    .pde_openers = LIST_HEAD_INIT(proc_root.pde_openers),
    .namelen = 5,
    .name = "/proc",
};

} // extern "C"

int proc_remount(struct super_block *sb, int *, char *data)
{
    auto *pid = static_cast<struct pid_namespace *>(sb->s_fs_info);
    sync_filesystem(sb);
    return proc_parse_options(data, pid) ? 0 : -EINVAL;
}

extern "C" {

void __init proc_root_init(void)
{
    proc_init_inodecache();
    if (register_filesystem(&proc_fs_type))
        return;

    proc_self_init();
    proc_symlink("mounts", nullptr, "self/mounts");

    proc_net_init();
    proc_mkdir("sysvipc", nullptr);
    proc_mkdir("fs", nullptr);
    proc_mkdir("driver", nullptr);
    proc_mkdir("fs/nfsd", nullptr); // somewhere to mount the nfsd filesystem
    proc_tty_init();
    proc_mkdir("bus", nullptr);
    proc_sys_init();
}

int pid_ns_prepare_proc(struct pid_namespace *ns)
{
    struct vfsmount *mnt = kern_mount_data(&proc_fs_type, ns);
    if (IS_ERR(mnt))
        return static_cast<int>(PTR_ERR(mnt));
    ns->proc_mnt = mnt;
    return 0;
}

void pid_ns_release_proc(struct pid_namespace *ns) { kern_unmount(ns->proc_mnt); }

} // extern "C"
