// The IPv4 layer of segmentation (GSO) and receive merging (GRO): each
// callback handles the IPv4 header and hands the rest to the transport's
// callbacks in `inet_offloads`.  They run in the caller's context
// (transmit path or receive softirq) and touch only the buffer; the
// `inet_offloads` entries are read under RCU.
#include <tovix/bug.h>
#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet_frag.h>
#include <tovix/ip.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>

#include "offload_internal.h"

namespace {

using offload::skb_gro_header;
using offload::skb_gro_pull;

// The segmentation control area the device layer keeps at the start of
// the control block while it segments: the MAC header's offset and the
// bytes of outer headers already stripped by enclosing levels.
struct skb_gso_cb {
    int mac_offset;
    int encap_level;
};
struct skb_gso_cb *SKB_GSO_CB(struct sk_buff *skb) { return reinterpret_cast<struct skb_gso_cb *>(skb->cb); }

struct napi_gro_cb *NAPI_GRO_CB(struct sk_buff *skb) { return reinterpret_cast<struct napi_gro_cb *>(skb->cb); }

unsigned int skb_gro_offset(struct sk_buff *skb) { return (unsigned int)NAPI_GRO_CB(skb)->data_offset; }
unsigned int skb_gro_len(struct sk_buff *skb) { return skb->len - skb_gro_offset(skb); }

constexpr unsigned int GSO_TYPES_KNOWN = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                                         SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP |
                                         SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                                         SKB_GSO_MPLS;

void skb_reset_inner_headers(struct sk_buff *skb)
{
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
}

const struct net_offload *offload_of(int proto) { return rcu_dereference(inet_offloads[proto]); }

struct packet_offload ip_packet_offload;
struct net_offload ipip_offload;

} // namespace

int inet_gso_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct iphdr)))
        return -EINVAL;
    const struct iphdr *iph = ip_hdr(skb);
    unsigned int ihl = iph->ihl * 4u;
    if (ihl < sizeof(*iph))
        return -EINVAL;
    int proto = iph->protocol;
    if (!pskb_may_pull(skb, ihl))
        return -EINVAL;
    __skb_pull(skb, ihl);
    skb_reset_transport_header(skb);

    int err = -EPROTONOSUPPORT;
    rcu_read_lock();
    const struct net_offload *ops = offload_of(proto);
    if (ops && ops->callbacks.gso_send_check)
        err = ops->callbacks.gso_send_check(skb);
    rcu_read_unlock();
    return err;
}

struct sk_buff *inet_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    unsigned int id;
    int proto, nhoff, ihl, encap_level;
    bool encap, udpfrag = false;
    const struct net_offload *ops;

    if (unlikely(skb_shinfo(skb)->gso_type & ~GSO_TYPES_KNOWN))
        return segs;

    skb_reset_network_header(skb);
    nhoff = (int)(skb_network_header(skb) - skb_mac_header(skb));
    if (unlikely(!pskb_may_pull(skb, sizeof(struct iphdr))))
        return segs;

    struct iphdr *iph = ip_hdr(skb);
    ihl = iph->ihl * 4;
    if (ihl < (int)sizeof(*iph))
        return segs;

    id = ntohs(iph->id);
    proto = iph->protocol;

    if (unlikely(!pskb_may_pull(skb, (unsigned int)ihl)))
        return segs;
    __skb_pull(skb, (unsigned int)ihl);

    encap_level = SKB_GSO_CB(skb)->encap_level;
    encap = encap_level > 0;
    if (encap)
        features &= skb->dev->hw_enc_features & netif_skb_features(skb);
    SKB_GSO_CB(skb)->encap_level += ihl;

    skb_reset_transport_header(skb);

    segs = static_cast<struct sk_buff *>(ERR_PTR(-EPROTONOSUPPORT));

    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_SIT | SKB_GSO_IPIP)))
        udpfrag = proto == IPPROTO_UDP && encap;
    else
        udpfrag = proto == IPPROTO_UDP && !skb->encapsulation;

    rcu_read_lock();
    ops = offload_of(proto);
    if (likely(ops && ops->callbacks.gso_segment))
        segs = ops->callbacks.gso_segment(skb, features);
    rcu_read_unlock();

    if (IS_ERR_OR_NULL(segs))
        return segs;

    // One header per segment: one identification with fragment offsets
    // when UDP is cut into fragments, consecutive identifications
    // otherwise.
    int offset = 0;
    for (struct sk_buff *s = segs; s; s = s->next) {
        iph = reinterpret_cast<struct iphdr *>(skb_mac_header(s) + nhoff);
        if (udpfrag) {
            iph->id = htons((u16)id);
            iph->frag_off = htons((u16)(offset >> 3));
            if (s->next)
                iph->frag_off |= htons(IP_MF);
            offset += (int)s->len - nhoff - ihl;
        } else {
            iph->id = htons((u16)id++);
        }
        iph->tot_len = htons((u16)(s->len - (unsigned int)nhoff));
        ip_send_check(iph);
        if (encap)
            skb_reset_inner_headers(s);
        s->network_header = (u16)(reinterpret_cast<u8 *>(iph) - s->head);
    }
    return segs;
}

struct sk_buff **inet_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    const struct net_offload *ops;
    unsigned int hlen, off;
    int flush = 1;
    int proto;

    off = skb_gro_offset(skb);
    hlen = off + sizeof(struct iphdr);
    const struct iphdr *iph = static_cast<const struct iphdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!iph))
        goto out;

    proto = iph->protocol;

    rcu_read_lock();
    ops = offload_of(proto);
    if (!ops || !ops->callbacks.gro_receive)
        goto out_unlock;

    // Only option-less headers that verify are merged.
    if (*reinterpret_cast<const u8 *>(iph) != 0x45)
        goto out_unlock;
    if (unlikely(ip_fast_csum(iph, 5)))
        goto out_unlock;

    {
        u32 word0 = ntohl(*reinterpret_cast<const __be32 *>(iph));
        // The total length differs from the buffer, or MF, an offset or
        // the reserved bit is set.
        flush = (u16)((word0 ^ skb_gro_len(skb)) | (ntohs(iph->frag_off) & ~IP_DF));
        u16 id = ntohs(iph->id);

        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const struct iphdr *iph2 = reinterpret_cast<const struct iphdr *>(p->data + off);
            if (iph->protocol != iph2->protocol || iph->saddr != iph2->saddr || iph->daddr != iph2->daddr) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            NAPI_GRO_CB(p)->flush |= (u16)((iph->ttl ^ iph2->ttl) | (iph->tos ^ iph2->tos) |
                                           ((iph->frag_off ^ iph2->frag_off) & htons(IP_DF)));
            NAPI_GRO_CB(p)->flush |= (u16)flush;
            NAPI_GRO_CB(p)->flush_id = (u16)((ntohs(iph2->id) + NAPI_GRO_CB(p)->count) ^ id);
        }
    }

    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    skb_gro_pull(skb, sizeof(*iph));
    skb_set_transport_header(skb, (int)skb_gro_offset(skb));
    skb_set_network_header(skb, (int)off);

    pp = ops->callbacks.gro_receive(head, skb);

out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int inet_gro_complete(struct sk_buff *skb, int nhoff)
{
    __be16 newlen = htons((u16)(skb->len - (unsigned int)nhoff));
    struct iphdr *iph = reinterpret_cast<struct iphdr *>(skb->data + nhoff);
    int proto = iph->protocol;
    int err = -ENOSYS;

    if (skb->encapsulation)
        skb->inner_network_header = (u16)(skb->data - skb->head + nhoff);

    // Incremental update of the header sum for the new length.
    csum_replace2(&iph->check, iph->tot_len, newlen);
    iph->tot_len = newlen;

    rcu_read_lock();
    const struct net_offload *ops = offload_of(proto);
    if (WARN_ON(!ops || !ops->callbacks.gro_complete))
        goto out_unlock;
    err = ops->callbacks.gro_complete(skb, nhoff + (int)sizeof(*iph));
out_unlock:
    rcu_read_unlock();
    return err;
}

void ipv4_offload_init(void)
{
    ip_packet_offload.type = htons(ETH_P_IP);
    ip_packet_offload.callbacks.gso_send_check = inet_gso_send_check;
    ip_packet_offload.callbacks.gso_segment = inet_gso_segment;
    ip_packet_offload.callbacks.gro_receive = inet_gro_receive;
    ip_packet_offload.callbacks.gro_complete = inet_gro_complete;
    dev_add_offload(&ip_packet_offload);

    // An inner IPv4 header is segmented by the same code one level deeper;
    // the entry joins `inet_offloads` together with the transports'
    // entries, which come with the transport protocols.
    ipip_offload.callbacks.gso_send_check = inet_gso_send_check;
    ipip_offload.callbacks.gso_segment = inet_gso_segment;
    if (inet_add_offload(&ipip_offload, IPPROTO_IPIP) < 0)
        pr_crit("IPv4: %s: Cannot add IPIP protocol offload\n", __func__);
}
