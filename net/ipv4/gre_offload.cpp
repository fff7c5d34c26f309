// GRE (version 0) segmentation and receive merging: the GRE header sits
// between an outer IPv4 header and an inner packet of the EtherType it
// names; the inner packet is segmented or merged by its own callbacks
// one level deeper, and the GRE header (with its checksum when C is set)
// is rebuilt around each result.
#include <tovix/checksum.h>
#include <tovix/compiler.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/gre.h>
#include <tovix/inet_offload.h>
#include <tovix/init.h>
#include <tovix/netdevice.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/in.h>

#include "offload_internal.h"

using namespace offload;

namespace {

constexpr unsigned int GRE_GSO_ALLOWED = SKB_GSO_TCPV4 | SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_TCP_ECN |
                                         SKB_GSO_TCPV6 | SKB_GSO_GRE | SKB_GSO_GRE_CSUM | SKB_GSO_IPIP;

// The GRE checksum of a received packet in software, from the GRE header
// to the end; 0 when it verifies.  The sum found becomes the packet's
// complete sum so that the inner levels need not read the bytes again.
__sum16 gro_skb_checksum(struct sk_buff *skb)
{
    int off = (int)skb_gro_offset(skb);
    skb->csum = skb_checksum(skb, 0, (int)skb->len, 0);
    NAPI_GRO_CB(skb)->csum = skb_checksum(skb, off, (int)skb->len - off, 0);
    __sum16 sum = csum_fold(NAPI_GRO_CB(skb)->csum);
    if (skb->ip_summed == CHECKSUM_COMPLETE) {
        // The device's sum disagreed with the bytes.
        if (unlikely(!sum) && !skb->csum_complete_sw)
            netdev_rx_csum_fault(skb->dev);
    } else {
        skb->ip_summed = CHECKSUM_COMPLETE;
        skb->csum_complete_sw = 1;
    }
    return sum;
}

} // namespace

extern "C" {

int gre_gso_send_check(struct sk_buff *skb) { return skb->encapsulation ? 0 : -EINVAL; }

struct sk_buff *gre_gso_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    u16 mac_offset = skb->mac_header;
    int mac_len = skb->mac_len;
    __be16 protocol = skb->protocol;
    int ghl, tnl_hlen;
    bool csum;

    if (unlikely(skb_shinfo(skb)->gso_type & ~GRE_GSO_ALLOWED))
        goto out;
    if (!skb->encapsulation)
        goto out;
    if (unlikely(!pskb_may_pull(skb, sizeof(struct gre_base_hdr))))
        goto out;

    {
        const struct gre_base_hdr *greh = reinterpret_cast<const struct gre_base_hdr *>(skb_transport_header(skb));
        ghl = (int)(skb_inner_network_header(skb) - skb_transport_header(skb));
        if (unlikely(ghl < (int)sizeof(*greh)))
            goto out;
        csum = (greh->flags & GRE_CSUM) != 0;
        // A checksum word the header has no room for cannot be filled.
        if (csum && ghl < (int)sizeof(*greh) + 4)
            goto out;
        if (csum)
            skb->encap_hdr_csum = 1;
        protocol = skb->protocol;
        __be16 inner = greh->protocol;
        if (unlikely(!pskb_may_pull(skb, (unsigned int)ghl)))
            goto out;
        __skb_pull(skb, (unsigned int)ghl);
        skb->encapsulation = 0;
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, skb_inner_network_offset(skb));
        skb->mac_len = (u16)skb_inner_network_offset(skb);
        skb->protocol = inner;
    }

    if (skb->dev)
        features &= skb->dev->hw_enc_features;
    segs = skb_mac_gso_segment(skb, features);
    if (IS_ERR_OR_NULL(segs)) {
        skb_gso_error_unwind(skb, protocol, ghl, mac_offset, mac_len);
        goto out;
    }

    tnl_hlen = skb_tnl_header_len(skb);
    for (skb = segs; skb; skb = skb->next) {
        __skb_push(skb, (unsigned int)ghl);
        if (csum) {
            // The checksum covers what may change under us in pages
            // shared with user space: make them private first.
            if (skb_has_shared_frag(skb)) {
                int err = __skb_linearize(skb);
                if (err) {
                    kfree_skb_list(segs);
                    segs = static_cast<struct sk_buff *>(ERR_PTR(err));
                    goto out;
                }
            }
            skb_reset_transport_header(skb);
            __be32 *pcsum = reinterpret_cast<__be32 *>(skb->data + sizeof(struct gre_base_hdr));
            *pcsum = 0;
            *reinterpret_cast<__sum16 *>(pcsum) = csum_fold(skb_checksum(skb, 0, (int)skb->len, 0));
        }
        __skb_push(skb, (unsigned int)(tnl_hlen - ghl));

        skb_reset_inner_headers(skb);
        skb->encapsulation = 1;

        skb_reset_mac_header(skb);
        skb_set_network_header(skb, mac_len);
        skb->mac_len = (u16)mac_len;
        skb->protocol = protocol;
    }
out:
    return segs;
}

struct sk_buff **gre_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    const struct gre_base_hdr *greh;
    unsigned int hlen, off, grehlen;
    struct packet_offload *ptype;
    __be16 type;
    int flush = 1;

    off = skb_gro_offset(skb);
    hlen = off + sizeof(*greh);
    greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!greh))
        goto out;

    // Version 0 with at most a checksum and a key: routing and sequence
    // numbers are never merged.
    if ((greh->flags & ~(GRE_KEY | GRE_CSUM)) != 0)
        goto out;

    type = greh->protocol;

    rcu_read_lock();
    ptype = gro_find_receive_by_type(type);
    if (!ptype)
        goto out_unlock;

    grehlen = gre_hdr_len(greh->flags);
    hlen = off + grehlen;
    greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, hlen, off));
    if (unlikely(!greh))
        goto out_unlock;

    if (greh->flags & GRE_CSUM) {
        bool verified = skb->ip_summed == CHECKSUM_COMPLETE && !csum_fold(NAPI_GRO_CB(skb)->csum);
        if (!verified && gro_skb_checksum(skb))
            goto out_unlock;
        // The software sum may have pulled the headers: look again.
        greh = static_cast<const struct gre_base_hdr *>(skb_gro_header(skb, hlen, off));
        if (unlikely(!greh))
            goto out_unlock;
    }

    flush = 0;

    {
        // The key lies after the checksum word when both are present.
        unsigned int key_off = sizeof(*greh) + ((greh->flags & GRE_CSUM) ? 4 : 0);
        for (struct sk_buff *p = *head; p; p = p->next) {
            if (!NAPI_GRO_CB(p)->same_flow)
                continue;
            const struct gre_base_hdr *greh2 = reinterpret_cast<const struct gre_base_hdr *>(p->data + off);
            if (greh2->flags != greh->flags || greh2->protocol != greh->protocol) {
                NAPI_GRO_CB(p)->same_flow = 0;
                continue;
            }
            if (greh->flags & GRE_KEY) {
                u32 k1, k2;
                __builtin_memcpy(&k1, reinterpret_cast<const u8 *>(greh) + key_off, 4);
                __builtin_memcpy(&k2, reinterpret_cast<const u8 *>(greh2) + key_off, 4);
                if (k1 != k2) {
                    NAPI_GRO_CB(p)->same_flow = 0;
                    continue;
                }
            }
        }
    }

    skb_gro_pull(skb, grehlen);
    skb_gro_postpull_rcsum(skb, greh, grehlen);
    pp = ptype->callbacks.gro_receive(head, skb);

out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int gre_gro_complete(struct sk_buff *skb, int nhoff)
{
    const struct gre_base_hdr *greh = reinterpret_cast<const struct gre_base_hdr *>(skb->data + nhoff);
    __be16 type = greh->protocol;
    unsigned int grehlen = gre_hdr_len(greh->flags);
    int err = -ENOENT;

    skb->encapsulation = 1;
    skb_shinfo(skb)->gso_type = SKB_GSO_GRE;

    rcu_read_lock();
    struct packet_offload *ptype = gro_find_complete_by_type(type);
    if (ptype)
        err = ptype->callbacks.gro_complete(skb, nhoff + (int)grehlen);
    rcu_read_unlock();

    skb->inner_mac_header = (u16)(skb->data - skb->head + nhoff + (int)grehlen);
    return err;
}

} // extern "C"

namespace {

const struct net_offload gre_offload = {
    .callbacks =
        {
            .gso_segment = gre_gso_segment,
            .gso_send_check = gre_gso_send_check,
            .gro_receive = gre_gro_receive,
            .gro_complete = gre_gro_complete,
        },
    .flags = 0,
};

} // namespace

extern "C" int gre_offload_init(void) { return inet_add_offload(&gre_offload, IPPROTO_GRE); }

namespace {

int __init gre_offload_start(void) { return gre_offload_init(); }

} // namespace

device_initcall(gre_offload_start);
