// IPv4 routes: output resolution's refusals and its local shortcut, the
// generation that invalidates every route, input resolution of martian,
// broadcast and unroutable packets on the test Ethernet device, nexthop
// exceptions (path MTU and redirect gateway, reuse of the oldest, the
// exception generation), the MTU of a route, and the peer records.
//
// Nothing here waits for time to pass: expiries are set in the past or
// the future by hand, and counters are summed over every CPU.
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/inetdevice.h>
#include <tovix/inetpeer.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/route.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>

#include "../net/testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d) { return __builtin_bswap32((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// Routing comes up with the IPv4 family; when the image does not start
// the family yet, the suite (a boot suite) brings routing up itself.
void routing_up()
{
    if (!ipv4_dst_ops.kmem_cachep)
        ip_rt_init();
}

struct rt_stat_sum {
    unsigned int in_no_route, in_brd, in_martian_dst, in_martian_src, out_slow_tot;
};

rt_stat_sum rt_stats()
{
    rt_stat_sum s = {};
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct rt_cache_stat *st = rt_cache_stat_cpu(cpu);
        s.in_no_route += st->in_no_route;
        s.in_brd += st->in_brd;
        s.in_martian_dst += st->in_martian_dst;
        s.in_martian_src += st->in_martian_src;
        s.out_slow_tot += st->out_slow_tot;
    }
    return s;
}

struct rtable *output(struct flowi4 *fl4) { return __ip_route_output_key(&init_net, fl4); }

// ---- output

void output_bad_sources(ktest *t)
{
    routing_up();
    const __be32 sources[] = {ip4(255, 255, 255, 255), ip4(224, 1, 2, 3), ip4(0, 1, 2, 3)};
    rt_stat_sum before = rt_stats();
    for (__be32 src : sources) {
        struct flowi4 fl4 = {};
        fl4.saddr = src;
        fl4.daddr = ip4(10, 1, 1, 1);
        struct rtable *rt = output(&fl4);
        KT_EXPECT_EQ(t, PTR_ERR(rt), -EINVAL);
    }
    // Refused before any route was made.
    KT_EXPECT_EQ(t, rt_stats().out_slow_tot, before.out_slow_tot);
}

void output_interface_errors(ktest *t)
{
    routing_up();
    struct flowi4 fl4 = {};
    fl4.daddr = ip4(10, 1, 1, 1);
    fl4.flowi4_oif = 9999;
    KT_EXPECT_EQ(t, PTR_ERR(output(&fl4)), -ENODEV);

    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // Registered but down.
    struct flowi4 fl = {};
    fl.daddr = ip4(10, 1, 1, 1);
    fl.flowi4_oif = dev->ifindex;
    KT_EXPECT_EQ(t, PTR_ERR(output(&fl)), -ENETUNREACH);
    testeth_destroy(dev);
}

// No addresses at all: this host, through the loopback device.
void output_zero_destination(ktest *t)
{
    routing_up();
    struct flowi4 fl4 = {};
    fl4.flowi4_tos = 0x10 | RTO_ONLINK;
    struct rtable *rt = output(&fl4);
    KT_EXPECT(t, !IS_ERR(rt));
    if (IS_ERR(rt))
        return;
    KT_EXPECT_EQ(t, fl4.saddr, ip4(127, 0, 0, 1));
    KT_EXPECT_EQ(t, fl4.daddr, ip4(127, 0, 0, 1));
    KT_EXPECT_EQ(t, fl4.flowi4_oif, 1);
    KT_EXPECT_EQ(t, fl4.flowi4_iif, 1);
    KT_EXPECT_EQ(t, fl4.flowi4_tos, 0x10);
    KT_EXPECT_EQ(t, fl4.flowi4_scope, RT_SCOPE_LINK);
    KT_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
    KT_EXPECT(t, rt->rt_flags & RTCF_LOCAL);
    KT_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
    KT_EXPECT(t, rt->dst.input == ip_local_deliver);
    KT_EXPECT(t, rt_is_output_route(rt));
    // No nexthop slot holds it: uncached, and its gateway is filled.
    KT_EXPECT(t, rt->dst.flags & DST_NOCACHE);
    ip_rt_put(rt);

    // A source given, that need not be local: the destination becomes it.
    struct flowi4 fl = {};
    fl.saddr = ip4(10, 7, 7, 7);
    fl.flowi4_flags = FLOWI_FLAG_ANYSRC;
    rt = output(&fl);
    KT_EXPECT(t, !IS_ERR(rt));
    if (IS_ERR(rt))
        return;
    KT_EXPECT_EQ(t, fl.daddr, ip4(10, 7, 7, 7));
    KT_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
    ip_rt_put(rt);
}

// Bumping the generation makes every existing route fail its check.
void generation_bump_obsoletes(ktest *t)
{
    routing_up();
    struct flowi4 fl4 = {};
    struct rtable *rt = output(&fl4);
    KT_EXPECT(t, !IS_ERR(rt));
    if (IS_ERR(rt))
        return;
    KT_EXPECT_EQ(t, rt->dst.obsolete, DST_OBSOLETE_FORCE_CHK);
    KT_EXPECT(t, dst_check(&rt->dst, 0) == &rt->dst);
    rt_cache_flush(&init_net);
    KT_EXPECT(t, dst_check(&rt->dst, 0) == nullptr);
    // A new lookup makes a new, valid entry.
    struct flowi4 fl = {};
    struct rtable *rt2 = output(&fl);
    KT_EXPECT(t, !IS_ERR(rt2));
    if (!IS_ERR(rt2)) {
        KT_EXPECT(t, rt2 != rt);
        KT_EXPECT(t, dst_check(&rt2->dst, 0) == &rt2->dst);
        ip_rt_put(rt2);
    }
    // A killed route fails too, whatever its generation.
    rt->rt_genid = rt_genid_ipv4(&init_net);
    rt->dst.obsolete = DST_OBSOLETE_KILL;
    KT_EXPECT(t, dst_check(&rt->dst, 0) == nullptr);
    ip_rt_put(rt);
}

// The address classes with lo up (which gives it 127.0.0.1/8).
void addr_type_table(ktest *t)
{
    routing_up();
    struct net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    bool was_up = lo->flags & IFF_UP;
    if (!was_up)
        KT_EXPECT_EQ(t, dev_open(lo), 0);
    rtnl_unlock();
    struct {
        __be32 addr;
        unsigned type;
    } rows[] = {
        {ip4(0, 0, 0, 0), RTN_BROADCAST},         {ip4(127, 0, 0, 1), RTN_LOCAL},
        {ip4(127, 0, 0, 2), RTN_LOCAL},           {ip4(127, 255, 255, 255), RTN_BROADCAST},
        {ip4(224, 0, 0, 1), RTN_MULTICAST},       {ip4(10, 200, 0, 1), RTN_UNICAST},
    };
    for (const auto &r : rows) {
        unsigned type = inet_addr_type(&init_net, r.addr);
        if (type != r.type)
            ktest_fail(t, __FILE__, __LINE__, "%pI4: type %u, not %u", &r.addr, type, r.type);
    }
    // A local destination without a source: the route's preferred source.
    struct flowi4 fl4 = {};
    fl4.daddr = ip4(127, 0, 0, 2);
    struct rtable *rt = output(&fl4);
    KT_EXPECT(t, !IS_ERR(rt));
    if (!IS_ERR(rt)) {
        KT_EXPECT_EQ(t, rt->rt_type, RTN_LOCAL);
        KT_EXPECT_EQ(t, fl4.saddr, ip4(127, 0, 0, 1));
        KT_EXPECT(t, rt->dst.dev == lo);
        // Cached in this CPU's slot of the local route's nexthop: the same
        // entry again until the generation moves.
        struct flowi4 again = {};
        again.daddr = ip4(127, 0, 0, 2);
        preempt_disable();
        struct rtable *rt2 = output(&again);
        preempt_enable();
        KT_EXPECT(t, !IS_ERR(rt2));
        if (!IS_ERR(rt2))
            ip_rt_put(rt2);
        ip_rt_put(rt);
    }
    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
}

// ---- input on the test Ethernet device

struct eth_fixture {
    struct net_device *dev = nullptr;

    bool setup(ktest *t)
    {
        routing_up();
        dev = testeth_create();
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            return false;
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_open(dev), 0);
        bool has_in_dev = __in_dev_get_rtnl(dev) != nullptr;
        rtnl_unlock();
        KT_EXPECT(t, has_in_dev);
        return has_in_dev;
    }

    ~eth_fixture()
    {
        if (dev)
            testeth_destroy(dev);
    }

    struct sk_buff *packet(__be32 saddr, __be32 daddr)
    {
        struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
        if (!skb)
            return nullptr;
        skb_reserve(skb, 64);
        skb_reset_network_header(skb);
        auto *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
        memset(iph, 0, sizeof(*iph));
        iph->version = 4;
        iph->ihl = 5;
        iph->ttl = 64;
        iph->protocol = 17;
        iph->saddr = saddr;
        iph->daddr = daddr;
        skb->protocol = __builtin_bswap16(ETH_P_IP);
        skb->dev = dev;
        return skb;
    }

    int route(__be32 saddr, __be32 daddr, struct sk_buff **out = nullptr)
    {
        struct sk_buff *skb = packet(saddr, daddr);
        if (!skb)
            return -ENOMEM;
        rcu_read_lock();
        int err = ip_route_input_noref(skb, daddr, saddr, 0, dev);
        if (!err)
            skb_dst_force(skb);
        rcu_read_unlock();
        if (out)
            *out = skb;
        else
            kfree_skb(skb);
        return err;
    }
};

void input_martians_counted(ktest *t)
{
    eth_fixture f;
    if (!f.setup(t))
        return;
    struct row {
        const char *what;
        __be32 saddr, daddr;
        int src, dst; // counter increments
    } rows[] = {
        {"from 0.0.0.0 to a unicast", ip4(0, 0, 0, 0), ip4(10, 1, 1, 1), 1, 0},
        {"from a group", ip4(224, 1, 2, 3), ip4(10, 1, 1, 1), 1, 0},
        {"from the limited broadcast", ip4(255, 255, 255, 255), ip4(10, 1, 1, 1), 1, 0},
        {"from 0.1.2.3", ip4(0, 1, 2, 3), ip4(10, 1, 1, 1), 1, 0},
        {"to 0.1.2.3", ip4(10, 0, 0, 2), ip4(0, 1, 2, 3), 0, 1},
        {"to 127.0.0.1 on Ethernet", ip4(10, 0, 0, 2), ip4(127, 0, 0, 1), 0, 1},
        {"from 127.0.0.1 on Ethernet", ip4(127, 0, 0, 1), ip4(10, 1, 1, 1), 1, 0},
    };
    for (const row &r : rows) {
        rt_stat_sum before = rt_stats();
        int err = f.route(r.saddr, r.daddr);
        rt_stat_sum after = rt_stats();
        if (err != -EINVAL)
            ktest_fail(t, __FILE__, __LINE__, "%s: error %d", r.what, err);
        if (after.in_martian_src - before.in_martian_src != (unsigned)r.src ||
            after.in_martian_dst - before.in_martian_dst != (unsigned)r.dst)
            ktest_fail(t, __FILE__, __LINE__, "%s: martian counts %u/%u", r.what,
                       after.in_martian_src - before.in_martian_src, after.in_martian_dst - before.in_martian_dst);
    }
    // A group this host has not joined, without multicast forwarding.
    KT_EXPECT_EQ(t, f.route(ip4(0, 0, 0, 0), ip4(239, 1, 1, 1)), -EINVAL);
}

// A DHCP discover: broadcast, no source validation, delivered here.
void input_broadcast_from_zero(ktest *t)
{
    eth_fixture f;
    if (!f.setup(t))
        return;
    rt_stat_sum before = rt_stats();
    struct sk_buff *skb = nullptr;
    int err = f.route(ip4(0, 0, 0, 0), ip4(255, 255, 255, 255), &skb);
    KT_EXPECT_EQ(t, err, 0);
    if (!err && skb) {
        struct rtable *rt = skb_rtable(skb);
        KT_EXPECT_EQ(t, rt->rt_type, RTN_BROADCAST);
        KT_EXPECT_EQ(t, rt->rt_flags & (RTCF_BROADCAST | RTCF_LOCAL), RTCF_BROADCAST | RTCF_LOCAL);
        KT_EXPECT(t, rt->dst.input == ip_local_deliver);
        KT_EXPECT(t, rt_is_input_route(rt));
        KT_EXPECT_EQ(t, rt_stats().in_brd - before.in_brd, 1u);
    }
    kfree_skb(skb);
}

// For another host, forwarding off: an unreachable route that only
// counts and drops.
void input_not_forwarding_unreachable(ktest *t)
{
    eth_fixture f;
    if (!f.setup(t))
        return;
    rt_stat_sum before = rt_stats();
    struct sk_buff *skb = nullptr;
    int err = f.route(ip4(10, 0, 0, 2), ip4(10, 9, 9, 9), &skb);
    KT_EXPECT_EQ(t, err, 0);
    if (!err && skb) {
        struct rtable *rt = skb_rtable(skb);
        KT_EXPECT_EQ(t, rt->rt_type, RTN_UNREACHABLE);
        KT_EXPECT_EQ(t, rt->dst.error, EHOSTUNREACH);
        KT_EXPECT(t, rt->dst.input == ip_error);
        KT_EXPECT(t, !(rt->rt_flags & RTCF_LOCAL));
        KT_EXPECT(t, rt->dst.dev == init_net.loopback_dev);
        KT_EXPECT_EQ(t, rt_stats().in_no_route - before.in_no_route, 1u);
    }
    kfree_skb(skb);
}

// ---- exceptions on a hand-made nexthop

struct nh_fixture {
    struct fib_info *fi = nullptr;
    u32 metrics[RTAX_MAX] = {};
    struct fib_result res = {};

    bool setup(ktest *t)
    {
        routing_up();
        fi = (struct fib_info *)kzalloc(sizeof(struct fib_info), GFP_KERNEL_CTX);
        KT_EXPECT(t, fi != nullptr);
        if (!fi)
            return false;
        fi->fib_nhs = 1;
        fi->fib_metrics = metrics;
        fi->fib_net = &init_net;
        struct fib_nh *nh = &fi->fib_nh[0];
        nh->nh_dev = init_net.loopback_dev;
        nh->nh_parent = fi;
        nh->nh_scope = RT_SCOPE_HOST;
        nh->nh_pcpu_rth_output = (struct rtable **)__alloc_percpu(sizeof(struct rtable *), sizeof(void *));
        KT_EXPECT(t, nh->nh_pcpu_rth_output != nullptr);
        res.fi = fi;
        res.type = RTN_UNICAST;
        return nh->nh_pcpu_rth_output != nullptr;
    }

    struct fib_nh *nh() { return &fi->fib_nh[0]; }

    // A route to `daddr` bound as output resolution binds it.
    struct rtable *bind(__be32 daddr)
    {
        struct rtable *rt = rt_dst_alloc(init_net.loopback_dev, false, false, true);
        if (!rt)
            return nullptr;
        rt->rt_genid = rt_genid_ipv4(&init_net);
        rt->rt_type = RTN_UNICAST;
        rt_set_nexthop(rt, daddr, &res, find_exception(nh(), daddr), fi, RTN_UNICAST, 0);
        return rt;
    }

    ~nh_fixture()
    {
        if (!fi)
            return;
        free_nh_exceptions(nh());
        rt_fibinfo_free_cpus(nh()->nh_pcpu_rth_output);
        rt_fibinfo_free(&nh()->nh_rth_input);
        // Routes freed above may still wait for a grace period.
        rcu_barrier();
        free_percpu(nh()->nh_pcpu_rth_output);
        kfree(fi);
    }
};

u32 fnhe_bucket_of(__be32 a)
{
    u32 v = (u32)a;
    return (v ^ (v >> 11) ^ (v >> 22)) & (FNHE_HASH_SIZE - 1);
}

void exception_pmtu_and_gateway(ktest *t)
{
    nh_fixture f;
    if (!f.setup(t))
        return;
    const __be32 d = ip4(10, 2, 0, 1), other = ip4(10, 2, 0, 2), gw = ip4(127, 0, 0, 9);
    KT_EXPECT(t, find_exception(f.nh(), d) == nullptr);

    // A route cached in the nexthop's output slot before anything is learned.
    struct rtable *before = f.bind(d);
    KT_EXPECT(t, before != nullptr);
    if (!before)
        return;
    KT_EXPECT(t, !(before->dst.flags & DST_NOCACHE));

    update_or_create_fnhe(f.nh(), d, 0, 1400, jiffies + 1000);
    struct fib_nh_exception *fnhe = find_exception(f.nh(), d);
    KT_EXPECT(t, fnhe != nullptr);
    if (!fnhe) {
        ip_rt_put(before);
        return;
    }
    KT_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1400u);
    KT_EXPECT_EQ(t, fnhe->fnhe_gw, 0u);
    // The cached route is killed so that the next user binds the exception.
    KT_EXPECT_EQ(t, before->dst.obsolete, DST_OBSOLETE_KILL);
    KT_EXPECT(t, dst_check(&before->dst, 0) == nullptr);
    ip_rt_put(before);

    struct rtable *rt = f.bind(d);
    KT_EXPECT(t, rt != nullptr);
    if (rt) {
        KT_EXPECT(t, fnhe->fnhe_rth_output == rt);
        KT_EXPECT_EQ(t, dst_mtu(&rt->dst), 1400u);
        KT_EXPECT_EQ(t, rt->rt_gateway, d); // the destination, for the neighbour
        // A redirect learned later reaches the bound route at once.
        update_or_create_fnhe(f.nh(), d, gw, 0, 0);
        KT_EXPECT_EQ(t, fnhe->fnhe_pmtu, 1400u);
        KT_EXPECT_EQ(t, rt->rt_gateway, gw);
        KT_EXPECT(t, rt->rt_flags & RTCF_REDIRECTED);
        KT_EXPECT_EQ(t, rt->rt_uses_gateway, 1);
        // A socket reporting trouble drops a redirected route.
        dst_hold(&rt->dst);
        KT_EXPECT(t, ipv4_dst_ops.negative_advice(&rt->dst) == nullptr);
        ip_rt_put(rt);
    }
    // Another destination through the same nexthop keeps the device MTU.
    struct rtable *o = f.bind(other);
    KT_EXPECT(t, o != nullptr);
    if (o) {
        KT_EXPECT_EQ(t, dst_mtu(&o->dst), init_net.loopback_dev->mtu < 0xFFFFu ? init_net.loopback_dev->mtu : 0xFFFFu);
        ip_rt_put(o);
    }
}

// An expired path MTU no longer counts; a flushed exception generation
// resets the exception at the next binding.
void exception_ageing(ktest *t)
{
    nh_fixture f;
    if (!f.setup(t))
        return;
    const __be32 d = ip4(10, 3, 0, 1);
    const unsigned int dev_mtu = init_net.loopback_dev->mtu < 0xFFFFu ? init_net.loopback_dev->mtu : 0xFFFFu;
    update_or_create_fnhe(f.nh(), d, 0, 1300, jiffies - 1);
    struct rtable *rt = f.bind(d);
    KT_EXPECT(t, rt != nullptr);
    if (!rt)
        return;
    KT_EXPECT_EQ(t, rt->rt_pmtu, 1300u);
    KT_EXPECT_EQ(t, dst_mtu(&rt->dst), dev_mtu);
    ip_rt_put(rt);

    // Learned again, in the future: counts.
    update_or_create_fnhe(f.nh(), d, ip4(127, 0, 0, 9), 1300, jiffies + 10000);
    rt = f.bind(d);
    KT_EXPECT(t, rt != nullptr);
    if (!rt)
        return;
    KT_EXPECT_EQ(t, dst_mtu(&rt->dst), 1300u);
    ip_rt_put(rt);

    // The route flush bumps the exception generation: the next binding
    // forgets what was learned.
    fnhe_genid_bump(&init_net);
    rt = f.bind(d);
    KT_EXPECT(t, rt != nullptr);
    if (!rt)
        return;
    struct fib_nh_exception *fnhe = find_exception(f.nh(), d);
    KT_EXPECT(t, fnhe != nullptr);
    if (fnhe) {
        KT_EXPECT_EQ(t, fnhe->fnhe_pmtu, 0u);
        KT_EXPECT_EQ(t, fnhe->fnhe_gw, 0u);
    }
    KT_EXPECT_EQ(t, rt->rt_pmtu, 0u);
    KT_EXPECT(t, !(rt->rt_flags & RTCF_REDIRECTED));
    KT_EXPECT_EQ(t, dst_mtu(&rt->dst), dev_mtu);
    ip_rt_put(rt);
}

// More than five exceptions in one bucket: a new destination takes the
// place of the least recently stamped one.
void exception_chain_reuses_oldest(ktest *t)
{
    nh_fixture f;
    if (!f.setup(t))
        return;
    // Seven destinations of one bucket.
    __be32 d[7];
    int n = 0;
    u32 want = fnhe_bucket_of(ip4(10, 4, 0, 1));
    for (u32 i = 1; n < 7 && i < (1u << 20); i++) {
        __be32 a = ip4(10, (u8)(i >> 16), (u8)(i >> 8), (u8)i);
        if (fnhe_bucket_of(a) == want)
            d[n++] = a;
    }
    KT_EXPECT_EQ(t, n, 7);
    if (n != 7)
        return;
    for (int i = 0; i < 6; i++)
        update_or_create_fnhe(f.nh(), d[i], 0, 1000 + i, jiffies + 1000);
    // Stamps by hand: d[2] is the oldest.
    for (int i = 0; i < 6; i++) {
        struct fib_nh_exception *e = find_exception(f.nh(), d[i]);
        KT_EXPECT(t, e != nullptr);
        if (e)
            e->fnhe_stamp = jiffies - (i == 2 ? 500 : 10 + i);
    }
    update_or_create_fnhe(f.nh(), d[6], 0, 1500, jiffies + 1000);
    KT_EXPECT(t, find_exception(f.nh(), d[2]) == nullptr);
    struct fib_nh_exception *e6 = find_exception(f.nh(), d[6]);
    KT_EXPECT(t, e6 != nullptr);
    if (e6)
        KT_EXPECT_EQ(t, e6->fnhe_pmtu, 1500u);
    for (int i = 0; i < 6; i++) {
        if (i != 2)
            KT_EXPECT(t, find_exception(f.nh(), d[i]) != nullptr);
    }
    int chain = 0;
    for (struct fib_nh_exception *e = f.nh()->nh_exceptions[want].chain; e; e = e->fnhe_next)
        chain++;
    KT_EXPECT_EQ(t, chain, 6);
}

// A locked MTU metric of 0 through a gateway: the classic 576.
void mtu_locked_through_gateway(ktest *t)
{
    routing_up();
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    static u32 metrics[RTAX_MAX];
    metrics[RTAX_LOCK - 1] = 1u << RTAX_MTU;
    struct rtable *rt = rt_dst_alloc(dev, false, false, false);
    KT_EXPECT(t, rt != nullptr);
    if (rt) {
        dst_init_metrics(&rt->dst, metrics, true);
        KT_EXPECT_EQ(t, dev->mtu, 1500u);
        KT_EXPECT_EQ(t, dst_mtu(&rt->dst), 1500u);
        rt->rt_uses_gateway = 1;
        KT_EXPECT_EQ(t, dst_mtu(&rt->dst), 576u);
        // A learned PMTU still in force wins over both.
        rt->rt_pmtu = 1000;
        rt->dst.expires = jiffies + 1000;
        KT_EXPECT_EQ(t, dst_mtu(&rt->dst), 1000u);
        ip_rt_put(rt);
    }
    rcu_barrier();
    testeth_destroy(dev);
}

// ---- peers

void peers_tree_and_tokens(ktest *t)
{
    routing_up();
    auto *base = (struct inet_peer_base *)kzalloc(sizeof(struct inet_peer_base), GFP_KERNEL_CTX);
    KT_EXPECT(t, base != nullptr);
    if (!base)
        return;
    inet_peer_base_init(base);
    KT_EXPECT(t, inet_getpeer_v4(base, ip4(10, 0, 0, 1), 0) == nullptr);

    // Enough records, in an order that needs every rotation.
    constexpr int N = 600;
    for (int i = 0; i < N; i++) {
        u32 k = (u32)i * 2654435761u;
        struct inet_peer *p = inet_getpeer_v4(base, ip4(10, (u8)(k >> 16), (u8)(k >> 8), (u8)k), 1);
        KT_EXPECT(t, p != nullptr);
        if (p)
            inet_putpeer(p);
    }
    KT_EXPECT(t, base->total > 0 && base->total <= N);
    int missing = 0;
    for (int i = 0; i < N; i++) {
        u32 k = (u32)i * 2654435761u;
        struct inet_peer *p = inet_getpeer_v4(base, ip4(10, (u8)(k >> 16), (u8)(k >> 8), (u8)k), 0);
        if (!p)
            missing++;
        else
            inet_putpeer(p);
    }
    KT_EXPECT_EQ(t, missing, N - base->total);
    // A balanced tree of this size is far below the depth limit.
    KT_EXPECT(t, base->root->avl_height <= 2 * 10 + 2);

    // The first record's bucket is full: six, then nothing.
    struct inet_peer *p = inet_getpeer_v4(base, ip4(192, 0, 2, 1), 1);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        int allowed = 0;
        for (int i = 0; i < 10; i++)
            allowed += inet_peer_xrlim_allow(p, HZ);
        KT_EXPECT_EQ(t, allowed, 6);
        KT_EXPECT(t, inet_metrics_new(p));
    }

    // Invalidation: lookups make fresh records; the held one stays usable.
    inetpeer_invalidate_tree(base);
    KT_EXPECT_EQ(t, base->total, 0);
    struct inet_peer *q = inet_getpeer_v4(base, ip4(192, 0, 2, 1), 1);
    KT_EXPECT(t, q != nullptr && q != p);
    if (p) {
        KT_EXPECT_EQ(t, p->daddr.addr[0], ip4(192, 0, 2, 1));
        inet_putpeer(p);
    }
    if (q)
        inet_putpeer(q);
    inetpeer_invalidate_tree(base);
    rcu_barrier();
    kfree(base);
}

} // namespace

KTEST_BOOT_SUITE(route, KTEST_CASE(output_bad_sources), KTEST_CASE(output_interface_errors),
                 KTEST_CASE(output_zero_destination), KTEST_CASE(generation_bump_obsoletes), KTEST_CASE(addr_type_table),
                 KTEST_CASE(input_martians_counted), KTEST_CASE(input_broadcast_from_zero),
                 KTEST_CASE(input_not_forwarding_unreachable), KTEST_CASE(exception_pmtu_and_gateway),
                 KTEST_CASE(exception_ageing), KTEST_CASE(exception_chain_reuses_oldest),
                 KTEST_CASE(mtu_locked_through_gateway), KTEST_CASE(peers_tree_and_tokens));
