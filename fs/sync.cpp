// Pushing cached data towards storage: the whole system (sync and the
// emergency sync), a whole filesystem (syncfs; unmount, freeze and
// remount), one open file through its fsync operation, and a byte range
// of a file's page cache.
#include <tovix/backing-dev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/blk_types.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/kernel.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/rculist.h>
#include <tovix/rwsem.h>
#include <tovix/slab.h>
#include <tovix/workqueue.h>
#include <tovix/writeback.h>
#include <uapi/tovix/stat.h>

namespace {

// One pass: the superblock's dirty inodes, the filesystem's own sync, then
// the cache of the device under it.  A filesystem whose device writes
// nothing back (ramfs and the other memory filesystems) has nothing for
// the flusher, and one without a block device no device cache.
int sync_pass(struct super_block *sb, int wait)
{
    if (sb->s_bdi && bdi_cap_writeback_dirty(sb->s_bdi)) {
        if (wait)
            sync_inodes_sb(sb);
        else
            writeback_inodes_sb(sb, WB_REASON_SYNC);
    }
    if (sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, wait);
    return __sync_blockdev(sb->s_bdev, wait);
}

bool writes_back(const struct super_block *sb) { return sb->s_bdi && bdi_cap_writeback_dirty(sb->s_bdi); }

void sync_inodes_one_sb(struct super_block *sb, void *)
{
    if (!(sb->s_flags & MOUNT_RDONLY) && writes_back(sb))
        sync_inodes_sb(sb);
}

void sync_fs_one_sb(struct super_block *sb, void *arg)
{
    if (!(sb->s_flags & MOUNT_RDONLY) && sb->s_op->sync_fs)
        sb->s_op->sync_fs(sb, *static_cast<int *>(arg));
}

void fdatawrite_one_bdev(struct block_device *bdev, void *) { filemap_fdatawrite(bdev->bd_inode->i_mapping); }
void fdatawait_one_bdev(struct block_device *bdev, void *) { filemap_fdatawait(bdev->bd_inode->i_mapping); }

// Every block device's page cache: started, or waited on.
void sync_block_devices(bool wait) { iterate_bdevs(wait ? fdatawait_one_bdev : fdatawrite_one_bdev, nullptr); }

void do_sync_work(struct work_struct *work)
{
    int nowait = 0;
    // Twice: the first pass may leave inodes the filesystems' own sync
    // dirtied again.
    for (int pass = 0; pass < 2; pass++) {
        iterate_supers(sync_inodes_one_sb, nullptr);
        iterate_supers(sync_fs_one_sb, &nowait);
        sync_block_devices(false);
    }
    printk("Emergency Sync complete\n");
    kfree(work);
}

int do_fsync(unsigned int fd, int datasync)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    int ret = vfs_fsync(f.file, datasync);
    fdput(f);
    return ret;
}

// sync_file_range's flags.
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 4;
constexpr unsigned int VALID_FLAGS = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;

// The page cache's 32-bit page indexes reach 2^44 bytes.
constexpr u64 PAGE_CACHE_LIMIT = 1ULL << 44;
constexpr loff_t LOFF_MAX = 0x7fffffffffffffffLL;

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

int vfs_fsync(struct file *file, int datasync) { return vfs_fsync_range(file, 0, LOFF_MAX, datasync); }

void emergency_sync(void)
{
    auto *work = static_cast<struct work_struct *>(kmalloc(sizeof(struct work_struct), GFP_ATOMIC_CTX));
    if (work) {
        INIT_WORK(work, do_sync_work);
        schedule_work(work);
    }
}

long sys_sync(void)
{
    wakeup_flusher_threads(0, WB_REASON_SYNC);
    iterate_supers(sync_inodes_one_sb, nullptr);
    int nowait = 0, wait = 1;
    iterate_supers(sync_fs_one_sb, &nowait);
    iterate_supers(sync_fs_one_sb, &wait);
    sync_block_devices(false);
    sync_block_devices(true);
    // Everything is on disk: no laptop-mode burst is owed.
    if (unlikely(laptop_mode))
        laptop_sync_completion();
    return 0;
}

long sys_syncfs(int fd)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    struct super_block *sb = f.file->f_path.dentry->d_sb;
    down_read(&sb->s_umount);
    int ret = sync_filesystem(sb);
    up_read(&sb->s_umount);
    fdput(f);
    return ret;
}

long sys_fsync(unsigned int fd) { return do_fsync(fd, 0); }

long sys_fdatasync(unsigned int fd) { return do_fsync(fd, 1); }

long sys_sync_file_range(int fd, loff_t offset, loff_t nbytes, unsigned int flags)
{
    if (flags & ~VALID_FLAGS)
        return -EINVAL;
    // The sum in unsigned arithmetic: an overflow shows as a negative end.
    loff_t endbyte = (loff_t)((u64)offset + (u64)nbytes);
    if (offset < 0 || endbyte < 0 || endbyte < offset)
        return -EINVAL;
    // Past what the page cache can index there is nothing to write.
    if ((u64)offset >= PAGE_CACHE_LIMIT)
        return 0;
    if ((u64)endbyte >= PAGE_CACHE_LIMIT)
        nbytes = 0;
    endbyte = nbytes == 0 ? LOFF_MAX : endbyte - 1;

    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    int ret = 0;
    umode_t mode = file_inode(f.file)->i_mode;
    struct address_space *mapping = f.file->f_mapping;
    if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode) && !S_ISBLK(mode))
        ret = -ESPIPE;
    else if (!mapping)
        ret = -EINVAL;
    if (!ret && (flags & SYNC_FILE_RANGE_WAIT_BEFORE))
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
    if (!ret && (flags & SYNC_FILE_RANGE_WRITE))
        ret = __filemap_fdatawrite_range(mapping, offset, endbyte, WB_SYNC_NONE);
    if (!ret && (flags & SYNC_FILE_RANGE_WAIT_AFTER))
        ret = filemap_fdatawait_range(mapping, offset, endbyte);
    fdput(f);
    return ret;
}

} // extern "C"
