// Rate estimators: one timer per sampling interval walks its list of
// estimators under RCU and moves each object's smoothed byte and packet
// rates towards the rate of the last interval.
//
// Lookup is by (counters, rate record) in a tree, changed under
// est_tree_lock with bottom halves off.  Killing an estimator clears its
// counter pointer under the write side of est_lock; a timer samples only
// under the read side and only while the pointer is set, and takes the
// object's statistics lock only then, so neither the counters nor the
// lock of a killed estimator are touched after the kill returns.
//
// Lock order: est_tree_lock, est_lock, then an object's statistics lock.
#include <tovix/errno.h>
#include <tovix/gen_stats.h>
#include <tovix/jiffies.h>
#include <tovix/list.h>
#include <tovix/rbtree.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/rwlock.h>
#include <tovix/slab.h>
#include <tovix/timer.h>

namespace {

struct gen_estimator {
    struct list_head list;
    struct gnet_stats_basic_packed *bstats;
    struct gnet_stats_rate_est64 *rate_est;
    spinlock_t *stats_lock;
    int ewma_log;
    struct gen_estimator_avg avg;
    struct callback_head e_rcu;
    struct rb_node node;
};

struct gen_estimator_head {
    struct timer_list timer;
    struct list_head list;
};

constexpr int EST_MAX_INTERVAL = 5;

gen_estimator_head elist[EST_MAX_INTERVAL + 1];
DEFINE_RWLOCK(est_lock);
DEFINE_SPINLOCK(est_tree_lock);
struct rb_root est_root = RB_ROOT;

// Interval idx samples every (2^idx)/4 seconds.
unsigned long est_period(int idx) { return (unsigned long)(HZ / 4) << idx; }

void est_timer(unsigned long arg)
{
    int idx = (int)arg;
    struct gen_estimator *e;

    rcu_read_lock();
    list_for_each_entry_rcu(e, &elist[idx].list, list)
    {
        read_lock(&est_lock);
        if (e->bstats) {
            spin_lock(e->stats_lock);
            u64 bps, pps;
            gen_estimator_sample(&e->avg, idx, e->ewma_log, e->bstats->bytes, e->bstats->packets, &bps, &pps);
            e->rate_est->bps = bps;
            e->rate_est->pps = pps;
            spin_unlock(e->stats_lock);
        }
        read_unlock(&est_lock);
    }
    if (!list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    rcu_read_unlock();
}

// Ordered by the counters' address, then the rate record's: several
// estimators may share counters, and each must stay reachable.
int est_cmp(const gnet_stats_basic_packed *b, const gnet_stats_rate_est64 *r, const gen_estimator *e)
{
    if (b != e->bstats)
        return (unsigned long)b > (unsigned long)e->bstats ? 1 : -1;
    if (r != e->rate_est)
        return (unsigned long)r > (unsigned long)e->rate_est ? 1 : -1;
    return 0;
}

void gen_add_node(struct gen_estimator *est)
{
    struct rb_node **p = &est_root.rb_node, *parent = nullptr;
    while (*p) {
        parent = *p;
        struct gen_estimator *e = rb_entry(parent, struct gen_estimator, node);
        if (est_cmp(est->bstats, est->rate_est, e) > 0)
            p = &parent->rb_right;
        else
            p = &parent->rb_left;
    }
    rb_link_node(&est->node, parent, p);
    rb_insert_color(&est->node, &est_root);
}

struct gen_estimator *gen_find_node(const struct gnet_stats_basic_packed *bstats,
                                    const struct gnet_stats_rate_est64 *rate_est)
{
    struct rb_node *p = est_root.rb_node;
    while (p) {
        struct gen_estimator *e = rb_entry(p, struct gen_estimator, node);
        int c = est_cmp(bstats, rate_est, e);
        if (c > 0)
            p = p->rb_right;
        else if (c < 0)
            p = p->rb_left;
        else
            return e;
    }
    return nullptr;
}

} // namespace

extern "C" {

int gen_new_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
                      spinlock_t *stats_lock, struct nlattr *opt)
{
    if (opt->nla_len < NLA_HDRLEN + sizeof(struct gnet_estimator))
        return -EINVAL;
    const struct gnet_estimator *parm = (const struct gnet_estimator *)((u8 *)opt + NLA_HDRLEN);
    if (parm->interval < -2 || parm->interval > 3)
        return -EINVAL;

    struct gen_estimator *est = (struct gen_estimator *)kzalloc(sizeof(*est), GFP_KERNEL_CTX);
    if (!est)
        return -ENOBUFS;
    int idx = parm->interval + 2;
    est->bstats = bstats;
    est->rate_est = rate_est;
    est->stats_lock = stats_lock;
    est->ewma_log = parm->ewma_log;
    // A replacement continues from the rates its predecessor reached.
    est->avg.last_bytes = bstats->bytes;
    est->avg.avbps = rate_est->bps << 5;
    est->avg.last_packets = bstats->packets;
    est->avg.avpps = (u32)(rate_est->pps << 10);

    spin_lock_bh(&est_tree_lock);
    if (!elist[idx].timer.function) {
        INIT_LIST_HEAD(&elist[idx].list);
        setup_timer(&elist[idx].timer, est_timer, idx);
    }
    if (list_empty(&elist[idx].list))
        mod_timer(&elist[idx].timer, jiffies + est_period(idx));
    list_add_rcu(&est->list, &elist[idx].list);
    gen_add_node(est);
    spin_unlock_bh(&est_tree_lock);
    return 0;
}

void gen_kill_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est)
{
    struct gen_estimator *e;
    spin_lock_bh(&est_tree_lock);
    while ((e = gen_find_node(bstats, rate_est))) {
        rb_erase(&e->node, &est_root);
        write_lock(&est_lock);
        e->bstats = nullptr;
        write_unlock(&est_lock);
        list_del_rcu(&e->list);
        kfree_rcu(e, e_rcu);
    }
    spin_unlock_bh(&est_tree_lock);
}

int gen_replace_estimator(struct gnet_stats_basic_packed *bstats, struct gnet_stats_rate_est64 *rate_est,
                          spinlock_t *stats_lock, struct nlattr *opt)
{
    gen_kill_estimator(bstats, rate_est);
    return gen_new_estimator(bstats, rate_est, stats_lock, opt);
}

bool gen_estimator_active(const struct gnet_stats_basic_packed *bstats, const struct gnet_stats_rate_est64 *rate_est)
{
    ASSERT_RTNL();
    spin_lock_bh(&est_tree_lock);
    bool res = gen_find_node(bstats, rate_est) != nullptr;
    spin_unlock_bh(&est_tree_lock);
    return res;
}

} // extern "C"
