// Disks, as far as code outside the block layer reads them: the fields
// here are the ones read so far; the block layer's record holds them among
// its own.
#pragma once

#include <tovix/atomic.h>
#include <tovix/kdev_t.h>
#include <tovix/types.h>

struct timer_rand_state;
struct request_queue;
struct blk_integrity;

// A disk's I/O statistics, per processor; index 0 read, 1 write.
struct disk_stats {
    unsigned long sectors[2];
    unsigned long ios[2];
    unsigned long merges[2];
    unsigned long ticks[2];
    unsigned long io_ticks;
    unsigned long time_in_queue;
};

// One partition; partition 0 (the whole disk) lives inside its gendisk.
struct hd_struct {
    sector_t start_sect;
    sector_t nr_sects;
    int policy;
    int partno;
    // Accounting: ticks of the last rounding, requests in flight per
    // direction, the per-processor counters, and the reference count that
    // keeps a deleted partition until its last accounted request ends.
    unsigned long stamp;
    atomic_t in_flight[2];
    struct disk_stats *dkstats;
    atomic_t ref;
};

struct gendisk {
    // The first device number of the disk's own range.
    int major;
    int first_minor;
    // The disk's timing state for the entropy pools (rand_initialize_disk).
    struct timer_rand_state *random;
    char disk_name[32];
    // The whole disk as partition 0.
    struct hd_struct part0;
    struct request_queue *queue;
    void *private_data;
    int flags;
    // The disk's protection-record profile (NULL when none is registered).
    struct blk_integrity *integrity;
};

// The whole disk's device number (major << 20 | minor).
static inline u32 disk_devt(const struct gendisk *disk)
{
    return ((u32)disk->major << MINORBITS) | (u32)disk->first_minor;
}
