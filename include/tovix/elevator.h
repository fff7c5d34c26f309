// I/O schedulers ("elevators") of the single-queue request path.
//
// A scheduler type is a static `elevator_type` registered with
// elv_register; every request queue that is not multiqueue gets one
// instance (`elevator_queue`) chosen at queue set-up and replaceable
// while the queue runs through the "scheduler" queue attribute.  The
// framework keeps a back-merge hash of the requests a scheduler holds
// (keyed by end sector), the sector-sorted tree helpers the schedulers
// share, and the two ways of moving a request to the dispatch list.
// Everything that touches requests runs under the queue lock.
#pragma once

#include <tovix/blkdev.h>
#include <tovix/jiffies.h>
#include <tovix/kobject.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/rbtree.h>
#include <tovix/sysfs.h>

struct elevator_queue;
struct elevator_type;
struct io_cq;
struct module;

typedef int(elevator_merge_fn_t)(struct request_queue *, struct request **, struct bio *);
typedef void(elevator_merged_fn_t)(struct request_queue *, struct request *, int);
typedef void(elevator_merge_req_fn_t)(struct request_queue *, struct request *, struct request *);
typedef int(elevator_allow_merge_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef void(elevator_bio_merged_fn_t)(struct request_queue *, struct request *, struct bio *);
typedef int(elevator_dispatch_fn_t)(struct request_queue *, int);
typedef void(elevator_add_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_activate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_deactivate_req_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_completed_req_fn_t)(struct request_queue *, struct request *);
typedef struct request *(elevator_request_list_fn_t)(struct request_queue *, struct request *);
typedef void(elevator_init_icq_fn_t)(struct io_cq *);
typedef void(elevator_exit_icq_fn_t)(struct io_cq *);
typedef int(elevator_set_req_fn_t)(struct request_queue *, struct request *, struct bio *, gfp_t);
typedef void(elevator_put_req_fn_t)(struct request *);
typedef int(elevator_may_queue_fn_t)(struct request_queue *, int);
typedef int(elevator_init_fn_t)(struct request_queue *, struct elevator_type *);
typedef void(elevator_exit_fn_t)(struct elevator_queue *);

struct elevator_ops {
    elevator_merge_fn_t *elevator_merge_fn;
    elevator_merged_fn_t *elevator_merged_fn;
    elevator_merge_req_fn_t *elevator_merge_req_fn;
    elevator_allow_merge_fn_t *elevator_allow_merge_fn;
    elevator_bio_merged_fn_t *elevator_bio_merged_fn;
    elevator_dispatch_fn_t *elevator_dispatch_fn;
    elevator_add_req_fn_t *elevator_add_req_fn;
    elevator_activate_req_fn_t *elevator_activate_req_fn;
    elevator_deactivate_req_fn_t *elevator_deactivate_req_fn;
    elevator_completed_req_fn_t *elevator_completed_req_fn;
    elevator_request_list_fn_t *elevator_former_req_fn;
    elevator_request_list_fn_t *elevator_latter_req_fn;
    elevator_init_icq_fn_t *elevator_init_icq_fn;
    elevator_exit_icq_fn_t *elevator_exit_icq_fn;
    elevator_set_req_fn_t *elevator_set_req_fn;
    elevator_put_req_fn_t *elevator_put_req_fn;
    elevator_may_queue_fn_t *elevator_may_queue_fn;
    elevator_init_fn_t *elevator_init_fn;
    elevator_exit_fn_t *elevator_exit_fn;
};

constexpr unsigned int ELV_NAME_MAX = 16;

// One tunable file of a scheduler instance's "iosched" directory.
struct elv_fs_entry {
    struct attribute attr;
    ssize_t (*show)(struct elevator_queue *, char *);
    ssize_t (*store)(struct elevator_queue *, const char *, size_t);
};

struct elevator_type {
    struct kmem_cache *icq_cache;
    struct elevator_ops ops;
    size_t icq_size;
    size_t icq_align;
    struct elv_fs_entry *elevator_attrs;
    char elevator_name[ELV_NAME_MAX];
    struct module *elevator_owner;
    char icq_cache_name[ELV_NAME_MAX + 5];
    struct list_head list;
};

constexpr unsigned int ELV_HASH_BITS = 6;
constexpr unsigned int ELV_HASH_SIZE = 1u << ELV_HASH_BITS;

struct elevator_queue {
    struct elevator_type *type;
    void *elevator_data;
    struct kobject kobj;
    struct mutex sysfs_lock;
    unsigned int registered : 1;
    struct hlist_head hash[ELV_HASH_SIZE];
};

// The back-merge hash bucket of an end sector.
static inline unsigned int elv_hash_bucket(sector_t key)
{
    return (unsigned int)(((u32)key * 0x9E370001u) >> (32 - ELV_HASH_BITS));
}

static inline sector_t rq_end_sector(const struct request *rq) { return blk_rq_pos(rq) + blk_rq_sectors(rq); }
static inline struct request *rb_entry_rq(struct rb_node *node)
{
    return node ? rb_entry(node, struct request, rb_node) : nullptr;
}
static inline struct request *rq_fifo_entry(struct list_head *l) { return list_entry(l, struct request, queuelist); }
static inline void rq_fifo_clear(struct request *rq) { INIT_LIST_HEAD(&rq->queuelist); }

extern "C" {
// ---- Registry and selection.
int elv_register(struct elevator_type *e);
void elv_unregister(struct elevator_type *e);
// Caller holds elv_list_lock.
struct elevator_type *elevator_find(const char *name);
struct elevator_type *elevator_get(const char *name, bool try_loading);
void load_default_elevator_module(void);
struct elevator_queue *elevator_alloc(struct request_queue *q, struct elevator_type *e);
int elv_register_queue(struct request_queue *q);
void elv_unregister_queue(struct request_queue *q);
int elevator_change(struct request_queue *q, const char *name);
ssize_t elv_iosched_show(struct request_queue *q, char *page);
ssize_t elv_iosched_store(struct request_queue *q, const char *page, size_t count);
// The name "elevator=" chose (empty: none); the boot option's handler.
extern char chosen_elevator[ELV_NAME_MAX];
int elevator_setup(char *str);

// ---- Helpers for schedulers.
void elv_rb_add(struct rb_root *root, struct request *rq);
void elv_rb_del(struct rb_root *root, struct request *rq);
struct request *elv_rb_find(struct rb_root *root, sector_t sector);
struct request *elv_rb_former_request(struct request_queue *q, struct request *rq);
struct request *elv_rb_latter_request(struct request_queue *q, struct request *rq);
void elv_dispatch_sort(struct request_queue *q, struct request *rq);
void elv_dispatch_add_tail(struct request_queue *q, struct request *rq);
bool elv_rq_merge_ok(struct request *rq, struct bio *bio);
void elv_add_request(struct request_queue *q, struct request *rq, int where);
}

// Scheduler tunables are shown and written in milliseconds and kept in
// ticks; a partial tick counts as a whole one.
static inline constexpr unsigned long elv_ms_to_ticks(unsigned long ms) { return (ms * HZ + 999) / 1000; }
static inline constexpr unsigned long elv_ticks_to_ms(unsigned long ticks) { return ticks * 1000 / HZ; }
