// IPv6 output routing, run in the kernel by "ktest=bench_route6" (part of
// `make bench`, under -icount shift=0): ip6_route_output to a destination
// whose per-destination clone is already in the tree, through the policy
// rules, against the floor of the same run, the IPv4 output route lookup
// to a local address on lo.  Both hand back a held route that the loop
// releases.
#include "kernel_bench.h"

#include <tovix/flow.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>

namespace {

using bench::per_op;
using bench::report;

void output_route_to_cached_clone(ktest *t)
{
    struct net *net = &init_net;
    struct net_device *lo = net->loopback_dev;
    struct fib6_table *tb = fib6_get_table(net, RT6_TABLE_MAIN);
    KT_EXPECT(t, lo && tb);
    if (!lo || !tb)
        return;

    // 2001:db8:6::/64 on lo: a route without gateway, so the first lookup
    // clones a /128 for the destination and the timed ones find it.
    struct rt6_info *rt = ip6_dst_alloc(net, lo, 0, tb);
    KT_EXPECT(t, rt != nullptr);
    if (!rt)
        return;
    rt->dst.input = dst_discard;
    rt->dst.output = dst_discard_sk;
    rt->rt6i_dst.addr.s6_addr32[0] = htonl(0x20010db8);
    rt->rt6i_dst.addr.s6_addr32[1] = htonl(0x00060000);
    rt->rt6i_dst.plen = 64;
    rt->rt6i_flags = RTF_UP;
    rt->rt6i_metric = 1024;
    rt->rt6i_table = tb;
    rt->rt6i_idev = in6_dev_get(lo);
    dst_hold(&rt->dst);
    KT_EXPECT_EQ(t, ip6_ins_rt(rt), 0);

    struct flowi6 fl6 = {};
    fl6.daddr = rt->rt6i_dst.addr;
    fl6.daddr.s6_addr[15] = 1;
    struct dst_entry *first = ip6_route_output(net, nullptr, &fl6);
    KT_EXPECT(t, !first->error && (((struct rt6_info *)first)->rt6i_flags & RTF_CACHE));
    dst_release(first);

    bool failed = false;
    unsigned long floor = per_op([&] {
        struct flowi4 fl4 = {};
        fl4.daddr = htonl(0x7f000001);
        struct rtable *rt4 = ip_route_output_key(net, &fl4);
        if (IS_ERR(rt4)) {
            failed = true;
            return;
        }
        ip_rt_put(rt4);
    }, "ip4_route_output");
    unsigned long ticks = per_op([&] {
        struct flowi6 f = {};
        f.daddr = fl6.daddr;
        struct dst_entry *dst = ip6_route_output(net, nullptr, &f);
        if (dst->error || dst != first)
            failed = true;
        dst_release(dst);
    }, "route6_output");
    KT_EXPECT(t, !failed);
    report("ip6_route_output to a cached clone", "route6_output", ticks, floor);

    ip6_del_rt(rt);
}

} // namespace

KTEST_SUITE(bench_route6, KTEST_CASE(output_route_to_cached_clone));
