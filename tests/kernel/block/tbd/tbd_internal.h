// The test block driver's entry points beyond plain reads and writes:
// SCSI commands of pass-through requests, protection records, range
// operations (discard, write-same), synchronous page I/O, media and
// capacity changes and storage in a reserved physical range.  tbd.cpp calls
// these at a few fixed places; everything else about them lives in
// tbd_scsi.cpp, tbd_integrity.cpp and tbd_ops.cpp.
#pragma once

#include "tbd.h"

#include <tovix/blk_types.h>
#include <tovix/genhd.h>

struct bio;
struct block_device;
struct request;

// What tbd_ops_bio answers for a bio whose data the caller must still move.
constexpr int TBD_OPS_MOVE_DATA = 1;

// Storage in the physical range of the boot option tbd.phys (disk 0 made
// at start-up only): 1 when the range now backs dev (nr_pages set, no
// pages), 0 when it does not apply, a negative error when it should but
// cannot be mapped.
int tbd_phys_setup(struct tbd_device *dev);
// Copies between a buffer and the storage when the storage is the
// physical range; false when it is not (pages back the disk).
bool tbd_phys_copy(struct tbd_device *dev, u64 off, char *buf, size_t len, bool to_disk);
void tbd_phys_free(struct tbd_device *dev);

// Before add_disk: queue limits of the range operations, media events,
// capacity of a physical range.
void tbd_ops_setup(struct tbd_device *dev);
// After add_disk: the bsg device of a request-based queue.
void tbd_ops_added(struct tbd_device *dev);
// Before del_gendisk: undoes both (protection profile included).
void tbd_ops_teardown(struct tbd_device *dev);

// Called for every bio after its range was checked: discard and write-same
// bios are carried out here (result 0 or an error); for a data bio the
// protection records are stored or returned and TBD_OPS_MOVE_DATA tells
// the caller to copy the data as usual.
int tbd_ops_bio(struct tbd_device *dev, struct bio *bio);

// A request that is not a file-system request (a pass-through command):
// runs its CDB, sets errors, sense and residual count, and returns the
// error to end the request with.  Works on the request alone, whatever
// queue it came through.  rq->errors then holds the SCSI status the
// submitter reads back: a completion path must end the request with the
// returned error and leave rq->errors as it is.
int tbd_scsi_execute(struct tbd_device *dev, struct request *rq);

// Makes every completed write durable (the write cache's flush).
void tbd_flush_cache(struct tbd_device *dev);

// Entries of the driver's block_device_operations.
int tbd_scsi_ioctl(struct block_device *bdev, fmode_t mode, unsigned int cmd, unsigned long arg);
int tbd_rw_page(struct block_device *bdev, sector_t sector, struct page *page, int rw);
unsigned int tbd_check_events(struct gendisk *disk, unsigned int clearing);
int tbd_revalidate_disk(struct gendisk *disk);

// Protection records (tbd_integrity.cpp), used by tbd_ops.cpp and
// tbd_scsi.cpp.  Stores or returns the records a data bio carries; writes
// without records get the ones the disk computes itself.
void tbd_integrity_bio(struct tbd_device *dev, struct bio *bio);
// Recomputes the records of logical blocks [first, first + count) from the
// stored data, after the disk itself changed it.
void tbd_integrity_refresh(struct tbd_device *dev, u64 first, u64 count);
void tbd_integrity_teardown(struct tbd_device *dev);
