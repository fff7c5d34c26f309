// The "queue" directory of a registered disk: the queue's kobject with one
// file per limit or tunable.  Every show and store runs under the queue's
// sysfs_lock (so a queue marked dying answers -ENOENT); flag changes also
// take the queue lock.
#include <tovix/backing-dev.h>
#include <tovix/blk-mq.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/not_built.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>
#include <tovix/genhd.h>
#include <tovix/kstrtox.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>

#include "blk.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

// The scheduler's side of the "scheduler" file and its "iosched" directory.
extern "C" {
ssize_t elv_iosched_show(struct request_queue *q, char *name);
ssize_t elv_iosched_store(struct request_queue *q, const char *name, size_t count);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
}

namespace {

struct queue_sysfs_entry {
    struct attribute attr;
    ssize_t (*show)(struct request_queue *, char *);
    ssize_t (*store)(struct request_queue *, const char *, size_t);
};

ssize_t queue_var_show(unsigned long var, char *page) { return sprintf(page, "%lu\n", var); }

ssize_t queue_var_store(unsigned long *var, const char *page, size_t count)
{
    unsigned long v;
    int err = kstrtoul(page, 10, &v);
    if (err || v > 0xffffffffUL)
        return -EINVAL;
    *var = v;
    return (ssize_t)count;
}

// A flag set from a boolean text under the queue lock.
ssize_t queue_flag_store_bool(struct request_queue *q, const char *page, size_t count, unsigned flag, bool invert)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    bool set = invert ? !val : !!val;
    spin_lock_irq(q->queue_lock);
    if (set)
        queue_flag_set(flag, q);
    else
        queue_flag_clear(flag, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

ssize_t queue_requests_show(struct request_queue *q, char *page) { return queue_var_show(q->nr_requests, page); }

ssize_t queue_requests_store(struct request_queue *q, const char *page, size_t count)
{
    if (!q->request_fn && !q->mq_ops)
        return -EINVAL;
    unsigned long nr;
    ssize_t ret = queue_var_store(&nr, page, count);
    if (ret < 0)
        return ret;
    if (nr < BLKDEV_MIN_RQ)
        nr = BLKDEV_MIN_RQ;
    int err;
    if (q->request_fn) {
        err = blk_update_nr_requests(q, (unsigned)nr);
    } else {
        err = blk_mq_update_nr_requests(q, (unsigned)nr);
    }
    return err ? err : ret;
}

ssize_t queue_ra_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->backing_dev_info.ra_pages << (PAGE_SHIFT - 10), page);
}

ssize_t queue_ra_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long ra_kb;
    ssize_t ret = queue_var_store(&ra_kb, page, count);
    if (ret < 0)
        return ret;
    q->backing_dev_info.ra_pages = ra_kb >> (PAGE_SHIFT - 10);
    return ret;
}

ssize_t queue_max_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_sectors >> 1, page);
}
ssize_t queue_max_hw_sectors_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_hw_sectors >> 1, page);
}

ssize_t queue_max_sectors_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long max_sectors_kb;
    unsigned long max_hw_sectors_kb = q->limits.max_hw_sectors >> 1;
    unsigned long page_kb = 1 << (PAGE_SHIFT - 10);
    ssize_t ret = queue_var_store(&max_sectors_kb, page, count);
    if (ret < 0)
        return ret;
    if (max_sectors_kb > max_hw_sectors_kb || max_sectors_kb < page_kb)
        return -EINVAL;
    spin_lock_irq(q->queue_lock);
    q->limits.max_sectors = (unsigned)(max_sectors_kb << 1);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

ssize_t queue_max_segments_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_segments, page);
}
ssize_t queue_max_integrity_segments_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_integrity_segments, page);
}
ssize_t queue_max_segment_size_show(struct request_queue *q, char *page)
{
    if (blk_queue_cluster(q))
        return queue_var_show(q->limits.max_segment_size, page);
    return queue_var_show(PAGE_SIZE, page);
}
ssize_t queue_logical_block_size_show(struct request_queue *q, char *page)
{
    unsigned lbs = q->limits.logical_block_size;
    return queue_var_show(lbs ? lbs : 512, page);
}
ssize_t queue_physical_block_size_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.physical_block_size, page);
}
ssize_t queue_io_min_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_min, page); }
ssize_t queue_io_opt_show(struct request_queue *q, char *page) { return queue_var_show(q->limits.io_opt, page); }
ssize_t queue_discard_granularity_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.discard_granularity, page);
}
ssize_t queue_discard_max_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_discard_sectors << 9);
}
ssize_t queue_discard_zeroes_data_show(struct request_queue *q, char *page)
{
    return queue_var_show(q->limits.max_discard_sectors && q->limits.discard_zeroes_data == 1 ? 1 : 0, page);
}
ssize_t queue_write_same_max_show(struct request_queue *q, char *page)
{
    return sprintf(page, "%llu\n", (unsigned long long)q->limits.max_write_same_sectors << 9);
}

ssize_t queue_show_nonrot(struct request_queue *q, char *page)
{
    return queue_var_show(!queue_flag_test(q, QF_NONROT), page);
}
ssize_t queue_store_nonrot(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store_bool(q, page, count, QF_NONROT, true);
}
ssize_t queue_show_iostats(struct request_queue *q, char *page)
{
    return queue_var_show(queue_flag_test(q, QF_IO_STAT), page);
}
ssize_t queue_store_iostats(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store_bool(q, page, count, QF_IO_STAT, false);
}
ssize_t queue_show_random(struct request_queue *q, char *page)
{
    return queue_var_show(queue_flag_test(q, QF_ADD_RANDOM), page);
}
ssize_t queue_store_random(struct request_queue *q, const char *page, size_t count)
{
    return queue_flag_store_bool(q, page, count, QF_ADD_RANDOM, false);
}

ssize_t queue_nomerges_show(struct request_queue *q, char *page)
{
    return queue_var_show((blk_queue_nomerges(q) << 1) | queue_flag_test(q, QF_NOXMERGES), page);
}
ssize_t queue_nomerges_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long nm;
    ssize_t ret = queue_var_store(&nm, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    queue_flag_clear(QF_NOMERGES, q);
    queue_flag_clear(QF_NOXMERGES, q);
    if (nm == 2)
        queue_flag_set(QF_NOMERGES, q);
    else if (nm)
        queue_flag_set(QF_NOXMERGES, q);
    spin_unlock_irq(q->queue_lock);
    return ret;
}

ssize_t queue_rq_affinity_show(struct request_queue *q, char *page)
{
    bool set = queue_flag_test(q, QF_SAME_COMP);
    bool force = queue_flag_test(q, QF_SAME_FORCE);
    return queue_var_show((unsigned long)set << force, page);
}
ssize_t queue_rq_affinity_store(struct request_queue *q, const char *page, size_t count)
{
    unsigned long val;
    ssize_t ret = queue_var_store(&val, page, count);
    if (ret < 0)
        return ret;
    spin_lock_irq(q->queue_lock);
    if (val == 2) {
        queue_flag_set(QF_SAME_COMP, q);
        queue_flag_set(QF_SAME_FORCE, q);
    } else if (val == 1) {
        queue_flag_set(QF_SAME_COMP, q);
        queue_flag_clear(QF_SAME_FORCE, q);
    } else if (val == 0) {
        queue_flag_clear(QF_SAME_COMP, q);
        queue_flag_clear(QF_SAME_FORCE, q);
    }
    spin_unlock_irq(q->queue_lock);
    return ret;
}

#define QUEUE_ENTRY(var, nm, md, sh, st) queue_sysfs_entry var = {{nm, md}, sh, st}
QUEUE_ENTRY(queue_requests_entry, "nr_requests", 0644, queue_requests_show, queue_requests_store);
QUEUE_ENTRY(queue_ra_entry, "read_ahead_kb", 0644, queue_ra_show, queue_ra_store);
QUEUE_ENTRY(queue_max_hw_sectors_entry, "max_hw_sectors_kb", 0444, queue_max_hw_sectors_show, nullptr);
QUEUE_ENTRY(queue_max_sectors_entry, "max_sectors_kb", 0644, queue_max_sectors_show, queue_max_sectors_store);
QUEUE_ENTRY(queue_max_segments_entry, "max_segments", 0444, queue_max_segments_show, nullptr);
QUEUE_ENTRY(queue_max_integrity_segments_entry, "max_integrity_segments", 0444, queue_max_integrity_segments_show,
            nullptr);
QUEUE_ENTRY(queue_max_segment_size_entry, "max_segment_size", 0444, queue_max_segment_size_show, nullptr);
QUEUE_ENTRY(queue_iosched_entry, "scheduler", 0644, elv_iosched_show, elv_iosched_store);
QUEUE_ENTRY(queue_hw_sector_size_entry, "hw_sector_size", 0444, queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_logical_block_size_entry, "logical_block_size", 0444, queue_logical_block_size_show, nullptr);
QUEUE_ENTRY(queue_physical_block_size_entry, "physical_block_size", 0444, queue_physical_block_size_show, nullptr);
QUEUE_ENTRY(queue_io_min_entry, "minimum_io_size", 0444, queue_io_min_show, nullptr);
QUEUE_ENTRY(queue_io_opt_entry, "optimal_io_size", 0444, queue_io_opt_show, nullptr);
QUEUE_ENTRY(queue_discard_granularity_entry, "discard_granularity", 0444, queue_discard_granularity_show, nullptr);
QUEUE_ENTRY(queue_discard_max_entry, "discard_max_bytes", 0444, queue_discard_max_show, nullptr);
QUEUE_ENTRY(queue_discard_zeroes_data_entry, "discard_zeroes_data", 0444, queue_discard_zeroes_data_show, nullptr);
QUEUE_ENTRY(queue_write_same_max_entry, "write_same_max_bytes", 0444, queue_write_same_max_show, nullptr);
QUEUE_ENTRY(queue_nonrot_entry, "rotational", 0644, queue_show_nonrot, queue_store_nonrot);
QUEUE_ENTRY(queue_nomerges_entry, "nomerges", 0644, queue_nomerges_show, queue_nomerges_store);
QUEUE_ENTRY(queue_rq_affinity_entry, "rq_affinity", 0644, queue_rq_affinity_show, queue_rq_affinity_store);
QUEUE_ENTRY(queue_iostats_entry, "iostats", 0644, queue_show_iostats, queue_store_iostats);
QUEUE_ENTRY(queue_random_entry, "add_random", 0644, queue_show_random, queue_store_random);
#undef QUEUE_ENTRY

ssize_t queue_attr_show(struct kobject *kobj, struct attribute *attr, char *page)
{
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);
    if (!entry->show)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res;
    if (blk_queue_dying(q))
        res = -ENOENT;
    else
        res = entry->show(q, page);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

ssize_t queue_attr_store(struct kobject *kobj, struct attribute *attr, const char *page, size_t length)
{
    auto *entry = container_of(attr, struct queue_sysfs_entry, attr);
    struct request_queue *q = container_of(kobj, struct request_queue, kobj);
    if (!entry->store)
        return -EIO;
    mutex_lock(&q->sysfs_lock);
    ssize_t res;
    if (blk_queue_dying(q))
        res = -ENOENT;
    else
        res = entry->store(q, page, length);
    mutex_unlock(&q->sysfs_lock);
    return res;
}

} // namespace

extern "C" {

struct attribute *queue_default_attrs[] = {
    &queue_requests_entry.attr,
    &queue_ra_entry.attr,
    &queue_max_hw_sectors_entry.attr,
    &queue_max_sectors_entry.attr,
    &queue_max_segments_entry.attr,
    &queue_max_integrity_segments_entry.attr,
    &queue_max_segment_size_entry.attr,
    &queue_iosched_entry.attr,
    &queue_hw_sector_size_entry.attr,
    &queue_logical_block_size_entry.attr,
    &queue_physical_block_size_entry.attr,
    &queue_io_min_entry.attr,
    &queue_io_opt_entry.attr,
    &queue_discard_granularity_entry.attr,
    &queue_discard_max_entry.attr,
    &queue_discard_zeroes_data_entry.attr,
    &queue_write_same_max_entry.attr,
    &queue_nonrot_entry.attr,
    &queue_nomerges_entry.attr,
    &queue_rq_affinity_entry.attr,
    &queue_iostats_entry.attr,
    &queue_random_entry.attr,
    nullptr,
};

const struct sysfs_ops queue_sysfs_ops = {
    .show = queue_attr_show,
    .store = queue_attr_store,
};

int blk_register_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return -ENXIO;
    blk_queue_bypass_end(q);
    queue_flag_set_unlocked(QF_INIT_DONE, q);

    struct device *dev = disk_to_dev(disk);
    int ret = kobject_add(&q->kobj, kobject_get(&dev->kobj), "%s", "queue");
    if (ret < 0) {
        kobject_put(&dev->kobj);
        return ret;
    }
    kobject_uevent(&q->kobj, KOBJ_ADD);
    if (q->mq_ops)
        blk_mq_register_disk(disk);
    if (!q->request_fn)
        return 0;
    ret = elv_register_queue(q);
    if (ret) {
        kobject_uevent(&q->kobj, KOBJ_REMOVE);
        kobject_del(&q->kobj);
        kobject_put(&dev->kobj);
        return ret;
    }
    return 0;
}

void blk_unregister_queue(struct gendisk *disk)
{
    struct request_queue *q = disk->queue;
    if (WARN_ON(!q))
        return;
    if (q->mq_ops)
        blk_mq_unregister_disk(disk);
    if (q->request_fn)
        elv_unregister_queue(q);
    kobject_uevent(&q->kobj, KOBJ_REMOVE);
    kobject_del(&q->kobj);
    kobject_put(&disk_to_dev(disk)->kobj);
}

} // extern "C"
