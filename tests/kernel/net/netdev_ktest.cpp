// The network device core: loopback's settings and its transmit-receive
// loop, the backlog limit, names and indexes, notifier replay and rollback,
// the release that waits for leaked references, NAPI's budget, carrier
// through link watch, stacked-device adjacency and the boot settings.
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/jiffies.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/sch_generic.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../../../net/core/dev_internal.h"
#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr u16 TEST_TYPE = 0x88B5;

// A protocol handler that counts what it receives.
struct counting_ptype {
    struct packet_type pt;
    unsigned int seen;
    unsigned int last_len;
    u8 last_pkt_type;
    bool payload_ok;
    struct net_device *last_dev;
    int last_cpu;
};

int counting_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
    counting_ptype *c = container_of(pt, counting_ptype, pt);
    __atomic_fetch_add(&c->seen, 1, __ATOMIC_RELAXED);
    c->last_len = skb->len;
    c->last_pkt_type = skb->pkt_type;
    c->last_dev = dev;
    c->last_cpu = raw_smp_processor_id();
    // The payload after the link header: byte i of the frame is i.
    c->payload_ok = skb->len > 0 && skb->data[0] == ETH_HLEN && skb->data[skb->len - 1] == ETH_HLEN + skb->len - 1;
    kfree_skb(skb);
    return RX_RESULT_SUCCESS;
}

void counting_add(counting_ptype *c, u16 type, struct net_device *dev = nullptr)
{
    memset(c, 0, sizeof(*c));
    c->pt.type = __builtin_bswap16(type);
    c->pt.dev = dev;
    c->pt.func = counting_rcv;
    dev_add_pack(&c->pt);
}

unsigned int seen(counting_ptype *c) { return __atomic_load_n(&c->seen, __ATOMIC_RELAXED); }

// Waits until the handler has seen `n`.  Each sleep lets this processor's
// soft-interrupt thread and interrupt exits run the receive path, so a long
// run of sleeps in which not one more frame arrives means the frames are
// lost: the case fails instead of hanging the boot.
bool wait_seen(ktest *t, counting_ptype *c, unsigned int n)
{
    constexpr unsigned int IDLE_SLEEPS = 1000;
    unsigned int last = seen(c), idle = 0;
    while (last < n) {
        if (++idle > IDLE_SLEEPS) {
            KT_EXPECT_EQ(t, last, n);
            return false;
        }
        msleep(1);
        unsigned int now = seen(c);
        if (now != last)
            idle = 0;
        last = now;
    }
    return true;
}

struct net_device *loopback() { return init_net.loopback_dev; }

// Brings lo up for the case and back to how it was.
struct lo_up {
    bool was_up;
    lo_up()
    {
        rtnl_lock();
        was_up = loopback()->flags & IFF_UP;
        dev_open(loopback());
        rtnl_unlock();
    }
    ~lo_up()
    {
        if (!was_up) {
            rtnl_lock();
            dev_close(loopback());
            rtnl_unlock();
        }
    }
};

struct rtnl_link_stats64 stats_of(struct net_device *dev)
{
    struct rtnl_link_stats64 s;
    dev_get_stats(dev, &s);
    return s;
}

// ---- Loopback.

void loopback_is_index_1_mtu_64k_noqueue_once_open(ktest *t)
{
    struct net_device *lo = dev_get_by_name(&init_net, "lo");
    KT_EXPECT(t, lo != nullptr);
    if (!lo)
        return;
    KT_EXPECT(t, lo == loopback());
    KT_EXPECT_EQ(t, lo->ifindex, 1);
    KT_EXPECT_EQ(t, lo->mtu, 65536u);
    KT_EXPECT_EQ(t, lo->type, ARPHRD_LOOPBACK);
    KT_EXPECT_EQ(t, lo->tx_queue_len, 0ul);
    KT_EXPECT(t, lo->flags & IFF_LOOPBACK);
    KT_EXPECT(t, lo->features & netif_f(NETIF_F_LLTX_BIT));
    KT_EXPECT(t, lo->features & netif_f(NETIF_F_NETNS_LOCAL_BIT));
    {
        lo_up up;
        KT_EXPECT(t, lo->flags & IFF_UP);
        KT_EXPECT(t, netdev_get_tx_queue(lo, 0)->qdisc == &noqueue_qdisc);
        KT_EXPECT(t, lo->qdisc == &noqueue_qdisc);
        unsigned int flags = dev_get_flags(lo);
        KT_EXPECT_EQ(t, flags & (IFF_UP | IFF_RUNNING | IFF_LOOPBACK), unsigned(IFF_UP | IFF_RUNNING | IFF_LOOPBACK));
    }
    KT_EXPECT(t, dev_get_by_index_rcu(&init_net, 1) == lo);
    dev_put(lo);
}

void loopback_delivers_to_packet_type(ktest *t)
{
    lo_up up;
    struct net_device *lo = loopback();
    counting_ptype c;
    counting_add(&c, TEST_TYPE);
    struct rtnl_link_stats64 before = stats_of(lo);

    struct sk_buff *skb = testeth_frame(lo, TEST_TYPE, 64);
    KT_EXPECT_EQ(t, dev_queue_xmit(skb), 0);
    // The sender's bottom-half enable ran the receive path inline.
    KT_EXPECT_EQ(t, seen(&c), 1u);
    KT_EXPECT_EQ(t, c.last_len, 64u - ETH_HLEN);
    KT_EXPECT(t, c.payload_ok);
    KT_EXPECT(t, c.last_dev == lo);
    KT_EXPECT_EQ(t, c.last_pkt_type, PKT_TYPE_HOST);

    struct rtnl_link_stats64 after = stats_of(lo);
    KT_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 1ull);
    KT_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 1ull);
    KT_EXPECT_EQ(t, after.rx_bytes - before.rx_bytes, 50ull);
    KT_EXPECT_EQ(t, after.rx_packets, after.tx_packets);
    KT_EXPECT_EQ(t, after.rx_bytes, after.tx_bytes);
    dev_remove_pack(&c.pt);

    // With nobody registered for the type the frame is dropped and counted.
    skb = testeth_frame(lo, TEST_TYPE, 64);
    dev_queue_xmit(skb);
    KT_EXPECT_EQ(t, stats_of(lo).rx_dropped - after.rx_dropped, 1ull);
}

void transmit_on_a_down_device_is_dropped(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // Down, its queue holds the noop discipline, which drops what comes.
    KT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noop_qdisc);
    KT_EXPECT_EQ(t, dev_queue_xmit(testeth_frame(dev, TEST_TYPE, 64)), XMIT_RESULT_CONGESTED);
    KT_EXPECT_EQ(t, testeth_priv_of(dev)->tx_packets, 0u);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev_queue_xmit(testeth_frame(dev, TEST_TYPE, 64)), 0);
    KT_EXPECT_EQ(t, testeth_priv_of(dev)->tx_packets, 1u);
    testeth_destroy(dev);
}

// With the receive soft interrupt held off, the backlog takes 1001 frames
// and drops the 1002nd: counted in softnet_stat's drops and lo's rx drops,
// not in its packets.
void backlog_holds_1001_and_drops_the_next(ktest *t)
{
    lo_up up;
    struct net_device *lo = loopback();
    counting_ptype c;
    counting_add(&c, TEST_TYPE);
    struct rtnl_link_stats64 before = stats_of(lo);

    local_bh_disable();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    unsigned int dropped = sd->dropped;
    for (int i = 0; i < 1002; i++)
        dev_queue_xmit(testeth_frame(lo, TEST_TYPE, 64));
    KT_EXPECT_EQ(t, skb_queue_len(&sd->input_pkt_queue), 1001u);
    KT_EXPECT_EQ(t, sd->dropped - dropped, 1u);
    local_bh_enable();

    wait_seen(t, &c, 1001);
    struct rtnl_link_stats64 after = stats_of(lo);
    KT_EXPECT_EQ(t, seen(&c), 1001u);
    KT_EXPECT_EQ(t, after.rx_packets - before.rx_packets, 1001ull);
    KT_EXPECT_EQ(t, after.tx_packets - before.tx_packets, 1001ull);
    KT_EXPECT_EQ(t, after.rx_dropped - before.rx_dropped, 1ull);
    dev_remove_pack(&c.pt);
}

// A receive map of one processor sends lo's frames to that processor's
// backlog, whichever processor sent them.
void rps_steers_to_the_mapped_cpu(ktest *t)
{
    if (num_online_cpus() < 2)
        return; // nothing to steer to
    lo_up up;
    struct net_device *lo = loopback();
    counting_ptype c;
    counting_add(&c, TEST_TYPE);
    struct rps_map *map = (struct rps_map *)kzalloc(sizeof(*map) + sizeof(u16), GFP_KERNEL_CTX);
    KT_EXPECT(t, map != nullptr);
    if (!map)
        return;
    map->len = 1;
    map->cpus[0] = 1;
    rcu_assign_pointer(lo->_rx[0].rps_map, map);
    __atomic_fetch_add(&rps_needed, 1, __ATOMIC_SEQ_CST);

    for (unsigned int i = 1; i <= 4; i++) {
        dev_queue_xmit(testeth_frame(lo, TEST_TYPE, 64));
        if (!wait_seen(t, &c, i))
            break;
        KT_EXPECT_EQ(t, c.last_cpu, 1);
    }

    __atomic_fetch_sub(&rps_needed, 1, __ATOMIC_SEQ_CST);
    rcu_assign_pointer(lo->_rx[0].rps_map, (struct rps_map *)nullptr);
    synchronize_net();
    kfree(map);
    dev_remove_pack(&c.pt);
}

// ---- Names and indexes.

void eth_units_are_reused_and_bad_names_refused(ktest *t)
{
    struct net_device *a = testeth_create();
    struct net_device *b = testeth_create();
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return;
    KT_EXPECT_STREQ(t, a->name, "eth0");
    KT_EXPECT_STREQ(t, b->name, "eth1");
    KT_EXPECT(t, a->ifindex > 1 && b->ifindex > a->ifindex);
    testeth_destroy(a);
    struct net_device *c = testeth_create();
    KT_EXPECT(t, c != nullptr);
    if (c)
        KT_EXPECT_STREQ(t, c->name, "eth0");

    static const struct {
        const char *name;
        int err;
    } cases[] = {
        {"", -EINVAL},          {".", -EINVAL},     {"..", -EINVAL},
        {"a/b", -EINVAL},       {"a b", -EINVAL},   {"tab\tx", -EINVAL},
        {"abcdefghijklmnop", -EINVAL}, {"x%s", -EINVAL}, {"x%d%d", -EINVAL},
        {"abcdefghijklmn%d", -EINVAL}, {"eth1", -EEXIST}, {"lo", -EEXIST},
        {"okname", 0},          {"ok%d", 0},
    };
    static struct net_device scratch;
    rtnl_lock();
    for (const auto &cs : cases) {
        memset(scratch.name, 0, sizeof(scratch.name));
        int err = dev_get_valid_name(&init_net, &scratch, cs.name);
        if (err > 0)
            err = 0;
        if (err != cs.err)
            ktest_fail(t, __FILE__, __LINE__, "name \"%s\": %d, expected %d", cs.name, err, cs.err);
    }
    rtnl_unlock();
    testeth_destroy(b);
    if (c)
        testeth_destroy(c);
}

void new_index_wraps_and_skips_taken(ktest *t)
{
    rtnl_lock();
    int saved = init_net.ifindex;
    init_net.ifindex = 2147483646;
    KT_EXPECT_EQ(t, dev_new_index(&init_net), 2147483647);
    // Wraps to 1, which lo holds: 2 or later.
    int next = dev_new_index(&init_net);
    KT_EXPECT(t, next >= 2);
    KT_EXPECT(t, __dev_get_by_index(&init_net, next) == nullptr);
    init_net.ifindex = saved;
    rtnl_unlock();
}

// ---- Notifiers.

struct notifier_log {
    struct notifier_block nb;
    struct net_device *watch[5];
    struct net_device *fail_at;
    unsigned int events[5][24];
    unsigned int others;
};

int log_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
    notifier_log *l = container_of(nb, notifier_log, nb);
    struct net_device *dev = netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr);
    for (int i = 0; i < 5; i++) {
        if (l->watch[i] != dev)
            continue;
        if (event < 24)
            l->events[i][event]++;
        if (event == NETDEV_EVT_REGISTER && dev == l->fail_at)
            return notifier_from_errno(-EPERM);
        return NOTIFY_DONE;
    }
    l->others++;
    return NOTIFY_DONE;
}

void failing_register_notifier_rolls_back_the_first_two(ktest *t)
{
    struct net_device *devs[5];
    for (auto &d : devs) {
        d = testeth_create();
        KT_EXPECT(t, d != nullptr);
        if (!d)
            return;
    }
    rtnl_lock();
    dev_open(devs[0]);
    rtnl_unlock();

    static notifier_log log;
    memset(&log, 0, sizeof(log));
    log.nb.notifier_call = log_event;
    for (int i = 0; i < 5; i++)
        log.watch[i] = devs[i];
    log.fail_at = devs[2];
    KT_EXPECT_EQ(t, register_netdevice_notifier(&log.nb), -EPERM);

    for (int i = 0; i < 5; i++) {
        unsigned int *e = log.events[i];
        unsigned int want_reg = i <= 2 ? 1 : 0;
        unsigned int want_unreg = i < 2 ? 1 : 0;
        unsigned int want_updown = i == 0 ? 1 : 0;
        if (e[NETDEV_EVT_REGISTER] != want_reg || e[NETDEV_EVT_UNREGISTER] != want_unreg ||
            e[NETDEV_EVT_UP] != want_updown || e[NETDEV_EVT_GOING_DOWN] != want_updown ||
            e[NETDEV_EVT_DOWN] != want_updown)
            ktest_fail(t, __FILE__, __LINE__, "device %d: REGISTER %u UNREGISTER %u UP %u GOING_DOWN %u DOWN %u", i,
                       e[NETDEV_EVT_REGISTER], e[NETDEV_EVT_UNREGISTER], e[NETDEV_EVT_UP],
                       e[NETDEV_EVT_GOING_DOWN], e[NETDEV_EVT_DOWN]);
    }
    // The block is gone: a later registration is not seen.
    unsigned int others = log.others;
    struct net_device *late = testeth_create();
    KT_EXPECT_EQ(t, log.others, others);
    if (late)
        testeth_destroy(late);
    for (auto d : devs)
        testeth_destroy(d);
}

// ---- Release with a leaked reference.

struct unreg_watch {
    struct notifier_block nb;
    struct net_device *dev;
    unsigned int unregister_events;
    bool done;
};

int unreg_event(struct notifier_block *nb, unsigned long event, void *ptr)
{
    unreg_watch *w = container_of(nb, unreg_watch, nb);
    if (netdev_notifier_info_to_dev((struct netdev_notifier_info *)ptr) == w->dev && event == NETDEV_EVT_UNREGISTER)
        __atomic_fetch_add(&w->unregister_events, 1, __ATOMIC_RELAXED);
    return NOTIFY_DONE;
}

int unregister_thread(void *arg)
{
    unreg_watch *w = static_cast<unreg_watch *>(arg);
    unregister_netdev(w->dev);
    __atomic_store_n(&w->done, true, __ATOMIC_RELEASE);
    return 0;
}

void leaked_reference_is_reminded_then_released(ktest *t)
{
    static unreg_watch w;
    memset(&w, 0, sizeof(w));
    w.dev = testeth_create();
    KT_EXPECT(t, w.dev != nullptr);
    if (!w.dev)
        return;
    w.nb.notifier_call = unreg_event;
    register_netdevice_notifier(&w.nb);
    dev_hold(w.dev); // the leak

    ktest_capture_begin();
    kthread_run(unregister_thread, &w, "netdev-unreg");
    // One UNREGISTER at unregistration, then one more each second while
    // the reference stays; after eleven the ten-second reminder is out.
    while (__atomic_load_n(&w.unregister_events, __ATOMIC_RELAXED) < 12)
        msleep(100);
    KT_EXPECT(t, !__atomic_load_n(&w.done, __ATOMIC_ACQUIRE));
    KT_EXPECT_EQ(t, w.dev->reg_state, NETREG_UNREGISTERED);
    const char *out = ktest_capture_end();
    char want[80];
    snprintf(want, sizeof(want), "unregister_netdevice: waiting for %s to become free. Usage count = 1",
             w.dev->name);
    KT_EXPECT(t, strstr(out, want) != nullptr);

    dev_put(w.dev);
    while (!__atomic_load_n(&w.done, __ATOMIC_ACQUIRE))
        msleep(10);
    KT_EXPECT_EQ(t, netdev_refcnt_read(w.dev), 0);
    unregister_netdevice_notifier(&w.nb);
    free_netdev(w.dev);
}

// ---- NAPI.

unsigned int total_squeeze()
{
    unsigned int sum = 0;
    int cpu;
    for_each_possible_cpu(cpu)
        sum += softnet_of(cpu)->time_squeeze;
    return sum;
}

// 700 frames through one context of weight 64: each poll gets the full
// quota, a receive pass ends once 300 are done, and the pass that stops
// with work left counts a squeeze.
void napi_polls_by_weight_within_the_budget(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    counting_ptype c;
    counting_add(&c, TEST_TYPE, dev);
    struct testeth_priv *p = testeth_priv_of(dev);
    p->use_gro = true;

    unsigned int squeeze = total_squeeze();
    testeth_inject(dev, 700, TEST_TYPE);
    if (!wait_seen(t, &c, 700)) {
        // Its NAPI stays scheduled and unpolled: closing the device would
        // wait for that poll for ever, so it is left registered.
        dev_remove_pack(&c.pt);
        return;
    }
    // 11 polls: ten full ones and the one that completes.
    KT_EXPECT_EQ(t, p->polls, 11u);
    KT_EXPECT_EQ(t, p->last_quota, 64u);
    KT_EXPECT(t, total_squeeze() - squeeze >= 2);
    KT_EXPECT(t, !test_bit(NAPI_STATE_SCHED, netdev_state_word(&p->napi.state)));
    // GRO with no offload registered passes every frame unmerged.
    KT_EXPECT_EQ(t, seen(&c), 700u);
    KT_EXPECT(t, p->napi.gro_list == nullptr);
    dev_remove_pack(&c.pt);
    testeth_destroy(dev);
}

// ---- Carrier through link watch.

void carrier_changes_reach_operstate_through_link_watch(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    rtnl_lock();
    dev_open(dev);
    rtnl_unlock();
    int changes = atomic_read(&dev->carrier_changes);

    netif_carrier_off(dev);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev->operstate, IF_OPER_DOWN);
    KT_EXPECT_EQ(t, dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), 0u);
    KT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noop_qdisc);

    netif_carrier_on(dev);
    rtnl_lock();
    linkwatch_run_queue();
    rtnl_unlock();
    KT_EXPECT_EQ(t, dev->operstate, IF_OPER_UP);
    KT_EXPECT_EQ(t, dev_get_flags(dev) & (IFF_RUNNING | IFF_LOWER_UP), unsigned(IFF_RUNNING | IFF_LOWER_UP));
    KT_EXPECT(t, netdev_get_tx_queue(dev, 0)->qdisc == &noqueue_qdisc);
    KT_EXPECT_EQ(t, atomic_read(&dev->carrier_changes) - changes, 2);
    // A second off within the second is queued and handled by the work.
    netif_carrier_off(dev);
    while (dev->operstate != IF_OPER_DOWN)
        msleep(10);
    KT_EXPECT(t, !test_bit(__LINK_STATE_LINKWATCH_PENDING, netdev_state_word(&dev->state)));
    testeth_destroy(dev);
}

// ---- Adjacency.

bool in_list(struct list_head *head, struct net_device *dev)
{
    struct netdev_adjacent *adj;
    list_for_each_entry(adj, head, list)
        if (adj->dev == dev)
            return true;
    return false;
}

void adjacency_closure_loops_and_masters(ktest *t)
{
    struct net_device *a = testeth_create(), *b = testeth_create(), *c = testeth_create(), *m = testeth_create();
    KT_EXPECT(t, a && b && c && m);
    if (!a || !b || !c || !m)
        return;
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, b), 0);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(b, c), 0);
    KT_EXPECT(t, in_list(&a->all_adj_list.upper, c));
    KT_EXPECT(t, in_list(&c->all_adj_list.lower, a));
    KT_EXPECT(t, !in_list(&a->adj_list.upper, c));
    KT_EXPECT(t, netdev_has_upper_dev(a, c));
    KT_EXPECT_EQ(t, netdev_upper_dev_link(c, a), -EBUSY); // loop
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, a), -EBUSY);
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, b), -EEXIST);
    // A master comes first among the direct uppers; a second one is refused.
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(a, m), 0);
    KT_EXPECT(t, netdev_master_upper_dev_get(a) == m);
    KT_EXPECT(t, list_first_entry(&a->adj_list.upper, struct netdev_adjacent, list)->dev == m);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(a, c), -EEXIST);
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(b, m), 0);
    // m is above a twice (directly and through b): two paths.
    struct netdev_adjacent *adj;
    unsigned int ref = 0;
    list_for_each_entry(adj, &a->all_adj_list.upper, list)
        if (adj->dev == m)
            ref = adj->ref_nr;
    KT_EXPECT_EQ(t, ref, 2u);

    netdev_upper_dev_unlink(b, c);
    KT_EXPECT(t, !in_list(&a->all_adj_list.upper, c));
    KT_EXPECT(t, !in_list(&c->all_adj_list.lower, a));
    KT_EXPECT(t, !in_list(&c->all_adj_list.lower, b));
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(a, c), -EBUSY); // a has its master
    KT_EXPECT_EQ(t, netdev_upper_dev_link(a, c), 0);              // a plain upper is fine
    netdev_upper_dev_unlink(a, c);
    netdev_upper_dev_unlink(b, m);
    KT_EXPECT(t, in_list(&a->all_adj_list.upper, m)); // the direct path stays
    netdev_upper_dev_unlink(a, m);
    netdev_upper_dev_unlink(a, b);
    KT_EXPECT(t, list_empty(&a->all_adj_list.upper));
    KT_EXPECT(t, list_empty(&m->all_adj_list.lower));
    rtnl_unlock();
    testeth_destroy(a);
    testeth_destroy(b);
    testeth_destroy(c);
    testeth_destroy(m);
}

// ---- Address lists and boot settings.

void multicast_references_and_global_use(ktest *t)
{
    struct net_device *dev = testeth_create();
    if (!dev)
        return;
    const unsigned char addr[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
    // The device's own groups (IPv6's all-nodes) are there from the start.
    const int base = dev->mc.count;
    KT_EXPECT_EQ(t, dev_mc_add(dev, addr), 0);
    KT_EXPECT_EQ(t, dev_mc_add(dev, addr), 0);
    KT_EXPECT_EQ(t, dev->mc.count, base + 1);
    KT_EXPECT_EQ(t, dev_mc_del(dev, addr), 0);
    KT_EXPECT_EQ(t, dev->mc.count, base + 1);
    KT_EXPECT_EQ(t, dev_mc_del(dev, addr), 0);
    KT_EXPECT_EQ(t, dev->mc.count, base);
    KT_EXPECT_EQ(t, dev_mc_del(dev, addr), -ENOENT);
    KT_EXPECT_EQ(t, dev_mc_add_global(dev, addr), 0);
    KT_EXPECT_EQ(t, dev_mc_add_global(dev, addr), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, addr), 0);
    KT_EXPECT_EQ(t, dev_mc_del_global(dev, addr), -ENOENT);
    KT_EXPECT_EQ(t, dev->mc.count, base);
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_addr_del(dev, dev->dev_addr, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    rtnl_unlock();
    testeth_destroy(dev);
}

} // namespace

extern "C" int netdev_boot_setup(char *str);

namespace {

void boot_settings_fill_eight_slots(ktest *t)
{
    static char names[9][24];
    int stored = 0;
    for (int i = 0; i < 9; i++) {
        snprintf(names[i], sizeof(names[i]), i == 0 ? "eth%d" : "5,0x300,0,0,eth%d", 10 + i);
        stored += netdev_boot_setup(names[i]);
    }
    KT_EXPECT_EQ(t, stored, 8);
    KT_EXPECT_EQ(t, netdev_boot_base("eth", 10), 0ul);  // name only: all zero
    KT_EXPECT_EQ(t, netdev_boot_base("eth", 11), 0x300ul);
    KT_EXPECT_EQ(t, netdev_boot_base("eth", 18), 0ul);  // the ninth was refused
    KT_EXPECT_EQ(t, netdev_boot_base("lo", 0), 0ul);
}

// The receive classification compares the destination with the device's
// own and broadcast addresses: a difference in any one byte, the last two
// included, makes another host's (or a multicast) frame.
void eth_type_trans_classifies_by_every_address_byte(ktest *t)
{
    struct net_device *dev = alloc_etherdev(0);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    static const u8 own[ETH_ALEN] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    memcpy(dev->dev_addr, own, ETH_ALEN);
    struct {
        int byte;  // byte of the own address changed, or -1
        u8 value;
        bool bcast; // the broadcast address instead
        u8 pkt_type;
    } cases[] = {
        {-1, 0, false, PKT_TYPE_HOST},      {0, 0x06, false, PKT_TYPE_OTHERHOST},
        {1, 0x10, false, PKT_TYPE_OTHERHOST}, {3, 0x32, false, PKT_TYPE_OTHERHOST},
        {4, 0x45, false, PKT_TYPE_OTHERHOST}, {5, 0x54, false, PKT_TYPE_OTHERHOST},
        {0, 0x03, false, PKT_TYPE_MULTICAST}, {-1, 0, true, PKT_TYPE_BROADCAST},
    };
    for (auto &c : cases) {
        struct sk_buff *skb = alloc_skb(128, GFP_ATOMIC_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            break;
        // One byte in: the addresses are compared at an odd alignment too.
        skb_reserve(skb, 1);
        struct ethhdr *eth = (struct ethhdr *)skb_put(skb, 60);
        memset(eth, 0, 60);
        memcpy(eth->h_dest, c.bcast ? dev->broadcast : own, ETH_ALEN);
        if (c.byte >= 0)
            eth->h_dest[c.byte] = c.value;
        eth->h_proto = __builtin_bswap16(TEST_TYPE);
        u16 proto = eth_type_trans(skb, dev);
        KT_EXPECT_EQ(t, (unsigned int)skb->pkt_type, (unsigned int)c.pkt_type);
        KT_EXPECT_EQ(t, (unsigned int)proto, (unsigned int)__builtin_bswap16(TEST_TYPE));
        KT_EXPECT_EQ(t, skb->len, 60u - ETH_HLEN);
        kfree_skb(skb);
    }
    free_netdev(dev);
}

} // namespace

KTEST_SUITE(netdev, KTEST_CASE(loopback_is_index_1_mtu_64k_noqueue_once_open),
            KTEST_CASE(loopback_delivers_to_packet_type), KTEST_CASE(transmit_on_a_down_device_is_dropped),
            KTEST_CASE(backlog_holds_1001_and_drops_the_next), KTEST_CASE(rps_steers_to_the_mapped_cpu),
            KTEST_CASE(eth_units_are_reused_and_bad_names_refused), KTEST_CASE(new_index_wraps_and_skips_taken),
            KTEST_CASE(failing_register_notifier_rolls_back_the_first_two),
            KTEST_CASE(napi_polls_by_weight_within_the_budget),
            KTEST_CASE(carrier_changes_reach_operstate_through_link_watch),
            KTEST_CASE(adjacency_closure_loops_and_masters), KTEST_CASE(multicast_references_and_global_use),
            KTEST_CASE(boot_settings_fill_eight_slots), KTEST_CASE(leaked_reference_is_reminded_then_released),
            KTEST_CASE(eth_type_trans_classifies_by_every_address_byte));
