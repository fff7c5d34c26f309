// Request queues and requests: the single-queue request path.
//
// Every block device has a request queue.  Bios enter through
// generic_make_request, which hands them to the queue's make_request_fn;
// a request-based queue gets blk_queue_bio, which merges bios into
// requests (first in the task's plug, then through the elevator) and
// hands requests to the driver's request_fn.  The queue lock (`queue_lock`,
// taken with interrupts off) guards the dispatch list, the request lists
// and their counts, run-time flag changes and every request_fn call; the
// queue's `sysfs_lock` is taken before it.  Drivers complete requests in
// bytes (blk_update_request, blk_end_request and their variants); the
// double-underscore variants expect the queue lock held.
#pragma once

#include <tovix/backing-dev.h>
#include <tovix/bio.h>
#include <tovix/blk_limits.h>
#include <tovix/blk_types.h>
#include <tovix/genhd.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/percpu_counter.h>
#include <tovix/pm.h>
#include <tovix/rbtree.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct blk_mq_ctx;
struct blk_mq_hw_ctx;
struct blk_mq_ops;
struct blk_mq_tag_set;
struct blk_queue_tag;
struct blkcg_gq;
struct blkcg_policy;
struct bsg_job;
struct device;
struct elevator_queue;
struct io_cq;
struct request;
struct request_queue;
struct scatterlist;
struct throtl_data;

enum rq_cmd_type_bits {
    REQ_TYPE_FS = 1,
    REQ_TYPE_BLOCK_PC,
    REQ_TYPE_SENSE,
    REQ_TYPE_PM_SUSPEND,
    REQ_TYPE_PM_RESUME,
    REQ_TYPE_PM_SHUTDOWN,
    REQ_TYPE_SPECIAL,
    REQ_TYPE_ATA_TASKFILE,
    REQ_TYPE_ATA_PC,
};

// request.atomic_flags
enum {
    REQ_ATOM_COMPLETE = 0,
    REQ_ATOM_STARTED = 1,
};

constexpr unsigned int BLK_MAX_CDB = 16;

struct request_list {
    struct request_queue *q;
    struct blkcg_gq *blkg;
    int count[2];
    int starved[2];
    mempool_t *rq_pool;
    wait_queue_head_t wait[2];
    unsigned int flags;
};

typedef void(rq_end_io_fn)(struct request *, int);

struct request {
    struct list_head queuelist;
    union {
        struct call_single_data csd;
        unsigned long fifo_time;
    };
    struct request_queue *q;
    struct blk_mq_ctx *mq_ctx;
    u64 cmd_flags;
    enum rq_cmd_type_bits cmd_type;
    unsigned long atomic_flags;
    int cpu;
    unsigned int __data_len;
    sector_t __sector;
    struct bio *bio;
    struct bio *biotail;
    union {
        struct hlist_node hash;
        struct list_head ipi_list;
    };
    union {
        struct rb_node rb_node;
        void *completion_data;
    };
    union {
        struct {
            struct io_cq *icq;
            void *priv[2];
        } elv;
        struct {
            unsigned int seq;
            struct list_head list;
            rq_end_io_fn *saved_end_io;
        } flush;
    };
    struct gendisk *rq_disk;
    struct hd_struct *part;
    unsigned long start_time;
    struct request_list *rl;
    u64 start_time_ns;
    u64 io_start_time_ns;
    unsigned short nr_phys_segments;
    unsigned short nr_integrity_segments;
    unsigned short ioprio;
    void *special;
    int tag;
    int errors;
    unsigned char __cmd[BLK_MAX_CDB];
    unsigned char *cmd;
    unsigned short cmd_len;
    unsigned int extra_len;
    unsigned int sense_len;
    unsigned int resid_len;
    void *sense;
    unsigned long deadline;
    struct list_head timeout_list;
    unsigned int timeout;
    int retries;
    rq_end_io_fn *end_io;
    void *end_io_data;
    struct request *next_rq;
};

enum blk_eh_timer_return {
    BLK_EH_NOT_HANDLED,
    BLK_EH_HANDLED,
    BLK_EH_RESET_TIMER,
};

// prep_rq_fn results.
enum {
    BLKPREP_OK = 0,
    BLKPREP_KILL = 1,
    BLKPREP_DEFER = 2,
};
constexpr int PREP_OK = BLKPREP_OK;
constexpr int PREP_KILL = BLKPREP_KILL;
constexpr int PREP_DEFER = BLKPREP_DEFER;

typedef void(request_fn_proc)(struct request_queue *q);
typedef void(make_request_fn_t)(struct request_queue *q, struct bio *bio);
typedef int(prep_rq_fn_t)(struct request_queue *, struct request *);
typedef void(unprep_rq_fn_t)(struct request_queue *, struct request *);
typedef int(merge_bvec_fn_t)(struct request_queue *, struct bvec_merge_data *, struct bio_vec *);
typedef void(softirq_done_fn_t)(struct request *);
typedef enum blk_eh_timer_return(rq_timed_out_fn_t)(struct request *);
typedef int(dma_drain_needed_fn_t)(struct request *);
typedef int(lld_busy_fn_t)(struct request_queue *q);
typedef int(bsg_job_fn_t)(struct bsg_job *);

struct request_queue {
    struct list_head queue_head;
    struct request *last_merge;
    struct elevator_queue *elevator;
    int nr_rqs[2];
    int nr_rqs_elvpriv;
    struct request_list root_rl;
    request_fn_proc *request_fn;
    make_request_fn_t *make_request_fn;
    prep_rq_fn_t *prep_rq_fn;
    unprep_rq_fn_t *unprep_rq_fn;
    merge_bvec_fn_t *merge_bvec_fn;
    softirq_done_fn_t *softirq_done_fn;
    rq_timed_out_fn_t *rq_timed_out_fn;
    dma_drain_needed_fn_t *dma_drain_needed;
    lld_busy_fn_t *lld_busy_fn;
    struct blk_mq_ops *mq_ops;
    unsigned int *mq_map;
    struct blk_mq_ctx *queue_ctx;
    unsigned int nr_queues;
    struct blk_mq_hw_ctx **queue_hw_ctx;
    unsigned int nr_hw_queues;
    sector_t end_sector;
    struct request *boundary_rq;
    struct delayed_work delay_work;
    struct backing_dev_info backing_dev_info;
    void *queuedata;
    unsigned long queue_flags;
    int id;
    gfp_t bounce_gfp;
    spinlock_t __queue_lock;
    spinlock_t *queue_lock;
    struct kobject kobj;
    struct kobject mq_kobj;
    struct device *dev;
    int rpm_status;
    unsigned int nr_pending;
    unsigned long nr_requests;
    unsigned int nr_congestion_on;
    unsigned int nr_congestion_off;
    unsigned int nr_batching;
    unsigned int dma_drain_size;
    void *dma_drain_buffer;
    unsigned int dma_pad_mask;
    unsigned int dma_alignment;
    struct blk_queue_tag *queue_tags;
    struct list_head tag_busy_list;
    unsigned int nr_sorted;
    unsigned int in_flight[2];
    unsigned int request_fn_active;
    unsigned int rq_timeout;
    struct timer_list timeout;
    struct list_head timeout_list;
    struct list_head icq_list;
    unsigned long blkcg_pols[1];
    struct blkcg_gq *root_blkg;
    struct list_head blkg_list;
    struct queue_limits limits;
    unsigned int sg_timeout;
    unsigned int sg_reserved_size;
    int node;
    unsigned int flush_flags;
    unsigned int flush_not_queueable : 1;
    unsigned int flush_queue_delayed : 1;
    unsigned int flush_pending_idx : 1;
    unsigned int flush_running_idx : 1;
    unsigned long flush_pending_since;
    struct list_head flush_queue[2];
    struct list_head flush_data_in_flight;
    struct request *flush_rq;
    spinlock_t mq_flush_lock;
    struct list_head requeue_list;
    spinlock_t requeue_lock;
    struct work_struct requeue_work;
    struct mutex sysfs_lock;
    int bypass_depth;
    bsg_job_fn_t *bsg_job_fn;
    int bsg_job_size;
    struct device *bsg_dev;
    struct throtl_data *td;
    struct callback_head callback_head;
    wait_queue_head_t mq_freeze_wq;
    struct percpu_counter mq_usage_counter;
    struct list_head all_q_node;
    struct blk_mq_tag_set *tag_set;
    struct list_head tag_set_list;
};

// queue_flags bits.
enum {
    QF_TAGGED = 1,
    QF_STOPPED = 2,
    QF_DYING = 5,
    QF_BYPASS = 6,
    QF_NOMERGES = 8,
    QF_SAME_COMP = 9,
    QF_STACKABLE = 11,
    QF_NONROT = 12,
    QF_IO_STAT = 13,
    QF_DISCARD = 14,
    QF_NOXMERGES = 15,
    QF_ADD_RANDOM = 16,
    QF_SECDISCARD = 17,
    QF_SAME_FORCE = 18,
    QF_DEAD = 19,
    QF_INIT_DONE = 20,
    QF_NO_SG_MERGE = 21,
    QF_SG_GAPS = 22,
};
constexpr unsigned long QUEUE_FLAG_DEFAULT =
    (1ul << QF_SAME_COMP) | (1ul << QF_STACKABLE) | (1ul << QF_IO_STAT) | (1ul << QF_ADD_RANDOM);

// request_list.flags
constexpr unsigned int BLK_RL_SYNCFULL = 1u << 0;
constexpr unsigned int BLK_RL_ASYNCFULL = 1u << 1;

constexpr unsigned long BLKDEV_MAX_RQ = 128;
constexpr unsigned int BLK_BATCH_REQ = 32;
constexpr unsigned long BLK_BATCH_TIME = 5;       // ticks
constexpr unsigned int BLK_MAX_REQUEST_COUNT = 16; // per queue in a plug
constexpr int BLKDEV_MIN_RQ = 4;
constexpr unsigned int BLK_DRAIN_POLL_MS = 10;
constexpr unsigned int BLK_MAX_DISCARD_SECTORS = 8388607; // UINT_MAX >> 9

// Merge kinds of the merge geometry.
enum {
    ELV_NO_MERGE = 0,
    ELV_FRONT_MERGE = 1,
    ELV_BACK_MERGE = 2,
};
// Insertion points.
enum {
    ELV_INSERT_FRONT = 1,
    ELV_INSERT_BACK = 2,
    ELV_INSERT_SORT = 3,
    ELV_INSERT_REQUEUE = 4,
    ELV_INSERT_FLUSH = 5,
    ELV_INSERT_SORT_MERGE = 6,
};
// elv_may_queue answers.
enum {
    ELV_MQUEUE_MAY = 0,
    ELV_MQUEUE_NO = 1,
    ELV_MQUEUE_MUST = 2,
};

struct blk_plug {
    struct list_head list;
    struct list_head mq_list;
    struct list_head cb_list;
};

struct blk_plug_cb;
typedef void (*blk_plug_cb_fn)(struct blk_plug_cb *, bool);
struct blk_plug_cb {
    struct list_head list;
    blk_plug_cb_fn callback;
    void *data;
};

// ---- Small accessors.
static inline bool queue_flag_test(const struct request_queue *q, unsigned int bit)
{
    return (q->queue_flags & (1ul << bit)) != 0;
}
// Run-time flag changes hold the queue lock.
static inline void queue_flag_set(unsigned int bit, struct request_queue *q) { q->queue_flags |= 1ul << bit; }
static inline void queue_flag_clear(unsigned int bit, struct request_queue *q) { q->queue_flags &= ~(1ul << bit); }
static inline void queue_flag_set_unlocked(unsigned int bit, struct request_queue *q) { q->queue_flags |= 1ul << bit; }
static inline void queue_flag_clear_unlocked(unsigned int bit, struct request_queue *q) { q->queue_flags &= ~(1ul << bit); }
static inline bool blk_queue_dying(const struct request_queue *q) { return queue_flag_test(q, QF_DYING); }
static inline bool blk_queue_dead(const struct request_queue *q) { return queue_flag_test(q, QF_DEAD); }
static inline bool blk_queue_stopped(const struct request_queue *q) { return queue_flag_test(q, QF_STOPPED); }
static inline bool blk_queue_bypass(const struct request_queue *q) { return queue_flag_test(q, QF_BYPASS); }
static inline bool blk_queue_nomerges(const struct request_queue *q) { return queue_flag_test(q, QF_NOMERGES); }
static inline bool blk_queue_io_stat(const struct request_queue *q) { return queue_flag_test(q, QF_IO_STAT); }
static inline bool blk_queue_discard(const struct request_queue *q) { return queue_flag_test(q, QF_DISCARD); }
static inline bool blk_queue_secdiscard(const struct request_queue *q) { return queue_flag_test(q, QF_SECDISCARD); }
static inline bool blk_queue_cluster(const struct request_queue *q) { return q->limits.cluster != 0; }

static inline sector_t blk_rq_pos(const struct request *rq) { return rq->__sector; }
static inline unsigned int blk_rq_bytes(const struct request *rq) { return rq->__data_len; }
static inline unsigned int blk_rq_sectors(const struct request *rq) { return rq->__data_len >> SECTOR_SHIFT; }
static inline int rq_data_dir(const struct request *rq) { return (int)(rq->cmd_flags & 1); }
static inline bool rw_is_sync(u64 rw_flags) { return !(rw_flags & REQ_WRITE) || (rw_flags & REQ_SYNC); }
static inline bool rq_is_sync(const struct request *rq) { return rw_is_sync(rq->cmd_flags); }
static inline bool blk_rq_started(const struct request *rq) { return (rq->cmd_flags & REQ_STARTED) != 0; }
static inline bool blk_fs_request(const struct request *rq) { return rq->cmd_type == REQ_TYPE_FS; }
static inline bool blk_rq_is_passthrough(const struct request *rq) { return rq->cmd_type == REQ_TYPE_BLOCK_PC; }
static inline bool rq_mergeable(const struct request *rq)
{
    return rq->cmd_type == REQ_TYPE_FS && !(rq->cmd_flags & REQ_NOMERGE_FLAGS);
}
static inline unsigned int blk_rq_cur_bytes(const struct request *rq)
{
    return rq->bio ? bio_cur_bytes(rq->bio) : 0;
}
static inline unsigned int blk_rq_cur_sectors(const struct request *rq) { return blk_rq_cur_bytes(rq) >> SECTOR_SHIFT; }
static inline struct request_queue *bdev_get_queue(struct block_device *bdev)
{
    return bdev->bd_disk ? bdev->bd_disk->queue : nullptr;
}
// 512 for a device without a queue, or a queue that never set one.
static inline unsigned short queue_logical_block_size(const struct request_queue *q)
{
    return q && q->limits.logical_block_size ? q->limits.logical_block_size : 512;
}
static inline unsigned short bdev_logical_block_size(struct block_device *bdev)
{
    return queue_logical_block_size(bdev_get_queue(bdev));
}
static inline struct request *rq_entry(struct list_head *l) { return list_entry(l, struct request, queuelist); }
#define __rq_for_each_bio(_bio, rq) for ((_bio) = (rq)->bio; (_bio); (_bio) = (_bio)->bi_next)

extern "C" {
extern struct workqueue_struct *kblockd_workqueue;
extern unsigned long blk_max_low_pfn;
extern unsigned long blk_max_pfn;
extern struct kmem_cache *blk_requestq_cachep;
extern struct kmem_cache *request_cachep;

// ---- Queue life cycle (block/blk-core.cpp).
struct request_queue *blk_alloc_queue(gfp_t gfp_mask);
struct request_queue *blk_alloc_queue_node(gfp_t gfp_mask, int node_id);
struct request_queue *blk_init_queue(request_fn_proc *rfn, spinlock_t *lock);
struct request_queue *blk_init_queue_node(request_fn_proc *rfn, spinlock_t *lock, int node_id);
struct request_queue *blk_init_allocated_queue(struct request_queue *q, request_fn_proc *rfn, spinlock_t *lock);
bool blk_get_queue(struct request_queue *q);
void blk_put_queue(struct request_queue *q);
void blk_cleanup_queue(struct request_queue *q);
void blk_queue_bypass_start(struct request_queue *q);
void blk_queue_bypass_end(struct request_queue *q);
void blk_sync_queue(struct request_queue *q);
int blk_init_rl(struct request_list *rl, struct request_queue *q, gfp_t gfp_mask);
void blk_exit_rl(struct request_list *rl);
int blk_update_nr_requests(struct request_queue *q, unsigned int nr);
struct backing_dev_info *blk_get_backing_dev_info(struct block_device *bdev);
int blk_dev_init(void);
// The queue's sysfs directory under its disk (block/blk-sysfs.cpp).
int blk_register_queue(struct gendisk *disk);
void blk_unregister_queue(struct gendisk *disk);

// ---- Running the queue.
void __blk_run_queue(struct request_queue *q);
void __blk_run_queue_uncond(struct request_queue *q);
void blk_run_queue(struct request_queue *q);
void blk_run_queue_async(struct request_queue *q);
void blk_delay_queue(struct request_queue *q, unsigned long msecs);
void blk_start_queue(struct request_queue *q);
void blk_stop_queue(struct request_queue *q);
bool kblockd_schedule_work(struct work_struct *work);
bool kblockd_schedule_delayed_work(struct delayed_work *dwork, unsigned long delay);
bool kblockd_schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay);
int blk_lld_busy(struct request_queue *q);

// ---- Requests.
struct request *blk_get_request(struct request_queue *q, int rw, gfp_t gfp_mask);
struct request *blk_make_request(struct request_queue *q, struct bio *bio, gfp_t gfp_mask);
void blk_rq_set_block_pc(struct request *rq);
void blk_put_request(struct request *req);
void __blk_put_request(struct request_queue *q, struct request *req);
struct request *blk_peek_request(struct request_queue *q);
void blk_start_request(struct request *req);
struct request *blk_fetch_request(struct request_queue *q);
void blk_requeue_request(struct request_queue *q, struct request *rq);
void blk_rq_init(struct request_queue *q, struct request *rq);
void blk_dequeue_request(struct request *rq);

// ---- Runtime power management.
void blk_pm_runtime_init(struct request_queue *q, struct device *dev);
int blk_pre_runtime_suspend(struct request_queue *q);
void blk_post_runtime_suspend(struct request_queue *q, int err);
void blk_pre_runtime_resume(struct request_queue *q);
void blk_post_runtime_resume(struct request_queue *q, int err);

// ---- Submission and plugging (block/blk-core.cpp).
void blk_queue_bio(struct request_queue *q, struct bio *bio);
void blk_start_plug(struct blk_plug *plug);
void blk_finish_plug(struct blk_plug *plug);
void blk_flush_plug_list(struct blk_plug *plug, bool from_schedule);
struct blk_plug_cb *blk_check_plugged(blk_plug_cb_fn unplug, void *data, int size);
bool blk_attempt_plug_merge(struct request_queue *q, struct bio *bio, unsigned int *request_count);
bool bio_attempt_back_merge(struct request_queue *q, struct request *req, struct bio *bio);
bool bio_attempt_front_merge(struct request_queue *q, struct request *req, struct bio *bio);
void init_request_from_bio(struct request *req, struct bio *bio);
void blk_rq_bio_prep(struct request_queue *q, struct request *rq, struct bio *bio);

// ---- Completion and accounting.
bool blk_update_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
bool blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
void blk_end_request_all(struct request *rq, int error);
bool blk_end_request_cur(struct request *rq, int error);
bool blk_end_request_err(struct request *rq, int error);
bool __blk_end_request(struct request *rq, int error, unsigned int nr_bytes);
bool __blk_end_bidi_request(struct request *rq, int error, unsigned int nr_bytes, unsigned int bidi_bytes);
void __blk_end_request_all(struct request *rq, int error);
bool __blk_end_request_cur(struct request *rq, int error);
bool __blk_end_request_err(struct request *rq, int error);
void blk_finish_request(struct request *req, int error);
void blk_unprep_request(struct request *req);
unsigned int blk_rq_err_bytes(const struct request *rq);
void blk_account_io_start(struct request *rq, bool new_io);
void blk_account_io_completion(struct request *req, unsigned int bytes);
void blk_account_io_done(struct request *req);
void part_round_stats(int cpu, struct hd_struct *part);
void blk_dump_rq_flags(struct request *rq, const char *msg);
int blk_rq_prep_clone(struct request *rq, struct request *rq_src, struct bio_set *bs, gfp_t gfp_mask,
                      int (*bio_ctr)(struct bio *, struct bio *, void *), void *data);
void blk_rq_unprep_clone(struct request *rq);
int blk_rq_check_limits(struct request_queue *q, struct request *rq);
int blk_insert_cloned_request(struct request_queue *q, struct request *rq);
void blk_add_request_payload(struct request *rq, struct page *page, unsigned int len);

// ---- Merging and segments (block/blk-merge.cpp).
void blk_recount_segments(struct request_queue *q, struct bio *bio);
void blk_recalc_rq_segments(struct request *rq);
int blk_rq_map_sg(struct request_queue *q, struct request *rq, struct scatterlist *sglist);
int blk_bio_map_sg(struct request_queue *q, struct bio *bio, struct scatterlist *sglist);
int ll_back_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
int ll_front_merge_fn(struct request_queue *q, struct request *req, struct bio *bio);
bool blk_rq_merge_ok(struct request *rq, struct bio *bio);
int blk_try_merge(struct request *rq, struct bio *bio);
int attempt_back_merge(struct request_queue *q, struct request *rq);
int attempt_front_merge(struct request_queue *q, struct request *rq);
int blk_attempt_req_merge(struct request_queue *q, struct request *rq, struct request *next);
void blk_rq_set_mixed_merge(struct request *rq);

// ---- Limits (block/blk-settings.cpp).
void blk_queue_prep_rq(struct request_queue *q, prep_rq_fn_t *pfn);
void blk_queue_unprep_rq(struct request_queue *q, unprep_rq_fn_t *ufn);
void blk_queue_merge_bvec(struct request_queue *q, merge_bvec_fn_t *mbfn);
void blk_queue_softirq_done(struct request_queue *q, softirq_done_fn_t *fn);
void blk_queue_rq_timeout(struct request_queue *q, unsigned int timeout);
void blk_queue_rq_timed_out(struct request_queue *q, rq_timed_out_fn_t *fn);
void blk_queue_lld_busy(struct request_queue *q, lld_busy_fn_t *fn);
void blk_set_default_limits(struct queue_limits *lim);
void blk_set_stacking_limits(struct queue_limits *lim);
void blk_queue_make_request(struct request_queue *q, make_request_fn_t *mfn);
void blk_queue_bounce_limit(struct request_queue *q, u64 max_addr);
void blk_limits_max_hw_sectors(struct queue_limits *limits, unsigned int max_hw_sectors);
void blk_queue_max_hw_sectors(struct request_queue *q, unsigned int max_hw_sectors);
void blk_queue_chunk_sectors(struct request_queue *q, unsigned int chunk_sectors);
void blk_queue_max_discard_sectors(struct request_queue *q, unsigned int max_discard_sectors);
void blk_queue_max_write_same_sectors(struct request_queue *q, unsigned int max_write_same_sectors);
void blk_queue_max_segments(struct request_queue *q, unsigned short max_segments);
void blk_queue_max_segment_size(struct request_queue *q, unsigned int max_size);
void blk_queue_logical_block_size(struct request_queue *q, unsigned short size);
void blk_queue_physical_block_size(struct request_queue *q, unsigned int size);
void blk_queue_alignment_offset(struct request_queue *q, unsigned int offset);
void blk_limits_io_min(struct queue_limits *limits, unsigned int min);
void blk_queue_io_min(struct request_queue *q, unsigned int min);
void blk_limits_io_opt(struct queue_limits *limits, unsigned int opt);
void blk_queue_io_opt(struct request_queue *q, unsigned int opt);
void blk_queue_stack_limits(struct request_queue *t, struct request_queue *b);
int blk_stack_limits(struct queue_limits *t, struct queue_limits *b, sector_t start);
int bdev_stack_limits(struct queue_limits *t, struct block_device *bdev, sector_t start);
void disk_stack_limits(struct gendisk *disk, struct block_device *bdev, sector_t offset);
void blk_queue_dma_pad(struct request_queue *q, unsigned int mask);
void blk_queue_update_dma_pad(struct request_queue *q, unsigned int mask);
int blk_queue_dma_drain(struct request_queue *q, dma_drain_needed_fn_t *dma_drain_needed, void *buf,
                        unsigned int size);
void blk_queue_segment_boundary(struct request_queue *q, unsigned long mask);
void blk_queue_dma_alignment(struct request_queue *q, int mask);
void blk_queue_update_dma_alignment(struct request_queue *q, int mask);
void blk_queue_flush(struct request_queue *q, unsigned int flush);
void blk_queue_flush_queueable(struct request_queue *q, bool queueable);
}

// ---- Flush sequencing, soft-interrupt completion, time-outs, request
// execution and legacy tags (block/blk-flush.cpp, blk-softirq.cpp,
// blk-timeout.cpp, blk-exec.cpp, blk-tag.cpp).
enum {
    REQ_FSEQ_PREFLUSH = 1u << 0,
    REQ_FSEQ_DATA = 1u << 1,
    REQ_FSEQ_POSTFLUSH = 1u << 2,
    REQ_FSEQ_DONE = 1u << 3,
    REQ_FSEQ_ACTIONS = REQ_FSEQ_PREFLUSH | REQ_FSEQ_DATA | REQ_FSEQ_POSTFLUSH,
};
constexpr unsigned long FLUSH_PENDING_TIMEOUT = 1250; // ticks
constexpr unsigned long BLK_MAX_TIMEOUT = 1250;       // ticks

struct blk_queue_tag {
    struct request **tag_index;
    unsigned long *tag_map;
    int busy;
    int max_depth;
    int real_max_depth;
    atomic_t refcnt;
};

extern "C" {
void blk_insert_flush(struct request *rq);
int blkdev_issue_flush(struct block_device *bdev, gfp_t gfp_mask, sector_t *error_sector);
void blk_mq_init_flush(struct request_queue *q);
// Whether a step of the flush sequence queued something; lock held.
bool blk_flush_complete_seq(struct request *rq, unsigned int seq, int error);

void blk_complete_request(struct request *rq);
void __blk_complete_request(struct request *rq);

void blk_add_timer(struct request *rq);
void blk_delete_timer(struct request *rq);
unsigned long blk_rq_timeout(unsigned long timeout);
void blk_rq_timed_out_timer(unsigned long data);
void blk_rq_check_expired(struct request *rq, unsigned long *next_timeout, unsigned int *next_set);
void blk_abort_request(struct request *rq);
// Hands a request whose completion was claimed to the time-out handler.
void blk_rq_timed_out(struct request *rq);

void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head,
                           rq_end_io_fn *done);
int blk_execute_rq(struct request_queue *q, struct gendisk *disk, struct request *rq, int at_head);

struct blk_queue_tag *blk_init_tags(int depth);
void blk_free_tags(struct blk_queue_tag *bqt);
int blk_queue_init_tags(struct request_queue *q, int depth, struct blk_queue_tag *tags);
int blk_queue_resize_tags(struct request_queue *q, int new_depth);
void blk_queue_free_tags(struct request_queue *q);
void __blk_queue_free_tags(struct request_queue *q);
struct request *blk_queue_find_tag(struct request_queue *q, int tag);
int blk_queue_start_tag(struct request_queue *q, struct request *rq);
void blk_queue_end_tag(struct request_queue *q, struct request *rq);
void blk_queue_invalidate_tags(struct request_queue *q);
}
static inline bool blk_rq_tagged(const struct request *rq) { return (rq->cmd_flags & REQ_QUEUED) != 0; }

// The sector limit of a request of this kind at this start sector.
static inline unsigned int blk_queue_get_max_sectors(const struct request_queue *q, u64 cmd_flags)
{
    if (cmd_flags & REQ_DISCARD)
        return q->limits.max_discard_sectors < BLK_MAX_DISCARD_SECTORS ? q->limits.max_discard_sectors
                                                                        : BLK_MAX_DISCARD_SECTORS;
    if (cmd_flags & REQ_WRITE_SAME)
        return q->limits.max_write_same_sectors;
    return q->limits.max_sectors;
}
static inline unsigned int blk_max_size_offset(const struct request_queue *q, sector_t offset)
{
    if (!q->limits.chunk_sectors)
        return q->limits.max_sectors;
    return q->limits.chunk_sectors - (unsigned int)(offset & (q->limits.chunk_sectors - 1));
}
static inline unsigned int blk_rq_get_max_sectors(const struct request *rq)
{
    const struct request_queue *q = rq->q;
    if (rq->cmd_type == REQ_TYPE_BLOCK_PC)
        return q->limits.max_hw_sectors;
    unsigned int lim = blk_queue_get_max_sectors(q, rq->cmd_flags);
    if (!q->limits.chunk_sectors)
        return lim;
    unsigned int room = blk_max_size_offset(q, blk_rq_pos(rq));
    return lim < room ? lim : room;
}

// Flushes the task's plug when it blocks (the scheduler's calls).
static inline void blk_schedule_flush_plug(struct task_struct *tsk)
{
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, true);
}
static inline void blk_flush_plug(struct task_struct *tsk)
{
    if (tsk->plug)
        blk_flush_plug_list(tsk->plug, false);
}
static inline bool blk_needs_flush_plug(struct task_struct *tsk)
{
    struct blk_plug *plug = tsk->plug;
    return plug && (!list_empty(&plug->list) || !list_empty(&plug->mq_list) || !list_empty(&plug->cb_list));
}

// ---- C++ helper: holds a queue's lock with interrupts saved until the end of the scope.
class queue_lock_guard {
public:
    explicit queue_lock_guard(struct request_queue *q) : lock_(q->queue_lock) { spin_lock_irqsave(lock_, flags_); }
    ~queue_lock_guard() { spin_unlock_irqrestore(lock_, flags_); }
    queue_lock_guard(const queue_lock_guard &) = delete;
    queue_lock_guard &operator=(const queue_lock_guard &) = delete;

private:
    spinlock_t *lock_;
    unsigned long flags_;
};

// ---- Bouncing, attaching user and kernel buffers to requests, range
// operations (discard, write-same, zero-out), synchronous execution.
struct rq_map_data;
struct sg_iovec;

constexpr unsigned int BLKDEV_DISCARD_SECURE = 1; // DISCARD_FLAG_SECURE
constexpr unsigned int BOUNCE_POOL_SIZE = 64;
constexpr unsigned int ISA_POOL_SIZE = 16;

extern "C" {
void blk_queue_bounce(struct request_queue *q, struct bio **bio);
int init_emergency_isa_pool(void);
int blk_rq_append_bio(struct request_queue *q, struct request *rq, struct bio *bio);
int blk_rq_map_user(struct request_queue *q, struct request *rq, struct rq_map_data *map_data, void *ubuf,
                    unsigned long len, gfp_t gfp_mask);
int blk_rq_map_user_iov(struct request_queue *q, struct request *rq, struct rq_map_data *map_data,
                        const struct sg_iovec *iov, int iov_count, unsigned int len, gfp_t gfp_mask);
int blk_rq_unmap_user(struct bio *bio);
int blk_rq_map_kern(struct request_queue *q, struct request *rq, void *kbuf, unsigned int len, gfp_t gfp_mask);
int blkdev_issue_discard(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                         unsigned long flags);
int blkdev_issue_write_same(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask,
                            struct page *page);
int blkdev_issue_zeroout(struct block_device *bdev, sector_t sector, sector_t nr_sects, gfp_t gfp_mask);
void blk_execute_rq_nowait(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head,
                           rq_end_io_fn *done);
int blk_execute_rq(struct request_queue *q, struct gendisk *bd_disk, struct request *rq, int at_head);
}
// The queue takes requests that carry a second (read) request of their own.
constexpr unsigned int QF_BIDI = 7;

// ---- Block ioctls (block/ioctl.cpp).
extern "C" {
int blkdev_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
int __blkdev_driver_ioctl(struct block_device *bdev, fmode_t mode, unsigned cmd, unsigned long arg);
}
