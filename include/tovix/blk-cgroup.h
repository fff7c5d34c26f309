// The block cgroup: per-(cgroup, queue) group records ("blkg") that I/O
// policies hang their data on, the registry of policies and their
// activation on a queue, and the statistics counters the policies keep.
// Only the root cgroup exists here: every queue has one root blkg while a
// policy is active on it.
//
// Lock order: blkcg_pol_mutex, then a queue's lock, then a cgroup's lock.
#pragma once

#include <tovix/atomic.h>
#include <tovix/blk_types.h>
#include <tovix/list.h>
#include <tovix/radix-tree.h>
#include <tovix/rcupdate.h>
#include <tovix/seqlock.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct bio;
struct blkcg_gq;
struct request_queue;

constexpr int BLKCG_MAX_POLS = 2;
constexpr unsigned int CFQ_WEIGHT_MIN = 10;
constexpr unsigned int CFQ_WEIGHT_MAX = 1000;
constexpr unsigned int CFQ_WEIGHT_DEFAULT = 500;

struct blkcg {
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
    void *cftypes;
    blkcg_pol_init_pd_fn *pd_init_fn;
    blkcg_pol_online_pd_fn *pd_online_fn;
    blkcg_pol_offline_pd_fn *pd_offline_fn;
    blkcg_pol_exit_pd_fn *pd_exit_fn;
    blkcg_pol_reset_pd_stats_fn *pd_reset_stats_fn;
};

extern "C" {
extern struct blkcg blkcg_root;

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

// Queue hooks of the request path.
int blkcg_init_queue(struct request_queue *q);
void blkcg_drain_queue(struct request_queue *q);
void blkcg_exit_queue(struct request_queue *q);

// Throttling is not configured on any group: every bio goes on at once.
bool blk_throtl_bio(struct request_queue *q, struct bio *bio);
}

// The cgroup of a bio or, without one, of the submitting task: always the
// root while no other cgroup can exist.
static inline struct blkcg *bio_blkcg(struct bio *) { return &blkcg_root; }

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
