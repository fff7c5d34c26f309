// Reading directories.  iterate_dir drives a filesystem's iterate from the
// file position under the directory's i_mutex; the three calls here turn
// the entries it emits into the user's records, one record layout each.
//
// A filesystem emits an entry with its own position; the record that
// carries it learns where the next entry starts only when that entry is
// emitted (or, for the last record of a call, from the position the walk
// stopped at).  So each callback fills in the previous record's d_off and
// the call fills in the last one.  A record that does not fit stops the
// walk without consuming the entry: the next call starts with it.
#include <cstddef>

#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/mutex.h>
#include <tovix/security.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/dirent.h>

#include "file_events.h"

namespace {

// Record lengths: the fixed head, the name, its NUL (and for the 32-bit
// record the type byte at the end), rounded up to the record's alignment.
constexpr int dirent_reclen(int namlen)
{
    return (int)((offsetof(struct tovix_dirent, d_name) + namlen + 2 + 3) & ~3u);
}
constexpr int dirent64_reclen(int namlen)
{
    return (int)((offsetof(struct tovix_dirent64, d_name) + namlen + 1 + 7) & ~7u);
}
static_assert(dirent_reclen(1) == 16 && dirent64_reclen(1) == 24);

struct readdir_callback {
    struct dir_context ctx;
    struct old_tovix_dirent __user *dirent;
    int result; // 0, 1 after one entry, or an error
};

// Old readdir: one entry per call; a second entry in the same walk stops
// it, leaving that entry for the next call.
int fillonedir(void *arg, const char *name, int namlen, loff_t offset, u64 ino, unsigned int)
{
    auto *buf = static_cast<struct readdir_callback *>(arg);
    if (buf->result)
        return -EINVAL;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->result = -EOVERFLOW;
        return -EOVERFLOW;
    }
    buf->result++;
    struct old_tovix_dirent __user *dirent = buf->dirent;
    unsigned long len = offsetof(struct old_tovix_dirent, d_name) + namlen + 1;
    if (!access_ok(dirent, len) || __put_user(d_ino, &dirent->d_ino) ||
        __put_user((u32)offset, &dirent->d_offset) || __put_user((u16)namlen, &dirent->d_namlen) ||
        __copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen)) {
        buf->result = -EFAULT;
        return -EFAULT;
    }
    return 0;
}

// The walk of either getdents call, over its own record layout.
template <typename Dirent>
struct getdents_callback {
    struct dir_context ctx;
    Dirent __user *current_dir;
    Dirent __user *previous;
    int count; // bytes left
    int error;
};

int filldir(void *arg, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto *buf = static_cast<getdents_callback<struct tovix_dirent> *>(arg);
    int reclen = dirent_reclen(namlen);

    buf->error = -EINVAL; // only when nothing was written before it
    if (reclen > buf->count)
        return -EINVAL;
    u32 d_ino = (u32)ino;
    if (d_ino != ino) {
        buf->error = -EOVERFLOW;
        return -EOVERFLOW;
    }
    struct tovix_dirent __user *dirent = buf->previous;
    if (dirent && __put_user((u32)offset, &dirent->d_off))
        goto efault;
    dirent = buf->current_dir;
    if (__put_user(d_ino, &dirent->d_ino) || __put_user((u16)reclen, &dirent->d_reclen) ||
        __copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen) ||
        __put_user((char)d_type, (char __user *)dirent + reclen - 1))
        goto efault;
    buf->previous = dirent;
    buf->current_dir = (struct tovix_dirent __user *)((char __user *)dirent + reclen);
    buf->count -= reclen;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

int filldir64(void *arg, const char *name, int namlen, loff_t offset, u64 ino, unsigned int d_type)
{
    auto *buf = static_cast<getdents_callback<struct tovix_dirent64> *>(arg);
    int reclen = dirent64_reclen(namlen);

    buf->error = -EINVAL;
    if (reclen > buf->count)
        return -EINVAL;
    struct tovix_dirent64 __user *dirent = buf->previous;
    if (dirent && __put_user((s64)offset, &dirent->d_off))
        goto efault;
    dirent = buf->current_dir;
    if (__put_user(ino, &dirent->d_ino) || __put_user((s64)0, &dirent->d_off) ||
        __put_user((u16)reclen, &dirent->d_reclen) || __put_user((u8)d_type, &dirent->d_type) ||
        __copy_to_user(dirent->d_name, name, namlen) || __put_user((char)0, dirent->d_name + namlen))
        goto efault;
    buf->previous = dirent;
    buf->current_dir = (struct tovix_dirent64 __user *)((char __user *)dirent + reclen);
    buf->count -= reclen;
    return 0;
efault:
    buf->error = -EFAULT;
    return -EFAULT;
}

// getdents and getdents64, alike but for the layout `actor` writes.
template <typename Dirent>
long getdents_common(unsigned int fd, Dirent __user *dirent, unsigned int count, filldir_t actor)
{
    if (!access_ok(dirent, count))
        return -EFAULT;
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    getdents_callback<Dirent> buf = {
        .ctx = {.actor = actor, .pos = 0}, .current_dir = dirent, .previous = nullptr, .count = (int)count, .error = 0};
    long error = iterate_dir(f.file, &buf.ctx);
    if (error >= 0)
        error = buf.error;
    if (Dirent __user *last = buf.previous) {
        if (put_user((decltype(last->d_off))buf.ctx.pos, &last->d_off))
            error = -EFAULT;
        else
            error = (long)count - buf.count;
    }
    fdput(f);
    return error;
}

} // namespace

extern "C" {

int iterate_dir(struct file *file, struct dir_context *ctx)
{
    struct inode *inode = file_inode(file);
    if (!file->f_op || !file->f_op->iterate)
        return -ENOTDIR;
    int res = security_file_permission(file, PERM_READ);
    if (res)
        return res;
    res = mutex_lock_killable(&inode->i_mutex);
    if (res)
        return res;
    res = -ENOENT;
    if (!IS_DEADDIR(inode)) {
        // i_mutex also guards the position of a directory's open files.
        ctx->pos = file->f_pos;
        res = file->f_op->iterate(file, ctx);
        file->f_pos = ctx->pos;
        fsnotify_access(file);
        file_accessed(file);
    }
    mutex_unlock(&inode->i_mutex);
    return res;
}

long sys_old_readdir(unsigned int fd, struct old_tovix_dirent __user *dirent, unsigned int)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    struct readdir_callback buf = {.ctx = {.actor = fillonedir, .pos = 0}, .dirent = dirent, .result = 0};
    int error = iterate_dir(f.file, &buf.ctx);
    if (buf.result)
        error = buf.result;
    fdput(f);
    return error;
}

long sys_getdents(unsigned int fd, struct tovix_dirent __user *dirent, unsigned int count)
{
    return getdents_common(fd, dirent, count, filldir);
}

long sys_getdents64(unsigned int fd, struct tovix_dirent64 __user *dirent, unsigned int count)
{
    return getdents_common(fd, dirent, count, filldir64);
}

} // extern "C"
