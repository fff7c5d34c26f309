// debugfs, the filesystem: one instance, mounted internally by the first
// creation (simple_pin_fs) and kept while any file made through it stays;
// user mounts get the same super block.  Creation and removal in a
// directory are serialised by its inode mutex; the mount pin counts one
// per file, so the instance goes when the last file does.
#include <tovix/bug.h>
#include <tovix/export.h>
#include <tovix/dcache.h>
#include <tovix/debugfs.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/parser.h>
#include <tovix/printk.h>
#include <tovix/cred.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timekeeping.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include "../file_events.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr umode_t DEBUGFS_DEFAULT_MODE = 0700;

struct debugfs_mount_opts {
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
};

struct debugfs_fs_info {
    struct debugfs_mount_opts mount_opts;
};

struct vfsmount *debugfs_mount;
int debugfs_mount_count;
bool debugfs_registered;
struct kobject *debug_kobj;

// Default regular files: reads find nothing, writes vanish.
ssize_t default_read_file(struct file *, char *, size_t, loff_t *) { return 0; }
ssize_t default_write_file(struct file *, const char *, size_t count, loff_t *) { return count; }

const struct file_operations debugfs_file_operations = {
    .llseek = noop_llseek,
    .read = default_read_file,
    .write = default_write_file,
    .open = simple_open,
};

void *debugfs_follow_link(struct dentry *dentry, struct nameidata *nd)
{
    nd_set_link(nd, static_cast<char *>(dentry->d_inode->i_private));
    return nullptr;
}

const struct inode_operations debugfs_link_operations = {
    .follow_link = debugfs_follow_link,
    .readlink = generic_readlink,
};

struct inode *debugfs_get_inode(struct super_block *sb)
{
    struct inode *inode = new_inode(sb);
    if (inode) {
        inode->i_ino = get_next_ino();
        inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    }
    return inode;
}

enum { Opt_uid, Opt_gid, Opt_mode, Opt_err };

const struct match_token tokens[] = {
    {Opt_uid, "uid=%u"},
    {Opt_gid, "gid=%u"},
    {Opt_mode, "mode=%o"},
    {Opt_err, nullptr},
};

int debugfs_parse_options(char *data, struct debugfs_mount_opts *opts)
{
    substring_t args[MAX_OPT_ARGS];
    int option;
    char *p;

    opts->mode = DEBUGFS_DEFAULT_MODE;
    while ((p = strsep(&data, ",")) != nullptr) {
        if (!*p)
            continue;
        switch (match_token(p, tokens, args)) {
        case Opt_uid:
            if (match_uid(&args[0], current_user_ns(), &opts->uid))
                return -EINVAL;
            break;
        case Opt_gid:
            if (match_gid(&args[0], current_user_ns(), &opts->gid))
                return -EINVAL;
            break;
        case Opt_mode:
            if (match_octal(&args[0], &option))
                return -EINVAL;
            opts->mode = option & S_IALLUGO;
            break;
        // Options meant for other filesystems are ignored quietly.
        }
    }
    return 0;
}

void debugfs_apply_options(struct super_block *sb)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    struct inode *inode = sb->s_root->d_inode;
    struct debugfs_mount_opts *opts = &fsi->mount_opts;

    inode->i_mode = (inode->i_mode & ~S_IALLUGO) | opts->mode;
    inode->i_uid = opts->uid;
    inode->i_gid = opts->gid;
}

int debugfs_remount(struct super_block *sb, int *, char *data)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(sb->s_fs_info);
    struct debugfs_mount_opts opts = {};
    // A bad option leaves the mounted options as they were.
    int err = debugfs_parse_options(data, &opts);
    if (err)
        return err;
    fsi->mount_opts = opts;
    debugfs_apply_options(sb);
    return 0;
}

int debugfs_show_options(struct seq_file *m, struct dentry *root)
{
    struct debugfs_fs_info *fsi = static_cast<struct debugfs_fs_info *>(root->d_sb->s_fs_info);
    struct debugfs_mount_opts *opts = &fsi->mount_opts;

    if (!uid_eq(opts->uid, GLOBAL_ROOT_UID))
        seq_printf(m, ",uid=%u", from_kuid_munged(&init_user_ns, opts->uid));
    if (!gid_eq(opts->gid, GLOBAL_ROOT_GID))
        seq_printf(m, ",gid=%u", from_kgid_munged(&init_user_ns, opts->gid));
    if (opts->mode != DEBUGFS_DEFAULT_MODE)
        seq_printf(m, ",mode=%o", opts->mode);
    return 0;
}

// A link's target text lives as long as its inode, so a reader following
// the link while it is removed still holds valid text.
void debugfs_evict_inode(struct inode *inode)
{
    truncate_inode_pages_final(&inode->i_data);
    clear_inode(inode);
    if (S_ISLNK(inode->i_mode))
        kfree(inode->i_private);
}

const struct super_operations debugfs_super_operations = {
    .evict_inode = debugfs_evict_inode,
    .statfs = simple_statfs,
    .remount_fs = debugfs_remount,
    .show_options = debugfs_show_options,
};

int debug_fill_super(struct super_block *sb, void *data, int silent)
{
    static const struct tree_descr debug_files[] = {{""}};
    struct debugfs_fs_info *fsi;
    int err;

    save_mount_options(sb, static_cast<char *>(data));

    fsi = static_cast<struct debugfs_fs_info *>(kzalloc(sizeof(*fsi), GFP_KERNEL_CTX));
    sb->s_fs_info = fsi;
    if (!fsi) {
        err = -ENOMEM;
        goto fail;
    }
    err = debugfs_parse_options(static_cast<char *>(data), &fsi->mount_opts);
    if (err)
        goto fail;
    err = simple_fill_super(sb, DEBUGFS_MAGIC, debug_files);
    if (err)
        goto fail;
    sb->s_op = &debugfs_super_operations;
    debugfs_apply_options(sb);
    return 0;

fail:
    kfree(fsi);
    sb->s_fs_info = nullptr;
    (void)silent;
    return err;
}

struct dentry *debug_mount(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_single(fs_type, flags, data, debug_fill_super);
}

void debugfs_kill_sb(struct super_block *sb)
{
    void *fsi = sb->s_fs_info;
    kill_litter_super(sb);
    kfree(fsi);
}

struct file_system_type debug_fs_type = {
    .name = "debugfs",
    .mount = debug_mount,
    .kill_sb = debugfs_kill_sb,
};

// The looked-up negative dentry for `name`, with the parent's mutex held
// and one pin of the filesystem taken; an error pointer with neither.
struct dentry *start_creating(const char *name, struct dentry *parent)
{
    pr_debug("debugfs: creating file '%s'\n", name);

    int error = simple_pin_fs(&debug_fs_type, &debugfs_mount, &debugfs_mount_count);
    if (error)
        return static_cast<struct dentry *>(ERR_PTR(error));
    if (!parent)
        parent = debugfs_mount->mnt_root;

    mutex_lock(&parent->d_inode->i_mutex);
    struct dentry *dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    if (!IS_ERR(dentry) && dentry->d_inode) {
        dput(dentry);
        dentry = static_cast<struct dentry *>(ERR_PTR(-EEXIST));
    }
    if (IS_ERR(dentry)) {
        mutex_unlock(&parent->d_inode->i_mutex);
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }
    return dentry;
}

struct dentry *failed_creating(struct dentry *dentry)
{
    mutex_unlock(&dentry->d_parent->d_inode->i_mutex);
    dput(dentry);
    simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    return nullptr;
}

// Attaches the inode and pins the name: the dentry is the file's only
// record until removal.
struct dentry *end_creating(struct dentry *dentry, struct inode *inode)
{
    d_instantiate(dentry, inode);
    d_pin_name(dentry);
    mutex_unlock(&dentry->d_parent->d_inode->i_mutex);
    dput(dentry);
    return dentry;
}

bool debugfs_positive(const struct dentry *dentry) { return dentry->d_inode && !d_unhashed(dentry); }

// Removes one entry of `parent` (whose mutex the caller holds): 0, also
// when there was nothing to remove, or -ENOTEMPTY for a directory with
// children.
int __debugfs_remove(struct dentry *dentry, struct dentry *parent)
{
    int ret = 0;

    if (!debugfs_positive(dentry))
        return 0;
    dget(dentry);
    if (S_ISDIR(dentry->d_inode->i_mode)) {
        ret = simple_rmdir(parent->d_inode, dentry);
    } else {
        simple_unlink(parent->d_inode, dentry);
    }
    if (!ret)
        d_delete(dentry);
    dput(dentry);
    return ret;
}

// The first positive child of `parent` (whose mutex the caller holds), or
// null.
struct dentry *first_positive_child(struct dentry *parent)
{
    struct dentry *child;
    spin_lock(&parent->d_lock);
    list_for_each_entry(child, &parent->d_subdirs, d_u.d_child) {
        if (debugfs_positive(child)) {
            spin_unlock(&parent->d_lock);
            return child;
        }
    }
    spin_unlock(&parent->d_lock);
    return nullptr;
}

int __init debugfs_init(void)
{
    int retval;

    if (kernel_kobj) {
        debug_kobj = kobject_create_and_add("debug", kernel_kobj);
        if (!debug_kobj)
            return -EINVAL;
    }
    retval = register_filesystem(&debug_fs_type);
    if (retval) {
        if (debug_kobj)
            kobject_put(debug_kobj);
        debug_kobj = nullptr;
        return retval;
    }
    debugfs_registered = true;
    return 0;
}

} // namespace

// After every level-1 initcall, so that /sys/kernel exists; before any
// later level, where the first files are made.
core_initcall_sync(debugfs_init);

extern "C" {

// Shared by the creation calls of fs/debugfs/file.cpp and those here.
struct dentry *debugfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                   const struct file_operations *fops)
{
    BUG_ON((mode & S_IFMT) && !S_ISREG(mode));

    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;

    struct inode *dir = dentry->d_parent->d_inode;
    struct inode *inode = debugfs_get_inode(dir->i_sb);
    if (!inode)
        return failed_creating(dentry);

    inode->i_mode = S_IFREG | (mode & S_IALLUGO);
    inode->i_fop = fops ? fops : &debugfs_file_operations;
    inode->i_private = data;
    end_creating(dentry, inode);
    fsnotify_create(dir, dentry);
    return dentry;
}
EXPORT_SYMBOL(debugfs_create_file);

struct dentry *debugfs_create_dir(const char *name, struct dentry *parent)
{
    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry))
        return nullptr;

    struct inode *dir = dentry->d_parent->d_inode;
    struct inode *inode = debugfs_get_inode(dir->i_sb);
    if (!inode)
        return failed_creating(dentry);

    inode->i_mode = S_IFDIR | S_IRWXU | S_IRUGO | S_IXUGO;
    inode->i_op = &simple_dir_inode_operations;
    inode->i_fop = &simple_dir_operations;
    // "." and the entry in the parent; the parent gains the child's "..".
    inc_nlink(inode);
    inc_nlink(dir);
    end_creating(dentry, inode);
    fsnotify_mkdir(dir, dentry);
    return dentry;
}
EXPORT_SYMBOL(debugfs_create_dir);

struct dentry *debugfs_create_symlink(const char *name, struct dentry *parent, const char *target)
{
    char *link = kstrdup(target, GFP_KERNEL_CTX);
    if (!link)
        return nullptr;

    struct dentry *dentry = start_creating(name, parent);
    if (IS_ERR(dentry)) {
        kfree(link);
        return nullptr;
    }
    struct inode *inode = debugfs_get_inode(dentry->d_sb);
    if (!inode) {
        kfree(link);
        return failed_creating(dentry);
    }
    inode->i_mode = S_IFLNK | S_IRWXUGO;
    inode->i_op = &debugfs_link_operations;
    inode->i_private = link;
    end_creating(dentry, inode);
    return dentry;
}

void debugfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;

    mutex_lock(&parent->d_inode->i_mutex);
    int ret = __debugfs_remove(dentry, parent);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (!ret)
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL(debugfs_remove);

void debugfs_remove_recursive(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    if (!dentry->d_parent || !dentry->d_parent->d_inode)
        return;

    struct dentry *parent = dentry;
    mutex_lock(&parent->d_inode->i_mutex);
    for (;;) {
        struct dentry *child = first_positive_child(parent);
        if (child && first_positive_child(child)) {
            // Its own entries go first.
            mutex_unlock(&parent->d_inode->i_mutex);
            parent = child;
            mutex_lock(&parent->d_inode->i_mutex);
            continue;
        }
        if (!child) {
            // Emptied: back up and remove it from its own directory, then go
            // on with its siblings (or stop at the start).
            mutex_unlock(&parent->d_inode->i_mutex);
            if (parent == dentry)
                break;
            child = parent;
            parent = parent->d_parent;
            mutex_lock(&parent->d_inode->i_mutex);
        }
        // The list may change while the entry goes: every pass rescans.
        if (!__debugfs_remove(child, parent))
            simple_release_fs(&debugfs_mount, &debugfs_mount_count);
    }

    parent = dentry->d_parent;
    mutex_lock(&parent->d_inode->i_mutex);
    int ret = __debugfs_remove(dentry, parent);
    mutex_unlock(&parent->d_inode->i_mutex);
    if (!ret)
        simple_release_fs(&debugfs_mount, &debugfs_mount_count);
}
EXPORT_SYMBOL(debugfs_remove_recursive);

struct dentry *debugfs_rename(struct dentry *old_dir, struct dentry *old_dentry, struct dentry *new_dir,
                              const char *new_name)
{
    struct dentry *trap = lock_rename(new_dir, old_dir);
    struct dentry *dentry = nullptr;
    const char *old_name = nullptr;

    if (!old_dir->d_inode || !new_dir->d_inode)
        goto exit;
    if (!old_dentry->d_inode || old_dentry == trap || d_mountpoint(old_dentry))
        goto exit;
    dentry = lookup_one_len(new_name, new_dir, static_cast<int>(strlen(new_name)));
    if (IS_ERR(dentry)) {
        dentry = nullptr;
        goto exit;
    }
    if (dentry == trap || dentry->d_inode)
        goto exit;

    old_name = kstrdup(reinterpret_cast<const char *>(old_dentry->d_name.name), GFP_KERNEL_CTX);
    if (!old_name)
        goto exit;
    if (simple_rename(old_dir->d_inode, old_dentry, new_dir->d_inode, dentry))
        goto exit;
    d_move(old_dentry, dentry);
    fsnotify_move(old_dir->d_inode, new_dir->d_inode, reinterpret_cast<const unsigned char *>(old_name),
                  S_ISDIR(old_dentry->d_inode->i_mode), nullptr, old_dentry);
    kfree(old_name);
    unlock_rename(new_dir, old_dir);
    dput(dentry);
    return old_dentry;

exit:
    kfree(old_name);
    if (dentry)
        dput(dentry);
    unlock_rename(new_dir, old_dir);
    return nullptr;
}

bool debugfs_initialized(void) { return debugfs_registered; }

#ifdef CONFIG_KTEST
// The pins held now: one per entry made and not yet removed.
int debugfs_pin_count(void) { return __atomic_load_n(&debugfs_mount_count, __ATOMIC_RELAXED); }
#endif

} // extern "C"
