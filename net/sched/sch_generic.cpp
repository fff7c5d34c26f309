// The generic part of queueing disciplines: the built-in noop, noqueue and
// pfifo_fast disciplines, allocation and destruction, the run loop that
// drains a discipline into its driver (with requeue when the driver is
// busy), attaching default disciplines at open and detaching them at
// close, the transmit watchdog, carrier on and off, the transmit time
// stamp.  (The rate precomputation is arithmetic only:
// include/tovix/sch_generic_calc.h.)
//
// Locking: a discipline's packets are guarded by its root lock (the lock
// of its `q` list), always taken with bottom halves off.  Only the CPU
// that set the running bit (under the root lock) dequeues; it drops the
// root lock while the driver runs, under the queue's transmit lock, so
// that other CPUs can go on enqueueing.  The queues' active pointers are
// read without locks by the transmit path (bottom halves off, which holds
// off the grace period) and are replaced under the root lock.
#include <tovix/bug.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/module.h>
#include <tovix/nlattr.h>
#include <tovix/not_built.h>
#include <tovix/pkt_sched.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/sch_generic.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/timer.h>

#include "../core/dev_internal.h"
#include <tovix/export.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr int TCA_OPTIONS_ATTR = 2;
constexpr unsigned int QDISC_ALIGNTO = 64;
constexpr unsigned long QUEUE_STATE_ANY_XOFF = (1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF);

bool net_ratelimited()
{
    static DEFINE_RATELIMIT_STATE(rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    return __ratelimit(&rs);
}

int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
    kfree_skb(skb);
    return NET_XMIT_CN;
}

struct sk_buff *noop_dequeue(struct Qdisc *) { return nullptr; }

// ---- pfifo_fast: three bands under one limit, the lowest band first.

constexpr int PFIFO_FAST_BANDS = 3;

struct pfifo_fast_priv {
    u32 bitmap; // bit b: band b holds packets
    struct sk_buff_head q[PFIFO_FAST_BANDS];
};

struct pfifo_fast_priv *pfifo_fast_priv_of(struct Qdisc *sch)
{
    return static_cast<struct pfifo_fast_priv *>(qdisc_priv(sch));
}

int pfifo_fast_enqueue(struct sk_buff *skb, struct Qdisc *sch)
{
    if (skb_queue_len(&sch->q) < qdisc_dev(sch)->tx_queue_len) {
        unsigned int band = pfifo_fast_band_of(skb->priority);
        struct pfifo_fast_priv *priv = pfifo_fast_priv_of(sch);
        priv->bitmap |= 1U << band;
        sch->q.qlen++;
        return __qdisc_enqueue_tail(skb, sch, &priv->q[band]);
    }
    return qdisc_drop(skb, sch);
}

struct sk_buff *pfifo_fast_dequeue(struct Qdisc *sch)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(sch);
    int band = pfifo_fast_bitmap2band[priv->bitmap];
    if (band < 0)
        return nullptr;
    struct sk_buff_head *list = &priv->q[band];
    struct sk_buff *skb = __qdisc_dequeue_head(sch, list);
    sch->q.qlen--;
    if (skb_queue_empty(list))
        priv->bitmap &= ~(1U << band);
    return skb;
}

struct sk_buff *pfifo_fast_peek(struct Qdisc *sch)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(sch);
    int band = pfifo_fast_bitmap2band[priv->bitmap];
    return band < 0 ? nullptr : skb_peek(&priv->q[band]);
}

void pfifo_fast_reset(struct Qdisc *sch)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(sch);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        __skb_queue_purge(&priv->q[band]);
    priv->bitmap = 0;
    sch->qstats.backlog = 0;
    sch->q.qlen = 0;
}

int pfifo_fast_dump(struct Qdisc *, struct sk_buff *skb)
{
    struct tc_prio_qopt opt = {.bands = PFIFO_FAST_BANDS};
    memcpy(opt.priomap, pfifo_fast_prio2band, sizeof(opt.priomap));
    if (nla_put(skb, TCA_OPTIONS_ATTR, sizeof(opt), &opt))
        return -1;
    return (int)skb->len;
}

int pfifo_fast_init(struct Qdisc *sch, struct nlattr *)
{
    struct pfifo_fast_priv *priv = pfifo_fast_priv_of(sch);
    for (int band = 0; band < PFIFO_FAST_BANDS; band++)
        __skb_queue_head_init(&priv->q[band]);
    sch->flags |= TCQ_F_CAN_BYPASS;
    return 0;
}

// Frees the record once no lock-free reader can still see it.
void qdisc_rcu_free(struct rcu_head *head)
{
    struct Qdisc *q = container_of(head, struct Qdisc, callback_head);
    kfree(reinterpret_cast<char *>(q) - q->padded);
}

} // namespace

extern "C" {

struct Qdisc_ops noop_qdisc_ops = {
    .id = "noop",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

struct Qdisc noop_qdisc = {
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noop_qdisc_ops,
    .list = LIST_HEAD_INIT(noop_qdisc.list),
    .q = {nullptr, nullptr, 0, __SPIN_LOCK_UNLOCKED(noop_qdisc.q.lock)},
    .busylock = __SPIN_LOCK_UNLOCKED(noop_qdisc.busylock),
};

struct Qdisc_ops noqueue_qdisc_ops = {
    .id = "noqueue",
    .enqueue = noop_enqueue,
    .dequeue = noop_dequeue,
    .peek = noop_dequeue,
};

// No enqueue: the device core hands packets straight to the driver.
struct Qdisc noqueue_qdisc = {
    .enqueue = nullptr,
    .dequeue = noop_dequeue,
    .flags = TCQ_F_BUILTIN,
    .ops = &noqueue_qdisc_ops,
    .list = LIST_HEAD_INIT(noqueue_qdisc.list),
    .q = {nullptr, nullptr, 0, __SPIN_LOCK_UNLOCKED(noqueue_qdisc.q.lock)},
    .busylock = __SPIN_LOCK_UNLOCKED(noqueue_qdisc.busylock),
};

struct Qdisc_ops pfifo_fast_ops = {
    .id = "pfifo_fast",
    .priv_size = sizeof(struct pfifo_fast_priv),
    .enqueue = pfifo_fast_enqueue,
    .dequeue = pfifo_fast_dequeue,
    .peek = pfifo_fast_peek,
    .init = pfifo_fast_init,
    .reset = pfifo_fast_reset,
    .dump = pfifo_fast_dump,
};

// The registry of disciplines keeps the configurable default
// (net.core.default_qdisc, pfifo_fast at start).  Every default discipline
// (a queue's at open, mq's per-queue children) comes through here.
const struct Qdisc_ops *qdisc_default_ops(void) { return READ_ONCE(default_qdisc_ops); }

struct Qdisc *qdisc_alloc(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops)
{
    size_t size = sizeof(struct Qdisc) + (size_t)ops->priv_size;
    void *p = kzalloc(size, GFP_KERNEL_CTX);
    if (!p)
        return (struct Qdisc *)ERR_PTR(-ENOBUFS);
    struct Qdisc *sch = static_cast<struct Qdisc *>(p);
    if ((unsigned long)p & (QDISC_ALIGNTO - 1)) {
        kfree(p);
        p = kzalloc(size + QDISC_ALIGNTO - 1, GFP_KERNEL_CTX);
        if (!p)
            return (struct Qdisc *)ERR_PTR(-ENOBUFS);
        unsigned long aligned = ((unsigned long)p + QDISC_ALIGNTO - 1) & ~(unsigned long)(QDISC_ALIGNTO - 1);
        sch = reinterpret_cast<struct Qdisc *>(aligned);
        sch->padded = (int)(aligned - (unsigned long)p);
    }
    INIT_LIST_HEAD(&sch->list);
    skb_queue_head_init(&sch->q);
    spin_lock_init(&sch->busylock);
    sch->ops = ops;
    sch->enqueue = ops->enqueue;
    sch->dequeue = ops->dequeue;
    sch->dev_queue = dev_queue;
    dev_hold(dev_queue->dev);
    atomic_set(&sch->refcnt, 1);
    return sch;
}

struct Qdisc *qdisc_create_dflt(struct netdev_queue *dev_queue, const struct Qdisc_ops *ops, u32 parentid)
{
    if (!try_module_get(ops->owner))
        return nullptr;
    struct Qdisc *sch = qdisc_alloc(dev_queue, ops);
    if (IS_ERR(sch)) {
        module_put(ops->owner);
        return nullptr;
    }
    sch->parent = parentid;
    if (!ops->init || ops->init(sch, nullptr) == 0)
        return sch;
    qdisc_destroy(sch);
    return nullptr;
}

void qdisc_reset(struct Qdisc *qdisc)
{
    if (qdisc->ops->reset)
        qdisc->ops->reset(qdisc);
    if (qdisc->gso_skb) {
        kfree_skb(qdisc->gso_skb);
        qdisc->gso_skb = nullptr;
        qdisc->q.qlen = 0;
    }
}

void qdisc_destroy(struct Qdisc *qdisc)
{
    if ((qdisc->flags & TCQ_F_BUILTIN) || !atomic_dec_and_test(&qdisc->refcnt))
        return;
    const struct Qdisc_ops *ops = qdisc->ops;
    list_del_init(&qdisc->list);
    qdisc_put_stab(qdisc->stab);
    gen_kill_estimator(&qdisc->bstats, &qdisc->rate_est);
    if (ops->reset)
        ops->reset(qdisc);
    if (ops->destroy)
        ops->destroy(qdisc);
    module_put(ops->owner);
    dev_put(qdisc_dev(qdisc));
    kfree_skb(qdisc->gso_skb);
    qdisc->gso_skb = nullptr;
    call_rcu(&qdisc->callback_head, qdisc_rcu_free);
}

struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
    struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t *root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    if (atomic_read(&oqdisc->refcnt) <= 1)
        qdisc_reset(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    dev_queue->qdisc_sleeping = qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

} // extern "C"

// ---- The run loop.

namespace {

// The driver was busy: the packet waits aside and is sent first next time.
int dev_requeue_skb(struct sk_buff *skb, struct Qdisc *q)
{
    skb_dst_force(skb);
    q->gso_skb = skb;
    q->qstats.requeues++;
    q->q.qlen++;
    __netif_schedule(q);
    return 0;
}

// The next packet to send, or none when the queue it needs is stopped.
struct sk_buff *dequeue_skb(struct Qdisc *q)
{
    struct sk_buff *skb = q->gso_skb;
    if (unlikely(skb)) {
        if (netif_xmit_frozen_or_stopped(skb_get_tx_queue(qdisc_dev(q), skb)))
            return nullptr;
        q->gso_skb = nullptr;
        q->q.qlen--;
        return skb;
    }
    if ((q->flags & TCQ_F_ONETXQUEUE) && netif_xmit_frozen_or_stopped(q->dev_queue))
        return nullptr;
    return q->dequeue(q);
}

// The driver said its transmit lock was taken.  Held by this CPU means the
// driver came back into itself: the packet cannot go anywhere.
int handle_dev_cpu_collision(struct sk_buff *skb, struct netdev_queue *txq, struct Qdisc *q)
{
    if (unlikely(txq->xmit_lock_owner == raw_smp_processor_id())) {
        kfree_skb(skb);
        if (net_ratelimited())
            pr_warn("Dead loop on netdevice %s, fix it urgently!\n", txq->dev->name);
        return (int)qdisc_qlen(q);
    }
    // Bottom halves are off here: this CPU's record stays ours.
    this_cpu_ptr(&softnet_data)->cpu_collision++;
    return dev_requeue_skb(skb, q);
}

int qdisc_restart(struct Qdisc *q)
{
    struct sk_buff *skb = dequeue_skb(q);
    if (!skb)
        return 0;
    struct net_device *dev = qdisc_dev(q);
    return sch_direct_xmit(skb, q, dev, skb_get_tx_queue(dev, skb), qdisc_lock(q));
}

} // namespace

extern "C" {

int sch_direct_xmit(struct sk_buff *skb, struct Qdisc *q, struct net_device *dev, struct netdev_queue *txq,
                    spinlock_t *root_lock)
{
    int ret = NETDEV_TX_BUSY;
    spin_unlock(root_lock);
    bool lltx = dev->features & netif_f(NETIF_F_LLTX_BIT);
    if (!lltx) {
        spin_lock(&txq->_xmit_lock);
        txq->xmit_lock_owner = raw_smp_processor_id();
    }
    if (!netif_xmit_frozen_or_stopped(txq))
        ret = dev_hard_start_xmit(skb, dev, txq);
    if (!lltx) {
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->_xmit_lock);
    }
    spin_lock(root_lock);

    if (dev_xmit_complete(ret)) {
        ret = (int)qdisc_qlen(q);
    } else if (ret == NETDEV_TX_LOCKED) {
        ret = handle_dev_cpu_collision(skb, txq, q);
    } else {
        if (unlikely(ret != NETDEV_TX_BUSY) && net_ratelimited())
            pr_warn("BUG %s code %d qlen %d\n", dev->name, ret, q->q.qlen);
        ret = dev_requeue_skb(skb, q);
    }
    if (ret && netif_xmit_frozen_or_stopped(txq))
        ret = 0;
    return ret;
}

// Entered with the root lock held and the running bit set; leaves both as
// they are apart from the bit, which it clears.  A full quota (or a task
// waiting for this CPU) hands the rest to the transmit soft interrupt, so
// one sender cannot keep the CPU for a whole queue.
void __qdisc_run(struct Qdisc *q)
{
    int quota = weight_p;
    while (qdisc_restart(q)) {
        if (--quota <= 0 || need_resched()) {
            __netif_schedule(q);
            break;
        }
    }
    qdisc_run_end(q);
}

} // extern "C"

// ---- Attaching, detaching and the watchdog.

namespace {

// Every queue frozen under its transmit lock: no CPU is inside the driver
// afterwards, and none enters until the thaw.
void netif_tx_lock(struct net_device *dev)
{
    spin_lock(&dev->tx_global_lock);
    int cpu = raw_smp_processor_id();
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = &dev->_tx[i];
        spin_lock(&txq->_xmit_lock);
        txq->xmit_lock_owner = cpu;
        set_bit(__QUEUE_STATE_FROZEN, netdev_state_word(&txq->state));
        txq->xmit_lock_owner = -1;
        spin_unlock(&txq->_xmit_lock);
    }
}

// Thaws every queue; one that is not stopped may hold packets that waited
// for the thaw, so its discipline is run again.
void netif_tx_unlock(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = &dev->_tx[i];
        clear_bit(__QUEUE_STATE_FROZEN, netdev_state_word(&txq->state));
        if (!(__atomic_load_n(&txq->state, __ATOMIC_RELAXED) & QUEUE_STATE_ANY_XOFF)) {
            rcu_read_lock();
            __netif_schedule(rcu_dereference(txq->qdisc));
            rcu_read_unlock();
        }
    }
    spin_unlock(&dev->tx_global_lock);
}

void dev_watchdog(unsigned long arg)
{
    struct net_device *dev = (struct net_device *)arg;
    netif_tx_lock(dev);
    if (!qdisc_tx_is_noop(dev) && netif_device_present(dev) && netif_running(dev) && netif_carrier_ok(dev)) {
        bool timedout = false;
        unsigned int i;
        for (i = 0; i < dev->num_tx_queues; i++) {
            struct netdev_queue *txq = &dev->_tx[i];
            unsigned long trans_start = txq->trans_start ? txq->trans_start : dev->trans_start;
            if ((txq->state & QUEUE_STATE_ANY_XOFF) &&
                time_after(jiffies, trans_start + (unsigned long)dev->watchdog_timeo)) {
                timedout = true;
                txq->trans_timeout++;
                break;
            }
        }
        if (timedout) {
            WARN_ONCE(1, "NETDEV WATCHDOG: %s (%s): transmit queue %u timed out\n", dev->name,
                      netdev_drivername(dev), i);
            dev->netdev_ops->ndo_tx_timeout(dev);
        }
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
            dev_hold(dev);
    }
    netif_tx_unlock(dev);
    dev_put(dev);
}

void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue)
{
    struct Qdisc *qdisc = &noqueue_qdisc;
    if (dev->tx_queue_len) {
        qdisc = qdisc_create_dflt(dev_queue, qdisc_default_ops(), TC_H_ROOT);
        if (!qdisc) {
            netdev_info(dev, "activation failed\n");
            return;
        }
        if (dev->num_tx_queues <= 1)
            qdisc->flags |= TCQ_F_ONETXQUEUE;
    }
    dev_queue->qdisc_sleeping = qdisc;
}

void attach_default_qdiscs(struct net_device *dev)
{
    if (dev->num_tx_queues > 1 && dev->tx_queue_len) {
        // One mq root, which hands each queue a default child of its own.
        struct Qdisc *qdisc = qdisc_create_dflt(&dev->_tx[0], &mq_qdisc_ops, TC_H_ROOT);
        if (qdisc) {
            dev->qdisc = qdisc;
            qdisc->ops->attach(qdisc);
        }
        return;
    }
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        attach_one_default_qdisc(dev, &dev->_tx[i]);
    struct Qdisc *root = dev->_tx[0].qdisc_sleeping;
    dev->qdisc = root;
    if (!(root->flags & TCQ_F_BUILTIN))
        atomic_inc(&root->refcnt);
}

bool transition_one_qdisc(struct netdev_queue *dev_queue)
{
    struct Qdisc *new_qdisc = dev_queue->qdisc_sleeping;
    bool need_watchdog = new_qdisc != &noqueue_qdisc;
    if (!(new_qdisc->flags & TCQ_F_BUILTIN))
        clear_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&new_qdisc->state));
    rcu_assign_pointer(dev_queue->qdisc, new_qdisc);
    if (need_watchdog)
        dev_queue->trans_start = 0;
    return need_watchdog;
}

void dev_deactivate_queue(struct netdev_queue *dev_queue, struct Qdisc *qdisc_default)
{
    struct Qdisc *qdisc = dev_queue->qdisc;
    if (!qdisc)
        return;
    spin_lock_bh(qdisc_lock(qdisc));
    if (!(qdisc->flags & TCQ_F_BUILTIN))
        set_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&qdisc->state));
    rcu_assign_pointer(dev_queue->qdisc, qdisc_default);
    qdisc_reset(qdisc);
    spin_unlock_bh(qdisc_lock(qdisc));
}

bool some_qdisc_is_busy(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct Qdisc *q = dev->_tx[i].qdisc_sleeping;
        spin_lock_bh(qdisc_lock(q));
        bool busy = qdisc_is_running(q) || test_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state));
        spin_unlock_bh(qdisc_lock(q));
        if (busy)
            return true;
    }
    return false;
}

void dev_watchdog_down(struct net_device *dev)
{
    local_bh_disable();
    netif_tx_lock(dev);
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
    netif_tx_unlock(dev);
    local_bh_enable();
}

} // namespace

extern "C" {

bool qdisc_tx_is_noop(const struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        if (__atomic_load_n(&dev->_tx[i].qdisc, __ATOMIC_RELAXED) != &noop_qdisc)
            return false;
    return true;
}

void __netdev_watchdog_up(struct net_device *dev)
{
    if (dev->netdev_ops->ndo_tx_timeout) {
        if (dev->watchdog_timeo <= 0)
            dev->watchdog_timeo = 5 * HZ;
        if (!mod_timer(&dev->watchdog_timer, round_jiffies(jiffies + (unsigned long)dev->watchdog_timeo)))
            dev_hold(dev);
    }
}

void dev_activate(struct net_device *dev)
{
    if (dev->qdisc == &noop_qdisc)
        attach_default_qdiscs(dev);
    if (!netif_carrier_ok(dev))
        return;
    bool need_watchdog = false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++)
        need_watchdog |= transition_one_qdisc(&dev->_tx[i]);
    if (dev->ingress_queue)
        transition_one_qdisc(dev->ingress_queue);
    if (need_watchdog) {
        dev->trans_start = jiffies;
        __netdev_watchdog_up(dev);
    }
}

void dev_deactivate_many(struct list_head *head)
{
    struct net_device *dev;
    bool sync_needed = false;
    list_for_each_entry(dev, head, close_list) {
        for (unsigned int i = 0; i < dev->num_tx_queues; i++)
            dev_deactivate_queue(&dev->_tx[i], &noop_qdisc);
        if (dev->ingress_queue)
            dev_deactivate_queue(dev->ingress_queue, &noop_qdisc);
        dev_watchdog_down(dev);
        sync_needed |= !dev->dismantle;
    }
    if (sync_needed)
        synchronize_net();
    list_for_each_entry(dev, head, close_list)
        while (some_qdisc_is_busy(dev))
            yield();
}

void dev_deactivate(struct net_device *dev)
{
    LIST_HEAD(single);
    list_add(&dev->close_list, &single);
    dev_deactivate_many(&single);
    list_del(&single);
}

void dev_init_scheduler(struct net_device *dev)
{
    dev->qdisc = &noop_qdisc;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        dev->_tx[i].qdisc = &noop_qdisc;
        dev->_tx[i].qdisc_sleeping = &noop_qdisc;
    }
    if (dev->ingress_queue) {
        dev->ingress_queue->qdisc = &noop_qdisc;
        dev->ingress_queue->qdisc_sleeping = &noop_qdisc;
    }
    setup_timer(&dev->watchdog_timer, dev_watchdog, (unsigned long)dev);
}

void dev_shutdown(struct net_device *dev)
{
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *q = &dev->_tx[i];
        struct Qdisc *old = q->qdisc_sleeping;
        q->qdisc = &noop_qdisc;
        q->qdisc_sleeping = &noop_qdisc;
        qdisc_destroy(old);
    }
    if (dev->ingress_queue) {
        struct Qdisc *old = dev->ingress_queue->qdisc_sleeping;
        dev->ingress_queue->qdisc = &noop_qdisc;
        dev->ingress_queue->qdisc_sleeping = &noop_qdisc;
        qdisc_destroy(old);
    }
    qdisc_destroy(dev->qdisc);
    dev->qdisc = &noop_qdisc;
    WARN_ON(timer_pending(&dev->watchdog_timer));
}

void netif_carrier_on(struct net_device *dev)
{
    if (test_and_clear_bit(__LINK_STATE_NOCARRIER, netdev_state_word(&dev->state))) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
        if (netif_running(dev))
            __netdev_watchdog_up(dev);
    }
}
EXPORT_SYMBOL(netif_carrier_on);

void netif_carrier_off(struct net_device *dev)
{
    if (!test_and_set_bit(__LINK_STATE_NOCARRIER, netdev_state_word(&dev->state))) {
        if (dev->reg_state == NETREG_UNINITIALIZED)
            return;
        atomic_inc(&dev->carrier_changes);
        linkwatch_fire_event(dev);
    }
}
EXPORT_SYMBOL(netif_carrier_off);

unsigned long dev_trans_start(struct net_device *dev)
{
    unsigned long res = dev->trans_start;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        unsigned long val = dev->_tx[i].trans_start;
        if (val && time_after(val, res))
            res = val;
    }
    dev->trans_start = res;
    return res;
}
EXPORT_SYMBOL(dev_trans_start);

} // extern "C"
