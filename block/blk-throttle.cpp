// I/O throttling: per block cgroup and whole disk, limits of bytes and of
// operations per second for reads and for writes.  A bio within its
// group's limits goes on at once; one over them is parked in its group and
// moved up (to the parent group, or the queue's top) by the timer of the
// service queue it waits in, then issued again from "kthrotld".
//
// Everything of a queue is guarded by its queue lock, except the
// statistics of groups without limits (per CPU, interrupts off) and the
// hand-out of statistics blocks (its own lock).
#include <tovix/bio.h>
#include <tovix/blk-cgroup.h>
#include <tovix/blkdev.h>
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kernfs.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/rbtree.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/throtl_calc.h>
#include <tovix/time.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

struct throtl_data;
struct throtl_grp;

namespace {

constexpr int THROTL_GRP_QUANTUM = 8;
constexpr int THROTL_QUANTUM = 32;
constexpr unsigned int THROTL_TG_PENDING = 1u << 0;
constexpr unsigned int THROTL_TG_WAS_EMPTY = 1u << 1;

struct throtl_qnode {
    struct list_head node;
    struct bio_list bios;
    struct throtl_grp *tg;
};

struct throtl_service_queue {
    struct throtl_service_queue *parent_sq;
    struct list_head queued[2];
    unsigned int nr_queued[2];
    struct rb_root pending_tree;
    struct rb_node *first_pending;
    unsigned int nr_pending;
    unsigned long first_pending_disptime;
    struct timer_list pending_timer;
};

struct tg_stats_cpu {
    struct blkg_rwstat service_bytes;
    struct blkg_rwstat serviced;
};

} // namespace

struct throtl_grp {
    struct blkg_policy_data pd;
    struct rb_node rb_node;
    struct throtl_data *td;
    struct throtl_service_queue service_queue;
    struct throtl_qnode qnode_on_self[2];
    struct throtl_qnode qnode_on_parent[2];
    unsigned long disptime;
    unsigned int flags;
    bool has_rules[2];
    u64 bps[2];
    unsigned int iops[2];
    u64 bytes_disp[2];
    unsigned int io_disp[2];
    unsigned long slice_start[2];
    unsigned long slice_end[2];
    struct tg_stats_cpu *stats_cpu;
    struct list_head stats_alloc_node;
};

struct throtl_data {
    struct throtl_service_queue service_queue;
    struct request_queue *queue;
    unsigned int nr_queued[2];
    unsigned int nr_undestroyed_grps;
    struct work_struct dispatch_work;
};

namespace {

struct workqueue_struct *kthrotld_workqueue;
struct blkcg_policy blkcg_policy_throtl;
bool throtl_registered;

// Statistics blocks are per-CPU allocations, which may sleep: new groups
// wait for theirs on this list.
DEFINE_SPINLOCK(tg_stats_alloc_lock);
LIST_HEAD(tg_stats_alloc_list);
void tg_stats_alloc_fn(struct work_struct *);
struct delayed_work tg_stats_alloc_work;

inline struct throtl_grp *pd_to_tg(struct blkg_policy_data *pd)
{
    return pd ? container_of(pd, struct throtl_grp, pd) : nullptr;
}
inline struct throtl_grp *blkg_to_tg(struct blkcg_gq *blkg) { return pd_to_tg(blkg_to_pd(blkg, &blkcg_policy_throtl)); }
inline struct blkcg_gq *tg_to_blkg(struct throtl_grp *tg) { return pd_to_blkg(&tg->pd); }

// The queue's top service queue has no parent and belongs to no group.
inline struct throtl_grp *sq_to_tg(struct throtl_service_queue *sq)
{
    if (sq && sq->parent_sq)
        return container_of(sq, struct throtl_grp, service_queue);
    return nullptr;
}
inline struct throtl_data *sq_to_td(struct throtl_service_queue *sq)
{
    struct throtl_grp *tg = sq_to_tg(sq);
    return tg ? tg->td : container_of(sq, struct throtl_data, service_queue);
}

void tg_stats_alloc_fn(struct work_struct *)
{
    static struct tg_stats_cpu *stats_buf;
    bool empty;

    do {
        if (!stats_buf) {
            stats_buf = alloc_percpu(struct tg_stats_cpu);
            if (!stats_buf) {
                schedule_delayed_work(&tg_stats_alloc_work, msecs_to_jiffies(10));
                return;
            }
        }
        spin_lock_irq(&tg_stats_alloc_lock);
        if (!list_empty(&tg_stats_alloc_list)) {
            struct throtl_grp *tg = list_first_entry(&tg_stats_alloc_list, struct throtl_grp, stats_alloc_node);
            WRITE_ONCE(tg->stats_cpu, stats_buf);
            stats_buf = nullptr;
            list_del_init(&tg->stats_alloc_node);
        }
        empty = list_empty(&tg_stats_alloc_list);
        spin_unlock_irq(&tg_stats_alloc_lock);
    } while (!empty);
}

// ---- Queued bios: qnodes take turns on a service queue's list.

void throtl_qnode_init(struct throtl_qnode *qn, struct throtl_grp *tg)
{
    INIT_LIST_HEAD(&qn->node);
    bio_list_init(&qn->bios);
    qn->tg = tg;
}

// A qnode on a list keeps its group alive.
void throtl_qnode_add_bio(struct bio *bio, struct throtl_qnode *qn, struct list_head *queued)
{
    bio_list_add(&qn->bios, bio);
    if (list_empty(&qn->node)) {
        list_add_tail(&qn->node, queued);
        blkg_get(tg_to_blkg(qn->tg));
    }
}

struct bio *throtl_peek_queued(struct list_head *queued)
{
    if (list_empty(queued))
        return nullptr;
    struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
    struct bio *bio = qn->bios.head;
    WARN_ON_ONCE(!bio);
    return bio;
}

// Without tg_to_put the group reference of an emptied qnode goes at once.
struct bio *throtl_pop_queued(struct list_head *queued, struct throtl_grp **tg_to_put)
{
    if (list_empty(queued))
        return nullptr;
    struct throtl_qnode *qn = list_first_entry(queued, struct throtl_qnode, node);
    struct bio *bio = bio_list_pop(&qn->bios);
    WARN_ON_ONCE(!bio);
    if (bio_list_empty(&qn->bios)) {
        list_del_init(&qn->node);
        if (tg_to_put)
            *tg_to_put = qn->tg;
        else
            blkg_put(tg_to_blkg(qn->tg));
    } else {
        list_move_tail(&qn->node, queued);
    }
    return bio;
}

void throtl_pending_timer_fn(unsigned long arg);

void throtl_service_queue_init(struct throtl_service_queue *sq, struct throtl_service_queue *parent_sq)
{
    INIT_LIST_HEAD(&sq->queued[0]);
    INIT_LIST_HEAD(&sq->queued[1]);
    sq->nr_queued[0] = sq->nr_queued[1] = 0;
    sq->pending_tree = RB_ROOT;
    sq->first_pending = nullptr;
    sq->nr_pending = 0;
    sq->first_pending_disptime = 0;
    sq->parent_sq = parent_sq;
    setup_timer(&sq->pending_timer, throtl_pending_timer_fn, (unsigned long)sq);
}

// ---- Policy callbacks.

void throtl_pd_init(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    struct throtl_data *td = blkg->q->td;
    struct throtl_service_queue *parent_sq = &td->service_queue;
    unsigned long flags;

    // Only the sane hierarchy nests limits; otherwise every group answers
    // to the queue directly.
    if (blkg->parent && (blkg->blkcg->css.cgroup->root->flags & CGRP_ROOT_SANE_BEHAVIOR))
        parent_sq = &blkg_to_tg(blkg->parent)->service_queue;

    throtl_service_queue_init(&tg->service_queue, parent_sq);
    for (int rw = 0; rw < 2; rw++) {
        throtl_qnode_init(&tg->qnode_on_self[rw], tg);
        throtl_qnode_init(&tg->qnode_on_parent[rw], tg);
    }
    RB_CLEAR_NODE(&tg->rb_node);
    tg->td = td;
    tg->bps[0] = tg->bps[1] = throtl_calc::NO_BPS;
    tg->iops[0] = tg->iops[1] = throtl_calc::NO_IOPS;

    spin_lock_irqsave(&tg_stats_alloc_lock, flags);
    list_add(&tg->stats_alloc_node, &tg_stats_alloc_list);
    schedule_delayed_work(&tg_stats_alloc_work, 0);
    spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
}

void tg_update_has_rules(struct throtl_grp *tg)
{
    struct throtl_grp *parent_tg = sq_to_tg(tg->service_queue.parent_sq);
    for (int rw = 0; rw < 2; rw++)
        tg->has_rules[rw] = (parent_tg && parent_tg->has_rules[rw]) || tg->bps[rw] != throtl_calc::NO_BPS ||
                            tg->iops[rw] != throtl_calc::NO_IOPS;
}

void throtl_pd_online(struct blkcg_gq *blkg) { tg_update_has_rules(blkg_to_tg(blkg)); }

void throtl_pd_exit(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    unsigned long flags;

    spin_lock_irqsave(&tg_stats_alloc_lock, flags);
    list_del_init(&tg->stats_alloc_node);
    spin_unlock_irqrestore(&tg_stats_alloc_lock, flags);
    free_percpu(tg->stats_cpu);
    tg->stats_cpu = nullptr;
    del_timer_sync(&tg->service_queue.pending_timer);
}

void throtl_pd_reset_stats(struct blkcg_gq *blkg)
{
    struct throtl_grp *tg = blkg_to_tg(blkg);
    if (!tg->stats_cpu)
        return;
    unsigned int cpu;
    for_each_possible_cpu (cpu) {
        struct tg_stats_cpu *sc = per_cpu_ptr(tg->stats_cpu, cpu);
        blkg_rwstat_reset(&sc->service_bytes);
        blkg_rwstat_reset(&sc->serviced);
    }
}

// ---- Groups of a bio.

struct throtl_grp *throtl_lookup_tg(struct throtl_data *td, struct blkcg *blkcg)
{
    if (blkcg == &blkcg_root)
        return td->queue->root_blkg ? blkg_to_tg(td->queue->root_blkg) : nullptr;
    return blkg_to_tg(blkg_lookup(blkcg, td->queue));
}

// Queue lock held.  A group that cannot be made is replaced by the root's
// unless the queue is going away.
struct throtl_grp *throtl_lookup_create_tg(struct throtl_data *td, struct blkcg *blkcg)
{
    struct request_queue *q = td->queue;
    struct throtl_grp *tg = nullptr;

    if (blkcg == &blkcg_root) {
        tg = q->root_blkg ? blkg_to_tg(q->root_blkg) : nullptr;
    } else {
        struct blkcg_gq *blkg = blkg_lookup_create(blkcg, q);
        if (!IS_ERR(blkg))
            tg = blkg_to_tg(blkg);
        else if (!blk_queue_dying(q) && q->root_blkg)
            tg = blkg_to_tg(q->root_blkg);
    }
    if (unlikely(blk_queue_dying(q)))
        return nullptr;
    return tg;
}

// ---- The pending tree of a service queue, by dispatch time.

struct throtl_grp *throtl_rb_first(struct throtl_service_queue *parent_sq)
{
    if (!parent_sq->nr_pending)
        return nullptr;
    if (!parent_sq->first_pending)
        parent_sq->first_pending = rb_first(&parent_sq->pending_tree);
    return parent_sq->first_pending ? rb_entry(parent_sq->first_pending, struct throtl_grp, rb_node) : nullptr;
}

void throtl_rb_erase(struct rb_node *n, struct throtl_service_queue *parent_sq)
{
    if (parent_sq->first_pending == n)
        parent_sq->first_pending = nullptr;
    rb_erase(n, &parent_sq->pending_tree);
    RB_CLEAR_NODE(n);
    --parent_sq->nr_pending;
}

void update_min_dispatch_time(struct throtl_service_queue *parent_sq)
{
    struct throtl_grp *tg = throtl_rb_first(parent_sq);
    if (tg)
        parent_sq->first_pending_disptime = tg->disptime;
}

void tg_service_queue_add(struct throtl_grp *tg)
{
    struct throtl_service_queue *parent_sq = tg->service_queue.parent_sq;
    struct rb_node **node = &parent_sq->pending_tree.rb_node;
    struct rb_node *parent = nullptr;
    bool leftmost = true;

    while (*node) {
        parent = *node;
        struct throtl_grp *__tg = rb_entry(parent, struct throtl_grp, rb_node);
        if (time_before(tg->disptime, __tg->disptime)) {
            node = &parent->rb_left;
        } else {
            node = &parent->rb_right;
            leftmost = false;
        }
    }
    if (leftmost)
        parent_sq->first_pending = &tg->rb_node;
    rb_link_node(&tg->rb_node, parent, node);
    rb_insert_color(&tg->rb_node, &parent_sq->pending_tree);
}

void throtl_enqueue_tg(struct throtl_grp *tg)
{
    if (!(tg->flags & THROTL_TG_PENDING)) {
        tg_service_queue_add(tg);
        tg->flags |= THROTL_TG_PENDING;
        tg->service_queue.parent_sq->nr_pending++;
    }
}

void throtl_dequeue_tg(struct throtl_grp *tg)
{
    if (tg->flags & THROTL_TG_PENDING) {
        throtl_rb_erase(&tg->rb_node, tg->service_queue.parent_sq);
        tg->flags &= ~THROTL_TG_PENDING;
    }
}

// True when the timer now covers the first pending group; false when that
// group may go already and the caller dispatches it itself.
bool throtl_schedule_next_dispatch(struct throtl_service_queue *sq, bool force)
{
    if (!sq->nr_pending)
        return true;
    update_min_dispatch_time(sq);
    if (force || time_after(sq->first_pending_disptime, jiffies)) {
        mod_timer(&sq->pending_timer, sq->first_pending_disptime);
        return true;
    }
    return false;
}

// ---- Limits.

bool tg_may_dispatch(struct throtl_grp *tg, struct bio *bio, unsigned long *wait)
{
    int rw = bio_data_dir(bio);
    unsigned long w;
    WARN_ON_ONCE(tg->service_queue.nr_queued[rw] && bio != throtl_peek_queued(&tg->service_queue.queued[rw]));
    bool ok = throtl_calc::may_dispatch(*tg, rw, bio->bi_iter.bi_size, jiffies, &w);
    if (wait)
        *wait = w;
    return ok;
}

void throtl_update_dispatch_stats(struct throtl_grp *tg, u64 bytes, unsigned long rw)
{
    struct tg_stats_cpu *stats = READ_ONCE(tg->stats_cpu);
    unsigned long flags;
    if (!stats)
        return;
    local_irq_save(flags);
    struct tg_stats_cpu *sc = this_cpu_ptr(stats);
    blkg_rwstat_add(&sc->serviced, rw, 1);
    blkg_rwstat_add(&sc->service_bytes, rw, bytes);
    local_irq_restore(flags);
}

void throtl_charge_bio(struct throtl_grp *tg, struct bio *bio)
{
    int rw = bio_data_dir(bio);
    tg->bytes_disp[rw] += bio->bi_iter.bi_size;
    tg->io_disp[rw]++;
    // Counted once however many groups and passes the bio goes through.
    if (!bio_flagged(bio, BIO_F_THROTTLED)) {
        bio_set_flag(bio, BIO_F_THROTTLED);
        throtl_update_dispatch_stats(tg, bio->bi_iter.bi_size, bio->bi_rw);
    }
}

void throtl_add_bio_tg(struct bio *bio, struct throtl_qnode *qn, struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    int rw = bio_data_dir(bio);
    if (!qn)
        qn = &tg->qnode_on_self[rw];
    if (!sq->nr_queued[rw])
        tg->flags |= THROTL_TG_WAS_EMPTY;
    throtl_qnode_add_bio(bio, qn, &sq->queued[rw]);
    sq->nr_queued[rw]++;
    throtl_enqueue_tg(tg);
}

void tg_update_disptime(struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    unsigned long read_wait = ~0ul, write_wait = ~0ul;
    struct bio *bio;

    if ((bio = throtl_peek_queued(&sq->queued[0])))
        tg_may_dispatch(tg, bio, &read_wait);
    if ((bio = throtl_peek_queued(&sq->queued[1])))
        tg_may_dispatch(tg, bio, &write_wait);
    unsigned long disptime = jiffies + (read_wait < write_wait ? read_wait : write_wait);

    throtl_dequeue_tg(tg);
    tg->disptime = disptime;
    throtl_enqueue_tg(tg);
    tg->flags &= ~THROTL_TG_WAS_EMPTY;
}

void tg_dispatch_one_bio(struct throtl_grp *tg, int rw)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    struct throtl_service_queue *parent_sq = sq->parent_sq;
    struct throtl_grp *parent_tg = sq_to_tg(parent_sq);
    struct throtl_grp *tg_to_put = nullptr;

    struct bio *bio = throtl_pop_queued(&sq->queued[rw], &tg_to_put);
    sq->nr_queued[rw]--;
    throtl_charge_bio(tg, bio);

    if (parent_tg) {
        throtl_add_bio_tg(bio, &tg->qnode_on_parent[rw], parent_tg);
        if (!throtl_calc::slice_in_use(*parent_tg, rw, jiffies))
            throtl_calc::start_new_slice_with_credit(*parent_tg, rw, jiffies, tg->slice_start[rw]);
    } else {
        throtl_qnode_add_bio(bio, &tg->qnode_on_parent[rw], &parent_sq->queued[rw]);
        WARN_ON_ONCE(tg->td->nr_queued[rw] == 0);
        tg->td->nr_queued[rw]--;
    }
    throtl_calc::trim_slice(*tg, rw, jiffies);
    if (tg_to_put)
        blkg_put(tg_to_blkg(tg_to_put));
}

// Reads are favoured: a visit releases up to six reads and two writes.
int throtl_dispatch_tg(struct throtl_grp *tg)
{
    struct throtl_service_queue *sq = &tg->service_queue;
    constexpr int max_nr_reads = THROTL_GRP_QUANTUM * 3 / 4;
    constexpr int max_nr_writes = THROTL_GRP_QUANTUM - max_nr_reads;
    int nr_reads = 0, nr_writes = 0;
    struct bio *bio;

    while ((bio = throtl_peek_queued(&sq->queued[0])) && tg_may_dispatch(tg, bio, nullptr)) {
        tg_dispatch_one_bio(tg, 0);
        if (++nr_reads >= max_nr_reads)
            break;
    }
    while ((bio = throtl_peek_queued(&sq->queued[1])) && tg_may_dispatch(tg, bio, nullptr)) {
        tg_dispatch_one_bio(tg, 1);
        if (++nr_writes >= max_nr_writes)
            break;
    }
    return nr_reads + nr_writes;
}

int throtl_select_dispatch(struct throtl_service_queue *parent_sq)
{
    int nr_disp = 0;
    for (;;) {
        struct throtl_grp *tg = throtl_rb_first(parent_sq);
        if (!tg || time_before(jiffies, tg->disptime))
            break;
        throtl_dequeue_tg(tg);
        nr_disp += throtl_dispatch_tg(tg);
        if (tg->service_queue.nr_queued[0] || tg->service_queue.nr_queued[1])
            tg_update_disptime(tg);
        if (nr_disp >= THROTL_QUANTUM)
            break;
    }
    return nr_disp;
}

void throtl_pending_timer_fn(unsigned long arg)
{
    auto *sq = (struct throtl_service_queue *)arg;
    struct throtl_grp *tg = sq_to_tg(sq);
    struct throtl_data *td = sq_to_td(sq);
    struct request_queue *q = td->queue;

    spin_lock_irq(q->queue_lock);
again:
    struct throtl_service_queue *parent_sq = sq->parent_sq;
    bool dispatched = false;
    for (;;) {
        if (throtl_select_dispatch(sq))
            dispatched = true;
        if (throtl_schedule_next_dispatch(sq, false))
            break;
        // More is due already: let others at the lock between rounds.
        spin_unlock_irq(q->queue_lock);
        arch_cpu_relax();
        spin_lock_irq(q->queue_lock);
    }
    if (dispatched) {
        if (parent_sq) {
            if (tg->flags & THROTL_TG_WAS_EMPTY) {
                tg_update_disptime(tg);
                if (!throtl_schedule_next_dispatch(parent_sq, false)) {
                    sq = parent_sq;
                    tg = sq_to_tg(sq);
                    goto again;
                }
            }
        } else {
            queue_work(kthrotld_workqueue, &td->dispatch_work);
        }
    }
    spin_unlock_irq(q->queue_lock);
}

void blk_throtl_dispatch_work_fn(struct work_struct *work)
{
    struct throtl_data *td = container_of(work, struct throtl_data, dispatch_work);
    struct throtl_service_queue *td_sq = &td->service_queue;
    struct request_queue *q = td->queue;
    struct bio_list bio_list_on_stack;
    struct bio *bio;
    struct blk_plug plug;

    bio_list_init(&bio_list_on_stack);
    spin_lock_irq(q->queue_lock);
    for (int rw = 0; rw < 2; rw++)
        while ((bio = throtl_pop_queued(&td_sq->queued[rw], nullptr)))
            bio_list_add(&bio_list_on_stack, bio);
    spin_unlock_irq(q->queue_lock);

    if (!bio_list_empty(&bio_list_on_stack)) {
        blk_start_plug(&plug);
        while ((bio = bio_list_pop(&bio_list_on_stack)))
            generic_make_request(bio);
        blk_finish_plug(&plug);
    }
}

// Every bio of the children pending on parent_sq moves up, limits aside.
void tg_drain_bios(struct throtl_service_queue *parent_sq)
{
    struct throtl_grp *tg;
    while ((tg = throtl_rb_first(parent_sq))) {
        struct throtl_service_queue *sq = &tg->service_queue;
        throtl_dequeue_tg(tg);
        while (throtl_peek_queued(&sq->queued[0]))
            tg_dispatch_one_bio(tg, 0);
        while (throtl_peek_queued(&sq->queued[1]))
            tg_dispatch_one_bio(tg, 1);
    }
}

// ---- Files.

enum { CONF_READ_BPS, CONF_WRITE_BPS, CONF_READ_IOPS, CONF_WRITE_IOPS };

u64 tg_prfill_conf(struct seq_file *sf, struct blkg_policy_data *pd, int which)
{
    struct throtl_grp *tg = pd_to_tg(pd);
    int rw = which & 1;
    if (which < CONF_READ_IOPS)
        return tg->bps[rw] == throtl_calc::NO_BPS ? 0 : __blkg_prfill_u64(sf, pd, tg->bps[rw]);
    return tg->iops[rw] == throtl_calc::NO_IOPS ? 0 : __blkg_prfill_u64(sf, pd, tg->iops[rw]);
}

int tg_print_conf(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), tg_prfill_conf, &blkcg_policy_throtl, blkcg_seq_cft(sf)->private_, false);
    return 0;
}

u64 tg_prfill_cpu_rwstat(struct seq_file *sf, struct blkg_policy_data *pd, int off)
{
    struct throtl_grp *tg = pd_to_tg(pd);
    struct blkg_rwstat rwstat = {};
    if (tg->stats_cpu) {
        unsigned int cpu;
        for_each_possible_cpu (cpu) {
            struct blkg_rwstat v = blkg_rwstat_read((struct blkg_rwstat *)((char *)per_cpu_ptr(tg->stats_cpu, cpu) + off));
            for (int i = 0; i < BLKG_RWSTAT_NR; i++)
                rwstat.cnt[i] += v.cnt[i];
        }
    }
    return __blkg_prfill_rwstat(sf, pd, &rwstat);
}

int tg_print_cpu_rwstat(struct seq_file *sf, void *)
{
    blkcg_print_blkgs(sf, blkcg_seq_blkcg(sf), tg_prfill_cpu_rwstat, &blkcg_policy_throtl, blkcg_seq_cft(sf)->private_, true);
    return 0;
}

ssize_t tg_set_conf(struct kernfs_open_file *of, char *buf, size_t nbytes, loff_t)
{
    auto *cft = static_cast<struct cftype *>(of->kn->priv);
    struct blkcg *blkcg = css_to_blkcg(of_css(of));
    struct blkg_conf_ctx ctx;
    int which = cft->private_, rw = which & 1;

    int ret = blkg_conf_prep(blkcg, &blkcg_policy_throtl, buf, &ctx);
    if (ret)
        return ret;
    struct throtl_grp *tg = blkg_to_tg(ctx.blkg);
    if (which < CONF_READ_IOPS)
        ret = throtl_calc::conf_bps(ctx.v, &tg->bps[rw]);
    else
        ret = throtl_calc::conf_iops(ctx.v, &tg->iops[rw]);
    if (ret) {
        blkg_conf_finish(&ctx);
        return ret;
    }

    // Nested limits reach every descendant's rules.
    blkg_for_each_online_pd(&tg->pd, [](struct blkg_policy_data *pd) { tg_update_has_rules(pd_to_tg(pd)); });

    // The new limit applies from now, to bios already parked too.
    throtl_calc::start_new_slice(*tg, 0, jiffies);
    throtl_calc::start_new_slice(*tg, 1, jiffies);
    if (tg->flags & THROTL_TG_PENDING) {
        tg_update_disptime(tg);
        throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
    }
    blkg_conf_finish(&ctx);
    return (ssize_t)nbytes;
}

constinit struct cftype throtl_files[] = {
    blkcg_cft("throttle.read_bps_device", 0, CONF_READ_BPS, tg_print_conf, tg_set_conf),
    blkcg_cft("throttle.write_bps_device", 0, CONF_WRITE_BPS, tg_print_conf, tg_set_conf),
    blkcg_cft("throttle.read_iops_device", 0, CONF_READ_IOPS, tg_print_conf, tg_set_conf),
    blkcg_cft("throttle.write_iops_device", 0, CONF_WRITE_IOPS, tg_print_conf, tg_set_conf),
    blkcg_cft("throttle.io_service_bytes", 0, (int)offsetof(struct tg_stats_cpu, service_bytes), tg_print_cpu_rwstat,
              nullptr),
    blkcg_cft("throttle.io_serviced", 0, (int)offsetof(struct tg_stats_cpu, serviced), tg_print_cpu_rwstat, nullptr),
    {},
};

int throtl_init(void)
{
    kthrotld_workqueue = alloc_workqueue("kthrotld", WQ_MEM_RECLAIM, 0);
    if (!kthrotld_workqueue)
        panic("Failed to create kthrotld\n");
    INIT_DELAYED_WORK(&tg_stats_alloc_work, tg_stats_alloc_fn);
    blkcg_policy_throtl.pd_size = sizeof(struct throtl_grp);
    blkcg_policy_throtl.cftypes = throtl_files;
    blkcg_policy_throtl.pd_init_fn = throtl_pd_init;
    blkcg_policy_throtl.pd_online_fn = throtl_pd_online;
    blkcg_policy_throtl.pd_exit_fn = throtl_pd_exit;
    blkcg_policy_throtl.pd_reset_stats_fn = throtl_pd_reset_stats;
    int ret = blkcg_policy_register(&blkcg_policy_throtl);
    throtl_registered = !ret;
    return ret;
}
device_initcall(throtl_init);

} // namespace

extern "C" {

bool blk_throtl_bio(struct request_queue *q, struct bio *bio)
{
    struct throtl_data *td = q->td;
    struct throtl_qnode *qn = nullptr;
    struct throtl_grp *tg;
    struct throtl_service_queue *sq;
    int rw = bio_data_dir(bio);
    bool throttled = false;

    // Released bios come back through here: they are not charged again.
    if (bio_flagged(bio, BIO_F_THROTTLED) || !td)
        goto out;

    rcu_read_lock();
    tg = throtl_lookup_tg(td, bio_blkcg(bio));
    if (tg && !tg->has_rules[rw]) {
        throtl_update_dispatch_stats(tg, bio->bi_iter.bi_size, bio->bi_rw);
        goto out_unlock_rcu;
    }

    spin_lock_irq(q->queue_lock);
    tg = throtl_lookup_create_tg(td, bio_blkcg(bio));
    if (unlikely(!tg))
        goto out_unlock;

    sq = &tg->service_queue;
    for (;;) {
        // Behind parked bios of its direction a bio waits its turn.
        if (sq->nr_queued[rw] || !tg_may_dispatch(tg, bio, nullptr))
            break;
        throtl_charge_bio(tg, bio);
        throtl_calc::trim_slice(*tg, rw, jiffies);
        qn = &tg->qnode_on_parent[rw];
        sq = sq->parent_sq;
        tg = sq_to_tg(sq);
        if (!tg)
            goto out_unlock;
    }

    // It is issued later from kthrotld: it keeps the submitter's group.
    bio_associate_current(bio);
    td->nr_queued[rw]++;
    throtl_add_bio_tg(bio, qn, tg);
    throttled = true;
    if (tg->flags & THROTL_TG_WAS_EMPTY) {
        tg_update_disptime(tg);
        throtl_schedule_next_dispatch(tg->service_queue.parent_sq, true);
    }

out_unlock:
    spin_unlock_irq(q->queue_lock);
out_unlock_rcu:
    rcu_read_unlock();
out:
    if (!throttled)
        bio_clear_flag(bio, BIO_F_THROTTLED);
    return throttled;
}

void blk_throtl_drain(struct request_queue *q)
{
    struct throtl_data *td = q->td;
    struct bio *bio;

    if (!td || !q->root_blkg)
        return;
    rcu_read_lock();
    // Children before parents, so that every bio climbs all the way.
    struct cgroup_subsys_state *top = &q->root_blkg->blkcg->css;
    for (struct cgroup_subsys_state *pos = css_next_descendant_post(nullptr, top); pos;
         pos = css_next_descendant_post(pos, top)) {
        struct blkcg_gq *blkg = __blkg_lookup(css_to_blkcg(pos), q, false);
        if (blkg && blkg_to_tg(blkg))
            tg_drain_bios(&blkg_to_tg(blkg)->service_queue);
    }
    tg_drain_bios(&td->service_queue);
    rcu_read_unlock();
    spin_unlock_irq(q->queue_lock);

    for (int rw = 0; rw < 2; rw++)
        while ((bio = throtl_pop_queued(&td->service_queue.queued[rw], nullptr)))
            generic_make_request(bio);
    spin_lock_irq(q->queue_lock);
}

int blk_throtl_init(struct request_queue *q)
{
    // Queues made before the policy exists are never throttled.
    if (!throtl_registered)
        return 0;
    auto *td = (struct throtl_data *)kzalloc(sizeof(struct throtl_data), GFP_KERNEL_CTX);
    if (!td)
        return -ENOMEM;
    INIT_WORK(&td->dispatch_work, blk_throtl_dispatch_work_fn);
    throtl_service_queue_init(&td->service_queue, nullptr);
    q->td = td;
    td->queue = q;
    int ret = blkcg_activate_policy(q, &blkcg_policy_throtl);
    if (ret) {
        q->td = nullptr;
        kfree(td);
    }
    return ret;
}

void blk_throtl_exit(struct request_queue *q)
{
    struct throtl_data *td = q->td;
    if (!td)
        return;
    cancel_work_sync(&td->dispatch_work);
    blkcg_deactivate_policy(q, &blkcg_policy_throtl);
    del_timer_sync(&td->service_queue.pending_timer);
    q->td = nullptr;
    kfree(td);
}

} // extern "C"
