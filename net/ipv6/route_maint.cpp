// IPv6 route maintenance: packet-too-big reports, redirect entry points,
// route-information options and default routers learned from router
// advertisements, and the cleaner passes run when devices, their MTU,
// addresses or neighbours change.
//
// Entry points run under the RTNL (configuration events) or in the
// receive soft interrupt (reports); tree changes take the tables' write
// locks inside ip6_ins_rt, ip6_del_rt and the cleaner passes.
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_fib_rules.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/icmpv6.h>
#include <tovix/ndisc.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>

namespace {

constexpr u32 RT6_INFINITY_LIFE = 0xFFFFFFFF;
constexpr unsigned long RT6_MAX_LIFE_SECS = 8589934; // seconds that still fit the tick count

// The route-information option of router advertisements.
struct route_info {
    u8 type;
    u8 length; // units of 8 bytes
    u8 prefix_len;
    u8 flags; // preference in bits 3-4
    __be32 lifetime;
    u8 prefix[16];
};

void rt6_do_update_pmtu(struct dst_entry *dst, struct sk_buff *skb, __be32 mtu)
{
    dst->ops->update_pmtu(dst, nullptr, skb, ntohl(mtu));
}

struct rt6_info *rt6_get_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
                                    const struct in6_addr *gwaddr, int ifindex)
{
    struct fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *rt = nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, prefix, prefixlen, nullptr, 0);
    if (fn) {
        for (rt = fn->leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
            if (rt->dst.dev->ifindex != ifindex)
                continue;
            if ((rt->rt6i_flags & (RTF_ROUTEINFO | RTF_GATEWAY)) != (RTF_ROUTEINFO | RTF_GATEWAY))
                continue;
            if (!ipv6_addr_equal(&rt->rt6i_gateway, gwaddr))
                continue;
            dst_hold(&rt->dst);
            break;
        }
    }
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct rt6_info *rt6_add_route_info(struct net *net, const struct in6_addr *prefix, int prefixlen,
                                    const struct in6_addr *gwaddr, int ifindex, unsigned int pref)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_USER;
    cfg.fc_ifindex = ifindex;
    cfg.fc_dst_len = prefixlen;
    cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_ROUTEINFO | RTF_UP | RTF_PREF(pref);
    cfg.fc_nlinfo.nl_net = net;
    cfg.fc_dst = *prefix;
    cfg.fc_gateway = *gwaddr;
    // A /0 from a route-information option is a default router too.
    if (!prefixlen)
        cfg.fc_flags |= RTF_DEFAULT;
    ip6_route_add(&cfg);
    return rt6_get_route_info(net, prefix, prefixlen, gwaddr, ifindex);
}

int fib6_ifdown(struct rt6_info *rt, void *arg)
{
    const auto *adn = (const struct arg_dev_net *)arg;
    if ((rt->dst.dev == adn->dev || !adn->dev) && rt != adn->net->ipv6.ip6_null_entry)
        return -1;
    return 0;
}

int rt6_mtu_change_route(struct rt6_info *rt, void *p_arg)
{
    auto *arg = (struct rt6_mtu_change_arg *)p_arg;
    struct inet6_dev *idev = __in6_dev_get(arg->dev);
    if (!idev)
        return 0;
    // A decrease applies to every route through the device; an increase
    // only where the device was the path's bottleneck.
    if (rt->dst.dev == arg->dev && !dst_metric_locked(&rt->dst, RTAX_MTU) &&
        (dst_mtu(&rt->dst) >= arg->mtu ||
         (dst_mtu(&rt->dst) < arg->mtu && dst_mtu(&rt->dst) == (unsigned int)idev->cnf.mtu6)))
        dst_metric_set(&rt->dst, RTAX_MTU, arg->mtu);
    return 0;
}

struct prefsrc_arg {
    struct net_device *dev;
    struct net *net;
    struct in6_addr *addr;
};

int fib6_remove_prefsrc(struct rt6_info *rt, void *arg)
{
    auto *a = (struct prefsrc_arg *)arg;
    if ((rt->dst.dev == a->dev || !a->dev) && rt != a->net->ipv6.ip6_null_entry &&
        ipv6_addr_equal(a->addr, &rt->rt6i_prefsrc.addr))
        rt->rt6i_prefsrc.plen = 0;
    return 0;
}

int fib6_clean_tohost(struct rt6_info *rt, void *arg)
{
    const auto *gateway = (const struct in6_addr *)arg;
    constexpr u32 dflt = RTF_DEFAULT | RTF_GATEWAY | RTF_ADDRCONF;
    constexpr u32 clone = RTF_CACHE | RTF_GATEWAY;
    if ((((rt->rt6i_flags & dflt) == dflt) || ((rt->rt6i_flags & clone) == clone)) &&
        ipv6_addr_equal(gateway, &rt->rt6i_gateway))
        return -1;
    return 0;
}

} // namespace

extern "C" {

// Here rather than with the other lookups: it reads the socket's IPv6
// state, whose header cannot share a file with the address header yet.
struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6)
{
    int flags = 0;
    fl6->flowi6_iif = 1; // loopback
    if ((sk && sk->sk_bound_dev_if) || rt6_need_strict(&fl6->daddr))
        flags |= RT6_LOOKUP_F_IFACE;
    if (!ipv6_addr_any(&fl6->saddr)) {
        flags |= RT6_LOOKUP_F_HAS_SADDR;
    } else if (sk) {
        struct ipv6_pinfo *np = inet6_sk(sk);
        if (np)
            flags |= np->srcprefs << 3;
    }
    return fib6_rule_lookup(net, fl6, flags, ip6_pol_route_output);
}

void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark)
{
    const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark ? mark : (net->ipv6.fwmark_reflect ? skb->mark : 0);
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);

    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    if (!dst->error)
        rt6_do_update_pmtu(dst, skb, mtu);
    dst_release(dst);
}

void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu)
{
    ip6_update_pmtu(skb, sock_net(sk), mtu, sk->sk_bound_dev_if, sk->sk_mark);
}

void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
    // The data starts at the redirected packet's own header.
    const struct ipv6hdr *iph = (const struct ipv6hdr *)skb->data;
    struct flowi6 fl6 = {};
    fl6.flowi6_iif = 1; // loopback
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;
    fl6.flowlabel = ip6_flowinfo(iph);
    struct dst_entry *dst = ip6_route_redirect(net, &fl6, &ipv6_hdr(skb)->saddr);
    dst->ops->redirect(dst, nullptr, skb);
    dst_release(dst);
}

void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark)
{
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    const auto *msg = (const struct rd_msg *)icmp6_hdr(skb);
    struct flowi6 fl6 = {};
    fl6.flowi6_iif = 1;
    fl6.flowi6_oif = oif;
    fl6.flowi6_mark = mark;
    fl6.daddr = msg->dest;
    fl6.saddr = iph->daddr;
    struct dst_entry *dst = ip6_route_redirect(net, &fl6, &iph->saddr);
    dst->ops->redirect(dst, nullptr, skb);
    dst_release(dst);
}

void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk)
{
    ip6_redirect(skb, sock_net(sk), sk->sk_bound_dev_if, sk->sk_mark);
}

int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr)
{
    struct net *net = dev_net(dev);
    auto *rinfo = (struct route_info *)opt;

    if (len < 8)
        return -EINVAL;
    if (rinfo->length > 3)
        return -EINVAL;
    if (rinfo->prefix_len > 128)
        return -EINVAL;
    if (rinfo->prefix_len > 64 && rinfo->length < 2)
        return -EINVAL;
    if (rinfo->prefix_len > 0 && rinfo->length < 1)
        return -EINVAL;
    unsigned int pref = (rinfo->flags >> 3) & 3;
    if (pref == ICMPV6_ROUTER_PREF_INVALID)
        return -EINVAL;

    u32 lifetime_secs = ntohl(rinfo->lifetime);
    unsigned long lifetime = 0;
    if (lifetime_secs != RT6_INFINITY_LIFE)
        lifetime = (lifetime_secs > RT6_MAX_LIFE_SECS ? RT6_MAX_LIFE_SECS : lifetime_secs) * HZ;

    struct in6_addr prefix_buf{};
    const struct in6_addr *prefix;
    if (rinfo->length == 3) {
        prefix = (const struct in6_addr *)rinfo->prefix;
    } else {
        // Only the bytes the option carries; the rest stays zero.
        struct in6_addr given{};
        memcpy(&given, rinfo->prefix, rinfo->length == 2 ? 8 : 0);
        ipv6_addr_prefix(&prefix_buf, &given, rinfo->prefix_len);
        prefix = &prefix_buf;
    }

    struct rt6_info *rt;
    if (rinfo->prefix_len == 0)
        rt = rt6_get_dflt_router(gwaddr, dev);
    else
        rt = rt6_get_route_info(net, prefix, rinfo->prefix_len, gwaddr, dev->ifindex);

    if (rt && !lifetime_secs) {
        ip6_del_rt(rt);
        rt = nullptr;
    }
    if (!rt && lifetime_secs)
        rt = rt6_add_route_info(net, prefix, rinfo->prefix_len, gwaddr, dev->ifindex, pref);
    else if (rt)
        rt->rt6i_flags = RTF_ROUTEINFO | (rt->rt6i_flags & ~RTF_PREF_MASK) | RTF_PREF(pref);

    if (rt) {
        if (lifetime_secs == RT6_INFINITY_LIFE)
            rt6_clean_expires(rt);
        else
            rt6_set_expires(rt, jiffies + lifetime);
        ip6_rt_put(rt);
    }
    return 0;
}

struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev)
{
    struct fib6_table *table = fib6_get_table(dev_net(dev), RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    struct rt6_info *rt;
    read_lock_bh(&table->tb6_lock);
    for (rt = table->tb6_root.leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
        if (dev == rt->dst.dev && (rt->rt6i_flags & (RTF_ADDRCONF | RTF_DEFAULT)) == (RTF_ADDRCONF | RTF_DEFAULT) &&
            ipv6_addr_equal(&rt->rt6i_gateway, addr))
            break;
    }
    if (rt)
        dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev, unsigned int pref)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = IP6_RT_PRIO_USER;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_flags = RTF_GATEWAY | RTF_ADDRCONF | RTF_DEFAULT | RTF_UP | RTF_EXPIRES | RTF_PREF(pref);
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    cfg.fc_gateway = *gwaddr;
    ip6_route_add(&cfg);
    return rt6_get_dflt_router(gwaddr, dev);
}

void rt6_purge_dflt_routers(struct net *net)
{
    struct fib6_table *table = fib6_get_table(net, RT6_TABLE_MAIN);
    if (!table)
        return;
restart:
    read_lock_bh(&table->tb6_lock);
    for (struct rt6_info *rt = table->tb6_root.leaf; rt; rt = (struct rt6_info *)rt->dst.rt6_next) {
        if ((rt->rt6i_flags & (RTF_DEFAULT | RTF_ADDRCONF)) &&
            (!rt->rt6i_idev || rt->rt6i_idev->cnf.accept_ra != 2)) {
            dst_hold(&rt->dst);
            read_unlock_bh(&table->tb6_lock);
            ip6_del_rt(rt);
            goto restart;
        }
    }
    read_unlock_bh(&table->tb6_lock);
}

void rt6_ifdown(struct net *net, struct net_device *dev)
{
    struct arg_dev_net adn = {dev, net};
    fib6_clean_all(net, fib6_ifdown, &adn);
    icmp6_clean_all(fib6_ifdown, &adn);
}

void rt6_mtu_change(struct net_device *dev, unsigned int mtu)
{
    struct rt6_mtu_change_arg arg = {dev, mtu};
    fib6_clean_all(dev_net(dev), rt6_mtu_change_route, &arg);
}

void rt6_remove_prefsrc(struct inet6_ifaddr *ifp)
{
    struct net *net = dev_net(ifp->idev->dev);
    struct prefsrc_arg adni = {ifp->idev->dev, net, &ifp->addr};
    fib6_clean_all(net, fib6_remove_prefsrc, &adni);
}

void rt6_clean_tohost(struct net *net, const struct in6_addr *gateway)
{
    fib6_clean_all(net, fib6_clean_tohost, (void *)gateway);
}

} // extern "C"
