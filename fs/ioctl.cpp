// The ioctl system call: the commands every file answers (close-on-exec,
// non-blocking and asynchronous modes, size queries, freezing, extent
// maps), those of regular files (block mapping, bytes readable,
// preallocation), and everything else passed to the file's own operation.
#include <tovix/buffer_head.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fdtable.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/kernel.h>
#include <tovix/pagemap.h>
#include <tovix/sched.h>
#include <tovix/security.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/falloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/fiemap.h>
#include <uapi/tovix/ioctls.h>

namespace {

// The most 56-byte extent records that fit in 4 GiB.
constexpr u32 FIEMAP_MAX_EXTENTS = 0xffffffffu / sizeof(struct fiemap_extent);
static_assert(FIEMAP_MAX_EXTENTS == 76695844);

// The flags a request may carry; only these can ever be supported.
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;

int ioctl_fibmap(struct file *filp, int __user *p)
{
    struct address_space *mapping = filp->f_mapping;
    if (!mapping->a_ops->bmap)
        return -EINVAL;
    if (!capable(CAP_SYS_RAWIO))
        return -EPERM;
    int block;
    int res = get_user(block, p);
    if (res)
        return res;
    res = (int)mapping->a_ops->bmap(mapping, (sector_t)block);
    return put_user(res, p);
}

// Clamps the range to the filesystem's largest file.
int fiemap_check_ranges(struct super_block *sb, u64 start, u64 len, u64 *new_len)
{
    u64 maxbytes = (u64)sb->s_maxbytes;
    *new_len = len;
    if (len == 0)
        return -EINVAL;
    if (start > maxbytes)
        return -EFBIG;
    if (len > maxbytes || (maxbytes - len) < start)
        *new_len = maxbytes - start;
    return 0;
}

int ioctl_fiemap(struct file *filp, unsigned long arg)
{
    struct fiemap fiemap;
    struct fiemap __user *ufiemap = (struct fiemap __user *)arg;
    struct fiemap_extent_info fieinfo = {};
    struct inode *inode = file_inode(filp);
    struct super_block *sb = inode->i_sb;
    u64 len;
    int error;

    if (!inode->i_op->fiemap)
        return -EOPNOTSUPP;
    if (copy_from_user(&fiemap, ufiemap, sizeof(fiemap)))
        return -EFAULT;
    if (fiemap.fm_extent_count > FIEMAP_MAX_EXTENTS)
        return -EINVAL;
    error = fiemap_check_ranges(sb, fiemap.fm_start, fiemap.fm_length, &len);
    if (error)
        return error;

    fieinfo.fi_flags = fiemap.fm_flags;
    fieinfo.fi_extents_max = fiemap.fm_extent_count;
    fieinfo.fi_extents_start = ufiemap->fm_extents;
    if (fiemap.fm_extent_count != 0 &&
        !access_ok(fieinfo.fi_extents_start, fieinfo.fi_extents_max * sizeof(struct fiemap_extent)))
        return -EFAULT;

    if (fieinfo.fi_flags & FIEMAP_FLAG_SYNC)
        filemap_write_and_wait(inode->i_mapping);

    error = inode->i_op->fiemap(inode, &fieinfo, fiemap.fm_start, len);
    fiemap.fm_flags = fieinfo.fi_flags;
    fiemap.fm_mapped_extents = fieinfo.fi_extents_mapped;
    if (copy_to_user(ufiemap, &fiemap, sizeof(fiemap)))
        error = -EFAULT;
    return error;
}

int ioctl_fionbio(struct file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    spin_lock(&filp->f_lock);
    if (on)
        filp->f_flags |= O_NONBLOCK;
    else
        filp->f_flags &= ~O_NONBLOCK;
    spin_unlock(&filp->f_lock);
    return 0;
}

int ioctl_fioasync(unsigned int fd, struct file *filp, int __user *argp)
{
    int on;
    int error = get_user(on, argp);
    if (error)
        return error;
    unsigned int flag = on ? FASYNC : 0;
    // Nothing to do when the state would not change.
    if ((flag ^ filp->f_flags) & FASYNC) {
        if (filp->f_op->fasync)
            error = filp->f_op->fasync((int)fd, filp, on);
        else
            error = -ENOTTY;
    }
    return error < 0 ? error : 0;
}

int ioctl_fsfreeze(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    if (sb->s_op->freeze_fs == nullptr)
        return -EOPNOTSUPP;
    return freeze_super(sb);
}

int ioctl_fsthaw(struct file *filp)
{
    struct super_block *sb = file_inode(filp)->i_sb;
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    return thaw_super(sb);
}

int file_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    struct inode *inode = file_inode(filp);
    int __user *p = (int __user *)arg;

    switch (cmd) {
    case FIBMAP:
        return ioctl_fibmap(filp, p);
    case FIONREAD:
        return put_user((int)(i_size_read(inode) - filp->f_pos), p);
    case FS_IOC_RESVSP:
    case FS_IOC_RESVSP64:
        return ioctl_preallocate(filp, (void __user *)p);
    }
    return vfs_ioctl(filp, cmd, arg);
}

} // namespace

extern "C" {

long vfs_ioctl(struct file *filp, unsigned int cmd, unsigned long arg)
{
    if (!filp->f_op->unlocked_ioctl)
        return -ENOTTY;
    long error = filp->f_op->unlocked_ioctl(filp, cmd, arg);
    if (error == -ENOIOCTLCMD)
        error = -ENOTTY;
    return error;
}

int fiemap_check_flags(struct fiemap_extent_info *fieinfo, u32 fs_flags)
{
    u32 incompat_flags = fieinfo->fi_flags & ~(FIEMAP_FLAGS_COMPAT & fs_flags);
    if (incompat_flags) {
        fieinfo->fi_flags = incompat_flags;
        return -EBADR;
    }
    return 0;
}

int fiemap_fill_next_extent(struct fiemap_extent_info *fieinfo, u64 logical, u64 phys, u64 len, u32 flags)
{
    struct fiemap_extent extent;
    struct fiemap_extent __user *dest = fieinfo->fi_extents_start;

    // Only counting.
    if (fieinfo->fi_extents_max == 0) {
        fieinfo->fi_extents_mapped++;
        return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
    }
    if (fieinfo->fi_extents_mapped >= fieinfo->fi_extents_max)
        return 1;

    if (flags & FIEMAP_EXTENT_DELALLOC)
        flags |= FIEMAP_EXTENT_UNKNOWN;
    if (flags & FIEMAP_EXTENT_DATA_ENCRYPTED)
        flags |= FIEMAP_EXTENT_ENCODED;
    if (flags & (FIEMAP_EXTENT_DATA_TAIL | FIEMAP_EXTENT_DATA_INLINE))
        flags |= FIEMAP_EXTENT_NOT_ALIGNED;

    memset(&extent, 0, sizeof(extent));
    extent.fe_logical = logical;
    extent.fe_physical = phys;
    extent.fe_length = len;
    extent.fe_flags = flags;

    dest += fieinfo->fi_extents_mapped;
    if (copy_to_user(dest, &extent, sizeof(extent)))
        return -EFAULT;
    fieinfo->fi_extents_mapped++;
    if (fieinfo->fi_extents_mapped == fieinfo->fi_extents_max)
        return 1;
    return (flags & FIEMAP_EXTENT_LAST) ? 1 : 0;
}

int ioctl_preallocate(struct file *filp, void __user *argp)
{
    struct inode *inode = file_inode(filp);
    struct space_resv sr;

    if (copy_from_user(&sr, argp, sizeof(sr)))
        return -EFAULT;
    switch (sr.l_whence) {
    case SEEK_SET:
        break;
    case SEEK_CUR:
        sr.l_start += filp->f_pos;
        break;
    case SEEK_END:
        sr.l_start += i_size_read(inode);
        break;
    default:
        return -EINVAL;
    }
    return do_fallocate(filp, FALLOC_FL_KEEP_SIZE, sr.l_start, sr.l_len);
}

int do_vfs_ioctl(struct file *filp, unsigned int fd, unsigned int cmd, unsigned long arg)
{
    int __user *argp = (int __user *)arg;
    struct inode *inode = file_inode(filp);

    switch (cmd) {
    case FIOCLEX:
        set_close_on_exec(fd, 1);
        return 0;
    case FIONCLEX:
        set_close_on_exec(fd, 0);
        return 0;
    case FIONBIO:
        return ioctl_fionbio(filp, argp);
    case FIOASYNC:
        return ioctl_fioasync(fd, filp, argp);
    case FIOQSIZE:
        if (S_ISDIR(inode->i_mode) || S_ISREG(inode->i_mode) || S_ISLNK(inode->i_mode)) {
            loff_t res = inode_get_bytes(inode);
            return copy_to_user(argp, &res, sizeof(res)) ? -EFAULT : 0;
        }
        return -ENOTTY;
    case FIFREEZE:
        return ioctl_fsfreeze(filp);
    case FITHAW:
        return ioctl_fsthaw(filp);
    case FS_IOC_FIEMAP:
        return ioctl_fiemap(filp, arg);
    case FIGETBSZ:
        return put_user((int)inode->i_sb->s_blocksize, argp);
    default:
        if (S_ISREG(inode->i_mode))
            return file_ioctl(filp, cmd, arg);
        return (int)vfs_ioctl(filp, cmd, arg);
    }
}

long sys_ioctl(unsigned int fd, unsigned int cmd, unsigned long arg)
{
    struct fd f = fdget(fd);
    if (!f.file)
        return -EBADF;
    long error = security_file_ioctl(f.file, cmd, arg);
    if (!error)
        error = do_vfs_ioctl(f.file, fd, cmd, arg);
    fdput(f);
    return error;
}

} // extern "C"

// Extent maps of block-mapped files: runs of contiguous blocks as
// reported by the filesystem's block-mapping callback, asked for the whole
// remaining range each time so one call can cover many blocks.
int __generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, loff_t start, loff_t len,
                           get_block_t *get_block)
{
    const unsigned blkbits = inode->i_blkbits;
    const loff_t blocksize = (loff_t)1 << blkbits;
    u64 logical = 0, phys = 0, size = 0;
    u32 flags = FIEMAP_EXTENT_MERGED;
    bool past_eof = false, whole_file = false;

    int ret = fiemap_check_flags(fieinfo, FIEMAP_FLAG_SYNC);
    if (ret)
        return ret;
    loff_t isize = i_size_read(inode);
    if (len >= isize) {
        whole_file = true;
        len = isize;
    }
    if (len < blocksize)
        len = blocksize;
    sector_t start_blk = (sector_t)start >> blkbits;
    sector_t last_blk = (sector_t)(start + len - 1) >> blkbits;

    for (;;) {
        struct buffer_head map_bh = {};
        INIT_LIST_HEAD(&map_bh.b_assoc_buffers);
        map_bh.b_size = (size_t)len;
        ret = get_block(inode, start_blk, &map_bh, 0);
        if (ret)
            break;
        if (!buffer_mapped(&map_bh)) {
            start_blk++;
            if (!past_eof && (loff_t)(start_blk << blkbits) >= isize)
                past_eof = true;
            if (past_eof && size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size,
                                              FIEMAP_EXTENT_MERGED | FIEMAP_EXTENT_LAST);
            } else if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                size = 0;
            }
            if (start_blk > last_blk || past_eof || ret)
                break;
        } else {
            if (start_blk > last_blk && !whole_file) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                break;
            }
            if (size) {
                ret = fiemap_fill_next_extent(fieinfo, logical, phys, size, flags);
                if (ret)
                    break;
            }
            // A mapping shorter than a block still covers that block.
            u64 mapped = map_bh.b_size >= (size_t)blocksize ? map_bh.b_size : (u64)blocksize;
            logical = (u64)start_blk << blkbits;
            phys = (u64)map_bh.b_blocknr << blkbits;
            size = mapped;
            flags = FIEMAP_EXTENT_MERGED;
            start_blk += (sector_t)(size >> blkbits);
            if (!past_eof && logical + size >= (u64)isize)
                past_eof = true;
        }
        cond_resched();
    }
    // A full array or the last extent is success.
    if (ret == 1)
        ret = 0;
    return ret;
}

int generic_block_fiemap(struct inode *inode, struct fiemap_extent_info *fieinfo, u64 start, u64 len,
                         get_block_t *get_block)
{
    mutex_lock(&inode->i_mutex);
    int ret = __generic_block_fiemap(inode, fieinfo, (loff_t)start, (loff_t)len, get_block);
    mutex_unlock(&inode->i_mutex);
    return ret;
}
