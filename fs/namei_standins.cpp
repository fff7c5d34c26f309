// Link-time stand-ins for what the dentry cache and the path walk call in
// the other parts of the file-system work (mounts, inodes, open files,
// descriptors, the page cache, the item LRU).  Each is weak: the real
// definition replaces it when its part lands, and this file goes then.
#include <tovix/dcache.h>
#include <tovix/file.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/fs_struct.h>
#include <tovix/list_lru.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/posix_acl.h>

#include "mount.h"

#define STANDIN __attribute__((weak))

extern "C" {

STANDIN seqlock_t mount_lock = __SEQLOCK_UNLOCKED(mount_lock);

STANDIN unsigned long __fdget_raw(unsigned int)
{
    NOT_BUILT("__fdget_raw (descriptor tables)");
    return 0;
}
STANDIN struct mount *__lookup_mnt(struct vfsmount *, struct dentry *)
{
    NOT_BUILT("__lookup_mnt (mounts)");
    return nullptr;
}
STANDIN struct vfsmount *lookup_mnt(const struct path *)
{
    NOT_BUILT("lookup_mnt (mounts)");
    return nullptr;
}
STANDIN bool legitimize_mnt(struct vfsmount *, unsigned int)
{
    NOT_BUILT("legitimize_mnt (mounts)");
    return false;
}
STANDIN int finish_automount(struct vfsmount *, struct path *)
{
    NOT_BUILT("finish_automount (mounts)");
    return -ENOSYS;
}
STANDIN struct vfsmount *mntget(struct vfsmount *mnt)
{
    if (mnt)
        NOT_BUILT("mntget (mounts)");
    return mnt;
}
STANDIN void mntput(struct vfsmount *mnt)
{
    if (mnt)
        NOT_BUILT("mntput (mounts)");
}
STANDIN int mnt_want_write(struct vfsmount *)
{
    NOT_BUILT("mnt_want_write (mounts)");
    return -ENOSYS;
}
STANDIN void mnt_drop_write(struct vfsmount *) { NOT_BUILT("mnt_drop_write (mounts)"); }
STANDIN void get_fs_root(struct fs_struct *, struct path *root)
{
    NOT_BUILT("get_fs_root (task paths)");
    *root = {};
}
STANDIN void get_fs_pwd(struct fs_struct *, struct path *pwd)
{
    NOT_BUILT("get_fs_pwd (task paths)");
    *pwd = {};
}
STANDIN int current_umask(void)
{
    NOT_BUILT("current_umask (task paths)");
    return 0;
}
STANDIN int may_create(struct inode *, struct dentry *)
{
    NOT_BUILT("may_create (namespace operations)");
    return -ENOSYS;
}
STANDIN void iput(struct inode *inode)
{
    if (inode)
        NOT_BUILT("iput (inodes)");
}
STANDIN void touch_atime(const struct path *) { NOT_BUILT("touch_atime (inodes)"); }
STANDIN void drop_nlink(struct inode *) { NOT_BUILT("drop_nlink (inodes)"); }
STANDIN bool inode_owner_or_capable(const struct inode *)
{
    NOT_BUILT("inode_owner_or_capable (inodes)");
    return false;
}
STANDIN void __mark_inode_dirty(struct inode *, int) { NOT_BUILT("__mark_inode_dirty (inode writeback)"); }
STANDIN bool list_lru_add(struct list_lru *, struct list_head *)
{
    NOT_BUILT("list_lru_add (item LRU)");
    return false;
}
STANDIN bool list_lru_del(struct list_lru *, struct list_head *)
{
    NOT_BUILT("list_lru_del (item LRU)");
    return false;
}
STANDIN unsigned long list_lru_walk_node(struct list_lru *, int, list_lru_walk_cb, void *, unsigned long *)
{
    NOT_BUILT("list_lru_walk_node (item LRU)");
    return 0;
}
STANDIN unsigned long list_lru_walk(struct list_lru *, list_lru_walk_cb, void *, unsigned long)
{
    NOT_BUILT("list_lru_walk (item LRU)");
    return 0;
}
STANDIN int list_lru_init(struct list_lru *)
{
    NOT_BUILT("list_lru_init (item LRU)");
    return -ENOMEM;
}
STANDIN void list_lru_destroy(struct list_lru *) { NOT_BUILT("list_lru_destroy (item LRU)"); }
STANDIN unsigned long list_lru_count(struct list_lru *)
{
    NOT_BUILT("list_lru_count (item LRU)");
    return 0;
}
STANDIN struct file *get_empty_filp(void)
{
    NOT_BUILT("get_empty_filp (open files)");
    return static_cast<struct file *>(ERR_PTR(-ENOSYS));
}
STANDIN void put_filp(struct file *) { NOT_BUILT("put_filp (open files)"); }
STANDIN int finish_open(struct file *, struct dentry *, int (*)(struct inode *, struct file *), int *)
{
    NOT_BUILT("finish_open (open files)");
    return -ENOSYS;
}
STANDIN int open_check_o_direct(struct file *)
{
    NOT_BUILT("open_check_o_direct (open files)");
    return 0;
}
STANDIN int get_write_access(struct inode *)
{
    NOT_BUILT("get_write_access (open files)");
    return -ENOSYS;
}
STANDIN int do_truncate(struct dentry *, loff_t, unsigned int, struct file *)
{
    NOT_BUILT("do_truncate (attribute calls)");
    return -ENOSYS;
}
STANDIN struct posix_acl *get_acl(struct inode *, int)
{
    NOT_BUILT("get_acl (inode ACL cache)");
    return nullptr;
}
STANDIN struct posix_acl *get_cached_acl_rcu(struct inode *, int)
{
    NOT_BUILT("get_cached_acl_rcu (inode ACL cache)");
    return nullptr;
}
STANDIN int posix_acl_permission(struct inode *, const struct posix_acl *, int)
{
    NOT_BUILT("posix_acl_permission (ACL objects)");
    return -EOPNOTSUPP;
}
STANDIN void posix_acl_release(struct posix_acl *) { NOT_BUILT("posix_acl_release (ACL objects)"); }
STANDIN int pagecache_write_begin(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page **,
                                  void **)
{
    NOT_BUILT("pagecache_write_begin (page cache)");
    return -ENOSYS;
}
STANDIN int pagecache_write_end(struct file *, struct address_space *, loff_t, unsigned, unsigned, struct page *,
                                void *)
{
    NOT_BUILT("pagecache_write_end (page cache)");
    return -ENOSYS;
}
STANDIN struct page *read_cache_page(struct address_space *, pgoff_t, int (*)(void *, struct page *), void *)
{
    NOT_BUILT("read_cache_page (page cache)");
    return static_cast<struct page *>(ERR_PTR(-ENOSYS));
}

// What the lookup and open suites build their trees with.
STANDIN struct file_system_type *get_fs_type(const char *)
{
    NOT_BUILT("get_fs_type (filesystem types)");
    return nullptr;
}
STANDIN void put_filesystem(struct file_system_type *) { NOT_BUILT("put_filesystem (filesystem types)"); }
STANDIN struct vfsmount *kern_mount_data(struct file_system_type *, void *)
{
    NOT_BUILT("kern_mount_data (mounts)");
    return static_cast<struct vfsmount *>(ERR_PTR(-ENOSYS));
}
STANDIN void kern_unmount(struct vfsmount *) { NOT_BUILT("kern_unmount (mounts)"); }
STANDIN long do_mount(const char *, const char *, const char *, unsigned long, void *)
{
    NOT_BUILT("do_mount (mounts)");
    return -ENOSYS;
}
STANDIN long sys_umount(const char *, int)
{
    NOT_BUILT("sys_umount (mounts)");
    return -ENOSYS;
}
STANDIN struct dentry *kern_path_create(int, const char *, struct path *, unsigned int)
{
    NOT_BUILT("kern_path_create (namespace operations)");
    return static_cast<struct dentry *>(ERR_PTR(-ENOSYS));
}
STANDIN void done_path_create(struct path *, struct dentry *) { NOT_BUILT("done_path_create (namespace operations)"); }
STANDIN int vfs_mkdir(struct inode *, struct dentry *, umode_t)
{
    NOT_BUILT("vfs_mkdir (namespace operations)");
    return -ENOSYS;
}
STANDIN int vfs_rmdir(struct inode *, struct dentry *)
{
    NOT_BUILT("vfs_rmdir (namespace operations)");
    return -ENOSYS;
}
STANDIN int vfs_symlink(struct inode *, struct dentry *, const char *)
{
    NOT_BUILT("vfs_symlink (namespace operations)");
    return -ENOSYS;
}
STANDIN struct file *file_open_root(struct dentry *, struct vfsmount *, const char *, int)
{
    NOT_BUILT("file_open_root (open calls)");
    return static_cast<struct file *>(ERR_PTR(-ENOSYS));
}
STANDIN int build_open_flags(int, umode_t, struct open_flags *)
{
    NOT_BUILT("build_open_flags (open calls)");
    return -ENOSYS;
}
STANDIN void flush_delayed_fput(void) { NOT_BUILT("flush_delayed_fput (open files)"); }
STANDIN long sys_close(unsigned int)
{
    NOT_BUILT("sys_close (descriptors)");
    return -ENOSYS;
}
STANDIN int get_unused_fd_flags(unsigned)
{
    NOT_BUILT("get_unused_fd_flags (descriptors)");
    return -ENOSYS;
}
STANDIN void fd_install(unsigned int, struct file *) { NOT_BUILT("fd_install (descriptors)"); }
STANDIN void fput(struct file *) { NOT_BUILT("fput (open files)"); }

} // extern "C"
