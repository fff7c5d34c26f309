// The attributes of an inode as the stat family reports them, in the three
// record layouts user programs know (old 16-bit, new, 64-bit), reading a
// symbolic link, and the byte count behind an inode's block usage.
//
// Attributes are gathered once into a kstat and only then squeezed into
// the caller's layout: a value the layout cannot hold gives -EOVERFLOW
// rather than a silently wrong number (ids are the exception: they show
// as the overflow id, as every 16-bit id interface does).
#include <tovix/atomic.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/namei.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/spinlock.h>
#include <tovix/uaccess.h>
#include <tovix/uidgid.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>

#include "file_locks.h"
#include "user_path_retry.h"

namespace {

// The old layout's nag, for the first few callers system-wide.
atomic_t old_stat_warnings = ATOMIC_INIT(5);

int cp_stat(struct kstat *stat, struct __old_kernel_stat __user *statbuf)
{
    if (atomic_add_unless(&old_stat_warnings, -1, 0))
        printk(KERN_WARNING "VFS: Warning: %s using old stat() call. Recompile your binary.\n", current->comm);

    if (stat->ino > 0xFFFF || stat->nlink > 0xFFFF || stat->size > MAX_NON_LFS)
        return -EOVERFLOW;
    struct __old_kernel_stat tmp = {};
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u16)stat->ino;
    tmp.st_mode = (u16)stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
    tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_stat(struct kstat *stat, struct stat __user *statbuf)
{
    if (!old_valid_dev(stat->dev) || !old_valid_dev(stat->rdev))
        return -EOVERFLOW;
    if (stat->size > MAX_NON_LFS || stat->ino > 0xFFFFFFFFull || stat->nlink > 0xFFFF)
        return -EOVERFLOW;
    struct stat tmp = {};
    tmp.st_dev = old_encode_dev(stat->dev);
    tmp.st_ino = (u32)stat->ino;
    tmp.st_mode = (u16)stat->mode;
    tmp.st_nlink = (u16)stat->nlink;
    tmp.st_uid = high2lowuid(from_kuid_munged(current_user_ns(), stat->uid));
    tmp.st_gid = high2lowgid(from_kgid_munged(current_user_ns(), stat->gid));
    tmp.st_rdev = old_encode_dev(stat->rdev);
    tmp.st_size = (u32)stat->size;
    tmp.st_blksize = (u32)stat->blksize;
    tmp.st_blocks = (u32)stat->blocks;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

int cp_stat(struct kstat *stat, struct stat64 __user *statbuf)
{
    struct stat64 tmp = {};
    tmp.st_dev = huge_encode_dev(stat->dev);
    tmp.__st_ino = (u32)stat->ino;
    tmp.st_mode = stat->mode;
    tmp.st_nlink = stat->nlink;
    tmp.st_uid = from_kuid_munged(current_user_ns(), stat->uid);
    tmp.st_gid = from_kgid_munged(current_user_ns(), stat->gid);
    tmp.st_rdev = huge_encode_dev(stat->rdev);
    tmp.st_size = stat->size;
    tmp.st_blksize = (u32)stat->blksize;
    tmp.st_blocks = stat->blocks;
    tmp.st_atime = (u32)stat->atime.tv_sec;
    tmp.st_atime_nsec = (u32)stat->atime.tv_nsec;
    tmp.st_mtime = (u32)stat->mtime.tv_sec;
    tmp.st_mtime_nsec = (u32)stat->mtime.tv_nsec;
    tmp.st_ctime = (u32)stat->ctime.tv_sec;
    tmp.st_ctime_nsec = (u32)stat->ctime.tv_nsec;
    tmp.st_ino = stat->ino;
    return copy_to_user(statbuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

// The stat calls differ only in how the file is named and in the layout
// (picked by cp_stat's overloads) that the attributes are copied out in.
template <typename Layout>
long stat_name(int dfd, const char __user *filename, int flag, Layout __user *statbuf)
{
    struct kstat stat;
    int error = vfs_fstatat(dfd, filename, &stat, flag);
    return error ? error : cp_stat(&stat, statbuf);
}

template <typename Layout>
long stat_fd(unsigned int fd, Layout __user *statbuf)
{
    struct kstat stat;
    int error = vfs_fstat(fd, &stat);
    return error ? error : cp_stat(&stat, statbuf);
}

} // namespace

extern "C" {

void generic_fillattr(struct inode *inode, struct kstat *stat)
{
    stat->dev = inode->i_sb->s_dev;
    stat->ino = inode->i_ino;
    stat->mode = inode->i_mode;
    stat->nlink = inode->i_nlink;
    stat->uid = inode->i_uid;
    stat->gid = inode->i_gid;
    stat->rdev = inode->i_rdev;
    stat->size = i_size_read(inode);
    stat->atime = inode->i_atime;
    stat->mtime = inode->i_mtime;
    stat->ctime = inode->i_ctime;
    stat->blksize = 1ul << inode->i_blkbits;
    stat->blocks = inode->i_blocks;
}

// ---- Gathering attributes

int vfs_getattr_nosec(const struct path *path, struct kstat *stat)
{
    struct inode *inode = path->dentry->d_inode;
    if (inode->i_op->getattr)
        return inode->i_op->getattr(path->mnt, path->dentry, stat);
    generic_fillattr(inode, stat);
    return 0;
}

int vfs_getattr(const struct path *path, struct kstat *stat)
{
    int retval = security_inode_getattr(path->mnt, path->dentry);
    if (retval)
        return retval;
    return vfs_getattr_nosec(path, stat);
}

int vfs_fstat(unsigned int fd, struct kstat *stat)
{
    // A path-only descriptor is enough to ask about the file.
    struct fd f = fdget_raw(fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_getattr(&f.file->f_path, stat);
    fdput(f);
    return error;
}

int vfs_fstatat(int dfd, const char __user *filename, struct kstat *stat, int flag)
{
    if (flag & ~(AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_EMPTY_PATH))
        return -EINVAL;
    unsigned int lookup_flags = (flag & AT_SYMLINK_NOFOLLOW) ? 0 : LK_FOLLOW;
    if (flag & AT_EMPTY_PATH)
        lookup_flags |= LK_EMPTY;

    return (int)with_user_path(dfd, filename, lookup_flags,
                               [stat](struct path *path) { return vfs_getattr(path, stat); });
}

int vfs_stat(const char __user *name, struct kstat *stat) { return vfs_fstatat(AT_FDCWD, name, stat, 0); }

int vfs_lstat(const char __user *name, struct kstat *stat)
{
    return vfs_fstatat(AT_FDCWD, name, stat, AT_SYMLINK_NOFOLLOW);
}

// ---- The stat calls, layout by layout

long sys_stat(const char __user *filename, struct __old_kernel_stat __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, 0, statbuf);
}

long sys_lstat(const char __user *filename, struct __old_kernel_stat __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf);
}

long sys_fstat(unsigned int fd, struct __old_kernel_stat __user *statbuf) { return stat_fd(fd, statbuf); }

long sys_newstat(const char __user *filename, struct stat __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, 0, statbuf);
}

long sys_newlstat(const char __user *filename, struct stat __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf);
}

long sys_newfstat(unsigned int fd, struct stat __user *statbuf) { return stat_fd(fd, statbuf); }

long sys_stat64(const char __user *filename, struct stat64 __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, 0, statbuf);
}

long sys_lstat64(const char __user *filename, struct stat64 __user *statbuf)
{
    return stat_name(AT_FDCWD, filename, AT_SYMLINK_NOFOLLOW, statbuf);
}

long sys_fstat64(unsigned long fd, struct stat64 __user *statbuf) { return stat_fd((unsigned int)fd, statbuf); }

long sys_fstatat64(int dfd, const char __user *filename, struct stat64 __user *statbuf, int flag)
{
    return stat_name(dfd, filename, flag, statbuf);
}

// ---- Symbolic links

long sys_readlinkat(int dfd, const char __user *pathname, char __user *buf, int bufsiz)
{
    if (bufsiz <= 0)
        return -EINVAL;

    struct path path;
    int empty = 0;
    unsigned int lookup_flags = LK_EMPTY;
    long error;
retry:
    error = user_path_at_empty(dfd, pathname, lookup_flags, &path, &empty);
    if (error)
        return error;
    struct inode *inode = path.dentry->d_inode;
    // The descriptor itself (an empty name) that is no link is "no such
    // link"; a name of something else is the wrong kind of file.
    error = empty ? -ENOENT : -EINVAL;
    if (inode->i_op->readlink) {
        error = security_inode_readlink(path.dentry);
        if (!error) {
            touch_atime(&path);
            error = inode->i_op->readlink(path.dentry, buf, bufsiz);
        }
    }
    path_put(&path);
    if (retry_estale(error, lookup_flags)) {
        lookup_flags |= LK_REVAL;
        goto retry;
    }
    return error;
}

long sys_readlink(const char __user *path, char __user *buf, int bufsiz)
{
    return sys_readlinkat(AT_FDCWD, path, buf, bufsiz);
}

// ---- Block usage: i_blocks counts 512-byte units, i_bytes the rest
// (always below 512); both under i_lock.

void __inode_add_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks += (u64)bytes >> 9;
    inode->i_bytes += (unsigned short)(bytes & 511);
    if (inode->i_bytes >= 512) {
        inode->i_blocks++;
        inode->i_bytes -= 512;
    }
}

void inode_add_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_add_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

void __inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks -= (u64)bytes >> 9;
    unsigned short rest = (unsigned short)(bytes & 511);
    if (inode->i_bytes < rest) {
        inode->i_blocks--;
        inode->i_bytes += 512;
    }
    inode->i_bytes -= rest;
}

void inode_sub_bytes(struct inode *inode, loff_t bytes)
{
    spin_lock(&inode->i_lock);
    __inode_sub_bytes(inode, bytes);
    spin_unlock(&inode->i_lock);
}

loff_t inode_get_bytes(struct inode *inode)
{
    spin_lock(&inode->i_lock);
    loff_t ret = (loff_t)((inode->i_blocks << 9) + inode->i_bytes);
    spin_unlock(&inode->i_lock);
    return ret;
}

// The caller keeps others away (a new inode, or its own lock held).
void inode_set_bytes(struct inode *inode, loff_t bytes)
{
    inode->i_blocks = (u64)bytes >> 9;
    inode->i_bytes = (unsigned short)(bytes & 511);
}

} // extern "C"
