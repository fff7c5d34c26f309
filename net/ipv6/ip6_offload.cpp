// The IPv6 layer of segmentation (GSO) and receive merging (GRO): each
// callback handles the IPv6 header, steps over the extension headers whose
// offload records say they may be stepped over, and hands the rest to the
// transport's callbacks in `inet6_offloads`.  Also the records of the
// routing and destination-options headers, and IPv6 inside IPv4 (`sit`).
//
// The callbacks run in the caller's context (transmit path or receive
// softirq) and touch only the buffer; registry entries are read under RCU.
#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_frag.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>
#include <tovix/udp6.h>

#include "../ipv4/offload_internal.h"

namespace {

using offload::NAPI_GRO_CB;
using offload::SKB_GSO_CB;
using offload::skb_gro_header;
using offload::skb_gro_len;
using offload::skb_gro_offset;
using offload::skb_gro_postpull_rcsum;
using offload::skb_gro_pull;
using offload::skb_reset_inner_headers;

// `net_offload.flags`: an extension header the walks may step over.
constexpr unsigned int INET6_PROTO_GSO_EXTHDR = 0x1;

constexpr unsigned int GSO_TYPES_KNOWN = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN | SKB_GSO_TCPV6 |
                                         SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP | SKB_GSO_SIT |
                                         SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_MPLS;

const struct net_offload *offload6_of(int proto) { return rcu_dereference(inet6_offloads[proto]); }

// Whether the walks step over `proto`: hop-by-hop always, others when
// their record says so.
bool steps_over(int proto)
{
    if (proto == NEXTHDR_HOP)
        return true;
    const struct net_offload *ops = offload6_of(proto);
    return ops && (ops->flags & INET6_PROTO_GSO_EXTHDR);
}

// Strips the extension headers in front of the transport header; the
// protocol behind them, or -1 when a header cannot be read.
int ipv6_gso_pull_exthdrs(struct sk_buff *skb, int proto)
{
    while (steps_over(proto)) {
        if (unlikely(!pskb_may_pull(skb, 8)))
            return -1;
        const auto *opth = reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data);
        unsigned int len = (opth->hdrlen + 1u) * 8u;
        if (unlikely(!pskb_may_pull(skb, len)))
            return -1;
        opth = reinterpret_cast<const struct ipv6_opt_hdr *>(skb->data);
        proto = opth->nexthdr;
        __skb_pull(skb, len);
    }
    return proto;
}

// The same walk over headers in place: the bytes they take; *proto
// becomes the transport protocol.
int ipv6_exthdrs_len(const struct ipv6hdr *iph, int *proto)
{
    const auto *opth = reinterpret_cast<const struct ipv6_opt_hdr *>(iph);
    int len = 0;

    *proto = iph->nexthdr;
    const u8 *next = reinterpret_cast<const u8 *>(iph + 1);
    while (steps_over(*proto)) {
        opth = reinterpret_cast<const struct ipv6_opt_hdr *>(next);
        int hl = (opth->hdrlen + 1) * 8;
        len += hl;
        *proto = opth->nexthdr;
        next += hl;
    }
    return len;
}

struct packet_offload ipv6_packet_offload;
struct net_offload sit_offload;
struct net_offload rthdr_offload;
struct net_offload dstopt_offload;

} // namespace

extern "C" {

int ipv6_gso_send_check(struct sk_buff *skb)
{
    if (unlikely(!pskb_may_pull(skb, sizeof(struct ipv6hdr))))
        return -EINVAL;
    const struct ipv6hdr *ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));

    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    int proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
    if (proto >= 0) {
        const struct net_offload *ops = offload6_of(proto);
        if (likely(ops && ops->callbacks.gso_send_check)) {
            skb_reset_transport_header(skb);
            err = ops->callbacks.gso_send_check(skb);
        }
    }
    rcu_read_unlock();
    return err;
}

struct sk_buff *ipv6_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    struct ipv6hdr *ipv6h;
    const struct net_offload *ops;
    int proto, nhoff;
    bool encap, udpfrag;
    unsigned int offset = 0;

    if (unlikely(skb_shinfo(skb)->gso_type & ~GSO_TYPES_KNOWN))
        return segs;

    skb_reset_network_header(skb);
    nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(*ipv6h))))
        return segs;

    encap = SKB_GSO_CB(skb)->encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features & netif_skb_features(skb);
    SKB_GSO_CB(skb)->encap_level += (int)sizeof(*ipv6h);

    ipv6h = ipv6_hdr(skb);
    __skb_pull(skb, sizeof(*ipv6h));
    segs = static_cast<struct sk_buff *>(ERR_PTR(-EPROTONOSUPPORT));

    proto = ipv6_gso_pull_exthdrs(skb, ipv6h->nexthdr);
    if (proto < 0)
        return static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));

    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

    rcu_read_lock();
    ops = offload6_of(proto);
    if (likely(ops && ops->callbacks.gso_segment)) {
        skb_reset_transport_header(skb);
        segs = ops->callbacks.gso_segment(skb, features);
    }
    rcu_read_unlock();

    if (IS_ERR_OR_NULL(segs))
        return segs;

    for (struct sk_buff *s = segs; s; s = s->next) {
        ipv6h = reinterpret_cast<struct ipv6hdr *>(skb_mac_header(s) + nhoff);
        ipv6h->payload_len = htons((u16)(s->len - (unsigned int)nhoff - sizeof(*ipv6h)));
        s->network_header = (u16)(reinterpret_cast<u8 *>(ipv6h) - s->head);
        if (udpfrag) {
            // The fragment header follows the unfragmentable part, which
            // UDP's callback left in place.
            u8 *prevhdr;
            int fptr_off = ip6_find_1stfragopt(s, &prevhdr);
            if (fptr_off < 0) {
                kfree_skb_list(segs);
                return static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
            }
            auto *fptr = reinterpret_cast<struct frag_hdr *>(skb_network_header(s) + fptr_off);
            fptr->frag_off = htons((u16)offset);
            if (s->next)
                fptr->frag_off |= htons(IP6_MF);
            offset += (unsigned int)(ntohs(ipv6h->payload_len) - sizeof(struct frag_hdr));
        }
        if (encap)
            skb_reset_inner_headers(s);
    }
    return segs;
}

struct sk_buff **ipv6_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    const struct net_offload *ops;
    struct ipv6hdr *iph;
    unsigned int nlen, hlen, off;
    int flush = 1;
    int proto;

    off = skb_gro_offset(skb);
    hlen = off + sizeof(*iph);
    iph = static_cast<struct ipv6hdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!iph))
        goto out;

    skb_set_network_header(skb, (int)off);
    skb_gro_pull(skb, sizeof(*iph));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));

    flush += ntohs(iph->payload_len) != skb_gro_len(skb);

    rcu_read_lock();
    proto = iph->nexthdr;
    ops = offload6_of(proto);
    if (!ops || !ops->callbacks.gro_receive) {
        // Extension headers first: step over them in the linear area.
        NAPI_GRO_CB(skb)->frag0 = nullptr;
        NAPI_GRO_CB(skb)->frag0_len = 0;
        if (!pskb_pull(skb, skb_gro_offset(skb)))
            goto out_unlock;
        proto = ipv6_gso_pull_exthdrs(skb, proto);
        if (proto < 0) {
            // A chain cut short: the packet goes up unmerged, as it came.
            __skb_push(skb, (unsigned int)(skb->data - skb_network_header(skb)) + off);
            goto out_unlock;
        }
        skb_gro_pull(skb, (unsigned int)(-skb_transport_offset(skb)));
        skb_reset_transport_header(skb);
        __skb_push(skb, skb_gro_offset(skb));

        ops = offload6_of(proto);
        if (!ops || !ops->callbacks.gro_receive)
            goto out_unlock;

        iph = ipv6_hdr(skb);
    }

    NAPI_GRO_CB(skb)->proto = proto;

    flush--;
    nlen = skb_network_header_len(skb);

    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        const struct ipv6hdr *iph2 = reinterpret_cast<const struct ipv6hdr *>(p->data + off);
        u32 first_word = *reinterpret_cast<const u32 *>(iph) ^ *reinterpret_cast<const u32 *>(iph2);

        // Version and flow label must agree and the headers from the
        // next-header field on be equal; the traffic class may differ,
        // but then the held packet goes up at once.
        if ((first_word & htonl(0xF00FFFFF)) ||
            memcmp(&iph->nexthdr, &iph2->nexthdr, nlen - __builtin_offsetof(struct ipv6hdr, nexthdr))) {
            NAPI_GRO_CB(p)->same_flow = 0;
            continue;
        }
        NAPI_GRO_CB(p)->flush |= (u16)(!!(first_word & htonl(0x0FF00000)));
        NAPI_GRO_CB(p)->flush |= (u16)flush;
    }

    NAPI_GRO_CB(skb)->flush |= (u16)flush;

    skb_gro_postpull_rcsum(skb, iph, nlen);

    pp = ops->callbacks.gro_receive(head, skb);

out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int ipv6_gro_complete(struct sk_buff *skb, int nhoff)
{
    struct ipv6hdr *iph = reinterpret_cast<struct ipv6hdr *>(skb->data + nhoff);
    int err = -ENOSYS;
    int proto;

    iph->payload_len = htons((u16)(skb->len - (unsigned int)nhoff - sizeof(*iph)));

    rcu_read_lock();
    nhoff += (int)sizeof(*iph) + ipv6_exthdrs_len(iph, &proto);
    const struct net_offload *ops = offload6_of(proto);
    if (WARN_ON(!ops || !ops->callbacks.gro_complete))
        goto out_unlock;
    err = ops->callbacks.gro_complete(skb, nhoff);
out_unlock:
    rcu_read_unlock();
    return err;
}

} // extern "C"

int ipv6_exthdrs_offload_init(void)
{
    rthdr_offload.flags = INET6_PROTO_GSO_EXTHDR;
    dstopt_offload.flags = INET6_PROTO_GSO_EXTHDR;

    int ret = inet6_add_offload(&rthdr_offload, IPPROTO_ROUTING);
    if (ret)
        return ret;
    ret = inet6_add_offload(&dstopt_offload, IPPROTO_DSTOPTS);
    if (ret)
        inet6_del_offload(&rthdr_offload, IPPROTO_ROUTING);
    return ret;
}

int ipv6_offload_init(void)
{
    if (tcpv6_offload_init() < 0)
        pr_crit("%s: Cannot add TCP protocol offload\n", __func__);
    if (udpv6_offload_init() < 0)
        pr_crit("%s: Cannot add UDP protocol offload\n", __func__);
    if (ipv6_exthdrs_offload_init() < 0)
        pr_crit("%s: Cannot add EXTHDRS protocol offload\n", __func__);

    ipv6_packet_offload.type = htons(ETH_P_IPV6);
    ipv6_packet_offload.callbacks.gso_send_check = ipv6_gso_send_check;
    ipv6_packet_offload.callbacks.gso_segment = ipv6_gso_segment;
    ipv6_packet_offload.callbacks.gro_receive = ipv6_gro_receive;
    ipv6_packet_offload.callbacks.gro_complete = ipv6_gro_complete;
    dev_add_offload(&ipv6_packet_offload);

    sit_offload.callbacks.gso_send_check = ipv6_gso_send_check;
    sit_offload.callbacks.gso_segment = ipv6_gso_segment;
    if (inet_add_offload(&sit_offload, IPPROTO_IPV6) < 0)
        pr_crit("%s: Cannot add SIT protocol offload\n", __func__);
    return 0;
}

// Offloads come up whether or not the IPv6 family does ("ipv6.disable"):
// a device may still hand over IPv6 frames to segment.
namespace {
int __init ipv6_offload_start(void) { return ipv6_offload_init(); }
} // namespace
fs_initcall(ipv6_offload_start);
