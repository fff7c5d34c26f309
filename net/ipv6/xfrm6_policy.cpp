// The IPv6 side of policy lookups and bundles: the flow key decoded from a
// packet by walking its extension headers, the route lookups the bundle
// builder asks for, and the IPv6 bundle entries' route operations, each
// namespace on its own copy of `xfrm6_dst_ops`.
#include <tovix/addrconf.h>
#include <tovix/dst.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>

namespace {

void _decode_session6(struct sk_buff *skb, struct flowi *fl, int reverse)
{
    struct flowi6 *fl6 = &fl->u.ip6;
    const int nh_start = (int)(skb_network_header(skb) - skb->data);
    // The receive path names the byte that holds the next header and has
    // the transport header at that header; a packet being sent starts
    // from the fixed header.
    const int nhoff = IP6CB(skb)->nhoff;
    u8 nexthdr = skb_network_header(skb)[nhoff ? nhoff : (int)offsetof(struct ipv6hdr, nexthdr)];
    int offset = nhoff ? (int)skb_network_header_len(skb) : (int)sizeof(struct ipv6hdr);
    bool after_frag = false;

    memset(fl6, 0, sizeof(*fl6));
    fl6->flowi6_mark = skb->mark;
    fl6->flowi6_oif = reverse ? skb->skb_iif : (skb_dst(skb) ? skb_dst(skb)->dev->ifindex : 0);
    {
        const struct ipv6hdr *hdr = ipv6_hdr(skb);
        fl6->daddr = reverse ? hdr->saddr : hdr->daddr;
        fl6->saddr = reverse ? hdr->daddr : hdr->saddr;
    }

    // One byte past each header's start must be there to read its length.
    while (nh_start + offset + 1 < 0 || pskb_may_pull(skb, (unsigned int)(nh_start + offset + 1))) {
        const u8 *p = skb_network_header(skb) + offset;
        switch (nexthdr) {
        case NEXTHDR_FRAGMENT:
            after_frag = true;
            [[fallthrough]];
        case NEXTHDR_ROUTING:
        case NEXTHDR_HOP:
        case NEXTHDR_DEST:
            offset += nexthdr == NEXTHDR_FRAGMENT ? 8 : (p[1] + 1) * 8;
            nexthdr = p[0];
            continue;
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_TCP:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
            if (!after_frag && pskb_may_pull(skb, (unsigned int)(nh_start + offset + 4))) {
                const __be16 *ports = reinterpret_cast<const __be16 *>(skb_network_header(skb) + offset);
                fl6->fl6_sport = ports[!!reverse];
                fl6->fl6_dport = ports[!reverse];
            }
            break;
        case IPPROTO_ICMPV6:
            if (!after_frag && pskb_may_pull(skb, (unsigned int)(nh_start + offset + 2))) {
                p = skb_network_header(skb) + offset;
                fl6->fl6_icmp_type = p[0];
                fl6->fl6_icmp_code = p[1];
            }
            break;
        case IPPROTO_MH:
            if (!after_frag && pskb_may_pull(skb, (unsigned int)(nh_start + offset + 3)))
                fl6->fl6_mh_type = skb_network_header(skb)[offset + 2];
            break;
        default:
            // ESP, AH and IPcomp included: no SPI is taken over IPv6.
            fl6->fl6_ipsec_spi = 0;
            break;
        }
        break;
    }
    fl6->flowi6_proto = nexthdr;
}

} // namespace

namespace {

struct dst_entry *xfrm6_dst_lookup(struct net *net, int, const xfrm_address_t *saddr, const xfrm_address_t *daddr)
{
    struct flowi6 fl6 = {};
    fl6.daddr = daddr->in6;
    if (saddr)
        fl6.saddr = saddr->in6;
    struct dst_entry *dst = ip6_route_output(net, nullptr, &fl6);
    const int err = dst->error;
    if (err) {
        dst_release(dst);
        return static_cast<struct dst_entry *>(ERR_PTR(err));
    }
    return dst;
}

int xfrm6_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
    struct dst_entry *dst = xfrm6_dst_lookup(net, 0, nullptr, daddr);
    if (IS_ERR(dst))
        return -EHOSTUNREACH;
    struct inet6_dev *idev = ip6_dst_idev(dst);
    ipv6_dev_get_saddr(dev_net(idev->dev), idev->dev, &daddr->in6, 0, &saddr->in6);
    dst_release(dst);
    return 0;
}

int xfrm6_get_tos(const struct flowi *) { return 0; }

void xfrm6_init_dst(struct net *net, struct xfrm_dst *xdst) { rt6_init_peer(&xdst->u.rt6, net->ipv6.peers); }

int xfrm6_init_path(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len)
{
    if (dst->ops->family == AF_INET6) {
        const struct rt6_info *rt = dst_rt6_info(dst);
        if (rt->rt6i_node)
            path->path_cookie = rt->rt6i_node->fn_sernum;
    }
    path->u.rt6.rt6i_nfheader_len = (unsigned short)nfheader_len;
    return 0;
}

int xfrm6_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *)
{
    struct rt6_info *rt = dst_rt6_info(xdst->route);
    struct rt6_info *xrt = &xdst->u.rt6;

    xdst->u.dst.dev = dev;
    dev_hold(dev);
    xrt->rt6i_idev = in6_dev_get(dev);
    if (!xrt->rt6i_idev) {
        dev_put(dev);
        return -ENODEV;
    }
    // The plain route's peer moves over to the bundle entry.
    xrt->_rt6i_peer = rt->_rt6i_peer;
    if (rt6_peer_ptr(rt))
        rt6_init_peer(rt, nullptr);
    xrt->rt6i_flags = rt->rt6i_flags & (RTF_ANYCAST | RTF_LOCAL);
    xrt->rt6i_metric = rt->rt6i_metric;
    xrt->rt6i_node = rt->rt6i_node;
    if (rt->rt6i_node)
        xdst->route_cookie = rt->rt6i_node->fn_sernum;
    xrt->rt6i_gateway = rt->rt6i_gateway;
    xrt->rt6i_dst = rt->rt6i_dst;
    xrt->rt6i_src = rt->rt6i_src;
    return 0;
}

void xfrm6_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm6_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->redirect(path, sk, skb);
}

void xfrm6_dst_destroy(struct dst_entry *dst)
{
    auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
    if (xdst->u.rt6.rt6i_idev)
        in6_dev_put(xdst->u.rt6.rt6i_idev);
    dst_destroy_metrics_generic(dst);
    if (struct inet_peer *peer = rt6_peer_ptr(&xdst->u.rt6))
        inet_putpeer(peer);
    xfrm_dst_release(xdst);
}

void xfrm6_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (!unregister)
        return;
    auto *xdst = reinterpret_cast<struct xfrm_dst *>(dst);
    if (xdst->u.rt6.rt6i_idev && xdst->u.rt6.rt6i_idev->dev == dev) {
        struct inet6_dev *loopback_idev = in6_dev_get(dev_net(dev)->loopback_dev);
        BUG_ON(!loopback_idev);
        do {
            in6_dev_put(xdst->u.rt6.rt6i_idev);
            xdst->u.rt6.rt6i_idev = loopback_idev;
            in6_dev_hold(loopback_idev);
            xdst = reinterpret_cast<struct xfrm_dst *>(xdst->u.dst.child);
        } while (xdst && xdst->u.dst.xfrm);
        __in6_dev_put(loopback_idev);
    }
    xfrm_dst_ifdown(dst, dev);
}

int xfrm6_garbage_collect(struct dst_ops *ops);

struct dst_ops xfrm6_dst_ops = {
    .family = AF_INET6,
    .protocol = htons(ETH_P_IPV6),
    .gc_thresh = 32768,
    .gc = xfrm6_garbage_collect,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm6_dst_destroy,
    .ifdown = xfrm6_dst_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm6_update_pmtu,
    .redirect = xfrm6_redirect,
    .local_out = __ip6_local_out,
    .neigh_lookup = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

int xfrm6_garbage_collect(struct dst_ops *ops)
{
    struct net *net = xfrm_dst_ops_net(ops, &xfrm6_dst_ops, AF_INET6);
    if (net)
        xfrm_garbage_collect_deferred(net);
    return dst_entries_get_fast(ops) > (int)ops->gc_thresh * 2;
}

struct xfrm_policy_afinfo xfrm6_policy_afinfo = {
    .family = AF_INET6,
    .dst_ops = &xfrm6_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm6_dst_lookup,
    .get_saddr = xfrm6_get_saddr,
    .decode_session = _decode_session6,
    .get_tos = xfrm6_get_tos,
    .init_dst = xfrm6_init_dst,
    .init_path = xfrm6_init_path,
    .fill_dst = xfrm6_fill_dst,
    .blackhole_route = ip6_blackhole_route,
};

int xfrm6_net_id;

int xfrm6_net_init(struct net *net)
{
    struct dst_ops *ops = net_eq(net, &init_net) || !net->xfrm.xfrm6_dst_ops ? &xfrm6_dst_ops : net->xfrm.xfrm6_dst_ops;
    return xfrm_gc_sysctl_register(net, "net/ipv6", "xfrm6_gc_thresh", ops,
                                   static_cast<struct ctl_table_header **>(net_generic(net, xfrm6_net_id)));
}

void xfrm6_net_exit(struct net *net)
{
    xfrm_gc_sysctl_unregister(*static_cast<struct ctl_table_header **>(net_generic(net, xfrm6_net_id)));
}

struct pernet_operations xfrm6_net_ops = {.init = xfrm6_net_init,
                                          .exit = xfrm6_net_exit,
                                          .id = &xfrm6_net_id,
                                          .size = sizeof(struct ctl_table_header *)};

} // namespace

extern "C" {

int xfrm6_init(void)
{
    int ret = dst_entries_init(&xfrm6_dst_ops);
    if (ret)
        return ret;
    ret = xfrm_policy_register_afinfo(&xfrm6_policy_afinfo);
    if (ret)
        goto out_counter;
    ret = xfrm6_state_init();
    if (ret)
        goto out_policy;
    ret = xfrm6_protocol_init();
    if (ret)
        goto out_state;
    register_pernet_subsys(&xfrm6_net_ops);
    return 0;

out_state:
    xfrm6_state_fini();
out_policy:
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
out_counter:
    dst_entries_destroy(&xfrm6_dst_ops);
    return ret;
}

void xfrm6_fini(void)
{
    unregister_pernet_subsys(&xfrm6_net_ops);
    xfrm6_protocol_fini();
    xfrm_policy_unregister_afinfo(&xfrm6_policy_afinfo);
    xfrm6_state_fini();
    dst_entries_destroy(&xfrm6_dst_ops);
}

} // extern "C"
