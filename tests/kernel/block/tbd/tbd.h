// tbd: the test block driver.  Disks tbd0, tbd1, ... of RAM pages (high
// memory allowed), served straight from make_request ("bio" mode), through
// a request_fn queue ("sq" mode, optionally with legacy tags) or through a
// multiqueue tag set ("mq" mode).
//
// Boot options (prefix "tbd."):
//   nr, size_mb, lbs, pbs      disks, size, logical/physical block size
//   mode=bio|sq|mq
//   image=PATH                 a file of the initial root filesystem copied
//                              into disk 0 before it is registered
//   max_sectors, max_segments, max_segment_size   request limits (0: the
//                              block layer's defaults)
//   sq_tags=N                  sq mode: legacy tags of depth N (0: none)
//   hw_queues=1..4, queue_depth=2..., reserved_tags   mq mode
//   completion=inline|softirq|timer|hold   (hold from the boot holds the
//                              partition scan's reads as well: a test
//                              sets it on a disk once that is done)
//   slow_us=N                  each request completes N microseconds
//                              later from a timer (implies completion=timer)
//   timeout_ms=N               request time-out (0: none in sq mode, the
//                              multiqueue default in mq mode)
//   wcache=0|1, fua=0|1        a volatile write cache (and whether the
//                              device honours FUA writes)
//   fail=RULE[,RULE...]        fault rules, RULE = DISK:SPEC (below)
//   ivshmem=1                  disk 0 keeps its bytes in BAR 2 of the first
//                              ivshmem-plain device (1af4:1110), as large
//                              as the BAR; they outlive the machine
//   rpm_ms=N                   sq mode: disk 0 runtime-suspends after N ms
//                              idle (autosuspend); a request resumes it
//
// A fault SPEC is START-END:DIR[:COUNT[:KIND[:NTH]]]
//   START-END  inclusive disk sectors, or "*" for the whole disk
//   DIR        r, w, rw, f (flush requests) or a (all)
//   COUNT      how often the rule fires; 0 or absent: always
//   KIND       eio (default): the sectors START-END of the request (in
//                whole logical blocks) fail with -EIO, those before and
//                after succeed (the request ends with -EIO only when the
//                failure reaches its end);
//              short: the sectors before START (at least one block)
//                complete, the rest goes back to the queue;
//              lost: the request is never completed (its time-out ends it);
//              busy: the device refuses the request for now (sq: requeued
//                and the queue stopped briefly; mq: BLK_MQ_RQ_QUEUE_BUSY)
//   NTH        the rule first fires on its NTH matching request (1: the
//              first, the default)
// In bio mode a rule applies to each bio: any kind fails the whole bio
// with -EIO (after writing the part before START).
//
// Debugfs, /sys/kernel/debug/tbd/tbdN/:
//   log         read: the operation log, one line per request
//               "SEQ OP SECTOR COUNT FLAGS(hex) CPU HWQ TAG SEGMENTS";
//               write anything: clear it
//   fail        read: the rules; write a SPEC to add one, "clear" to drop all
//   completion  read/write inline|softirq|timer|hold
//   slow_us     read/write
//   held        read: "COUNT" then "SECTOR SECTORS" per held request
//   release     write "all [ERR]" or "one [ERR [BYTES]]" (ERR a positive
//               errno, 0 for success; BYTES 0 for the whole request)
//   power_cut   write anything: drop what the write cache holds
//   prep        sq mode: read "START-END ANSWER COUNT" then the calls,
//               kills and deferrals; write "START-END ok|kill|defer
//               [COUNT]" (START-END as in a fault rule) or "clear"
//   stats       read: counters
//
// Test suites reach the disks through tbd_get and may make more with
// tbd_create.  Every driver entry point counts its calls, and a disk that
// has been cleaned up counts any later call as a fault.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct gendisk;
struct request_queue;
struct request;
struct page;
struct dentry;

enum class tbd_mode { bio, sq, mq };
enum class tbd_completion { inline_done, softirq, timer, hold };

struct tbd_params {
    unsigned long size_mb;
    unsigned int lbs;
    unsigned int pbs;
    tbd_mode mode;
    int minors; // partition numbers of the disk's own range
    int flags;  // disk flags the driver sets before registering
    // Request limits; 0 keeps the block layer's default.
    unsigned int max_sectors;
    unsigned int max_segments;
    unsigned int max_segment_size;
    unsigned int sq_tags; // legacy tag depth in sq mode, 0: untagged
    unsigned int hw_queues;
    unsigned int queue_depth;
    unsigned int reserved_tags;
    tbd_completion completion;
    unsigned int slow_us;
    unsigned int timeout_ms;
    bool wcache;
    bool fua;
};

enum tbd_op : u8 { TBD_OP_READ, TBD_OP_WRITE, TBD_OP_FLUSH, TBD_OP_DISCARD, TBD_OP_OTHER };

// One operation as the device saw it (a request, or a bio in bio mode).
struct tbd_log_entry {
    u32 seq;
    enum tbd_op op;
    u64 sector;
    u32 count; // sectors
    u64 flags; // cmd_flags (bi_rw in bio mode)
    int cpu;
    int hwq;
    int tag;
    int segments;
};

enum class tbd_fault_kind { eio, short_done, lost, busy };

enum : unsigned int { TBD_DIR_READ = 1, TBD_DIR_WRITE = 2, TBD_DIR_FLUSH = 4 };

struct tbd_fault {
    u64 start, end; // inclusive disk sectors
    unsigned int dir;
    tbd_fault_kind kind;
    int count; // times left, <= 0: unlimited
    unsigned int skip; // matching requests still to let through first
};

constexpr int TBD_LOG_SIZE = 512;
constexpr int TBD_MAX_FAULTS = 8;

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

    // Requests the driver holds (held, lost or waiting on the slow
    // timer), linked through their ipi_list; rq_lock (interrupts off).
    spinlock_t rq_lock;
    struct list_head held;
    struct list_head lost;
    struct list_head slow;
    int nheld;
    tbd_completion completion;
    unsigned int slow_us;
    struct timer_list slow_timer;
    struct timer_list restart_timer; // after BUSY
    int timeout_answer;              // blk_eh_timer_return for held/lost requests
    void *tag_set;                   // mq mode

    // The volatile write cache: durable[] is what survives a power cut;
    // dirty marks pages written since the last flush.  wc_lock.
    spinlock_t wc_lock;
    struct page **durable;
    u32 *dirty; // bitmap_word

    spinlock_t fault_lock;
    struct tbd_fault faults[TBD_MAX_FAULTS];
    int nfaults;

    spinlock_t log_lock;
    struct tbd_log_entry log[TBD_LOG_SIZE];
    u32 log_seq;   // entries ever written
    u32 log_first; // seq of the oldest entry kept (after a clear)

    atomic_t flushes, power_cuts, lost_count, busy_count, errors, timeouts;
    struct dentry *debug_dir;
    // SCSI, integrity and special operations
    void *phys_base;             // storage mapped from tbd.phys, or null
    struct tbd_tuple *tuples;    // protection records, one per logical block
    spinlock_t ops_lock;         // guards the media and capacity state below
    unsigned int pending_events; // disk events not yet cleared
    sector_t next_capacity;      // applied by revalidation; 0: the storage's
    bool rw_page;                // synchronous page I/O offered
    atomic_t rw_pages;           // rw_page calls that moved a page
    atomic_t scsi_commands;      // pass-through commands run
    // Request preparation (sq mode): prep_rq_fn answers prep_answer for a
    // request starting in [prep_start, prep_end], prep_count times
    // (<= 0: always), PREP_OK for every other one.  Queue lock.
    int prep_answer;
    u64 prep_start, prep_end;
    int prep_count;
    bool prep_deferred; // a deferral since the last queue run: retry later
    atomic_t prep_calls, prep_kills, prep_defers;
    // Observers of what reaches the device, or null (tbd_set_observers).
    void (*bio_observer)(void *data, struct bio *bio);
    void (*command_observer)(void *data, struct request *rq);
    void *observer_data;
};

extern "C" {
// Disk i made at start-up, or null.
struct tbd_device *tbd_get(int index);
// A new disk with these parameters (index = the next free one), registered
// with add_disk; null on failure.
struct tbd_device *tbd_create(const struct tbd_params *params);
// Unregisters the disk (del_gendisk), cleans its queue up and drops it.
// Held and lost requests are ended with -EIO first.
void tbd_destroy(struct tbd_device *dev);
// The parameters the boot options gave.
struct tbd_params tbd_default_params(void);
// Calls that reached a driver after its clean-up (all disks).
int tbd_late_calls(void);
// Copies len bytes at byte offset off of the disk's storage out or in.
void tbd_copy_out(struct tbd_device *dev, u64 off, void *buf, size_t len);
void tbd_copy_in(struct tbd_device *dev, u64 off, const void *buf, size_t len);
// Copies the file at path (as much as the disk holds) to the disk's start,
// as tbd.image does for disk 0 at boot; 0 or the open or read error.
int tbd_load_image(struct tbd_device *dev, const char *path);

// Completion mode of later requests.
void tbd_set_completion(struct tbd_device *dev, tbd_completion mode, unsigned int slow_us);
// Held requests: how many, and up to max of them (oldest first).
int tbd_held_count(struct tbd_device *dev);
int tbd_held_list(struct tbd_device *dev, struct request **out, int max);
// Completes bytes (0: all that is left) of the oldest held request with
// error (0 or -errno); a request with bytes left stays held at the head.
// False when nothing was held.
bool tbd_release_one(struct tbd_device *dev, int error, unsigned int bytes);
// Completes every held request with error; returns how many.
int tbd_release_all(struct tbd_device *dev, int error);
// Requests lost so far and still unanswered.
int tbd_lost_count(struct tbd_device *dev);
// What the time-out handler answers for a held or lost request
// (BLK_EH_HANDLED by default: it is ended with -EIO).
void tbd_set_timeout_answer(struct tbd_device *dev, int answer);

// Fault rules: parse a SPEC (see above) into *f (0 or -EINVAL); add one
// (0, -ENOSPC); drop all.
int tbd_fault_parse(const char *spec, struct tbd_fault *f);
int tbd_fault_add(struct tbd_device *dev, const struct tbd_fault *f);
void tbd_fault_clear(struct tbd_device *dev);

// The operation log: copies up to max entries, oldest first, and returns
// how many; clear starts it afresh.
int tbd_log_get(struct tbd_device *dev, struct tbd_log_entry *out, int max);
void tbd_log_clear(struct tbd_device *dev);

// The write cache: drop every write not yet made durable (the storage
// reverts to the durable copy); pages still not durable.
void tbd_power_cut(struct tbd_device *dev);
unsigned long tbd_cache_dirty(struct tbd_device *dev);

// Request preparation (sq mode).  A deferred request waits at the head of
// the queue and is tried again a few milliseconds later; a killed one ends
// with -EIO without reaching the device.  Setting a rule runs the queue,
// so a request deferred for good goes once the rule allows it.
void tbd_set_prep(struct tbd_device *dev, u64 start, u64 end, int answer, int count);
// Gives every held request back to the queue and runs it; returns how
// many.  sq mode: blk_requeue_request, the oldest ending up first again;
// mq mode: the requeue list, which promises no order.
int tbd_requeue_held(struct tbd_device *dev);
// Stops or starts the queue (sq mode: blk_stop_queue / blk_start_queue;
// mq mode: every hardware queue).
void tbd_stop_queue(struct tbd_device *dev);
void tbd_start_queue(struct tbd_device *dev);

// Observers for suites that check what the device is handed: bio_fn sees
// every bio of a file-system request (or of bio mode) before its data
// moves, cmd_fn every pass-through command before it runs.  In sq mode
// they run under the queue lock; they must not sleep.
void tbd_set_observers(struct tbd_device *dev, void (*bio_fn)(void *data, struct bio *bio),
                       void (*cmd_fn)(void *data, struct request *rq), void *data);

// SCSI, integrity and special operations
// Boot option tbd.phys=START,SIZE: disk 0 made at start-up keeps its data
// in that physical range (set aside with memmap=SIZE$START), mapped
// cacheable; its size is the range's; no write cache.  Request-based
// disks take SCSI commands (SG_IO, bsg) and have a bsg device; every disk
// takes discard (it zeroes), write-same and zero-out.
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
