// IPv4 input route resolution: every received packet gets a route that
// delivers it, forwards it, hands it to multicast routing or answers it
// with an error.  Runs under the RCU read lock; cached routes are
// attached to the packet without a reference.
#include "route_internal.h"

#include <tovix/errno.h>
#include <tovix/hexdump.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/inetpeer.h>
#include <tovix/inetpeer_rate.h>
#include <tovix/ip.h>
#include <tovix/mroute.h>
#include <tovix/net_utils.h>
#include <tovix/snmp.h>
#include <uapi/tovix/if_ether.h>

using namespace route_impl;

namespace {

constexpr __be16 ETH_P_IP_BE = htons(0x0800);

void ip_handle_martian_source(struct net_device *dev, struct in_device *in_dev, struct sk_buff *skb, __be32 daddr,
                              __be32 saddr)
{
    RT_CACHE_STAT_INC(in_martian_src);
    if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit()) {
        pr_warn("IPv4: martian source %pI4 from %pI4, on dev %s\n", &daddr, &saddr, dev->name);
        if (dev->hard_header_len && skb_mac_header_was_set(skb))
            print_hex_dump(KERN_WARNING, "ll header: ", DUMP_PREFIX_OFFSET, 16, 1, skb_mac_header(skb),
                           dev->hard_header_len, true);
    }
}

int martian_destination(struct net_device *dev, struct in_device *in_dev, __be32 daddr, __be32 saddr)
{
    RT_CACHE_STAT_INC(in_martian_dst);
    if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
        pr_warn("IPv4: martian destination %pI4 from %pI4, dev %s\n", &daddr, &saddr, dev->name);
    return -EINVAL;
}

int ip_route_input_mc(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev, int our)
{
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    u32 itag = 0;
    if (!in_dev)
        return -EINVAL;
    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr) || skb->protocol != ETH_P_IP_BE)
        return -EINVAL;
    if (ipv4_is_loopback(saddr) && !IN_DEV_ROUTE_LOCALNET(in_dev))
        return -EINVAL;
    if (ipv4_is_zeronet(saddr)) {
        if (!ipv4_is_local_multicast(daddr))
            return -EINVAL;
    } else {
        int err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            return err;
    }

    struct rtable *rth = rt_dst_alloc(dev_net(dev)->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, false);
    if (!rth)
        return -ENOBUFS;
    rth->dst.tclassid = itag;
    rth->dst.output = ip_rt_bug;
    rth->rt_genid = rt_genid_ipv4(dev_net(dev));
    rth->rt_flags = RTCF_MULTICAST;
    rth->rt_type = RTN_MULTICAST;
    rth->rt_is_input = 1;
    if (our) {
        rth->dst.input = ip_local_deliver;
        rth->rt_flags |= RTCF_LOCAL;
    }
    if (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))
        rth->dst.input = ip_mr_input;
    RT_CACHE_STAT_INC(in_slow_mc);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

int __mkroute_input(struct sk_buff *skb, const struct fib_result *res, struct in_device *in_dev, __be32 daddr,
                    __be32 saddr, u32 tos)
{
    struct fib_nh *nh = &FIB_RES_NH(*res);
    struct in_device *out_dev = __in_dev_get_rcu(nh->nh_dev);
    if (!out_dev) {
        if (net_ratelimit())
            pr_crit("IPv4: Bug in ip_route_input_slow(). Please report.\n");
        return -EINVAL;
    }

    u32 itag = 0;
    int err = fib_validate_source(skb, saddr, daddr, (u8)tos, FIB_RES_OIF(*res), in_dev->dev, in_dev, &itag);
    if (err < 0) {
        ip_handle_martian_source(in_dev->dev, in_dev, skb, daddr, saddr);
        return err;
    }

    bool do_cache = res->fi && !itag;
    unsigned int flags = 0;
    if (out_dev == in_dev && err && IN_DEV_TX_REDIRECTS(out_dev) &&
        (IN_DEV_SHARED_MEDIA(out_dev) || inet_addr_onlink(out_dev, saddr, FIB_RES_GW(*res)))) {
        flags |= RTCF_DOREDIRECT;
        do_cache = false;
    }

    if (skb->protocol != ETH_P_IP_BE) {
        // Proxied ARP back out of the link it came from only for a
        // private VLAN.
        if (out_dev == in_dev && IN_DEV_PROXY_ARP_PVLAN(in_dev) == 0)
            return -EINVAL;
    }

    struct fib_nh_exception *fnhe = find_exception(nh, daddr);
    if (do_cache) {
        struct rtable *rth = fnhe ? rcu_dereference(fnhe->fnhe_rth_input) : rcu_dereference(nh->nh_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }

    struct rtable *rth = rt_dst_alloc(out_dev->dev, IN_DEV_CONF_GET(in_dev, NOPOLICY),
                                      IN_DEV_CONF_GET(out_dev, NOXFRM), do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->rt_genid = rt_genid_ipv4(dev_net(rth->dst.dev));
    rth->rt_flags = flags;
    rth->rt_type = res->type;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_tot);
    rth->dst.input = ip_forward;
    rth->dst.output = ip_output;
    rt_set_nexthop(rth, daddr, res, fnhe, res->fi, res->type, itag);
    skb_dst_set(skb, &rth->dst);
    return 0;
}

// The slow path of unicast and broadcast input.
int ip_route_input_slow(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
    struct fib_result res = {};
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    struct flowi4 fl4 = {};
    unsigned int flags = 0;
    u32 itag = 0;
    struct rtable *rth;
    int err = -EINVAL;
    struct net *net = dev_net(dev);
    bool do_cache;

    if (!in_dev)
        return -EINVAL;

    if (ipv4_is_multicast(saddr) || ipv4_is_lbcast(saddr))
        goto martian_source;

    res.fi = nullptr;
    res.table = nullptr;
    if (ipv4_is_lbcast(daddr) || (saddr == 0 && daddr == 0))
        goto brd_input;

    if (ipv4_is_zeronet(saddr))
        goto martian_source;
    if (ipv4_is_zeronet(daddr))
        goto martian_destination;

    if (ipv4_is_loopback(daddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net))
            goto martian_destination;
    } else if (ipv4_is_loopback(saddr)) {
        if (!IN_DEV_NET_ROUTE_LOCALNET(in_dev, net))
            goto martian_source;
    }

    fl4.flowi4_oif = 0;
    fl4.flowi4_iif = dev->ifindex;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = RT_SCOPE_UNIVERSE;
    fl4.daddr = daddr;
    fl4.saddr = saddr;
    err = fib_lookup(net, &fl4, &res);
    if (err != 0) {
        if (!IN_DEV_FORWARD(in_dev))
            err = -EHOSTUNREACH;
        goto no_route;
    }

    if (res.type == RTN_BROADCAST)
        goto brd_input;

    if (res.type == RTN_LOCAL) {
        err = fib_validate_source(skb, saddr, daddr, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
        goto local_input;
    }

    if (!IN_DEV_FORWARD(in_dev)) {
        err = -EHOSTUNREACH;
        goto no_route;
    }
    if (res.type != RTN_UNICAST)
        goto martian_destination;

    if (res.fi && res.fi->fib_nhs > 1)
        fib_select_multipath(&res);
    return __mkroute_input(skb, &res, in_dev, daddr, saddr, tos);

brd_input:
    if (skb->protocol != ETH_P_IP_BE)
        return -EINVAL;
    if (!ipv4_is_zeronet(saddr)) {
        err = fib_validate_source(skb, saddr, 0, tos, 0, dev, in_dev, &itag);
        if (err < 0)
            goto martian_source_keep_err;
    }
    flags |= RTCF_BROADCAST;
    res.type = RTN_BROADCAST;
    RT_CACHE_STAT_INC(in_brd);
    goto local_input;

no_route:
    RT_CACHE_STAT_INC(in_no_route);
    res.type = RTN_UNREACHABLE;
    // An unreachable route never comes from or goes into a nexthop slot,
    // also when the lookup found one and only forwarding is off.
    res.fi = nullptr;
    res.table = nullptr;
    if (err == -ESRCH)
        err = -ENETUNREACH;

local_input:
    do_cache = res.fi && !itag;
    if (do_cache) {
        rth = rcu_dereference(FIB_RES_NH(res).nh_rth_input);
        if (rt_cache_valid(rth)) {
            skb_dst_set_noref(skb, &rth->dst);
            return 0;
        }
    }

    rth = rt_dst_alloc(net->loopback_dev, IN_DEV_CONF_GET(in_dev, NOPOLICY), false, do_cache);
    if (!rth)
        return -ENOBUFS;
    rth->dst.input = ip_local_deliver;
    rth->dst.output = ip_rt_bug;
    rth->dst.tclassid = itag;
    rth->rt_genid = rt_genid_ipv4(net);
    rth->rt_flags = flags | RTCF_LOCAL;
    rth->rt_type = res.type;
    rth->rt_is_input = 1;
    RT_CACHE_STAT_INC(in_slow_tot);
    if (res.type == RTN_UNREACHABLE) {
        rth->dst.input = ip_error;
        rth->dst.error = (short)-err;
        rth->rt_flags &= ~RTCF_LOCAL;
    }
    if (do_cache) {
        if (!rt_cache_route(&FIB_RES_NH(res), rth)) {
            rth->dst.flags |= DST_NOCACHE;
            rt_add_uncached_list(rth);
        }
    }
    skb_dst_set(skb, &rth->dst);
    return 0;

martian_destination:
    return martian_destination(dev, in_dev, daddr, saddr);

martian_source:
    err = -EINVAL;
martian_source_keep_err:
    ip_handle_martian_source(dev, in_dev, skb, daddr, saddr);
    return err;
}

} // namespace

extern "C" int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev)
{
    int res;
    rcu_read_lock();
    if (ipv4_is_multicast(daddr)) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev) {
            int our = ip_check_mc_rcu(in_dev, daddr, saddr, ip_hdr(skb)->protocol);
            if (our || (!ipv4_is_local_multicast(daddr) && IN_DEV_MFORWARD(in_dev))) {
                res = ip_route_input_mc(skb, daddr, saddr, tos, dev, our);
                rcu_read_unlock();
                return res;
            }
        }
        rcu_read_unlock();
        return -EINVAL;
    }
    res = ip_route_input_slow(skb, daddr, saddr, tos, dev);
    rcu_read_unlock();
    return res;
}

extern "C" int ip_error(struct sk_buff *skb)
{
    struct in_device *in_dev = __in_dev_get_rcu(skb->dev);
    struct rtable *rt = skb_rtable(skb);
    struct net *net = dev_net(rt->dst.dev);
    int code;

    if (!in_dev || !IN_DEV_FORWARD(in_dev)) {
        switch (rt->dst.error) {
        case EHOSTUNREACH:
            IP_INC_STATS_BH(net, IPSTATS_MIB_INADDRERRORS);
            break;
        case ENETUNREACH:
            IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
            break;
        }
        goto out;
    }

    switch (rt->dst.error) {
    case EHOSTUNREACH:
        code = ICMP_HOST_UNREACH;
        break;
    case ENETUNREACH:
        code = ICMP_NET_UNREACH;
        IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
        break;
    case EACCES:
        code = ICMP_PKT_FILTERED;
        break;
    default:
        goto out;
    }

    {
        bool send = true;
        struct inet_peer *peer = net->ipv4.peers ? inet_getpeer_v4(net->ipv4.peers, ip_hdr(skb)->saddr, 1) : nullptr;
        if (peer) {
            u32 tokens = __atomic_load_n(&peer->rate_tokens, __ATOMIC_RELAXED);
            unsigned long last = __atomic_load_n(&peer->rate_last, __ATOMIC_RELAXED);
            send = ip_rt_error_tokens_allow(&tokens, &last, jiffies, ip_rt_error_cost, ip_rt_error_burst);
            __atomic_store_n(&peer->rate_last, last, __ATOMIC_RELAXED);
            __atomic_store_n(&peer->rate_tokens, tokens, __ATOMIC_RELAXED);
            inet_putpeer(peer);
        }
        if (send)
            icmp_send(skb, ICMP_DEST_UNREACH, code, 0);
    }
out:
    kfree_skb(skb);
    return 0;
}

extern "C" int ip_rt_bug(struct sock *, struct sk_buff *skb)
{
    // A packet sent through a route made for input: never supposed to
    // happen.  The debug line stays off unless debug messages are built.
    pr_debug("IPv4: %s: %pI4 -> %pI4, %s\n", __func__, &ip_hdr(skb)->saddr, &ip_hdr(skb)->daddr,
             skb->dev ? skb->dev->name : "?");
    kfree_skb(skb);
    WARN_ON(1);
    return 0;
}
