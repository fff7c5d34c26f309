// The device core's side of queueing disciplines: the built-in noop and
// noqueue disciplines, attaching them at registration and open, detaching
// at close and unregistration, grafting, carrier on and off and the
// transmit time stamp.
//
// No discipline that holds packets is built (pfifo_fast, mq, the run loop,
// the watchdog's use): a device with a queue length finds no default
// discipline at open, says "activation failed" and keeps noop, which drops
// what is sent; a device with queue length 0 gets noqueue and transmits
// straight into its driver.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/not_built.h>
#include <tovix/printk.h>
#include <tovix/sch_generic.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/timer.h>

#include "../core/dev_internal.h"
#include <tovix/export.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int noop_enqueue(struct sk_buff *skb, struct Qdisc *)
{
    kfree_skb(skb);
    return XMIT_RESULT_CONGESTED;
}

struct sk_buff *noop_dequeue(struct Qdisc *) { return nullptr; }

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
    // Only the built-in disciplines exist; nothing else can be allocated.
    NOT_BUILT("queueing disciplines other than noop and noqueue (qdisc_destroy)");
}

struct Qdisc *dev_graft_qdisc(struct netdev_queue *dev_queue, struct Qdisc *qdisc)
{
    struct Qdisc *oqdisc = dev_queue->qdisc_sleeping;
    spinlock_t *root_lock = qdisc_lock(oqdisc);
    spin_lock_bh(root_lock);
    if (oqdisc && atomic_read(&oqdisc->refcnt) <= 1)
        qdisc_reset(oqdisc);
    if (!qdisc)
        qdisc = &noop_qdisc;
    dev_queue->qdisc_sleeping = qdisc;
    rcu_assign_pointer(dev_queue->qdisc, &noop_qdisc);
    spin_unlock_bh(root_lock);
    return oqdisc;
}

} // extern "C"

namespace {

void dev_watchdog(unsigned long arg)
{
    struct net_device *dev = (struct net_device *)arg;
    // No discipline other than noop and noqueue is active anywhere, so no
    // queue can be stopped under a sending discipline: nothing to time out.
    dev_put(dev);
}

void attach_one_default_qdisc(struct net_device *dev, struct netdev_queue *dev_queue)
{
    if (dev->tx_queue_len == 0) {
        dev_queue->qdisc_sleeping = &noqueue_qdisc;
        return;
    }
    NOT_BUILT("pfifo_fast, the default queueing discipline");
    netdev_info(dev, "activation failed\n");
}

void attach_default_qdiscs(struct net_device *dev)
{
    if (dev->num_tx_queues > 1 && dev->tx_queue_len != 0)
        NOT_BUILT("the mq queueing discipline");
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
    if (del_timer(&dev->watchdog_timer))
        dev_put(dev);
}

} // namespace

extern "C" {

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

} // extern "C"
