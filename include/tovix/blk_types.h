// The block layer's basic records: a segment (`bio_vec`), a position in a
// segment vector (`bvec_iter`), one block I/O in flight (`bio`), the flag
// bits of bios and requests, and the block device a bio is aimed at.
//
// A bio's `bi_rw` and a request's `cmd_flags` share one numbering of the
// request flag bits; a bio keeps only the low 16 of them and carries its
// I/O priority in the top 16 bits of `bi_rw`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/types.h>
#include <tovix/uio.h>

struct bio;
struct bio_set;
struct block_device;
struct cgroup_subsys_state;
struct gendisk;
struct hd_struct;
struct inode;
struct io_context;
struct page;
struct request_queue;
struct super_block;
struct bio_integrity_payload;

typedef void(bio_end_io_t)(struct bio *, int);

#include <tovix/bvec.h>
static_assert(sizeof(struct bio_vec) == 12);

struct bvec_iter {
    sector_t bi_sector;          // device address of the next byte, in sectors
    unsigned int bi_size;        // bytes left
    unsigned int bi_idx;         // current vector entry
    unsigned int bi_bvec_done;   // bytes of that entry already consumed
};

struct bio {
    struct bio *bi_next;
    struct block_device *bi_bdev;
    unsigned long bi_flags;
    unsigned long bi_rw;
    struct bvec_iter bi_iter;
    unsigned int bi_phys_segments;
    unsigned int bi_seg_front_size;
    unsigned int bi_seg_back_size;
    atomic_t bi_remaining;
    bio_end_io_t *bi_end_io;
    void *bi_private;
    struct io_context *bi_ioc;
    struct cgroup_subsys_state *bi_css;
    struct bio_integrity_payload *bi_integrity;
    unsigned short bi_vcnt;
    // Everything above is cleared by bio_reset; the rest survives it.
    unsigned short bi_max_vecs;
    atomic_t bi_cnt;
    struct bio_vec *bi_io_vec;
    struct bio_set *bi_pool;
    struct bio_vec bi_inline_vecs[];
};

// Bytes of a bio that bio_reset clears.
#define BIO_RESET_BYTES __builtin_offsetof(struct bio, bi_max_vecs)

// bi_flags bits.
enum {
    BIO_F_UPTODATE = 0,
    BIO_F_EOF = 2,
    BIO_F_SEG_VALID = 3,
    BIO_F_CLONED = 4,
    BIO_F_BOUNCED = 5,
    BIO_F_USER_MAPPED = 6,
    BIO_F_EOPNOTSUPP = 7,
    BIO_F_NULL_MAPPED = 8,
    BIO_F_THROTTLED = 9, // already charged to its group's limits
    BIO_F_QUIET = 10,
    BIO_F_OWNS_VEC = 13,
};
// Bits from here up survive bio_reset: the owns-vector bit and the class index.
constexpr unsigned int BIO_RESET_BITS = 13;
constexpr unsigned int BVEC_POOL_BITS = 4;
constexpr unsigned int BIO_POOL_OFFSET = 32 - BVEC_POOL_BITS;
constexpr unsigned long BIO_POOL_NONE = 15;
constexpr unsigned long BIO_POOL_MASK = 1ul << BIO_POOL_OFFSET;

static inline unsigned long BIO_POOL_IDX(const struct bio *bio) { return bio->bi_flags >> BIO_POOL_OFFSET; }
static inline bool bio_flagged(const struct bio *bio, unsigned int bit) { return (bio->bi_flags & (1ul << bit)) != 0; }
static inline void bio_set_flag(struct bio *bio, unsigned int bit) { bio->bi_flags |= 1ul << bit; }
static inline void bio_clear_flag(struct bio *bio, unsigned int bit) { bio->bi_flags &= ~(1ul << bit); }

// Request flag bits (`cmd_flags`; the low 16 also in a bio's `bi_rw`).
enum rq_flag_bits {
    __REQ_WRITE,
    __REQ_FAILFAST_DEV,
    __REQ_FAILFAST_TRANSPORT,
    __REQ_FAILFAST_DRIVER,
    __REQ_SYNC,
    __REQ_META,
    __REQ_PRIO,
    __REQ_DISCARD,
    __REQ_SECURE,
    __REQ_WRITE_SAME,
    __REQ_NOIDLE,
    __REQ_FUA,
    __REQ_FLUSH,
    __REQ_RAHEAD,
    __REQ_THROTTLED,
    __REQ_SORTED,
    __REQ_SOFTBARRIER,
    __REQ_NOMERGE,
    __REQ_STARTED,
    __REQ_DONTPREP,
    __REQ_QUEUED,
    __REQ_ELVPRIV,
    __REQ_FAILED,
    __REQ_QUIET,
    __REQ_PREEMPT,
    __REQ_ALLOCED,
    __REQ_COPY_USER,
    __REQ_FLUSH_SEQ,
    __REQ_IO_STAT,
    __REQ_MIXED_MERGE,
    __REQ_KERNEL,
    __REQ_PM,
    __REQ_END,
    __REQ_HASHED,
    __REQ_MQ_INFLIGHT,
    __REQ_NR_BITS,
};
static_assert(__REQ_PM == 31 && __REQ_NR_BITS == 35);

#define REQ_BIT(b) (1ull << (b))
constexpr u64 REQ_WRITE = REQ_BIT(__REQ_WRITE);
constexpr u64 REQ_FAILFAST_DEV = REQ_BIT(__REQ_FAILFAST_DEV);
constexpr u64 REQ_FAILFAST_TRANSPORT = REQ_BIT(__REQ_FAILFAST_TRANSPORT);
constexpr u64 REQ_FAILFAST_DRIVER = REQ_BIT(__REQ_FAILFAST_DRIVER);
constexpr u64 REQ_SYNC = REQ_BIT(__REQ_SYNC);
constexpr u64 REQ_META = REQ_BIT(__REQ_META);
constexpr u64 REQ_PRIO = REQ_BIT(__REQ_PRIO);
constexpr u64 REQ_DISCARD = REQ_BIT(__REQ_DISCARD);
constexpr u64 REQ_SECURE = REQ_BIT(__REQ_SECURE);
constexpr u64 REQ_WRITE_SAME = REQ_BIT(__REQ_WRITE_SAME);
constexpr u64 REQ_NOIDLE = REQ_BIT(__REQ_NOIDLE);
constexpr u64 REQ_FUA = REQ_BIT(__REQ_FUA);
constexpr u64 REQ_FLUSH = REQ_BIT(__REQ_FLUSH);
constexpr u64 REQ_RAHEAD = REQ_BIT(__REQ_RAHEAD);
constexpr u64 REQ_THROTTLED = REQ_BIT(__REQ_THROTTLED);
constexpr u64 REQ_SORTED = REQ_BIT(__REQ_SORTED);
constexpr u64 REQ_SOFTBARRIER = REQ_BIT(__REQ_SOFTBARRIER);
constexpr u64 REQ_NOMERGE = REQ_BIT(__REQ_NOMERGE);
constexpr u64 REQ_STARTED = REQ_BIT(__REQ_STARTED);
constexpr u64 REQ_DONTPREP = REQ_BIT(__REQ_DONTPREP);
constexpr u64 REQ_QUEUED = REQ_BIT(__REQ_QUEUED);
constexpr u64 REQ_ELVPRIV = REQ_BIT(__REQ_ELVPRIV);
constexpr u64 REQ_FAILED = REQ_BIT(__REQ_FAILED);
constexpr u64 REQ_QUIET = REQ_BIT(__REQ_QUIET);
constexpr u64 REQ_PREEMPT = REQ_BIT(__REQ_PREEMPT);
constexpr u64 REQ_ALLOCED = REQ_BIT(__REQ_ALLOCED);
constexpr u64 REQ_COPY_USER = REQ_BIT(__REQ_COPY_USER);
constexpr u64 REQ_FLUSH_SEQ = REQ_BIT(__REQ_FLUSH_SEQ);
constexpr u64 REQ_IO_STAT = REQ_BIT(__REQ_IO_STAT);
constexpr u64 REQ_MIXED_MERGE = REQ_BIT(__REQ_MIXED_MERGE);
constexpr u64 REQ_KERNEL = REQ_BIT(__REQ_KERNEL);
constexpr u64 REQ_PM = REQ_BIT(__REQ_PM);
constexpr u64 REQ_END = REQ_BIT(__REQ_END);
constexpr u64 REQ_HASHED = REQ_BIT(__REQ_HASHED);
constexpr u64 REQ_MQ_INFLIGHT = REQ_BIT(__REQ_MQ_INFLIGHT);

constexpr u64 REQ_FAILFAST_MASK = REQ_FAILFAST_DEV | REQ_FAILFAST_TRANSPORT | REQ_FAILFAST_DRIVER;
// The bits a bio hands to its request, and a clone to its copy (0-12).
constexpr u64 REQ_COMMON_MASK = (1ull << (__REQ_FLUSH + 1)) - 1;
constexpr u64 REQ_CLONE_MASK = REQ_COMMON_MASK;
constexpr u64 REQ_NOMERGE_FLAGS = REQ_NOMERGE | REQ_STARTED | REQ_SOFTBARRIER | REQ_FLUSH | REQ_FUA;
static_assert(REQ_COMMON_MASK == 0x1fff);

// Read and write (READ, WRITE from uio.h) are the low bit of bi_rw.
constexpr int READA = 2; // read-ahead: a read that may be dropped
constexpr int RW_MASK = 1;
constexpr int READ_SYNC = (int)(REQ_SYNC | REQ_NOIDLE);
constexpr int WRITE_SYNC = (int)(WRITE | REQ_SYNC | REQ_NOIDLE);

// Sectors count 512-byte units whatever the device's block size.
constexpr unsigned int SECTOR_SHIFT = 9;
constexpr unsigned int SECTOR_SIZE = 1u << SECTOR_SHIFT;

// The device a bio is aimed at: a whole disk or one of its partitions.
struct block_device {
    dev_t bd_dev;
    int bd_openers;
    struct inode *bd_inode;
    struct super_block *bd_super;
    struct mutex bd_mutex;
    struct list_head bd_inodes;
    void *bd_claiming;
    void *bd_holder;
    int bd_holders;
    bool bd_write_holder;
    struct list_head bd_holder_disks;
    struct block_device *bd_contains;
    unsigned int bd_block_size;
    struct hd_struct *bd_part;
    unsigned int bd_part_count;
    int bd_invalidated;
    struct gendisk *bd_disk;
    struct request_queue *bd_queue;
    struct list_head bd_list;
    unsigned long bd_private;
    int bd_fsfreeze_count;
    struct mutex bd_fsfreeze_mutex;
};
