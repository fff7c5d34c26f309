// The block cgroup: per-(cgroup, queue) group records ("blkg") that I/O
// policies hang their data on, the registry of policies and their
// activation on a queue, and the statistics counters the policies keep.
// A group's blkg on a queue is made on first use, its ancestors' first;
// it lives while its cgroup is online and anything (a queue of CFQ, a
// parked bio, a request) holds a reference.
//
// Lock order: blkcg_pol_mutex, then a queue's lock, then a cgroup's lock.
#pragma once

#include <tovix/atomic.h>
#include <tovix/blk_types.h>
#include <tovix/blkdev.h>
#include <tovix/cgroup.h>
#include <tovix/list.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/seq_file.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct bio;
struct blkcg_gq;
struct gendisk;
struct request_queue;
struct seq_file;

constexpr int BLKCG_MAX_POLS = 2;
constexpr unsigned int CFQ_WEIGHT_MIN = 10;
constexpr unsigned int CFQ_WEIGHT_MAX = 1000;
constexpr unsigned int CFQ_WEIGHT_DEFAULT = 500;

struct blkcg {
    struct cgroup_subsys_state css;
    spinlock_t lock;
    struct radix_tree_root blkg_tree;
    struct blkcg_gq *blkg_hint;
    struct hlist_head blkg_list;
    u64 id;
    unsigned int cfq_weight;
    unsigned int cfq_leaf_weight;
};

enum blkg_rwstat_type {
    BLKG_RWSTAT_READ,
    BLKG_RWSTAT_WRITE,
    BLKG_RWSTAT_SYNC,
    BLKG_RWSTAT_ASYNC,
    BLKG_RWSTAT_NR,
};

struct blkg_stat {
    seqcount_t syncp;
    u64 cnt;
};

struct blkg_rwstat {
    seqcount_t syncp;
    u64 cnt[BLKG_RWSTAT_NR];
};

struct blkg_policy_data {
    struct blkcg_gq *blkg;
    int plid;
    struct list_head alloc_node;
};

struct blkcg_gq {
    struct request_queue *q;
    struct list_head q_node;
    struct hlist_node blkcg_node;
    struct blkcg *blkcg;
    struct blkcg_gq *parent;
    struct request_list rl; // the root's is unused: its requests come from the queue's root_rl
    atomic_t refcnt;
    bool online;
    struct blkg_policy_data *pd[BLKCG_MAX_POLS];
    struct callback_head callback_head;
};

typedef void(blkcg_pol_init_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_online_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_offline_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_exit_pd_fn)(struct blkcg_gq *blkg);
typedef void(blkcg_pol_reset_pd_stats_fn)(struct blkcg_gq *blkg);

struct blkcg_policy {
    int plid;
    size_t pd_size;
    struct cftype *cftypes;
    blkcg_pol_init_pd_fn *pd_init_fn;
    blkcg_pol_online_pd_fn *pd_online_fn;
    blkcg_pol_offline_pd_fn *pd_offline_fn;
    blkcg_pol_exit_pd_fn *pd_exit_fn;
    blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
};

// A parsed configuration line and what it names; filled by blkg_conf_prep.
struct blkg_conf_ctx {
    struct gendisk *disk;
    struct blkcg_gq *blkg;
    u64 v;
};

extern "C" {
extern struct blkcg blkcg_root;
extern struct cgroup_subsys blkio_cgrp_subsys;

int blkcg_policy_register(struct blkcg_policy *pol);
void blkcg_policy_unregister(struct blkcg_policy *pol);
bool blkcg_policy_enabled(struct request_queue *q, const struct blkcg_policy *pol);
int blkcg_activate_policy(struct request_queue *q, const struct blkcg_policy *pol);
void blkcg_deactivate_policy(struct request_queue *q, const struct blkcg_policy *pol);

// RCU read lock held.
struct blkcg_gq *blkg_lookup(struct blkcg *blkcg, struct request_queue *q);
struct blkcg_gq *__blkg_lookup(struct blkcg *blkcg, struct request_queue *q, bool update_hint);
// RCU read lock and queue lock held; an ERR_PTR on failure.
struct blkcg_gq *blkg_lookup_create(struct blkcg *blkcg, struct request_queue *q);
void blkg_get(struct blkcg_gq *blkg);
void blkg_put(struct blkcg_gq *blkg);

// Statistics of a group summed with its online descendants' (RCU held).
u64 blkg_stat_recursive_sum(struct blkg_policy_data *pd, int off);
struct blkg_rwstat blkg_rwstat_recursive_sum(struct blkg_policy_data *pd, int off);

// Printing of the per-device files: one call of prfill per group of the
// cgroup on a queue where pol is active, under that queue's lock.
typedef u64(blkg_prfill_fn)(struct seq_file *sf, struct blkg_policy_data *pd, int data);
void blkcg_print_blkgs(struct seq_file *sf, struct blkcg *blkcg, blkg_prfill_fn *prfill,
                       const struct blkcg_policy *pol, int data, bool show_total);
u64 __blkg_prfill_u64(struct seq_file *sf, struct blkg_policy_data *pd, u64 v);
u64 __blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, const struct blkg_rwstat *rwstat);
u64 blkg_prfill_stat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
u64 blkg_prfill_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off);
const char *blkg_dev_name(struct blkcg_gq *blkg);

// "major:minor value" for a whole disk: on success the queue lock and the
// RCU read lock are held until blkg_conf_finish.
int blkg_conf_prep(struct blkcg *blkcg, const struct blkcg_policy *pol, const char *input,
                   struct blkg_conf_ctx *ctx);
void blkg_conf_finish(struct blkg_conf_ctx *ctx);

// Queue hooks of the request path.
int blkcg_init_queue(struct request_queue *q);
// Request lists: the group's of the bio's cgroup, holding a group reference
// until blk_put_rl (queue lock held); the queue's root list for the root
// cgroup or when no group can be had.
struct request_list *blk_get_rl(struct request_queue *q, struct bio *bio);
void blk_put_rl(struct request_list *rl);
// Every request list of a queue: root_rl, then each group's (queue lock held).
struct request_list *__blk_queue_next_rl(struct request_list *rl, struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);

// Throttling: true when the bio was taken (it is issued later).
int blk_throtl_init(struct request_queue *q);
void blk_throtl_exit(struct request_queue *q);
bool blk_throtl_bio(struct request_queue *q, struct bio *bio);
void blk_throtl_drain(struct request_queue *q);
}

static inline struct blkcg *css_to_blkcg(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct blkcg, css) : nullptr;
}

// RCU read lock held.
static inline struct blkcg *task_blkcg(struct task_struct *tsk) { return css_to_blkcg(task_css(tsk, blkio_cgrp_id)); }

// The cgroup of a bio or, without one, of the submitting task (RCU held).
static inline struct blkcg *bio_blkcg(struct bio *bio)
{
    if (bio && bio->bi_css)
        return css_to_blkcg(bio->bi_css);
    return task_blkcg(current);
}

static inline struct blkcg *blkcg_parent(struct blkcg *blkcg) { return css_to_blkcg(blkcg->css.parent); }

static inline struct blkg_policy_data *blkg_to_pd(struct blkcg_gq *blkg, const struct blkcg_policy *pol)
{
    return blkg ? blkg->pd[pol->plid] : nullptr;
}
static inline struct blkcg_gq *pd_to_blkg(struct blkg_policy_data *pd) { return pd ? pd->blkg : nullptr; }

// ---- Statistics: 64-bit counters read consistently on 32-bit processors.
// Writers are serialised by the queue lock.
static inline void blkg_stat_add(struct blkg_stat *stat, u64 val)
{
    write_seqcount_begin(&stat->syncp);
    stat->cnt += val;
    write_seqcount_end(&stat->syncp);
}
static inline u64 blkg_stat_read(const struct blkg_stat *stat)
{
    unsigned int start;
    u64 v;
    do {
        start = read_seqcount_begin(&stat->syncp);
        v = stat->cnt;
    } while (read_seqcount_retry(&stat->syncp, start));
    return v;
}
static inline void blkg_stat_reset(struct blkg_stat *stat) { stat->cnt = 0; }

// Adds val to Write (a write) or Read, and to Sync or Async.
static inline void blkg_rwstat_add(struct blkg_rwstat *rwstat, u64 rw_flags, u64 val)
{
    write_seqcount_begin(&rwstat->syncp);
    rwstat->cnt[(rw_flags & REQ_WRITE) ? BLKG_RWSTAT_WRITE : BLKG_RWSTAT_READ] += val;
    rwstat->cnt[(rw_flags & REQ_SYNC) ? BLKG_RWSTAT_SYNC : BLKG_RWSTAT_ASYNC] += val;
    write_seqcount_end(&rwstat->syncp);
}
static inline struct blkg_rwstat blkg_rwstat_read(const struct blkg_rwstat *rwstat)
{
    unsigned int start;
    struct blkg_rwstat tmp;
    do {
        start = read_seqcount_begin(&rwstat->syncp);
        for (int i = 0; i < BLKG_RWSTAT_NR; i++)
            tmp.cnt[i] = rwstat->cnt[i];
    } while (read_seqcount_retry(&rwstat->syncp, start));
    return tmp;
}
static inline u64 blkg_rwstat_total(const struct blkg_rwstat *rwstat)
{
    struct blkg_rwstat tmp = blkg_rwstat_read(rwstat);
    return tmp.cnt[BLKG_RWSTAT_READ] + tmp.cnt[BLKG_RWSTAT_WRITE];
}
static inline void blkg_rwstat_reset(struct blkg_rwstat *rwstat)
{
    for (auto &c : rwstat->cnt)
        c = 0;
}

static inline void blkg_rwstat_merge(struct blkg_rwstat *to, const struct blkg_rwstat *from)
{
    struct blkg_rwstat v = blkg_rwstat_read(from);
    write_seqcount_begin(&to->syncp);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        to->cnt[i] += v.cnt[i];
    write_seqcount_end(&to->syncp);
}

// A file of the block cgroup or of one of its policies.
constexpr struct cftype blkcg_cft(const char *name, unsigned int flags, int priv,
                                  int (*seq_show)(struct seq_file *, void *),
                                  ssize_t (*write)(struct kernfs_open_file *, char *, size_t, loff_t),
                                  u64 (*read_u64)(struct cgroup_subsys_state *, struct cftype *) = nullptr,
                                  int (*write_u64)(struct cgroup_subsys_state *, struct cftype *, u64) = nullptr)
{
    struct cftype c = cftype_named(name, flags);
    c.private_ = priv;
    c.seq_show = seq_show;
    c.write = write;
    c.read_u64 = read_u64;
    c.write_u64 = write_u64;
    return c;
}

// The file and the cgroup a policy file's seq_show serves.
static inline struct cftype *blkcg_seq_cft(struct seq_file *sf)
{
    return static_cast<struct cftype *>(static_cast<struct kernfs_open_file *>(sf->private_data)->kn->priv);
}
static inline struct blkcg *blkcg_seq_blkcg(struct seq_file *sf)
{
    return css_to_blkcg(of_css(static_cast<struct kernfs_open_file *>(sf->private_data)));
}

// fn on the policy data of pd's group and of every descendant cgroup's
// online group on the same queue, parents first (RCU held).
template <class Fn> void blkg_for_each_online_pd(struct blkg_policy_data *pd, Fn fn)
{
    struct blkcg_gq *blkg = pd->blkg;
    struct cgroup_subsys_state *top = &blkg->blkcg->css;
    for (struct cgroup_subsys_state *pos_css = top; pos_css; pos_css = css_next_descendant_pre(pos_css, top)) {
        struct blkcg_gq *pos = __blkg_lookup(css_to_blkcg(pos_css), blkg->q, false);
        if (pos && pos->online && pos->pd[pd->plid])
            fn(pos->pd[pd->plid]);
    }
}

#define blk_queue_for_each_rl(rl, q) for ((rl) = &(q)->root_rl; (rl); (rl) = __blk_queue_next_rl((rl), (q)))
