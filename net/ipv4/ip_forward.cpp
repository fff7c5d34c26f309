// IPv4 forwarding: the input operation of routes towards other hosts.
// Checks that a received datagram may be forwarded, lowers its TTL,
// answers time exceeded and fragmentation needed, sends redirects, sets
// the packet priority from its TOS and hands it to the route's output.
//
// Softirq context, no locks of its own.  The packet passes the forward
// hook point (skipped inline while no hook is registered) and the IPsec
// forward policy, which may route it into a bundle.
#include <tovix/errno.h>
#include <tovix/icmp.h>
#include <tovix/inet_frag.h>
#include <tovix/ip.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/xfrm.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/zarkle.h>

// Queueing priority by TOS bits 1-4: best effort, bulk, interactive,
// interactive bulk.
const u8 ip_tos2prio[16] = {
    0, 0, 0, 0, // TC_PRIO_BESTEFFORT
    2, 2, 2, 2, // TC_PRIO_BULK
    6, 6, 6, 6, // TC_PRIO_INTERACTIVE
    4, 4, 4, 4, // TC_PRIO_INTERACTIVE_BULK
};

namespace {

// Whether the packet is too big for `mtu` with fragmentation forbidden.
bool ip_exceeds_mtu(const struct sk_buff *skb, unsigned int mtu)
{
    if (skb->len <= mtu)
        return false;
    if (!(ip_hdr(skb)->frag_off & htons(IP_DF)) || skb->ignore_df)
        return false;
    // An aggregate goes out as segments: what counts is their size.
    if (skb_is_gso(skb) &&
        skb_gso_transport_seglen(skb) + (unsigned int)(skb_transport_header(skb) - skb_network_header(skb)) <= mtu)
        return false;
    return true;
}

unsigned int ip_forward_mtu(const struct sk_buff *skb)
{
    struct dst_entry *dst = skb_dst(skb);
    struct net *net = dev_net(dst->dev);

    if (net->ipv4.sysctl_ip_fwd_use_pmtu || dst_metric_locked(dst, RTAX_MTU))
        return dst_mtu(dst);
    return dst->dev->mtu < 65535u ? dst->dev->mtu : 65535u;
}

// Inlined where the packet-hook gate lets the packet straight through;
// the hooks' continuation is the out-of-line copy.
__always_inline int ip_forward_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    struct ip_options *opt = &IPCB(skb)->opt;

    IP_INC_STATS_BH(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    IP_ADD_STATS_BH(net, IPSTATS_MIB_OUTOCTETS, skb->len);

    if (unlikely(opt->optlen))
        ip_forward_options(skb);

    return dst_output(skb);
}

int fwd_drop(struct sk_buff *skb)
{
    kfree_skb(skb);
    return RX_RESULT_DROP;
}

} // namespace

int ip_forward(struct sk_buff *skb)
{
    struct iphdr *iph;
    struct rtable *rt;
    struct ip_options *opt = &IPCB(skb)->opt;

    // Only packets addressed to this host's link address are routed on.
    if (skb->pkt_type != PACKET_HOST)
        return fwd_drop(skb);

    // Merged by a receive offload that cannot cut it up again.
    if (unlikely(skb->data_len && skb_shinfo(skb)->gso_size && !skb_shinfo(skb)->gso_type)) {
        __skb_warn_lro_forwarding(skb);
        return fwd_drop(skb);
    }

    if (!xfrm4_policy_check(nullptr, XFRM_POLICY_FWD, skb))
        return fwd_drop(skb);

    // A router-alert socket may take the packet instead.
    if (IPCB(skb)->opt.router_alert && ip_call_ra_chain(skb))
        return RX_RESULT_SUCCESS;

    // The header is about to change: a sum over the whole packet would
    // no longer hold.
    if (skb->ip_summed == SKB_CSUM_COMPLETE)
        skb->ip_summed = SKB_CSUM_NONE;

    if (ip_hdr(skb)->ttl <= 1) {
        IP_INC_STATS_BH(dev_net(skb_dst(skb)->dev), IPSTATS_MIB_INHDRERRORS);
        icmp_send(skb, ICMP_TIME_EXCEEDED, ICMP_EXC_TTL, 0);
        return fwd_drop(skb);
    }

    if (!xfrm4_route_forward(skb))
        return fwd_drop(skb);

    rt = skb_rtable(skb);

    if (opt->is_strictroute && rt->rt_uses_gateway) {
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_SR_FAILED, 0);
        return fwd_drop(skb);
    }

    IPCB(skb)->flags |= IPSKB_FORWARDED;

    unsigned int mtu = ip_forward_mtu(skb);
    if (ip_exceeds_mtu(skb, mtu)) {
        IP_INC_STATS(dev_net(rt->dst.dev), IPSTATS_MIB_FRAGFAILS);
        icmp_send(skb, ICMP_DEST_UNREACH, ICMP_FRAG_NEEDED, htonl(mtu));
        return fwd_drop(skb);
    }

    // The header is ours to write, with room for the link layer.
    struct net_device *odev = rt->dst.dev;
    unsigned int headroom =
        ((unsigned int)(odev->hard_header_len + odev->needed_headroom) & ~15u) + 16 + rt->dst.header_len;
    if (skb_cow(skb, headroom))
        return fwd_drop(skb);
    iph = ip_hdr(skb);

    ip_decrease_ttl(iph);

    // It leaves through the interface it came in on: tell the sender of
    // the better first hop, unless it chose its route itself.
    if ((rt->rt_flags & RTCF_DOREDIRECT) && !opt->srr && !skb->sp)
        ip_rt_send_redirect(skb);

    skb->priority = (u32)rt_tos2priority(iph->tos);

    return ZK_HOOK(ZKPROTO_IPV4, ZK_INET_FORWARD, skb, skb->dev, rt->dst.dev, ip_forward_finish);
}
