// IPv6 receive: the fixed header's checks and counters, input routing,
// local delivery over the next-header chain (raw sockets and the handler
// of each header), and multicast input.
//
// Runs in packet context on any CPU without a lock of its own; the device
// records and the next-header table are read under RCU.  Receive and local
// delivery pass the packet-hook points (skipped inline while no hook is
// registered), and every header not exempt from policy the inbound IPsec
// policy check.
// Every failure frees the packet as dropped and is silent but for its
// counter; the one answer sent from here is the parameter problem for a
// next header nobody takes.
#include <tovix/checksum.h>
#include <tovix/icmpv6.h>
#include <tovix/if_inet6.h>
#include <tovix/ip.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/mroute6.h>
#include <tovix/addrconf.h>
#include <tovix/rawv6.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/zarkle.h>
#include <tovix/xfrm.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_packet.h>

namespace {

struct inet6_dev *route_idev(struct sk_buff *skb) { return dst_rt6_info(skb_dst(skb))->rt6i_idev; }

int ip6_input_finish(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    struct inet6_dev *idev;

    rcu_read_lock();
    for (;;) {
        idev = route_idev(skb);
        if (!pskb_pull(skb, (unsigned int)skb_transport_offset(skb)))
            goto discard;
        const unsigned int nhoff = IP6CB(skb)->nhoff;
        const int nexthdr = skb_network_header(skb)[nhoff];

        const bool raw = raw6_local_deliver(skb, nexthdr);
        const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[nexthdr]);
        if (!ipprot) {
            if (raw) {
                IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
                consume_skb(skb);
            } else {
                if (xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb)) {
                    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
                    icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff);
                }
                kfree_skb(skb);
            }
            break;
        }

        if (ipprot->flags & INET6_PROTO_FINAL) {
            // The transport sees a sum over its own bytes only.
            if (skb->ip_summed == CHECKSUM_COMPLETE)
                skb->csum = csum_sub(skb->csum,
                                     csum_partial(skb_network_header(skb), (int)skb_network_header_len(skb), 0));
            const struct ipv6hdr *hdr = ipv6_hdr(skb);
            // The buffer starts at the transport header by now: that is
            // where an MLD message's type is read.
            if (ipv6_addr_is_multicast(&hdr->daddr) && !ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, &hdr->saddr) &&
                !ipv6_is_mld(skb, nexthdr, skb_transport_offset(skb)))
                goto discard;
        }

        if (!(ipprot->flags & INET6_PROTO_NOPOLICY) && !xfrm6_policy_check(nullptr, XFRM_POLICY_IN, skb))
            goto discard;

        const int ret = ipprot->handler(skb);
        if (ret > 0)
            continue; // the handler recorded the next header
        if (ret == 0)
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
        break;
    }
    rcu_read_unlock();
    return 0;

discard:
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
    rcu_read_unlock();
    kfree_skb(skb);
    return 0;
}

} // namespace

struct packet_type ipv6_packet_type = {
    .type = cpu_to_be16(0x86DD),
    .dev = nullptr,
    .func = ipv6_rcv,
    .id_match = nullptr,
    .af_packet_priv = nullptr,
    .list = {},
};

int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *, struct net_device *)
{
    struct net *net = dev_net(skb->dev);

    if (skb->pkt_type == PACKET_OTHERHOST) {
        kfree_skb(skb);
        return RX_RESULT_DROP;
    }

    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(skb->dev);
    IP6_UPD_PO_STATS_BH(net, idev, IPSTATS_MIB_INPKTS, IPSTATS_MIB_INOCTETS, skb->len);

    skb = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (!skb || !idev || idev->cnf.disable_ipv6) {
        IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
        rcu_read_unlock();
        if (skb)
            kfree_skb(skb);
        return RX_RESULT_DROP;
    }

    memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
    // A re-injected packet keeps the interface it first came in on.
    IP6CB(skb)->iif = skb_dst(skb) ? route_idev(skb)->dev->ifindex : dev->ifindex;

    const struct ipv6hdr *hdr;
    if (!pskb_may_pull(skb, sizeof(*hdr)))
        goto err;
    hdr = ipv6_hdr(skb);
    if (hdr->version != 6)
        goto err;

    {
        unsigned int segs = skb_shinfo(skb)->gso_segs;
        IP6_ADD_STATS_BH(net, idev, IPSTATS_MIB_NOECTPKTS + (ipv6_get_dsfield(hdr) & 0x3), segs ? segs : 1);
    }

    // ::1 and interface-local groups never come from a wire.
    if ((ipv6_addr_loopback(&hdr->daddr) ||
         (ipv6_addr_is_multicast(&hdr->daddr) && IPV6_ADDR_MC_SCOPE(&hdr->daddr) == IPV6_ADDR_SCOPE_NODELOCAL &&
          skb->pkt_type != PACKET_LOOPBACK)) &&
        !(dev->flags & IFF_LOOPBACK))
        goto err;
    if (ipv6_addr_is_multicast(&hdr->daddr) && IPV6_ADDR_MC_SCOPE(&hdr->daddr) == 0)
        goto err;
    if (ipv6_addr_is_multicast(&hdr->saddr))
        goto err;

    skb->transport_header = (u16)(skb->network_header + sizeof(*hdr));
    IP6CB(skb)->nhoff = __builtin_offsetof(struct ipv6hdr, nexthdr);

    {
        const unsigned int pkt_len = ntohs(hdr->payload_len);
        // A zero length with hop-by-hop options is the jumbo option's.
        if (pkt_len || hdr->nexthdr != NEXTHDR_HOP) {
            if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
                IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
                goto drop;
            }
            if (skb->len > pkt_len + sizeof(struct ipv6hdr)) {
                if (pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr)))
                    goto err;
                if (skb->ip_summed == CHECKSUM_COMPLETE)
                    skb->ip_summed = CHECKSUM_NONE;
            }
            hdr = ipv6_hdr(skb);
        }
    }

    if (hdr->nexthdr == NEXTHDR_HOP) {
        if (ipv6_parse_hopopts(skb) < 0) {
            IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
            rcu_read_unlock();
            return RX_RESULT_DROP;
        }
    }

    rcu_read_unlock();
    skb_orphan(skb);
    return ZK_HOOK(ZKPROTO_IPV6, ZK_INET_PRE_ROUTING, skb, dev, nullptr, ip6_rcv_finish);

err:
    IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
    rcu_read_unlock();
    kfree_skb(skb);
    return RX_RESULT_DROP;
}

int ip6_rcv_finish(struct sk_buff *skb)
{
    if (sysctl_ip_early_demux && !skb_dst(skb) && !skb->sk) {
        rcu_read_lock();
        const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[ipv6_hdr(skb)->nexthdr]);
        if (ipprot && ipprot->early_demux)
            ipprot->early_demux(skb);
        rcu_read_unlock();
    }
    if (!skb_dst(skb))
        ip6_route_input(skb);
    return dst_input(skb);
}

int ip6_input(struct sk_buff *skb)
{
    return ZK_HOOK(ZKPROTO_IPV6, ZK_INET_LOCAL_IN, skb, skb->dev, nullptr, ip6_input_finish);
}

bool ipv6_is_mld(struct sk_buff *skb, int nexthdr, int offset)
{
    if (nexthdr != IPPROTO_ICMPV6)
        return false;
    struct icmp6hdr buf;
    const struct icmp6hdr *h = static_cast<const struct icmp6hdr *>(skb_header_pointer(skb, offset, sizeof(buf), &buf));
    if (!h)
        return false;
    switch (h->icmp6_type) {
    case ICMPV6_MGM_QUERY:
    case ICMPV6_MGM_REPORT:
    case ICMPV6_MGM_REDUCTION:
    case ICMPV6_MLD2_REPORT:
        return true;
    default:
        return false;
    }
}

int ip6_mc_input(struct sk_buff *skb)
{
    struct net *net = dev_net(skb_dst(skb)->dev);
    IP6_UPD_PO_STATS_BH(net, route_idev(skb), IPSTATS_MIB_INMCASTPKTS, IPSTATS_MIB_INMCASTOCTETS, skb->len);

    const struct ipv6hdr *hdr = ipv6_hdr(skb);
    bool deliver = ipv6_chk_mcast_addr(skb->dev, &hdr->daddr, nullptr);

    // A multicast router sees every group beyond the link, once.
    if (net->ipv6.devconf_all->mc_forwarding && !(ipv6_addr_type(&hdr->daddr) & (IN6T_LOOPBACK | IN6T_LINKLOCAL)) &&
        !(IP6CB(skb)->flags & IP6SKB_FORWARDED)) {
        struct inet6_skb_parm *opt = IP6CB(skb);
        // An MLD router alert is ours only when it carries an MLD message.
        if ((opt->flags & IP6SKB_ROUTERALERT) && opt->ra == 0) {
            deliver = false;
            u8 nexthdr = hdr->nexthdr;
            __be16 frag_off;
            if (!ipv6_ext_hdr(nexthdr))
                goto out;
            int offset = ipv6_skip_exthdr(skb, sizeof(*hdr), &nexthdr, &frag_off);
            if (offset < 0)
                goto out;
            if (!ipv6_is_mld(skb, nexthdr, offset))
                goto out;
            deliver = true;
        }
        if (deliver) {
            struct sk_buff *skb2 = skb_clone(skb, GFP_ATOMIC_CTX);
            if (skb2)
                ip6_mr_input(skb2);
        } else {
            ip6_mr_input(skb);
            return 0;
        }
    }

    if (deliver) {
        ip6_input(skb);
        return 0;
    }
out:
    kfree_skb(skb);
    return 0;
}
