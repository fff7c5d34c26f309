// Filesystem statistics: statfs and fstatfs in the native and 64-bit
// layouts, and the old ustat by device number.
//
// The filesystem fills a kstatfs; the 64-bit record is a plain copy of
// it, the native one refuses what its 32-bit counters cannot hold.  The
// flag word is the VFS's own, built from the mount and the superblock.
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kdev_t.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/security.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/mount.h>
#include <uapi/tovix/statfs.h>

#include "user_path_retry.h"

namespace {

int flags_by_mnt(int mnt_flags)
{
    int flags = 0;
    if (mnt_flags & MNTF_READONLY)
        flags |= ST_RDONLY;
    if (mnt_flags & MNTF_NOSUID)
        flags |= ST_NOSUID;
    if (mnt_flags & MNTF_NODEV)
        flags |= ST_NODEV;
    if (mnt_flags & MNTF_NOEXEC)
        flags |= ST_NOEXEC;
    if (mnt_flags & MNTF_NOATIME)
        flags |= ST_NOATIME;
    if (mnt_flags & MNTF_NODIRATIME)
        flags |= ST_NODIRATIME;
    if (mnt_flags & MNTF_RELATIME)
        flags |= ST_RELATIME;
    return flags;
}

// The superblock's read-only state is left out on purpose: the mount's
// says what this path allows.
int flags_by_sb(unsigned long s_flags)
{
    int flags = 0;
    if (s_flags & MOUNT_SYNCHRONOUS)
        flags |= ST_SYNCHRONOUS;
    if (s_flags & MOUNT_MANDLOCK)
        flags |= ST_MANDLOCK;
    return flags;
}

int calculate_f_flags(struct vfsmount *mnt)
{
    return ST_VALID | flags_by_mnt(mnt->mnt_flags) | flags_by_sb(mnt->mnt_sb->s_flags);
}

constexpr u64 HIGH32 = 0xFFFFFFFF00000000ull;

int do_statfs_native(struct kstatfs *st, struct statfs __user *p)
{
    // Sizes are signed: a negative one does not fit either.
    if ((st->f_blocks | st->f_bfree | st->f_bavail | (u64)(s64)st->f_bsize | (u64)(s64)st->f_frsize) & HIGH32)
        return -EOVERFLOW;
    // All ones means "unknown" and survives the cut.
    if ((st->f_files != ~0ull && (st->f_files & HIGH32)) || (st->f_ffree != ~0ull && (st->f_ffree & HIGH32)))
        return -EOVERFLOW;
    struct statfs buf = {};
    buf.f_type = (u32)st->f_type;
    buf.f_bsize = (u32)st->f_bsize;
    buf.f_blocks = (u32)st->f_blocks;
    buf.f_bfree = (u32)st->f_bfree;
    buf.f_bavail = (u32)st->f_bavail;
    buf.f_files = (u32)st->f_files;
    buf.f_ffree = (u32)st->f_ffree;
    buf.f_fsid[0] = st->f_fsid[0];
    buf.f_fsid[1] = st->f_fsid[1];
    buf.f_namelen = (u32)st->f_namelen;
    buf.f_frsize = (u32)st->f_frsize;
    buf.f_flags = (u32)st->f_flags;
    return copy_to_user(p, &buf, sizeof(buf)) ? -EFAULT : 0;
}

int do_statfs64(struct kstatfs *st, struct statfs64 __user *p)
{
    static_assert(sizeof(struct statfs64) == sizeof(struct kstatfs));
    return copy_to_user(p, st, sizeof(*st)) ? -EFAULT : 0;
}

} // namespace

extern "C" {

int statfs_by_dentry(struct dentry *dentry, struct kstatfs *buf)
{
    if (!dentry->d_sb->s_op->statfs)
        return -ENOSYS;
    memset(buf, 0, sizeof(*buf));
    int retval = security_sb_statfs(dentry);
    if (retval)
        return retval;
    retval = dentry->d_sb->s_op->statfs(dentry, buf);
    if (retval == 0 && buf->f_frsize == 0)
        buf->f_frsize = buf->f_bsize;
    return retval;
}

int vfs_statfs(const struct path *path, struct kstatfs *buf)
{
    int error = statfs_by_dentry(path->dentry, buf);
    if (!error)
        buf->f_flags = calculate_f_flags(path->mnt);
    return error;
}

int user_statfs(const char __user *pathname, struct kstatfs *st)
{
    return (int)with_user_path(AT_FDCWD, pathname, LK_FOLLOW | LK_AUTOMOUNT,
                               [st](struct path *path) { return vfs_statfs(path, st); });
}

int fd_statfs(int fd, struct kstatfs *st)
{
    struct fd f = fdget_raw((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    int error = vfs_statfs(&f.file->f_path, st);
    fdput(f);
    return error;
}

long sys_statfs(const char __user *pathname, struct statfs __user *buf)
{
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_statfs64(const char __user *pathname, size_t sz, struct statfs64 __user *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = user_statfs(pathname, &st);
    return error ? error : do_statfs64(&st, buf);
}

long sys_fstatfs(unsigned int fd, struct statfs __user *buf)
{
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    return error ? error : do_statfs_native(&st, buf);
}

long sys_fstatfs64(unsigned int fd, size_t sz, struct statfs64 __user *buf)
{
    if (sz != sizeof(*buf))
        return -EINVAL;
    struct kstatfs st;
    int error = fd_statfs((int)fd, &st);
    return error ? error : do_statfs64(&st, buf);
}

int vfs_ustat(dev_t dev, struct kstatfs *sbuf)
{
    struct super_block *s = user_get_super(dev);
    if (!s)
        return -EINVAL;
    int err = statfs_by_dentry(s->s_root, sbuf);
    drop_super(s);
    return err;
}

long sys_ustat(unsigned int dev, struct ustat __user *ubuf)
{
    struct kstatfs sbuf;
    int err = vfs_ustat(new_decode_dev(dev), &sbuf);
    if (err)
        return err;
    struct ustat tmp = {};
    tmp.f_tfree = (s32)sbuf.f_bfree;
    tmp.f_tinode = (u32)sbuf.f_ffree;
    return copy_to_user(ubuf, &tmp, sizeof(tmp)) ? -EFAULT : 0;
}

} // extern "C"
