// Weak stand-ins for the calls the open-file code makes into the rest of
// the file-system core (paths and lookup, mounts, inodes, superblocks, the
// page cache) until their real definitions are linked in; each answers
// what an empty name space would.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/not_built.h>
#include <tovix/pagemap.h>

#define WEAK __attribute__((weak))

extern "C" {

extern WEAK const struct file_operations empty_fops;
const struct file_operations empty_fops = {};

WEAK int __mnt_want_write(struct vfsmount *)
{
    NOT_BUILT("__mnt_want_write (mounts)");
    return 0;
}
WEAK int mnt_want_write(struct vfsmount *)
{
    NOT_BUILT("mnt_want_write (mounts)");
    return 0;
}
WEAK int mnt_want_write_file(struct file *)
{
    NOT_BUILT("mnt_want_write_file (mounts)");
    return 0;
}
WEAK void __mnt_drop_write(struct vfsmount *) { NOT_BUILT("__mnt_drop_write (mounts)"); }
WEAK void mnt_drop_write(struct vfsmount *) { NOT_BUILT("mnt_drop_write (mounts)"); }
WEAK void mnt_drop_write_file(struct file *) { NOT_BUILT("mnt_drop_write_file (mounts)"); }
WEAK int __mnt_is_readonly(struct vfsmount *)
{
    NOT_BUILT("__mnt_is_readonly (mounts)");
    return 0;
}
WEAK void mntput(struct vfsmount *mnt)
{
    if (mnt)
        NOT_BUILT("mntput (mounts)");
}

WEAK int __sb_start_write(struct super_block *, int, bool)
{
    NOT_BUILT("__sb_start_write (superblock freezing)");
    return 1;
}
WEAK void __sb_end_write(struct super_block *, int) { NOT_BUILT("__sb_end_write (superblock freezing)"); }
WEAK int freeze_super(struct super_block *)
{
    NOT_BUILT("freeze_super (superblocks)");
    return -ENOSYS;
}
WEAK int thaw_super(struct super_block *)
{
    NOT_BUILT("thaw_super (superblocks)");
    return -EINVAL;
}

WEAK struct file *do_filp_open(int, struct filename *, const struct open_flags *)
{
    NOT_BUILT("do_filp_open (opening by path)");
    return (struct file *)ERR_PTR(-ENOENT);
}
WEAK struct file *do_file_open_root(struct dentry *, struct vfsmount *, const char *, const struct open_flags *)
{
    NOT_BUILT("do_file_open_root (opening by path)");
    return (struct file *)ERR_PTR(-ENOENT);
}
WEAK struct filename *getname(const char *)
{
    NOT_BUILT("getname (path names)");
    return (struct filename *)ERR_PTR(-ENOSYS);
}
WEAK void putname(struct filename *) { NOT_BUILT("putname (path names)"); }
WEAK int user_path_at(int, const char *, unsigned int, struct path *)
{
    NOT_BUILT("user_path_at (path lookup)");
    return -ENOENT;
}
WEAK void path_get(const struct path *) { NOT_BUILT("path_get (path references)"); }
WEAK void path_put(const struct path *) { NOT_BUILT("path_put (path references)"); }
WEAK int inode_permission(struct inode *, int)
{
    NOT_BUILT("inode_permission (permission checks)");
    return -EACCES;
}

WEAK int notify_change(struct dentry *, struct iattr *, struct inode **)
{
    NOT_BUILT("notify_change (inode attributes)");
    return -ENOSYS;
}
WEAK int should_remove_suid(struct dentry *)
{
    NOT_BUILT("should_remove_suid (inode attributes)");
    return 0;
}
WEAK bool inode_owner_or_capable(const struct inode *)
{
    NOT_BUILT("inode_owner_or_capable (inode ownership)");
    return false;
}

WEAK void file_ra_state_init(struct file_ra_state *ra, struct address_space *)
{
    NOT_BUILT("file_ra_state_init (readahead state)");
    ra->ra_pages = 0;
    ra->prev_pos = -1;
}
WEAK int filemap_write_and_wait(struct address_space *)
{
    NOT_BUILT("filemap_write_and_wait (the page cache)");
    return 0;
}

} // extern "C"
