// tbd: the test block driver.  Disks tbd0, tbd1, ... of RAM pages (high
// memory allowed), served either straight from make_request ("bio" mode)
// or through a request_fn queue ("sq" mode).  Boot options (prefix "tbd."):
// nr, size_mb, lbs, pbs, mode=bio|sq, image=PATH (a file of the initial
// root filesystem copied into disk 0 before it is registered).
//
// Test suites reach the disks through tbd_get and may make more with
// tbd_create.  Every driver entry point counts its calls, and a disk that
// has been cleaned up counts any later call as a fault.
#pragma once

#include <tovix/atomic.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct gendisk;
struct request_queue;
struct page;

enum class tbd_mode { bio, sq };

struct tbd_params {
    unsigned long size_mb;
    unsigned int lbs;
    unsigned int pbs;
    tbd_mode mode;
    int minors; // partition numbers of the disk's own range
    int flags;  // disk flags the driver sets before registering
};

struct tbd_device {
    int index;
    struct tbd_params params;
    struct gendisk *disk;
    struct request_queue *q;
    spinlock_t lock; // the queue lock in sq mode; guards nothing else
    struct page **pages;
    unsigned long nr_pages;
    // Calls of the driver's entry points.
    atomic_t opens;
    atomic_t releases;
    atomic_t transfers;
    atomic_t getgeos;
    // Set once the disk is gone; any later call counts in late_calls.
    bool cleaned_up;
    // SCSI, integrity and special operations
    void *phys_base;             // storage mapped from tbd.phys, or null
    struct tbd_tuple *tuples;    // protection records, one per logical block
    spinlock_t ops_lock;         // guards the media and capacity state below
    unsigned int pending_events; // disk events not yet cleared
    sector_t next_capacity;      // applied by revalidation; 0: the storage's
    bool rw_page;                // synchronous page I/O offered
    atomic_t rw_pages;           // rw_page calls that moved a page
    atomic_t scsi_commands;      // pass-through commands run
};

extern "C" {
// Disk i made at start-up, or null.
struct tbd_device *tbd_get(int index);
// A new disk with these parameters (index = the next free one), registered
// with add_disk; null on failure.
struct tbd_device *tbd_create(const struct tbd_params *params);
// Unregisters the disk (del_gendisk), cleans its queue up and drops it.
void tbd_destroy(struct tbd_device *dev);
// The parameters the boot options gave.
struct tbd_params tbd_default_params(void);
// Calls that reached a driver after its clean-up (all disks).
int tbd_late_calls(void);
// Copies len bytes at byte offset off of the disk's storage out or in.
void tbd_copy_out(struct tbd_device *dev, u64 off, void *buf, size_t len);
void tbd_copy_in(struct tbd_device *dev, u64 off, const void *buf, size_t len);

// SCSI, integrity and special operations
// Protection records (a tuple of sector number and data sum per 512-byte
// block) for the disk: 0, -EINVAL for other block sizes, -ENOMEM.  The
// records start out matching the stored data.
int tbd_integrity_register(struct tbd_device *dev);
void tbd_integrity_unregister(struct tbd_device *dev);
// Damages the stored record of one block, as a failing medium would.
void tbd_integrity_corrupt(struct tbd_device *dev, sector_t sector);
// The capacity the next revalidation gives the disk (at most the storage):
// 0, or -EINVAL.
int tbd_change_capacity(struct tbd_device *dev, sector_t sectors);
// A new medium: check_events reports a media change until it is cleared.
void tbd_change_media(struct tbd_device *dev);
// Offers (or withdraws) synchronous page I/O through rw_page.
void tbd_set_rw_page(struct tbd_device *dev, bool on);
}
