// Weak stand-ins for the other file-system streams' calls that mounts,
// name operations, root and working directory and path text make: each
// reports that its service is not built and gives that service's answer
// for "nothing there".  The real definitions replace them at link time;
// this file goes when they all exist.
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/seqlock.h>

#define WEAK __attribute__((weak))

namespace {
template <typename T> T *err(long e) { return static_cast<T *>(ERR_PTR(e)); }
} // namespace

extern "C" {

WEAK seqlock_t rename_lock = __SEQLOCK_UNLOCKED(rename_lock);
WEAK struct kmem_cache *names_cachep;

// ---- names and lookups
WEAK void path_get(const struct path *) { NOT_BUILT("path_get"); }
WEAK void path_put(const struct path *) { NOT_BUILT("path_put"); }
WEAK struct filename *getname(const char *) { NOT_BUILT("getname"); return err<struct filename>(-ENOENT); }
WEAK struct filename *getname_flags(const char *, int, int *)
{
    NOT_BUILT("getname_flags");
    return err<struct filename>(-ENOENT);
}
WEAK void putname(struct filename *) { NOT_BUILT("putname"); }
WEAK int filename_lookup(int, struct filename *, unsigned int, struct nameidata *)
{
    NOT_BUILT("filename_lookup");
    return -ENOENT;
}
WEAK int kern_path(const char *, unsigned int, struct path *) { NOT_BUILT("kern_path"); return -ENOENT; }
WEAK int user_path_at(int, const char *, unsigned int, struct path *) { NOT_BUILT("user_path_at"); return -ENOENT; }
WEAK struct filename *user_path_parent(int, const char *, struct nameidata *, unsigned int)
{
    NOT_BUILT("user_path_parent");
    return err<struct filename>(-ENOENT);
}
WEAK int user_path_mountpoint_at(int, const char *, unsigned int, struct path *)
{
    NOT_BUILT("user_path_mountpoint_at");
    return -ENOENT;
}
WEAK struct dentry *__lookup_hash(struct qstr *, struct dentry *, unsigned int)
{
    NOT_BUILT("__lookup_hash");
    return err<struct dentry>(-ENOENT);
}
WEAK int follow_down_one(struct path *) { NOT_BUILT("follow_down_one"); return 0; }
WEAK int inode_permission(struct inode *, int) { NOT_BUILT("inode_permission"); return -EACCES; }
WEAK int vfs_create(struct inode *, struct dentry *, umode_t, bool) { NOT_BUILT("vfs_create"); return -EACCES; }
WEAK bool check_sticky(struct inode *, struct inode *) { NOT_BUILT("check_sticky"); return true; }

// ---- dentries
WEAK void dcache_init_early(void) { NOT_BUILT("dcache_init_early"); }
WEAK void dcache_init(void) { NOT_BUILT("dcache_init"); }
WEAK int is_subdir(struct dentry *, struct dentry *) { NOT_BUILT("is_subdir"); return 0; }
WEAK struct dentry *d_ancestor(struct dentry *, struct dentry *) { NOT_BUILT("d_ancestor"); return nullptr; }
WEAK void shrink_dcache_parent(struct dentry *) { NOT_BUILT("shrink_dcache_parent"); }
WEAK void d_move(struct dentry *, struct dentry *) { NOT_BUILT("d_move"); }
WEAK void d_exchange(struct dentry *, struct dentry *) { NOT_BUILT("d_exchange"); }
WEAK void d_delete(struct dentry *) { NOT_BUILT("d_delete"); }
WEAK void __d_drop(struct dentry *) { NOT_BUILT("__d_drop"); }
WEAK int d_set_mounted(struct dentry *) { NOT_BUILT("d_set_mounted"); return -ENOENT; }

// ---- inodes, superblocks, filesystem types
WEAK void inode_init_early(void) { NOT_BUILT("inode_init_early"); }
WEAK void inode_init(void) { NOT_BUILT("inode_init"); }
WEAK void ihold(struct inode *) { NOT_BUILT("ihold"); }
WEAK void iput(struct inode *) { NOT_BUILT("iput"); }
WEAK void lock_two_nondirectories(struct inode *, struct inode *) { NOT_BUILT("lock_two_nondirectories"); }
WEAK void unlock_two_nondirectories(struct inode *, struct inode *) { NOT_BUILT("unlock_two_nondirectories"); }
WEAK int __sb_start_write(struct super_block *, int, bool) { NOT_BUILT("__sb_start_write"); return 1; }
WEAK void __sb_end_write(struct super_block *, int) { NOT_BUILT("__sb_end_write"); }
WEAK int register_filesystem(struct file_system_type *) { NOT_BUILT("register_filesystem"); return -ENOSYS; }
WEAK int unregister_filesystem(struct file_system_type *) { NOT_BUILT("unregister_filesystem"); return -EINVAL; }
WEAK struct file_system_type *get_fs_type(const char *) { NOT_BUILT("get_fs_type"); return nullptr; }
WEAK void put_filesystem(struct file_system_type *) { NOT_BUILT("put_filesystem"); }
WEAK struct dentry *mount_fs(struct file_system_type *, int, const char *, void *)
{
    NOT_BUILT("mount_fs");
    return err<struct dentry>(-ENODEV);
}
WEAK struct dentry *mount_nodev(struct file_system_type *, int, void *, int (*)(struct super_block *, void *, int))
{
    NOT_BUILT("mount_nodev");
    return err<struct dentry>(-ENODEV);
}
WEAK void kill_litter_super(struct super_block *) { NOT_BUILT("kill_litter_super"); }
WEAK void deactivate_super(struct super_block *) { NOT_BUILT("deactivate_super"); }
WEAK int do_remount_sb(struct super_block *, int, void *, int) { NOT_BUILT("do_remount_sb"); return -ENOSYS; }
WEAK int ramfs_fill_super(struct super_block *, void *, int) { NOT_BUILT("ramfs_fill_super"); return -ENOSYS; }
WEAK void ramfs_kill_sb(struct super_block *) { NOT_BUILT("ramfs_kill_sb"); }
WEAK int init_ramfs_fs(void) { NOT_BUILT("init_ramfs_fs"); return -ENOSYS; }

// ---- open files and descriptors
WEAK void files_init(unsigned long) { NOT_BUILT("files_init"); }
WEAK void flush_delayed_fput(void) { NOT_BUILT("flush_delayed_fput"); }
WEAK unsigned long __fdget_raw(unsigned int) { NOT_BUILT("__fdget_raw"); return 0; }
WEAK long sys_open(const char *, int, umode_t) { NOT_BUILT("sys_open"); return -ENOENT; }
WEAK long sys_dup(unsigned int) { NOT_BUILT("sys_dup"); return -EBADF; }
WEAK long sys_access(const char *, int) { NOT_BUILT("sys_access"); return -ENOENT; }

} // extern "C"
