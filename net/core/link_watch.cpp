// Link state watch: carrier and dormancy changes reported from any context
// are collected here and handled later in process context under the RTNL,
// at most once a second unless urgent.  Handling sets the operational state
// (RFC 2863), activates or deactivates the queueing disciplines of an up
// device and announces the change.
//
// The pending list and `linkwatch_flags` may be touched from hard
// interrupts: the list under `lweventlist_lock` with interrupts off.
#include <tovix/jiffies.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>

#include "dev_internal.h"

namespace {

enum { LW_URGENT = 0 };

unsigned long linkwatch_flags;
unsigned long linkwatch_nextevent;
LIST_HEAD(lweventlist);
DEFINE_SPINLOCK(lweventlist_lock);

void linkwatch_event(struct work_struct *dummy);
struct delayed_work linkwatch_work;

unsigned char default_operstate(const struct net_device *dev)
{
    if (!netif_carrier_ok(dev))
        return dev->ifindex != dev->iflink ? IF_OPER_LOWERLAYERDOWN : IF_OPER_DOWN;
    if (netif_dormant(dev))
        return IF_OPER_DORMANT;
    return IF_OPER_UP;
}

void rfc2863_policy(struct net_device *dev)
{
    unsigned char operstate = default_operstate(dev);
    if (operstate == dev->operstate)
        return;
    write_lock_bh(&dev_base_lock);
    if (dev->link_mode == IF_LINK_MODE_DORMANT && operstate == IF_OPER_UP)
        operstate = IF_OPER_DORMANT;
    dev->operstate = operstate;
    write_unlock_bh(&dev_base_lock);
}

bool linkwatch_urgent_event(struct net_device *dev)
{
    if (!netif_running(dev))
        return false;
    if (dev->ifindex != dev->iflink)
        return true;
    if (dev->priv_flags & IFF_TEAM_PORT)
        return true;
    if (!netif_carrier_ok(dev))
        return false;
    for (unsigned int i = 0; i < dev->num_tx_queues; i++) {
        struct netdev_queue *txq = &dev->_tx[i];
        if (txq->qdisc != txq->qdisc_sleeping)
            return true;
    }
    return false;
}

void linkwatch_add_event(struct net_device *dev)
{
    unsigned long flags;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (list_empty(&dev->link_watch_list)) {
        list_add_tail(&dev->link_watch_list, &lweventlist);
        dev_hold(dev);
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
}

void linkwatch_schedule_work(bool urgent)
{
    unsigned long delay = linkwatch_nextevent - jiffies;
    if (test_bit(LW_URGENT, netdev_state_word(&linkwatch_flags)))
        return;
    if (urgent) {
        if (test_and_set_bit(LW_URGENT, netdev_state_word(&linkwatch_flags)))
            return;
        delay = 0;
    }
    if (delay > HZ)
        delay = 0;
    if (test_bit(LW_URGENT, netdev_state_word(&linkwatch_flags)))
        mod_delayed_work(system_wq, &linkwatch_work, 0);
    else
        schedule_delayed_work(&linkwatch_work, delay);
}

void linkwatch_do_dev(struct net_device *dev)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_bit(__LINK_STATE_LINKWATCH_PENDING, netdev_state_word(&dev->state));
    rfc2863_policy(dev);
    if (dev->flags & IFF_UP) {
        if (netif_carrier_ok(dev))
            dev_activate(dev);
        else
            dev_deactivate(dev);
        netdev_state_change(dev);
    }
    dev_put(dev);
}

void __linkwatch_run_queue(bool urgent_only)
{
    LIST_HEAD(wrk);
    if (!urgent_only)
        linkwatch_nextevent = jiffies + HZ;
    else if (time_after(linkwatch_nextevent, jiffies + HZ))
        linkwatch_nextevent = jiffies;
    clear_bit(LW_URGENT, netdev_state_word(&linkwatch_flags));

    spin_lock_irq(&lweventlist_lock);
    list_splice_init(&lweventlist, &wrk);
    while (!list_empty(&wrk)) {
        struct net_device *dev = list_first_entry(&wrk, struct net_device, link_watch_list);
        list_del_init(&dev->link_watch_list);
        if (urgent_only && !linkwatch_urgent_event(dev)) {
            list_add_tail(&dev->link_watch_list, &lweventlist);
            continue;
        }
        spin_unlock_irq(&lweventlist_lock);
        linkwatch_do_dev(dev);
        spin_lock_irq(&lweventlist_lock);
    }
    if (!list_empty(&lweventlist))
        linkwatch_schedule_work(false);
    spin_unlock_irq(&lweventlist_lock);
}

void linkwatch_event(struct work_struct *)
{
    rtnl_lock();
    __linkwatch_run_queue(time_after(linkwatch_nextevent, jiffies));
    rtnl_unlock();
}

} // namespace

extern "C" {

void linkwatch_setup(void) { INIT_DELAYED_WORK(&linkwatch_work, linkwatch_event); }

void linkwatch_init_dev(struct net_device *dev)
{
    if (!netif_carrier_ok(dev) || netif_dormant(dev))
        rfc2863_policy(dev);
}

void linkwatch_forget_dev(struct net_device *dev)
{
    unsigned long flags;
    bool clean = false;
    spin_lock_irqsave(&lweventlist_lock, flags);
    if (!list_empty(&dev->link_watch_list)) {
        list_del_init(&dev->link_watch_list);
        clean = true;
    }
    spin_unlock_irqrestore(&lweventlist_lock, flags);
    if (clean)
        linkwatch_do_dev(dev);
}

void linkwatch_run_queue(void) { __linkwatch_run_queue(false); }

void linkwatch_fire_event(struct net_device *dev)
{
    bool urgent = linkwatch_urgent_event(dev);
    if (!test_and_set_bit(__LINK_STATE_LINKWATCH_PENDING, netdev_state_word(&dev->state))) {
        linkwatch_add_event(dev);
    } else if (!urgent) {
        return;
    }
    linkwatch_schedule_work(urgent);
}

} // extern "C"
