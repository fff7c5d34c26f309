// IPv4 receive and local delivery: header checks and counters, input
// routing, options, reassembly for local packets, raw sockets and the
// transport handler of the header's protocol, and the router-alert chain.
//
// Runs in packet context on any CPU with no lock of its own; the protocol
// table and the router-alert chain are read under RCU.  Receive and local
// delivery pass the packet-hook points (skipped inline while no hook is
// registered), and local delivery the inbound IPsec policy check of each
// protocol that does not check for itself.
// Every failure frees the packet as dropped; the only error this file
// answers with is the protocol unreachable of a packet nobody took.
#include <tovix/icmp.h>
#include <tovix/inet_ecn.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/net_utils.h>
#include <tovix/xfrm.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/raw.h>
#include <tovix/rcupdate.h>
#include <tovix/route.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/icmp.h>
#include <uapi/tovix/rtnetlink.h>

int sysctl_ip_early_demux = 1;
struct ip_ra_chain *ip_ra_chain;
DEFINE_SPINLOCK(ip_ra_lock);

struct packet_type ip_packet_type = {
    .type = cpu_to_be16(0x0800),
    .dev = nullptr,
    .func = ip_rcv,
    .id_match = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

namespace {

// Hands a packet (data at the network header) to one raw socket.
void ra_deliver(struct sock *sk, struct sk_buff *skb)
{
    ipv4_pktinfo_prepare(sk, skb);
    raw_rcv_skb(sk, skb);
}

// Inlined where the packet-hook gate lets the packet straight through;
// the hooks' continuation is the out-of-line copy.
__always_inline int ip_local_deliver_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb->dev);

    __skb_pull(skb, skb_network_header_len(skb));

    rcu_read_lock();
    int protocol = ip_hdr(skb)->protocol;
    for (;;) {
        bool raw = raw_local_deliver(skb, protocol);
        const struct net_protocol *ipprot = rcu_dereference(inet_protos[protocol]);
        if (ipprot) {
            if (!ipprot->no_policy) {
                if (!xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    kfree_skb(skb);
                    break;
                }
            }
            int ret = ipprot->handler(skb);
            if (ret < 0) {
                // Decapsulated: deliver again as the inner protocol.
                protocol = -ret;
                continue;
            }
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
            break;
        }
        if (raw) {
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
            consume_skb(skb);
            break;
        }
        if (xfrm4_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
            IP_INC_STATS_BH(net, IPSTATS_MIB_INUNKNOWNPROTOS);
            icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
        }
        kfree_skb(skb);
        break;
    }
    rcu_read_unlock();
    return 0;
}

int ip_rcv_options(struct sk_buff *skb)
{
    struct net_device *dev = skb->dev;

    // The options are rewritten in place: the header must be ours.
    if (skb_cow(skb, skb_headroom(skb))) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INDISCARDS);
        return -1;
    }
    const struct iphdr *iph = ip_hdr(skb);
    struct ip_options *opt = &IPCB(skb)->opt;
    opt->optlen = (unsigned char)(iph->ihl * 4 - sizeof(struct iphdr));

    if (ip_options_compile(dev_net(dev), opt, skb)) {
        IP_INC_STATS_BH(dev_net(dev), IPSTATS_MIB_INHDRERRORS);
        return -1;
    }

    if (opt->srr) {
        struct in_device *in_dev = __in_dev_get_rcu(dev);
        if (in_dev && !IN_DEV_SOURCE_ROUTE(in_dev)) {
            if (IN_DEV_LOG_MARTIANS(in_dev) && net_ratelimit())
                pr_info("IPv4: source route option %pI4 -> %pI4\n", &iph->saddr, &iph->daddr);
            return -1;
        }
        if (ip_options_rcv_srr(skb))
            return -1;
    }
    return 0;
}

// Inlined where the packet-hook gate lets the packet straight through;
// the hooks' continuation is the out-of-line copy.
__always_inline int ip_rcv_finish(struct sk_buff *skb)
{
    const struct iphdr *iph = ip_hdr(skb);

    if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        const struct net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
        if (ipprot && ipprot->early_demux) {
            ipprot->early_demux(skb);
            iph = ip_hdr(skb); // the callback may have moved the head
        }
    }

    if (!skb_dst(skb)) {
        int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);
        if (err) {
            if (err == -EXDEV)
                NET_INC_STATS_BH(dev_net(skb->dev), TOVIX_MIB_IPRPFILTER);
            kfree_skb(skb);
            return RX_RESULT_DROP;
        }
    }

    struct rtable *rt = skb_rtable(skb);
    if (rt->dst.tclassid && ip_rt_acct) {
        struct ip_rt_acct *st = this_cpu_ptr(ip_rt_acct);
        u32 idx = rt->dst.tclassid;
        st[idx & 0xFF].o_packets++;
        st[idx & 0xFF].o_bytes += skb->len;
        st[(idx >> 16) & 0xFF].i_packets++;
        st[(idx >> 16) & 0xFF].i_bytes += skb->len;
    }

    if (iph->ihl > 5 && ip_rcv_options(skb)) {
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }

    if (rt->rt_type == RTN_MULTICAST)
        IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INMCASTPKTS, IPSTATS_MIB_INMCASTOCTETS, skb->len);
    else if (rt->rt_type == RTN_BROADCAST)
        IP_UPD_PO_STATS_BH(dev_net(rt->dst.dev), IPSTATS_MIB_INBCASTPKTS, IPSTATS_MIB_INBCASTOCTETS, skb->len);

    return dst_input(skb);
}

void inhdr_error(struct net *net, struct sk_buff *skb)
{
    IP_INC_STATS_BH(net, IPSTATS_MIB_INHDRERRORS);
    kfree_skb(skb);
}

} // namespace

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    struct net *net = dev_net(dev);

    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }

    IP_UPD_PO_STATS_BH(net, IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS, skb->len);

    skb = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (!skb) {
        IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
        return RX_RESULT_DROP;
    }

    if (!pskb_may_pull(skb, sizeof(struct iphdr))) {
        inhdr_error(net, skb);
        return RX_RESULT_DROP;
    }
    const struct iphdr *iph = ip_hdr(skb);
    if (iph->ihl < 5 || iph->version != 4) {
        inhdr_error(net, skb);
        return RX_RESULT_DROP;
    }

    unsigned int segs = skb_shinfo(skb)->gso_segs;
    IP_ADD_STATS_BH(net, IPSTATS_MIB_NOECTPKTS + (iph->tos & INET_ECN_MASK), segs ? segs : 1);

    if (!pskb_may_pull(skb, iph->ihl * 4)) {
        inhdr_error(net, skb);
        return RX_RESULT_DROP;
    }
    iph = ip_hdr(skb);
    if (ip_fast_csum(iph, iph->ihl)) {
        IP_INC_STATS_BH(net, IPSTATS_MIB_CSUMERRORS);
        inhdr_error(net, skb);
        return RX_RESULT_DROP;
    }

    unsigned int len = be16_to_cpu(iph->tot_len);
    if (skb->len < len) {
        IP_INC_STATS_BH(net, IPSTATS_MIB_INTRUNCATEDPKTS);
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }
    if (len < iph->ihl * 4u) {
        inhdr_error(net, skb);
        return RX_RESULT_DROP;
    }

    // Link-layer padding goes; a full-packet checksum no longer matches.
    if (skb->len > len) {
        if (pskb_trim(skb, len)) {
            IP_INC_STATS_BH(net, IPSTATS_MIB_INDISCARDS);
            kfree_skb(skb);
            return RX_RESULT_DROP;
        }
        if (skb->ip_summed == CHECKSUM_COMPLETE)
            skb->ip_summed = CHECKSUM_NONE;
    }

    skb->transport_header = (u16)(skb->network_header + iph->ihl * 4);
    memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));

    skb_orphan(skb);

    return ZK_HOOK(ZKPROTO_IPV4, ZK_INET_PRE_ROUTING, skb, dev, nullptr, ip_rcv_finish);
}

int ip_local_deliver(struct sk_buff *skb)
{
    if (ip_is_fragment(ip_hdr(skb))) {
        if (ip_defrag(skb, IP_DEFRAG_LOCAL_DELIVER))
            return 0;
    }
    return ZK_HOOK(ZKPROTO_IPV4, ZK_INET_LOCAL_IN, skb, skb->dev, nullptr, ip_local_deliver_finish);
}

int ip_call_ra_chain(struct sk_buff *skb)
{
    u8 protocol = ip_hdr(skb)->protocol;
    struct sock *last = nullptr;
    struct net_device *dev = skb->dev;

    for (struct ip_ra_chain *ra = rcu_dereference(ip_ra_chain); ra; ra = rcu_dereference(ra->next)) {
        struct sock *sk = ra->sk;
        if (!sk || inet_sk(sk)->inet_num != protocol)
            continue;
        if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dev->ifindex)
            continue;
        if (sock_net(sk) != dev_net(dev))
            continue;
        if (ip_is_fragment(ip_hdr(skb))) {
            if (ip_defrag(skb, IP_DEFRAG_CALL_RA_CHAIN))
                return 1;
        }
        if (last) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
            if (skb2)
                ra_deliver(last, skb2);
        }
        last = sk;
    }
    if (last) {
        ra_deliver(last, skb);
        return 1;
    }
    return 0;
}
