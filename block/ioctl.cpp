// The generic block ioctls of every block device file, and partition
// editing.  What the block layer does not answer itself goes to the
// driver's ioctl operation.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/capability.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/blkdev_ioctl.h>
#include <uapi/tovix/hdreg.h>

static_assert(sizeof(struct blkpg_ioctl_arg) == 16, "the 32-bit layout");
static_assert(sizeof(struct blkpg_partition) == 148, "the 32-bit layout");
static_assert(sizeof(struct hd_geometry) == 8, "the 32-bit layout");

namespace {

template <typename T> int put_value(unsigned long arg, T v)
{
    return copy_to_user(reinterpret_cast<void __user *>(arg), &v, sizeof v) ? -EFAULT : 0;
}

// The partitions a new range [start, start + length) would overlap.
bool overlaps_any(struct gendisk *disk, sector_t start, sector_t length, struct hd_struct *skip)
{
    struct disk_part_iter piter;
    struct hd_struct *part;
    bool hit = false;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while ((part = disk_part_iter_next(&piter)) != nullptr) {
        if (part == skip)
            continue;
        if (!(start + length <= part->start_sect || start >= part->start_sect + part->nr_sects)) {
            hit = true;
            break;
        }
    }
    disk_part_iter_exit(&piter);
    return hit;
}

// Bytes to sectors for a partition's start or length.  A negative value
// would shift to a start near 2^64 that the remap of I/O wraps onto
// another partition's sectors, past the overlap test; an end past what a
// byte offset holds has no place in the device's inode.
bool range_to_sectors(const struct blkpg_partition &p, sector_t *start, sector_t *length)
{
    if (p.start < 0 || p.length < 0 || p.start > LLONG_MAX - p.length)
        return false;
    u64 s = (u64)p.start >> 9;
    u64 l = (u64)p.length >> 9;
    *start = s;
    *length = l;
    return true;
}

int blkpg_ioctl(struct block_device *bdev, struct blkpg_ioctl_arg __user *arg)
{
    struct blkpg_ioctl_arg a;
    struct blkpg_partition p;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (copy_from_user(&a, arg, sizeof a))
        return -EFAULT;
    if (copy_from_user(&p, a.data, sizeof p))
        return -EFAULT;

    struct gendisk *disk = bdev->bd_disk;
    if (bdev != bdev->bd_contains)
        return -EINVAL;
    int partno = p.pno;
    if (partno <= 0)
        return -EINVAL;

    sector_t start, length;
    switch (a.op) {
    case BLKPG_ADD_PARTITION: {
        if (!range_to_sectors(p, &start, &length))
            return -EINVAL;
        mutex_lock(&bdev->bd_mutex);
        if (overlaps_any(disk, start, length, nullptr)) {
            mutex_unlock(&bdev->bd_mutex);
            return -EBUSY;
        }
        struct hd_struct *part = add_partition(disk, partno, start, length, 0, nullptr);
        mutex_unlock(&bdev->bd_mutex);
        return IS_ERR(part) ? (int)PTR_ERR(part) : 0;
    }
    case BLKPG_DEL_PARTITION: {
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        put_device(part_to_dev(part));
        if (!bdevp)
            return -ENOMEM;
        mutex_lock(&bdevp->bd_mutex);
        if (bdevp->bd_openers) {
            mutex_unlock(&bdevp->bd_mutex);
            bdput(bdevp);
            return -EBUSY;
        }
        fsync_bdev(bdevp);
        invalidate_bdev(bdevp);
        mutex_lock(&bdev->bd_mutex); // the partition's mutex is taken first
        delete_partition(disk, partno);
        mutex_unlock(&bdev->bd_mutex);
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        return 0;
    }
    case BLKPG_RESIZE_PARTITION: {
        if (!range_to_sectors(p, &start, &length))
            return -EINVAL;
        struct hd_struct *part = disk_get_part(disk, partno);
        if (!part)
            return -ENXIO;
        struct block_device *bdevp = bdget(part_devt(part));
        if (!bdevp) {
            put_device(part_to_dev(part));
            return -ENOMEM;
        }
        int err = 0;
        mutex_lock(&bdevp->bd_mutex);
        mutex_lock(&bdev->bd_mutex); // the partition's mutex is taken first
        if (start != part->start_sect)
            err = -EINVAL; // the start cannot move
        else if (overlaps_any(disk, start, length, part))
            err = -EBUSY;
        if (!err) {
            part_nr_sects_write(part, length);
            i_size_write(bdevp->bd_inode, (loff_t)length << 9);
        }
        mutex_unlock(&bdev->bd_mutex);
        mutex_unlock(&bdevp->bd_mutex);
        bdput(bdevp);
        put_device(part_to_dev(part));
        return err;
    }
    default:
        return -EINVAL;
    }
}

int blkdev_reread_part(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    if (!disk_part_scan_enabled(disk) || bdev != bdev->bd_contains)
        return -EINVAL;
    if (!capable(CAP_SYS_ADMIN))
        return -EACCES;
    if (!mutex_trylock(&bdev->bd_mutex))
        return -EBUSY;
    int res = rescan_partitions(disk, bdev);
    mutex_unlock(&bdev->bd_mutex);
    return res;
}

// Discard, secure discard and zero-out of a byte range.
int blk_range_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
    u64 range[2];
    if (!(mode & FM_WRITE))
        return -EBADF;
    if (copy_from_user(range, reinterpret_cast<void __user *>(arg), sizeof range))
        return -EFAULT;
    u64 start = range[0], len = range[1];
    if ((start & 511) || (len & 511))
        return -EINVAL;
    start >>= 9;
    len >>= 9;
    u64 size = (u64)i_size_read(bdev->bd_inode) >> 9;
    if (start + len < start || start + len > size)
        return -EINVAL;
    if (cmd == BLKZEROOUT)
        return blkdev_issue_zeroout(bdev, start, len, GFP_KERNEL_CTX);
    return blkdev_issue_discard(bdev, start, len, GFP_KERNEL_CTX, cmd == BLKSECDISCARD ? BLKDEV_DISCARD_SECURE : 0);
}

// The driver's answer counts unless it did not know the command.
bool driver_declined(int ret) { return ret == -EINVAL || ret == -ENOTTY || ret == -ENOIOCTLCMD; }

} // namespace

extern "C" {

int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    if (disk->fops->ioctl)
        return disk->fops->ioctl(bdev, mode, cmd, arg);
    return -ENOTTY;
}

int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg)
{
    struct gendisk *disk = bdev->bd_disk;
    struct request_queue *q = bdev_get_queue(bdev);
    struct backing_dev_info *bdi;
    int ret;

    switch (cmd) {
    case BLKFLSBUF:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!driver_declined(ret))
            return ret;
        fsync_bdev(bdev);
        invalidate_bdev(bdev);
        return 0;

    case BLKROSET: {
        ret = __blkdev_driver_ioctl(bdev, mode, cmd, arg);
        if (!driver_declined(ret))
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        int n;
        if (copy_from_user(&n, reinterpret_cast<void __user *>(arg), sizeof n))
            return -EFAULT;
        set_device_ro(bdev, n);
        return 0;
    }

    case BLKDISCARD:
    case BLKSECDISCARD:
    case BLKZEROOUT:
        return blk_range_ioctl(bdev, mode, cmd, arg);

    case HDIO_GETGEO: {
        if (!arg)
            return -EINVAL;
        if (!disk->fops->getgeo)
            return -ENOTTY;
        struct hd_geometry geo = {};
        geo.start = (unsigned long)bdev->bd_part->start_sect;
        ret = disk->fops->getgeo(bdev, &geo);
        if (ret)
            return ret;
        if (copy_to_user(reinterpret_cast<void __user *>(arg), &geo, sizeof geo))
            return -EFAULT;
        return 0;
    }

    case BLKRAGET:
    case BLKFRAGET:
        if (!arg)
            return -EINVAL;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        return put_value<long>(arg, (long)(bdi->ra_pages * (PAGE_SIZE / 512)));
    case BLKROGET:
        return put_value<int>(arg, bdev_read_only(bdev) != 0);
    case BLKBSZGET:
        return put_value<int>(arg, (int)bdev->bd_block_size);
    case BLKSSZGET: {
        unsigned lbs = q ? queue_logical_block_size(q) : 0;
        return put_value<int>(arg, lbs ? (int)lbs : 512);
    }
    case BLKPBSZGET:
        return put_value<unsigned>(arg, q->limits.physical_block_size);
    case BLKIOMIN:
        return put_value<unsigned>(arg, q->limits.io_min);
    case BLKIOOPT:
        return put_value<unsigned>(arg, q->limits.io_opt);
    case BLKALIGNOFF: {
        int off;
        if (q->limits.misaligned)
            off = -1;
        else if (bdev != bdev->bd_contains)
            off = (int)bdev->bd_part->alignment_offset;
        else
            off = (int)q->limits.alignment_offset;
        return put_value<int>(arg, off);
    }
    case BLKDISCARDZEROES:
        return put_value<unsigned>(arg, q->limits.max_discard_sectors && q->limits.discard_zeroes_data ? 1u : 0u);
    case BLKSECTGET:
        return put_value<unsigned short>(arg, (unsigned short)q->limits.max_sectors);
    case BLKROTATIONAL:
        return put_value<unsigned short>(arg, queue_flag_test(q, QF_NONROT) ? 0 : 1);

    case BLKRASET:
    case BLKFRASET:
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        bdi = blk_get_backing_dev_info(bdev);
        if (!bdi)
            return -ENOTTY;
        bdi->ra_pages = (unsigned long)((u32)(arg * 512) / PAGE_SIZE);
        return 0;

    case BLKBSZSET: {
        if (!capable(CAP_SYS_ADMIN))
            return -EACCES;
        if (!arg)
            return -EINVAL;
        int n;
        if (copy_from_user(&n, reinterpret_cast<void __user *>(arg), sizeof n))
            return -EFAULT;
        // Held exclusively for the change, if the opener did not already.
        if (!(mode & FM_EXCL)) {
            bdgrab(bdev);
            if (blkdev_get(bdev, mode | FM_EXCL, &bdev) < 0)
                return -EBUSY;
        }
        ret = set_blocksize(bdev, n);
        if (!(mode & FM_EXCL))
            blkdev_put(bdev, mode | FM_EXCL);
        return ret;
    }

    case BLKPG:
        return blkpg_ioctl(bdev, reinterpret_cast<struct blkpg_ioctl_arg __user *>(arg));
    case BLKRRPART:
        return blkdev_reread_part(bdev);

    case BLKGETSIZE: {
        u64 size = (u64)i_size_read(bdev->bd_inode);
        if ((size >> 9) > ~0ul)
            return -EFBIG;
        return put_value<unsigned long>(arg, (unsigned long)(size >> 9));
    }
    case BLKGETSIZE64:
        return put_value<u64>(arg, (u64)i_size_read(bdev->bd_inode));

    case BLKTRACESTART:
    case BLKTRACESTOP:
    case BLKTRACESETUP:
    case BLKTRACETEARDOWN:
        return -ENOTTY; // no I/O tracing here

    default:
        return __blkdev_driver_ioctl(bdev, mode, cmd, arg);
    }
}

} // extern "C"
