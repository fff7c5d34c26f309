// The CFQ scheduler's records, shared by its source and its tests.
//
// Every process gets a queue of its synchronous requests per device; the
// asynchronous requests of each priority share one queue.  Queues sit on
// service trees of their group (by class and workload type) and take turns
// in time slices sized by priority; groups share the device by virtual
// disk time.  Everything here is guarded by the request queue's lock.
#pragma once

#include <tovix/blk-cgroup.h>
#include <tovix/blkdev.h>
#include <tovix/cfq_calc.h>
#include <tovix/elevator.h>
#include <tovix/iocontext.h>
#include <tovix/ioprio.h>
#include <tovix/rbtree.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

struct cfq_data;
struct cfq_group;

enum wl_class_t {
    BE_WORKLOAD = 0,
    RT_WORKLOAD = 1,
    IDLE_WORKLOAD = 2,
    CFQ_PRIO_NR = 3,
};

enum wl_type_t {
    ASYNC_WORKLOAD = 0,
    SYNC_NOIDLE_WORKLOAD = 1,
    SYNC_WORKLOAD = 2,
};

using cfq_ttime = cfq_calc::ttime;

struct cfq_rb_root {
    struct rb_root rb;
    struct rb_node *left;
    unsigned int count;
    u64 min_vdisktime;
    cfq_ttime ttime;
};

struct cfq_queue {
    int ref;
    unsigned int flags;
    struct cfq_data *cfqd;
    struct rb_node rb_node;
    unsigned long rb_key;
    struct rb_node p_node;
    struct rb_root *p_root;
    struct rb_root sort_list;
    struct request *next_rq;
    int queued[2];
    int allocated[2];
    struct list_head fifo;
    unsigned long dispatch_start;
    unsigned int allocated_slice;
    unsigned int slice_dispatch;
    unsigned long slice_start;
    unsigned long slice_end;
    long slice_resid;
    int prio_pending;
    int dispatched;
    unsigned short ioprio, org_ioprio;
    unsigned short ioprio_class;
    pid_t pid;
    u32 seek_history;
    sector_t last_request_pos;
    struct cfq_rb_root *service_tree;
    struct cfq_queue *new_cfqq;
    struct cfq_group *cfqg;
    unsigned long nr_sectors;
};

enum cfqq_state_flags {
    CFQ_CFQQ_FLAG_on_rr = 0,
    CFQ_CFQQ_FLAG_wait_request,
    CFQ_CFQQ_FLAG_must_dispatch,
    CFQ_CFQQ_FLAG_must_alloc_slice,
    CFQ_CFQQ_FLAG_fifo_expire,
    CFQ_CFQQ_FLAG_idle_window,
    CFQ_CFQQ_FLAG_prio_changed,
    CFQ_CFQQ_FLAG_slice_new,
    CFQ_CFQQ_FLAG_sync,
    CFQ_CFQQ_FLAG_coop,
    CFQ_CFQQ_FLAG_split_coop,
    CFQ_CFQQ_FLAG_deep,
    CFQ_CFQQ_FLAG_wait_busy,
};

static inline bool cfqq_flag(const struct cfq_queue *q, int f) { return (q->flags & (1u << f)) != 0; }
static inline void cfqq_set(struct cfq_queue *q, int f) { q->flags |= 1u << f; }
static inline void cfqq_clear(struct cfq_queue *q, int f) { q->flags &= ~(1u << f); }

struct cfqg_stats {
    struct blkg_rwstat service_bytes;
    struct blkg_rwstat serviced;
    struct blkg_rwstat merged;
    struct blkg_rwstat service_time;
    struct blkg_rwstat wait_time;
    struct blkg_rwstat queued;
    struct blkg_stat sectors;
    struct blkg_stat time;
};

struct cfq_group {
    struct blkg_policy_data pd;
    struct rb_node rb_node;
    u64 vdisktime;
    int nr_active;
    unsigned int children_weight;
    unsigned int vfraction;
    unsigned int weight;
    unsigned int new_weight;
    unsigned int dev_weight;
    unsigned int leaf_weight;
    unsigned int new_leaf_weight;
    unsigned int dev_leaf_weight;
    int nr_cfqq;
    unsigned int busy_queues_avg[CFQ_PRIO_NR];
    struct cfq_rb_root service_trees[2][3];
    struct cfq_rb_root service_tree_idle;
    unsigned long saved_wl_slice;
    enum wl_type_t saved_wl_type;
    enum wl_class_t saved_wl_class;
    int dispatched;
    cfq_ttime ttime;
    struct cfqg_stats stats;
    struct cfqg_stats dead_stats;
};

struct cfq_io_cq {
    struct io_cq icq;
    struct cfq_queue *cfqq[2];
    cfq_ttime ttime;
    int ioprio;
    u64 blkcg_id;
};

struct cfq_data {
    struct request_queue *queue;
    struct cfq_rb_root grp_service_tree;
    struct cfq_group *root_group;
    enum wl_class_t serving_wl_class;
    enum wl_type_t serving_wl_type;
    unsigned long workload_expires;
    struct cfq_group *serving_group;
    struct rb_root prio_trees[IOPRIO_BE_NR];
    unsigned int busy_queues;
    unsigned int busy_sync_queues;
    int rq_in_driver;
    int rq_in_flight[2];
    int rq_queued;
    int hw_tag;
    int hw_tag_est_depth;
    unsigned int hw_tag_samples;
    struct timer_list idle_slice_timer;
    struct work_struct unplug_work;
    struct cfq_queue *active_queue;
    struct cfq_io_cq *active_cic;
    struct cfq_queue *async_cfqq[2][IOPRIO_BE_NR];
    struct cfq_queue *async_idle_cfqq;
    sector_t last_position;
    unsigned int cfq_quantum;
    unsigned int cfq_fifo_expire[2];
    unsigned int cfq_back_penalty;
    unsigned int cfq_back_max;
    unsigned int cfq_slice[2];
    unsigned int cfq_slice_async_rq;
    unsigned int cfq_slice_idle;
    unsigned int cfq_group_idle;
    unsigned int cfq_latency;
    unsigned int cfq_target_latency;
    struct cfq_queue oom_cfqq;
    unsigned long last_delayed_sync;
};

static inline struct cfq_io_cq *icq_to_cic(struct io_cq *icq)
{
    return icq ? container_of(icq, struct cfq_io_cq, icq) : nullptr;
}
static inline struct cfq_queue *RQ_CFQQ(struct request *rq) { return (struct cfq_queue *)rq->elv.priv[0]; }
static inline struct cfq_group *RQ_CFQG(struct request *rq) { return (struct cfq_group *)rq->elv.priv[1]; }
static inline struct cfq_io_cq *RQ_CIC(struct request *rq) { return icq_to_cic(rq->elv.icq); }
