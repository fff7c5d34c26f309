// Generic disks: block majors, device numbers, registration of disks in the
// device model and sysfs, the partition table's readers, disk events, and
// /proc/partitions and /proc/diskstats.
//
// `block_class_lock` (a mutex) guards the major registry and the number
// map; `ext_devt_lock` (a spinlock) the extended minors.  Partition tables
// are read under RCU; their writers hold the whole disk's bd_mutex.
#include <climits>

#include <tovix/backing-dev.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/not_built.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/fs.h>
#include <tovix/genhd.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kmod.h>
#include <tovix/kobj_map.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/proc_fs.h>
#include <tovix/random.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>

#define MODULE_PARAM_PREFIX "block."
#include <tovix/moduleparam.h>

#include "partitions/check.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

extern "C" {
struct kobject *block_depr;
}

namespace {

constexpr int MAJOR_HASH = 255;

struct blk_major_name {
    struct blk_major_name *next;
    int major;
    char name[16];
};

DEFINE_MUTEX(block_class_lock);
struct blk_major_name *major_names[MAJOR_HASH];
struct kobj_map *bdev_map;

DEFINE_SPINLOCK(ext_devt_lock);
DEFINE_IDR(ext_devt_idr);

int major_to_index(unsigned major) { return (int)(major % MAJOR_HASH); }

// ---- Disk events.

DEFINE_MUTEX(disk_events_mutex);
LIST_HEAD(disk_events);
unsigned long disk_events_dfl_poll_msecs;

} // namespace

struct disk_events {
    struct list_head node;
    struct gendisk *disk;
    spinlock_t lock;
    struct mutex block_mutex;
    int block;
    unsigned int pending;
    unsigned int clearing;
    long poll_msecs;
    struct delayed_work dwork;
};

namespace {

unsigned long disk_events_poll_jiffies(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    long intv_msecs = 0;
    if (ev->poll_msecs >= 0)
        intv_msecs = ev->poll_msecs;
    else if (disk->events & ~disk->async_events)
        intv_msecs = (long)disk_events_dfl_poll_msecs;
    return msecs_to_jiffies((unsigned int)intv_msecs);
}

void __disk_unblock_events(struct gendisk *disk, bool check_now)
{
    struct disk_events *ev = disk->ev;
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    if (WARN_ON_ONCE(ev->block <= 0))
        goto out;
    if (--ev->block)
        goto out;
    {
        unsigned long intv = disk_events_poll_jiffies(disk);
        if (check_now)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
        else if (intv)
            queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    }
out:
    spin_unlock_irqrestore(&ev->lock, flags);
}

void disk_check_events(struct disk_events *ev, unsigned int *clearing_ptr)
{
    struct gendisk *disk = ev->disk;
    unsigned int clearing = *clearing_ptr;
    unsigned int events = disk->fops->check_events(disk, clearing);
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    unsigned int fresh = events & ~ev->pending;
    ev->pending |= events;
    *clearing_ptr &= ~clearing;
    unsigned long intv = disk_events_poll_jiffies(disk);
    if (!ev->block && intv)
        queue_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, intv);
    spin_unlock_irqrestore(&ev->lock, flags);

    // Reported in bit order, only for events the disk announces.
    char media[] = "DISK_MEDIA_CHANGE=1";
    char eject[] = "DISK_EJECT_REQUEST=1";
    char *envp[3];
    int n = 0;
    fresh &= disk->events;
    if (fresh & DISK_EVENT_MEDIA_CHANGE)
        envp[n++] = media;
    if (fresh & DISK_EVENT_EJECT_REQUEST)
        envp[n++] = eject;
    envp[n] = nullptr;
    if (n)
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
}

void disk_events_workfn(struct work_struct *work)
{
    struct delayed_work *dwork = to_delayed_work(work);
    struct disk_events *ev = container_of(dwork, struct disk_events, dwork);
    disk_check_events(ev, &ev->clearing);
}

const char *const disk_events_strs[] = {"media_change", "eject_request"};

ssize_t __disk_events_show(unsigned int events, char *buf)
{
    const char *delim = "";
    ssize_t pos = 0;
    for (unsigned i = 0; i < 2; i++)
        if (events & (1u << i)) {
            pos += snprintf(buf + pos, PAGE_SIZE - (size_t)pos, "%s%s", delim, disk_events_strs[i]);
            delim = " ";
        }
    if (pos)
        pos += snprintf(buf + pos, PAGE_SIZE - (size_t)pos, "\n");
    return pos;
}

ssize_t disk_events_show(struct device *dev, struct device_attribute *, char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->events, buf);
}
ssize_t disk_events_async_show(struct device *dev, struct device_attribute *, char *buf)
{
    return __disk_events_show(dev_to_disk(dev)->async_events, buf);
}
ssize_t disk_events_poll_msecs_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%ld\n", dev_to_disk(dev)->ev->poll_msecs);
}
ssize_t disk_events_poll_msecs_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct gendisk *disk = dev_to_disk(dev);
    long intv;
    if (!count || !sscanf(buf, "%ld", &intv))
        return -EINVAL;
    if (intv < 0 && intv != -1)
        return -EINVAL;
    disk_block_events(disk);
    disk->ev->poll_msecs = intv;
    __disk_unblock_events(disk, true);
    return (ssize_t)count;
}

struct device_attribute dev_attr_events = {{"events", 0444}, disk_events_show, nullptr};
struct device_attribute dev_attr_events_async = {{"events_async", 0444}, disk_events_async_show, nullptr};
struct device_attribute dev_attr_events_poll_msecs = {
    {"events_poll_msecs", 0644}, disk_events_poll_msecs_show, disk_events_poll_msecs_store};
const struct device_attribute *const disk_events_attrs[] = {&dev_attr_events, &dev_attr_events_async,
                                                            &dev_attr_events_poll_msecs};

void disk_alloc_events(struct gendisk *disk)
{
    if (!disk->fops->check_events)
        return;
    auto *ev = (struct disk_events *)kzalloc(sizeof(struct disk_events), GFP_KERNEL_CTX);
    if (!ev) {
        pr_warn("%s: failed to initialize events\n", disk->disk_name);
        return;
    }
    INIT_LIST_HEAD(&ev->node);
    ev->disk = disk;
    spin_lock_init(&ev->lock);
    mutex_init(&ev->block_mutex);
    ev->block = 1;
    ev->poll_msecs = -1;
    INIT_DELAYED_WORK(&ev->dwork, disk_events_workfn);
    disk->ev = ev;
}

void disk_add_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    for (const struct device_attribute *a : disk_events_attrs)
        if (device_create_file(disk_to_dev(disk), a)) {
            pr_warn("%s: failed to create sysfs files for events\n", disk->disk_name);
            break;
        }
    mutex_lock(&disk_events_mutex);
    list_add_tail(&disk->ev->node, &disk_events);
    mutex_unlock(&disk_events_mutex);
    __disk_unblock_events(disk, true);
}

void disk_del_events(struct gendisk *disk)
{
    if (!disk->ev)
        return;
    disk_block_events(disk);
    mutex_lock(&disk_events_mutex);
    list_del_init(&disk->ev->node);
    mutex_unlock(&disk_events_mutex);
    for (const struct device_attribute *a : disk_events_attrs)
        device_remove_file(disk_to_dev(disk), a);
}

void disk_release_events(struct gendisk *disk)
{
    WARN_ON_ONCE(disk->ev && disk->ev->block != 1);
    kfree(disk->ev);
}

int disk_events_set_dfl_poll_msecs(const char *val, const struct kernel_param *kp)
{
    int ret = param_set_ulong(val, kp);
    if (ret < 0)
        return ret;
    mutex_lock(&disk_events_mutex);
    struct disk_events *ev;
    list_for_each_entry(ev, &disk_events, node) disk_flush_events(ev->disk, 0);
    mutex_unlock(&disk_events_mutex);
    return 0;
}

const struct kernel_param_ops disk_events_dfl_poll_msecs_param_ops = {
    .flags = 0,
    .set = disk_events_set_dfl_poll_msecs,
    .get = param_get_ulong,
};

} // namespace

module_param_cb(events_dfl_poll_msecs, &disk_events_dfl_poll_msecs_param_ops, &disk_events_dfl_poll_msecs, 0644);

namespace {

// ---- Partition table.

struct disk_part_tbl *disk_tbl(struct gendisk *disk)
{
    return rcu_dereference(disk->part_tbl);
}

void disk_release(struct device *dev);
ssize_t disk_range_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", dev_to_disk(dev)->minors);
}
ssize_t disk_ext_range_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", disk_max_parts(dev_to_disk(dev)));
}
ssize_t disk_removable_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", (dev_to_disk(dev)->flags & GENHD_FL_REMOVABLE) ? 1 : 0);
}
ssize_t disk_ro_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%d\n", get_disk_ro(dev_to_disk(dev)) ? 1 : 0);
}
ssize_t disk_size_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%llu\n", (unsigned long long)part_nr_sects_read(dev_to_part(dev)));
}
ssize_t disk_alignment_offset_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct request_queue *q = dev_to_disk(dev)->queue;
    return sprintf(buf, "%d\n", q->limits.misaligned ? -1 : (int)q->limits.alignment_offset);
}
ssize_t disk_discard_alignment_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct request_queue *q = dev_to_disk(dev)->queue;
    return sprintf(buf, "%d\n", q->limits.discard_misaligned ? -1 : (int)q->limits.discard_alignment);
}
ssize_t disk_capability_show(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%x\n", dev_to_disk(dev)->flags);
}

struct device_attribute dev_attr_range = {{"range", 0444}, disk_range_show, nullptr};
struct device_attribute dev_attr_ext_range = {{"ext_range", 0444}, disk_ext_range_show, nullptr};
struct device_attribute dev_attr_removable = {{"removable", 0444}, disk_removable_show, nullptr};
struct device_attribute dev_attr_ro = {{"ro", 0444}, disk_ro_show, nullptr};
struct device_attribute dev_attr_size = {{"size", 0444}, disk_size_show, nullptr};
struct device_attribute dev_attr_alignment_offset = {{"alignment_offset", 0444}, disk_alignment_offset_show, nullptr};
struct device_attribute dev_attr_discard_alignment = {
    {"discard_alignment", 0444}, disk_discard_alignment_show, nullptr};
struct device_attribute dev_attr_capability = {{"capability", 0444}, disk_capability_show, nullptr};
struct device_attribute dev_attr_stat = {{"stat", 0444}, part_stat_show, nullptr};
struct device_attribute dev_attr_inflight = {{"inflight", 0444}, part_inflight_show, nullptr};

struct attribute *disk_attrs[] = {
    &dev_attr_range.attr,     &dev_attr_ext_range.attr,        &dev_attr_removable.attr,
    &dev_attr_ro.attr,        &dev_attr_size.attr,             &dev_attr_alignment_offset.attr,
    &dev_attr_discard_alignment.attr, &dev_attr_capability.attr, &dev_attr_stat.attr,
    &dev_attr_inflight.attr,  nullptr,
};
struct attribute_group disk_attr_group = {.name = nullptr, .attrs = disk_attrs};
const struct attribute_group *disk_attr_groups[] = {&disk_attr_group, nullptr};

char *block_devnode(struct device *dev, umode_t *mode, kuid_t *, kgid_t *)
{
    struct gendisk *disk = dev_to_disk(dev);
    if (disk->devnode)
        return disk->devnode(disk, mode);
    return nullptr;
}

void disk_free_tbl_rcu(struct rcu_head *head)
{
    kfree(container_of(head, struct disk_part_tbl, callback_head));
}

void disk_replace_part_tbl(struct gendisk *disk, struct disk_part_tbl *new_tbl)
{
    struct disk_part_tbl *old = rcu_dereference_raw(disk->part_tbl);
    rcu_assign_pointer(disk->part_tbl, new_tbl);
    if (old) {
        rcu_assign_pointer(old->last_lookup, nullptr);
        call_rcu(&old->callback_head, disk_free_tbl_rcu);
    }
}

void disk_release(struct device *dev)
{
    struct gendisk *disk = dev_to_disk(dev);
    blk_free_devt(dev->devt);
    disk_release_events(disk);
    kfree(disk->random);
    disk_replace_part_tbl(disk, nullptr);
    free_percpu(disk->part0.dkstats);
    kfree(disk->part0.info);
    if (disk->queue)
        blk_put_queue(disk->queue);
    kfree(disk);
}

// The lock callback of a disk's number range: the lookup keeps the disk.
int exact_lock(dev_t, void *data)
{
    auto *p = (struct gendisk *)data;
    if (!get_disk(p))
        return -1;
    return 0;
}

struct kobject *exact_match(dev_t, int *partno, void *data)
{
    auto *p = (struct gendisk *)data;
    (void)partno;
    return &disk_to_dev(p)->kobj;
}

struct kobject *base_probe(dev_t devt, int *, void *)
{
    if (request_module("block-major-%d-%d", (int)MAJOR(devt), (int)MINOR(devt)) > 0)
        request_module("block-major-%d", (int)MAJOR(devt));
    return nullptr;
}

// ---- Registration helpers.

void register_disk(struct gendisk *disk)
{
    struct device *ddev = disk_to_dev(disk);
    ddev->parent = disk->driverfs_dev;
    dev_set_name(ddev, "%s", disk->disk_name);
    dev_set_uevent_suppress(ddev, 1);
    if (device_add(ddev))
        return;
    int err = sysfs_create_link(block_depr, &ddev->kobj, kobject_name(&ddev->kobj));
    if (err) {
        device_del(ddev);
        return;
    }
    disk->part0.holder_dir = kobject_create_and_add("holders", &ddev->kobj);
    disk->slave_dir = kobject_create_and_add("slaves", &ddev->kobj);

    if (disk_part_scan_enabled(disk) && get_capacity(disk)) {
        struct block_device *bdev = bdget_disk(disk, 0);
        if (bdev) {
            bdev->bd_invalidated = 1;
            err = blkdev_get(bdev, FM_READ, nullptr);
            if (err >= 0)
                blkdev_put(bdev, FM_READ);
        }
    }

    dev_set_uevent_suppress(ddev, 0);
    kobject_uevent(&ddev->kobj, KOBJ_ADD);
    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_part_iter_init(&piter, disk, 0);
    while ((part = disk_part_iter_next(&piter)))
        kobject_uevent(&part_to_dev(part)->kobj, KOBJ_ADD);
    disk_part_iter_exit(&piter);
}

// ---- /proc/partitions and /proc/diskstats.

void *disk_seqf_start(struct seq_file *seqf, loff_t *pos)
{
    auto *iter = (struct class_dev_iter *)kmalloc(sizeof(struct class_dev_iter), GFP_KERNEL_CTX);
    if (!iter)
        return ERR_PTR(-ENOMEM);
    seqf->private_data = iter;
    class_dev_iter_init(iter, &block_class, nullptr, &disk_type);
    struct device *dev;
    loff_t skip = *pos;
    do {
        dev = class_dev_iter_next(iter);
        if (!dev)
            return nullptr;
    } while (skip--);
    return dev_to_disk(dev);
}

void *disk_seqf_next(struct seq_file *seqf, void *, loff_t *pos)
{
    (*pos)++;
    struct device *dev = class_dev_iter_next((struct class_dev_iter *)seqf->private_data);
    return dev ? dev_to_disk(dev) : nullptr;
}

void disk_seqf_stop(struct seq_file *seqf, void *)
{
    auto *iter = (struct class_dev_iter *)seqf->private_data;
    if (iter) {
        class_dev_iter_exit(iter);
        kfree(iter);
        seqf->private_data = nullptr;
    }
}

void *show_partition_start(struct seq_file *seqf, loff_t *pos)
{
    void *p = disk_seqf_start(seqf, pos);
    if (!IS_ERR_OR_NULL(p) && !*pos)
        seq_puts(seqf, "major minor  #blocks  name\n\n");
    return p;
}

int show_partition(struct seq_file *seqf, void *v)
{
    auto *sgp = (struct gendisk *)v;
    char buf[BDEVNAME_SIZE];
    if (!get_capacity(sgp) || (!disk_max_parts(sgp) && (sgp->flags & GENHD_FL_REMOVABLE)))
        return 0;
    if (sgp->flags & GENHD_FL_SUPPRESS_PARTITION_INFO)
        return 0;
    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_part_iter_init(&piter, sgp, DISK_PITER_INCL_PART0);
    while ((part = disk_part_iter_next(&piter)))
        seq_printf(seqf, "%4d  %7d %10llu %s\n", (int)MAJOR(part_devt(part)), (int)MINOR(part_devt(part)),
                   (unsigned long long)(part_nr_sects_read(part) >> 1), disk_name(sgp, part->partno, buf));
    disk_part_iter_exit(&piter);
    return 0;
}

const struct seq_operations partitions_op = {
    .start = show_partition_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = show_partition,
};

int partitions_open(struct inode *, struct file *file) { return seq_open(file, &partitions_op); }

const struct file_operations proc_partitions_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = partitions_open,
    .release = seq_release,
};

// Sums of a partition's per-processor counters.
struct stat_sum {
    unsigned long sectors[2], ios[2], merges[2], ticks[2], io_ticks, time_in_queue;
};

stat_sum part_stat_sum(struct hd_struct *part)
{
    stat_sum s{};
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct disk_stats *ds = per_cpu_ptr(part->dkstats, cpu);
        for (int i = 0; i < 2; i++) {
            s.sectors[i] += ds->sectors[i];
            s.ios[i] += ds->ios[i];
            s.merges[i] += ds->merges[i];
            s.ticks[i] += ds->ticks[i];
        }
        s.io_ticks += ds->io_ticks;
        s.time_in_queue += ds->time_in_queue;
    }
    return s;
}

unsigned int part_in_flight(struct hd_struct *part)
{
    return (unsigned int)(atomic_read(&part->in_flight[0]) + atomic_read(&part->in_flight[1]));
}

void part_round_now(struct hd_struct *part)
{
    preempt_disable();
    part_round_stats(raw_smp_processor_id(), part);
    preempt_enable();
}

int diskstats_show(struct seq_file *seqf, void *v)
{
    auto *gp = (struct gendisk *)v;
    char buf[BDEVNAME_SIZE];
    struct disk_part_iter piter;
    struct hd_struct *hd;
    disk_part_iter_init(&piter, gp, DISK_PITER_INCL_EMPTY_PART0);
    while ((hd = disk_part_iter_next(&piter))) {
        part_round_now(hd);
        stat_sum s = part_stat_sum(hd);
        seq_printf(seqf, "%4d %7d %s %lu %lu %lu %u %lu %lu %lu %u %u %u %u\n", (int)MAJOR(part_devt(hd)),
                   (int)MINOR(part_devt(hd)), disk_name(gp, hd->partno, buf), s.ios[0], s.merges[0], s.sectors[0],
                   jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1], s.sectors[1], jiffies_to_msecs(s.ticks[1]),
                   part_in_flight(hd), jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
    }
    disk_part_iter_exit(&piter);
    return 0;
}

const struct seq_operations diskstats_op = {
    .start = disk_seqf_start,
    .stop = disk_seqf_stop,
    .next = disk_seqf_next,
    .show = diskstats_show,
};

int diskstats_open(struct inode *, struct file *file) { return seq_open(file, &diskstats_op); }

const struct file_operations proc_diskstats_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = diskstats_open,
    .release = seq_release,
};

} // namespace

extern "C" {

struct class_ block_class = {.name = "block"};
struct device_type disk_type = {
    .name = "disk",
    .groups = disk_attr_groups,
    .uevent = nullptr,
    .devnode = block_devnode,
    .release = disk_release,
};

// ---- Majors.

void blkdev_show(struct seq_file *seqf, off_t offset)
{
    if (offset < MAJOR_HASH) {
        mutex_lock(&block_class_lock);
        for (struct blk_major_name *dp = major_names[offset]; dp; dp = dp->next)
            seq_printf(seqf, "%3d %s\n", dp->major, dp->name);
        mutex_unlock(&block_class_lock);
    }
}

int register_blkdev(unsigned int major, const char *name)
{
    int ret = 0;
    mutex_lock(&block_class_lock);
    if (major == 0) {
        unsigned index;
        for (index = MAJOR_HASH - 1; index > 0; index--)
            if (major_names[index] == nullptr)
                break;
        if (index == 0) {
            printk("register_blkdev: failed to get major for %s\n", name);
            ret = -EBUSY;
            goto out;
        }
        major = index;
        ret = (int)major;
    }
    {
        auto *p = (struct blk_major_name *)kmalloc(sizeof(struct blk_major_name), GFP_KERNEL_CTX);
        if (!p) {
            ret = -ENOMEM;
            goto out;
        }
        p->major = (int)major;
        strlcpy(p->name, name, sizeof(p->name));
        p->next = nullptr;
        int index = major_to_index(major);
        struct blk_major_name **n;
        for (n = &major_names[index]; *n; n = &(*n)->next)
            if ((*n)->major == (int)major)
                break;
        if (!*n) {
            *n = p;
        } else {
            printk("register_blkdev: cannot get major %d for %s\n", major, name);
            kfree(p);
            ret = -EBUSY;
        }
    }
out:
    mutex_unlock(&block_class_lock);
    return ret;
}

void unregister_blkdev(unsigned int major, const char *name)
{
    struct blk_major_name *p = nullptr;
    mutex_lock(&block_class_lock);
    struct blk_major_name **n;
    for (n = &major_names[major_to_index(major)]; *n; n = &(*n)->next)
        if ((*n)->major == (int)major)
            break;
    // The name was stored cut to 15 characters: compare what was kept, so
    // that a driver can unregister under the name it registered with.
    if (!*n || strncmp((*n)->name, name, sizeof((*n)->name) - 1)) {
        WARN_ON(1);
    } else {
        p = *n;
        *n = p->next;
    }
    mutex_unlock(&block_class_lock);
    kfree(p);
}

// ---- Number regions.

void blk_register_region(dev_t devt, unsigned long range, struct module *module, blk_probe_t *probe,
                         blk_lock_t *lock, void *data)
{
    kobj_map(bdev_map, devt, range, module, probe, lock, data);
}

void blk_unregister_region(dev_t devt, unsigned long range) { kobj_unmap(bdev_map, devt, range); }

int blk_alloc_devt(struct hd_struct *part, dev_t *devt)
{
    struct gendisk *disk = part_to_disk(part);
    if (part->partno < disk->minors) {
        *devt = MKDEV((unsigned)disk->major, (unsigned)(disk->first_minor + part->partno));
        return 0;
    }
    idr_preload(GFP_KERNEL_CTX);
    spin_lock_bh(&ext_devt_lock);
    int idx = idr_alloc(&ext_devt_idr, part, 0, NR_EXT_DEVT, GFP_NOWAIT_CTX);
    spin_unlock_bh(&ext_devt_lock);
    idr_preload_end();
    if (idx < 0)
        return idx == -ENOSPC ? -EBUSY : idx;
    *devt = MKDEV(BLOCK_EXT_MAJOR, (unsigned)idx);
    return 0;
}

void blk_free_devt(dev_t devt)
{
    if (devt == 0)
        return;
    if (MAJOR(devt) == BLOCK_EXT_MAJOR) {
        spin_lock_bh(&ext_devt_lock);
        idr_remove(&ext_devt_idr, (int)MINOR(devt));
        spin_unlock_bh(&ext_devt_lock);
    }
}

struct gendisk *get_gendisk(dev_t devt, int *partno)
{
    struct gendisk *disk = nullptr;
    if (MAJOR(devt) != BLOCK_EXT_MAJOR) {
        int index = 0;
        struct kobject *kobj = kobj_lookup(bdev_map, devt, &index);
        if (kobj) {
            disk = dev_to_disk(kobj_to_dev(kobj));
            *partno = index;
        }
    } else {
        spin_lock_bh(&ext_devt_lock);
        auto *part = (struct hd_struct *)idr_find(&ext_devt_idr, (int)MINOR(devt));
        if (part && get_disk(part_to_disk(part))) {
            *partno = part->partno;
            disk = part_to_disk(part);
        }
        spin_unlock_bh(&ext_devt_lock);
    }
    return disk;
}

dev_t blk_lookup_devt(const char *name, int partno)
{
    dev_t devt = 0;
    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        if (strcmp(dev_name(dev), name))
            continue;
        if (partno < disk->minors) {
            devt = MKDEV(MAJOR(dev->devt), MINOR(dev->devt) + (unsigned)partno);
            break;
        }
        struct hd_struct *part = disk_get_part(disk, partno);
        if (part) {
            devt = part_devt(part);
            put_device(part_to_dev(part));
            break;
        }
    }
    class_dev_iter_exit(&iter);
    return devt;
}

// ---- Disks.

struct gendisk *alloc_disk(int minors) { return alloc_disk_node(minors, -1); }

struct gendisk *alloc_disk_node(int minors, int node_id)
{
    auto *disk = (struct gendisk *)kzalloc(sizeof(struct gendisk), GFP_KERNEL_CTX);
    if (!disk)
        return nullptr;
    disk->part0.dkstats = alloc_percpu(struct disk_stats);
    if (!disk->part0.dkstats) {
        kfree(disk);
        return nullptr;
    }
    disk->node_id = node_id;
    if (disk_expand_part_tbl(disk, 0)) {
        free_percpu(disk->part0.dkstats);
        kfree(disk);
        return nullptr;
    }
    disk->part_tbl->part[0] = &disk->part0;
    seqcount_init(&disk->part0.nr_sects_seq);
    atomic_set(&disk->part0.ref, 1);
    disk->minors = minors;
    rand_initialize_disk(disk);
    disk_to_dev(disk)->class_ = &block_class;
    disk_to_dev(disk)->type = &disk_type;
    device_initialize(disk_to_dev(disk));
    return disk;
}

void add_disk(struct gendisk *disk)
{
    WARN_ON(disk->minors && !(disk->major || disk->first_minor));
    WARN_ON(!disk->minors && !(disk->flags & GENHD_FL_EXT_DEVT));

    disk->flags |= GENHD_FL_UP;
    dev_t devt;
    int retval = blk_alloc_devt(&disk->part0, &devt);
    if (retval) {
        WARN_ON(1);
        return;
    }
    disk_to_dev(disk)->devt = devt;
    disk->major = (int)MAJOR(devt);
    disk->first_minor = (int)MINOR(devt);

    disk_alloc_events(disk);

    if (disk->queue)
        bdi_register_dev(&disk->queue->backing_dev_info, disk_devt(disk));

    blk_register_region(disk_devt(disk), (unsigned long)disk->minors, nullptr, exact_match, exact_lock, disk);
    register_disk(disk);
    blk_register_queue(disk);

    // The disk keeps its queue until it is released.
    if (disk->queue)
        WARN_ON_ONCE(!blk_get_queue(disk->queue));

    if (disk->queue && disk->queue->backing_dev_info.dev)
        WARN_ON(sysfs_create_link(&disk_to_dev(disk)->kobj, &disk->queue->backing_dev_info.dev->kobj, "bdi"));

    disk_add_events(disk);
}

void del_gendisk(struct gendisk *disk)
{
    disk_del_events(disk);

    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY | DISK_PITER_REVERSE);
    while ((part = disk_part_iter_next(&piter))) {
        invalidate_partition(disk, part->partno);
        delete_partition(disk, part->partno);
    }
    disk_part_iter_exit(&piter);

    invalidate_partition(disk, 0);
    set_capacity(disk, 0);
    disk->flags &= ~GENHD_FL_UP;

    if (disk->queue) {
        sysfs_remove_link(&disk_to_dev(disk)->kobj, "bdi");
        bdi_unregister(&disk->queue->backing_dev_info);
    }
    blk_unregister_queue(disk);
    blk_unregister_region(disk_devt(disk), (unsigned long)disk->minors);

    unsigned int cpu;
    for_each_possible_cpu(cpu) memset(per_cpu_ptr(disk->part0.dkstats, cpu), 0, sizeof(struct disk_stats));
    disk->part0.stamp = 0;

    kobject_put(disk->part0.holder_dir);
    kobject_put(disk->slave_dir);
    disk->part0.holder_dir = nullptr;
    disk->slave_dir = nullptr;
    disk->driverfs_dev = nullptr;
    sysfs_remove_link(block_depr, dev_name(disk_to_dev(disk)));
    device_del(disk_to_dev(disk));
}

struct kobject *get_disk(struct gendisk *disk)
{
    if (!disk->fops)
        return nullptr;
    struct module *owner = disk->fops->owner;
    if (owner && !try_module_get(owner))
        return nullptr;
    struct kobject *kobj = kobject_get(&disk_to_dev(disk)->kobj);
    if (kobj == nullptr) {
        module_put(owner);
        return nullptr;
    }
    return kobj;
}

void put_disk(struct gendisk *disk)
{
    if (disk)
        kobject_put(&disk_to_dev(disk)->kobj);
}

struct hd_struct *disk_get_part(struct gendisk *disk, int partno)
{
    struct hd_struct *part = nullptr;
    if (partno < 0)
        return nullptr;
    rcu_read_lock();
    struct disk_part_tbl *ptbl = disk_tbl(disk);
    if (ptbl && partno < ptbl->len) {
        part = rcu_dereference(ptbl->part[partno]);
        if (part)
            get_device(part_to_dev(part));
    }
    rcu_read_unlock();
    return part;
}

struct block_device *bdget_disk(struct gendisk *disk, int partno)
{
    struct hd_struct *part = disk_get_part(disk, partno);
    struct block_device *bdev = nullptr;
    if (part) {
        bdev = bdget(part_devt(part));
        put_device(part_to_dev(part));
    }
    return bdev;
}

void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags)
{
    piter->disk = disk;
    piter->part = nullptr;
    rcu_read_lock();
    struct disk_part_tbl *ptbl = disk_tbl(disk);
    if (flags & DISK_PITER_REVERSE)
        piter->idx = ptbl->len - 1;
    else if (flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0))
        piter->idx = 0;
    else
        piter->idx = 1;
    piter->flags = flags;
    rcu_read_unlock();
}

struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter)
{
    if (piter->part)
        put_device(part_to_dev(piter->part));
    piter->part = nullptr;

    rcu_read_lock();
    struct disk_part_tbl *ptbl = disk_tbl(piter->disk);
    int inc, end;
    if (piter->flags & DISK_PITER_REVERSE) {
        inc = -1;
        end = (piter->flags & (DISK_PITER_INCL_PART0 | DISK_PITER_INCL_EMPTY_PART0)) ? -1 : 0;
    } else {
        inc = 1;
        end = ptbl->len;
    }
    for (; piter->idx != end; piter->idx += inc) {
        struct hd_struct *part = rcu_dereference(ptbl->part[piter->idx]);
        if (!part)
            continue;
        if (!part_nr_sects_read(part) && !(piter->flags & DISK_PITER_INCL_EMPTY) &&
            !(piter->flags & DISK_PITER_INCL_EMPTY_PART0 && piter->idx == 0))
            continue;
        get_device(part_to_dev(part));
        piter->part = part;
        piter->idx += inc;
        break;
    }
    rcu_read_unlock();
    return piter->part;
}

void disk_part_iter_exit(struct disk_part_iter *piter)
{
    if (piter->part)
        put_device(part_to_dev(piter->part));
    piter->part = nullptr;
}

struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector)
{
    struct disk_part_tbl *ptbl = rcu_dereference(disk->part_tbl);
    if (!ptbl)
        return &disk->part0;
    auto contains = [sector](struct hd_struct *p) {
        return p->start_sect <= sector && sector < p->start_sect + part_nr_sects_read(p);
    };
    struct hd_struct *part = rcu_dereference(ptbl->last_lookup);
    if (part && contains(part))
        return part;
    for (int i = 1; i < ptbl->len; i++) {
        part = rcu_dereference(ptbl->part[i]);
        if (part && contains(part)) {
            rcu_assign_pointer(ptbl->last_lookup, part);
            return part;
        }
    }
    return &disk->part0;
}

int disk_expand_part_tbl(struct gendisk *disk, int partno)
{
    struct disk_part_tbl *old_ptbl = rcu_dereference_raw(disk->part_tbl);
    // Compared before any slot count is formed: partno + 1 of the largest
    // int is negative, passed the limit, and its slot index wrapped onto
    // the table's lookup cache.  During allocation the maximum is 0, which
    // imposes no limit but the int's.
    const int max_parts = disk_max_parts(disk);
    if (partno < 0 || (max_parts ? partno >= max_parts : partno == INT_MAX))
        return -EINVAL;
    const int target = partno + 1;
    int len = old_ptbl ? old_ptbl->len : 0;
    if (target <= len)
        return 0;
    size_t size = sizeof(struct disk_part_tbl) + (size_t)target * sizeof(struct hd_struct *);
    auto *new_ptbl = (struct disk_part_tbl *)kzalloc(size, GFP_KERNEL_CTX);
    if (!new_ptbl)
        return -ENOMEM;
    new_ptbl->len = target;
    for (int i = 0; i < len; i++)
        rcu_assign_pointer(new_ptbl->part[i], old_ptbl->part[i]);
    disk_replace_part_tbl(disk, new_ptbl);
    return 0;
}

void set_device_ro(struct block_device *bdev, int flag) { bdev->bd_part->policy = flag; }

void set_disk_ro(struct gendisk *disk, int flag)
{
    if (disk->part0.policy != flag) {
        char on[] = "DISK_RO=1";
        char off[] = "DISK_RO=0";
        char *envp[] = {flag ? on : off, nullptr};
        kobject_uevent_env(&disk_to_dev(disk)->kobj, KOBJ_CHANGE, envp);
        disk->part0.policy = flag;
    }
    struct disk_part_iter piter;
    struct hd_struct *part;
    disk_part_iter_init(&piter, disk, DISK_PITER_INCL_EMPTY);
    while ((part = disk_part_iter_next(&piter)))
        part->policy = flag;
    disk_part_iter_exit(&piter);
}

int bdev_read_only(struct block_device *bdev)
{
    if (!bdev)
        return 0;
    return bdev->bd_part->policy;
}

int invalidate_partition(struct gendisk *disk, int partno)
{
    int res = 0;
    struct block_device *bdev = bdget_disk(disk, partno);
    if (bdev) {
        fsync_bdev(bdev);
        res = __invalidate_device(bdev, true);
        bdput(bdev);
    }
    return res;
}

void printk_all_partitions(void)
{
    struct class_dev_iter iter;
    struct device *dev;
    class_dev_iter_init(&iter, &block_class, nullptr, &disk_type);
    while ((dev = class_dev_iter_next(&iter))) {
        struct gendisk *disk = dev_to_disk(dev);
        char name_buf[BDEVNAME_SIZE];
        char devt_buf[BDEVNAME_SIZE];
        if (get_capacity(disk) == 0 || (disk->flags & GENHD_FL_SUPPRESS_PARTITION_INFO))
            continue;
        struct disk_part_iter piter;
        struct hd_struct *part;
        disk_part_iter_init(&piter, disk, DISK_PITER_INCL_PART0);
        while ((part = disk_part_iter_next(&piter))) {
            bool is_part0 = part == &disk->part0;
            dev_t d = part_devt(part);
            if (MAJOR(d) <= 0xff && MINOR(d) <= 0xff)
                snprintf(devt_buf, sizeof(devt_buf), "%02x%02x     ", MAJOR(d), MINOR(d));
            else
                snprintf(devt_buf, sizeof(devt_buf), "%03x:%05x", MAJOR(d), MINOR(d));
            devt_buf[9] = 0;
            // The UUID is the partition's meta information, first field.
            const char *uuid = part->info ? (const char *)part->info : "";
            printk("%s%s %10llu %s %s", is_part0 ? "" : "  ", devt_buf,
                   (unsigned long long)(part_nr_sects_read(part) >> 1), disk_name(disk, part->partno, name_buf),
                   uuid);
            if (is_part0) {
                if (disk->driverfs_dev != nullptr && disk->driverfs_dev->driver != nullptr)
                    printk(" driver: %s\n", disk->driverfs_dev->driver->name);
                else
                    printk(" (driver?)\n");
            } else {
                printk("\n");
            }
        }
        disk_part_iter_exit(&piter);
    }
    class_dev_iter_exit(&iter);
}

// ---- Events.

void disk_block_events(struct gendisk *disk)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    mutex_lock(&ev->block_mutex);
    unsigned long flags;
    spin_lock_irqsave(&ev->lock, flags);
    bool cancel = !ev->block++;
    spin_unlock_irqrestore(&ev->lock, flags);
    if (cancel)
        cancel_delayed_work_sync(&disk->ev->dwork);
    mutex_unlock(&ev->block_mutex);
}

void disk_unblock_events(struct gendisk *disk)
{
    if (disk->ev)
        __disk_unblock_events(disk, false);
}

void disk_flush_events(struct gendisk *disk, unsigned int mask)
{
    struct disk_events *ev = disk->ev;
    if (!ev)
        return;
    spin_lock_irq(&ev->lock);
    ev->clearing |= mask;
    if (!ev->block)
        mod_delayed_work(system_freezable_power_efficient_wq, &ev->dwork, 0);
    spin_unlock_irq(&ev->lock);
}

unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask)
{
    const struct block_device_operations *bdops = disk->fops;
    struct disk_events *ev = disk->ev;
    if (!ev) {
        if ((mask & DISK_EVENT_MEDIA_CHANGE) && bdops->media_changed && bdops->media_changed(disk))
            return DISK_EVENT_MEDIA_CHANGE;
        return 0;
    }
    disk_block_events(disk);
    spin_lock_irq(&ev->lock);
    unsigned int clearing = mask | ev->clearing;
    ev->clearing = 0;
    spin_unlock_irq(&ev->lock);
    disk_check_events(ev, &clearing);
    __disk_unblock_events(disk, ev->clearing ? true : false);
    spin_lock_irq(&ev->lock);
    unsigned int pending = ev->pending & mask;
    ev->pending &= ~mask;
    spin_unlock_irq(&ev->lock);
    WARN_ON_ONCE(clearing & mask);
    return pending;
}

// ---- Statistics attributes, shared by disks and partitions.

ssize_t part_stat_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    part_round_now(p);
    stat_sum s = part_stat_sum(p);
    return sprintf(buf, "%8lu %8lu %8llu %8u %8lu %8lu %8llu %8u %8u %8u %8u\n", s.ios[0], s.merges[0],
                   (unsigned long long)s.sectors[0], jiffies_to_msecs(s.ticks[0]), s.ios[1], s.merges[1],
                   (unsigned long long)s.sectors[1], jiffies_to_msecs(s.ticks[1]), part_in_flight(p),
                   jiffies_to_msecs(s.io_ticks), jiffies_to_msecs(s.time_in_queue));
}

ssize_t part_inflight_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct hd_struct *p = dev_to_part(dev);
    return sprintf(buf, "%8u %8u\n", (unsigned)atomic_read(&p->in_flight[0]),
                   (unsigned)atomic_read(&p->in_flight[1]));
}

} // extern "C"

namespace {

int __init genhd_device_init(void)
{
    block_class.dev_kobj = sysfs_dev_block_kobj;
    int error = class_register(&block_class);
    if (unlikely(error))
        return error;
    bdev_map = kobj_map_init(base_probe, &block_class_lock);
    blk_dev_init();
    register_blkdev(BLOCK_EXT_MAJOR, "blkext");
    block_depr = kobject_create_and_add("block", nullptr);
    return 0;
}
subsys_initcall(genhd_device_init);

int __init proc_genhd_init(void)
{
    proc_create("diskstats", 0444, nullptr, &proc_diskstats_operations);
    proc_create("partitions", 0444, nullptr, &proc_partitions_operations);
    return 0;
}
device_initcall(proc_genhd_init);

} // namespace
