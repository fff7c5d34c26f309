// Weak stand-ins for the calls the inode, superblock, library and ramfs
// code makes into the other parts of the file-system work (dentries,
// mounts, the page cache, writeback, open files).  Each reports its hole
// once and gives the answer of "nothing there"; the real definitions
// replace them at link time, and this file goes when they are all in.
#include <tovix/backing-dev.h>
#include <tovix/dcache.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>
#include <tovix/posix_acl.h>
#include <tovix/writeback.h>

#define WEAK __attribute__((weak))

#pragma GCC diagnostic ignored "-Wunused-parameter"

extern "C" {

WEAK struct backing_dev_info default_backing_dev_info;
WEAK struct backing_dev_info noop_backing_dev_info;
WEAK int sysctl_vfs_cache_pressure = 100;
extern WEAK const struct inode_operations page_symlink_inode_operations = {};

// ---- dentries
WEAK struct dentry *__d_alloc(struct super_block *sb, const struct qstr *name)
{
    NOT_BUILT("__d_alloc (dentries)");
    return nullptr;
}
WEAK struct dentry *d_alloc(struct dentry *parent, const struct qstr *name)
{
    NOT_BUILT("d_alloc (dentries)");
    return nullptr;
}
WEAK struct dentry *d_alloc_name(struct dentry *parent, const char *name)
{
    NOT_BUILT("d_alloc_name (dentries)");
    return nullptr;
}
WEAK struct dentry *d_make_root(struct inode *root_inode)
{
    NOT_BUILT("d_make_root (dentries)");
    iput(root_inode);
    return nullptr;
}
WEAK void d_instantiate(struct dentry *dentry, struct inode *inode) { NOT_BUILT("d_instantiate (dentries)"); }
WEAK void d_rehash(struct dentry *dentry) { NOT_BUILT("d_rehash (dentries)"); }
WEAK void d_set_d_op(struct dentry *dentry, const struct dentry_operations *op) { NOT_BUILT("d_set_d_op (dentries)"); }
WEAK void d_genocide(struct dentry *parent) { NOT_BUILT("d_genocide (dentries)"); }
WEAK void shrink_dcache_parent(struct dentry *parent) { NOT_BUILT("shrink_dcache_parent (dentries)"); }
WEAK void shrink_dcache_sb(struct super_block *sb) { NOT_BUILT("shrink_dcache_sb (dentries)"); }
WEAK void shrink_dcache_for_umount(struct super_block *sb) { NOT_BUILT("shrink_dcache_for_umount (dentries)"); }
WEAK long prune_dcache_sb(struct super_block *sb, unsigned long nr_to_scan, int nid)
{
    NOT_BUILT("prune_dcache_sb (dentries)");
    return 0;
}
WEAK char *d_path(const struct path *path, char *buf, int buflen)
{
    NOT_BUILT("d_path (path text)");
    return static_cast<char *>(ERR_PTR(-ENOSYS));
}
WEAK char *__d_path(const struct path *path, const struct path *root, char *buf, int buflen)
{
    NOT_BUILT("__d_path (path text)");
    return static_cast<char *>(ERR_PTR(-ENOSYS));
}
WEAK char *dentry_path(struct dentry *dentry, char *buf, int buflen)
{
    NOT_BUILT("dentry_path (path text)");
    return static_cast<char *>(ERR_PTR(-ENOSYS));
}
WEAK int page_symlink(struct inode *inode, const char *symname, int len)
{
    NOT_BUILT("page_symlink (symbolic links)");
    return -ENOSYS;
}

// ---- mounts
WEAK struct vfsmount *vfs_kern_mount(struct file_system_type *type, int flags, const char *name, void *data)
{
    NOT_BUILT("vfs_kern_mount (mounts)");
    return static_cast<struct vfsmount *>(ERR_PTR(-ENOSYS));
}
WEAK struct vfsmount *mntget(struct vfsmount *mnt)
{
    NOT_BUILT("mntget (mounts)");
    return mnt;
}
WEAK void mntput(struct vfsmount *mnt) { NOT_BUILT("mntput (mounts)"); }
WEAK int __mnt_want_write(struct vfsmount *mnt)
{
    NOT_BUILT("__mnt_want_write (mounts)");
    return -EROFS;
}
WEAK void __mnt_drop_write(struct vfsmount *mnt) { NOT_BUILT("__mnt_drop_write (mounts)"); }
WEAK int __mnt_want_write_file(struct file *file)
{
    NOT_BUILT("__mnt_want_write_file (mounts)");
    return -EROFS;
}
WEAK void __mnt_drop_write_file(struct file *file) { NOT_BUILT("__mnt_drop_write_file (mounts)"); }
WEAK int sb_prepare_remount_readonly(struct super_block *sb)
{
    NOT_BUILT("sb_prepare_remount_readonly (mounts)");
    return -EBUSY;
}

// ---- the page cache, writeback, backing devices
WEAK void __mark_inode_dirty(struct inode *inode, int flags) { NOT_BUILT("__mark_inode_dirty (writeback)"); }
WEAK int write_inode_now(struct inode *inode, int sync)
{
    NOT_BUILT("write_inode_now (writeback)");
    return 0;
}
WEAK int sync_inode_metadata(struct inode *inode, int wait)
{
    NOT_BUILT("sync_inode_metadata (writeback)");
    return 0;
}
WEAK void inode_wait_for_writeback(struct inode *inode) { NOT_BUILT("inode_wait_for_writeback (writeback)"); }
WEAK int sync_filesystem(struct super_block *sb)
{
    NOT_BUILT("sync_filesystem (sync)");
    return 0;
}
WEAK int __set_page_dirty_no_writeback(struct page *page)
{
    NOT_BUILT("__set_page_dirty_no_writeback (dirtying)");
    return 0;
}
WEAK int bdi_init(struct backing_dev_info *bdi)
{
    NOT_BUILT("bdi_init (backing devices)");
    return -ENOSYS;
}
WEAK void bdi_destroy(struct backing_dev_info *bdi) { NOT_BUILT("bdi_destroy (backing devices)"); }
WEAK void truncate_inode_pages_final(struct address_space *mapping)
{
    NOT_BUILT("truncate_inode_pages_final (page cache)");
}
WEAK void truncate_setsize(struct inode *inode, loff_t newsize) { NOT_BUILT("truncate_setsize (page cache)"); }
WEAK unsigned long invalidate_mapping_pages(struct address_space *mapping, pgoff_t start, pgoff_t end)
{
    NOT_BUILT("invalidate_mapping_pages (page cache)");
    return 0;
}
WEAK int filemap_write_and_wait_range(struct address_space *mapping, loff_t lstart, loff_t lend)
{
    NOT_BUILT("filemap_write_and_wait_range (page cache)");
    return 0;
}
WEAK struct page *grab_cache_page_write_begin(struct address_space *mapping, pgoff_t index, unsigned flags)
{
    NOT_BUILT("grab_cache_page_write_begin (page cache)");
    return nullptr;
}
WEAK ssize_t generic_file_read_iter(struct kiocb *iocb, struct iov_iter *iter)
{
    NOT_BUILT("generic_file_read_iter (page cache)");
    return -EINVAL;
}
WEAK ssize_t generic_file_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    NOT_BUILT("generic_file_write_iter (page cache)");
    return -EINVAL;
}
WEAK int generic_file_mmap(struct file *file, struct vm_area_struct *vma)
{
    NOT_BUILT("generic_file_mmap (page cache)");
    return -ENODEV;
}

// ---- open files, attributes
WEAK loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    NOT_BUILT("generic_file_llseek (file positions)");
    return -EINVAL;
}
WEAK ssize_t new_sync_read(struct file *filp, char *buf, size_t len, loff_t *ppos)
{
    NOT_BUILT("new_sync_read (file I/O)");
    return -EINVAL;
}
WEAK ssize_t new_sync_write(struct file *filp, const char *buf, size_t len, loff_t *ppos)
{
    NOT_BUILT("new_sync_write (file I/O)");
    return -EINVAL;
}
WEAK int nonseekable_open(struct inode *inode, struct file *filp)
{
    NOT_BUILT("nonseekable_open (open files)");
    return 0;
}
WEAK void generic_fillattr(struct inode *inode, struct kstat *stat) { NOT_BUILT("generic_fillattr (stat)"); }
WEAK void posix_acl_release(struct posix_acl *acl) { NOT_BUILT("posix_acl_release (ACLs)"); }

// ---- what the shared test fixture reaches
WEAK struct dentry_stat_t dentry_stat;
WEAK struct files_stat_struct files_stat;
WEAK void kern_unmount(struct vfsmount *mnt) { NOT_BUILT("kern_unmount (mounts)"); }
WEAK struct dentry *lookup_one_len(const char *name, struct dentry *base, int len)
{
    NOT_BUILT("lookup_one_len (path lookup)");
    return static_cast<struct dentry *>(ERR_PTR(-ENOSYS));
}
WEAK void d_delete(struct dentry *dentry) { NOT_BUILT("d_delete (dentries)"); }
WEAK struct file *dentry_open(const struct path *path, int flags, const struct cred *creds)
{
    NOT_BUILT("dentry_open (open files)");
    return static_cast<struct file *>(ERR_PTR(-ENOSYS));
}
WEAK ssize_t vfs_read(struct file *file, char *buf, size_t count, loff_t *pos)
{
    NOT_BUILT("vfs_read (file I/O)");
    return -EINVAL;
}
WEAK ssize_t vfs_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    NOT_BUILT("vfs_write (file I/O)");
    return -EINVAL;
}
WEAK loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    NOT_BUILT("vfs_llseek (file positions)");
    return -ESPIPE;
}
WEAK void flush_delayed_fput(void) { NOT_BUILT("flush_delayed_fput (open files)"); }
WEAK int proc_nr_dentry(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    NOT_BUILT("proc_nr_dentry (dentry counts)");
    return -ENOSYS;
}
WEAK int proc_nr_files(struct ctl_table *table, int write, void *buffer, size_t *lenp, loff_t *ppos)
{
    NOT_BUILT("proc_nr_files (open-file counts)");
    return -ENOSYS;
}

} // extern "C"
