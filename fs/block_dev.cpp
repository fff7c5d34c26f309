// Block device files: every block device, whole disk or partition, is a
// `block_device` inside an inode of the internal "bdev" filesystem, whose
// page cache holds the device's data.  This file owns that filesystem, the
// lookup of devices, opening and closing with exclusive claims, block sizes,
// size and media changes, freeze and thaw, the holder links in sysfs, and
// the file and address-space operations of block special files.
//
// Locks: `bd_mutex` serialises open and close of one device (a partition's
// before its whole disk's); `bdev_lock` (a spinlock) guards `all_bdevs`,
// every `bd_inodes` list and inode binding, and the claim fields.
#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/buffer_head.h>
#include <tovix/bug.h>
#include <tovix/dcache.h>
#include <tovix/direct-io.h>
#include <tovix/device_cgroup.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pagemap.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/splice.h>
#include <tovix/string.h>
#include <tovix/swap.h>
#include <tovix/sysfs.h>
#include <tovix/workqueue.h>
#include <tovix/uio.h>
#include <tovix/writeback.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/mount.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct super_block *blockdev_superblock;
// Flush sequencing: drains the device's write cache.
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
}

namespace {

constexpr unsigned long BDEVFS_MAGIC = 0x62646576;

struct bdev_inode {
    struct block_device bdev;
    struct inode vfs_inode;
};

struct bd_holder_disk {
    struct list_head list;
    struct gendisk *disk;
    int refcnt;
};

DEFINE_SPINLOCK(bdev_lock);
LIST_HEAD(all_bdevs);
struct kmem_cache *bdev_cachep;

struct bdev_inode *BDEV_I(struct inode *inode) { return container_of(inode, struct bdev_inode, vfs_inode); }

struct inode *bdev_alloc_inode(struct super_block *)
{
    auto *ei = (struct bdev_inode *)kmem_cache_alloc(bdev_cachep, GFP_KERNEL_CTX);
    if (!ei)
        return nullptr;
    return &ei->vfs_inode;
}

void bdev_i_callback(struct rcu_head *head)
{
    struct inode *inode = container_of(head, struct inode, i_rcu);
    kmem_cache_free(bdev_cachep, BDEV_I(inode));
}

void bdev_destroy_inode(struct inode *inode) { call_rcu(&inode->i_rcu, bdev_i_callback); }

void bdev_init_once(void *foo)
{
    auto *ei = (struct bdev_inode *)foo;
    struct block_device *bdev = &ei->bdev;
    memset(bdev, 0, sizeof(*bdev));
    mutex_init(&bdev->bd_mutex);
    INIT_LIST_HEAD(&bdev->bd_inodes);
    INIT_LIST_HEAD(&bdev->bd_list);
    INIT_LIST_HEAD(&bdev->bd_holder_disks);
    mutex_init(&bdev->bd_fsfreeze_mutex);
    inode_init_once(&ei->vfs_inode);
}

void bd_unbind_inode(struct inode *inode)
{
    list_del_init(&inode->i_devices);
    inode->i_bdev = nullptr;
    inode->i_mapping = &inode->i_data;
}

void bdev_evict_inode(struct inode *inode)
{
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    truncate_inode_pages_final(&inode->i_data);
    invalidate_inode_buffers(inode);
    clear_inode(inode);
    spin_lock(&bdev_lock);
    while (!list_empty(&bdev->bd_inodes))
        bd_unbind_inode(list_entry(bdev->bd_inodes.next, struct inode, i_devices));
    list_del_init(&bdev->bd_list);
    spin_unlock(&bdev_lock);
}

const struct super_operations bdev_sops = {
    .alloc_inode = bdev_alloc_inode,
    .destroy_inode = bdev_destroy_inode,
    .drop_inode = generic_delete_inode,
    .evict_inode = bdev_evict_inode,
    .statfs = simple_statfs,
};

struct dentry *bd_mount(struct file_system_type *fs_type, int, const char *, void *)
{
    return mount_pseudo(fs_type, "bdev:", &bdev_sops, nullptr, BDEVFS_MAGIC);
}

struct file_system_type bd_type = {
    .name = "bdev",
    .mount = bd_mount,
    .kill_sb = kill_anon_super,
};

int bdev_test(struct inode *inode, void *data) { return BDEV_I(inode)->bdev.bd_dev == *(dev_t *)data; }
int bdev_set(struct inode *inode, void *data)
{
    BDEV_I(inode)->bdev.bd_dev = *(dev_t *)data;
    return 0;
}
unsigned long hash(dev_t dev) { return MAJOR(dev) + MINOR(dev); }

// ---- Block-size bookkeeping.

unsigned int blksize_bits(unsigned int size)
{
    unsigned int bits = 8;
    do {
        bits++;
        size >>= 1;
    } while (size > 256);
    return bits;
}

// ---- Backing device of the device inode.

void bdev_inode_switch_bdi(struct inode *inode, struct backing_dev_info *dst)
{
    struct backing_dev_info *old = inode->i_data.backing_dev_info;
    if (unlikely(dst == old))
        return;
    bool wakeup_bdi = false;
    // Both lists, in address order, then the inode.
    struct backing_dev_info *first = old < dst ? old : dst;
    struct backing_dev_info *second = old < dst ? dst : old;
    spin_lock(&first->wb.list_lock);
    if (second != first)
        spin_lock(&second->wb.list_lock);
    spin_lock(&inode->i_lock);
    inode->i_data.backing_dev_info = dst;
    if (inode->i_state & IST_DIRTY) {
        if (bdi_cap_writeback_dirty(dst) && !bdi_has_dirty_io(dst))
            wakeup_bdi = true;
        list_move(&inode->i_wb_list, &dst->wb.b_dirty);
    }
    spin_unlock(&inode->i_lock);
    if (second != first)
        spin_unlock(&second->wb.list_lock);
    spin_unlock(&first->wb.list_lock);
    if (wakeup_bdi)
        bdi_wakeup_thread_delayed(dst);
}

// ---- The mapping callback: file block n is device block n.

int blkdev_get_block(struct inode *inode, sector_t iblock, struct buffer_head *bh, int)
{
    bh->b_bdev = I_BDEV(inode);
    bh->b_blocknr = iblock;
    set_buffer_mapped(bh);
    return 0;
}

int blkdev_writepage(struct page *page, struct writeback_control *wbc)
{
    return block_write_full_page(page, blkdev_get_block, wbc);
}

int blkdev_readpage(struct file *, struct page *page) { return block_read_full_page(page, blkdev_get_block); }

int blkdev_write_begin(struct file *, struct address_space *mapping, loff_t pos, unsigned len, unsigned flags,
                       struct page **pagep, void **)
{
    return block_write_begin(mapping, pos, len, flags, pagep, blkdev_get_block);
}

int blkdev_write_end(struct file *file, struct address_space *mapping, loff_t pos, unsigned len, unsigned copied,
                     struct page *page, void *fsdata)
{
    int ret = block_write_end(file, mapping, pos, len, copied, page, fsdata);
    unlock_page(page);
    put_page(page);
    return ret;
}

int blkdev_releasepage(struct page *page, gfp_t wait)
{
    struct super_block *super = BDEV_I(page->mapping->host)->bdev.bd_super;
    if (super && super->s_op->bdev_try_to_free_page)
        return super->s_op->bdev_try_to_free_page(super, page, wait);
    return try_to_free_buffers(page);
}

// The mapping callback leaves b_size alone: the whole run asked for maps
// in one go.
ssize_t blkdev_direct_IO(int rw, struct kiocb *iocb, struct iov_iter *iter, loff_t offset)
{
    struct inode *inode = iocb->ki_filp->f_mapping->host;
    return __blockdev_direct_IO(rw, iocb, inode, I_BDEV(inode), iter, offset, blkdev_get_block, nullptr, nullptr, 0);
}

// ---- Claims.

// The marker a whole disk carries while one of its partitions is claimed.
bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder);
void *const PART_CLAIM_MARKER = (void *)&bd_may_claim;

bool bd_may_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
    if (bdev->bd_holder == holder)
        return true;
    if (bdev->bd_holder != nullptr)
        return false;
    if (bdev->bd_contains == bdev)
        return true;
    if (whole->bd_holder == PART_CLAIM_MARKER)
        return true;
    if (whole->bd_holder != nullptr)
        return false;
    return true;
}

// Called with bdev_lock held; may drop and retake it while waiting.
int bd_prepare_to_claim(struct block_device *bdev, struct block_device *whole, void *holder)
{
retry:
    if (!bd_may_claim(bdev, whole, holder))
        return -EBUSY;
    if (whole->bd_claiming) {
        wait_queue_head_t *wq = bit_waitqueue(&whole->bd_claiming, 0);
        wait_queue_t wait;
        wait.flags = 0;
        wait.private_ = current;
        wait.func = autoremove_wake_function;
        INIT_LIST_HEAD(&wait.task_list);
        prepare_to_wait(wq, &wait, TASK_UNINTERRUPTIBLE);
        spin_unlock(&bdev_lock);
        schedule();
        finish_wait(wq, &wait);
        spin_lock(&bdev_lock);
        goto retry;
    }
    return 0;
}

struct block_device *bd_start_claiming(struct block_device *bdev, void *holder)
{
    int partno;
    struct gendisk *disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        return (struct block_device *)ERR_PTR(-ENXIO);
    struct block_device *whole;
    if (partno)
        whole = bdget_disk(disk, 0);
    else
        whole = bdgrab(bdev);
    struct module *owner = disk->fops->owner;
    put_disk(disk);
    module_put(owner);
    if (!whole)
        return (struct block_device *)ERR_PTR(-ENOMEM);

    spin_lock(&bdev_lock);
    int err = bd_prepare_to_claim(bdev, whole, holder);
    if (err == 0) {
        whole->bd_claiming = holder;
        spin_unlock(&bdev_lock);
        return whole;
    }
    spin_unlock(&bdev_lock);
    bdput(whole);
    return (struct block_device *)ERR_PTR(err);
}

void bd_end_claim_wake(struct block_device *whole)
{
    whole->bd_claiming = nullptr;
    wake_up_bit(&whole->bd_claiming, 0);
}

// ---- Open and close.

int __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part);

int __blkdev_get(struct block_device *bdev, fmode_t mode, int for_part)
{
    int ret;
    int partno;
    struct gendisk *disk;
    struct module *owner;
    int perm = 0;

    if (mode & FM_READ)
        perm |= PERM_READ;
    if (mode & FM_WRITE)
        perm |= PERM_WRITE;
    if (!for_part) {
        ret = __devcgroup_inode_permission(bdev->bd_inode, perm);
        if (ret != 0) {
            bdput(bdev);
            return ret;
        }
    }

restart:
    ret = -ENXIO;
    disk = get_gendisk(bdev->bd_dev, &partno);
    if (!disk)
        goto out;
    owner = disk->fops->owner;

    disk_block_events(disk);
    mutex_lock(&bdev->bd_mutex);
    if (!bdev->bd_openers) {
        bdev->bd_disk = disk;
        bdev->bd_queue = disk->queue;
        bdev->bd_contains = bdev;
        if (!partno) {
            ret = -ENXIO;
            bdev->bd_part = disk_get_part(disk, partno);
            if (!bdev->bd_part)
                goto out_clear;
            ret = 0;
            if (disk->fops->open) {
                ret = disk->fops->open(bdev, mode);
                if (ret == -ERESTARTSYS) {
                    // The driver asks for a fresh start.
                    put_device(part_to_dev(bdev->bd_part));
                    bdev->bd_part = nullptr;
                    bdev->bd_disk = nullptr;
                    bdev->bd_queue = nullptr;
                    bdev->bd_contains = nullptr;
                    mutex_unlock(&bdev->bd_mutex);
                    disk_unblock_events(disk);
                    put_disk(disk);
                    module_put(owner);
                    goto restart;
                }
            }
            if (!ret) {
                bd_set_size(bdev, (loff_t)get_capacity(disk) << 9);
                struct backing_dev_info *bdi = blk_get_backing_dev_info(bdev);
                if (bdi == nullptr)
                    bdi = &default_backing_dev_info;
                bdev_inode_switch_bdi(bdev->bd_inode, bdi);
            }
            // The scan follows the driver's answer: a missing medium
            // drops the partitions, other errors fail the open.
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(disk, bdev);
            }
            if (ret)
                goto out_clear;
        } else {
            struct block_device *whole = bdget_disk(disk, 0);
            ret = -ENOMEM;
            if (!whole)
                goto out_clear;
            BUG_ON(for_part);
            ret = __blkdev_get(whole, mode, 1);
            if (ret)
                goto out_clear;
            bdev->bd_contains = whole;
            bdev_inode_switch_bdi(bdev->bd_inode, whole->bd_inode->i_data.backing_dev_info);
            bdev->bd_part = disk_get_part(disk, partno);
            if (!(disk->flags & GENHD_FL_UP) || !bdev->bd_part || !part_nr_sects_read(bdev->bd_part)) {
                ret = -ENXIO;
                goto out_clear;
            }
            bd_set_size(bdev, (loff_t)part_nr_sects_read(bdev->bd_part) << 9);
        }
    } else {
        if (bdev->bd_contains == bdev) {
            ret = 0;
            if (bdev->bd_disk->fops->open)
                ret = bdev->bd_disk->fops->open(bdev, mode);
            if (bdev->bd_invalidated) {
                if (!ret)
                    rescan_partitions(bdev->bd_disk, bdev);
                else if (ret == -ENOMEDIUM)
                    invalidate_partitions(bdev->bd_disk, bdev);
            }
            if (ret)
                goto out_unlock_bdev;
        }
        // Only the first opener keeps the disk and module references.
        put_disk(disk);
        module_put(owner);
    }
    bdev->bd_openers++;
    if (for_part)
        bdev->bd_part_count++;
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    return 0;

out_clear:
    if (bdev->bd_part)
        put_device(part_to_dev(bdev->bd_part));
    bdev->bd_disk = nullptr;
    bdev->bd_part = nullptr;
    bdev->bd_queue = nullptr;
    bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    if (bdev != bdev->bd_contains && bdev->bd_contains)
        __blkdev_put(bdev->bd_contains, mode, 1);
    bdev->bd_contains = nullptr;
out_unlock_bdev:
    mutex_unlock(&bdev->bd_mutex);
    disk_unblock_events(disk);
    put_disk(disk);
    module_put(owner);
out:
    bdput(bdev);
    return ret;
}

int __blkdev_put(struct block_device *bdev, fmode_t mode, int for_part)
{
    struct gendisk *disk = bdev->bd_disk;
    struct block_device *victim = nullptr;

    mutex_lock(&bdev->bd_mutex);
    if (for_part)
        bdev->bd_part_count--;

    if (!--bdev->bd_openers) {
        WARN_ON_ONCE(bdev->bd_holders);
        sync_blockdev(bdev);
        kill_bdev(bdev);
        // The device's own backing goes before the driver may free it.
        bdev_inode_switch_bdi(bdev->bd_inode, &default_backing_dev_info);
    }
    if (bdev->bd_contains == bdev) {
        if (disk->fops->release)
            disk->fops->release(disk, mode);
    }
    if (!bdev->bd_openers) {
        struct module *owner = disk->fops->owner;
        put_device(part_to_dev(bdev->bd_part));
        bdev->bd_part = nullptr;
        bdev->bd_disk = nullptr;
        if (bdev != bdev->bd_contains)
            victim = bdev->bd_contains;
        bdev->bd_contains = nullptr;
        put_disk(disk);
        module_put(owner);
    }
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    if (victim)
        __blkdev_put(victim, mode, 1);
    return 0;
}

// ---- The file operations.

// The device of a special file's inode, with a reference; the inode is
// bound to it on first use (the binding holds a reference of its own).
struct block_device *bd_acquire(struct inode *inode)
{
    spin_lock(&bdev_lock);
    struct block_device *bdev = inode->i_bdev;
    if (bdev) {
        bdgrab(bdev);
        spin_unlock(&bdev_lock);
        return bdev;
    }
    spin_unlock(&bdev_lock);
    bdev = bdget(inode->i_rdev);
    if (bdev) {
        spin_lock(&bdev_lock);
        if (!inode->i_bdev) {
            bdgrab(bdev);
            inode->i_bdev = bdev;
            inode->i_mapping = bdev->bd_inode->i_mapping;
            list_add(&inode->i_devices, &bdev->bd_inodes);
        }
        spin_unlock(&bdev_lock);
    }
    return bdev;
}

int blkdev_open(struct inode *inode, struct file *filp)
{
    filp->f_flags |= O_LARGEFILE;
    if (filp->f_flags & O_NDELAY)
        filp->f_mode |= FM_NDELAY;
    if (filp->f_flags & O_EXCL)
        filp->f_mode |= FM_EXCL;
    if ((filp->f_flags & O_ACCMODE) == 3)
        filp->f_mode |= FM_WRITE_IOCTL;

    struct block_device *bdev = bd_acquire(inode);
    if (bdev == nullptr)
        return -ENOMEM;
    filp->f_mapping = bdev->bd_inode->i_mapping;
    return blkdev_get(bdev, filp->f_mode, filp);
}

int blkdev_close(struct inode *inode, struct file *filp)
{
    struct block_device *bdev = I_BDEV(inode->i_mapping->host);
    blkdev_put(bdev, filp->f_mode);
    return 0;
}

loff_t block_llseek(struct file *file, loff_t offset, int whence)
{
    struct inode *bd_inode = file->f_mapping->host;
    mutex_lock(&bd_inode->i_mutex);
    loff_t retval = fixed_size_llseek(file, offset, whence, i_size_read(bd_inode));
    mutex_unlock(&bd_inode->i_mutex);
    return retval;
}

long block_ioctl(struct file *file, unsigned cmd, unsigned long arg)
{
    struct block_device *bdev = I_BDEV(file->f_mapping->host);
    fmode_t mode = file->f_mode;
    if (file->f_flags & O_NDELAY)
        mode |= FM_NDELAY;
    else
        mode &= ~FM_NDELAY;
    return blkdev_ioctl(bdev, mode, cmd, arg);
}

} // namespace

extern "C" {

const struct address_space_operations def_blk_aops = {
    .writepage = blkdev_writepage,
    .readpage = blkdev_readpage,
    .writepages = generic_writepages,
    .set_page_dirty = __set_page_dirty_buffers,
    .write_begin = blkdev_write_begin,
    .write_end = blkdev_write_end,
    .invalidatepage = block_invalidatepage,
    .releasepage = blkdev_releasepage,
    .direct_IO = blkdev_direct_IO,
    .is_dirty_writeback = buffer_check_dirty_writeback,
};

const struct file_operations def_blk_fops = {
    .llseek = block_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = blkdev_read_iter,
    .write_iter = blkdev_write_iter,
    .unlocked_ioctl = block_ioctl,
    .mmap = generic_file_mmap,
    .open = blkdev_open,
    .release = blkdev_close,
    .fsync = blkdev_fsync,
    .splice_write = iter_file_splice_write,
    .splice_read = generic_file_splice_read,
};

struct block_device *I_BDEV(struct inode *inode) { return &BDEV_I(inode)->bdev; }

void __init bdev_cache_init(void)
{
    bdev_cachep = kmem_cache_create("bdev_cache", sizeof(struct bdev_inode), 0,
                                    SLAB_ALIGN_CACHELINE | SLAB_RECLAIMABLE | SLAB_SPREAD_HINT | SLAB_PANIC_ON_FAILURE,
                                    bdev_init_once);
    if (register_filesystem(&bd_type))
        panic("Cannot register bdev pseudo-fs");
    struct vfsmount *bd_mnt = kern_mount(&bd_type);
    if (IS_ERR(bd_mnt))
        panic("Cannot create bdev pseudo-fs");
    blockdev_superblock = bd_mnt->mnt_sb;
}

bool sb_is_blkdev_sb(struct super_block *sb) { return sb == blockdev_superblock; }

struct block_device *bdget(dev_t dev)
{
    struct inode *inode = iget5_locked(blockdev_superblock, hash(dev), bdev_test, bdev_set, &dev);
    if (!inode)
        return nullptr;
    struct block_device *bdev = &BDEV_I(inode)->bdev;
    if (inode->i_state & IST_NEW) {
        bdev->bd_contains = nullptr;
        bdev->bd_super = nullptr;
        bdev->bd_inode = inode;
        bdev->bd_block_size = 1u << inode->i_blkbits;
        bdev->bd_part_count = 0;
        bdev->bd_invalidated = 0;
        inode->i_mode = S_IFBLK;
        inode->i_rdev = dev;
        inode->i_bdev = bdev;
        inode->i_data.a_ops = &def_blk_aops;
        mapping_set_gfp_mask(&inode->i_data, GFP_USER_CTX);
        inode->i_data.backing_dev_info = &default_backing_dev_info;
        spin_lock(&bdev_lock);
        list_add(&bdev->bd_list, &all_bdevs);
        spin_unlock(&bdev_lock);
        unlock_new_inode(inode);
    }
    return bdev;
}

struct block_device *bdgrab(struct block_device *bdev)
{
    ihold(bdev->bd_inode);
    return bdev;
}

void bdput(struct block_device *bdev) { iput(bdev->bd_inode); }

void bd_forget(struct inode *inode)
{
    struct block_device *bdev = nullptr;
    spin_lock(&bdev_lock);
    if (!sb_is_blkdev_sb(inode->i_sb))
        bdev = inode->i_bdev;
    if (inode->i_bdev)
        bd_unbind_inode(inode);
    spin_unlock(&bdev_lock);
    if (bdev)
        bdput(bdev);
}

long nr_blockdev_pages(void)
{
    long ret = 0;
    spin_lock(&bdev_lock);
    struct block_device *bdev;
    list_for_each_entry(bdev, &all_bdevs, bd_list) ret += (long)bdev->bd_inode->i_mapping->nrpages;
    spin_unlock(&bdev_lock);
    return ret;
}

void iterate_bdevs(void (*func)(struct block_device *, void *), void *arg)
{
    struct inode *inode, *old_inode = nullptr;
    spin_lock(&inode_sb_list_lock);
    list_for_each_entry(inode, &blockdev_superblock->s_inodes, i_sb_list) {
        struct address_space *mapping = inode->i_mapping;
        spin_lock(&inode->i_lock);
        if ((inode->i_state & (IST_FREEING | IST_WILL_FREE | IST_NEW)) || mapping->nrpages == 0) {
            spin_unlock(&inode->i_lock);
            continue;
        }
        __iget(inode);
        spin_unlock(&inode->i_lock);
        spin_unlock(&inode_sb_list_lock);
        // The previous inode is put only now: never under the list lock.
        iput(old_inode);
        old_inode = inode;
        func(I_BDEV(inode), arg);
        spin_lock(&inode_sb_list_lock);
    }
    spin_unlock(&inode_sb_list_lock);
    iput(old_inode);
}

struct block_device *lookup_bdev(const char *pathname)
{
    if (!pathname || !*pathname)
        return (struct block_device *)ERR_PTR(-EINVAL);
    struct path path;
    int error = kern_path(pathname, LK_FOLLOW, &path);
    if (error)
        return (struct block_device *)ERR_PTR(error);
    struct inode *inode = path.dentry->d_inode;
    struct block_device *bdev = nullptr;
    error = -ENOTBLK;
    if (!S_ISBLK(inode->i_mode))
        goto fail;
    error = -EACCES;
    if (path.mnt->mnt_flags & MNTF_NODEV)
        goto fail;
    error = -ENOMEM;
    bdev = bd_acquire(inode);
    if (!bdev)
        goto fail;
    path_put(&path);
    return bdev;
fail:
    path_put(&path);
    return (struct block_device *)ERR_PTR(error);
}

int blkdev_get(struct block_device *bdev, fmode_t mode, void *holder)
{
    struct block_device *whole = nullptr;
    WARN_ON_ONCE((mode & FM_EXCL) && !holder);
    if ((mode & FM_EXCL) && holder) {
        whole = bd_start_claiming(bdev, holder);
        if (IS_ERR(whole)) {
            bdput(bdev);
            return (int)PTR_ERR(whole);
        }
    }

    int res = __blkdev_get(bdev, mode, 0);

    if (whole) {
        struct gendisk *disk = whole->bd_disk;
        // The open holds bd_mutex across the claim so that release sees it whole.
        mutex_lock(&bdev->bd_mutex);
        spin_lock(&bdev_lock);
        if (!res) {
            BUG_ON(!bd_may_claim(bdev, whole, holder));
            whole->bd_holders++;
            whole->bd_holder = PART_CLAIM_MARKER;
            bdev->bd_holders++;
            bdev->bd_holder = holder;
        }
        BUG_ON(whole->bd_claiming != holder);
        bd_end_claim_wake(whole);
        spin_unlock(&bdev_lock);

        if (!res && (mode & FM_WRITE) && !bdev->bd_write_holder && disk &&
            (disk->flags & GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE)) {
            bdev->bd_write_holder = true;
            disk_block_events(disk);
        }
        mutex_unlock(&bdev->bd_mutex);
        bdput(whole);
    }
    return res;
}

struct block_device *blkdev_get_by_path(const char *path, fmode_t mode, void *holder)
{
    struct block_device *bdev = lookup_bdev(path);
    if (IS_ERR(bdev))
        return bdev;
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    if ((mode & FM_WRITE) && bdev_read_only(bdev)) {
        blkdev_put(bdev, mode);
        return (struct block_device *)ERR_PTR(-EACCES);
    }
    return bdev;
}

struct block_device *blkdev_get_by_dev(dev_t dev, fmode_t mode, void *holder)
{
    struct block_device *bdev = bdget(dev);
    if (!bdev)
        return (struct block_device *)ERR_PTR(-ENOMEM);
    int err = blkdev_get(bdev, mode, holder);
    if (err)
        return (struct block_device *)ERR_PTR(err);
    return bdev;
}

void blkdev_put(struct block_device *bdev, fmode_t mode)
{
    mutex_lock(&bdev->bd_mutex);
    if (mode & FM_EXCL) {
        bool bdev_free;
        spin_lock(&bdev_lock);
        WARN_ON_ONCE(--bdev->bd_holders < 0);
        WARN_ON_ONCE(--bdev->bd_contains->bd_holders < 0);
        bdev_free = !bdev->bd_holders;
        if (bdev_free)
            bdev->bd_holder = nullptr;
        if (!bdev->bd_contains->bd_holders)
            bdev->bd_contains->bd_holder = nullptr;
        spin_unlock(&bdev_lock);
        if (bdev_free && bdev->bd_write_holder) {
            disk_unblock_events(bdev->bd_disk);
            bdev->bd_write_holder = false;
        }
    }
    disk_flush_events(bdev->bd_disk, DISK_EVENT_MEDIA_CHANGE);
    mutex_unlock(&bdev->bd_mutex);
    __blkdev_put(bdev, mode, 0);
}

int bd_link_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    int ret = 0;
    mutex_lock(&bdev->bd_mutex);
    WARN_ON_ONCE(!bdev->bd_holder);
    if (WARN_ON(!disk->slave_dir || !bdev->bd_part->holder_dir))
        goto out_unlock;
    {
        struct bd_holder_disk *holder;
        list_for_each_entry(holder, &bdev->bd_holder_disks, list) if (holder->disk == disk)
        {
            holder->refcnt++;
            goto out_unlock;
        }
        holder = (struct bd_holder_disk *)kzalloc(sizeof(*holder), GFP_KERNEL_CTX);
        if (!holder) {
            ret = -ENOMEM;
            goto out_unlock;
        }
        INIT_LIST_HEAD(&holder->list);
        holder->disk = disk;
        holder->refcnt = 1;
        struct kobject *pk = &part_to_dev(bdev->bd_part)->kobj;
        struct kobject *dk = &disk_to_dev(disk)->kobj;
        ret = sysfs_create_link(disk->slave_dir, pk, kobject_name(pk));
        if (ret) {
            kfree(holder);
            goto out_unlock;
        }
        ret = sysfs_create_link(bdev->bd_part->holder_dir, dk, kobject_name(dk));
        if (ret) {
            sysfs_remove_link(disk->slave_dir, kobject_name(pk));
            kfree(holder);
            goto out_unlock;
        }
        kobject_get(bdev->bd_part->holder_dir);
        list_add(&holder->list, &bdev->bd_holder_disks);
    }
out_unlock:
    mutex_unlock(&bdev->bd_mutex);
    return ret;
}

void bd_unlink_disk_holder(struct block_device *bdev, struct gendisk *disk)
{
    mutex_lock(&bdev->bd_mutex);
    struct bd_holder_disk *holder = nullptr, *h;
    list_for_each_entry(h, &bdev->bd_holder_disks, list) if (h->disk == disk)
    {
        holder = h;
        break;
    }
    if (!WARN_ON_ONCE(holder == nullptr) && !--holder->refcnt) {
        struct kobject *pk = &part_to_dev(bdev->bd_part)->kobj;
        struct kobject *dk = &disk_to_dev(disk)->kobj;
        sysfs_remove_link(disk->slave_dir, kobject_name(pk));
        sysfs_remove_link(bdev->bd_part->holder_dir, kobject_name(dk));
        kobject_put(bdev->bd_part->holder_dir);
        list_del_init(&holder->list);
        kfree(holder);
    }
    mutex_unlock(&bdev->bd_mutex);
}

// ---- Sizes and caches.

int set_blocksize(struct block_device *bdev, int size)
{
    if (size > (int)PAGE_SIZE || size < 512 || (size & (size - 1)))
        return -EINVAL;
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned int lbs = q && queue_logical_block_size(q) ? queue_logical_block_size(q) : 512u;
    if ((unsigned)size < lbs)
        return -EINVAL;
    if (bdev->bd_block_size != (unsigned)size) {
        sync_blockdev(bdev);
        bdev->bd_block_size = (unsigned)size;
        bdev->bd_inode->i_blkbits = blksize_bits((unsigned)size);
        kill_bdev(bdev);
    }
    return 0;
}

int sb_set_blocksize(struct super_block *sb, int size)
{
    if (set_blocksize(sb->s_bdev, size))
        return 0;
    sb->s_blocksize = (unsigned long)size;
    sb->s_blocksize_bits = (unsigned char)blksize_bits((unsigned)size);
    return (int)sb->s_blocksize;
}

int sb_min_blocksize(struct super_block *sb, int size)
{
    struct request_queue *q = bdev_get_queue(sb->s_bdev);
    int minsize = q && queue_logical_block_size(q) ? queue_logical_block_size(q) : 512;
    if (size < minsize)
        size = minsize;
    return sb_set_blocksize(sb, size);
}

void bd_set_size(struct block_device *bdev, loff_t size)
{
    struct request_queue *q = bdev_get_queue(bdev);
    unsigned bsize = q && queue_logical_block_size(q) ? queue_logical_block_size(q) : 512u;
    mutex_lock(&bdev->bd_inode->i_mutex);
    i_size_write(bdev->bd_inode, size);
    mutex_unlock(&bdev->bd_inode->i_mutex);
    while (bsize < PAGE_SIZE) {
        if (size & bsize)
            break;
        bsize <<= 1;
    }
    bdev->bd_block_size = bsize;
    bdev->bd_inode->i_blkbits = blksize_bits(bsize);
}

} // extern "C"

namespace {

void flush_disk(struct block_device *bdev, bool kill_dirty)
{
    if (__invalidate_device(bdev, kill_dirty)) {
        char name[DISK_NAME_LEN] = "";
        if (bdev->bd_disk)
            disk_name(bdev->bd_disk, 0, name);
        printk(KERN_WARNING "VFS: busy inodes on changed media or resized disk %s\n", name);
    }
    if (!bdev->bd_disk)
        return;
    if (disk_part_scan_enabled(bdev->bd_disk))
        bdev->bd_invalidated = 1;
}

} // namespace

extern "C" {

void check_disk_size_change(struct gendisk *disk, struct block_device *bdev)
{
    loff_t disk_size = (loff_t)get_capacity(disk) << 9;
    loff_t bdev_size = i_size_read(bdev->bd_inode);
    if (disk_size != bdev_size) {
        printk(KERN_INFO "%s: detected capacity change from %lld to %lld\n", disk->disk_name,
               (long long)bdev_size, (long long)disk_size);
        i_size_write(bdev->bd_inode, disk_size);
        flush_disk(bdev, false);
    }
}

int revalidate_disk(struct gendisk *disk)
{
    int ret = 0;
    if (disk->fops->revalidate_disk)
        ret = disk->fops->revalidate_disk(disk);
    struct block_device *bdev = bdget_disk(disk, 0);
    if (!bdev)
        return ret;
    mutex_lock(&bdev->bd_mutex);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    mutex_unlock(&bdev->bd_mutex);
    bdput(bdev);
    return ret;
}

int check_disk_change(struct block_device *bdev)
{
    struct gendisk *disk = bdev->bd_disk;
    const struct block_device_operations *bdops = disk->fops;
    unsigned int events = disk_clear_events(disk, DISK_EVENT_MEDIA_CHANGE | DISK_EVENT_EJECT_REQUEST);
    if (!(events & DISK_EVENT_MEDIA_CHANGE))
        return 0;
    flush_disk(bdev, true);
    if (bdops->revalidate_disk)
        bdops->revalidate_disk(bdev->bd_disk);
    return 1;
}

void kill_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0 && mapping->nrshadows == 0)
        return;
    invalidate_bh_lrus();
    truncate_inode_pages(mapping, 0);
}

void invalidate_bdev(struct block_device *bdev)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    if (mapping->nrpages == 0)
        return;
    invalidate_bh_lrus();
    lru_add_drain_all();
    invalidate_mapping_pages(mapping, 0, (pgoff_t)-1);
}

int __invalidate_device(struct block_device *bdev, bool kill_dirty)
{
    struct super_block *sb = get_super(bdev);
    int res = 0;
    if (sb) {
        shrink_dcache_sb(sb);
        res = invalidate_inodes(sb, kill_dirty);
        drop_super(sb);
    }
    invalidate_bdev(bdev);
    return res;
}

int __sync_blockdev(struct block_device *bdev, int wait)
{
    if (!bdev)
        return 0;
    if (!wait)
        return filemap_flush(bdev->bd_inode->i_mapping);
    return filemap_write_and_wait(bdev->bd_inode->i_mapping);
}

int sync_blockdev(struct block_device *bdev) { return __sync_blockdev(bdev, 1); }

int fsync_bdev(struct block_device *bdev)
{
    struct super_block *sb = get_super(bdev);
    if (sb) {
        int res = sync_filesystem(sb);
        drop_super(sb);
        return res;
    }
    return sync_blockdev(bdev);
}

struct super_block *freeze_bdev(struct block_device *bdev)
{
    struct super_block *sb;
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (++bdev->bd_fsfreeze_count > 1) {
        sb = get_super(bdev);
        if (sb)
            drop_super(sb);
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return sb;
    }
    sb = get_active_super(bdev);
    if (!sb)
        goto out;
    error = freeze_super(sb);
    deactivate_super(sb);
    if (error) {
        bdev->bd_fsfreeze_count--;
        mutex_unlock(&bdev->bd_fsfreeze_mutex);
        return (struct super_block *)ERR_PTR(error);
    }
out:
    sync_blockdev(bdev);
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return sb;
}

int thaw_bdev(struct block_device *bdev, struct super_block *sb)
{
    int error = 0;
    mutex_lock(&bdev->bd_fsfreeze_mutex);
    if (!bdev->bd_fsfreeze_count)
        goto out;
    if (--bdev->bd_fsfreeze_count > 0)
        goto out;
    if (!sb)
        goto out;
    error = thaw_super(sb);
    if (error)
        bdev->bd_fsfreeze_count++;
out:
    mutex_unlock(&bdev->bd_fsfreeze_mutex);
    return error;
}

int blkdev_fsync(struct file *filp, loff_t start, loff_t end, int)
{
    struct inode *bd_inode = filp->f_mapping->host;
    int error = filemap_write_and_wait_range(filp->f_mapping, start, end);
    if (error)
        return error;
    (void)bd_inode;
    // The device's own write cache: flush sequencing drains it.
    error = blkdev_issue_flush(I_BDEV(bd_inode), GFP_KERNEL_CTX, nullptr);
    if (error == -EOPNOTSUPP)
        error = 0;
    return error;
}

ssize_t blkdev_read_iter(struct kiocb *iocb, struct iov_iter *to)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    loff_t size = i_size_read(bd_inode);
    loff_t pos = iocb->ki_pos;
    if (pos >= size)
        return 0;
    size -= pos;
    if ((loff_t)iov_iter_count(to) > size)
        to->count = (size_t)size;
    return generic_file_read_iter(iocb, to);
}

ssize_t blkdev_write_iter(struct kiocb *iocb, struct iov_iter *from)
{
    struct file *file = iocb->ki_filp;
    struct inode *bd_inode = file->f_mapping->host;
    struct blk_plug plug;
    blk_start_plug(&plug);
    ssize_t ret = __generic_file_write_iter(iocb, from);
    if (ret > 0) {
        bool sync = (file->f_flags & O_DSYNC) || (bd_inode->i_sb->s_flags & MOUNT_SYNCHRONOUS) ||
                    (bd_inode->i_flags & IFL_SYNC);
        if (sync) {
            loff_t end = iocb->ki_pos - 1;
            int err = vfs_fsync_range(file, iocb->ki_pos - ret, end, (file->f_flags & __O_SYNC) ? 0 : 1);
            if (err < 0)
                ret = err;
        }
    }
    blk_finish_plug(&plug);
    return ret;
}

int bdev_read_page(struct block_device *bdev, sector_t sector, struct page *page)
{
    const struct block_device_operations *ops = bdev->bd_disk->fops;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    return ops->rw_page(bdev, sector + bdev->bd_part->start_sect, page, READ);
}

int bdev_write_page(struct block_device *bdev, sector_t sector, struct page *page, struct writeback_control *wbc)
{
    const struct block_device_operations *ops = bdev->bd_disk->fops;
    if (!ops->rw_page)
        return -EOPNOTSUPP;
    int rw = (wbc->sync_mode == WB_SYNC_ALL) ? WRITE_SYNC : WRITE;
    __test_set_page_writeback(page, false);
    int result = ops->rw_page(bdev, sector + bdev->bd_part->start_sect, page, rw);
    if (result) {
        // Refused: the caller writes the page with a bio instead, and the
        // end of that write must still find the reclaim mark, or a page
        // reclaim wrote is never moved to where reclaim looks next and
        // waits, clean, behind the whole inactive list.
        bool reclaim = PageReclaim(page);
        end_page_writeback(page);
        if (reclaim)
            SetPageReclaim(page);
    } else {
        unlock_page(page);
    }
    return result;
}

} // extern "C"
