// Multiqueue block devices: a driver describes its hardware once in a tag
// set and creates request queues on it.  Each queue has one software
// context per processor, where submitters stage requests under a
// per-processor lock, and one hardware context per hardware queue, which
// drains the software contexts mapped to it into the driver's queue_rq.
// Requests are preallocated per hardware queue (with the driver's payload
// right behind each) and named by tag.
#pragma once

#include <tovix/blk-mq-calc.h>
#include <tovix/blkdev.h>
#include <tovix/cache.h>
#include <tovix/cpumask.h>
#include <tovix/kobject.h>
#include <tovix/mutex.h>
#include <tovix/spinlock.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>

struct blk_mq_tags;

// One word of a pending or tag bitmap, alone in its cache line.
struct blk_align_bitmap {
    unsigned long word;
    unsigned long depth;
} ____cacheline_aligned;

struct blk_mq_ctxmap {
    unsigned int map_size;
    unsigned int bits_per_word;
    struct blk_align_bitmap *map;
};

struct blk_mq_cpu_notifier {
    struct list_head list;
    void *data;
    int (*notify)(void *data, unsigned long action, unsigned int cpu);
};

enum {
    BLK_MQ_RQ_QUEUE_OK = 0,
    BLK_MQ_RQ_QUEUE_BUSY = 1,
    BLK_MQ_RQ_QUEUE_ERROR = 2,

    BLK_MQ_F_SHOULD_MERGE = 1u << 0,
    BLK_MQ_F_SHOULD_SORT = 1u << 1,
    BLK_MQ_F_TAG_SHARED = 1u << 2,
    BLK_MQ_F_SG_MERGE = 1u << 3,
    BLK_MQ_F_SYSFS_UP = 1u << 4,

    BLK_MQ_S_STOPPED = 0,
    BLK_MQ_S_TAG_ACTIVE = 1,

    BLK_MQ_MAX_DEPTH = 10240,
    BLK_MQ_CPU_WORK_BATCH = 8,
};

constexpr unsigned int BLK_MQ_MAX_DISPATCH_ORDER = 10;
constexpr unsigned int BLK_MQ_DEFAULT_TIMEOUT = 30000; // ticks

struct blk_mq_hw_ctx {
    struct {
        spinlock_t lock;
        struct list_head dispatch;
    } ____cacheline_aligned;

    unsigned long state;
    struct delayed_work run_work;
    struct delayed_work delay_work;
    cpumask_t cpumask;
    int next_cpu;
    int next_cpu_batch;

    unsigned long flags;
    struct request_queue *queue;
    unsigned int queue_num;
    void *driver_data;

    struct blk_mq_ctxmap ctx_map;
    unsigned int nr_ctx;
    struct blk_mq_ctx **ctxs;

    atomic_t wait_index;
    struct blk_mq_tags *tags;

    unsigned long queued;
    unsigned long run;
    unsigned long dispatched[BLK_MQ_MAX_DISPATCH_ORDER];

    unsigned int numa_node;
    unsigned int cmd_size;
    atomic_t nr_active;

    struct blk_mq_cpu_notifier cpu_notifier;
    struct kobject kobj;

    // Times the stopped bit was cleared (atomic): a run that parks a
    // refused request compares it with the count it started from.
    unsigned long restarts;
};

struct blk_mq_ctx {
    struct {
        spinlock_t lock;
        struct list_head rq_list;
    } ____cacheline_aligned;

    unsigned int cpu;
    unsigned int index_hw;
    unsigned int last_tag ____cacheline_aligned;

    unsigned long rq_dispatched[2];
    unsigned long rq_merged;
    unsigned long rq_completed[2] ____cacheline_aligned;

    struct request_queue *queue;
    struct kobject kobj;
} ____cacheline_aligned;

typedef int(queue_rq_fn)(struct blk_mq_hw_ctx *, struct request *);
typedef struct blk_mq_hw_ctx *(map_queue_fn)(struct request_queue *, const int);
typedef enum blk_eh_timer_return(timeout_fn)(struct request *);
typedef int(init_hctx_fn)(struct blk_mq_hw_ctx *, void *, unsigned int);
typedef void(exit_hctx_fn)(struct blk_mq_hw_ctx *, unsigned int);
typedef int(init_request_fn)(void *, struct request *, unsigned int, unsigned int, unsigned int);
typedef void(exit_request_fn)(void *, struct request *, unsigned int, unsigned int);

struct blk_mq_ops {
    queue_rq_fn *queue_rq;
    map_queue_fn *map_queue;
    timeout_fn *timeout;
    softirq_done_fn_t *complete;
    init_hctx_fn *init_hctx;
    exit_hctx_fn *exit_hctx;
    init_request_fn *init_request;
    exit_request_fn *exit_request;
};

struct blk_mq_tag_set {
    struct blk_mq_ops *ops;
    unsigned int nr_hw_queues;
    unsigned int queue_depth;
    unsigned int reserved_tags;
    unsigned int cmd_size;
    int numa_node;
    unsigned int timeout;
    unsigned int flags;
    void *driver_data;

    struct blk_mq_tags **tags;

    struct mutex tag_list_lock;
    struct list_head tag_list;
};

// ---- Tag spaces.
constexpr unsigned int BT_WAIT_QUEUES = 8;
constexpr unsigned int BT_WAIT_BATCH = 8;
constexpr unsigned int BLK_MQ_TAG_FAIL = 0xffffffffu;
constexpr unsigned int BLK_MQ_TAG_MAX = 0xfffffffeu;

struct bt_wait_state {
    atomic_t wait_cnt;
    wait_queue_head_t wait;
} ____cacheline_aligned;

struct blk_mq_bitmap_tags {
    unsigned int depth;
    unsigned int wake_cnt;
    unsigned int bits_per_word;
    unsigned int map_nr;
    struct blk_align_bitmap *map;
    atomic_t wake_index;
    struct bt_wait_state *bs;
};

struct blk_mq_tags {
    unsigned int nr_tags;
    unsigned int nr_reserved_tags;
    atomic_t active_queues;
    struct blk_mq_bitmap_tags bitmap_tags;
    struct blk_mq_bitmap_tags breserved_tags;
    struct request **rqs;
    struct list_head page_list;
};

// What an allocation asks for; the contexts may change while it sleeps.
struct blk_mq_alloc_data {
    struct request_queue *q;
    gfp_t gfp;
    bool reserved;
    struct blk_mq_ctx *ctx;
    struct blk_mq_hw_ctx *hctx;
};

#define queue_for_each_hw_ctx(q, hctx, i) \
    for ((i) = 0; (i) < (q)->nr_hw_queues && ({ hctx = (q)->queue_hw_ctx[i]; 1; }); (i)++)
#define hctx_for_each_ctx(hctx, ctx, i) \
    for ((i) = 0; (i) < (hctx)->nr_ctx && ({ ctx = (hctx)->ctxs[(i)]; 1; }); (i)++)

static inline void *blk_mq_rq_to_pdu(struct request *rq) { return rq + 1; }
static inline struct request *blk_mq_rq_from_pdu(void *pdu) { return (struct request *)pdu - 1; }

extern "C" {
// ---- Set-up (block/blk-mq.cpp).
int blk_mq_alloc_tag_set(struct blk_mq_tag_set *set);
void blk_mq_free_tag_set(struct blk_mq_tag_set *set);
struct request_queue *blk_mq_init_queue(struct blk_mq_tag_set *set);
void blk_mq_free_queue(struct request_queue *q);
struct blk_mq_hw_ctx *blk_mq_map_queue(struct request_queue *q, const int cpu);
bool blk_mq_can_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_freeze_queue(struct request_queue *q);
void blk_mq_unfreeze_queue(struct request_queue *q);
void blk_mq_drain_queue(struct request_queue *q);
int blk_mq_queue_enter(struct request_queue *q);
void blk_mq_queue_exit(struct request_queue *q);
int blk_mq_update_nr_requests(struct request_queue *q, unsigned int nr);
void blk_mq_disable_hotplug(void);
void blk_mq_enable_hotplug(void);

// ---- Processor map (block/blk-mq-cpumap.cpp).
unsigned int *blk_mq_make_queue_map(struct blk_mq_tag_set *set);
int blk_mq_update_queue_map(unsigned int *map, unsigned int nr_queues);
int blk_mq_hw_queue_to_node(unsigned int *map, unsigned int index);
void blk_mq_init_cpu_notifier(struct blk_mq_cpu_notifier *notifier,
                              int (*fn)(void *, unsigned long, unsigned int), void *data);
void blk_mq_register_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
void blk_mq_unregister_cpu_notifier(struct blk_mq_cpu_notifier *notifier);
int blk_mq_cpu_notify(unsigned long action, unsigned int cpu);

// ---- Request flow (block/blk-mq.cpp).
struct request *blk_mq_alloc_request(struct request_queue *q, int rw, gfp_t gfp, bool reserved);
void blk_mq_free_request(struct request *rq);
void blk_mq_end_io(struct request *rq, int error);
void __blk_mq_end_io(struct request *rq, int error);
void blk_mq_complete_request(struct request *rq);
void __blk_mq_complete_request(struct request *rq);
void blk_mq_start_request(struct request *rq, bool last);
void blk_mq_requeue_request(struct request *rq);
void blk_mq_add_to_requeue_list(struct request *rq, bool at_head);
void blk_mq_kick_requeue_list(struct request_queue *q);
void blk_mq_run_queues(struct request_queue *q, bool async);
void blk_mq_run_hw_queue(struct blk_mq_hw_ctx *hctx, bool async);
void blk_mq_stop_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_stop_hw_queues(struct request_queue *q);
void blk_mq_start_hw_queue(struct blk_mq_hw_ctx *hctx);
void blk_mq_start_hw_queues(struct request_queue *q);
void blk_mq_start_stopped_hw_queues(struct request_queue *q, bool async);
void blk_mq_delay_queue(struct blk_mq_hw_ctx *hctx, unsigned long msecs);
struct request *blk_mq_tag_to_rq(struct blk_mq_tags *tags, unsigned int tag);
void blk_mq_insert_request(struct request *rq, bool at_head, bool run_queue, bool async);
void blk_mq_flush_plug_list(struct blk_plug *plug, bool from_schedule);
void blk_mq_clone_flush_request(struct request *flush_rq, struct request *orig_rq);
void blk_mq_rq_timed_out(struct request *req, bool reserved);

// ---- Tags (block/blk-mq-tag.cpp).
struct blk_mq_tags *blk_mq_init_tags(unsigned int nr_tags, unsigned int reserved_tags, int node);
void blk_mq_free_tags(struct blk_mq_tags *tags);
unsigned int blk_mq_get_tag(struct blk_mq_alloc_data *data);
void blk_mq_put_tag(struct blk_mq_hw_ctx *hctx, unsigned int tag, unsigned int *last_tag);
bool blk_mq_has_free_tags(struct blk_mq_tags *tags);
bool blk_mq_tag_busy(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_idle(struct blk_mq_hw_ctx *hctx);
void blk_mq_tag_busy_iter(struct blk_mq_tags *tags, void (*fn)(void *data, unsigned long *free_map), void *data);
int blk_mq_tag_update_depth(struct blk_mq_tags *tags, unsigned int depth);
ssize_t blk_mq_tag_sysfs_show(struct blk_mq_tags *tags, char *page);

// ---- Attributes (block/blk-mq-sysfs.cpp).
int blk_mq_register_disk(struct gendisk *disk);
void blk_mq_unregister_disk(struct gendisk *disk);
// The same under any parent directory (the disk's device object).
int blk_mq_register_under(struct request_queue *q, struct kobject *parent);
void blk_mq_unregister_under(struct request_queue *q, struct kobject *parent);
int blk_mq_sysfs_register(struct request_queue *q);
void blk_mq_sysfs_unregister(struct request_queue *q);

// Processor-local contexts are used with preemption disabled.
struct blk_mq_ctx *blk_mq_get_ctx(struct request_queue *q);
void blk_mq_put_ctx(struct blk_mq_ctx *ctx);
struct blk_mq_ctx *__blk_mq_get_ctx(struct request_queue *q, unsigned int cpu);
}
