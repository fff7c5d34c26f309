// Pushing cached data towards storage: a whole filesystem (for unmount,
// freeze and remount) and one open file through its fsync operation.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/not_built.h>
#include <tovix/rwsem.h>

namespace {

// One pass: the superblock's dirty inodes, the filesystem's own sync, then
// the cache of the device under it.  A filesystem whose device writes
// nothing back (ramfs and the other memory filesystems) has nothing for
// the flusher, and one without a block device no device cache.
int sync_pass(struct super_block *sb, int wait)
{
    if (sb->s_bdi && bdi_cap_writeback_dirty(sb->s_bdi))
        NOT_BUILT("writeback_inodes_sb / sync_inodes_sb (the flusher)");
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, wait);
    if (sb->s_bdev) {
        NOT_BUILT("__sync_blockdev (block device caches)");
        return -EIO;
    }
    return 0;
}

} // namespace

extern "C" {

int sync_filesystem(struct super_block *sb)
{
    // The caller keeps the superblock alive and its read-only state
    // fixed by holding s_umount.
    WARN_ON(READ_ONCE(sb->s_umount.count) == 0);
    if (sb->s_flags & MOUNT_RDONLY)
        return 0;
    int ret = sync_pass(sb, 0);
    if (ret < 0)
        return ret;
    return sync_pass(sb, 1);
}

int vfs_fsync_range(struct file *file, loff_t start, loff_t end, int datasync)
{
    if (!file->f_op->fsync)
        return -EINVAL;
    return file->f_op->fsync(file, start, end, datasync);
}

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, 0x7fffffffffffffffLL, datasync); }

} // extern "C"
