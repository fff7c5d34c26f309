// tbd: the test block driver (see tbd.h).  Only exported interfaces of the
// block layer are used, as a loadable driver would.
#include "tbd.h"
#include "tbd_internal.h"

#include <tovix/bio.h>
#include <tovix/blkdev.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/not_built.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/hdreg.h>

#define MODULE_PARAM_PREFIX "tbd."
#include <tovix/moduleparam.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int TBD_MAX_DEVICES = 16;
constexpr int TBD_MINORS = 16;

unsigned int nr = 0; // no disks unless a boot asks for them
unsigned int size_mb = 4;
unsigned int lbs = 512;
unsigned int pbs = 512;
char *mode = nullptr;
char *image = nullptr;

int tbd_major;
struct tbd_device *devices[TBD_MAX_DEVICES];
DEFINE_SPINLOCK(devices_lock);
atomic_t late_calls = ATOMIC_INIT(0);

void note_call(struct tbd_device *dev, atomic_t *counter)
{
    atomic_inc(counter);
    if (READ_ONCE(dev->cleaned_up))
        atomic_inc(&late_calls);
}

// Copies between a segment and the storage; pages may be high memory.
void tbd_copy(struct tbd_device *dev, u64 off, char *buf, size_t len, bool to_disk)
{
    if (tbd_phys_copy(dev, off, buf, len, to_disk))
        return;
    while (len) {
        unsigned long idx = (unsigned long)(off >> PAGE_SHIFT);
        size_t in_page = (size_t)(off & (PAGE_SIZE - 1));
        size_t n = PAGE_SIZE - in_page < len ? PAGE_SIZE - in_page : len;
        char *p = (char *)kmap_atomic(dev->pages[idx]);
        if (to_disk)
            memcpy(p + in_page, buf, n);
        else
            memcpy(buf, p + in_page, n);
        kunmap_atomic(p);
        off += n;
        buf += n;
        len -= n;
    }
}

// One bio against the storage: 0, or -EIO for a range past the end.
int tbd_transfer_bio(struct tbd_device *dev, struct bio *bio)
{
    note_call(dev, &dev->transfers);
    u64 off = (u64)bio->bi_iter.bi_sector << 9;
    u64 bytes = (u64)dev->nr_pages << PAGE_SHIFT;
    if (off + bio->bi_iter.bi_size > bytes)
        return -EIO;
    if (int r = tbd_ops_bio(dev, bio); r != TBD_OPS_MOVE_DATA)
        return r;
    struct bvec_iter iter;
    struct bio_vec bv;
    bio_for_each_segment(bv, bio, iter) {
        char *p = (char *)kmap_atomic(bv.bv_page);
        tbd_copy(dev, off, p + bv.bv_offset, bv.bv_len, bio_data_dir(bio) == WRITE);
        kunmap_atomic(p);
        off += bv.bv_len;
    }
    return 0;
}

void tbd_make_request(struct request_queue *q, struct bio *bio)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    // A make-request queue hands bios over even after its clean-up: the
    // driver itself refuses them then, as such drivers must.
    if (READ_ONCE(dev->cleaned_up)) {
        bio_endio(bio, -ENODEV);
        return;
    }
    bio_endio(bio, tbd_transfer_bio(dev, bio));
}

void tbd_request_fn(struct request_queue *q)
{
    auto *dev = (struct tbd_device *)q->queuedata;
    struct request *rq;
    while ((rq = blk_fetch_request(q)) != nullptr) {
        int err = 0;
        if (rq->cmd_type != REQ_TYPE_FS) {
            err = tbd_scsi_execute(dev, rq);
        } else {
            struct bio *bio;
            __rq_for_each_bio(bio, rq) if (tbd_transfer_bio(dev, bio)) err = -EIO;
        }
        __blk_end_request_all(rq, err);
    }
}

int tbd_open(struct block_device *bdev, fmode_t)
{
    auto *dev = (struct tbd_device *)bdev->bd_disk->private_data;
    note_call(dev, &dev->opens);
    return 0;
}

void tbd_release(struct gendisk *disk, fmode_t)
{
    // The last close may come after the disk is gone: that is allowed.
    auto *dev = (struct tbd_device *)disk->private_data;
    atomic_inc(&dev->releases);
}

int tbd_getgeo(struct block_device *bdev, struct hd_geometry *geo)
{
    auto *dev = (struct tbd_device *)bdev->bd_disk->private_data;
    note_call(dev, &dev->getgeos);
    // 64 heads of 32 sectors: one cylinder per MiB.
    geo->heads = 64;
    geo->sectors = 32;
    geo->cylinders = (unsigned short)(get_capacity(bdev->bd_disk) >> 11);
    geo->start = 0;
    return 0;
}

const struct block_device_operations tbd_fops = {
    .open = tbd_open,
    .release = tbd_release,
    .rw_page = tbd_rw_page,
    .ioctl = tbd_scsi_ioctl,
    .check_events = tbd_check_events,
    .revalidate_disk = tbd_revalidate_disk,
    .getgeo = tbd_getgeo,
};

bool valid_block_size(unsigned int s) { return s >= 512 && s <= 4096 && !(s & (s - 1)); }

void tbd_free_storage(struct tbd_device *dev)
{
    tbd_phys_free(dev);
    if (!dev->pages)
        return;
    for (unsigned long i = 0; i < dev->nr_pages; i++)
        if (dev->pages[i])
            __free_page(dev->pages[i]);
    vfree(dev->pages);
    dev->pages = nullptr;
}

// Disk 0 starts as a copy of the image file, when one is named.
int tbd_load_image(struct tbd_device *dev, const char *path)
{
    struct file *f = filp_open(path, O_RDONLY, 0);
    if (IS_ERR(f)) {
        pr_err("tbd: cannot open image %s: %ld\n", path, PTR_ERR(f));
        return (int)PTR_ERR(f);
    }
    char *buf = (char *)kmalloc(PAGE_SIZE, GFP_KERNEL_CTX);
    loff_t pos = 0;
    u64 cap = (u64)dev->nr_pages << PAGE_SHIFT;
    int ret = 0;
    while (buf && (u64)pos < cap) {
        ssize_t n = vfs_read(f, buf, PAGE_SIZE, &pos);
        if (n < 0) {
            ret = (int)n;
            break;
        }
        if (n == 0)
            break;
        tbd_copy(dev, (u64)pos - (u64)n, buf, (size_t)n, true);
    }
    if (!buf)
        ret = -ENOMEM;
    kfree(buf);
    filp_close(f, nullptr);
    return ret;
}

struct tbd_device *tbd_setup(int index, const struct tbd_params *p, const char *image_path)
{
    if (!valid_block_size(p->lbs) || !valid_block_size(p->pbs) || p->pbs < p->lbs || !p->size_mb)
        return nullptr;
    auto *dev = (struct tbd_device *)kzalloc(sizeof(struct tbd_device), GFP_KERNEL_CTX);
    if (!dev)
        return nullptr;
    dev->index = index;
    dev->params = *p;
    spin_lock_init(&dev->lock);
    dev->nr_pages = p->size_mb << (20 - PAGE_SHIFT);
    if (tbd_phys_setup(dev) < 0)
        goto fail;
    dev->pages = (struct page **)vzalloc(dev->nr_pages * sizeof(struct page *));
    if (!dev->pages)
        goto fail;
    for (unsigned long i = 0; !dev->phys_base && i < dev->nr_pages; i++) {
        dev->pages[i] = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_HIGHMEM | GFP_ZEROED);
        if (!dev->pages[i])
            goto fail;
    }
    if (image_path && *image_path && tbd_load_image(dev, image_path))
        goto fail;

    if (p->mode == tbd_mode::sq) {
        dev->q = blk_init_queue(tbd_request_fn, &dev->lock);
    } else {
        dev->q = blk_alloc_queue(GFP_KERNEL_CTX);
        if (dev->q)
            blk_queue_make_request(dev->q, tbd_make_request);
    }
    if (!dev->q)
        goto fail;
    dev->q->queuedata = dev;
    blk_queue_logical_block_size(dev->q, (unsigned short)p->lbs);
    blk_queue_physical_block_size(dev->q, p->pbs);

    dev->disk = alloc_disk(p->minors);
    if (!dev->disk)
        goto fail_queue;
    dev->disk->major = tbd_major;
    dev->disk->first_minor = index * TBD_MINORS;
    dev->disk->fops = &tbd_fops;
    dev->disk->private_data = dev;
    dev->disk->queue = dev->q;
    dev->disk->flags |= p->flags;
    snprintf(dev->disk->disk_name, sizeof(dev->disk->disk_name), "tbd%d", index);
    set_capacity(dev->disk, (sector_t)p->size_mb << 11);
    tbd_ops_setup(dev);
    add_disk(dev->disk);
    tbd_ops_added(dev);
    return dev;

fail_queue:
    blk_cleanup_queue(dev->q);
fail:
    tbd_free_storage(dev);
    kfree(dev);
    return nullptr;
}

int tbd_claim_index(struct tbd_device *dev)
{
    spin_lock(&devices_lock);
    for (int i = 0; i < TBD_MAX_DEVICES; i++)
        if (!devices[i]) {
            devices[i] = dev;
            spin_unlock(&devices_lock);
            return i;
        }
    spin_unlock(&devices_lock);
    return -1;
}

int __init tbd_init(void)
{
    tbd_major = register_blkdev(0, "tbd");
    if (tbd_major < 0)
        return tbd_major;
    struct tbd_params p = tbd_default_params();
    for (unsigned i = 0; i < nr && i < TBD_MAX_DEVICES; i++) {
        struct tbd_device *dev = tbd_setup((int)i, &p, i == 0 ? image : nullptr);
        if (!dev) {
            pr_err("tbd: disk %u could not be made\n", i);
            break;
        }
        devices[i] = dev;
    }
    return 0;
}
device_initcall(tbd_init);

} // namespace

module_param(nr, uint, 0444);
module_param(size_mb, uint, 0444);
module_param(lbs, uint, 0444);
module_param(pbs, uint, 0444);
module_param(mode, charp, 0444);
module_param(image, charp, 0444);

extern "C" {

struct tbd_params tbd_default_params(void)
{
    struct tbd_params p = {
        .size_mb = size_mb,
        .lbs = lbs,
        .pbs = pbs < lbs ? lbs : pbs,
        .mode = (mode && !strcmp(mode, "sq")) ? tbd_mode::sq : tbd_mode::bio,
        .minors = TBD_MINORS,
        .flags = 0,
    };
    return p;
}

struct tbd_device *tbd_get(int index)
{
    if (index < 0 || index >= TBD_MAX_DEVICES)
        return nullptr;
    spin_lock(&devices_lock);
    struct tbd_device *dev = devices[index];
    spin_unlock(&devices_lock);
    return dev;
}

struct tbd_device *tbd_create(const struct tbd_params *params)
{
    // The slot is reserved first so that the name is unique.
    static struct tbd_device placeholder;
    int index = tbd_claim_index(&placeholder);
    if (index < 0)
        return nullptr;
    struct tbd_device *dev = tbd_setup(index, params, nullptr);
    spin_lock(&devices_lock);
    devices[index] = dev;
    spin_unlock(&devices_lock);
    return dev;
}

void tbd_destroy(struct tbd_device *dev)
{
    tbd_ops_teardown(dev);
    del_gendisk(dev->disk);
    blk_cleanup_queue(dev->q);
    WRITE_ONCE(dev->cleaned_up, true);
    spin_lock(&devices_lock);
    if (devices[dev->index] == dev)
        devices[dev->index] = nullptr;
    spin_unlock(&devices_lock);
    // The disk record may outlive this (open files hold it); the driver's
    // state stays too, so that a late call is seen and counted.
    put_disk(dev->disk);
}

int tbd_late_calls(void) { return atomic_read(&late_calls); }

void tbd_copy_out(struct tbd_device *dev, u64 off, void *buf, size_t len)
{
    tbd_copy(dev, off, (char *)buf, len, false);
}

void tbd_copy_in(struct tbd_device *dev, u64 off, const void *buf, size_t len)
{
    tbd_copy(dev, off, (char *)const_cast<void *>(buf), len, true);
}

} // extern "C"
