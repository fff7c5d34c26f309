// The CFQ ("completely fair queueing") scheduler: queues, priorities and
// slices; dispatch, idling and preemption; the group arithmetic of its
// block-cgroup policy.  All slots run under the queue lock; the idle timer
// and the unplug work take it themselves.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "blk.h"
#include "cfq-iosched.h"

namespace {

// ---- Defaults (ticks at 250 per second, sectors, counts).
constexpr unsigned int cfq_quantum_def = 8;
constexpr unsigned int cfq_fifo_expire_def[2] = {HZ / 4, HZ / 8};
constexpr unsigned int cfq_back_max_def = 16 * 1024;
constexpr unsigned int cfq_back_penalty_def = 2;
constexpr unsigned int cfq_slice_sync_def = HZ / 10;
unsigned int cfq_slice_async_def = HZ / 25;
constexpr unsigned int cfq_slice_async_rq_def = 2;
unsigned int cfq_slice_idle_def = HZ / 125;
unsigned int cfq_group_idle_def = HZ / 125;
constexpr unsigned int cfq_target_latency_def = HZ * 3 / 10;

constexpr unsigned long CFQ_IDLE_DELAY = HZ / 5;
constexpr unsigned long CFQ_MIN_TT = 2;
constexpr int CFQ_HW_QUEUE_MIN = 5;
constexpr unsigned int CFQ_HW_SAMPLES = 50;
constexpr sector_t CFQQ_SEEK_THR = 8 * 100;
constexpr unsigned int CFQQ_SECT_THR_NONROT = 2 * 32;
constexpr unsigned int CFQQ_SEEKY_COUNT = 4;
constexpr sector_t CFQQ_CLOSE_THR = 8 * 1024;
constexpr unsigned int CFQ_SERVICE_SHIFT = cfq_calc::SERVICE_SHIFT;

struct kmem_cache *cfq_pool;
struct blkcg_policy blkcg_policy_cfq;

#define CFQQ_FLAG(name)                                                                              \
    inline bool cfq_cfqq_##name(const struct cfq_queue *q) { return cfqq_flag(q, CFQ_CFQQ_FLAG_##name); } \
    inline void cfq_mark_cfqq_##name(struct cfq_queue *q) { cfqq_set(q, CFQ_CFQQ_FLAG_##name); }          \
    inline void cfq_clear_cfqq_##name(struct cfq_queue *q) { cfqq_clear(q, CFQ_CFQQ_FLAG_##name); }

CFQQ_FLAG(on_rr)
CFQQ_FLAG(wait_request)
CFQQ_FLAG(must_dispatch)
CFQQ_FLAG(must_alloc_slice)
CFQQ_FLAG(fifo_expire)
CFQQ_FLAG(idle_window)
CFQQ_FLAG(prio_changed)
CFQQ_FLAG(slice_new)
CFQQ_FLAG(sync)
CFQQ_FLAG(coop)
CFQQ_FLAG(split_coop)
CFQQ_FLAG(deep)
CFQQ_FLAG(wait_busy)

inline bool cfqq_seeky(const struct cfq_queue *q) { return __builtin_popcount(q->seek_history) > (int)CFQQ_SEEKY_COUNT; }
inline bool cfq_class_idle(const struct cfq_queue *q) { return q->ioprio_class == IOPRIO_CLASS_IDLE; }
inline bool cfq_class_rt(const struct cfq_queue *q) { return q->ioprio_class == IOPRIO_CLASS_RT; }
inline bool cfq_cfqq_is_sync(const struct cfq_queue *q) { return cfq_cfqq_sync(q); }
inline bool blk_queue_nonrot(struct request_queue *q) { return queue_flag_test(q, QF_NONROT); }

inline struct cfq_group *pd_to_cfqg(struct blkg_policy_data *pd)
{
    return pd ? container_of(pd, struct cfq_group, pd) : nullptr;
}
inline struct cfq_group *blkg_to_cfqg(struct blkcg_gq *blkg) { return pd_to_cfqg(blkg_to_pd(blkg, &blkcg_policy_cfq)); }
inline struct blkcg_gq *cfqg_to_blkg(struct cfq_group *cfqg) { return pd_to_blkg(&cfqg->pd); }
inline struct cfq_group *cfqg_parent(struct cfq_group *cfqg)
{
    struct blkcg_gq *pblkg = cfqg_to_blkg(cfqg)->parent;
    return pblkg ? blkg_to_cfqg(pblkg) : nullptr;
}
inline void cfqg_get(struct cfq_group *cfqg) { blkg_get(cfqg_to_blkg(cfqg)); }
inline void cfqg_put(struct cfq_group *cfqg) { blkg_put(cfqg_to_blkg(cfqg)); }

enum wl_class_t cfqq_class(const struct cfq_queue *cfqq)
{
    if (cfq_class_idle(cfqq))
        return IDLE_WORKLOAD;
    if (cfq_class_rt(cfqq))
        return RT_WORKLOAD;
    return BE_WORKLOAD;
}

enum wl_type_t cfqq_type(const struct cfq_queue *cfqq)
{
    if (!cfq_cfqq_sync(cfqq))
        return ASYNC_WORKLOAD;
    if (!cfq_cfqq_idle_window(cfqq))
        return SYNC_NOIDLE_WORKLOAD;
    return SYNC_WORKLOAD;
}

struct cfq_rb_root *st_for(struct cfq_group *cfqg, enum wl_class_t wl_class, enum wl_type_t wl_type)
{
    if (!cfqg)
        return nullptr;
    if (wl_class == IDLE_WORKLOAD)
        return &cfqg->service_tree_idle;
    return &cfqg->service_trees[wl_class][wl_type];
}

unsigned int cfq_group_busy_queues_wl(enum wl_class_t wl_class, struct cfq_group *cfqg)
{
    if (wl_class == IDLE_WORKLOAD)
        return cfqg->service_tree_idle.count;
    return cfqg->service_trees[wl_class][ASYNC_WORKLOAD].count +
           cfqg->service_trees[wl_class][SYNC_NOIDLE_WORKLOAD].count +
           cfqg->service_trees[wl_class][SYNC_WORKLOAD].count;
}

unsigned int cfqg_busy_async_queues(struct cfq_group *cfqg)
{
    return cfqg->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count +
           cfqg->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

void cfq_schedule_dispatch(struct cfq_data *cfqd)
{
    if (cfqd->busy_queues)
        kblockd_schedule_work(&cfqd->unplug_work);
}

// ---- Slices.
inline unsigned int cfq_prio_slice(struct cfq_data *cfqd, bool sync, unsigned short prio)
{
    WARN_ON(prio >= IOPRIO_BE_NR);
    return cfq_calc::prio_slice(cfqd->cfq_slice[sync], prio);
}

inline unsigned int cfq_prio_to_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    return cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio);
}

inline unsigned int cfq_group_slice(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    return cfq_calc::group_slice(cfqd->cfq_target_latency, cfqg->vfraction);
}

unsigned int cfq_group_get_avg_queues(struct cfq_group *cfqg, bool rt)
{
    unsigned int busy = cfq_group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, cfqg);
    cfqg->busy_queues_avg[rt] = cfq_calc::busy_avg(cfqg->busy_queues_avg[rt], busy);
    return cfqg->busy_queues_avg[rt];
}

unsigned int cfq_scaled_cfqq_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned int slice = cfq_prio_to_slice(cfqd, cfqq);
    if (cfqd->cfq_latency) {
        unsigned int iq = cfq_group_get_avg_queues(cfqq->cfqg, cfq_class_rt(cfqq));
        slice = cfq_calc::scaled_slice(slice, iq, cfqd->cfq_slice[1], cfqd->cfq_slice_idle,
                                       cfq_group_slice(cfqd, cfqq->cfqg));
    }
    return slice;
}

void cfq_set_prio_slice(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned int slice = cfq_scaled_cfqq_slice(cfqd, cfqq);
    cfqq->slice_start = jiffies;
    cfqq->slice_end = jiffies + slice;
    cfqq->allocated_slice = slice;
}

inline bool cfq_slice_used(struct cfq_queue *cfqq)
{
    if (cfq_cfqq_slice_new(cfqq))
        return false;
    return time_before_eq(cfqq->slice_end, jiffies);
}

// ---- Choosing the next request of a queue.
struct request *cfq_choose_req(struct cfq_data *cfqd, struct request *rq1, struct request *rq2, sector_t last)
{
    if (!rq1 || rq1 == rq2)
        return rq2;
    if (!rq2)
        return rq1;
    int which = cfq_calc::choose(blk_rq_pos(rq1), rq_is_sync(rq1), (rq1->cmd_flags & REQ_PRIO) != 0,
                                 blk_rq_pos(rq2), rq_is_sync(rq2), (rq2->cmd_flags & REQ_PRIO) != 0, last,
                                 (sector_t)cfqd->cfq_back_max * 2, cfqd->cfq_back_penalty);
    return which == 1 ? rq1 : rq2;
}

struct request *cfq_find_next_rq(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *last)
{
    struct rb_node *rbnext = rb_next(&last->rb_node);
    struct rb_node *rbprev = rb_prev(&last->rb_node);
    struct request *next = nullptr, *prev = nullptr;

    BUG_ON(RB_EMPTY_NODE(&last->rb_node));
    if (rbprev)
        prev = rb_entry_rq(rbprev);
    if (rbnext) {
        next = rb_entry_rq(rbnext);
    } else {
        rbnext = rb_first(&cfqq->sort_list);
        if (rbnext && rbnext != &last->rb_node)
            next = rb_entry_rq(rbnext);
    }
    return cfq_choose_req(cfqd, next, prev, blk_rq_pos(last));
}

// ---- Service trees.
struct cfq_queue *cfq_rb_first(struct cfq_rb_root *root)
{
    if (!root->count)
        return nullptr;
    if (!root->left)
        root->left = rb_first(&root->rb);
    return root->left ? rb_entry(root->left, struct cfq_queue, rb_node) : nullptr;
}

struct cfq_group *cfq_rb_first_group(struct cfq_rb_root *root)
{
    if (!root->left)
        root->left = rb_first(&root->rb);
    return root->left ? rb_entry(root->left, struct cfq_group, rb_node) : nullptr;
}

void rb_erase_init(struct rb_node *n, struct rb_root *root)
{
    rb_erase(n, root);
    RB_CLEAR_NODE(n);
}

void cfq_rb_erase(struct rb_node *n, struct cfq_rb_root *root)
{
    if (root->left == n)
        root->left = nullptr;
    rb_erase_init(n, &root->rb);
    --root->count;
}

inline s64 cfqg_key(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    return (s64)(cfqg->vdisktime - st->min_vdisktime);
}

void __cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    struct rb_node **node = &st->rb.rb_node;
    struct rb_node *parent = nullptr;
    s64 key = cfqg_key(st, cfqg);
    bool left = true;

    while (*node) {
        parent = *node;
        struct cfq_group *__cfqg = rb_entry(parent, struct cfq_group, rb_node);
        if (key < cfqg_key(st, __cfqg)) {
            node = &parent->rb_left;
        } else {
            node = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        st->left = &cfqg->rb_node;
    rb_link_node(&cfqg->rb_node, parent, node);
    rb_insert_color(&cfqg->rb_node, &st->rb);
}

void cfq_update_group_leaf_weight(struct cfq_group *cfqg)
{
    BUG_ON(!RB_EMPTY_NODE(&cfqg->rb_node));
    if (cfqg->new_leaf_weight) {
        cfqg->leaf_weight = cfqg->new_leaf_weight;
        cfqg->new_leaf_weight = 0;
    }
}

void cfq_group_service_tree_add(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    cfq_update_group_leaf_weight(cfqg);
    __cfq_group_service_tree_add(st, cfqg);
    cfq_calc::activate(cfqg, cfqg_parent);
}

void cfq_group_notify_queue_add(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;

    cfqg->nr_cfqq++;
    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        return;

    // A group that comes back starts just after the current last one.
    struct rb_node *n = rb_last(&st->rb);
    if (n) {
        struct cfq_group *__cfqg = rb_entry(n, struct cfq_group, rb_node);
        cfqg->vdisktime = __cfqg->vdisktime + CFQ_IDLE_DELAY;
    } else {
        cfqg->vdisktime = st->min_vdisktime;
    }
    cfq_group_service_tree_add(st, cfqg);
}

void cfq_group_service_tree_del(struct cfq_rb_root *st, struct cfq_group *cfqg)
{
    WARN_ON_ONCE(!cfq_calc::deactivate(cfqg, cfqg_parent));
    if (!RB_EMPTY_NODE(&cfqg->rb_node))
        cfq_rb_erase(&cfqg->rb_node, st);
}

void cfq_group_notify_queue_del(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;

    BUG_ON(cfqg->nr_cfqq < 1);
    cfqg->nr_cfqq--;
    if (cfqg->nr_cfqq)
        return;
    cfq_group_service_tree_del(st, cfqg);
    cfqg->saved_wl_slice = 0;
}

unsigned long cfq_cfqq_slice_usage(struct cfq_queue *cfqq)
{
    unsigned long slice_used;

    // A queue whose slice never started is charged its time as active.
    if (!cfqq->slice_start || cfqq->slice_start == jiffies) {
        slice_used = jiffies - cfqq->dispatch_start;
        if (!slice_used)
            slice_used = 1;
    } else {
        slice_used = jiffies - cfqq->slice_start;
        if (slice_used > cfqq->allocated_slice)
            slice_used = cfqq->allocated_slice;
    }
    return slice_used;
}

inline bool iops_mode(struct cfq_data *cfqd)
{
    return !cfqd->cfq_slice_idle && cfqd->hw_tag;
}

void cfq_group_served(struct cfq_data *cfqd, struct cfq_group *cfqg, struct cfq_queue *cfqq)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;
    unsigned long used_sl, charge;
    int nr_sync = cfqg->nr_cfqq - (int)cfqg_busy_async_queues(cfqg) - (int)cfqg->service_tree_idle.count;
    unsigned int vfr;

    BUG_ON(nr_sync < 0);
    used_sl = charge = cfq_cfqq_slice_usage(cfqq);

    if (iops_mode(cfqd))
        charge = cfqq->slice_dispatch;
    else if (!cfq_cfqq_sync(cfqq) && !nr_sync)
        charge = cfqq->allocated_slice;

    vfr = cfqg->vfraction;
    cfq_group_service_tree_del(st, cfqg);
    cfqg->vdisktime += cfq_calc::scale_charge(charge, vfr);
    cfq_group_service_tree_add(st, cfqg);

    if (time_after(cfqd->workload_expires, jiffies)) {
        cfqg->saved_wl_slice = cfqd->workload_expires - jiffies;
        cfqg->saved_wl_type = cfqd->serving_wl_type;
        cfqg->saved_wl_class = cfqd->serving_wl_class;
    } else {
        cfqg->saved_wl_slice = 0;
    }
    blkg_stat_add(&cfqg->stats.time, used_sl);
}

struct cfq_group *cfq_get_next_cfqg(struct cfq_data *cfqd)
{
    struct cfq_rb_root *st = &cfqd->grp_service_tree;
    if (RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    struct cfq_group *cfqg = cfq_rb_first_group(st);
    if (cfqg && (s64)(cfqg->vdisktime - st->min_vdisktime) > 0)
        st->min_vdisktime = cfqg->vdisktime;
    return cfqg;
}

void cfq_init_cfqg_base(struct cfq_group *cfqg)
{
    for (auto &row : cfqg->service_trees)
        for (auto &st : row) {
            st = cfq_rb_root{RB_ROOT, nullptr, 0, 0, {}};
            st.ttime.last_end_request = jiffies;
        }
    cfqg->service_tree_idle = cfq_rb_root{RB_ROOT, nullptr, 0, 0, {}};
    cfqg->service_tree_idle.ttime.last_end_request = jiffies;
    RB_CLEAR_NODE(&cfqg->rb_node);
    cfqg->ttime.last_end_request = jiffies;
}

// ---- Group lookup (queue lock and RCU held): a group that cannot be
// made leaves the caller without one.
struct cfq_group *cfq_lookup_create_cfqg(struct cfq_data *cfqd, struct blkcg *blkcg)
{
    if (blkcg == &blkcg_root)
        return cfqd->root_group;
    struct blkcg_gq *blkg = blkg_lookup_create(blkcg, cfqd->queue);
    if (IS_ERR(blkg))
        return nullptr;
    return blkg_to_cfqg(blkg);
}

void cfq_link_cfqq_cfqg(struct cfq_queue *cfqq, struct cfq_group *cfqg)
{
    cfqq->cfqg = cfqg;
    cfqg_get(cfqg);
}

// ---- Queue placement.
void cfq_service_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool add_front)
{
    struct rb_node **p, *parent;
    struct cfq_queue *__cfqq;
    unsigned long rb_key;
    struct cfq_rb_root *st;
    bool left;
    bool new_cfqq = RB_EMPTY_NODE(&cfqq->rb_node);
    unsigned long now = jiffies;

    st = st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
    if (cfq_class_idle(cfqq)) {
        rb_key = CFQ_IDLE_DELAY;
        parent = rb_last(&st->rb);
        if (parent && parent != &cfqq->rb_node) {
            __cfqq = rb_entry(parent, struct cfq_queue, rb_node);
            rb_key += __cfqq->rb_key;
        } else {
            rb_key += now;
        }
    } else if (!add_front) {
        // Lower priorities start later, so higher ones get more turns.
        rb_key = (unsigned long)(cfqq->cfqg->nr_cfqq - 1) *
                 (cfq_prio_slice(cfqd, true, 0) - cfq_prio_slice(cfqd, cfq_cfqq_sync(cfqq), cfqq->ioprio));
        rb_key += now;
        rb_key -= (unsigned long)cfqq->slice_resid;
        cfqq->slice_resid = 0;
    } else {
        rb_key = -CFQ_IDLE_DELAY * 5;
        __cfqq = cfq_rb_first(st);
        rb_key += __cfqq ? __cfqq->rb_key : now;
    }

    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        new_cfqq = false;
        if (rb_key == cfqq->rb_key && cfqq->service_tree == st)
            return;
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }

    left = true;
    parent = nullptr;
    cfqq->service_tree = st;
    p = &st->rb.rb_node;
    while (*p) {
        parent = *p;
        __cfqq = rb_entry(parent, struct cfq_queue, rb_node);
        if (time_before(rb_key, __cfqq->rb_key)) {
            p = &parent->rb_left;
        } else {
            p = &parent->rb_right;
            left = false;
        }
    }
    if (left)
        st->left = &cfqq->rb_node;
    cfqq->rb_key = rb_key;
    rb_link_node(&cfqq->rb_node, parent, p);
    rb_insert_color(&cfqq->rb_node, &st->rb);
    st->count++;
    if (add_front || !new_cfqq)
        return;
    cfq_group_notify_queue_add(cfqd, cfqq->cfqg);
}

struct cfq_queue *cfq_prio_tree_lookup(struct rb_root *root, sector_t sector, struct rb_node **ret_parent,
                                       struct rb_node ***rb_link)
{
    struct rb_node **p = &root->rb_node, *parent = nullptr;
    struct cfq_queue *cfqq = nullptr;

    while (*p) {
        parent = *p;
        cfqq = rb_entry(parent, struct cfq_queue, p_node);
        if (sector > blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_right;
        else if (sector < blk_rq_pos(cfqq->next_rq))
            p = &(*p)->rb_left;
        else
            break;
        cfqq = nullptr;
    }
    *ret_parent = parent;
    if (rb_link)
        *rb_link = p;
    return cfqq;
}

void cfq_prio_tree_add(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    struct rb_node **p, *parent;
    struct cfq_queue *__cfqq;

    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    if (cfq_class_idle(cfqq) || !cfqq->next_rq)
        return;

    cfqq->p_root = &cfqd->prio_trees[cfqq->org_ioprio];
    __cfqq = cfq_prio_tree_lookup(cfqq->p_root, blk_rq_pos(cfqq->next_rq), &parent, &p);
    if (!__cfqq) {
        rb_link_node(&cfqq->p_node, parent, p);
        rb_insert_color(&cfqq->p_node, cfqq->p_root);
    } else {
        cfqq->p_root = nullptr;
    }
}

void cfq_resort_rr_list(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfq_cfqq_on_rr(cfqq)) {
        cfq_service_tree_add(cfqd, cfqq, false);
        cfq_prio_tree_add(cfqd, cfqq);
    }
}

void cfq_add_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(cfq_cfqq_on_rr(cfqq));
    cfq_mark_cfqq_on_rr(cfqq);
    cfqd->busy_queues++;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues++;
    cfq_resort_rr_list(cfqd, cfqq);
}

void cfq_del_cfqq_rr(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    BUG_ON(!cfq_cfqq_on_rr(cfqq));
    cfq_clear_cfqq_on_rr(cfqq);

    if (!RB_EMPTY_NODE(&cfqq->rb_node)) {
        cfq_rb_erase(&cfqq->rb_node, cfqq->service_tree);
        cfqq->service_tree = nullptr;
    }
    if (cfqq->p_root) {
        rb_erase(&cfqq->p_node, cfqq->p_root);
        cfqq->p_root = nullptr;
    }
    cfq_group_notify_queue_del(cfqd, cfqq->cfqg);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
    if (cfq_cfqq_sync(cfqq))
        cfqd->busy_sync_queues--;
}

// ---- Requests held by a queue.
void cfq_del_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    const bool sync = rq_is_sync(rq);

    BUG_ON(!cfqq->queued[sync]);
    cfqq->queued[sync]--;
    elv_rb_del(&cfqq->sort_list, rq);

    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list)) {
        // Empty but still busy (it may be active): out of the prio tree.
        if (cfqq->p_root) {
            rb_erase(&cfqq->p_node, cfqq->p_root);
            cfqq->p_root = nullptr;
        }
    }
}

void cfq_add_rq_rb(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;
    struct request *prev;

    cfqq->queued[rq_is_sync(rq)]++;
    elv_rb_add(&cfqq->sort_list, rq);

    if (!cfq_cfqq_on_rr(cfqq))
        cfq_add_cfqq_rr(cfqd, cfqq);

    prev = cfqq->next_rq;
    cfqq->next_rq = cfq_choose_req(cfqd, cfqq->next_rq, rq, cfqd->last_position);
    if (prev != cfqq->next_rq)
        cfq_prio_tree_add(cfqd, cfqq);
    BUG_ON(!cfqq->next_rq);
}

void cfq_reposition_rq_rb(struct cfq_queue *cfqq, struct request *rq)
{
    elv_rb_del(&cfqq->sort_list, rq);
    cfqq->queued[rq_is_sync(rq)]--;
    blkg_rwstat_add(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, (u64)-1);
    cfq_add_rq_rb(rq);
    blkg_rwstat_add(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, 1);
}

void cfq_remove_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    if (cfqq->next_rq == rq)
        cfqq->next_rq = cfq_find_next_rq(cfqq->cfqd, cfqq, rq);

    list_del_init(&rq->queuelist);
    cfq_del_rq_rb(rq);

    cfqq->cfqd->rq_queued--;
    blkg_rwstat_add(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, (u64)-1);
    if (rq->cmd_flags & REQ_PRIO) {
        WARN_ON(!cfqq->prio_pending);
        cfqq->prio_pending--;
    }
}

// ---- Priorities.
void cfq_init_prio_data(struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    struct task_struct *tsk = current;
    int ioprio_class;

    if (!cfq_cfqq_prio_changed(cfqq))
        return;

    ioprio_class = IOPRIO_PRIO_CLASS((unsigned int)cic->ioprio);
    switch (ioprio_class) {
    default:
        printk(KERN_ERR "cfq: bad prio %x\n", ioprio_class);
        [[fallthrough]];
    case IOPRIO_CLASS_NONE:
        cfqq->ioprio = (unsigned short)task_nice_ioprio(TASK_NICE(tsk));
        if (tsk->policy == SCHED_IDLE)
            cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        else if (tsk->policy == SCHED_FIFO || tsk->policy == SCHED_RR)
            cfqq->ioprio_class = IOPRIO_CLASS_RT;
        else
            cfqq->ioprio_class = IOPRIO_CLASS_BE;
        break;
    case IOPRIO_CLASS_RT:
        cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA((unsigned int)cic->ioprio);
        cfqq->ioprio_class = IOPRIO_CLASS_RT;
        break;
    case IOPRIO_CLASS_BE:
        cfqq->ioprio = (unsigned short)IOPRIO_PRIO_DATA((unsigned int)cic->ioprio);
        cfqq->ioprio_class = IOPRIO_CLASS_BE;
        break;
    case IOPRIO_CLASS_IDLE:
        cfqq->ioprio_class = IOPRIO_CLASS_IDLE;
        cfqq->ioprio = 7;
        cfq_clear_cfqq_idle_window(cfqq);
        break;
    }
    // A level beyond 7 would index past the priority trees.
    if (cfqq->ioprio >= IOPRIO_BE_NR)
        cfqq->ioprio = IOPRIO_BE_NR - 1;
    cfqq->org_ioprio = cfqq->ioprio;
    cfq_clear_cfqq_prio_changed(cfqq);
}

void cfq_init_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq, pid_t pid, bool is_sync)
{
    RB_CLEAR_NODE(&cfqq->rb_node);
    RB_CLEAR_NODE(&cfqq->p_node);
    cfqq->sort_list = RB_ROOT;
    INIT_LIST_HEAD(&cfqq->fifo);
    cfqq->ref = 0;
    cfqq->cfqd = cfqd;
    cfq_mark_cfqq_prio_changed(cfqq);
    if (is_sync) {
        if (!cfq_class_idle(cfqq))
            cfq_mark_cfqq_idle_window(cfqq);
        cfq_mark_cfqq_sync(cfqq);
    }
    cfqq->pid = pid;
}

// ---- Slice state.
void __cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfqq) {
        cfqq->slice_start = 0;
        cfqq->dispatch_start = jiffies;
        cfqq->allocated_slice = 0;
        cfqq->slice_end = 0;
        cfqq->slice_dispatch = 0;
        cfqq->nr_sectors = 0;
        cfq_clear_cfqq_wait_request(cfqq);
        cfq_clear_cfqq_must_dispatch(cfqq);
        cfq_clear_cfqq_must_alloc_slice(cfqq);
        cfq_clear_cfqq_fifo_expire(cfqq);
        cfq_mark_cfqq_slice_new(cfqq);
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = cfqq;
}

void __cfq_slice_expired(struct cfq_data *cfqd, struct cfq_queue *cfqq, bool timed_out)
{
    if (cfq_cfqq_wait_request(cfqq))
        del_timer(&cfqd->idle_slice_timer);
    cfq_clear_cfqq_wait_request(cfqq);
    cfq_clear_cfqq_wait_busy(cfqq);

    if (cfq_cfqq_coop(cfqq) && cfqq_seeky(cfqq))
        cfq_mark_cfqq_split_coop(cfqq);

    if (timed_out) {
        if (cfq_cfqq_slice_new(cfqq))
            cfqq->slice_resid = (long)cfq_scaled_cfqq_slice(cfqd, cfqq);
        else
            cfqq->slice_resid = (long)(cfqq->slice_end - jiffies);
    }

    cfq_group_served(cfqd, cfqq->cfqg, cfqq);

    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list))
        cfq_del_cfqq_rr(cfqd, cfqq);
    cfq_resort_rr_list(cfqd, cfqq);

    if (cfqq == cfqd->active_queue)
        cfqd->active_queue = nullptr;
    if (cfqd->active_cic) {
        put_io_context(cfqd->active_cic->icq.ioc);
        cfqd->active_cic = nullptr;
    }
}

void cfq_slice_expired(struct cfq_data *cfqd, bool timed_out)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    if (cfqq)
        __cfq_slice_expired(cfqd, cfqq, timed_out);
}

struct cfq_queue *cfq_get_next_queue(struct cfq_data *cfqd)
{
    struct cfq_rb_root *st = st_for(cfqd->serving_group, cfqd->serving_wl_class, cfqd->serving_wl_type);
    if (!cfqd->rq_queued || !st || RB_EMPTY_ROOT(&st->rb))
        return nullptr;
    return cfq_rb_first(st);
}

struct cfq_queue *cfq_get_next_queue_forced(struct cfq_data *cfqd)
{
    struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);
    if (!cfqg)
        return nullptr;
    // Trees in order: BE async, sync-noidle, sync; RT the same; idle.
    for (int i = 0; i <= IDLE_WORKLOAD; i++) {
        for (int j = 0; j <= SYNC_WORKLOAD; j++) {
            struct cfq_rb_root *st = st_for(cfqg, (enum wl_class_t)i, (enum wl_type_t)j);
            struct cfq_queue *cfqq = cfq_rb_first(st);
            if (cfqq)
                return cfqq;
            if (i == IDLE_WORKLOAD)
                break;
        }
    }
    return nullptr;
}

struct cfq_queue *cfq_set_active_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (!cfqq)
        cfqq = cfq_get_next_queue(cfqd);
    __cfq_set_active_queue(cfqd, cfqq);
    return cfqq;
}

// ---- Closeness and cooperation.
inline sector_t cfq_dist_from_last(struct cfq_data *cfqd, struct request *rq)
{
    if (blk_rq_pos(rq) >= cfqd->last_position)
        return blk_rq_pos(rq) - cfqd->last_position;
    return cfqd->last_position - blk_rq_pos(rq);
}

inline bool cfq_rq_close(struct cfq_data *cfqd, struct request *rq)
{
    return cfq_dist_from_last(cfqd, rq) <= CFQQ_CLOSE_THR;
}

struct cfq_queue *cfqq_close(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    struct rb_root *root = &cfqd->prio_trees[cur_cfqq->org_ioprio];
    struct rb_node *parent, *node;
    struct cfq_queue *__cfqq;
    sector_t sector = cfqd->last_position;

    if (RB_EMPTY_ROOT(root))
        return nullptr;

    __cfqq = cfq_prio_tree_lookup(root, sector, &parent, nullptr);
    if (__cfqq)
        return __cfqq;

    __cfqq = rb_entry(parent, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;

    if (blk_rq_pos(__cfqq->next_rq) < sector)
        node = rb_next(&__cfqq->p_node);
    else
        node = rb_prev(&__cfqq->p_node);
    if (!node)
        return nullptr;

    __cfqq = rb_entry(node, struct cfq_queue, p_node);
    if (cfq_rq_close(cfqd, __cfqq->next_rq))
        return __cfqq;
    return nullptr;
}

struct cfq_queue *cfq_close_cooperator(struct cfq_data *cfqd, struct cfq_queue *cur_cfqq)
{
    struct cfq_queue *cfqq;

    if (cfq_class_idle(cur_cfqq))
        return nullptr;
    if (!cfq_cfqq_sync(cur_cfqq))
        return nullptr;
    if (cfqq_seeky(cur_cfqq))
        return nullptr;
    if (cur_cfqq->cfqg->nr_cfqq == 1)
        return nullptr;

    cfqq = cfqq_close(cfqd, cur_cfqq);
    if (!cfqq)
        return nullptr;
    if (cur_cfqq->cfqg != cfqq->cfqg)
        return nullptr;
    if (!cfq_cfqq_sync(cfqq))
        return nullptr;
    if (cfqq_seeky(cfqq))
        return nullptr;
    if (cfq_class_rt(cfqq) != cfq_class_rt(cur_cfqq))
        return nullptr;
    return cfqq;
}

inline int cfqq_process_refs(struct cfq_queue *cfqq)
{
    int io_refs = cfqq->allocated[READ] + cfqq->allocated[WRITE];
    int process_refs = cfqq->ref - io_refs;
    BUG_ON(process_refs < 0);
    return process_refs;
}

void cfq_setup_merge(struct cfq_queue *cfqq, struct cfq_queue *new_cfqq)
{
    int process_refs, new_process_refs;
    struct cfq_queue *__cfqq;

    if (!cfqq_process_refs(new_cfqq))
        return;

    while ((__cfqq = new_cfqq->new_cfqq)) {
        if (__cfqq == cfqq)
            return;
        new_cfqq = __cfqq;
    }

    process_refs = cfqq_process_refs(cfqq);
    new_process_refs = cfqq_process_refs(new_cfqq);
    if (process_refs == 0 || new_process_refs == 0)
        return;

    // The side with more processes absorbs the other.
    if (new_process_refs >= process_refs) {
        cfqq->new_cfqq = new_cfqq;
        new_cfqq->ref += process_refs;
    } else {
        new_cfqq->new_cfqq = cfqq;
        cfqq->ref += new_process_refs;
    }
}

// ---- Idling.
bool cfq_should_idle(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    enum wl_class_t wl_class = cfqq_class(cfqq);
    struct cfq_rb_root *st = cfqq->service_tree;

    BUG_ON(!st);
    BUG_ON(!st->count);

    if (!cfqd->cfq_slice_idle)
        return false;
    if (wl_class == IDLE_WORKLOAD)
        return false;
    if (cfq_cfqq_idle_window(cfqq) && !(blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag))
        return true;
    // The last queue of a sync tree idles too, unless its users think long.
    if (st->count == 1 && cfq_cfqq_sync(cfqq) &&
        !(cfq_calc::ttime_valid(st->ttime) && st->ttime.ttime_mean > cfqd->cfq_slice_idle))
        return true;
    return false;
}

bool cfq_group_ttime_big(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    return cfq_calc::ttime_valid(cfqg->ttime) && cfqg->ttime.ttime_mean > cfqd->cfq_group_idle;
}

void cfq_arm_slice_timer(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;
    struct cfq_io_cq *cic;
    unsigned long sl, group_idle = 0;

    if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)
        return;

    WARN_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
    WARN_ON(cfq_cfqq_slice_new(cfqq));

    if (!cfq_should_idle(cfqd, cfqq)) {
        if (cfqd->cfq_group_idle)
            group_idle = cfqd->cfq_group_idle;
        else
            return;
    }

    if (cfqq->dispatched)
        return;

    cic = cfqd->active_cic;
    if (!cic || !atomic_read(&cic->icq.ioc->active_ref))
        return;

    if (cfq_calc::ttime_valid(cic->ttime) && cfqq->slice_end - jiffies < cic->ttime.ttime_mean)
        return;

    if (group_idle && cfqq->cfqg->nr_cfqq > 1)
        return;

    cfq_mark_cfqq_wait_request(cfqq);
    sl = group_idle ? cfqd->cfq_group_idle : cfqd->cfq_slice_idle;
    mod_timer(&cfqd->idle_slice_timer, jiffies + sl);
}

// ---- Dispatch.
void cfq_dispatch_insert(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    cfqq->next_rq = cfq_find_next_rq(cfqd, cfqq, rq);
    cfq_remove_request(rq);
    cfqq->dispatched++;
    cfqq->cfqg->dispatched++;
    elv_dispatch_sort(q, rq);

    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]++;
    cfqq->nr_sectors += blk_rq_sectors(rq);
    blkg_stat_add(&cfqq->cfqg->stats.sectors, blk_rq_sectors(rq));
    blkg_rwstat_add(&cfqq->cfqg->stats.serviced, rq->cmd_flags, 1);
    blkg_rwstat_add(&cfqq->cfqg->stats.service_bytes, rq->cmd_flags, blk_rq_bytes(rq));
}

struct request *cfq_check_fifo(struct cfq_queue *cfqq)
{
    struct request *rq;

    if (cfq_cfqq_fifo_expire(cfqq))
        return nullptr;
    cfq_mark_cfqq_fifo_expire(cfqq);
    if (list_empty(&cfqq->fifo))
        return nullptr;
    rq = rq_fifo_entry(cfqq->fifo.next);
    if (time_before(jiffies, rq->fifo_time))
        rq = nullptr;
    return rq;
}

inline int cfq_prio_to_maxrq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    const unsigned int base_rq = cfqd->cfq_slice_async_rq;
    WARN_ON(cfqq->ioprio >= IOPRIO_BE_NR);
    return (int)(2 * base_rq * (IOPRIO_BE_NR - cfqq->ioprio));
}

enum wl_type_t cfq_choose_wl_type(struct cfq_data *cfqd, struct cfq_group *cfqg, enum wl_class_t wl_class)
{
    struct cfq_queue *queue;
    bool key_valid = false;
    unsigned long lowest_key = 0;
    enum wl_type_t cur_best = SYNC_NOIDLE_WORKLOAD;

    (void)cfqd;
    for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
        queue = cfq_rb_first(st_for(cfqg, wl_class, (enum wl_type_t)i));
        if (queue && (!key_valid || time_before(queue->rb_key, lowest_key))) {
            lowest_key = queue->rb_key;
            cur_best = (enum wl_type_t)i;
            key_valid = true;
        }
    }
    return cur_best;
}

void choose_wl_class_and_type(struct cfq_data *cfqd, struct cfq_group *cfqg)
{
    unsigned long slice;
    unsigned int count;
    struct cfq_rb_root *st;
    unsigned int group_slice;
    enum wl_class_t original_class = cfqd->serving_wl_class;

    if (cfq_group_busy_queues_wl(RT_WORKLOAD, cfqg))
        cfqd->serving_wl_class = RT_WORKLOAD;
    else if (cfq_group_busy_queues_wl(BE_WORKLOAD, cfqg))
        cfqd->serving_wl_class = BE_WORKLOAD;
    else {
        cfqd->serving_wl_class = IDLE_WORKLOAD;
        cfqd->workload_expires = jiffies + 1;
        return;
    }

    if (original_class != cfqd->serving_wl_class)
        goto new_workload;

    st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
    count = st->count;
    if (count && !time_after(jiffies, cfqd->workload_expires))
        return;

new_workload:
    cfqd->serving_wl_type = cfq_choose_wl_type(cfqd, cfqg, cfqd->serving_wl_class);
    st = st_for(cfqg, cfqd->serving_wl_class, cfqd->serving_wl_type);
    count = st->count;

    group_slice = cfq_group_slice(cfqd, cfqg);
    {
        unsigned int busy = cfq_group_busy_queues_wl(cfqd->serving_wl_class, cfqg);
        unsigned int avg = cfqg->busy_queues_avg[cfqd->serving_wl_class];
        unsigned int div = avg > busy ? avg : busy;
        slice = div ? group_slice * count / div : group_slice;
    }

    if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
        unsigned long tmp = cfqd->busy_queues ? cfqd->cfq_target_latency * cfqg_busy_async_queues(cfqg) /
                                                    cfqd->busy_queues
                                              : cfqd->cfq_target_latency;
        if (tmp < slice)
            slice = tmp;
        slice = slice * cfqd->cfq_slice[0] / cfqd->cfq_slice[1];
    } else if (slice < 2 * (unsigned long)cfqd->cfq_slice_idle) {
        slice = 2 * (unsigned long)cfqd->cfq_slice_idle;
    }
    if (slice < CFQ_MIN_TT)
        slice = CFQ_MIN_TT;
    cfqd->workload_expires = jiffies + slice;
}

void cfq_choose_cfqg(struct cfq_data *cfqd)
{
    struct cfq_group *cfqg = cfq_get_next_cfqg(cfqd);
    if (!cfqg)
        return;
    cfqd->serving_group = cfqg;
    if (cfqg->saved_wl_slice) {
        cfqd->workload_expires = jiffies + cfqg->saved_wl_slice;
        cfqd->serving_wl_type = cfqg->saved_wl_type;
        cfqd->serving_wl_class = cfqg->saved_wl_class;
    } else {
        cfqd->workload_expires = jiffies - 1;
    }
    choose_wl_class_and_type(cfqd, cfqg);
}

struct cfq_queue *cfq_select_queue(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq, *new_cfqq = nullptr;

    cfqq = cfqd->active_queue;
    if (!cfqq)
        goto new_queue;
    if (!cfqd->rq_queued)
        return nullptr;

    if (cfq_cfqq_wait_busy(cfqq) && !RB_EMPTY_ROOT(&cfqq->sort_list))
        goto expire;

    if (cfq_slice_used(cfqq) && !cfq_cfqq_must_dispatch(cfqq)) {
        // Waiting for the group to become busy keeps the slice a little.
        if (cfqq->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq->dispatched &&
            cfq_should_idle(cfqd, cfqq)) {
            cfqq = nullptr;
            goto keep_queue;
        }
        goto check_group_idle;
    }

    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        goto keep_queue;

    new_cfqq = cfq_close_cooperator(cfqd, cfqq);
    if (new_cfqq) {
        if (!cfqq->new_cfqq)
            cfq_setup_merge(cfqq, new_cfqq);
        goto expire;
    }

    if (timer_pending(&cfqd->idle_slice_timer)) {
        cfqq = nullptr;
        goto keep_queue;
    }

    if (cfq_cfqq_idle_window(cfqq) && cfqq_seeky(cfqq) &&
        (cfq_cfqq_slice_new(cfqq) || (cfqq->slice_end - jiffies > jiffies - cfqq->slice_start))) {
        cfq_clear_cfqq_deep(cfqq);
        cfq_clear_cfqq_idle_window(cfqq);
    }

    if (cfqq->dispatched && cfq_should_idle(cfqd, cfqq)) {
        cfqq = nullptr;
        goto keep_queue;
    }

check_group_idle:
    if (cfqd->cfq_group_idle && cfqq->cfqg->nr_cfqq == 1 && cfqq->cfqg->dispatched &&
        !cfq_group_ttime_big(cfqd, cfqq->cfqg)) {
        cfqq = nullptr;
        goto keep_queue;
    }

expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    if (!new_cfqq)
        cfq_choose_cfqg(cfqd);
    cfqq = cfq_set_active_queue(cfqd, new_cfqq);
keep_queue:
    return cfqq;
}

int __cfq_forced_dispatch_cfqq(struct cfq_queue *cfqq)
{
    int dispatched = 0;
    while (cfqq->next_rq) {
        cfq_dispatch_insert(cfqq->cfqd->queue, cfqq->next_rq);
        dispatched++;
    }
    BUG_ON(!list_empty(&cfqq->fifo));
    __cfq_slice_expired(cfqq->cfqd, cfqq, false);
    return dispatched;
}

int cfq_forced_dispatch(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq;
    int dispatched = 0;

    cfq_slice_expired(cfqd, false);
    while ((cfqq = cfq_get_next_queue_forced(cfqd)) != nullptr) {
        __cfq_set_active_queue(cfqd, cfqq);
        dispatched += __cfq_forced_dispatch_cfqq(cfqq);
    }
    BUG_ON(cfqd->busy_queues);
    return dispatched;
}

inline bool cfq_slice_used_soon(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (cfq_cfqq_slice_new(cfqq))
        return true;
    return time_after(jiffies + cfqd->cfq_slice_idle * (unsigned long)cfqq->dispatched, cfqq->slice_end);
}

bool cfq_may_dispatch(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    unsigned int max_dispatch;

    if (cfq_should_idle(cfqd, cfqq) && cfqd->rq_in_flight[0])
        return false;
    if (cfqd->rq_in_flight[1] && !cfq_cfqq_sync(cfqq))
        return false;

    max_dispatch = cfqd->cfq_quantum / 2 > 1 ? cfqd->cfq_quantum / 2 : 1;
    if (cfq_class_idle(cfqq))
        max_dispatch = 1;

    if ((unsigned int)cfqq->dispatched >= max_dispatch) {
        bool promote_sync = false;
        if (cfq_class_idle(cfqq))
            return false;
        if (cfq_cfqq_sync(cfqq) && cfqd->busy_sync_queues == 1)
            promote_sync = true;
        if (cfqd->busy_queues > 1 && cfq_slice_used_soon(cfqd, cfqq) && !promote_sync)
            return false;
        if (cfqd->busy_queues == 1 || promote_sync)
            max_dispatch = ~0u;
        else
            max_dispatch = cfqd->cfq_quantum;
    }

    // Async requests wait while sync ones were recently delayed.
    if (!cfq_cfqq_sync(cfqq) && cfqd->cfq_latency) {
        unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
        unsigned int depth = (unsigned int)(last_sync / cfqd->cfq_slice[1]);
        if (!depth && !cfqq->dispatched)
            depth = 1;
        if (depth < max_dispatch)
            max_dispatch = depth;
    }
    return (unsigned int)cfqq->dispatched < max_dispatch;
}

bool cfq_dispatch_request(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    struct request *rq;

    BUG_ON(RB_EMPTY_ROOT(&cfqq->sort_list));
    if (!cfq_may_dispatch(cfqd, cfqq))
        return false;

    rq = cfq_check_fifo(cfqq);
    if (!rq)
        rq = cfqq->next_rq;

    cfq_dispatch_insert(cfqd->queue, rq);

    if (!cfqd->active_cic) {
        struct cfq_io_cq *cic = RQ_CIC(rq);
        atomic_long_inc(&cic->icq.ioc->refcount);
        cfqd->active_cic = cic;
    }
    return true;
}

int cfq_dispatch_requests(struct request_queue *q, int force)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq;

    if (!cfqd->busy_queues)
        return 0;
    if (unlikely(force))
        return cfq_forced_dispatch(cfqd);

    cfqq = cfq_select_queue(cfqd);
    if (!cfqq)
        return 0;
    if (!cfq_dispatch_request(cfqd, cfqq))
        return 0;

    cfqq->slice_dispatch++;
    cfq_clear_cfqq_must_dispatch(cfqq);

    if (cfqd->busy_queues > 1 &&
        ((!cfq_cfqq_sync(cfqq) && cfqq->slice_dispatch >= (unsigned int)cfq_prio_to_maxrq(cfqd, cfqq)) ||
         cfq_class_idle(cfqq))) {
        cfqq->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }
    return 1;
}

// ---- Queue references.
void cfq_put_queue(struct cfq_queue *cfqq)
{
    struct cfq_data *cfqd = cfqq->cfqd;
    struct cfq_group *cfqg;

    BUG_ON(cfqq->ref <= 0);
    cfqq->ref--;
    if (cfqq->ref)
        return;

    BUG_ON(!RB_EMPTY_ROOT(&cfqq->sort_list));
    BUG_ON(cfqq->allocated[READ] + cfqq->allocated[WRITE]);
    cfqg = cfqq->cfqg;

    if (unlikely(cfqd->active_queue == cfqq)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    BUG_ON(cfq_cfqq_on_rr(cfqq));
    kmem_cache_free(cfq_pool, cfqq);
    cfqg_put(cfqg);
}

void cfq_put_cooperator(struct cfq_queue *cfqq)
{
    struct cfq_queue *__cfqq, *next;

    __cfqq = cfqq->new_cfqq;
    while (__cfqq) {
        if (__cfqq == cfqq) {
            WARN(1, "cfqq->new_cfqq loop detected\n");
            break;
        }
        next = __cfqq->new_cfqq;
        cfq_put_queue(__cfqq);
        __cfqq = next;
    }
}

void cfq_exit_cfqq(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    if (unlikely(cfqq == cfqd->active_queue)) {
        __cfq_slice_expired(cfqd, cfqq, false);
        cfq_schedule_dispatch(cfqd);
    }
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
}

void cfq_init_icq(struct io_cq *icq)
{
    struct cfq_io_cq *cic = icq_to_cic(icq);
    cic->ttime.last_end_request = jiffies;
}

void cfq_exit_icq(struct io_cq *icq)
{
    struct cfq_io_cq *cic = icq_to_cic(icq);
    struct cfq_data *cfqd = (struct cfq_data *)icq->q->elevator->elevator_data;

    for (int i = 0; i < 2; i++) {
        if (cic->cfqq[i]) {
            cfq_exit_cfqq(cfqd, cic->cfqq[i]);
            cic->cfqq[i] = nullptr;
        }
    }
}

// ---- Getting a queue for a request.
struct cfq_queue **cfq_async_queue_prio(struct cfq_data *cfqd, int ioprio_class, int ioprio)
{
    switch (ioprio_class) {
    case IOPRIO_CLASS_RT:
        return &cfqd->async_cfqq[0][ioprio];
    case IOPRIO_CLASS_NONE:
        ioprio = IOPRIO_NORM;
        [[fallthrough]];
    case IOPRIO_CLASS_BE:
        return &cfqd->async_cfqq[1][ioprio];
    case IOPRIO_CLASS_IDLE:
        return &cfqd->async_idle_cfqq;
    default:
        BUG();
    }
}

struct cfq_queue *cfq_find_alloc_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, struct bio *bio,
                                       gfp_t gfp_mask)
{
    struct cfq_queue *cfqq, *new_cfqq = nullptr;
    struct cfq_group *cfqg;

retry:
    rcu_read_lock();
    cfqg = cfq_lookup_create_cfqg(cfqd, bio_blkcg(bio));
    rcu_read_unlock();
    if (!cfqg) {
        cfqq = &cfqd->oom_cfqq;
        goto out;
    }
    cfqq = cic->cfqq[is_sync];
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        cfqq = nullptr;
        if (new_cfqq) {
            cfqq = new_cfqq;
            new_cfqq = nullptr;
        } else if (gfp_mask & GFP_MAY_WAIT) {
            spin_unlock_irq(cfqd->queue->queue_lock);
            new_cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp_mask);
            spin_lock_irq(cfqd->queue->queue_lock);
            if (new_cfqq)
                goto retry;
            return &cfqd->oom_cfqq;
        } else {
            cfqq = (struct cfq_queue *)kmem_cache_zalloc(cfq_pool, gfp_mask);
        }

        if (cfqq) {
            cfq_init_cfqq(cfqd, cfqq, current->pid, is_sync);
            cfq_init_prio_data(cfqq, cic);
            cfq_link_cfqq_cfqg(cfqq, cfqg);
        } else {
            cfqq = &cfqd->oom_cfqq;
        }
    }
out:
    if (new_cfqq)
        kmem_cache_free(cfq_pool, new_cfqq);
    return cfqq;
}

struct cfq_queue *cfq_get_queue(struct cfq_data *cfqd, bool is_sync, struct cfq_io_cq *cic, struct bio *bio,
                                gfp_t gfp_mask)
{
    int ioprio_class = IOPRIO_PRIO_CLASS((unsigned int)cic->ioprio);
    int ioprio = IOPRIO_PRIO_DATA((unsigned int)cic->ioprio);
    struct cfq_queue **async_cfqq = nullptr;
    struct cfq_queue *cfqq = nullptr;

    if (!is_sync) {
        if (ioprio >= IOPRIO_BE_NR)
            ioprio = IOPRIO_BE_NR - 1;
        async_cfqq = cfq_async_queue_prio(cfqd, ioprio_class, ioprio);
        cfqq = *async_cfqq;
    }
    if (!cfqq)
        cfqq = cfq_find_alloc_queue(cfqd, is_sync, cic, bio, gfp_mask);

    // The shared slot keeps one reference until the instance goes.
    if (!is_sync && !(*async_cfqq) && cfqq != &cfqd->oom_cfqq) {
        cfqq->ref++;
        *async_cfqq = cfqq;
    }
    cfqq->ref++;
    return cfqq;
}

void check_ioprio_changed(struct cfq_io_cq *cic, struct bio *bio)
{
    int ioprio = cic->icq.ioc->ioprio;
    struct cfq_data *cfqd = (struct cfq_data *)cic->icq.q->elevator->elevator_data;
    struct cfq_queue *cfqq;

    if (unlikely(!cfqd) || likely(cic->ioprio == ioprio))
        return;

    // The new priority first: the async queue is chosen by it.
    cic->ioprio = ioprio;
    cfqq = cic->cfqq[0];
    if (cfqq) {
        cic->cfqq[0] = nullptr;
        cic->cfqq[0] = cfq_get_queue(cfqd, false, cic, bio, GFP_ATOMIC_CTX);
        cfq_put_queue(cfqq);
    }
    cfqq = cic->cfqq[1];
    if (cfqq)
        cfq_mark_cfqq_prio_changed(cfqq);
}

void check_blkcg_changed(struct cfq_io_cq *cic, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)cic->icq.q->elevator->elevator_data;
    rcu_read_lock();
    u64 id = bio_blkcg(bio)->id;
    rcu_read_unlock();

    if (unlikely(!cfqd) || likely(cic->blkcg_id == id))
        return;
    struct cfq_queue *sync_cfqq = cic->cfqq[1];
    if (sync_cfqq) {
        cic->cfqq[1] = nullptr;
        cfq_put_queue(sync_cfqq);
    }
    cic->blkcg_id = id;
}

// ---- Think time, seeks and the idle window.
void cfq_update_io_thinktime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    if (cfq_cfqq_sync(cfqq)) {
        cfq_calc::update_thinktime(cic->ttime, jiffies, cfqd->cfq_slice_idle);
        cfq_calc::update_thinktime(cfqq->service_tree->ttime, jiffies, cfqd->cfq_slice_idle);
    }
    cfq_calc::update_thinktime(cfqq->cfqg->ttime, jiffies, cfqd->cfq_group_idle);
}

void cfq_update_io_seektime(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    sector_t sdist = 0;
    sector_t n_sec = blk_rq_sectors(rq);

    if (cfqq->last_request_pos) {
        if (cfqq->last_request_pos < blk_rq_pos(rq))
            sdist = blk_rq_pos(rq) - cfqq->last_request_pos;
        else
            sdist = cfqq->last_request_pos - blk_rq_pos(rq);
    }
    cfqq->seek_history <<= 1;
    if (blk_queue_nonrot(cfqd->queue))
        cfqq->seek_history |= (n_sec < CFQQ_SECT_THR_NONROT);
    else
        cfqq->seek_history |= (sdist > CFQQ_SEEK_THR);
}

void cfq_update_idle_window(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct cfq_io_cq *cic)
{
    bool old_idle, enable_idle;

    if (!cfq_cfqq_sync(cfqq) || cfq_class_idle(cfqq))
        return;

    enable_idle = old_idle = cfq_cfqq_idle_window(cfqq);

    if (cfqq->queued[0] + cfqq->queued[1] >= 4)
        cfq_mark_cfqq_deep(cfqq);

    if (cfqq->next_rq && (cfqq->next_rq->cmd_flags & REQ_NOIDLE))
        enable_idle = false;
    else if (!atomic_read(&cic->icq.ioc->active_ref) || !cfqd->cfq_slice_idle ||
             (!cfq_cfqq_deep(cfqq) && cfqq_seeky(cfqq)))
        enable_idle = false;
    else if (cfq_calc::ttime_valid(cic->ttime))
        enable_idle = cic->ttime.ttime_mean <= cfqd->cfq_slice_idle;

    if (old_idle != enable_idle) {
        if (enable_idle)
            cfq_mark_cfqq_idle_window(cfqq);
        else
            cfq_clear_cfqq_idle_window(cfqq);
    }
}

// ---- Preemption.
bool cfq_should_preempt(struct cfq_data *cfqd, struct cfq_queue *new_cfqq, struct request *rq)
{
    struct cfq_queue *cfqq = cfqd->active_queue;

    if (!cfqq)
        return false;
    if (cfq_class_idle(new_cfqq))
        return false;
    if (cfq_class_idle(cfqq))
        return true;
    if (cfq_class_rt(cfqq) && !cfq_class_rt(new_cfqq))
        return false;
    if (rq_is_sync(rq) && !cfq_cfqq_sync(cfqq))
        return true;
    if (new_cfqq->cfqg != cfqq->cfqg)
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_cfqq) == SYNC_NOIDLE_WORKLOAD &&
        new_cfqq->service_tree->count == 2 && RB_EMPTY_ROOT(&cfqq->sort_list))
        return true;
    if ((rq->cmd_flags & REQ_PRIO) && !cfqq->prio_pending)
        return true;
    if (cfq_class_rt(new_cfqq) && !cfq_class_rt(cfqq))
        return true;
    if (RB_EMPTY_ROOT(&cfqq->sort_list) && !cfq_should_idle(cfqd, cfqq))
        return true;
    if (!cfqd->active_cic || !cfq_cfqq_wait_request(cfqq))
        return false;
    if (cfq_rq_close(cfqd, rq))
        return true;
    return false;
}

void cfq_preempt_queue(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    enum wl_type_t old_type = cfqq_type(cfqd->active_queue);

    cfq_slice_expired(cfqd, true);
    if (old_type != cfqq_type(cfqq))
        cfqq->cfqg->saved_wl_slice = 0;

    BUG_ON(!cfq_cfqq_on_rr(cfqq));
    cfq_service_tree_add(cfqd, cfqq, true);
    cfqq->slice_end = 0;
    cfq_mark_cfqq_slice_new(cfqq);
}

void cfq_rq_enqueued(struct cfq_data *cfqd, struct cfq_queue *cfqq, struct request *rq)
{
    struct cfq_io_cq *cic = RQ_CIC(rq);

    cfqd->rq_queued++;
    if (rq->cmd_flags & REQ_PRIO)
        cfqq->prio_pending++;

    cfq_update_io_thinktime(cfqd, cfqq, cic);
    cfq_update_io_seektime(cfqd, cfqq, rq);
    cfq_update_idle_window(cfqd, cfqq, cic);

    cfqq->last_request_pos = blk_rq_pos(rq) + blk_rq_sectors(rq);

    if (cfqq == cfqd->active_queue) {
        if (cfq_cfqq_wait_request(cfqq)) {
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                cfq_clear_cfqq_wait_request(cfqq);
                __blk_run_queue(cfqd->queue);
            } else {
                cfq_mark_cfqq_must_dispatch(cfqq);
            }
        }
    } else if (cfq_should_preempt(cfqd, cfqq, rq)) {
        cfq_preempt_queue(cfqd, cfqq);
        __blk_run_queue(cfqd->queue);
    }
}

void cfq_insert_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_queue *cfqq = RQ_CFQQ(rq);

    cfq_init_prio_data(cfqq, RQ_CIC(rq));
    rq->fifo_time = jiffies + cfqd->cfq_fifo_expire[rq_is_sync(rq)];
    list_add_tail(&rq->queuelist, &cfqq->fifo);
    cfq_add_rq_rb(rq);
    blkg_rwstat_add(&RQ_CFQG(rq)->stats.queued, rq->cmd_flags, 1);
    cfq_rq_enqueued(cfqd, cfqq, rq);
}

// ---- Completion.
void cfq_update_hw_tag(struct cfq_data *cfqd)
{
    struct cfq_queue *cfqq = cfqd->active_queue;

    if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth)
        cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
    if (cfqd->hw_tag == 1)
        return;
    if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN)
        return;
    // A queue too shallow to fill the device says nothing of its depth.
    if (cfqq && cfq_cfqq_idle_window(cfqq) &&
        cfqq->dispatched + cfqq->queued[0] + cfqq->queued[1] < CFQ_HW_QUEUE_MIN &&
        cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
        return;
    if (cfqd->hw_tag_samples++ < CFQ_HW_SAMPLES)
        return;
    cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

bool cfq_should_wait_busy(struct cfq_data *cfqd, struct cfq_queue *cfqq)
{
    struct cfq_io_cq *cic = cfqd->active_cic;

    if (!RB_EMPTY_ROOT(&cfqq->sort_list))
        return false;
    if (cfqq->cfqg->nr_cfqq > 1)
        return false;
    if (cfq_group_ttime_big(cfqd, cfqq->cfqg))
        return false;
    if (cfq_slice_used(cfqq))
        return true;
    if (cic && cfq_calc::ttime_valid(cic->ttime) && cfqq->slice_end - jiffies < cic->ttime.ttime_mean)
        return true;
    if (cfqq->slice_end - jiffies == 1)
        return true;
    return false;
}

void cfq_completed_request(struct request_queue *, struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = cfqq->cfqd;
    const bool sync = rq_is_sync(rq);
    unsigned long now = jiffies;

    cfq_update_hw_tag(cfqd);

    WARN_ON(!cfqd->rq_in_driver);
    WARN_ON(!cfqq->dispatched);
    cfqd->rq_in_driver--;
    cfqq->dispatched--;
    cfqq->cfqg->dispatched--;
    cfqd->rq_in_flight[cfq_cfqq_sync(cfqq)]--;

    u64 ns = sched_clock();
    if (rq->io_start_time_ns && ns > rq->io_start_time_ns)
        blkg_rwstat_add(&cfqq->cfqg->stats.service_time, rq->cmd_flags, ns - rq->io_start_time_ns);
    if (rq->start_time_ns && rq->io_start_time_ns > rq->start_time_ns)
        blkg_rwstat_add(&cfqq->cfqg->stats.wait_time, rq->cmd_flags, rq->io_start_time_ns - rq->start_time_ns);

    if (sync) {
        RQ_CIC(rq)->ttime.last_end_request = now;
        // A queue that left the busy set still counts towards its tree.
        struct cfq_rb_root *st = cfq_cfqq_on_rr(cfqq) ? cfqq->service_tree
                                                      : st_for(cfqq->cfqg, cfqq_class(cfqq), cfqq_type(cfqq));
        st->ttime.last_end_request = now;
        if (!time_after(rq->start_time + cfqd->cfq_fifo_expire[1], now))
            cfqd->last_delayed_sync = now;
    }
    cfqq->cfqg->ttime.last_end_request = now;

    if (cfqd->active_queue == cfqq) {
        const bool cfqq_empty = RB_EMPTY_ROOT(&cfqq->sort_list);

        if (cfq_cfqq_slice_new(cfqq)) {
            cfq_set_prio_slice(cfqd, cfqq);
            cfq_clear_cfqq_slice_new(cfqq);
        }
        if (cfq_should_wait_busy(cfqd, cfqq)) {
            unsigned long extend_sl = cfqd->cfq_slice_idle;
            if (!cfqd->cfq_slice_idle)
                extend_sl = cfqd->cfq_group_idle;
            cfqq->slice_end = jiffies + extend_sl;
            cfq_mark_cfqq_wait_busy(cfqq);
        }

        if (cfq_slice_used(cfqq) || cfq_class_idle(cfqq))
            cfq_slice_expired(cfqd, true);
        else if (sync && cfqq_empty && !cfq_close_cooperator(cfqd, cfqq))
            cfq_arm_slice_timer(cfqd);
    }

    if (!cfqd->rq_in_driver)
        cfq_schedule_dispatch(cfqd);
}

void cfq_activate_request(struct request_queue *q, struct request *rq)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    cfqd->rq_in_driver++;
    cfqd->last_position = blk_rq_pos(rq) + blk_rq_sectors(rq);
}

void cfq_deactivate_request(struct request_queue *q, struct request *)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    WARN_ON(!cfqd->rq_in_driver);
    cfqd->rq_in_driver--;
}

// ---- Merging.
struct request *cfq_find_rq_fmerge(struct cfq_data *cfqd, struct bio *bio)
{
    struct io_context *ioc = current->io_context;
    if (!ioc)
        return nullptr;
    struct cfq_io_cq *cic = icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
    if (!cic)
        return nullptr;
    struct cfq_queue *cfqq = cic->cfqq[rw_is_sync(bio->bi_rw)];
    if (cfqq)
        return elv_rb_find(&cfqq->sort_list, bio_end_sector(bio));
    return nullptr;
}

int cfq_merge(struct request_queue *q, struct request **req, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct request *__rq = cfq_find_rq_fmerge(cfqd, bio);
    if (__rq && elv_rq_merge_ok(__rq, bio)) {
        *req = __rq;
        return ELV_FRONT_MERGE;
    }
    return ELV_NO_MERGE;
}

void cfq_merged_request(struct request_queue *, struct request *req, int type)
{
    if (type == ELV_FRONT_MERGE)
        cfq_reposition_rq_rb(RQ_CFQQ(req), req);
}

void cfq_bio_merged(struct request_queue *, struct request *req, struct bio *bio)
{
    blkg_rwstat_add(&RQ_CFQG(req)->stats.merged, bio->bi_rw, 1);
}

void cfq_merged_requests(struct request_queue *q, struct request *rq, struct request *next)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

    if (!list_empty(&rq->queuelist) && !list_empty(&next->queuelist) &&
        time_before(next->fifo_time, rq->fifo_time) && cfqq == RQ_CFQQ(next)) {
        list_move(&rq->queuelist, &next->queuelist);
        rq->fifo_time = next->fifo_time;
    }
    if (cfqq->next_rq == next)
        cfqq->next_rq = rq;
    cfq_remove_request(next);
    blkg_rwstat_add(&RQ_CFQG(rq)->stats.merged, next->cmd_flags, 1);

    cfqq = RQ_CFQQ(next);
    if (cfq_cfqq_on_rr(cfqq) && RB_EMPTY_ROOT(&cfqq->sort_list) && cfqq != cfqd->active_queue)
        cfq_del_cfqq_rr(cfqd, cfqq);
}

int cfq_allow_merge(struct request_queue *q, struct request *rq, struct bio *bio)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;

    if (rw_is_sync(bio->bi_rw) && !rq_is_sync(rq))
        return 0;
    struct io_context *ioc = current->io_context;
    if (!ioc)
        return 0;
    struct cfq_io_cq *cic = icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
    if (!cic)
        return 0;
    return cic->cfqq[rw_is_sync(bio->bi_rw)] == RQ_CFQQ(rq);
}

// ---- Request set-up and release.
int __cfq_may_queue(struct cfq_queue *cfqq)
{
    if (cfq_cfqq_wait_request(cfqq) && !cfq_cfqq_must_alloc_slice(cfqq)) {
        cfq_mark_cfqq_must_alloc_slice(cfqq);
        return ELV_MQUEUE_MUST;
    }
    return ELV_MQUEUE_MAY;
}

int cfq_may_queue(struct request_queue *q, int rw)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct io_context *ioc = current->io_context;
    if (!ioc)
        return ELV_MQUEUE_MAY;
    struct cfq_io_cq *cic = icq_to_cic(ioc_lookup_icq(ioc, cfqd->queue));
    if (!cic)
        return ELV_MQUEUE_MAY;
    struct cfq_queue *cfqq = cic->cfqq[rw_is_sync((u64)rw)];
    if (cfqq) {
        cfq_init_prio_data(cfqq, cic);
        return __cfq_may_queue(cfqq);
    }
    return ELV_MQUEUE_MAY;
}

void cfq_put_request(struct request *rq)
{
    struct cfq_queue *cfqq = RQ_CFQQ(rq);
    if (cfqq) {
        const int rw = rq_data_dir(rq);
        BUG_ON(!cfqq->allocated[rw]);
        cfqq->allocated[rw]--;
        cfqg_put(RQ_CFQG(rq));
        rq->elv.priv[0] = nullptr;
        rq->elv.priv[1] = nullptr;
        cfq_put_queue(cfqq);
    }
}

struct cfq_queue *cfq_merge_cfqqs(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
    cic->cfqq[1] = cfqq->new_cfqq;
    cfq_mark_cfqq_coop(cfqq->new_cfqq);
    cfq_put_queue(cfqq);
    return cic->cfqq[1];
}

struct cfq_queue *split_cfqq(struct cfq_io_cq *cic, struct cfq_queue *cfqq)
{
    if (cfqq_process_refs(cfqq) == 1) {
        cfqq->pid = current->pid;
        cfq_clear_cfqq_coop(cfqq);
        cfq_clear_cfqq_split_coop(cfqq);
        return cfqq;
    }
    cic->cfqq[1] = nullptr;
    cfq_put_cooperator(cfqq);
    cfq_put_queue(cfqq);
    return nullptr;
}

int cfq_set_request(struct request_queue *q, struct request *rq, struct bio *bio, gfp_t gfp_mask)
{
    struct cfq_data *cfqd = (struct cfq_data *)q->elevator->elevator_data;
    struct cfq_io_cq *cic = icq_to_cic(rq->elv.icq);
    const int rw = rq_data_dir(rq);
    const bool is_sync = rq_is_sync(rq);
    struct cfq_queue *cfqq;

    if (!cic)
        return 1;

    spin_lock_irq(q->queue_lock);
    check_ioprio_changed(cic, bio);
    check_blkcg_changed(cic, bio);
new_queue:
    cfqq = cic->cfqq[is_sync];
    if (!cfqq || cfqq == &cfqd->oom_cfqq) {
        if (cfqq)
            cfq_put_queue(cfqq);
        cfqq = cfq_get_queue(cfqd, is_sync, cic, bio, gfp_mask);
        cic->cfqq[is_sync] = cfqq;
    } else {
        if (cfq_cfqq_coop(cfqq) && cfq_cfqq_split_coop(cfqq)) {
            cfqq = split_cfqq(cic, cfqq);
            if (!cfqq)
                goto new_queue;
        }
        if (cfqq->new_cfqq)
            cfqq = cfq_merge_cfqqs(cic, cfqq);
    }

    cfqq->allocated[rw]++;
    cfqq->ref++;
    cfqg_get(cfqq->cfqg);
    rq->elv.priv[0] = cfqq;
    rq->elv.priv[1] = cfqq->cfqg;
    spin_unlock_irq(q->queue_lock);
    return 0;
}

// ---- Timer and work.
void cfq_kick_queue(struct work_struct *work)
{
    struct cfq_data *cfqd = container_of(work, struct cfq_data, unplug_work);
    struct request_queue *q = cfqd->queue;
    spin_lock_irq(q->queue_lock);
    __blk_run_queue(cfqd->queue);
    spin_unlock_irq(q->queue_lock);
}

void cfq_idle_slice_timer(unsigned long data)
{
    auto *cfqd = (struct cfq_data *)data;
    struct cfq_queue *cfqq;
    bool timed_out = true;
    unsigned long flags;

    spin_lock_irqsave(cfqd->queue->queue_lock, flags);
    cfqq = cfqd->active_queue;
    if (cfqq) {
        timed_out = false;
        if (cfq_cfqq_must_dispatch(cfqq))
            goto out_kick;
        if (cfq_slice_used(cfqq))
            goto expire;
        if (!cfqd->busy_queues)
            goto out_cont;
        if (!RB_EMPTY_ROOT(&cfqq->sort_list))
            goto out_kick;
        cfq_clear_cfqq_deep(cfqq);
    }
expire:
    cfq_slice_expired(cfqd, timed_out);
out_kick:
    cfq_schedule_dispatch(cfqd);
out_cont:
    spin_unlock_irqrestore(cfqd->queue->queue_lock, flags);
}

void cfq_shutdown_timer_wq(struct cfq_data *cfqd)
{
    del_timer_sync(&cfqd->idle_slice_timer);
    cancel_work_sync(&cfqd->unplug_work);
}

void cfq_put_async_queues(struct cfq_data *cfqd)
{
    for (int i = 0; i < IOPRIO_BE_NR; i++) {
        for (int j = 0; j < 2; j++) {
            if (cfqd->async_cfqq[j][i]) {
                cfq_put_queue(cfqd->async_cfqq[j][i]);
                cfqd->async_cfqq[j][i] = nullptr;
            }
        }
    }
    if (cfqd->async_idle_cfqq) {
        cfq_put_queue(cfqd->async_idle_cfqq);
        cfqd->async_idle_cfqq = nullptr;
    }
}

void cfq_exit_queue(struct elevator_queue *e)
{
    auto *cfqd = (struct cfq_data *)e->elevator_data;
    struct request_queue *q = cfqd->queue;

    cfq_shutdown_timer_wq(cfqd);

    spin_lock_irq(q->queue_lock);
    if (cfqd->active_queue)
        __cfq_slice_expired(cfqd, cfqd->active_queue, false);
    cfq_put_async_queues(cfqd);
    spin_unlock_irq(q->queue_lock);

    cfq_shutdown_timer_wq(cfqd);
    blkcg_deactivate_policy(q, &blkcg_policy_cfq);
    kfree(cfqd);
}

int cfq_init_queue(struct request_queue *q, struct elevator_type *e)
{
    struct cfq_data *cfqd;
    struct blkcg_gq *blkg;
    int ret;
    struct elevator_queue *eq = elevator_alloc(q, e);

    if (!eq)
        return -ENOMEM;
    cfqd = (struct cfq_data *)kzalloc(sizeof(struct cfq_data), GFP_KERNEL_CTX);
    if (!cfqd) {
        kobject_put(&eq->kobj);
        return -ENOMEM;
    }
    eq->elevator_data = cfqd;
    cfqd->queue = q;

    struct elevator_queue *old = q->elevator;
    spin_lock_irq(q->queue_lock);
    q->elevator = eq;
    spin_unlock_irq(q->queue_lock);

    cfqd->grp_service_tree = cfq_rb_root{RB_ROOT, nullptr, 0, 0, {}};
    ret = blkcg_activate_policy(q, &blkcg_policy_cfq);
    if (ret)
        goto out_free;

    spin_lock_irq(q->queue_lock);
    blkg = q->root_blkg;
    spin_unlock_irq(q->queue_lock);
    cfqd->root_group = blkg_to_cfqg(blkg);
    if (!cfqd->root_group) {
        blkcg_deactivate_policy(q, &blkcg_policy_cfq);
        ret = -ENOMEM;
        goto out_free;
    }
    cfqd->root_group->weight = 2 * CFQ_WEIGHT_DEFAULT;
    cfqd->root_group->leaf_weight = 2 * CFQ_WEIGHT_DEFAULT;

    for (auto &t : cfqd->prio_trees)
        t = RB_ROOT;

    // Requests whose queue could not be allocated share this one.
    cfq_init_cfqq(cfqd, &cfqd->oom_cfqq, 1, false);
    cfqd->oom_cfqq.ref++;
    spin_lock_irq(q->queue_lock);
    cfq_link_cfqq_cfqg(&cfqd->oom_cfqq, cfqd->root_group);
    spin_unlock_irq(q->queue_lock);
    {
        // The priority the out-of-memory queue serves at: the default one.
        struct cfq_io_cq none{};
        cfq_init_prio_data(&cfqd->oom_cfqq, &none);
        cfq_mark_cfqq_prio_changed(&cfqd->oom_cfqq);
    }

    setup_timer(&cfqd->idle_slice_timer, cfq_idle_slice_timer, (unsigned long)cfqd);
    INIT_WORK(&cfqd->unplug_work, cfq_kick_queue);

    cfqd->cfq_quantum = cfq_quantum_def;
    cfqd->cfq_fifo_expire[0] = cfq_fifo_expire_def[0];
    cfqd->cfq_fifo_expire[1] = cfq_fifo_expire_def[1];
    cfqd->cfq_back_max = cfq_back_max_def;
    cfqd->cfq_back_penalty = cfq_back_penalty_def;
    cfqd->cfq_slice[0] = cfq_slice_async_def;
    cfqd->cfq_slice[1] = cfq_slice_sync_def;
    cfqd->cfq_target_latency = cfq_target_latency_def;
    cfqd->cfq_slice_async_rq = cfq_slice_async_rq_def;
    cfqd->cfq_slice_idle = cfq_slice_idle_def;
    cfqd->cfq_group_idle = cfq_group_idle_def;
    cfqd->cfq_latency = 1;
    cfqd->hw_tag = -1;
    cfqd->last_delayed_sync = jiffies - HZ;
    return 0;

out_free:
    spin_lock_irq(q->queue_lock);
    q->elevator = old;
    spin_unlock_irq(q->queue_lock);
    kfree(cfqd);
    kobject_put(&eq->kobj);
    return ret;
}

// ---- Tunables.
unsigned int cfq_at_least(unsigned int v, unsigned int min) { return v < min ? min : v; }

unsigned int cfq_var_store(const char *page)
{
    return (unsigned int)simple_strtoul(page, nullptr, 10);
}

#define CFQ_ATTR(name, field, is_ms, min)                                                         \
    ssize_t cfq_##name##_show(struct elevator_queue *e, char *page)                              \
    {                                                                                             \
        auto *cfqd = (struct cfq_data *)e->elevator_data;                                         \
        unsigned int v = cfqd->field;                                                             \
        if (is_ms)                                                                                \
            v = (unsigned int)elv_ticks_to_ms(v);                                                 \
        return snprintf(page, 4095, "%u\n", v);                                                   \
    }                                                                                             \
    ssize_t cfq_##name##_store(struct elevator_queue *e, const char *page, size_t count)         \
    {                                                                                             \
        auto *cfqd = (struct cfq_data *)e->elevator_data;                                         \
        unsigned int v = cfq_var_store(page);                                                     \
        v = cfq_at_least(v, min);                                                                 \
        if (is_ms)                                                                                \
            v = (unsigned int)elv_ms_to_ticks(v > 1000000u ? 1000000u : v);                      \
        cfqd->field = v;                                                                          \
        return (ssize_t)count;                                                                    \
    }

CFQ_ATTR(quantum, cfq_quantum, false, 1u)
CFQ_ATTR(fifo_expire_sync, cfq_fifo_expire[1], true, 1u)
CFQ_ATTR(fifo_expire_async, cfq_fifo_expire[0], true, 1u)
CFQ_ATTR(back_seek_max, cfq_back_max, false, 0u)
CFQ_ATTR(back_seek_penalty, cfq_back_penalty, false, 1u)
CFQ_ATTR(slice_idle, cfq_slice_idle, true, 0u)
CFQ_ATTR(group_idle, cfq_group_idle, true, 0u)
CFQ_ATTR(slice_sync, cfq_slice[1], true, 1u)
CFQ_ATTR(slice_async, cfq_slice[0], true, 1u)
CFQ_ATTR(slice_async_rq, cfq_slice_async_rq, false, 1u)
CFQ_ATTR(target_latency, cfq_target_latency, true, 1u)

ssize_t cfq_low_latency_show(struct elevator_queue *e, char *page)
{
    auto *cfqd = (struct cfq_data *)e->elevator_data;
    return snprintf(page, 4095, "%u\n", cfqd->cfq_latency);
}

ssize_t cfq_low_latency_store(struct elevator_queue *e, const char *page, size_t count)
{
    auto *cfqd = (struct cfq_data *)e->elevator_data;
    cfqd->cfq_latency = cfq_var_store(page) ? 1 : 0;
    return (ssize_t)count;
}

#define CFQ_ENTRY(name) {{#name, 0644}, cfq_##name##_show, cfq_##name##_store}

struct elv_fs_entry cfq_attrs[] = {
    CFQ_ENTRY(quantum),
    CFQ_ENTRY(fifo_expire_sync),
    CFQ_ENTRY(fifo_expire_async),
    CFQ_ENTRY(back_seek_max),
    CFQ_ENTRY(back_seek_penalty),
    CFQ_ENTRY(slice_sync),
    CFQ_ENTRY(slice_async),
    CFQ_ENTRY(slice_async_rq),
    CFQ_ENTRY(slice_idle),
    CFQ_ENTRY(group_idle),
    CFQ_ENTRY(low_latency),
    CFQ_ENTRY(target_latency),
    {{nullptr, 0}, nullptr, nullptr},
};

struct elevator_type iosched_cfq;

// ---- Block-cgroup policy.
void cfq_pd_init(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);
    cfq_init_cfqg_base(cfqg);
    cfqg->weight = blkg->blkcg->cfq_weight;
    cfqg->leaf_weight = blkg->blkcg->cfq_leaf_weight;
}

void cfqg_stats_merge(struct cfqg_stats *to, struct cfqg_stats *from)
{
    struct blkg_rwstat *pairs[][2] = {
        {&to->service_bytes, &from->service_bytes}, {&to->serviced, &from->serviced},
        {&to->merged, &from->merged},               {&to->service_time, &from->service_time},
        {&to->wait_time, &from->wait_time},         {&to->queued, &from->queued},
    };
    for (auto &p : pairs)
        blkg_rwstat_merge(p[0], p[1]);
    blkg_stat_add(&to->sectors, blkg_stat_read(&from->sectors));
    blkg_stat_add(&to->time, blkg_stat_read(&from->time));
}

void cfqg_stats_reset(struct cfqg_stats *s)
{
    blkg_rwstat_reset(&s->service_bytes);
    blkg_rwstat_reset(&s->serviced);
    blkg_rwstat_reset(&s->merged);
    blkg_rwstat_reset(&s->service_time);
    blkg_rwstat_reset(&s->wait_time);
    blkg_rwstat_reset(&s->queued);
    blkg_stat_reset(&s->sectors);
    blkg_stat_reset(&s->time);
}

void cfq_pd_offline(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);
    struct cfq_group *parent = cfqg_parent(cfqg);
    // A group without a parent keeps its counters.
    if (!parent)
        return;
    cfqg_stats_merge(&parent->dead_stats, &cfqg->stats);
    cfqg_stats_merge(&parent->dead_stats, &cfqg->dead_stats);
    cfqg_stats_reset(&cfqg->stats);
    cfqg_stats_reset(&cfqg->dead_stats);
}

void cfq_pd_reset_stats(struct blkcg_gq *blkg)
{
    struct cfq_group *cfqg = blkg_to_cfqg(blkg);
    cfqg_stats_reset(&cfqg->stats);
    cfqg_stats_reset(&cfqg->dead_stats);
}

// ---- Files of the policy.
u64 cfqg_prfill_weight_device(struct seq_file *sf, struct blkg_policy_data *pd, int leaf)
{
    struct cfq_group *cfqg = pd_to_cfqg(pd);
    unsigned int v = leaf ? cfqg->dev_leaf_weight : cfqg->dev_weight;
    return v ? __blkg_prfill_u64(sf, pd, v) : 0;
}

int cfqg_print_weight_device(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), cfqg_prfill_weight_device, &blkcg_policy_cfq,
                      blkcg_seq_cft(sf)->private_, false);
    return 0;
}

int cfq_print_weight(struct seq_file *sf, void *)
{
    struct blkcg *blkcg = blkcg_seq_blkcg(sf);
    seq_printf(sf, "%u\n", blkcg_seq_cft(sf)->private_ ? blkcg->cfq_leaf_weight : blkcg->cfq_weight);
    return 0;
}

// A per-device value: 0 takes it away and the cgroup's weight applies again.
ssize_t cfqg_set_weight_device(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    bool is_leaf = static_cast<struct cftype *>(of->kn->priv)->private_;
    struct blkcg *blkcg = css_to_blkcg(of_css(of));
    struct blkg_conf_ctx ctx;

    int ret = blkg_conf_prep(blkcg, &blkcg_policy_cfq, buf, &ctx);
    if (ret)
        return ret;
    struct cfq_group *cfqg = blkg_to_cfqg(ctx.blkg);
    ret = -EINVAL;
    if (!ctx.v || (ctx.v >= CFQ_WEIGHT_MIN && ctx.v <= CFQ_WEIGHT_MAX)) {
        auto v = (unsigned int)ctx.v;
        if (!is_leaf) {
            cfqg->dev_weight = v;
            cfqg->new_weight = v ?: blkcg->cfq_weight;
        } else {
            cfqg->dev_leaf_weight = v;
            cfqg->new_leaf_weight = v ?: blkcg->cfq_leaf_weight;
        }
        ret = 0;
    }
    blkg_conf_finish(&ctx);
    return ret ?: (ssize_t)nbytes;
}

// The groups take a cgroup-wide weight at their next activation, unless a
// per-device value holds.
int cfq_set_weight(struct cgroup_subsys_state *css, struct cftype *cft, u64 val)
{
    struct blkcg *blkcg = css_to_blkcg(css);
    struct blkcg_gq *blkg;
    bool is_leaf = cft->private_;

    if (val < CFQ_WEIGHT_MIN || val > CFQ_WEIGHT_MAX)
        return -EINVAL;
    spin_lock_irq(&blkcg->lock);
    if (is_leaf)
        blkcg->cfq_leaf_weight = (unsigned int)val;
    else
        blkcg->cfq_weight = (unsigned int)val;
    hlist_for_each_entry (blkg, &blkcg->blkg_list, blkcg_node) {
        struct cfq_group *cfqg = blkg_to_cfqg(blkg);
        if (!cfqg)
            continue;
        if (!is_leaf && !cfqg->dev_weight)
            cfqg->new_weight = (unsigned int)val;
        if (is_leaf && !cfqg->dev_leaf_weight)
            cfqg->new_leaf_weight = (unsigned int)val;
    }
    spin_unlock_irq(&blkcg->lock);
    return 0;
}

int cfqg_print_stat(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), blkg_prfill_stat, &blkcg_policy_cfq, blkcg_seq_cft(sf)->private_,
                      false);
    return 0;
}

int cfqg_print_rwstat(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), blkg_prfill_rwstat, &blkcg_policy_cfq, blkcg_seq_cft(sf)->private_,
                      true);
    return 0;
}

// The counters of removed children live on in their parent's dead_stats.
constexpr int dead_stats_delta = (int)(offsetof(struct cfq_group, dead_stats) - offsetof(struct cfq_group, stats));

u64 cfqg_prfill_stat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    u64 sum = blkg_stat_recursive_sum(pd, off) + blkg_stat_recursive_sum(pd, off + dead_stats_delta);
    return __blkg_prfill_u64(sf, pd, sum);
}

u64 cfqg_prfill_rwstat_recursive(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct blkg_rwstat sum = blkg_rwstat_recursive_sum(pd, off);
    struct blkg_rwstat dead = blkg_rwstat_recursive_sum(pd, off + dead_stats_delta);
    for (int i = 0; i < BLKG_RWSTAT_NR; i++)
        sum.cnt[i] += dead.cnt[i];
    return __blkg_prfill_rwstat(sf, pd, &sum);
}

int cfqg_print_stat_recursive(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), cfqg_prfill_stat_recursive, &blkcg_policy_cfq,
                      blkcg_seq_cft(sf)->private_, false);
    return 0;
}

int cfqg_print_rwstat_recursive(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), cfqg_prfill_rwstat_recursive, &blkcg_policy_cfq,
                      blkcg_seq_cft(sf)->private_, true);
    return 0;
}

constexpr struct cftype cfq_weight_cft(const char *name, unsigned int flags, bool leaf)
{
    auto c = blkcg_cft(name, flags, leaf, cfq_print_weight, nullptr, nullptr, cfq_set_weight);
    return c;
}

#define CFQ_STAT(name, field, show) blkcg_cft(name, 0, (int)offsetof(struct cfq_group, stats.field), show, nullptr)

constinit struct cftype cfq_blkcg_files[] = {
    blkcg_cft("weight_device", CFTYPE_ONLY_ON_ROOT, 1, cfqg_print_weight_device, cfqg_set_weight_device),
    cfq_weight_cft("weight", CFTYPE_ONLY_ON_ROOT, true),
    blkcg_cft("weight_device", CFTYPE_NOT_ON_ROOT, 0, cfqg_print_weight_device, cfqg_set_weight_device),
    cfq_weight_cft("weight", CFTYPE_NOT_ON_ROOT, false),
    blkcg_cft("leaf_weight_device", 0, 1, cfqg_print_weight_device, cfqg_set_weight_device),
    cfq_weight_cft("leaf_weight", 0, true),
    CFQ_STAT("time", time, cfqg_print_stat),
    CFQ_STAT("sectors", sectors, cfqg_print_stat),
    CFQ_STAT("io_service_bytes", service_bytes, cfqg_print_rwstat),
    CFQ_STAT("io_serviced", serviced, cfqg_print_rwstat),
    CFQ_STAT("io_service_time", service_time, cfqg_print_rwstat),
    CFQ_STAT("io_wait_time", wait_time, cfqg_print_rwstat),
    CFQ_STAT("io_merged", merged, cfqg_print_rwstat),
    CFQ_STAT("io_queued", queued, cfqg_print_rwstat),
    CFQ_STAT("time_recursive", time, cfqg_print_stat_recursive),
    CFQ_STAT("sectors_recursive", sectors, cfqg_print_stat_recursive),
    CFQ_STAT("io_service_bytes_recursive", service_bytes, cfqg_print_rwstat_recursive),
    CFQ_STAT("io_serviced_recursive", serviced, cfqg_print_rwstat_recursive),
    CFQ_STAT("io_service_time_recursive", service_time, cfqg_print_rwstat_recursive),
    CFQ_STAT("io_wait_time_recursive", wait_time, cfqg_print_rwstat_recursive),
    CFQ_STAT("io_merged_recursive", merged, cfqg_print_rwstat_recursive),
    CFQ_STAT("io_queued_recursive", queued, cfqg_print_rwstat_recursive),
    {},
};

int cfq_init(void)
{
    int ret;

    if (!cfq_slice_async_def)
        cfq_slice_async_def = 1;
    if (!cfq_slice_idle_def)
        cfq_slice_idle_def = 1;
    if (!cfq_group_idle_def)
        cfq_group_idle_def = 1;

    blkcg_policy_cfq.pd_size = sizeof(struct cfq_group);
    blkcg_policy_cfq.cftypes = cfq_blkcg_files;
    blkcg_policy_cfq.pd_init_fn = cfq_pd_init;
    blkcg_policy_cfq.pd_offline_fn = cfq_pd_offline;
    blkcg_policy_cfq.pd_reset_stats_fn = cfq_pd_reset_stats;
    ret = blkcg_policy_register(&blkcg_policy_cfq);
    if (ret)
        return ret;

    ret = -ENOMEM;
    cfq_pool = kmem_cache_create("cfq_queue", sizeof(struct cfq_queue), 0, 0, nullptr);
    if (!cfq_pool)
        goto err_pol_unreg;

    iosched_cfq.ops.elevator_merge_fn = cfq_merge;
    iosched_cfq.ops.elevator_merged_fn = cfq_merged_request;
    iosched_cfq.ops.elevator_merge_req_fn = cfq_merged_requests;
    iosched_cfq.ops.elevator_allow_merge_fn = cfq_allow_merge;
    iosched_cfq.ops.elevator_bio_merged_fn = cfq_bio_merged;
    iosched_cfq.ops.elevator_dispatch_fn = cfq_dispatch_requests;
    iosched_cfq.ops.elevator_add_req_fn = cfq_insert_request;
    iosched_cfq.ops.elevator_activate_req_fn = cfq_activate_request;
    iosched_cfq.ops.elevator_deactivate_req_fn = cfq_deactivate_request;
    iosched_cfq.ops.elevator_completed_req_fn = cfq_completed_request;
    iosched_cfq.ops.elevator_former_req_fn = elv_rb_former_request;
    iosched_cfq.ops.elevator_latter_req_fn = elv_rb_latter_request;
    iosched_cfq.ops.elevator_init_icq_fn = cfq_init_icq;
    iosched_cfq.ops.elevator_exit_icq_fn = cfq_exit_icq;
    iosched_cfq.ops.elevator_set_req_fn = cfq_set_request;
    iosched_cfq.ops.elevator_put_req_fn = cfq_put_request;
    iosched_cfq.ops.elevator_may_queue_fn = cfq_may_queue;
    iosched_cfq.ops.elevator_init_fn = cfq_init_queue;
    iosched_cfq.ops.elevator_exit_fn = cfq_exit_queue;
    iosched_cfq.icq_size = sizeof(struct cfq_io_cq);
    iosched_cfq.icq_align = __alignof__(struct cfq_io_cq);
    iosched_cfq.elevator_attrs = cfq_attrs;
    strlcpy(iosched_cfq.elevator_name, "cfq", sizeof(iosched_cfq.elevator_name));
    ret = elv_register(&iosched_cfq);
    if (ret)
        goto err_free_pool;
    return 0;

err_free_pool:
    kmem_cache_destroy(cfq_pool);
err_pol_unreg:
    blkcg_policy_unregister(&blkcg_policy_cfq);
    return ret;
}
device_initcall(cfq_init);

} // namespace
