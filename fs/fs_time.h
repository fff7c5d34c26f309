// The time stamp tests every read and write makes, in line for the paths
// that run them on each call (pipes): the common answer is "the stamps are
// current", and the call to find it out would cost as much as the test.
#pragma once

#include <tovix/compiler.h>
#include <tovix/fs.h>
#include <tovix/time.h>
#include <tovix/timekeeping.h>

// The coarse clock, read once, at the filesystem's granularity.  A
// granularity no finer than the tick leaves the coarse time as it is, so
// the truncation runs only for coarser ones.
__always_inline struct timespec fs_time_now(const struct super_block *sb)
{
    struct timespec now = current_kernel_time();
    unsigned gran = sb->s_time_gran;
    // As timespec_trunc, worked on the value in place: a call returning
    // the record would put it in memory on every time stamp.
    if (unlikely(gran > TICK_NSEC))
        now.tv_nsec = gran == NSEC_PER_SEC ? 0 : now.tv_nsec - now.tv_nsec % (long)gran;
    return now;
}

__always_inline bool fs_time_equal(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether touch_atime would find nothing to do whatever the flags and the
// mount say: the access time is the current time already.
__always_inline bool atime_is_current(const struct inode *inode)
{
    return fs_time_equal(inode->i_atime, fs_time_now(inode->i_sb));
}

// The stamps a write would change now (S_MTIME, S_CTIME, S_VERSION); 0
// when it would change none.
__always_inline int cmtime_changes(struct inode *inode, struct timespec now)
{
    if (inode->i_flags & IFL_NOCMTIME)
        return 0;
    int sync_it = 0;
    if (!fs_time_equal(inode->i_mtime, now))
        sync_it = S_MTIME;
    if (!fs_time_equal(inode->i_ctime, now))
        sync_it |= S_CTIME;
    if (inode->i_sb->s_flags & MOUNT_I_VERSION)
        sync_it |= S_VERSION;
    return sync_it;
}

// file_update_time_needed in line.
__always_inline bool cmtime_update_needed(struct file *file)
{
    struct inode *inode = file_inode(file);
    return cmtime_changes(inode, fs_time_now(inode->i_sb)) != 0;
}
