// Link-time stand-ins for what the dentry cache and the path walk call in
// the other parts of the file-system work (mounts, inodes, open files,
// descriptors, the page cache, the item LRU).  Each is weak: the real
// definition replaces it when its part lands, and this file goes then.
#include <tovix/dcache.h>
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

} // extern "C"
