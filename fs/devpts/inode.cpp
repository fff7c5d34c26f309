// devpts: one character-device node per open pseudo-terminal slave, named
// by its pair number, and a "ptmx" node per instance.  The initial
// instance is mounted here at start-up and shared by every plain mount;
// "newinstance" makes a private one with its own numbers.  One limit
// (kernel.pty.max) counts slaves across all instances, of which the last
// kernel.pty.reserve are kept for the initial one.
//
// Numbers and the count change under allocated_ptys_lock; slave nodes
// come and go under the instance root's i_mutex.
#include <tovix/devpts_fs.h>

#include <tovix/bug.h>
#include <tovix/cred.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/parser.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/timekeeping.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/stat.h>

#include "../file_events.h"

// Operation tables name only the slots they fill; the rest stay null.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
int pty_limit = 4096;
int pty_reserve = 1024;
int pty_count;
}

namespace {

constexpr unsigned int PTMX_MAJOR = 5;
constexpr unsigned int PTMX_MINOR = 2;
constexpr unsigned long PTMX_INO = 2;
// Slave n is inode n + 3: 1 is the root, 2 the "ptmx" node.
constexpr unsigned long FIRST_SLAVE_INO = 3;

int pty_limit_min = 0;
int pty_limit_max = 0x7fffffff;

struct ctl_table pty_table[] = {
    {.procname = "max", .data = &pty_limit, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "reserve", .data = &pty_reserve, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &pty_limit_min, .extra2 = &pty_limit_max},
    {.procname = "nr", .data = &pty_count, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {},
};

struct ctl_table pty_kern_table[] = {
    {.procname = "pty", .mode = 0555, .child = pty_table},
    {},
};

struct ctl_table pty_root_table[] = {
    {.procname = "kernel", .mode = 0555, .child = pty_kern_table},
    {},
};

DEFINE_MUTEX(allocated_ptys_lock);
struct vfsmount *devpts_mnt;

struct pts_mount_opts {
    int setuid;
    int setgid;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    umode_t ptmxmode;
    int newinstance;
    int max;
};

struct pts_fs_info {
    struct ida allocated_ptys;
    struct pts_mount_opts mount_opts;
    struct dentry *ptmx_dentry;
};

inline struct pts_fs_info *DEVPTS_SB(struct super_block *sb)
{
    return static_cast<struct pts_fs_info *>(sb->s_fs_info);
}

struct super_block *pts_sb_from_inode(struct inode *inode)
{
    if (inode->i_sb->s_magic == DEVPTS_SUPER_MAGIC)
        return inode->i_sb;
    return devpts_mnt->mnt_sb;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_ptmxmode, Opt_newinstance, Opt_max, Opt_err };

const struct match_token tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_ptmxmode, "ptmxmode=%o"},
    {Opt_newinstance, "newinstance"},
    {Opt_max, "max=%d"},
    {Opt_err, nullptr},
};

enum class parse_op { mount, remount };

// Options not given return to their defaults, at a remount too; only
// "newinstance" is left as it was by a remount.
int parse_mount_options(char *data, parse_op op, struct pts_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;

    opts->setuid = 0;
    opts->setgid = 0;
    opts->uid = GLOBAL_ROOT_UID;
    opts->gid = GLOBAL_ROOT_GID;
    opts->mode = 0600;
    opts->ptmxmode = 0;
    opts->max = NR_UNIX98_PTY_MAX;
    if (op == parse_op::mount)
        opts->newinstance = 0;

    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            if (match_uid(&args[0], current_user_ns(), &opts->uid))
                return -EINVAL;
            opts->setuid = 1;
            break;
        case Opt_gid:
            if (match_gid(&args[0], current_user_ns(), &opts->gid))
                return -EINVAL;
            opts->setgid = 1;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = (umode_t)(option & S_IALLUGO);
            break;
        case Opt_ptmxmode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->ptmxmode = (umode_t)(option & S_IALLUGO);
            break;
        case Opt_newinstance:
            if (op == parse_op::mount)
                opts->newinstance = 1;
            break;
        case Opt_max:
            if (match_int(&args[0], &option) || option < 0 || option > NR_UNIX98_PTY_MAX)
                return -EINVAL;
            opts->max = option;
            break;
        default:
            pr_err("devpts: called with bogus options\n");
            return -EINVAL;
        }
    }
    return 0;
}

int mknod_ptmx(struct super_block *sb)
{
    struct dentry *root = sb->s_root;
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    kuid_t uid = make_kuid(current_user_ns(), 0);
    kgid_t gid = make_kgid(current_user_ns(), 0);
    int rc = 0;

    if (!uid_valid(uid) || !gid_valid(gid))
        return -EINVAL;

    mutex_lock(&root->d_inode->i_mutex);
    if (fsi->ptmx_dentry)
        goto out;

    {
        struct dentry *dentry = d_alloc_name(root, "ptmx");
        if (!dentry) {
            pr_err("devpts: Unable to alloc dentry for ptmx node\n");
            rc = -ENOMEM;
            goto out;
        }
        struct inode *inode = new_inode(sb);
        if (!inode) {
            pr_err("devpts: Unable to alloc inode for ptmx node\n");
            dput(dentry);
            rc = -ENOMEM;
            goto out;
        }
        inode->i_ino = PTMX_INO;
        inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
        init_special_inode(inode, S_IFCHR | fsi->mount_opts.ptmxmode, MKDEV(PTMX_MAJOR, PTMX_MINOR));
        inode->i_uid = uid;
        inode->i_gid = gid;
        // The allocation's reference keeps the node until the instance goes.
        d_instantiate(dentry, inode);
        d_rehash(dentry);
        fsi->ptmx_dentry = dentry;
    }
out:
    mutex_unlock(&root->d_inode->i_mutex);
    return rc;
}

void update_ptmx_mode(struct pts_fs_info *fsi)
{
    if (fsi->ptmx_dentry) {
        struct inode *inode = fsi->ptmx_dentry->d_inode;
        inode->i_mode = (umode_t)(S_IFCHR | fsi->mount_opts.ptmxmode);
    }
}

int devpts_remount(struct super_block *sb, int *, char *data)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    sync_filesystem(sb);
    int err = parse_mount_options(data, parse_op::remount, &fsi->mount_opts);
    // Parsing restored the defaults before it read anything: the node
    // follows even a failed remount.
    update_ptmx_mode(fsi);
    return err;
}

int devpts_show_options(struct seq_file *seq, struct dentry *root)
{
    struct pts_fs_info *fsi = DEVPTS_SB(root->d_sb);
    struct pts_mount_opts *opts = &fsi->mount_opts;
    if (opts->setuid)
        seq_printf(seq, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (opts->setgid)
        seq_printf(seq, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    seq_printf(seq, ",mode=%03o", opts->mode);
    seq_printf(seq, ",ptmxmode=%03o", opts->ptmxmode);
    if (opts->max < NR_UNIX98_PTY_MAX)
        seq_printf(seq, ",max=%d", opts->max);
    return 0;
}

const struct super_operations devpts_sops = {
    .statfs = simple_statfs,
    .remount_fs = devpts_remount,
    .show_options = devpts_show_options,
};

struct pts_fs_info *new_pts_fs_info(void)
{
    struct pts_fs_info *fsi = static_cast<struct pts_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL_CTX));
    if (!fsi)
        return nullptr;
    ida_init(&fsi->allocated_ptys);
    fsi->mount_opts.mode = 0600;
    fsi->mount_opts.ptmxmode = 0;
    fsi->mount_opts.max = NR_UNIX98_PTY_MAX;
    return fsi;
}

int devpts_fill_super(struct super_block *s, void *, int)
{
    s->s_blocksize = 1024;
    s->s_blocksize_bits = 10;
    s->s_magic = DEVPTS_SUPER_MAGIC;
    s->s_op = &devpts_sops;
    s->s_time_gran = 1;

    s->s_fs_info = new_pts_fs_info();
    if (!s->s_fs_info)
        return -ENOMEM;

    struct inode *inode = new_inode(s);
    if (!inode)
        return -ENOMEM;
    inode->i_ino = 1;
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    inode->i_mode = S_IFDIR | S_IRUGO | S_IXUGO | S_IWUSR;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    set_nlink(inode, 2);

    s->s_root = d_make_root(inode);
    if (!s->s_root) {
        pr_err("devpts: get root dentry failed\n");
        return -ENOMEM;
    }
    return 0;
}

int compare_init_pts_sb(struct super_block *s, void *)
{
    if (devpts_mnt)
        return devpts_mnt->mnt_sb == s;
    return 0;
}

struct dentry *devpts_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    struct pts_mount_opts opts;
    struct super_block *s;
    int error = parse_mount_options(static_cast<char *>(data), parse_op::mount, &opts);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));

    // A user namespace may only have private instances.
    if (current_user_ns() != &init_user_ns && !opts.newinstance)
        return static_cast<struct dentry *>(ERR_PTR(-EINVAL));

    if (opts.newinstance)
        s = sget(fs_type, nullptr, set_anon_super, flags, nullptr);
    else
        s = sget(fs_type, compare_init_pts_sb, set_anon_super, flags, nullptr);
    if (IS_ERR(s))
        return static_cast<struct dentry *>(ERR_PTR(PTR_ERR(s)));

    if (!s->s_root) {
        error = devpts_fill_super(s, data, (flags & MOUNT_SILENT) ? 1 : 0);
        if (error)
            goto out_undo_sget;
        s->s_flags |= MOUNT_ACTIVE;
    }

    DEVPTS_SB(s)->mount_opts = opts;

    error = mknod_ptmx(s);
    if (error)
        goto out_undo_sget;
    return dget(s->s_root);

out_undo_sget:
    deactivate_locked_super(s);
    return static_cast<struct dentry *>(ERR_PTR(error));
}

void devpts_kill_sb(struct super_block *sb)
{
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    kill_litter_super(sb);
    if (fsi) {
        ida_destroy(&fsi->allocated_ptys);
        kfree(fsi);
    }
}

struct file_system_type devpts_fs_type = {
    .name = "devpts",
    .fs_flags = FST_USERNS_MOUNT | FST_USERNS_DEV_MOUNT,
    .mount = devpts_mount,
    .kill_sb = devpts_kill_sb,
};

} // namespace

extern "C" {

int devpts_new_index(struct inode *ptmx_inode)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    int index;
    int ida_ret;

retry:
    if (!ida_pre_get(&fsi->allocated_ptys, GFP_KERNEL_CTX))
        return -ENOMEM;

    mutex_lock(&allocated_ptys_lock);
    if (pty_count >= pty_limit - (fsi->mount_opts.newinstance ? pty_reserve : 0)) {
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }

    ida_ret = ida_get_new_above(&fsi->allocated_ptys, 0, &index);
    if (ida_ret < 0) {
        mutex_unlock(&allocated_ptys_lock);
        if (ida_ret == -EAGAIN)
            goto retry;
        return -EIO;
    }

    if (index >= fsi->mount_opts.max) {
        ida_remove(&fsi->allocated_ptys, index);
        mutex_unlock(&allocated_ptys_lock);
        return -ENOSPC;
    }
    pty_count++;
    mutex_unlock(&allocated_ptys_lock);
    return index;
}

void devpts_kill_index(struct inode *ptmx_inode, int idx)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    struct pts_fs_info *fsi = DEVPTS_SB(sb);

    mutex_lock(&allocated_ptys_lock);
    ida_remove(&fsi->allocated_ptys, idx);
    pty_count--;
    mutex_unlock(&allocated_ptys_lock);
}

struct inode *devpts_pty_new(struct inode *ptmx_inode, dev_t device, int index, void *priv)
{
    struct super_block *sb = pts_sb_from_inode(ptmx_inode);
    struct pts_fs_info *fsi = DEVPTS_SB(sb);
    struct pts_mount_opts *opts = &fsi->mount_opts;
    struct dentry *root = sb->s_root;
    char s[12];

    struct inode *inode = new_inode(sb);
    if (!inode)
        return static_cast<struct inode *>(ERR_PTR(-ENOMEM));

    inode->i_ino = (unsigned long)index + FIRST_SLAVE_INO;
    inode->i_uid = opts->setuid ? opts->uid : current_fsuid();
    inode->i_gid = opts->setgid ? opts->gid : current_fsgid();
    inode->i_mtime = inode->i_atime = inode->i_ctime = current_kernel_time();
    init_special_inode(inode, S_IFCHR | opts->mode, device);
    inode->i_private = priv;

    sprintf(s, "%d", index);

    mutex_lock(&root->d_inode->i_mutex);
    struct dentry *dentry = d_alloc_name(root, s);
    if (dentry) {
        // The allocation's reference is the node's own, dropped by
        // devpts_pty_kill.
        d_instantiate(dentry, inode);
        d_rehash(dentry);
        fsnotify_create(root->d_inode, dentry);
    } else {
        iput(inode);
        inode = static_cast<struct inode *>(ERR_PTR(-ENOMEM));
    }
    mutex_unlock(&root->d_inode->i_mutex);
    return inode;
}

void *devpts_get_priv(struct inode *pts_inode)
{
    BUG_ON(pts_inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR));

    if (pts_inode->i_sb->s_magic != DEVPTS_SUPER_MAGIC)
        return nullptr;
    // A deleted node has no name left.
    struct dentry *dentry = d_find_alias(pts_inode);
    if (!dentry)
        return nullptr;
    void *priv = pts_inode->i_private;
    dput(dentry);
    return priv;
}

void devpts_pty_kill(struct inode *inode)
{
    struct super_block *sb = pts_sb_from_inode(inode);
    struct dentry *root = sb->s_root;

    BUG_ON(inode->i_rdev == MKDEV(PTMX_MAJOR, PTMX_MINOR));

    mutex_lock(&root->d_inode->i_mutex);
    struct dentry *dentry = d_find_alias(inode);
    drop_nlink(inode);
    if (dentry) {
        d_delete(dentry);
        dput(dentry); // the creation's reference
        dput(dentry); // d_find_alias's
    }
    mutex_unlock(&root->d_inode->i_mutex);
}

int __init init_devpts_fs(void)
{
    int err = register_filesystem(&devpts_fs_type);
    if (err)
        return err;
    struct ctl_table_header *table = register_sysctl_table(pty_root_table);
    devpts_mnt = kern_mount(&devpts_fs_type);
    if (IS_ERR(devpts_mnt)) {
        err = (int)PTR_ERR(devpts_mnt);
        devpts_mnt = nullptr;
        unregister_filesystem(&devpts_fs_type);
        if (table)
            unregister_sysctl_table(table);
    }
    return err;
}
device_initcall(init_devpts_fs);

} // extern "C"
