// Disks, as far as code outside the block layer reads them: the fields
// here are the ones read so far; the block layer's record holds them among
// its own.
#pragma once

#include <tovix/kdev_t.h>
#include <tovix/types.h>

struct timer_rand_state;

struct gendisk {
    // The first device number of the disk's own range.
    int major;
    int first_minor;
    // The disk's timing state for the entropy pools (rand_initialize_disk).
    struct timer_rand_state *random;
};

// The whole disk's device number (major << 20 | minor).
static inline u32 disk_devt(const struct gendisk *disk)
{
    return ((u32)disk->major << MINORBITS) | (u32)disk->first_minor;
}
