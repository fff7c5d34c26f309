// Partitions: the names of disks and partitions, the scan of a disk's
// table (the parsers live in block/partitions/), the checks of what the
// parsers found against the capacity, and adding and deleting partitions
// with their devices in sysfs.
//
// Scans, additions and deletions of one disk run under the whole disk's
// bd_mutex, so the table has one writer; readers use RCU.
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/ctype.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/not_built.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/highmem.h>
#include <tovix/pagemap.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "partitions/check.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

bool name_ends_in_digit(const char *name)
{
    size_t n = strlen(name);
    return n && isdigit(name[n - 1]);
}

struct hd_struct *dev_part(struct device *dev) { return dev_to_part(dev); }

ssize_t part_partition_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev_part(dev)->partno);
}
ssize_t part_start_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_part(dev)->start_sect);
}
ssize_t part_size_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_part(dev)));
}
ssize_t part_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev_part(dev)->policy ? 1 : 0);
}
ssize_t part_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)dev_part(dev)->alignment_offset);
}
ssize_t part_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%u\n", dev_part(dev)->discard_alignment);
}
ssize_t whole_disk_show(struct device *, struct device_attribute *, char *) { return 0; }

struct device_attribute dev_attr_partition = {{"partition", 0444}, part_partition_show, nullptr};
struct device_attribute dev_attr_start = {{"start", 0444}, part_start_show, nullptr};
struct device_attribute dev_attr_size = {{"size", 0444}, part_size_show, nullptr};
struct device_attribute dev_attr_ro = {{"ro", 0444}, part_ro_show, nullptr};
struct device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, part_alignment_offset_show, nullptr};
struct device_attribute dev_attr_discard_alignment = {
    {"discard_alignment", 0444}, part_discard_alignment_show, nullptr};
struct device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
struct device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};
struct device_attribute dev_attr_whole_disk = {{"whole_disk", 0444}, whole_disk_show, nullptr};

struct attribute *part_attrs[] = {
    &dev_attr_partition.attr,       &dev_attr_start.attr,
    &dev_attr_size.attr,            &dev_attr_ro.attr,
    &dev_attr_alignment_offset.attr, &dev_attr_discard_alignment.attr,
    &dev_attr_stat.attr,            &dev_attr_inflight.attr,
    nullptr,
};
struct attribute_group part_attr_group = {.name = nullptr, .attrs = part_attrs};
const struct attribute_group *part_attr_groups[] = {&part_attr_group, nullptr};

void part_release(struct device *dev)
{
    struct hd_struct *p = dev_to_part(dev);
    blk_free_devt(dev->devt);
    free_percpu(p->dkstats);
    kfree(p->info);
    kfree(p);
}

// After the grace period that follows the last reference: nothing can
// reach the partition any more, so its numbers go and its device is put.
void delete_partition_rcu_cb(struct rcu_head *head)
{
    struct hd_struct *part = container_of(head, struct hd_struct, callback_head);
    part->start_sect = 0;
    part->nr_sects = 0;
    unsigned int cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(part->dkstats, cpu), 0, sizeof(struct disk_stats));
    put_device(part_to_dev(part));
}

bool disk_unlock_native_capacity(struct gendisk *disk)
{
    const struct block_device_operations *bdops = disk->fops;
    if (bdops->unlock_native_capacity && !(disk->flags & GENHD_FL_NATIVE_CAPACITY)) {
        printk(KERN_CONT "enabling native capacity\n");
        bdops->unlock_native_capacity(disk);
        disk->flags |= GENHD_FL_NATIVE_CAPACITY;
        return true;
    }
    printk(KERN_CONT "truncated\n");
    return false;
}

int drop_partitions(struct gendisk *disk, struct block_device *bdev)
{
    if (bdev->bd_part_count)
        return -EBUSY;
    int res = invalidate_partition(disk, 0);
    if (res)
        return res;
    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while ((part = disk_part_iter_next(&piter)))
        delete_partition(disk, part->partno);
    disk_part_iter_exit(&piter);
    return 0;
}

} // namespace

extern "C" {

struct device_type part_type = {
    .name = "partition",
    .groups = part_attr_groups,
    .uevent = nullptr,
    .devnode = nullptr,
    .release = part_release,
};

char *disk_name(struct gendisk *hd, int partno, char *buf)
{
    if (!partno)
        snprintf(buf, BDEVNAME_SIZE, "%s", hd->disk_name);
    else if (name_ends_in_digit(hd->disk_name))
        snprintf(buf, BDEVNAME_SIZE, "%sp%d", hd->disk_name, partno);
    else
        snprintf(buf, BDEVNAME_SIZE, "%s%d", hd->disk_name, partno);
    return buf;
}

const char *bdevname(struct block_device *bdev, char *buf)
{
    // Messages may name a device a test built by hand, without a disk or
    // a partition record.
    if (!bdev || !bdev->bd_disk) {
        snprintf(buf, BDEVNAME_SIZE, "?");
        return buf;
    }
    return disk_name(bdev->bd_disk, bdev->bd_part ? bdev->bd_part->partno : 0, buf);
}

const char *__bdevname(dev_t dev, char *buffer)
{
    snprintf(buffer, BDEVNAME_SIZE, "unknown-block(%u,%u)", MAJOR(dev), MINOR(dev));
    return buffer;
}

// The kernel side of the parsers' sector reads: the whole disk's page
// cache, eight sectors a page.
unsigned char *read_dev_sector(struct block_device *bdev, sector_t n, Sector *p)
{
    struct address_space *mapping = bdev->bd_inode->i_mapping;
    struct page *page = read_mapping_page(mapping, (pgoff_t)(n >> (PAGE_SHIFT - 9)), nullptr);
    if (!IS_ERR(page)) {
        if (PageError(page)) {
            put_page(page);
        } else {
            p->v = page;
            return (unsigned char *)page_address(page) + ((n & ((1 << (PAGE_SHIFT - 9)) - 1)) << 9);
        }
    }
    p->v = nullptr;
    return nullptr;
}

void put_dev_sector(Sector p)
{
    if (p.v)
        put_page(p.v);
}

void delete_partition(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *ptbl = rcu_dereference_raw(disk->part_tbl);
    if (partno < 0 || partno >= ptbl->len)
        return;
    struct hd_struct *part = rcu_dereference_raw(ptbl->part[partno]);
    if (!part)
        return;
    rcu_assign_pointer(ptbl->part[partno], nullptr);
    rcu_assign_pointer(ptbl->last_lookup, nullptr);
    kobject_put(part->holder_dir);
    part->holder_dir = nullptr;
    device_del(part_to_dev(part));
    hd_struct_put_final(part);
}

void hd_struct_put_final(struct hd_struct *part)
{
    if (atomic_dec_and_test(&part->ref))
        call_rcu(&part->callback_head, delete_partition_rcu_cb);
}

struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                struct partition_meta_info *info)
{
    int err = disk_expand_part_tbl(disk, partno);
    if (err)
        return (struct hd_struct *)ERR_PTR(err);
    struct disk_part_tbl *ptbl = rcu_dereference_raw(disk->part_tbl);
    if (ptbl->part[partno])
        return (struct hd_struct *)ERR_PTR(-EBUSY);

    auto *p = (struct hd_struct *)kzalloc(sizeof(struct hd_struct), GFP_KERNEL_CTX);
    if (!p)
        return (struct hd_struct *)ERR_PTR(-EBUSY);
    p->dkstats = alloc_percpu(struct disk_stats);
    if (!p->dkstats) {
        kfree(p);
        return (struct hd_struct *)ERR_PTR(-ENOMEM);
    }
    seqcount_init(&p->nr_sects_seq);

    struct request_queue *q = disk->queue;
    p->start_sect = start;
    if (q) {
        unsigned int g = q->limits.physical_block_size > q->limits.io_min ? q->limits.physical_block_size
                                                                          : q->limits.io_min;
        if (g) {
            unsigned int misalign = (unsigned int)((start << 9) & (g - 1));
            p->alignment_offset = (g + q->limits.alignment_offset - misalign) & (g - 1);
        }
        if (blk_queue_discard(q) && q->limits.discard_granularity >= 512) {
            unsigned int G = q->limits.discard_granularity >> 9;
            unsigned int A = q->limits.discard_alignment >> 9;
            unsigned int rem = (unsigned int)(start % G);
            p->discard_alignment = ((G + A - rem) % G) << 9;
        }
    }
    p->nr_sects = len;
    p->partno = partno;
    p->policy = get_disk_ro(disk);

    if (info) {
        p->info = (struct partition_meta_info *)kmemdup(info, sizeof(*info), GFP_KERNEL_CTX);
        if (!p->info) {
            free_percpu(p->dkstats);
            kfree(p);
            return (struct hd_struct *)ERR_PTR(-ENOMEM);
        }
    }

    struct device *ddev = disk_to_dev(disk);
    struct device *pdev = part_to_dev(p);
    const char *dname = dev_name(ddev);
    if (name_ends_in_digit(dname))
        dev_set_name(pdev, "%sp%d", dname, partno);
    else
        dev_set_name(pdev, "%s%d", dname, partno);
    device_initialize(pdev);
    pdev->class_ = &block_class;
    pdev->type = &part_type;
    pdev->parent = ddev;

    dev_t devt;
    err = blk_alloc_devt(p, &devt);
    if (err) {
        // The device's release frees the record and what it holds.
        put_device(pdev);
        return (struct hd_struct *)ERR_PTR(err);
    }
    pdev->devt = devt;

    dev_set_uevent_suppress(pdev, 1);
    err = device_add(pdev);
    if (err) {
        put_device(pdev);
        return (struct hd_struct *)ERR_PTR(err);
    }
    p->holder_dir = kobject_create_and_add("holders", &pdev->kobj);
    if (!p->holder_dir) {
        device_del(pdev);
        put_device(pdev);
        return (struct hd_struct *)ERR_PTR(-ENOMEM);
    }
    dev_set_uevent_suppress(pdev, 0);
    if (flags & ADDPART_FLAG_WHOLEDISK) {
        err = device_create_file(pdev, &dev_attr_whole_disk);
        if (err) {
            kobject_put(p->holder_dir);
            device_del(pdev);
            put_device(pdev);
            return (struct hd_struct *)ERR_PTR(err);
        }
    }

    rcu_assign_pointer(ptbl->part[partno], p);
    if (!ddev->kobj.uevent_suppress)
        kobject_uevent(&pdev->kobj, KOBJ_ADD);
    atomic_set(&p->ref, 1);
    return p;
}

int rescan_partitions(struct gendisk *disk, struct block_device *bdev)
{
    struct parsed_partitions *state = nullptr;
    int res;
rescan:
    if (state && !IS_ERR(state)) {
        free_partitions(state);
        state = nullptr;
    }
    res = drop_partitions(disk, bdev);
    if (res)
        return res;

    if (disk->fops->revalidate_disk)
        disk->fops->revalidate_disk(disk);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    if (!get_capacity(disk))
        return 0;

    {
        struct part_scan_disk sd = {
            .name = disk->disk_name,
            .capacity = get_capacity(disk),
            .logical_block_size = disk->queue ? queue_logical_block_size(disk->queue) : 512u,
            .limit = disk_max_parts(disk),
        };
        state = check_partition_table(&sd, bdev);
    }
    if (!state)
        return 0;
    if (IS_ERR(state)) {
        if (PTR_ERR(state) == -ENOSPC) {
            printk(KERN_WARNING "%s: partition table beyond EOD, ", disk->disk_name);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
        }
        return -EIO;
    }
    if (state->access_beyond_eod) {
        printk(KERN_WARNING "%s: partition table partially beyond EOD, ", disk->disk_name);
        if (disk_unlock_native_capacity(disk))
            goto rescan;
    }

    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);

    int p;
    for (p = state->limit - 1; p > 0 && !state->parts[p].size; p--)
        ;
    if (p > 0)
        disk_expand_part_tbl(disk, p);

    for (p = 1; p < state->limit; p++) {
        sector_t size = state->parts[p].size;
        sector_t from = state->parts[p].from;
        if (!size)
            continue;
        if (from >= get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d start %llu is beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)from);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            continue;
        }
        if (from + size > get_capacity(disk)) {
            printk(KERN_WARNING "%s: p%d size %llu extends beyond EOD, ", disk->disk_name, p,
                   (unsigned long long)size);
            if (disk_unlock_native_capacity(disk))
                goto rescan;
            size = get_capacity(disk) - from;
        }
        struct hd_struct *part = add_partition(disk, p, from, size, state->parts[p].flags,
                                               state->parts[p].has_info ? &state->parts[p].info : nullptr);
        if (IS_ERR(part))
            printk(KERN_ERR " %s: p%d could not be added: %ld\n", disk->disk_name, p, -PTR_ERR(part));
    }
    free_partitions(state);
    return 0;
}

int invalidate_partitions(struct gendisk *disk, struct block_device *bdev)
{
    if (!bdev->bd_invalidated)
        return 0;
    int res = drop_partitions(disk, bdev);
    if (res)
        return res;
    set_capacity(disk, 0);
    check_disk_size_change(disk, bdev);
    bdev->bd_invalidated = 0;
    kobject_uevent(&disk_to_dev(disk)->kobj, KOBJ_CHANGE);
    return 0;
}

} // extern "C"
