// IPv6's part of the packet-hook framework: the family table (transport
// checksum checks, route lookups, the route key of a queued packet and
// re-routing on reinjection), ip6_route_me_harder for local packets a hook
// changed, and the small operations table outside code tests local
// addresses through.
//
// Everything here runs in the context of the packet it is handed (process
// or softirq) and keeps no state of its own beyond the constant strict
// socket the framework's strict lookups go through.
#include <tovix/zarkle.h>

#include <tovix/addrconf.h>
#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/flow.h>
#include <tovix/gfp.h>
#include <tovix/inet_sock.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_sock.h>
#include <tovix/net_namespace.h>
#include <tovix/net_utils.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/sock.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/socket.h>

namespace {

// The saved key of a packet queued at local output.
struct ip6_rt_info {
    struct in6_addr daddr;
    struct in6_addr saddr;
    u32 mark;
};

// Bound to interface 1: a lookup on its behalf honours the flow's output
// interface strictly.  Never a real socket: only the lookup reads it.
struct inet_sock strict_sk;

constinit const struct zk_ipv6_ops ipv6_ops = {
    .chk_addr = ipv6_chk_addr,
};

// The pseudo-header sum minus the bytes before the data offset.
__wsum seed_sum(const struct sk_buff *skb, unsigned int dataoff, u8 protocol)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    __wsum hsum = skb_checksum(skb, 0, (int)dataoff, 0);
    return ~csum_unfold(csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
                                        csum_sub(0, hsum)));
}

__sum16 zk_ip6_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff, u8 protocol)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (hook != ZK_INET_PRE_ROUTING && hook != ZK_INET_LOCAL_IN)
            return 0;
        if (!csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len - dataoff, protocol,
                             csum_sub(skb->csum, skb_checksum(skb, 0, (int)dataoff, 0)))) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            return 0;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = seed_sum(skb, dataoff, protocol);
        return __skb_checksum_complete(skb);
    default: // verified, or left to the hardware on output
        return 0;
    }
}

__sum16 zk_ip6_checksum_partial(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                unsigned int len, u8 protocol)
{
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return zk_ip6_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = seed_sum(skb, dataoff, protocol);
        skb->ip_summed = CHECKSUM_NONE;
        return __skb_checksum_complete_head(skb, (int)(dataoff + len));
    default:
        return 0;
    }
}

int zk_ip6_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool strict)
{
    const struct sock *sk = strict ? &strict_sk.sk : nullptr;
    struct dst_entry *result = ip6_route_output(net, sk, &fl->u.ip6);
    int err = result->error;
    if (err)
        dst_release(result);
    else
        *dst = result;
    return err;
}

void zk_ip6_saveroute(const struct sk_buff *skb, struct zk_queue_entry *entry)
{
    if (entry->hook != ZK_INET_LOCAL_OUT)
        return;
    auto *rt_info = static_cast<struct ip6_rt_info *>(zk_queue_entry_reroute(entry));
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    rt_info->daddr = iph->daddr;
    rt_info->saddr = iph->saddr;
    rt_info->mark = skb->mark;
}

int zk_ip6_reroute(struct sk_buff *skb, const struct zk_queue_entry *entry)
{
    if (entry->hook != ZK_INET_LOCAL_OUT)
        return 0;
    auto *rt_info = static_cast<const struct ip6_rt_info *>(zk_queue_entry_reroute(entry));
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    if (!ipv6_addr_equal(&iph->daddr, &rt_info->daddr) ||
        !ipv6_addr_equal(&iph->saddr, &rt_info->saddr) || skb->mark != rt_info->mark)
        return ip6_route_me_harder(skb);
    return 0;
}

constinit const struct zk_afinfo zk_ip6_afinfo = {
    .family = AF_INET6,
    .checksum = zk_ip6_checksum,
    .checksum_partial = zk_ip6_checksum_partial,
    .route = zk_ip6_route,
    .saveroute = zk_ip6_saveroute,
    .reroute = zk_ip6_reroute,
    .route_key_size = sizeof(struct ip6_rt_info),
};

} // namespace

extern "C" {

int ip6_route_me_harder(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    const struct ipv6hdr *iph = ipv6_hdr(skb);
    struct flowi6 fl6 = {};
    fl6.flowi6_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl6.flowi6_mark = skb->mark;
    fl6.daddr = iph->daddr;
    fl6.saddr = iph->saddr;

    struct dst_entry *dst = ip6_route_output(net, skb->sk, &fl6);
    int err = dst->error;
    if (err) {
        IP6_INC_STATS(net, ip6_dst_idev(dst), IPSTATS_MIB_OUTNOROUTES);
        if (net_ratelimit())
            pr_debug("ip6_route_me_harder: No more route.\n");
        dst_release(dst);
        return err;
    }
    skb_dst_drop(skb);
    skb_dst_set(skb, dst);

    if (!(IP6CB(skb)->flags & IP6SKB_XFRM_TRANSFORMED) &&
        net->xfrm.policy_count[XFRM_POLICY_OUT]) {
        struct flowi fl;
        if (__xfrm_decode_session(skb, &fl, AF_INET6, 0) == 0) {
            // The lookup takes the packet's reference to the route.
            struct dst_entry *orig = dst;
            skb_dst_set(skb, nullptr);
            dst = xfrm_lookup(net, orig, &fl, skb->sk, 0);
            if (IS_ERR(dst)) {
                if (PTR_ERR(dst) == -EREMOTE) // the one error that leaves it to us
                    dst_release(orig);
                return (int)PTR_ERR(dst);
            }
            skb_dst_set(skb, dst);
        }
    }

    unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)((hh_len - skb_headroom(skb) + 15) & ~15U), 0, GFP_ATOMIC_CTX))
        return -ENOMEM;
    return 0;
}
EXPORT_SYMBOL(ip6_route_me_harder);

int ipv6_zarkle_init(void)
{
    strict_sk.sk.sk_bound_dev_if = 1;
    RCU_INIT_POINTER(zk_ipv6_ops, &ipv6_ops);
    return zk_register_afinfo(&zk_ip6_afinfo);
}

void ipv6_zarkle_fini(void)
{
    RCU_INIT_POINTER(zk_ipv6_ops, nullptr);
    zk_unregister_afinfo(&zk_ip6_afinfo);
}

} // extern "C"
