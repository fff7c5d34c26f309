// Tunnel helpers and the IPv4 packet-filter glue.
//
// The tunnel steps are shared by IP-in-IP style drivers (modules outside
// the tree); the filter glue is what a packet filter needs of IPv4:
// transport checksum checks, route lookups, and re-routing a local
// packet whose addresses or mark a filter changed.  The packet-hook
// framework registers the glue as IPv4's family table at boot.
#include <tovix/ip_tunnels.h>

#include <tovix/checksum.h>
#include <tovix/cpumask.h>
#include <tovix/dst.h>
#include <tovix/errno.h>
#include <tovix/inet_sock.h>
#include <tovix/ip.h>
#include <tovix/ip_fib.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/if_link.h>

namespace {

constexpr u16 ETH_P_TEB_PROTO = 0x6558; // transparent Ethernet bridging
constexpr u16 ETH_P_802_2_PROTO = 0x0004;
constexpr u16 ETH_P_802_3_MIN_PROTO = 0x0600;

} // namespace

extern "C" int iptunnel_xmit(struct sock *sk, struct rtable *rt, struct sk_buff *skb, __be32 src,
                             __be32 dst, __u8 proto, __u8 tos, __u8 ttl, __be16 df, bool xnet)
{
    int pkt_len = (int)skb->len - (int)(skb_inner_network_header(skb) - skb->data);
    skb_scrub_packet(skb, xnet);
    skb_clear_hash(skb);
    skb_dst_set(skb, &rt->dst);
    memset(IPCB(skb), 0, sizeof(*IPCB(skb)));

    skb_push(skb, sizeof(struct iphdr));
    skb_reset_network_header(skb);
    struct iphdr *iph = ip_hdr(skb);
    iph->version = 4;
    iph->ihl = sizeof(struct iphdr) >> 2;
    iph->frag_off = df;
    iph->protocol = proto;
    iph->tos = tos;
    iph->daddr = dst;
    iph->saddr = src;
    iph->ttl = ttl;
    int segs = skb_shinfo(skb)->gso_segs ? skb_shinfo(skb)->gso_segs : 1;
    __ip_select_ident(iph, segs);

    int err = ip_local_out_sk(sk, skb);
    if (err > 0 && err != XMIT_RESULT_CONGESTED)
        err = 0; // a drop by the queue: nothing was sent
    if (err < 0)
        return 0;
    return pkt_len;
}

extern "C" int iptunnel_pull_header(struct sk_buff *skb, int hdr_len, __be16 inner_proto)
{
    if (!pskb_may_pull(skb, (unsigned int)hdr_len))
        return -ENOMEM;
    skb_pull_rcsum(skb, (unsigned int)hdr_len);
    if (inner_proto == htons(ETH_P_TEB_PROTO)) {
        if (!pskb_may_pull(skb, ETH_HLEN))
            return -ENOMEM;
        const struct ethhdr *eh = (const struct ethhdr *)skb->data;
        if (ntohs(eh->h_proto) >= ETH_P_802_3_MIN_PROTO)
            skb->protocol = eh->h_proto;
        else
            skb->protocol = htons(ETH_P_802_2_PROTO);
    } else {
        skb->protocol = inner_proto;
    }
    skb->zkct = nullptr;
    skb->zk_bridge = nullptr;
    // The inner packet starts without the outer one's transformations.
    secpath_put(skb->sp);
    skb->sp = nullptr;
    if (!skb->l4_hash)
        skb_clear_hash(skb);
    skb_dst_drop(skb);
    skb->vlan_tci = 0;
    skb->queue_mapping = 0;
    skb->pkt_type = PACKET_HOST;
    return 0;
}

extern "C" struct sk_buff *iptunnel_handle_offloads(struct sk_buff *skb, bool csum_help, int gso_type_mask)
{
    if (!skb->encapsulation) {
        skb->inner_mac_header = skb->mac_header;
        skb->inner_network_header = skb->network_header;
        skb->inner_transport_header = skb->transport_header;
        skb->encapsulation = 1;
    }
    if (skb_is_gso(skb)) {
        int err = skb_unclone(skb, GFP_ATOMIC_CTX);
        if (err) {
            kfree_skb(skb);
            return (struct sk_buff *)ERR_PTR(err);
        }
        skb_shinfo(skb)->gso_type |= (u16)gso_type_mask;
        return skb;
    }
    if (csum_help) {
        skb->encapsulation = 0;
        if (skb->ip_summed == CHECKSUM_PARTIAL) {
            int err = skb_checksum_help(skb);
            if (err) {
                kfree_skb(skb);
                return (struct sk_buff *)ERR_PTR(err);
            }
        } else {
            skb->ip_summed = CHECKSUM_NONE;
        }
    } else if (skb->ip_summed != CHECKSUM_PARTIAL) {
        skb->ip_summed = CHECKSUM_NONE;
    }
    return skb;
}

extern "C" struct rtnl_link_stats64 *ip_tunnel_get_stats64(struct net_device *dev,
                                                           struct rtnl_link_stats64 *tot)
{
    int i;
    for_each_possible_cpu(i) {
        const struct pcpu_sw_netstats *tstats =
            per_cpu_ptr((struct pcpu_sw_netstats *)dev->tstats, (unsigned int)i);
        u64 rx_packets, rx_bytes, tx_packets, tx_bytes;
        unsigned int start;
        do {
            start = read_seqcount_begin(&tstats->syncp);
            rx_packets = tstats->rx_packets;
            tx_packets = tstats->tx_packets;
            rx_bytes = tstats->rx_bytes;
            tx_bytes = tstats->tx_bytes;
        } while (read_seqcount_retry(&tstats->syncp, start));
        tot->rx_packets += rx_packets;
        tot->tx_packets += tx_packets;
        tot->rx_bytes += rx_bytes;
        tot->tx_bytes += tx_bytes;
    }
    tot->multicast = dev->stats.multicast;
    tot->rx_crc_errors = dev->stats.rx_crc_errors;
    tot->rx_fifo_errors = dev->stats.rx_fifo_errors;
    tot->rx_length_errors = dev->stats.rx_length_errors;
    tot->rx_frame_errors = dev->stats.rx_frame_errors;
    tot->rx_errors = dev->stats.rx_errors;
    tot->tx_fifo_errors = dev->stats.tx_fifo_errors;
    tot->tx_carrier_errors = dev->stats.tx_carrier_errors;
    tot->tx_dropped = dev->stats.tx_dropped;
    tot->tx_aborted_errors = dev->stats.tx_aborted_errors;
    tot->tx_errors = dev->stats.tx_errors;
    tot->collisions = dev->stats.collisions;
    return tot;
}

// ---- packet-filter glue

extern "C" __sum16 zk_ip_checksum(struct sk_buff *skb, unsigned int hook, unsigned int dataoff,
                                  u8 protocol)
{
    const struct iphdr *iph = ip_hdr(skb);
    __sum16 csum = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (hook != ZK_INET_LOCAL_IN && hook != ZK_INET_PRE_ROUTING)
            break;
        if ((protocol == 0 && !csum_fold(skb->csum)) ||
            !csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)(skb->len - dataoff),
                               protocol, skb->csum)) {
            skb->ip_summed = CHECKSUM_UNNECESSARY;
            break;
        }
        [[fallthrough]];
    case CHECKSUM_NONE:
        if (protocol == 0)
            skb->csum = 0;
        else
            skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr,
                                           (unsigned short)(skb->len - dataoff), protocol, 0);
        csum = __skb_checksum_complete(skb);
    }
    return csum;
}

extern "C" __sum16 zk_ip_checksum_partial(struct sk_buff *skb, unsigned int hook,
                                          unsigned int dataoff, unsigned int len, u8 protocol)
{
    const struct iphdr *iph = ip_hdr(skb);
    __sum16 csum = 0;
    switch (skb->ip_summed) {
    case CHECKSUM_COMPLETE:
        if (len == skb->len - dataoff)
            return zk_ip_checksum(skb, hook, dataoff, protocol);
        [[fallthrough]];
    case CHECKSUM_NONE:
        skb->csum = csum_tcpudp_nofold(iph->saddr, iph->daddr, (unsigned short)(skb->len - dataoff),
                                       protocol, 0);
        skb->ip_summed = CHECKSUM_NONE;
        csum = __skb_checksum_complete_head(skb, (int)(dataoff + len));
    }
    return csum;
}

extern "C" int zk_ip_route(struct net *net, struct dst_entry **dst, struct flowi *fl, bool)
{
    struct rtable *rt = ip_route_output_key(net, (struct flowi4 *)fl);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    *dst = &rt->dst;
    return 0;
}

extern "C" int ip_route_me_harder(struct sk_buff *skb, unsigned int addr_type)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    const struct iphdr *iph = ip_hdr(skb);
    if (addr_type == RTN_UNSPEC)
        addr_type = inet_addr_type(net, iph->saddr);
    struct flowi4 fl4;
    memset(&fl4, 0, sizeof(fl4));
    fl4.daddr = iph->daddr;
    fl4.flowi4_tos = RT_TOS(iph->tos);
    fl4.flowi4_oif = skb->sk ? skb->sk->sk_bound_dev_if : 0;
    fl4.flowi4_mark = skb->mark;
    fl4.flowi4_flags = skb->sk ? inet_sk_flowi_flags(skb->sk) : 0;
    fl4.flowi4_iif = 1;
    if (addr_type == RTN_LOCAL || addr_type == RTN_UNICAST) {
        fl4.saddr = iph->saddr;
        fl4.flowi4_flags |= FLOWI_FLAG_ANYSRC;
    }
    struct rtable *rt = ip_route_output_key(net, &fl4);
    if (IS_ERR(rt))
        return (int)PTR_ERR(rt);
    skb_dst_drop(skb);
    skb_dst_set(skb, &rt->dst);
    if (skb_dst(skb)->error)
        return skb_dst(skb)->error;
    // A packet not yet transformed may now fall under an IPsec policy.
    if (!(IPCB(skb)->flags & IPSKB_XFRM_TRANSFORMED) &&
        xfrm_decode_session(skb, flowi4_to_flowi(&fl4), AF_INET) == 0) {
        struct dst_entry *dst = skb_dst(skb);
        skb_dst_set(skb, nullptr);
        dst = xfrm_lookup(net, dst, flowi4_to_flowi(&fl4), skb->sk, 0);
        if (IS_ERR(dst))
            return (int)PTR_ERR(dst);
        skb_dst_set(skb, dst);
    }
    unsigned int hh_len = skb_dst(skb)->dev->hard_header_len;
    if (skb_headroom(skb) < hh_len &&
        pskb_expand_head(skb, (int)(((hh_len - skb_headroom(skb)) + 15) & ~15U), 0, GFP_ATOMIC_CTX))
        return -ENOMEM;
    return 0;
}

// Saves and compares the routing key of a packet queued to user space.
extern "C" void zk_ip_saveroute(const struct sk_buff *skb, struct ip_rt_info *rt_info,
                                unsigned int hook)
{
    if (hook != ZK_INET_LOCAL_OUT)
        return;
    const struct iphdr *iph = ip_hdr(skb);
    rt_info->tos = iph->tos;
    rt_info->daddr = iph->daddr;
    rt_info->saddr = iph->saddr;
    rt_info->mark = skb->mark;
}

extern "C" int zk_ip_reroute(struct sk_buff *skb, const struct ip_rt_info *rt_info,
                             unsigned int hook)
{
    if (hook != ZK_INET_LOCAL_OUT)
        return 0;
    const struct iphdr *iph = ip_hdr(skb);
    if (!(iph->tos == rt_info->tos && skb->mark == rt_info->mark && iph->daddr == rt_info->daddr &&
          iph->saddr == rt_info->saddr))
        return ip_route_me_harder(skb, RTN_UNSPEC);
    return 0;
}
