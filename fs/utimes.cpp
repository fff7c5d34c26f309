// Setting a file's access and modification times: utime, utimes,
// futimesat and utimensat, all ending in do_utimes.
//
// Two kinds of request are told apart because they need different rights.
// Setting both times to "now" only claims what a write would do anyway,
// so write permission suffices; any explicit time (or leaving one time
// alone) is a statement about the file and needs ownership or CAP_FOWNER,
// which notify_change checks through IA_TIMES_SET.
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/mount.h>
#include <tovix/mutex.h>
#include <tovix/namei.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/time.h>
#include <uapi/tovix/utime.h>

#include "user_path_retry.h"

namespace {

bool nsec_valid(long nsec)
{
    if (nsec == UTIME_OMIT || nsec == UTIME_NOW)
        return true;
    return nsec >= 0 && nsec <= 999999999;
}

int utimes_common(struct path *path, struct timespec *times)
{
    struct inode *inode = path->dentry->d_inode;
    struct iattr newattrs = {};

    int error = mnt_want_write(path->mnt);
    if (error)
        return error;

    if (times && times[0].tv_nsec == UTIME_NOW && times[1].tv_nsec == UTIME_NOW)
        times = nullptr;

    newattrs.ia_valid = IA_CTIME | IA_MTIME | IA_ATIME;
    if (times) {
        if (times[0].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~IA_ATIME;
        } else if (times[0].tv_nsec != UTIME_NOW) {
            newattrs.ia_atime = times[0];
            newattrs.ia_valid |= IA_ATIME_SET;
        }
        if (times[1].tv_nsec == UTIME_OMIT) {
            newattrs.ia_valid &= ~IA_MTIME;
        } else if (times[1].tv_nsec != UTIME_NOW) {
            newattrs.ia_mtime = times[1];
            newattrs.ia_valid |= IA_MTIME_SET;
        }
        newattrs.ia_valid |= IA_TIMES_SET;
    } else {
        error = -EACCES;
        if (IS_IMMUTABLE(inode))
            goto drop_write;
        if (!inode_owner_or_capable(inode)) {
            error = inode_permission(inode, PERM_WRITE);
            if (error)
                goto drop_write;
        }
    }
    error = notify_change_retrying(inode, [&](struct inode **delegated_inode) {
        return notify_change(path->dentry, &newattrs, delegated_inode);
    });
drop_write:
    mnt_drop_write(path->mnt);
    return error;
}

} // namespace

extern "C" {

long do_utimes(int dfd, const char __user *filename, struct timespec *times, int flags)
{
    if (times && (!nsec_valid(times[0].tv_nsec) || !nsec_valid(times[1].tv_nsec)))
        return -EINVAL;
    if (flags & ~AT_SYMLINK_NOFOLLOW)
        return -EINVAL;

    long error;
    if (filename == nullptr && dfd != AT_FDCWD) {
        // futimens: the descriptor itself, never a link to follow.
        if (flags & AT_SYMLINK_NOFOLLOW)
            return -EINVAL;
        struct fd f = fdget(dfd);
        if (!f.file)
            return -EBADF;
        error = utimes_common(&f.file->f_path, times);
        fdput(f);
        return error;
    }

    unsigned int lookup_flags = (flags & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    return with_user_path(dfd, filename, lookup_flags,
                          [times](struct path *path) { return utimes_common(path, times); });
}

long sys_utime(const char __user *filename, struct utimbuf __user *times)
{
    struct timespec tv[2];
    if (times) {
        if (get_user(tv[0].tv_sec, &times->actime) || get_user(tv[1].tv_sec, &times->modtime))
            return -EFAULT;
        tv[0].tv_nsec = 0;
        tv[1].tv_nsec = 0;
    }
    return do_utimes(AT_FDCWD, filename, times ? tv : nullptr, 0);
}

long sys_futimesat(int dfd, const char __user *filename, struct timeval __user *utimes)
{
    struct timeval times[2];
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(&times, utimes, sizeof(times)))
            return -EFAULT;
        // Checked as microseconds, so the special nanosecond values of
        // utimensat cannot be reached through this call.
        for (int i = 0; i < 2; i++) {
            if (times[i].tv_usec < 0 || times[i].tv_usec >= 1000000)
                return -EINVAL;
            tstimes[i].tv_sec = times[i].tv_sec;
            tstimes[i].tv_nsec = 1000 * times[i].tv_usec;
        }
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, 0);
}

long sys_utimes(const char __user *filename, struct timeval __user *utimes)
{
    return sys_futimesat(AT_FDCWD, filename, utimes);
}

long sys_utimensat(int dfd, const char __user *filename, struct timespec __user *utimes, int flags)
{
    struct timespec tstimes[2];
    if (utimes) {
        if (copy_from_user(&tstimes, utimes, sizeof(tstimes)))
            return -EFAULT;
        // Nothing to change: not even the name is looked at.
        if (tstimes[0].tv_nsec == UTIME_OMIT && tstimes[1].tv_nsec == UTIME_OMIT)
            return 0;
    }
    return do_utimes(dfd, filename, utimes ? tstimes : nullptr, flags);
}

} // extern "C"
