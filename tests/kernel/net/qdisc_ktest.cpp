// Queueing disciplines on a test Ethernet device of this suite's own: the
// defaults a device gets at open (pfifo_fast, mq, noqueue), pfifo_fast's
// limit and band order, requeue when the driver is busy, the run quota,
// the transmit watchdog, reset at close, mq's children and grafting, the
// fifo family and blackhole, and senders on several CPUs.
//
// The driver can answer busy (stopping its queue or not), keeps what it
// sends per queue, counts its transmit timeouts and notices two CPUs
// inside it for one queue at once.
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../sched/ktask.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u16 TEST_TYPE = 0x88B5;
constexpr unsigned int MAX_QUEUES = 4;
constexpr unsigned int MAX_SENDERS = 8;
constexpr unsigned int FRAME_LEN = 60;

struct qdev_priv {
    struct sk_buff_head sent[MAX_QUEUES]; // kept frames per queue, oldest first
    bool keep;                            // keep frames, else free them
    atomic_t sent_count;                  // frames the driver took
    atomic_t xmit_calls;
    atomic_t busy_left;                   // calls still to answer busy
    bool stop_on_busy;                    // a busy answer stops the queue first
    unsigned int busy_every;              // answer every n-th call busy (0: never)
    atomic_t timeouts;
    atomic_t inside[MAX_QUEUES];
    atomic_t overlap;                     // two CPUs inside for one queue
    int last_seq[MAX_SENDERS];            // per sender, under the transmit lock
    atomic_t misorder;
};

qdev_priv *priv_of(struct net_device *dev) { return static_cast<qdev_priv *>(netdev_priv(dev)); }

u32 frame_id(const struct sk_buff *skb)
{
    u32 id;
    memcpy(&id, skb->data + ETH_HLEN, sizeof(id));
    return id;
}

netdev_tx_t qdev_xmit(struct sk_buff *skb, struct net_device *dev)
{
    qdev_priv *p = priv_of(dev);
    unsigned int q = skb_get_queue_mapping(skb);
    if (atomic_add_return(1, &p->inside[q]) > 1)
        atomic_inc(&p->overlap);
    int calls = atomic_add_return(1, &p->xmit_calls);
    netdev_tx_t rc = NETDEV_TX_OK;
    if (atomic_read(&p->busy_left) > 0 && atomic_sub_return(1, &p->busy_left) >= 0) {
        if (p->stop_on_busy)
            netif_tx_stop_queue(netdev_get_tx_queue(dev, q));
        rc = NETDEV_TX_BUSY;
    } else if (p->busy_every && calls % p->busy_every == 0) {
        rc = NETDEV_TX_BUSY;
    } else {
        u32 id = frame_id(skb);
        unsigned int sender = id >> 16;
        if (sender < MAX_SENDERS) {
            int seq = (int)(id & 0xFFFF);
            if (seq != p->last_seq[sender] + 1)
                atomic_inc(&p->misorder);
            p->last_seq[sender] = seq;
        }
        if (p->keep)
            skb_queue_tail(&p->sent[q], skb);
        else
            consume_skb(skb);
        atomic_inc(&p->sent_count);
    }
    atomic_sub_return(1, &p->inside[q]);
    return rc;
}

void qdev_tx_timeout(struct net_device *dev) { atomic_inc(&priv_of(dev)->timeouts); }

// The frame's priority picks the queue on a device with several.
u16 qdev_select_queue(struct net_device *dev, struct sk_buff *skb, void *, select_queue_fallback_t)
{
    return (u16)(skb->priority % dev->real_num_tx_queues);
}

const struct net_device_ops qdev_ops = {
    .ndo_start_xmit = qdev_xmit,
    .ndo_select_queue = qdev_select_queue,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
};

const struct net_device_ops qdev_ops_timeout = {
    .ndo_start_xmit = qdev_xmit,
    .ndo_select_queue = qdev_select_queue,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_tx_timeout = qdev_tx_timeout,
};

unsigned char next_mac = 1;

// Registered and open.
struct net_device *qdev_create(unsigned int txqs, unsigned long qlen, bool with_timeout = false,
                               int watchdog_timeo = 0, bool carrier = true)
{
    struct net_device *dev = alloc_etherdev_mqs(sizeof(qdev_priv), txqs, 1);
    if (!dev)
        return nullptr;
    dev->netdev_ops = with_timeout ? &qdev_ops_timeout : &qdev_ops;
    dev->tx_queue_len = qlen;
    dev->watchdog_timeo = watchdog_timeo;
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x51, next_mac++};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    qdev_priv *p = priv_of(dev);
    for (unsigned int i = 0; i < MAX_QUEUES; i++) {
        skb_queue_head_init(&p->sent[i]);
        atomic_set(&p->inside[i], 0);
    }
    for (unsigned int i = 0; i < MAX_SENDERS; i++)
        p->last_seq[i] = -1;
    p->keep = true;
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    testeth_ipv6_off(dev);
    if (!carrier)
        netif_carrier_off(dev);
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void qdev_destroy(struct net_device *dev)
{
    unregister_netdev(dev);
    for (unsigned int i = 0; i < MAX_QUEUES; i++)
        skb_queue_purge(&priv_of(dev)->sent[i]);
    free_netdev(dev);
}

struct sk_buff *qframe(struct net_device *dev, u32 id, u32 priority, unsigned int len = FRAME_LEN)
{
    struct sk_buff *skb = alloc_skb(len + NET_SKB_PAD, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD);
    struct ethhdr *eth = (struct ethhdr *)skb_put(skb, len);
    memset(eth, 0, len);
    memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    eth->h_proto = __builtin_bswap16(TEST_TYPE);
    memcpy(skb->data + ETH_HLEN, &id, sizeof(id));
    skb->protocol = __builtin_bswap16(TEST_TYPE);
    skb->dev = dev;
    skb->priority = priority;
    return skb;
}

int send(struct net_device *dev, u32 id, u32 priority)
{
    struct sk_buff *skb = qframe(dev, id, priority);
    return skb ? dev_queue_xmit(skb) : -ENOMEM;
}

// What a driver does when it has room again: the queue runs and its
// discipline is scheduled to send what waited.
void wake_queue(struct net_device *dev, unsigned int i)
{
    struct netdev_queue *txq = netdev_get_tx_queue(dev, i);
    local_bh_disable();
    if (test_and_clear_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&txq->state))) {
        rcu_read_lock();
        __netif_schedule(rcu_dereference(txq->qdisc));
        rcu_read_unlock();
    }
    local_bh_enable();
}

// Waits (generously) until the driver has taken n frames.
bool wait_sent(struct net_device *dev, int n)
{
    qdev_priv *p = priv_of(dev);
    for (int i = 0; i < 30000 && atomic_read(&p->sent_count) < n; i++)
        msleep(1);
    return atomic_read(&p->sent_count) >= n;
}

// The ids of the frames kept on queue q, oldest first, into ids (n at
// most); returns how many.
unsigned int sent_ids(struct net_device *dev, unsigned int q, u32 *ids, unsigned int n)
{
    unsigned int got = 0;
    struct sk_buff *skb;
    while ((skb = skb_dequeue(&priv_of(dev)->sent[q])) != nullptr) {
        if (got < n)
            ids[got] = frame_id(skb);
        got++;
        kfree_skb(skb);
    }
    return got;
}

struct Qdisc *active_qdisc(struct net_device *dev, unsigned int i)
{
    return __atomic_load_n(&netdev_get_tx_queue(dev, i)->qdisc, __ATOMIC_ACQUIRE);
}

// ---- Defaults at open.

void defaults_pfifo_fast_with_a_queue_length_noqueue_without(ktest *t)
{
    struct net_device *dev = qdev_create(1, 3);
    struct net_device *bare = qdev_create(1, 0);
    KT_EXPECT(t, dev && bare);
    if (!dev || !bare)
        return;
    struct Qdisc *q = active_qdisc(dev, 0);
    KT_EXPECT(t, q->ops == &pfifo_fast_ops);
    KT_EXPECT(t, q == netdev_get_tx_queue(dev, 0)->qdisc_sleeping);
    // The root is the queue's discipline, with a reference of its own.
    KT_EXPECT(t, dev->qdisc == q);
    KT_EXPECT_EQ(t, atomic_read(&q->refcnt), 2);
    KT_EXPECT_EQ(t, q->parent, TC_H_ROOT);
    KT_EXPECT_EQ(t, q->flags & (TCQ_F_CAN_BYPASS | TCQ_F_ONETXQUEUE | TCQ_F_BUILTIN),
                 unsigned(TCQ_F_CAN_BYPASS | TCQ_F_ONETXQUEUE));
    KT_EXPECT_EQ(t, (unsigned long)q & 63, 0ul);
    KT_EXPECT(t, q->dev_queue == netdev_get_tx_queue(dev, 0));

    // No queue length: the driver is called directly.
    KT_EXPECT(t, active_qdisc(bare, 0) == &noqueue_qdisc);
    KT_EXPECT(t, bare->qdisc == &noqueue_qdisc);
    KT_EXPECT_EQ(t, send(bare, 1, 0), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, atomic_read(&priv_of(bare)->sent_count), 1);
    // Nor does loopback queue, once open (left as it was found).
    struct net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    bool lo_was_up = lo->flags & IFF_UP;
    dev_open(lo);
    rtnl_unlock();
    KT_EXPECT(t, active_qdisc(lo, 0) == &noqueue_qdisc);
    KT_EXPECT(t, lo->qdisc == &noqueue_qdisc);
    if (!lo_was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }

    // pfifo_fast tells its three bands and the priority map.
    struct sk_buff *skb = alloc_skb(128, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        KT_EXPECT(t, q->ops->dump(q, skb) > 0);
        struct nlattr *nla = (struct nlattr *)skb->data;
        KT_EXPECT_EQ(t, nla->nla_type, 2);
        KT_EXPECT_EQ(t, nla_len(nla), (int)sizeof(struct tc_prio_qopt));
        struct tc_prio_qopt opt;
        memcpy(&opt, nla_data(nla), sizeof(opt));
        KT_EXPECT_EQ(t, opt.bands, 3);
        const u8 want[16] = {1, 2, 2, 2, 1, 2, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1};
        KT_EXPECT(t, memcmp(opt.priomap, want, sizeof(want)) == 0);
        kfree_skb(skb);
    }
    qdev_destroy(bare);
    qdev_destroy(dev);
}

// ---- pfifo_fast.

void pfifo_fast_limit_is_shared_and_bands_go_in_order(ktest *t)
{
    struct net_device *dev = qdev_create(1, 3);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct Qdisc *q = active_qdisc(dev, 0);
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    // Priority 6 is band 0, 0 band 1, 1 band 2.  The first finds the
    // discipline empty and tries the driver at once: the stopped queue
    // sets it aside, counted, still first in line.
    KT_EXPECT_EQ(t, send(dev, 6, 6), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, send(dev, 0, 0), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, send(dev, 1, 1), NET_XMIT_SUCCESS);
    // The limit holds for the whole discipline, whatever the band.
    KT_EXPECT_EQ(t, send(dev, 7, 7), NET_XMIT_DROP);
    KT_EXPECT_EQ(t, q->qstats.drops, 1u);
    KT_EXPECT_EQ(t, q->q.qlen, 3u);
    KT_EXPECT_EQ(t, q->qstats.requeues, 1u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 2 * FRAME_LEN);
    KT_EXPECT_EQ(t, atomic_read(&priv_of(dev)->sent_count), 0);

    wake_queue(dev, 0);
    KT_EXPECT(t, wait_sent(dev, 3));
    u32 ids[4] = {};
    KT_EXPECT_EQ(t, sent_ids(dev, 0, ids, 4), 3u);
    KT_EXPECT_EQ(t, ids[0], 6u);
    KT_EXPECT_EQ(t, ids[1], 0u);
    KT_EXPECT_EQ(t, ids[2], 1u);
    spin_lock_bh(qdisc_lock(q));
    KT_EXPECT_EQ(t, q->q.qlen, 0u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 0u);
    KT_EXPECT_EQ(t, q->bstats.packets, 3u);
    KT_EXPECT_EQ(t, q->bstats.bytes, 3ull * FRAME_LEN);
    spin_unlock_bh(qdisc_lock(q));
    qdev_destroy(dev);
}

// ---- Requeue and the run quota.

void busy_driver_requeues_once_and_retries_when_the_queue_runs(ktest *t)
{
    struct net_device *dev = qdev_create(1, 10);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    qdev_priv *p = priv_of(dev);
    struct Qdisc *q = active_qdisc(dev, 0);
    p->stop_on_busy = true;
    atomic_set(&p->busy_left, 1);
    KT_EXPECT_EQ(t, send(dev, 100, 0), NET_XMIT_SUCCESS);
    // Refused and stopped: set aside, and not retried while stopped, even
    // when the transmit soft interrupt runs the discipline.
    KT_EXPECT_EQ(t, send(dev, 101, 0), NET_XMIT_SUCCESS);
    spin_lock_bh(qdisc_lock(q));
    KT_EXPECT(t, q->gso_skb != nullptr && frame_id(q->gso_skb) == 100);
    KT_EXPECT_EQ(t, q->qstats.requeues, 1u);
    KT_EXPECT_EQ(t, q->q.qlen, 2u);
    spin_unlock_bh(qdisc_lock(q));
    KT_EXPECT_EQ(t, atomic_read(&p->xmit_calls), 1);

    wake_queue(dev, 0);
    KT_EXPECT(t, wait_sent(dev, 2));
    u32 ids[3] = {};
    KT_EXPECT_EQ(t, sent_ids(dev, 0, ids, 3), 2u);
    KT_EXPECT_EQ(t, ids[0], 100u);
    KT_EXPECT_EQ(t, ids[1], 101u);
    KT_EXPECT_EQ(t, atomic_read(&p->xmit_calls), 3);
    spin_lock_bh(qdisc_lock(q));
    KT_EXPECT(t, q->gso_skb == nullptr);
    KT_EXPECT_EQ(t, q->qstats.requeues, 1u);
    KT_EXPECT_EQ(t, q->q.qlen, 0u);
    spin_unlock_bh(qdisc_lock(q));
    qdev_destroy(dev);
}

void a_full_quota_reschedules_instead_of_continuing(ktest *t)
{
    constexpr int N = 100;
    struct net_device *dev = qdev_create(1, 200);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    qdev_priv *p = priv_of(dev);
    p->keep = false;
    struct Qdisc *q = active_qdisc(dev, 0);
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);
    netif_tx_stop_queue(txq);
    for (int i = 0; i < N; i++)
        send(dev, (u32)i, 0);
    KT_EXPECT_EQ(t, q->q.qlen, unsigned(N));

    // One run, as the device core starts it, on this CPU.
    local_bh_disable();
    clear_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&txq->state));
    spin_lock(qdisc_lock(q));
    bool ran = qdisc_run_begin(q);
    if (ran)
        __qdisc_run(q);
    int sent = atomic_read(&p->sent_count);
    bool scheduled = test_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state));
    bool running = qdisc_is_running(q);
    unsigned int left = q->q.qlen;
    spin_unlock(qdisc_lock(q));
    bool resched = need_resched();
    local_bh_enable();

    KT_EXPECT(t, ran);
    KT_EXPECT(t, !running);
    KT_EXPECT(t, scheduled);
    KT_EXPECT(t, sent >= 1 && sent <= weight_p);
    // A task waiting for the CPU may end the run early; otherwise it
    // takes the whole quota.
    if (!resched)
        KT_EXPECT_EQ(t, sent, weight_p);
    KT_EXPECT_EQ(t, left, unsigned(N - sent));
    // The transmit soft interrupt sends the rest.
    KT_EXPECT(t, wait_sent(dev, N));
    KT_EXPECT_EQ(t, atomic_read(&p->misorder), 0);
    qdev_destroy(dev);
}

// ---- Close and reopen.

void close_resets_the_discipline_and_reopen_keeps_it(ktest *t)
{
    struct net_device *dev = qdev_create(1, 10);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct Qdisc *q = active_qdisc(dev, 0);
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 0));
    for (u32 i = 0; i < 5; i++)
        send(dev, i, 0);
    KT_EXPECT_EQ(t, q->q.qlen, 5u);
    KT_EXPECT(t, q->gso_skb != nullptr);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, active_qdisc(dev, 0) == &noop_qdisc);
    KT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc_sleeping == q);
    KT_EXPECT(t, test_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&q->state)));
    KT_EXPECT_EQ(t, q->q.qlen, 0u);
    KT_EXPECT_EQ(t, q->qstats.backlog, 0u);
    KT_EXPECT(t, q->gso_skb == nullptr);
    KT_EXPECT(t, !qdisc_is_running(q) && !test_bit(__QDISC_STATE_SCHED, netdev_state_word(&q->state)));
    // Closed: the noop discipline drops what comes.
    KT_EXPECT_EQ(t, send(dev, 9, 0), NET_XMIT_CN);

    netif_tx_start_queue(netdev_get_tx_queue(dev, 0));
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    KT_EXPECT(t, active_qdisc(dev, 0) == q);
    KT_EXPECT(t, !test_bit(__QDISC_STATE_DEACTIVATED, netdev_state_word(&q->state)));
    KT_EXPECT_EQ(t, send(dev, 10, 0), NET_XMIT_SUCCESS);
    KT_EXPECT(t, wait_sent(dev, 1));
    u32 id = 0;
    KT_EXPECT_EQ(t, sent_ids(dev, 0, &id, 1), 1u);
    KT_EXPECT_EQ(t, id, 10u);
    qdev_destroy(dev);
}

// Opened without carrier, a device sends nothing until the carrier comes.
void no_carrier_keeps_noop_until_the_carrier_comes(ktest *t)
{
    struct net_device *dev = qdev_create(1, 10, false, 0, false);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct Qdisc *q = netdev_get_tx_queue(dev, 0)->qdisc_sleeping;
    KT_EXPECT(t, q->ops == &pfifo_fast_ops);
    KT_EXPECT(t, active_qdisc(dev, 0) == &noop_qdisc);
    KT_EXPECT_EQ(t, send(dev, 1, 0), NET_XMIT_CN);
    netif_carrier_on(dev);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    KT_EXPECT(t, active_qdisc(dev, 0) == q);
    KT_EXPECT_EQ(t, send(dev, 2, 0), NET_XMIT_SUCCESS);
    KT_EXPECT(t, wait_sent(dev, 1));
    u32 id = 0;
    KT_EXPECT_EQ(t, sent_ids(dev, 0, &id, 1), 1u);
    KT_EXPECT_EQ(t, id, 2u);
    qdev_destroy(dev);
}

// ---- The transmit watchdog.

unsigned int count_of(const char *text, const char *word)
{
    unsigned int n = 0;
    for (const char *s = strstr(text, word); s; s = strstr(s + 1, word))
        n++;
    return n;
}

void watchdog_needs_a_timeout_operation_and_defaults_to_five_seconds(ktest *t)
{
    struct net_device *plain = qdev_create(1, 10, false, 0);
    struct net_device *timed = qdev_create(1, 10, true, 0);
    KT_EXPECT(t, plain && timed);
    if (!plain || !timed)
        return;
    KT_EXPECT(t, !timer_pending(&plain->watchdog_timer));
    KT_EXPECT(t, timer_pending(&timed->watchdog_timer));
    KT_EXPECT_EQ(t, timed->watchdog_timeo, 1250);
    rtnl_lock();
    dev_close(timed);
    rtnl_unlock();
    KT_EXPECT(t, !timer_pending(&timed->watchdog_timer));
    qdev_destroy(plain);
    qdev_destroy(timed);
}

void watchdog_warns_once_and_counts_each_timeout(ktest *t)
{
    struct net_device *dev = qdev_create(2, 10, true, 1);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    qdev_priv *p = priv_of(dev);
    ktest_capture_begin();
    netif_tx_stop_queue(netdev_get_tx_queue(dev, 1));
    // Re-armed at whole seconds: two rounds within a few seconds.
    for (int i = 0; i < 300 && atomic_read(&p->timeouts) < 2; i++)
        msleep(100);
    const char *out = ktest_capture_end();
    KT_EXPECT(t, atomic_read(&p->timeouts) >= 2);
    char want[96];
    snprintf(want, sizeof(want), "NETDEV WATCHDOG: %s (", dev->name);
    KT_EXPECT_EQ(t, count_of(out, want), 1u);
    KT_EXPECT(t, strstr(out, "): transmit queue 1 timed out") != nullptr);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, !timer_pending(&dev->watchdog_timer));
    // Only the stopped queue timed out, once per call of the driver.
    KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 1)->trans_timeout, (unsigned long)atomic_read(&p->timeouts));
    KT_EXPECT_EQ(t, netdev_get_tx_queue(dev, 0)->trans_timeout, 0ul);
    qdev_destroy(dev);
}

// ---- mq.

unsigned int list_length(struct list_head *head)
{
    unsigned int n = 0;
    for (struct list_head *pos = head->next; pos != head; pos = pos->next)
        n++;
    return n;
}

void mq_roots_a_four_queue_device(ktest *t)
{
    struct net_device *dev = qdev_create(4, 100);
    struct net_device *single = qdev_create(1, 100);
    KT_EXPECT(t, dev && single);
    if (!dev || !single)
        return;
    struct Qdisc *root = dev->qdisc;
    KT_EXPECT(t, root->ops == &mq_qdisc_ops);
    KT_EXPECT(t, root->flags & TCQ_F_MQROOT);
    KT_EXPECT_EQ(t, list_length(&root->list), 4u);
    for (unsigned int i = 0; i < 4; i++) {
        struct Qdisc *child = active_qdisc(dev, i);
        KT_EXPECT(t, child != root);
        KT_EXPECT(t, child->ops == &pfifo_fast_ops);
        KT_EXPECT(t, child->flags & TCQ_F_ONETXQUEUE);
        KT_EXPECT_EQ(t, child->parent, tc_h_make(root->handle, i + 1));
        KT_EXPECT(t, child->dev_queue == netdev_get_tx_queue(dev, i));
        KT_EXPECT_EQ(t, atomic_read(&child->refcnt), 1);
    }
    // Each queue has its own discipline and root lock.
    KT_EXPECT_EQ(t, send(dev, 3, 3), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, send(dev, 1, 1), NET_XMIT_SUCCESS);
    KT_EXPECT(t, wait_sent(dev, 2));
    u32 id = 0;
    KT_EXPECT_EQ(t, sent_ids(dev, 3, &id, 1), 1u);
    KT_EXPECT_EQ(t, id, 3u);
    KT_EXPECT_EQ(t, sent_ids(dev, 1, &id, 1), 1u);
    KT_EXPECT_EQ(t, active_qdisc(dev, 3)->bstats.packets, 1u);
    KT_EXPECT_EQ(t, active_qdisc(dev, 0)->bstats.packets, 0u);
    // mq's figures are its children's sum.
    KT_EXPECT_EQ(t, root->ops->dump(root, nullptr), 0);
    KT_EXPECT_EQ(t, root->bstats.packets, 2u);
    KT_EXPECT_EQ(t, root->bstats.bytes, 2ull * FRAME_LEN);

    // Only a root of a device with several queues.
    KT_EXPECT(t, single->qdisc->ops == &pfifo_fast_ops);
    KT_EXPECT(t, qdisc_create_dflt(netdev_get_tx_queue(single, 0), &mq_qdisc_ops, TC_H_ROOT) == nullptr);
    KT_EXPECT(t, qdisc_create_dflt(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops, 0x00010001) == nullptr);
    struct Qdisc *probe = qdisc_alloc(netdev_get_tx_queue(dev, 0), &mq_qdisc_ops);
    KT_EXPECT(t, !IS_ERR(probe));
    if (!IS_ERR(probe)) {
        probe->parent = 0x00010001;
        KT_EXPECT_EQ(t, probe->ops->init(probe, nullptr), -EOPNOTSUPP);
        qdisc_destroy(probe);
    }

    // Class 3 is queue 2: a new child replaces the old one while the
    // device is briefly stopped.
    const struct Qdisc_class_ops *cops = root->ops->cl_ops;
    KT_EXPECT_EQ(t, cops->get(root, 3), 3ul);
    KT_EXPECT_EQ(t, cops->get(root, 5), 0ul);
    struct Qdisc *before = active_qdisc(dev, 2);
    KT_EXPECT(t, cops->leaf(root, 3) == before);
    struct Qdisc *fresh = qdisc_create_dflt(netdev_get_tx_queue(dev, 2), &pfifo_qdisc_ops, tc_h_make(root->handle, 3));
    KT_EXPECT(t, fresh != nullptr);
    if (fresh) {
        struct Qdisc *old = nullptr;
        rtnl_lock();
        KT_EXPECT_EQ(t, cops->graft(root, 3, fresh, &old), 0);
        rtnl_unlock();
        KT_EXPECT(t, old == before);
        KT_EXPECT(t, active_qdisc(dev, 2) == fresh);
        KT_EXPECT(t, fresh->flags & TCQ_F_ONETXQUEUE);
        // The other queues were reactivated with what they had.
        KT_EXPECT(t, active_qdisc(dev, 3)->ops == &pfifo_fast_ops);
        if (old)
            qdisc_destroy(old);
        KT_EXPECT_EQ(t, send(dev, 2, 2), NET_XMIT_SUCCESS);
        KT_EXPECT(t, wait_sent(dev, 3));
        KT_EXPECT_EQ(t, sent_ids(dev, 2, &id, 1), 1u);
        KT_EXPECT_EQ(t, fresh->bstats.packets, 1u);
    }
    qdev_destroy(single);
    qdev_destroy(dev);
}

// ---- The fifo family and blackhole, driven directly.

int enqueue_len(struct Qdisc *q, struct net_device *dev, u32 id, unsigned int len)
{
    struct sk_buff *skb = qframe(dev, id, 0, len);
    if (!skb)
        return -ENOMEM;
    qdisc_skb_cb(skb)->pkt_len = skb->len;
    spin_lock_bh(qdisc_lock(q));
    int rc = q->enqueue(skb, q);
    spin_unlock_bh(qdisc_lock(q));
    return rc;
}

u32 dequeue_id(struct Qdisc *q)
{
    spin_lock_bh(qdisc_lock(q));
    struct sk_buff *skb = q->dequeue(q);
    spin_unlock_bh(qdisc_lock(q));
    if (!skb)
        return ~0u;
    u32 id = frame_id(skb);
    kfree_skb(skb);
    return id;
}

void fifo_limits_head_drop_and_blackhole(ktest *t)
{
    // No queue length, so the device itself keeps noqueue; the disciplines
    // under test only borrow its queue.
    struct net_device *dev = qdev_create(1, 0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct netdev_queue *txq = netdev_get_tx_queue(dev, 0);

    // Without options a packet fifo holds one packet when the device has
    // no queue length; a byte fifo one full frame.
    struct Qdisc *pf = qdisc_create_dflt(txq, &pfifo_qdisc_ops, 0x00010001);
    struct Qdisc *bf = qdisc_create_dflt(txq, &bfifo_qdisc_ops, 0x00010002);
    struct Qdisc *hd = qdisc_create_dflt(txq, &pfifo_head_drop_qdisc_ops, 0x00010003);
    struct Qdisc *bh = qdisc_create_dflt(txq, &blackhole_qdisc_ops, 0x00010004);
    KT_EXPECT(t, pf && bf && hd && bh);
    if (!pf || !bf || !hd || !bh)
        return;
    KT_EXPECT_EQ(t, pf->limit, 1u);
    KT_EXPECT(t, pf->flags & TCQ_F_CAN_BYPASS);
    KT_EXPECT_EQ(t, bf->limit, 1514u);

    // 3000 bytes take one 1514-byte frame, not two; still bypassable.
    KT_EXPECT_EQ(t, fifo_set_limit(bf, 3000), 0);
    KT_EXPECT_EQ(t, bf->limit, 3000u);
    KT_EXPECT(t, bf->flags & TCQ_F_CAN_BYPASS);
    KT_EXPECT_EQ(t, enqueue_len(bf, dev, 1, 1514), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, enqueue_len(bf, dev, 2, 1514), NET_XMIT_DROP);
    KT_EXPECT_EQ(t, bf->qstats.drops, 1u);
    KT_EXPECT_EQ(t, bf->qstats.backlog, 1514u);
    // Smaller than a frame: no longer bypassable.
    KT_EXPECT_EQ(t, fifo_set_limit(bf, 1000), 0);
    KT_EXPECT(t, !(bf->flags & TCQ_F_CAN_BYPASS));

    // Head drop: A, B, C into room for two keeps B and C.
    KT_EXPECT_EQ(t, fifo_set_limit(hd, 2), 0);
    KT_EXPECT_EQ(t, enqueue_len(hd, dev, 0xA, FRAME_LEN), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, enqueue_len(hd, dev, 0xB, FRAME_LEN), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, enqueue_len(hd, dev, 0xC, FRAME_LEN), NET_XMIT_CN);
    KT_EXPECT_EQ(t, hd->qstats.drops, 1u);
    KT_EXPECT_EQ(t, hd->q.qlen, 2u);
    KT_EXPECT_EQ(t, hd->qstats.backlog, 2 * FRAME_LEN);
    KT_EXPECT_EQ(t, dequeue_id(hd), 0xBu);
    KT_EXPECT_EQ(t, dequeue_id(hd), 0xCu);
    KT_EXPECT_EQ(t, dequeue_id(hd), ~0u);
    KT_EXPECT_EQ(t, hd->qstats.backlog, 0u);
    KT_EXPECT_EQ(t, hd->bstats.packets, 2u);

    // A packet fifo counts packets, not bytes, and its dump tells the limit.
    KT_EXPECT_EQ(t, fifo_set_limit(pf, 2), 0);
    KT_EXPECT_EQ(t, enqueue_len(pf, dev, 1, 1514), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, enqueue_len(pf, dev, 2, 1514), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, enqueue_len(pf, dev, 3, FRAME_LEN), NET_XMIT_DROP);
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    if (skb) {
        KT_EXPECT(t, pf->ops->dump(pf, skb) > 0);
        struct nlattr *nla = (struct nlattr *)skb->data;
        KT_EXPECT_EQ(t, nla->nla_type, 2);
        struct tc_fifo_qopt opt = {};
        memcpy(&opt, nla_data(nla), sizeof(opt));
        KT_EXPECT_EQ(t, opt.limit, 2u);
        kfree_skb(skb);
    }
    // A reset empties it.
    spin_lock_bh(qdisc_lock(pf));
    qdisc_reset(pf);
    spin_unlock_bh(qdisc_lock(pf));
    KT_EXPECT_EQ(t, pf->q.qlen, 0u);
    KT_EXPECT_EQ(t, pf->qstats.backlog, 0u);

    // fifo_set_limit leaves other disciplines alone, pfifo_fast too (whose
    // name looks like a fifo's but which has nothing to change).
    KT_EXPECT_EQ(t, fifo_set_limit(bh, 7), 0);
    KT_EXPECT_EQ(t, bh->limit, 0u);
    struct Qdisc *ff = qdisc_create_dflt(txq, &pfifo_fast_ops, 0x00010005);
    if (ff) {
        u32 before = ff->limit;
        KT_EXPECT_EQ(t, fifo_set_limit(ff, 7), 0);
        KT_EXPECT_EQ(t, ff->limit, before);
        // A classful parent's default fifo child: parent's major, minor 1.
        ff->handle = 0x00050000;
        struct Qdisc *child = fifo_create_dflt(ff, &bfifo_qdisc_ops, 4000);
        KT_EXPECT(t, !IS_ERR(child));
        if (!IS_ERR(child)) {
            KT_EXPECT_EQ(t, child->limit, 4000u);
            KT_EXPECT_EQ(t, child->parent, 0x00050001u);
            qdisc_destroy(child);
        }
        qdisc_destroy(ff);
    }

    // The black hole takes everything and keeps nothing.
    KT_EXPECT_EQ(t, enqueue_len(bh, dev, 1, FRAME_LEN), NET_XMIT_SUCCESS);
    KT_EXPECT_EQ(t, bh->qstats.drops, 1u);
    KT_EXPECT_EQ(t, dequeue_id(bh), ~0u);
    KT_EXPECT(t, bh->ops->peek(bh) == nullptr);

    qdisc_destroy(pf);
    qdisc_destroy(bf);
    qdisc_destroy(hd);
    qdisc_destroy(bh);
    qdev_destroy(dev);
}

// ---- Several CPUs.

struct sender_arg {
    struct net_device *dev;
    unsigned int sender;
    unsigned int count;
    int pinned;     // set_cpus_allowed_ptr's answer
    int cpu;        // where the sender ran when pinned
    int rc;         // 0 once every frame was accepted
};

int sender_fn(void *data)
{
    sender_arg *a = static_cast<sender_arg *>(data);
    unsigned int cpus = num_online_cpus();
    a->pinned = set_cpus_allowed_ptr(current, cpumask_of(a->sender % cpus));
    a->cpu = raw_smp_processor_id();
    a->rc = 0;
    for (unsigned int i = 0; i < a->count; i++)
        if (send(a->dev, (a->sender << 16) | i, 0) != NET_XMIT_SUCCESS)
            a->rc = -1;
    return a->rc;
}

// Senders on every CPU into one queue whose driver is sometimes busy:
// every frame arrives once, each sender's in its order, and the driver is
// never entered twice at once for the queue.
void senders_on_several_cpus_lose_nothing_and_keep_order(ktest *t)
{
    constexpr unsigned int PER_SENDER = 2000;
    struct net_device *dev = qdev_create(1, 100000);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    qdev_priv *p = priv_of(dev);
    p->keep = false;
    p->busy_every = 13;
    unsigned int senders = num_online_cpus() * 2;
    if (senders > MAX_SENDERS)
        senders = MAX_SENDERS;
    sender_arg args[MAX_SENDERS];
    task_struct *tasks[MAX_SENDERS];
    for (unsigned int i = 0; i < senders; i++) {
        args[i] = {dev, i, PER_SENDER, -1, -1, -1};
        tasks[i] = ktask_start(sender_fn, &args[i], "qdisc-send");
    }
    for (unsigned int i = 0; i < senders; i++) {
        ktask_wait_dead(tasks[i]);
        KT_EXPECT_EQ(t, args[i].rc, 0);
    }
    // The senders really were spread over the CPUs.
    for (unsigned int i = 0; i < senders; i++)
        if (args[i].pinned == 0)
            KT_EXPECT_EQ(t, args[i].cpu, (int)(i % num_online_cpus()));
    KT_EXPECT(t, wait_sent(dev, (int)(senders * PER_SENDER)));
    KT_EXPECT_EQ(t, atomic_read(&p->sent_count), (int)(senders * PER_SENDER));
    KT_EXPECT_EQ(t, atomic_read(&p->misorder), 0);
    KT_EXPECT_EQ(t, atomic_read(&p->overlap), 0);
    for (unsigned int i = 0; i < senders; i++)
        KT_EXPECT_EQ(t, p->last_seq[i], (int)PER_SENDER - 1);
    struct Qdisc *q = active_qdisc(dev, 0);
    spin_lock_bh(qdisc_lock(q));
    KT_EXPECT_EQ(t, q->q.qlen, 0u);
    KT_EXPECT_EQ(t, q->qstats.drops, 0u);
    KT_EXPECT(t, q->qstats.requeues > 0);
    KT_EXPECT(t, !qdisc_is_running(q));
    spin_unlock_bh(qdisc_lock(q));
    qdev_destroy(dev);
}

} // namespace

KTEST_SUITE(qdisc, KTEST_CASE(defaults_pfifo_fast_with_a_queue_length_noqueue_without),
            KTEST_CASE(pfifo_fast_limit_is_shared_and_bands_go_in_order),
            KTEST_CASE(busy_driver_requeues_once_and_retries_when_the_queue_runs),
            KTEST_CASE(a_full_quota_reschedules_instead_of_continuing),
            KTEST_CASE(close_resets_the_discipline_and_reopen_keeps_it),
            KTEST_CASE(no_carrier_keeps_noop_until_the_carrier_comes),
            KTEST_CASE(watchdog_needs_a_timeout_operation_and_defaults_to_five_seconds),
            KTEST_CASE(watchdog_warns_once_and_counts_each_timeout), KTEST_CASE(mq_roots_a_four_queue_device),
            KTEST_CASE(fifo_limits_head_drop_and_blackhole),
            KTEST_CASE(senders_on_several_cpus_lose_nothing_and_keep_order));
