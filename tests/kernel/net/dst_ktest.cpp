// Destination cache entries: the family limit, references and the garbage
// list with its collection interval, not-cached entries and child chains,
// devices going down or away, metrics copy-on-write.  The entries belong
// to a test family whose destroy hook counts them; every case collects
// what it made before it returns.
#include "testeth.h"

#include <initializer_list>

#include <tovix/dst.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/workqueue.h>

namespace {

int destroyed;  // entries handed to the family's destroy hook
int gc_calls;   // calls of the family's gc
int gc_answer;  // what gc answers
int ifdown_calls;

void test_destroy(struct dst_entry *dst)
{
    __atomic_add_fetch(&destroyed, 1, __ATOMIC_RELAXED);
    dst_destroy_metrics_generic(dst);
}

int test_gc(struct dst_ops *)
{
    gc_calls++;
    return gc_answer;
}

void test_ifdown(struct dst_entry *, struct net_device *, int) { ifdown_calls++; }

// Cookie 1 rejects an entry that must be checked.
struct dst_entry *test_check(struct dst_entry *dst, u32 cookie) { return cookie == 1 ? nullptr : dst; }

int marker_input(struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
}

int marker_output(struct sock *, struct sk_buff *skb)
{
    kfree_skb(skb);
    return 1;
}

struct dst_ops test_ops;

void ops_setup()
{
    if (test_ops.kmem_cachep)
        return;
    test_ops.family = 0x7e;
    test_ops.gc_thresh = 10;
    test_ops.gc = test_gc;
    test_ops.cow_metrics = dst_cow_metrics_generic;
    test_ops.destroy = test_destroy;
    test_ops.ifdown = test_ifdown;
    test_ops.check = test_check;
    test_ops.kmem_cachep = kmem_cache_create("dst_test", sizeof(struct dst_entry), 0, 0, nullptr);
    dst_entries_init(&test_ops);
}

int destroyed_now() { return __atomic_load_n(&destroyed, __ATOMIC_RELAXED); }

// One collection pass in this thread, with the work neither pending nor
// running meanwhile (it may be rescheduled by the pass itself).
void collect()
{
    cancel_delayed_work_sync(&dst_gc_work);
    dst_gc_task(nullptr);
    cancel_delayed_work_sync(&dst_gc_work);
}

struct dst_entry *new_entry(struct net_device *dev, int ref, unsigned short flags = 0)
{
    return (struct dst_entry *)dst_alloc(&test_ops, dev, ref, 0, flags);
}

void allocation_respects_family_limit(ktest *t)
{
    ops_setup();
    // Counted entries are read without summing the CPUs: fill the family
    // with one large step, which reaches the shared count at once.
    dst_entries_add(&test_ops, 50);
    struct case_ {
        int answer;
        bool allocated;
    } cases[] = {{1, false}, {0, true}};
    for (auto &c : cases) {
        gc_calls = 0;
        gc_answer = c.answer;
        struct dst_entry *dst = new_entry(nullptr, 1);
        KT_EXPECT_EQ(t, gc_calls, 1);
        KT_EXPECT_EQ(t, dst != nullptr, c.allocated);
        if (dst) {
            KT_EXPECT_EQ(t, dst->path, dst);
            KT_EXPECT(t, dst_metrics_read_only(dst));
            KT_EXPECT_EQ(t, dst_metric(dst, RTAX_MTU), 0u);
            KT_EXPECT(t, dst->input == dst_discard);
            KT_EXPECT_EQ(t, dst->obsolete, 0);
            dst_release(dst);
            dst_free(dst);
        }
    }
    dst_entries_add(&test_ops, -50);
    gc_answer = 0;

    // Below the limit gc is not asked; an uncounted entry leaves the
    // count alone.
    gc_calls = 0;
    int before = dst_entries_get_slow(&test_ops);
    struct dst_entry *a = new_entry(nullptr, 0);
    struct dst_entry *b = new_entry(nullptr, 0, DST_NOCOUNT);
    KT_EXPECT_EQ(t, gc_calls, 0);
    KT_EXPECT_EQ(t, dst_entries_get_slow(&test_ops), before + 1);
    int d = destroyed_now();
    dst_free(a); // unreferenced: destroyed at once
    dst_free(b);
    KT_EXPECT_EQ(t, destroyed_now(), d + 2);
    KT_EXPECT_EQ(t, dst_entries_get_slow(&test_ops), before);
}

// A freed but held entry waits on the garbage list until its last
// reference goes; the collection backs off while nothing can be freed and
// snaps back when a new dead entry arrives.
void garbage_list_and_interval(ktest *t)
{
    ops_setup();
    collect(); // whatever an earlier case left
    KT_EXPECT_EQ(t, dst_garbage.timer_inc, DST_GC_MAX);

    struct dst_entry *a = new_entry(nullptr, 1);
    int d = destroyed_now();
    dst_free(a);
    KT_EXPECT_EQ(t, a->obsolete, DST_OBSOLETE_DEAD);
    dst_free(a); // already dead: left alone
    KT_EXPECT_EQ(t, destroyed_now(), d);

    // (timer_expires, timer_inc) after each pass that finds only held
    // entries: runs after 0.1 s, 0.6 s, 1.6 s, 3.1 s, 5.1 s ...
    static const unsigned long steps[][2] = {
        {DST_GC_MIN, DST_GC_INC},
        {DST_GC_MIN + DST_GC_INC, 2 * DST_GC_INC},
        {DST_GC_MIN + 3 * DST_GC_INC, 3 * DST_GC_INC},
        {DST_GC_MIN + 6 * DST_GC_INC, 4 * DST_GC_INC},
        {DST_GC_MIN + 10 * DST_GC_INC, 5 * DST_GC_INC},
    };
    cancel_delayed_work_sync(&dst_gc_work);
    // The work may have made a pass before it was cancelled: start from
    // whichever step it reached.
    const unsigned int nsteps = sizeof(steps) / sizeof(steps[0]);
    unsigned int at = 0;
    while (at < nsteps && !(dst_garbage.timer_expires == steps[at][0] && dst_garbage.timer_inc == steps[at][1]))
        at++;
    KT_EXPECT(t, at < nsteps);
    for (unsigned int i = at + 1; i < nsteps; i++) {
        collect();
        KT_EXPECT_EQ(t, dst_garbage.timer_expires, steps[i][0]);
        KT_EXPECT_EQ(t, dst_garbage.timer_inc, steps[i][1]);
    }
    KT_EXPECT_EQ(t, destroyed_now(), d);

    struct dst_entry *b = new_entry(nullptr, 1);
    dst_free(b);
    KT_EXPECT_EQ(t, dst_garbage.timer_expires, DST_GC_MIN);
    KT_EXPECT_EQ(t, dst_garbage.timer_inc, DST_GC_INC);

    // References dropped: the next pass frees both and the work goes idle.
    dst_release(a);
    dst_release(b);
    collect();
    KT_EXPECT_EQ(t, destroyed_now(), d + 2);
    KT_EXPECT_EQ(t, dst_garbage.timer_inc, DST_GC_MAX);
}

// Not-cached entries skip the garbage list: the last release destroys
// them a grace period later, and a child still held then goes dead on
// the list.
void nocache_release_after_grace_period(ktest *t)
{
    ops_setup();
    collect();
    struct dst_entry *child = new_entry(nullptr, 2, DST_NOHASH); // parent's and ours
    struct dst_entry *parent = new_entry(nullptr, 1, DST_NOCACHE);
    parent->child = child;
    int d = destroyed_now();

    rcu_read_lock();
    dst_release(parent);
    KT_EXPECT_EQ(t, destroyed_now(), d); // a reader may still see it
    rcu_read_unlock();
    rcu_barrier();
    KT_EXPECT_EQ(t, destroyed_now(), d + 1);
    KT_EXPECT_EQ(t, atomic_read(&child->__refcnt), 1);
    KT_EXPECT_EQ(t, child->obsolete, DST_OBSOLETE_DEAD);

    dst_release(child);
    collect();
    KT_EXPECT_EQ(t, destroyed_now(), d + 2);

    // A chain whose hash-less child dies with its parent.
    child = new_entry(nullptr, 1, DST_NOHASH);
    parent = new_entry(nullptr, 0);
    parent->child = child;
    KT_EXPECT(t, dst_destroy(parent) == nullptr);
    KT_EXPECT_EQ(t, destroyed_now(), d + 4);

    // Attached to a packet without a reference only when cached (or
    // forced).
    struct sk_buff *skb = alloc_skb(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        struct dst_entry *nc = new_entry(nullptr, 1, DST_NOCACHE);
        rcu_read_lock();
        skb_dst_set_noref(skb, nc);
        KT_EXPECT(t, !skb_dst_is_noref(skb));
        KT_EXPECT_EQ(t, atomic_read(&nc->__refcnt), 2);
        skb_dst_drop(skb);
        skb_dst_set_noref_force(skb, nc);
        KT_EXPECT(t, skb_dst_is_noref(skb));
        KT_EXPECT_EQ(t, atomic_read(&nc->__refcnt), 1);
        skb_dst_force(skb); // keeping it past the section takes one
        KT_EXPECT_EQ(t, atomic_read(&nc->__refcnt), 2);
        rcu_read_unlock();
        kfree_skb(skb);
        KT_EXPECT_EQ(t, atomic_read(&nc->__refcnt), 1);
        dst_release(nc);
        rcu_barrier();
        KT_EXPECT_EQ(t, destroyed_now(), d + 5);
    }
}

// A device taken down turns its dead entries into discards; unregistering
// it moves them to loopback so its last reference can go.
void device_down_moves_entries_to_lo(ktest *t)
{
    ops_setup();
    collect();
    struct net_device *dev = testeth_create();
    struct net_device *dev2 = testeth_create();
    KT_EXPECT(t, dev != nullptr && dev2 != nullptr);
    if (!dev || !dev2) {
        if (dev)
            testeth_destroy(dev);
        if (dev2)
            testeth_destroy(dev2);
        return;
    }
    rtnl_lock();
    dev_open(dev);
    dev_open(dev2);
    rtnl_unlock();

    struct net_device *lo = init_net.loopback_dev;
    int lo_refs = netdev_refcnt_read(lo);
    struct dst_entry *held = new_entry(dev, 1);    // dead while its device is up
    struct dst_entry *other = new_entry(dev2, 1);  // another device's
    struct dst_entry *none = new_entry(nullptr, 1); // no device: discards at once
    for (struct dst_entry *e : {held, other, none}) {
        e->input = marker_input;
        e->output = marker_output;
        dst_free(e);
    }
    KT_EXPECT(t, held->input == marker_input);
    KT_EXPECT(t, none->input == dst_discard);
    int calls = ifdown_calls;

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    KT_EXPECT(t, held->input == dst_discard);
    KT_EXPECT(t, held->output == dst_discard_sk);
    KT_EXPECT(t, other->input == marker_input);
    KT_EXPECT_EQ(t, held->dev, dev);
    KT_EXPECT(t, ifdown_calls >= calls + 3); // the family hears of each entry

    testeth_destroy(dev); // returns only once the entry let go of dev
    KT_EXPECT_EQ(t, held->dev, lo);
    KT_EXPECT_EQ(t, other->dev, dev2);
    KT_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs + 1);

    int d = destroyed_now();
    for (struct dst_entry *e : {held, other, none})
        dst_release(e);
    collect();
    KT_EXPECT_EQ(t, destroyed_now(), d + 3);
    KT_EXPECT_EQ(t, netdev_refcnt_read(lo), lo_refs);
    testeth_destroy(dev2);
}

// The shared default block is copied on the first write; a writer that
// loses the exchange gets the winner's block, or none when the winner
// installed another shared block.
void metrics_copy_on_write(ktest *t)
{
    ops_setup();
    struct dst_entry *a = new_entry(nullptr, 1);
    struct dst_entry *b = new_entry(nullptr, 1);

    dst_metric_set(a, RTAX_MTU, 1400);
    KT_EXPECT(t, !dst_metrics_read_only(a));
    KT_EXPECT_EQ(t, dst_metric(a, RTAX_MTU), 1400u);
    KT_EXPECT_EQ(t, dst_metric(b, RTAX_MTU), 0u);
    KT_EXPECT_EQ(t, dst_default_metrics[RTAX_MTU - 1], 0u);
    u32 *block = dst_metrics_ptr(a);
    dst_metric_set(a, RTAX_WINDOW, 7); // writable now: no second copy
    KT_EXPECT(t, dst_metrics_ptr(a) == block);

    // Two writers that both saw b's shared block.
    unsigned long old = b->_metrics;
    u32 *first = dst_cow_metrics_generic(b, old);
    u32 *second = dst_cow_metrics_generic(b, old);
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, second == first);
    KT_EXPECT(t, dst_metrics_ptr(b) == first);

    // The winner put a shared block back.
    static u32 shared[RTAX_MAX] __attribute__((aligned(8))) = {0, 9000};
    struct dst_entry *c = new_entry(nullptr, 1);
    old = c->_metrics;
    dst_init_metrics(c, shared, true);
    KT_EXPECT(t, dst_cow_metrics_generic(c, old) == nullptr);
    KT_EXPECT_EQ(t, dst_metric(c, RTAX_MTU), 9000u);
    u32 *copy = dst_metrics_write_ptr(c);
    KT_EXPECT(t, copy != nullptr && copy != shared);
    if (copy)
        KT_EXPECT_EQ(t, copy[RTAX_MTU - 1], 9000u);

    // Giving a writable block back restores the default.
    dst_destroy_metrics_generic(a);
    KT_EXPECT(t, dst_metrics_read_only(a));
    KT_EXPECT(t, dst_metrics_ptr(a) == dst_default_metrics);

    int d = destroyed_now();
    for (struct dst_entry *e : {a, b, c}) {
        dst_release(e);
        dst_free(e);
    }
    KT_EXPECT_EQ(t, destroyed_now(), d + 3);
}

// A socket's cached route: capabilities derived from the device, checks
// that drop a rejected route with both references.
void socket_route_cache(ktest *t)
{
    ops_setup();
    struct net_device *dev = testeth_create();
    struct sock *sk = (struct sock *)kzalloc(sizeof(struct sock), GFP_KERNEL_CTX);
    KT_EXPECT(t, dev != nullptr && sk != nullptr);
    if (!dev || !sk) {
        kfree(sk);
        if (dev)
            testeth_destroy(dev);
        return;
    }
    const u64 GSO = netif_f(NETIF_F_GSO_BIT), TSO = netif_f(NETIF_F_TSO_BIT);
    const u64 SOFT = TSO | netif_f(NETIF_F_TSO_ECN_BIT) | netif_f(NETIF_F_TSO6_BIT);
    const u64 OFFL = netif_f(NETIF_F_SG_BIT) | netif_f(NETIF_F_HW_CSUM_BIT);
    struct case_ {
        unsigned short header_len;
        u64 nocaps;
        u64 caps;
        bool sizes;
    } cases[] = {
        {0, 0, GSO | SOFT | OFFL, true},    // segmentation usable
        {8, 0, GSO, false},                 // a header in front: none
        {0, TSO, GSO | (SOFT & ~TSO), false}, // the protocol refuses it
    };
    dev->features = GSO;
    dev->gso_max_size = 4000;
    dev->gso_max_segs = 7;
    int d = destroyed_now();
    struct dst_entry *made[4];
    int nmade = 0;
    for (auto &c : cases) {
        struct dst_entry *dst = made[nmade++] = new_entry(dev, 1);
        dst->header_len = c.header_len;
        sk->sk_route_nocaps = c.nocaps;
        sk->sk_gso_type = 1;
        sk->sk_gso_max_size = 0;
        sk->sk_tx_queue_mapping = 3;
        sk_setup_caps(sk, dst); // the cache takes our reference
        KT_EXPECT(t, sk->sk_dst_cache == dst);
        KT_EXPECT_EQ(t, sk->sk_tx_queue_mapping, -1);
        KT_EXPECT_EQ(t, sk->sk_route_caps, c.caps);
        KT_EXPECT_EQ(t, sk->sk_gso_max_size, c.sizes ? 4000u : 0u);
    }
    KT_EXPECT_EQ(t, destroyed_now(), d); // replaced routes are only released

    struct dst_entry *dst = sk->sk_dst_cache;
    KT_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 1);
    struct dst_entry *got = sk_dst_check(sk, 1); // valid: not asked
    KT_EXPECT(t, got == dst);
    KT_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 2);
    dst_release(got);
    dst->obsolete = DST_OBSOLETE_FORCE_CHK;
    KT_EXPECT(t, __sk_dst_check(sk, 0) == dst);
    KT_EXPECT(t, sk_dst_check(sk, 0) == dst);
    dst_release(dst);
    KT_EXPECT(t, sk_dst_check(sk, 1) == nullptr);
    KT_EXPECT(t, sk->sk_dst_cache == nullptr);
    KT_EXPECT_EQ(t, atomic_read(&dst->__refcnt), 0);

    // The lock-holder's form on a fresh route.
    struct dst_entry *e = made[nmade++] = new_entry(dev, 1);
    sk_setup_caps(sk, e);
    e->obsolete = DST_OBSOLETE_FORCE_CHK;
    sk->sk_tx_queue_mapping = 2;
    KT_EXPECT(t, __sk_dst_check(sk, 1) == nullptr);
    KT_EXPECT_EQ(t, sk->sk_tx_queue_mapping, -1);
    KT_EXPECT_EQ(t, atomic_read(&e->__refcnt), 0);

    // The routes' owner (a protocol's table) lets them go: nobody holds
    // them, so they go at once and the device can leave.
    for (int i = 0; i < nmade; i++)
        dst_free(made[i]);
    KT_EXPECT_EQ(t, destroyed_now(), d + nmade);
    kfree(sk);
    testeth_destroy(dev);
}

} // namespace

KTEST_SUITE(dst, KTEST_CASE(allocation_respects_family_limit), KTEST_CASE(garbage_list_and_interval),
            KTEST_CASE(nocache_release_after_grace_period), KTEST_CASE(device_down_moves_entries_to_lo),
            KTEST_CASE(metrics_copy_on_write), KTEST_CASE(socket_route_cache));
