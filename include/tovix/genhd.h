// Disks and their partitions.
//
// A driver describes each disk by a `gendisk` (alloc_disk, fill in, add_disk,
// del_gendisk, put_disk).  The disk is its own partition 0 (`part0`); the
// other partitions live in `part_tbl`, which readers walk under RCU and
// whose writers (scans, additions, deletions) hold the whole disk's
// `bd_mutex`.  A table only grows: a longer one replaces it and the old one
// is freed after a grace period.  A partition's 64-bit size is read through
// its sequence counter, since it cannot be read in one go here.
//
// Device numbers are 12-bit major, 20-bit minor.  Partitions beyond the
// disk's own range of minors take numbers of the extended major 259.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bdevname.h>
#include <tovix/device.h>
#include <tovix/kdev_t.h>
#include <tovix/kobject.h>
#include <tovix/mutex.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>

struct timer_rand_state;
struct request_queue;
struct block_device;
struct block_device_operations;
struct blk_integrity;
struct seq_file;
struct module;
struct hd_geometry;
struct page;
struct writeback_control;
typedef unsigned int fmode_t;

constexpr int BLOCK_EXT_MAJOR = 259;
constexpr int DISK_MAX_PARTS_EXT = 256;
constexpr int DISK_NAME_LEN = 32;
constexpr int NR_EXT_DEVT = 1 << MINORBITS;

// Disk flags: the "capability" attribute shows the word in hexadecimal.
enum : int {
    GENHD_FL_REMOVABLE = 0x1,
    GENHD_FL_UP = 0x10,
    GENHD_FL_SUPPRESS_PARTITION_INFO = 0x20,
    GENHD_FL_EXT_DEVT = 0x40,
    GENHD_FL_NATIVE_CAPACITY = 0x80,
    GENHD_FL_BLOCK_EVENTS_ON_EXCL_WRITE = 0x100,
    GENHD_FL_NO_PART_SCAN = 0x200,
};

// Event bits a driver can detect.
enum : unsigned {
    DISK_EVENT_MEDIA_CHANGE = 0x1,
    DISK_EVENT_EJECT_REQUEST = 0x2,
};

// A disk's I/O statistics, per processor; index 0 read, 1 write.
struct disk_stats {
    unsigned long sectors[2];
    unsigned long ios[2];
    unsigned long merges[2];
    unsigned long ticks[2];
    unsigned long io_ticks;
    unsigned long time_in_queue;
};

// The same record the partition parsers fill in (block/partitions/check.h).
struct partition_meta_info;

// One partition; partition 0 (the whole disk) lives inside its gendisk.
struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    seqcount_t nr_sects_seq;
    sector_t alignment_offset;
    unsigned int discard_alignment;
    struct device __dev;
    struct kobject *holder_dir;
    int policy;
    int partno;
    struct partition_meta_info *info;
    // Accounting: ticks of the last rounding, requests in flight per
    // direction, the per-processor counters, and the reference count that
    // keeps a deleted partition until its last accounted request ends.
    unsigned long stamp;
    atomic_t in_flight[2];
    struct disk_stats *dkstats;
    atomic_t ref;
    struct rcu_head callback_head;
};

struct disk_part_tbl {
    struct rcu_head callback_head;
    int len;
    struct hd_struct *last_lookup;
    struct hd_struct *part[];
};

struct disk_events;

struct gendisk {
    // The first device number of the disk's own range.
    int major;
    int first_minor;
    int minors;
    char disk_name[DISK_NAME_LEN];
    char *(*devnode)(struct gendisk *gd, umode_t *mode);
    unsigned int events;
    unsigned int async_events;
    struct disk_part_tbl *part_tbl;
    // The whole disk as partition 0.
    struct hd_struct part0;
    const struct block_device_operations *fops;
    struct request_queue *queue;
    void *private_data;
    int flags;
    struct device *driverfs_dev;
    struct kobject *slave_dir;
    // The disk's timing state for the entropy pools (rand_initialize_disk).
    struct timer_rand_state *random;
    atomic_t sync_io;
    struct disk_events *ev;
    struct blk_integrity *integrity;
    int node_id;
};

// The driver's operations, in this order.
struct block_device_operations {
    int (*open)(struct block_device *bdev, fmode_t mode);
    void (*release)(struct gendisk *disk, fmode_t mode);
    int (*rw_page)(struct block_device *bdev, sector_t sector, struct page *page, int rw);
    int (*ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
    int (*compat_ioctl)(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
    long (*direct_access)(struct block_device *bdev, sector_t sector, void **kaddr, unsigned long *pfn, long size);
    unsigned int (*check_events)(struct gendisk *disk, unsigned int clearing);
    int (*media_changed)(struct gendisk *disk);
    void (*unlock_native_capacity)(struct gendisk *disk);
    int (*revalidate_disk)(struct gendisk *disk);
    int (*getgeo)(struct block_device *bdev, struct hd_geometry *geo);
    void (*swap_slot_free_notify)(struct block_device *bdev, unsigned long offset);
    struct module *owner;
};

// Partition iteration flags.
enum : unsigned {
    DISK_PITER_REVERSE = 0x1,
    DISK_PITER_INCL_EMPTY = 0x2,
    DISK_PITER_INCL_PART0 = 0x4,
    DISK_PITER_INCL_EMPTY_PART0 = 0x8,
};

struct disk_part_iter {
    struct gendisk *disk;
    struct hd_struct *part;
    int idx;
    unsigned int flags;
};

extern "C" {
extern struct class_ block_class;
extern struct device_type disk_type;
extern struct device_type part_type;

// ---- block/genhd.cpp
int register_blkdev(unsigned int major, const char *name);
void unregister_blkdev(unsigned int major, const char *name);
void blkdev_show(struct seq_file *seqf, off_t offset);

typedef struct kobject *blk_probe_t(dev_t dev, int *partno, void *data);
typedef int blk_lock_t(dev_t dev, void *data);
void blk_register_region(dev_t devt, unsigned long range, struct module *module, blk_probe_t *probe,
                         blk_lock_t *lock, void *data);
void blk_unregister_region(dev_t devt, unsigned long range);
struct gendisk *get_gendisk(dev_t dev, int *partno);
dev_t blk_lookup_devt(const char *name, int partno);
int blk_alloc_devt(struct hd_struct *part, dev_t *devt);
void blk_free_devt(dev_t devt);

struct gendisk *alloc_disk(int minors);
struct gendisk *alloc_disk_node(int minors, int node_id);
void add_disk(struct gendisk *disk);
void del_gendisk(struct gendisk *disk);
struct kobject *get_disk(struct gendisk *disk);
void put_disk(struct gendisk *disk);

struct hd_struct *disk_get_part(struct gendisk *disk, int partno);
struct block_device *bdget_disk(struct gendisk *disk, int partno);
void disk_part_iter_init(struct disk_part_iter *piter, struct gendisk *disk, unsigned int flags);
struct hd_struct *disk_part_iter_next(struct disk_part_iter *piter);
void disk_part_iter_exit(struct disk_part_iter *piter);
struct hd_struct *disk_map_sector_rcu(struct gendisk *disk, sector_t sector);
int disk_expand_part_tbl(struct gendisk *disk, int partno);

void set_disk_ro(struct gendisk *disk, int flag);
void set_device_ro(struct block_device *bdev, int flag);
int bdev_read_only(struct block_device *bdev);
int invalidate_partition(struct gendisk *disk, int partno);
void printk_all_partitions(void);

void disk_block_events(struct gendisk *disk);
void disk_unblock_events(struct gendisk *disk);
void disk_flush_events(struct gendisk *disk, unsigned int mask);
unsigned int disk_clear_events(struct gendisk *disk, unsigned int mask);

// The statistics line of a partition or disk ("stat").
ssize_t part_stat_show(struct device *dev, struct device_attribute *attr, char *buf);
ssize_t part_inflight_show(struct device *dev, struct device_attribute *attr, char *buf);
// Drops the partition's reference; the last one deletes it for good.
void hd_struct_put_final(struct hd_struct *part);

// ---- block/partition-generic.cpp
char *disk_name(struct gendisk *hd, int partno, char *buf);
const char *bdevname(struct block_device *bdev, char *buf);
const char *__bdevname(dev_t dev, char *buffer);
int rescan_partitions(struct gendisk *disk, struct block_device *bdev);
int invalidate_partitions(struct gendisk *disk, struct block_device *bdev);
struct hd_struct *add_partition(struct gendisk *disk, int partno, sector_t start, sector_t len, int flags,
                                struct partition_meta_info *info);
void delete_partition(struct gendisk *disk, int partno);
}

static inline struct gendisk *part_to_disk(struct hd_struct *part)
{
    if (!part)
        return nullptr;
    struct device *d = &part->__dev;
    if (part->partno)
        d = d->parent;
    return container_of(d, struct gendisk, part0.__dev);
}
static inline struct device *part_to_dev(struct hd_struct *part) { return &part->__dev; }
static inline struct device *disk_to_dev(struct gendisk *disk) { return &disk->part0.__dev; }
static inline struct hd_struct *dev_to_part(struct device *dev) { return container_of(dev, struct hd_struct, __dev); }
static inline struct gendisk *dev_to_disk(struct device *dev) { return part_to_disk(dev_to_part(dev)); }
static inline dev_t part_devt(struct hd_struct *part) { return part->__dev.devt; }

// The whole disk's device number (major << 20 | minor).
static inline u32 disk_devt(const struct gendisk *disk)
{
    return ((u32)disk->major << MINORBITS) | (u32)disk->first_minor;
}

static inline sector_t part_nr_sects_read(struct hd_struct *part)
{
    sector_t n;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&part->nr_sects_seq);
        n = part->nr_sects;
    } while (read_seqcount_retry(&part->nr_sects_seq, seq));
    return n;
}
// The caller excludes other writers (the whole disk's bd_mutex).
static inline void part_nr_sects_write(struct hd_struct *part, sector_t size)
{
    preempt_disable();
    write_seqcount_begin(&part->nr_sects_seq);
    part->nr_sects = size;
    write_seqcount_end(&part->nr_sects_seq);
    preempt_enable();
}

static inline sector_t get_capacity(struct gendisk *disk) { return disk->part0.nr_sects; }
static inline void set_capacity(struct gendisk *disk, sector_t size) { disk->part0.nr_sects = size; }

// Slots of the partition table, slot 0 included.
static inline int disk_max_parts(struct gendisk *disk)
{
    if (disk->flags & GENHD_FL_EXT_DEVT)
        return DISK_MAX_PARTS_EXT;
    return disk->minors;
}
static inline bool disk_part_scan_enabled(struct gendisk *disk)
{
    return disk_max_parts(disk) > 1 && !(disk->flags & GENHD_FL_NO_PART_SCAN);
}
static inline int get_disk_ro(struct gendisk *disk) { return disk->part0.policy; }
