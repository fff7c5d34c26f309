// securityfs: one superblock, mounted internally by the first creation
// (simple_pin_fs) and kept while any entry made through it stays; user
// mounts get the same superblock.  Every entry holds one pin of the
// internal mount, so the instance goes with the last entry.  Creation and
// removal in a directory are serialised by its inode mutex, the pin count
// by the pseudo-filesystem helpers' own lock.
//
// An entry's dentry holds two references: the name's own (the pin of
// d_pin_name, dropped by simple_unlink) and the caller's, handed back to
// securityfs_remove.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kobject.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/securityfs.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/timekeeping.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct kobject *security_kobj;
}

namespace {

struct vfsmount *securityfs_mount;
int securityfs_mount_count;

int fill_super(struct super_block *sb, void *, int)
{
    static const struct tree_descr files[] = {{""}};
    return simple_fill_super(sb, SECURITYFS_MAGIC, files);
}

struct dentry *get_sb(struct file_system_type *fs_type, int flags, const char *, void *data)
{
    return mount_single(fs_type, flags, data, fill_super);
}

struct file_system_type fs_type = {
    .name = "securityfs",
    .mount = get_sb,
    .kill_sb = kill_litter_super,
};

inline struct dentry *err_dentry(long error) { return static_cast<struct dentry *>(ERR_PTR(error)); }

// Gives the pin back and passes the error on.
struct dentry *fail_creating(long error)
{
    simple_release_fs(&securityfs_mount, &securityfs_mount_count);
    return err_dentry(error);
}

int __init securityfs_init(void)
{
    security_kobj = kobject_create_and_add("security", kernel_kobj);
    if (!security_kobj)
        return -EINVAL;
    int retval = register_filesystem(&fs_type);
    if (retval) {
        kobject_put(security_kobj);
        security_kobj = nullptr;
    }
    return retval;
}

} // namespace

// After every level-1 initcall, so that /sys/kernel exists; before any
// later level, where security modules make their files.
core_initcall_sync(securityfs_init);

extern "C" {

struct dentry *securityfs_create_file(const char *name, umode_t mode, struct dentry *parent, void *data,
                                      const struct file_operations *fops)
{
    pr_debug("securityfs: creating file '%s'\n", name);

    int error = simple_pin_fs(&fs_type, &securityfs_mount, &securityfs_mount_count);
    if (error)
        return err_dentry(error);
    if (!parent)
        parent = securityfs_mount->mnt_root;

    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    struct dentry *dentry = lookup_one_len(name, parent, static_cast<int>(strlen(name)));
    if (IS_ERR(dentry)) {
        mutex_unlock(&dir->i_mutex);
        return fail_creating(PTR_ERR(dentry));
    }
    long refused = 0;
    struct inode *inode = nullptr;
    if (dentry->d_inode)
        refused = -EEXIST;
    else if (!(inode = new_inode(dir->i_sb)))
        refused = -ENOMEM;
    if (refused) {
        dput(dentry);
        mutex_unlock(&dir->i_mutex);
        return fail_creating(refused);
    }

    inode->i_ino = get_next_ino();
    inode->i_atime = inode->i_mtime = inode->i_ctime = current_kernel_time();
    inode->i_private = data;
    if (S_ISDIR(mode)) {
        inode->i_mode = mode;
        inode->i_op = &simple_dir_inode_operations;
        inode->i_fop = &simple_dir_operations;
        // "." and the entry in the parent; the parent gains the child's "..".
        inc_nlink(inode);
        inc_nlink(dir);
    } else {
        inode->i_mode = static_cast<umode_t>((mode & S_IALLUGO) | S_IFREG);
        inode->i_fop = fops;
    }
    d_instantiate(dentry, inode);
    // The lookup's reference becomes the caller's; the name keeps its own.
    d_pin_name(dentry);
    mutex_unlock(&dir->i_mutex);
    return dentry;
}

struct dentry *securityfs_create_dir(const char *name, struct dentry *parent)
{
    return securityfs_create_file(name, S_IFDIR | 0755, parent, nullptr, nullptr);
}

void securityfs_remove(struct dentry *dentry)
{
    if (IS_ERR_OR_NULL(dentry))
        return;
    struct dentry *parent = dentry->d_parent;
    if (!parent || !parent->d_inode)
        return;

    struct inode *dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    if (dentry->d_inode && !d_unhashed(dentry)) {
        int error = S_ISDIR(dentry->d_inode->i_mode) ? simple_rmdir(dir, dentry) : simple_unlink(dir, dentry);
        if (error) {
            // Entries still below it: dropping the caller's reference and
            // the pin now would leave a directory nobody can remove, and a
            // pin count short of the entries that remain.
            mutex_unlock(&dir->i_mutex);
            return;
        }
        // Out of the name space even while an open file still holds it.
        d_delete(dentry);
        dput(dentry);
    }
    mutex_unlock(&dir->i_mutex);
    simple_release_fs(&securityfs_mount, &securityfs_mount_count);
}

#ifdef CONFIG_KTEST
int securityfs_pin_count(void) { return __atomic_load_n(&securityfs_mount_count, __ATOMIC_RELAXED); }
bool securityfs_mounted(void) { return __atomic_load_n(&securityfs_mount, __ATOMIC_RELAXED) != nullptr; }
#endif

} // extern "C"
