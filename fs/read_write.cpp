// The data path of the descriptor calls: read and write with their
// positional and vectored forms, sendfile, and seeking, with the generic
// seek implementations filesystems put in their llseek slot.
//
// Every transfer is checked the same way (rw_verify_area) and cut to the
// transfer limit; the position of a shared regular file is read, used and
// written back under its f_pos_lock by the calls that move it, so several
// callers through one open file see consecutive positions.
#include <tovix/aio.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/task_io_accounting_ops.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <uapi/tovix/fcntl.h>

#include "fdget_pos.h"
#include "file_events.h"
#include "file_locks.h"

namespace {

// Vectors up to this many segments stay on the caller's stack.
constexpr unsigned long UIO_FASTIOV = 8;

typedef ssize_t (*io_fn_t)(struct file *, char __user *, size_t, loff_t *);
typedef ssize_t (*iov_fn_t)(struct kiocb *, const struct iovec *, unsigned long, loff_t);
typedef ssize_t (*iter_fn_t)(struct kiocb *, struct iov_iter *);

inline bool unsigned_offsets(const struct file *file) { return file->f_mode & FM_UNSIGNED_OFFSET; }

inline loff_t file_pos_read(const struct file *file) { return file->f_pos; }
inline void file_pos_write(struct file *file, loff_t pos) { file->f_pos = pos; }

// A file may queue even a synchronous request: its completion wakes us.
ssize_t finish_sync_kiocb(struct kiocb *kiocb, ssize_t ret, loff_t *ppos)
{
    if (ret == -EIOCBQUEUED)
        ret = wait_on_sync_kiocb(kiocb);
    *ppos = kiocb->ki_pos;
    return ret;
}

ssize_t do_iter_readv_writev(struct file *filp, int rw, const struct iovec *iov, unsigned long nr_segs,
                             size_t len, loff_t *ppos, iter_fn_t fn)
{
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp, current);
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    iov_iter_init(&iter, rw, iov, nr_segs, len);
    return finish_sync_kiocb(&kiocb, fn(&kiocb, &iter), ppos);
}

ssize_t do_sync_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs, size_t len,
                             loff_t *ppos, iov_fn_t fn)
{
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, filp, current);
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    return finish_sync_kiocb(&kiocb, fn(&kiocb, iov, nr_segs, kiocb.ki_pos), ppos);
}

// One call of the plain slot per segment; a short transfer ends the loop.
ssize_t do_loop_readv_writev(struct file *filp, const struct iovec *iov, unsigned long nr_segs, loff_t *ppos,
                             io_fn_t fn)
{
    ssize_t ret = 0;
    while (nr_segs > 0) {
        char __user *base = (char __user *)iov->iov_base;
        size_t len = iov->iov_len;
        iov++;
        nr_segs--;
        ssize_t nr = fn(filp, base, len, ppos);
        if (nr < 0) {
            if (!ret)
                ret = nr;
            break;
        }
        ret += nr;
        if ((size_t)nr != len)
            break;
    }
    return ret;
}

ssize_t do_readv_writev(int type, struct file *file, const struct iovec __user *uvector, unsigned long nr_segs,
                        loff_t *pos)
{
    struct iovec iovstack[UIO_FASTIOV];
    struct iovec *iov = iovstack;
    io_fn_t fn;
    iov_fn_t fnv;
    iter_fn_t iter_fn;

    ssize_t ret = rw_copy_check_uvector(type, uvector, nr_segs, UIO_FASTIOV, iovstack, &iov);
    if (ret <= 0)
        goto out;
    {
        size_t tot_len = (size_t)ret;
        ret = rw_verify_area(type, file, pos, tot_len);
        if (ret < 0)
            goto out;
        if (type == READ) {
            fn = file->f_op->read;
            fnv = file->f_op->aio_read;
            iter_fn = file->f_op->read_iter;
        } else {
            fn = (io_fn_t)file->f_op->write;
            fnv = file->f_op->aio_write;
            iter_fn = file->f_op->write_iter;
            file_start_write(file);
        }
        if (iter_fn)
            ret = do_iter_readv_writev(file, type, iov, nr_segs, tot_len, pos, iter_fn);
        else if (fnv)
            ret = do_sync_readv_writev(file, iov, nr_segs, tot_len, pos, fnv);
        else
            ret = do_loop_readv_writev(file, iov, nr_segs, pos, fn);
        if (type != READ)
            file_end_write(file);
    }
out:
    if (iov != iovstack)
        kfree(iov);
    // A read of nothing is still an access; a write of nothing no change.
    if (type == READ ? ret >= 0 : ret > 0) {
        if (type == READ)
            fsnotify_access(file);
        else
            fsnotify_modify(file);
    }
    return ret;
}

ssize_t do_sendfile(int out_fd, int in_fd, loff_t *ppos, size_t count, loff_t max)
{
    struct fd in, out;
    struct inode *in_inode, *out_inode;
    loff_t pos, out_pos;
    ssize_t retval;

    retval = -EBADF;
    in = fdget(in_fd);
    if (!in.file)
        goto out;
    if (!(in.file->f_mode & FM_READ))
        goto fput_in;
    retval = -ESPIPE;
    if (!ppos) {
        pos = in.file->f_pos;
    } else {
        pos = *ppos;
        if (!(in.file->f_mode & FM_PREAD))
            goto fput_in;
    }
    retval = rw_verify_area(READ, in.file, &pos, count);
    if (retval < 0)
        goto fput_in;
    count = (size_t)retval;

    retval = -EBADF;
    out = fdget(out_fd);
    if (!out.file)
        goto fput_in;
    if (!(out.file->f_mode & FM_WRITE))
        goto fput_out;
    in_inode = file_inode(in.file);
    out_inode = file_inode(out.file);
    out_pos = out.file->f_pos;
    retval = rw_verify_area(WRITE, out.file, &out_pos, count);
    if (retval < 0)
        goto fput_out;
    count = (size_t)retval;

    if (!max)
        max = in_inode->i_sb->s_maxbytes < out_inode->i_sb->s_maxbytes ? in_inode->i_sb->s_maxbytes
                                                                       : out_inode->i_sb->s_maxbytes;
    if (unlikely(pos + (loff_t)count > max)) {
        retval = -EOVERFLOW;
        if (pos >= max)
            goto fput_out;
        count = (size_t)(max - pos);
    }

    file_start_write(out.file);
    retval = do_splice_direct(in.file, &pos, out.file, &out_pos, count, 0);
    file_end_write(out.file);

    if (retval > 0) {
        add_rchar(current, retval);
        add_wchar(current, retval);
        fsnotify_access(in.file);
        fsnotify_modify(out.file);
        out.file->f_pos = out_pos;
        if (ppos)
            *ppos = pos;
        else
            in.file->f_pos = pos;
    }
    inc_syscr(current);
    inc_syscw(current);
    if (pos > max)
        retval = -EOVERFLOW;

fput_out:
    fdput(out);
fput_in:
    fdput(in);
out:
    return retval;
}

// The vector calls of the two directions differ only in the mode they
// check, the transfer and the I/O counters they feed; do_readv_writev
// already takes the direction, so one body serves both.
ssize_t vfs_vec(int type, struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos)
{
    return type == READ ? vfs_readv(file, vec, vlen, pos) : vfs_writev(file, vec, vlen, pos);
}

void account_vec(int type, ssize_t ret)
{
    if (type == READ) {
        if (ret > 0)
            add_rchar(current, ret);
        inc_syscr(current);
    } else {
        if (ret > 0)
            add_wchar(current, ret);
        inc_syscw(current);
    }
}

ssize_t vec_at_file_pos(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
    struct fd f = fdget_pos((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = vfs_vec(type, f.file, vec, vlen, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    account_vec(type, ret);
    return ret;
}

ssize_t vec_at_offset(int type, unsigned long fd, const struct iovec __user *vec, unsigned long vlen,
                      unsigned long pos_l, unsigned long pos_h)
{
    loff_t pos = (loff_t)(((u64)pos_h << 32) | (u32)pos_l);
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget((unsigned int)fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & (type == READ ? FM_PREAD : FM_PWRITE))
            ret = vfs_vec(type, f.file, vec, vlen, &pos);
        fdput(f);
    }
    account_vec(type, ret);
    return ret;
}

} // namespace

extern "C" {

// ---- Seeking

loff_t vfs_setpos(struct file *file, loff_t offset, loff_t maxsize)
{
    if (offset < 0 && !unsigned_offsets(file))
        return -EINVAL;
    if (offset > maxsize)
        return -EINVAL;
    if (offset != file->f_pos) {
        file->f_pos = offset;
        file->f_version = 0;
    }
    return offset;
}

// The whole file is data; the only hole is at its end.
loff_t generic_file_llseek_size(struct file *file, loff_t offset, int whence, loff_t maxsize, loff_t eof)
{
    switch (whence) {
    case SEEK_END:
        offset += eof;
        break;
    case SEEK_CUR:
        // A position query never disturbs a concurrent update.
        if (offset == 0)
            return file->f_pos;
        spin_lock(&file->f_lock);
        offset = vfs_setpos(file, file->f_pos + offset, maxsize);
        spin_unlock(&file->f_lock);
        return offset;
    case SEEK_DATA:
        if (offset >= eof)
            return -ENXIO;
        break;
    case SEEK_HOLE:
        if (offset >= eof)
            return -ENXIO;
        offset = eof;
        break;
    }
    return vfs_setpos(file, offset, maxsize);
}

loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file->f_mapping->host;
    return generic_file_llseek_size(file, offset, whence, inode->i_sb->s_maxbytes, i_size_read(inode));
}

loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
    switch (whence) {
    case SEEK_SET:
    case SEEK_CUR:
    case SEEK_END:
        return generic_file_llseek_size(file, offset, whence, size, size);
    default:
        return -EINVAL;
    }
}

loff_t noop_llseek(struct file *file, loff_t, int) { return file->f_pos; }
EXPORT_SYMBOL(noop_llseek);

loff_t no_llseek(struct file *, loff_t, int) { return -ESPIPE; }

loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *inode = file_inode(file);
    loff_t retval;

    mutex_lock(&inode->i_mutex);
    switch (whence) {
    case SEEK_END:
        offset += i_size_read(inode);
        break;
    case SEEK_CUR:
        if (offset == 0) {
            retval = file->f_pos;
            goto out;
        }
        offset += file->f_pos;
        break;
    case SEEK_DATA:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        break;
    case SEEK_HOLE:
        if (offset >= inode->i_size) {
            retval = -ENXIO;
            goto out;
        }
        offset = inode->i_size;
        break;
    }
    retval = -EINVAL;
    if (offset >= 0 || unsigned_offsets(file)) {
        if (offset != file->f_pos) {
            file->f_pos = offset;
            file->f_version = 0;
        }
        retval = offset;
    }
out:
    mutex_unlock(&inode->i_mutex);
    return retval;
}

loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
    loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
    if ((file->f_mode & FM_LSEEK) && file->f_op->llseek)
        fn = file->f_op->llseek;
    return fn(file, offset, whence);
}

long sys_lseek(unsigned int fd, off_t offset, unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t res = vfs_llseek(f.file, offset, (int)whence);
        retval = (long)res;
        // The position moved; only the answer does not fit.
        if (res != (loff_t)retval)
            retval = -EOVERFLOW;
    }
    fdput_pos(f);
    return retval;
}

long sys_llseek(unsigned int fd, unsigned long offset_high, unsigned long offset_low, loff_t __user *result,
                unsigned int whence)
{
    struct fd f = fdget_pos(fd);
    if (!f.file)
        return -EBADF;
    long retval = -EINVAL;
    if (whence <= SEEK_MAX) {
        loff_t offset = vfs_llseek(f.file, (loff_t)(((u64)offset_high << 32) | (u32)offset_low), (int)whence);
        retval = (long)offset;
        if (offset >= 0) {
            retval = -EFAULT;
            if (!copy_to_user(result, &offset, sizeof(offset)))
                retval = 0;
        }
    }
    fdput_pos(f);
    return retval;
}

// ---- Checks and transfers

namespace {

// Inline in read and write, the calls every transfer makes; the limits'
// failures and the lock hook's work stay behind tests that are cheap when
// there is nothing to do.
__always_inline int verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    struct inode *inode = file_inode(file);
    if (unlikely((ssize_t)count < 0))
        return -EINVAL;
    loff_t pos = *ppos;
    if (unlikely(pos < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
        if ((u64)count >= (u64)-pos)
            return -EOVERFLOW;
    } else if (unlikely((loff_t)((u64)pos + count) < 0)) {
        if (!unsigned_offsets(file))
            return -EINVAL;
    }
    int retval = locks_verify_area(read_write, inode, file, pos, count);
    if (retval < 0)
        return retval;
    retval = security_file_permission(file, read_write == READ ? PERM_READ : PERM_WRITE);
    if (retval)
        return retval;
    return (int)(count > MAX_RW_COUNT ? MAX_RW_COUNT : count);
}

} // namespace

int rw_verify_area(int read_write, struct file *file, const loff_t *ppos, size_t count)
{
    return verify_area(read_write, file, ppos, count);
}

ssize_t do_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = {.iov_base = buf, .iov_len = len};
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, filp, current);
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    return finish_sync_kiocb(&kiocb, filp->f_op->aio_read(&kiocb, &iov, 1, kiocb.ki_pos), ppos);
}

namespace {

// The one-segment request of read and write, built in the caller's frame:
// these run on every such call, where a call of their own and one of
// iov_iter_init would cost more than building the records.  rw is a
// constant at every call, so only one of the two slots is compiled in.
__always_inline ssize_t sync_rw_iter(int rw, struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = {.iov_base = (void __user *)buf, .iov_len = len};
    struct kiocb kiocb;
    struct iov_iter iter;
    init_sync_kiocb(&kiocb, filp, current);
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    iov_iter_setup(&iter, rw, get_fs().seg == KERNEL_DS.seg, &iov, 1, len);
    ssize_t ret = rw == READ ? filp->f_op->read_iter(&kiocb, &iter) : filp->f_op->write_iter(&kiocb, &iter);
    return finish_sync_kiocb(&kiocb, ret, ppos);
}

} // namespace

ssize_t new_sync_read(struct file *filp, char __user *buf, size_t len, loff_t *ppos)
{
    return sync_rw_iter(READ, filp, buf, len, ppos);
}

ssize_t do_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
    struct iovec iov = {.iov_base = (void __user *)buf, .iov_len = len};
    struct kiocb kiocb;
    init_sync_kiocb(&kiocb, filp, current);
    kiocb.ki_pos = *ppos;
    kiocb.ki_nbytes = len;
    return finish_sync_kiocb(&kiocb, filp->f_op->aio_write(&kiocb, &iov, 1, kiocb.ki_pos), ppos);
}

ssize_t new_sync_write(struct file *filp, const char __user *buf, size_t len, loff_t *ppos)
{
    return sync_rw_iter(WRITE, filp, buf, len, ppos);
}

namespace {

// The bodies of vfs_read and vfs_write, inline in read and write too: a
// one-byte pipe transfer spends as much on a call and its frame as on any
// one of the checks.
__always_inline ssize_t do_vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;

    ssize_t ret = verify_area(READ, file, pos, count);
    if (ret < 0)
        return ret;
    count = (size_t)ret;
    // A read slot that only hands the call to read_iter (pipes, sockets,
    // most filesystems) is taken as read_iter at once.
    io_fn_t read = file->f_op->read;
    if (read == new_sync_read || (!read && !file->f_op->aio_read))
        ret = sync_rw_iter(READ, file, buf, count, pos);
    else if (read)
        ret = read(file, buf, count, pos);
    else
        ret = do_sync_read(file, buf, count, pos);
    if (ret > 0) {
        fsnotify_access(file);
        add_rchar(current, ret);
    }
    inc_syscr(current);
    return ret;
}

__always_inline ssize_t do_vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    if (unlikely(!access_ok(buf, count)))
        return -EFAULT;

    ssize_t ret = verify_area(WRITE, file, pos, count);
    if (ret < 0)
        return ret;
    count = (size_t)ret;
    file_start_write(file);
    typedef ssize_t (*write_fn_t)(struct file *, const char __user *, size_t, loff_t *);
    write_fn_t write = file->f_op->write;
    if (write == new_sync_write || (!write && !file->f_op->aio_write))
        ret = sync_rw_iter(WRITE, file, buf, count, pos);
    else if (write)
        ret = write(file, buf, count, pos);
    else
        ret = do_sync_write(file, buf, count, pos);
    if (ret > 0) {
        fsnotify_modify(file);
        add_wchar(current, ret);
    }
    inc_syscw(current);
    file_end_write(file);
    return ret;
}

} // namespace

ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
    return do_vfs_read(file, buf, count, pos);
}

ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
    return do_vfs_write(file, buf, count, pos);
}

ssize_t __kernel_write(struct file *file, const char *buf, size_t count, loff_t *pos)
{
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    const char __user *p = (const char __user *)buf;
    if (count > MAX_RW_COUNT)
        count = MAX_RW_COUNT;
    ssize_t ret;
    if (file->f_op->write)
        ret = file->f_op->write(file, p, count, pos);
    else if (file->f_op->aio_write)
        ret = do_sync_write(file, p, count, pos);
    else
        ret = new_sync_write(file, p, count, pos);
    set_fs(old_fs);
    if (ret > 0) {
        fsnotify_modify(file);
        add_wchar(current, ret);
    }
    inc_syscw(current);
    return ret;
}

ssize_t vfs_readv(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos)
{
    if (!(file->f_mode & FM_READ))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_READ))
        return -EINVAL;
    return do_readv_writev(READ, file, vec, vlen, pos);
}

ssize_t vfs_writev(struct file *file, const struct iovec __user *vec, unsigned long vlen, loff_t *pos)
{
    if (!(file->f_mode & FM_WRITE))
        return -EBADF;
    if (!(file->f_mode & FM_CAN_WRITE))
        return -EINVAL;
    return do_readv_writev(WRITE, file, vec, vlen, pos);
}

unsigned long iov_shorten(struct iovec *iov, unsigned long nr_segs, size_t to)
{
    unsigned long seg = 0;
    size_t len = 0;
    while (seg < nr_segs) {
        seg++;
        if (len + iov->iov_len >= to) {
            iov->iov_len = to - len;
            break;
        }
        len += iov->iov_len;
        iov++;
    }
    return seg;
}

// ---- System calls

long sys_read(unsigned int fd, char __user *buf, size_t count)
{
    struct fd f = __to_fd(fdget_pos_fast(fd));
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = do_vfs_read(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

long sys_write(unsigned int fd, const char __user *buf, size_t count)
{
    struct fd f = __to_fd(fdget_pos_fast(fd));
    ssize_t ret = -EBADF;
    if (f.file) {
        loff_t pos = file_pos_read(f.file);
        ret = do_vfs_write(f.file, buf, count, &pos);
        if (ret >= 0)
            file_pos_write(f.file, pos);
        fdput_pos(f);
    }
    return ret;
}

long sys_pread64(unsigned int fd, char __user *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FM_PREAD)
            ret = vfs_read(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

long sys_pwrite64(unsigned int fd, const char __user *buf, size_t count, loff_t pos)
{
    if (pos < 0)
        return -EINVAL;
    struct fd f = fdget(fd);
    ssize_t ret = -EBADF;
    if (f.file) {
        ret = -ESPIPE;
        if (f.file->f_mode & FM_PWRITE)
            ret = vfs_write(f.file, buf, count, &pos);
        fdput(f);
    }
    return ret;
}

long sys_readv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
    return vec_at_file_pos(READ, fd, vec, vlen);
}

long sys_writev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen)
{
    return vec_at_file_pos(WRITE, fd, vec, vlen);
}

long sys_preadv(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                unsigned long pos_h)
{
    return vec_at_offset(READ, fd, vec, vlen, pos_l, pos_h);
}

long sys_pwritev(unsigned long fd, const struct iovec __user *vec, unsigned long vlen, unsigned long pos_l,
                 unsigned long pos_h)
{
    return vec_at_offset(WRITE, fd, vec, vlen, pos_l, pos_h);
}

long sys_sendfile(int out_fd, int in_fd, off_t __user *offset, size_t count)
{
    if (offset) {
        off_t off;
        if (unlikely(get_user(off, offset)))
            return -EFAULT;
        loff_t pos = off;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, MAX_NON_LFS);
        if (unlikely(put_user((off_t)pos, offset)))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

long sys_sendfile64(int out_fd, int in_fd, loff_t __user *offset, size_t count)
{
    if (offset) {
        loff_t pos;
        if (unlikely(copy_from_user(&pos, offset, sizeof(loff_t))))
            return -EFAULT;
        ssize_t ret = do_sendfile(out_fd, in_fd, &pos, count, 0);
        if (unlikely(copy_to_user(offset, &pos, sizeof(loff_t))))
            return -EFAULT;
        return ret;
    }
    return do_sendfile(out_fd, in_fd, nullptr, count, 0);
}

} // extern "C"
