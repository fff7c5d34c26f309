// The IPv4 side of policy lookups and bundles: the flow key decoded from a
// packet, the route lookups the bundle builder asks for, and the IPv4
// bundle entries' route operations.  Bundle entries of each namespace come
// from that namespace's copy of `xfrm4_dst_ops`, whose garbage threshold
// is the namespace's net.ipv4.xfrm4_gc_thresh.
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/rcupdate.h>
#include <tovix/user_namespace.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysctl.h>
#include <tovix/xfrm.h>
#include <tovix/xfrm_glue.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>

namespace {

// The bytes `want` at `offset` behind the network header, or null when
// the packet is shorter.
const u8 *pull_at(struct sk_buff *skb, int offset, int want)
{
    const int start = (int)(skb_network_header(skb) - skb->data) + offset;
    if (start + want > 0 && !pskb_may_pull(skb, (unsigned int)(start + want)))
        return nullptr;
    return skb_network_header(skb) + offset;
}

constexpr __be16 kGreKeyFlag = 0x2000;
constexpr __be16 kGreCsumFlag = 0x8000;

void _decode_session4(struct sk_buff *skb, struct flowi *fl, int reverse)
{
    const struct iphdr *iph = ip_hdr(skb);
    struct flowi4 *fl4 = &fl->u.ip4;
    const int ihl = iph->ihl * 4;

    memset(fl4, 0, sizeof(*fl4));
    fl4->flowi4_mark = skb->mark;
    fl4->flowi4_oif = reverse ? skb->skb_iif : (skb_dst(skb) ? skb_dst(skb)->dev->ifindex : 0);

    // Only the first piece of a packet carries its transport header; a
    // fragment's key keeps the addresses and the protocol.
    if (!(iph->frag_off & htons(IP_MF | IP_OFFSET))) {
        const u8 *p;
        switch (iph->protocol) {
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_TCP:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
            if ((p = pull_at(skb, ihl, 4)) != nullptr) {
                const __be16 *ports = reinterpret_cast<const __be16 *>(p);
                fl4->fl4_sport = ports[!!reverse];
                fl4->fl4_dport = ports[!reverse];
            }
            break;
        case IPPROTO_ICMP:
            if ((p = pull_at(skb, ihl, 2)) != nullptr) {
                fl4->fl4_icmp_type = p[0];
                fl4->fl4_icmp_code = p[1];
            }
            break;
        case IPPROTO_ESP:
            if ((p = pull_at(skb, ihl, 4)) != nullptr)
                memcpy(&fl4->fl4_ipsec_spi, p, 4);
            break;
        case IPPROTO_AH:
            if ((p = pull_at(skb, ihl, 8)) != nullptr)
                memcpy(&fl4->fl4_ipsec_spi, p + 4, 4);
            break;
        case IPPROTO_COMP:
            if ((p = pull_at(skb, ihl, 4)) != nullptr) {
                __be16 cpi;
                memcpy(&cpi, p + 2, 2);
                fl4->fl4_ipsec_spi = htonl(ntohs(cpi));
            }
            break;
        case IPPROTO_GRE:
            if ((p = pull_at(skb, ihl, 4)) != nullptr) {
                __be16 flags;
                memcpy(&flags, p, 2);
                const int at = ihl + ((flags & htons(kGreCsumFlag)) ? 8 : 4);
                if ((flags & htons(kGreKeyFlag)) && (p = pull_at(skb, at, 4)) != nullptr)
                    memcpy(&fl4->fl4_gre_key, p, 4);
            }
            break;
        default:
            fl4->fl4_ipsec_spi = 0;
            break;
        }
    }
    // The header may have moved while pulling.
    iph = ip_hdr(skb);
    fl4->flowi4_proto = iph->protocol;
    fl4->daddr = reverse ? iph->saddr : iph->daddr;
    fl4->saddr = reverse ? iph->daddr : iph->saddr;
    fl4->flowi4_tos = iph->tos;
}

} // namespace

namespace {

struct dst_entry *xfrm4_dst_route(struct net *net, struct flowi4 *fl4, int tos, const xfrm_address_t *saddr,
                                  const xfrm_address_t *daddr)
{
    memset(fl4, 0, sizeof(*fl4));
    fl4->daddr = daddr->a4;
    fl4->flowi4_tos = (u8)tos;
    if (saddr)
        fl4->saddr = saddr->a4;
    struct rtable *rt = __ip_route_output_key(net, fl4);
    if (IS_ERR(rt))
        return static_cast<struct dst_entry *>(ERR_PTR(PTR_ERR(rt)));
    return &rt->dst;
}

struct dst_entry *xfrm4_dst_lookup(struct net *net, int tos, const xfrm_address_t *saddr,
                                   const xfrm_address_t *daddr)
{
    struct flowi4 fl4;
    return xfrm4_dst_route(net, &fl4, tos, saddr, daddr);
}

int xfrm4_get_saddr(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr)
{
    struct flowi4 fl4;
    struct dst_entry *dst = xfrm4_dst_route(net, &fl4, 0, nullptr, daddr);
    if (IS_ERR(dst))
        return -EHOSTUNREACH;
    saddr->a4 = fl4.saddr;
    dst_release(dst);
    return 0;
}

int xfrm4_get_tos(const struct flowi *fl) { return fl->u.ip4.flowi4_tos & IPTOS_RT_MASK; }

int xfrm4_init_path(struct xfrm_dst *, struct dst_entry *, int) { return 0; }

int xfrm4_fill_dst(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl)
{
    const struct rtable *rt = reinterpret_cast<const struct rtable *>(xdst->route);
    struct rtable *xrt = &xdst->u.rt;

    xrt->rt_iif = fl->u.ip4.flowi4_iif;
    xdst->u.dst.dev = dev;
    dev_hold(dev);
    xrt->rt_is_input = rt->rt_is_input;
    xrt->rt_flags = rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST | RTCF_LOCAL);
    xrt->rt_type = rt->rt_type;
    xrt->rt_gateway = rt->rt_gateway;
    xrt->rt_uses_gateway = rt->rt_uses_gateway;
    xrt->rt_pmtu = rt->rt_pmtu;
    INIT_LIST_HEAD(&xrt->rt_uncached);
    return 0;
}

void xfrm4_update_pmtu(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb, u32 mtu)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->update_pmtu(path, sk, skb, mtu);
}

void xfrm4_redirect(struct dst_entry *dst, struct sock *sk, struct sk_buff *skb)
{
    struct dst_entry *path = reinterpret_cast<struct xfrm_dst *>(dst)->route;
    path->ops->redirect(path, sk, skb);
}

void xfrm4_dst_destroy(struct dst_entry *dst)
{
    dst_destroy_metrics_generic(dst);
    xfrm_dst_release(reinterpret_cast<struct xfrm_dst *>(dst));
}

void xfrm4_dst_ifdown(struct dst_entry *dst, struct net_device *dev, int unregister)
{
    if (unregister)
        xfrm_dst_ifdown(dst, dev);
}

int xfrm4_garbage_collect(struct dst_ops *ops);

struct dst_ops xfrm4_dst_ops = {
    .family = AF_INET,
    .protocol = htons(ETH_P_IP),
    .gc_thresh = 32768,
    .gc = xfrm4_garbage_collect,
    .check = nullptr,
    .default_advmss = nullptr,
    .mtu = nullptr,
    .cow_metrics = dst_cow_metrics_generic,
    .destroy = xfrm4_dst_destroy,
    .ifdown = xfrm4_dst_ifdown,
    .negative_advice = nullptr,
    .link_failure = nullptr,
    .update_pmtu = xfrm4_update_pmtu,
    .redirect = xfrm4_redirect,
    .local_out = __ip_local_out,
    .neigh_lookup = nullptr,
    .kmem_cachep = nullptr,
    .pcpuc_entries = {},
};

int xfrm4_garbage_collect(struct dst_ops *ops)
{
    struct net *net = xfrm_dst_ops_net(ops, &xfrm4_dst_ops, AF_INET);
    if (net)
        xfrm_garbage_collect_deferred(net);
    return dst_entries_get_slow(ops) > (int)ops->gc_thresh * 2;
}

struct xfrm_policy_afinfo xfrm4_policy_afinfo = {
    .family = AF_INET,
    .dst_ops = &xfrm4_dst_ops,
    .garbage_collect = nullptr,
    .dst_lookup = xfrm4_dst_lookup,
    .get_saddr = xfrm4_get_saddr,
    .decode_session = _decode_session4,
    .get_tos = xfrm4_get_tos,
    .init_dst = nullptr,
    .init_path = xfrm4_init_path,
    .fill_dst = xfrm4_fill_dst,
    .blackhole_route = ipv4_blackhole_route,
};

int xfrm4_net_id;

int xfrm4_net_init(struct net *net)
{
    // The initial namespace's entry is the template itself.
    struct dst_ops *ops = net_eq(net, &init_net) || !net->xfrm.xfrm4_dst_ops ? &xfrm4_dst_ops : net->xfrm.xfrm4_dst_ops;
    return xfrm_gc_sysctl_register(net, "net/ipv4", "xfrm4_gc_thresh", ops,
                                   static_cast<struct ctl_table_header **>(net_generic(net, xfrm4_net_id)));
}

void xfrm4_net_exit(struct net *net)
{
    xfrm_gc_sysctl_unregister(*static_cast<struct ctl_table_header **>(net_generic(net, xfrm4_net_id)));
}

struct pernet_operations xfrm4_net_ops = {.init = xfrm4_net_init,
                                          .exit = xfrm4_net_exit,
                                          .id = &xfrm4_net_id,
                                          .size = sizeof(struct ctl_table_header *)};

struct xfrm_gc_table {
    struct ctl_table entry[2];
};

} // namespace

struct net *xfrm_dst_ops_net(struct dst_ops *ops, struct dst_ops *tmpl, unsigned short family)
{
    if (ops == tmpl)
        return &init_net;
    struct net *found = nullptr;
    rcu_read_lock();
    struct net *net;
    for_each_net_rcu(net) {
        if ((family == AF_INET ? net->xfrm.xfrm4_dst_ops : net->xfrm.xfrm6_dst_ops) == ops) {
            found = net;
            break;
        }
    }
    rcu_read_unlock();
    return found;
}

void xfrm_dst_release(struct xfrm_dst *xdst)
{
    for (int i = 0; i < xdst->num_pols; i++)
        xfrm_pol_put(xdst->pols[i]);
    dst_release(xdst->route);
    if (xdst->u.dst.xfrm)
        xfrm_state_put(xdst->u.dst.xfrm);
    kfree(xdst->origin);
    xdst->origin = nullptr;
    kfree(xdst->partner);
    xdst->partner = nullptr;
}

int xfrm_gc_sysctl_register(struct net *net, const char *path, const char *name, struct dst_ops *ops,
                            struct ctl_table_header **hdr)
{
    auto *table = static_cast<struct xfrm_gc_table *>(kzalloc(sizeof(struct xfrm_gc_table), GFP_KERNEL_CTX));
    if (!table)
        return -ENOMEM;
    table->entry[0].procname = name;
    table->entry[0].data = &ops->gc_thresh;
    table->entry[0].maxlen = sizeof(int);
    table->entry[0].mode = 0644;
    table->entry[0].proc_handler = proc_dointvec;
    // Namespaces of unprivileged user namespaces see none of it.
    if (net->user_ns != &init_user_ns)
        table->entry[0].procname = nullptr;
    *hdr = register_net_sysctl(net, path, table->entry);
    if (!*hdr) {
        kfree(table);
        return -ENOMEM;
    }
    return 0;
}

void xfrm_gc_sysctl_unregister(struct ctl_table_header *hdr)
{
    struct ctl_table *table = hdr->ctl_table_arg;
    unregister_net_sysctl_table(hdr);
    kfree(table);
}

extern "C" {

void xfrm4_init(void)
{
    dst_entries_init(&xfrm4_dst_ops);
    xfrm4_state_init();
    xfrm_policy_register_afinfo(&xfrm4_policy_afinfo);
    xfrm4_protocol_init();
    register_pernet_subsys(&xfrm4_net_ops);
}

void xfrm_init(void)
{
    register_pernet_subsys(&xfrm_net_ops);
    secpath_cache_init();
}

} // extern "C"
