// tbd: range operations, synchronous page I/O, media and capacity changes
// and storage in a reserved physical range (see tbd_internal.h).
//
// Discard zeroes: a discarded range reads back as zeroes at once, and the
// queue says so (discard_zeroes_data), so zero-out may rely on it.
// Write-same repeats the bio's one logical block over the range.
#include "tbd_internal.h"

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/bsg.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/io.h>
#include <tovix/kstrtox.h>
#include <tovix/pagemap.h>
#include <tovix/printk.h>
#include <tovix/string.h>

#define MODULE_PARAM_PREFIX "tbd."
#include <tovix/moduleparam.h>

namespace {

char *phys = nullptr; // "START,SIZE" of a range the kernel leaves alone (memmap=SIZE$START)
atomic_t phys_taken = ATOMIC_INIT(0);

// Largest discard and write-same in one bio or request, in sectors.
constexpr unsigned int TBD_MAX_RANGE_SECTORS = 1u << 16;

u64 storage_bytes(const struct tbd_device *dev) { return (u64)dev->nr_pages << PAGE_SHIFT; }

// Writes len bytes of zeroes (or copies of one block) to the storage.
void fill_storage(struct tbd_device *dev, u64 off, u64 len, const char *block, unsigned int block_len)
{
    static const char zeroes[512] = {};
    while (len) {
        const char *src = block ? block : zeroes;
        unsigned int n = block ? block_len : (unsigned int)sizeof(zeroes);
        if (n > len)
            n = (unsigned int)len;
        tbd_copy_in(dev, off, src, n);
        off += n;
        len -= n;
    }
}

// Write-same: the bio's one entry (a logical block) over the whole range.
int write_same(struct tbd_device *dev, struct bio *bio, u64 off)
{
    struct bio_vec bv = bio_iovec(bio);
    unsigned int lbs = dev->params.lbs;
    if (bv.bv_len != lbs || bio->bi_iter.bi_size % lbs)
        return -EIO;
    // The request function runs with interrupts off: no sleeping map.
    char *p = (char *)kmap_atomic(bv.bv_page);
    fill_storage(dev, off, bio->bi_iter.bi_size, p + bv.bv_offset, lbs);
    kunmap_atomic(p);
    return 0;
}

} // namespace

module_param(phys, charp, 0444);

int tbd_phys_setup(struct tbd_device *dev)
{
    if (!phys || !*phys || dev->index != 0 || atomic_cmpxchg(&phys_taken, 0, 1) != 0)
        return 0;
    // The write cache keeps page copies of its own: not for this storage.
    if (dev->params.wcache) {
        pr_err("tbd: tbd.phys takes no write cache\n");
        return -EINVAL;
    }
    char *end;
    u64 start = memparse(phys, &end);
    if (*end != ',') {
        pr_err("tbd: tbd.phys=%s: expected START,SIZE\n", phys);
        return -EINVAL;
    }
    u64 size = memparse(end + 1, &end);
    if (*end || !size || (start | size) & (PAGE_SIZE - 1) || start + size > 0x100000000ull) {
        pr_err("tbd: tbd.phys=%s: expected a page-aligned range below 4 GiB\n", phys);
        return -EINVAL;
    }
    void *base = (void *)ioremap_cache((resource_size_t)start, (unsigned long)size);
    if (!base) {
        pr_err("tbd: cannot map %s\n", phys);
        return -ENOMEM;
    }
    dev->phys_base = base;
    dev->nr_pages = (unsigned long)(size >> PAGE_SHIFT);
    dev->params.size_mb = (unsigned long)(size >> 20);
    pr_info("tbd%d: storage at %#llx, %llu bytes\n", dev->index, (unsigned long long)start,
            (unsigned long long)size);
    return 1;
}

bool tbd_phys_copy(struct tbd_device *dev, u64 off, char *buf, size_t len, bool to_disk)
{
    if (!dev->phys_base)
        return false;
    char *p = (char *)dev->phys_base + off;
    if (to_disk)
        memcpy(p, buf, len);
    else
        memcpy(buf, p, len);
    return true;
}

void tbd_phys_free(struct tbd_device *dev)
{
    if (!dev->phys_base)
        return;
    iounmap(dev->phys_base);
    dev->phys_base = nullptr;
}

void tbd_ops_setup(struct tbd_device *dev)
{
    spin_lock_init(&dev->ops_lock);
    struct request_queue *q = dev->q;
    q->limits.discard_granularity = dev->params.pbs;
    q->limits.discard_alignment = 0;
    q->limits.discard_zeroes_data = 1;
    blk_queue_max_discard_sectors(q, TBD_MAX_RANGE_SECTORS);
    blk_queue_max_write_same_sectors(q, TBD_MAX_RANGE_SECTORS);
    queue_flag_set_unlocked(QF_DISCARD, q);
    dev->disk->events = DISK_EVENT_MEDIA_CHANGE;
    // A physical range need not be a whole number of MiB.
    set_capacity(dev->disk, (sector_t)dev->nr_pages << (PAGE_SHIFT - 9));
}

void tbd_ops_added(struct tbd_device *dev)
{
    // bsg itself passes over queues that are not request-based.
    int err = bsg_register_queue(dev->q, disk_to_dev(dev->disk), nullptr, nullptr);
    if (err)
        pr_err("tbd%d: no bsg device: %d\n", dev->index, err);
}

void tbd_ops_teardown(struct tbd_device *dev)
{
    bsg_unregister_queue(dev->q);
    tbd_integrity_teardown(dev);
}

int tbd_ops_bio(struct tbd_device *dev, struct bio *bio)
{
    u64 off = (u64)bio->bi_iter.bi_sector << 9;
    unsigned int lbs = dev->params.lbs;
    int err = 0;
    if (bio->bi_rw & REQ_DISCARD) {
        fill_storage(dev, off, bio->bi_iter.bi_size, nullptr, 0);
    } else if (bio->bi_rw & REQ_WRITE_SAME) {
        err = write_same(dev, bio, off);
    } else {
        tbd_integrity_bio(dev, bio);
        return TBD_OPS_MOVE_DATA;
    }
    if (!err)
        tbd_integrity_refresh(dev, off / lbs, bio->bi_iter.bi_size / lbs);
    return err;
}

int tbd_rw_page(struct block_device *bdev, sector_t sector, struct page *page, int rw)
{
    auto *dev = (struct tbd_device *)bdev->bd_disk->private_data;
    // Without the offer, or with records to keep in step with the data, the
    // caller falls back to bios.
    if (!READ_ONCE(dev->rw_page) || dev->tuples || READ_ONCE(dev->cleaned_up))
        return -EOPNOTSUPP;
    u64 off = (u64)sector << 9;
    if (off + PAGE_SIZE > ((u64)get_capacity(bdev->bd_disk) << 9))
        return -EIO;
    char *p = (char *)kmap(page);
    if (rw & WRITE)
        tbd_copy_in(dev, off, p, PAGE_SIZE);
    else
        tbd_copy_out(dev, off, p, PAGE_SIZE);
    kunmap(page);
    atomic_inc(&dev->rw_pages);
    page_endio(page, rw & WRITE, 0);
    return 0;
}

unsigned int tbd_check_events(struct gendisk *disk, unsigned int clearing)
{
    auto *dev = (struct tbd_device *)disk->private_data;
    spin_lock(&dev->ops_lock);
    unsigned int events = dev->pending_events;
    dev->pending_events &= ~clearing;
    spin_unlock(&dev->ops_lock);
    return events;
}

int tbd_revalidate_disk(struct gendisk *disk)
{
    auto *dev = (struct tbd_device *)disk->private_data;
    spin_lock(&dev->ops_lock);
    sector_t cap = dev->next_capacity ? dev->next_capacity : (sector_t)dev->nr_pages << (PAGE_SHIFT - 9);
    spin_unlock(&dev->ops_lock);
    set_capacity(disk, cap);
    return 0;
}

extern "C" {

int tbd_change_capacity(struct tbd_device *dev, sector_t sectors)
{
    u64 bytes = (u64)sectors << 9;
    if (!sectors || bytes > storage_bytes(dev) || bytes % dev->params.lbs)
        return -EINVAL;
    spin_lock(&dev->ops_lock);
    dev->next_capacity = sectors;
    spin_unlock(&dev->ops_lock);
    return 0;
}

void tbd_change_media(struct tbd_device *dev)
{
    spin_lock(&dev->ops_lock);
    dev->pending_events |= DISK_EVENT_MEDIA_CHANGE;
    spin_unlock(&dev->ops_lock);
}

void tbd_set_rw_page(struct tbd_device *dev, bool on) { WRITE_ONCE(dev->rw_page, on); }

} // extern "C"
