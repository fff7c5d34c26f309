// UDP segmentation over IPv4: fragmentation offload (one datagram cut
// into IP fragments, the IPv4 layer numbering them), segmentation of
// UDP-encapsulated frames, and receive merging for UDP ports a tunnel
// driver claims.  The port list is read under RCU and changed under
// `udp_offload_lock`.
#include <tovix/checksum.h>
#include <tovix/compiler.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip.h>
#include <tovix/netdevice.h>
#include <tovix/printk.h>
#include <tovix/protocol.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/inet_offload.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/in.h>

#include "offload_internal.h"

using namespace offload;

namespace {

constexpr unsigned int UDP_GSO_ALLOWED = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
                                         SKB_GSO_IPIP | SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM |
                                         SKB_GSO_MPLS;

struct udp_offload_priv {
    struct udp_offload *offload;
    struct rcu_head rcu;
    struct udp_offload_priv *next;
};

DEFINE_SPINLOCK(udp_offload_lock);
struct udp_offload_priv *udp_offload_base; // newest first, under RCU

struct udp_offload_priv *find_port(__be16 port)
{
    for (struct udp_offload_priv *uo = rcu_dereference(udp_offload_base); uo; uo = rcu_dereference(uo->next))
        if (uo->offload->port == port)
            return uo;
    return nullptr;
}

} // namespace

extern "C" {

struct sk_buff *skb_udp_tunnel_segment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    u16 mac_offset = skb->mac_header;
    int mac_len = skb->mac_len;
    int tnl_hlen = (int)(skb_inner_mac_header(skb) - skb_transport_header(skb));
    __be16 protocol = skb->protocol;
    unsigned int oldlen = (u16)~skb->len;
    bool need_csum;
    int outer_hlen, udp_offset;

    // The tunnel header starts with the UDP header and ends where the
    // inner frame starts.
    if (unlikely(tnl_hlen < (int)sizeof(struct udphdr) || !pskb_may_pull(skb, (unsigned int)tnl_hlen)))
        goto out;

    skb->encapsulation = 0;
    __skb_pull(skb, (unsigned int)tnl_hlen);
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, skb_inner_network_offset(skb));
    skb->mac_len = (u16)skb_inner_network_offset(skb);
    skb->protocol = htons(ETH_P_TEB);

    need_csum = (skb_shinfo(skb)->gso_type & SKB_GSO_UDP_TUNNEL_CSUM) != 0;
    if (need_csum)
        skb->encap_hdr_csum = 1;

    segs = skb_mac_gso_segment(skb, skb->dev ? features & skb->dev->hw_enc_features & netif_skb_features(skb)
                                             : features);
    if (IS_ERR_OR_NULL(segs)) {
        skb_gso_error_unwind(skb, protocol, tnl_hlen, mac_offset, mac_len);
        goto out;
    }

    outer_hlen = skb_tnl_header_len(skb);
    udp_offset = outer_hlen - tnl_hlen;
    for (skb = segs; skb; skb = skb->next) {
        skb_reset_inner_headers(skb);
        skb->encapsulation = 1;
        skb->mac_len = (u16)mac_len;

        __skb_push(skb, (unsigned int)outer_hlen);
        skb_reset_mac_header(skb);
        skb_set_network_header(skb, mac_len);
        skb_set_transport_header(skb, udp_offset);
        unsigned int len = skb->len - (unsigned int)udp_offset;
        struct udphdr *uh = offload_udp_hdr(skb);
        uh->len = htons((u16)len);

        if (need_csum) {
            __be32 delta = htonl(oldlen + len);
            uh->check = (__sum16)~csum_fold((__wsum)((u32)uh->check + (u32)delta));
            uh->check = gso_make_checksum(skb, ~(__wsum)uh->check);
            if (uh->check == 0)
                uh->check = (__sum16)0xffff; // 0 would mean "no checksum"
        }
        skb->protocol = protocol;
    }
out:
    return segs;
}

struct sk_buff *udp4_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    unsigned int mss;
    int offset;
    __wsum csum;
    __sum16 folded;

    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features);

    mss = skb_shinfo(skb)->gso_size;
    if (unlikely(mss == 0 || skb->len <= mss))
        goto out;

    if (gso_device_takes_as_is(skb, features)) {
        unsigned int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~UDP_GSO_ALLOWED) || !(type & SKB_GSO_UDP)))
            goto out;
        skb_shinfo(skb)->gso_segs = div_round_up_u16(skb->len, mss);
        segs = nullptr;
        goto out;
    }

    // Fragments other than the last must carry a multiple of 8 bytes, or
    // the offsets the IPv4 layer writes would not match their data.
    mss &= ~7u;
    if (mss == 0)
        goto out;

    // The one UDP checksum of the datagram is computed here: the
    // fragments cannot carry it.
    offset = skb_checksum_start_offset(skb);
    if (offset < 0 || offset + (int)skb->csum_offset + 2 > (int)skb_headlen(skb))
        goto out;
    csum = skb_checksum(skb, offset, (int)skb->len - offset, 0);
    offset += skb->csum_offset;
    folded = csum_fold(csum);
    if (folded == 0)
        folded = (__sum16)0xffff; // 0 would mean "no checksum"
    *reinterpret_cast<__sum16 *>(skb->data + offset) = folded;
    skb->ip_summed = CHECKSUM_NONE;

    {
        u16 saved = skb_shinfo(skb)->gso_size;
        skb_shinfo(skb)->gso_size = (u16)mss;
        segs = skb_segment(skb, features);
        skb_shinfo(skb)->gso_size = saved;
    }
out:
    return segs;
}

int udp4_ufo_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return -EINVAL;
    if (likely(!skb->encapsulation)) {
        const struct iphdr *iph = ip_hdr(skb);
        struct udphdr *uh = offload_udp_hdr(skb);
        uh->check = (__sum16)~csum_tcpudp_magic(iph->saddr, iph->daddr, (unsigned short)skb->len, IPPROTO_UDP, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6; // offset of `check` in the UDP header
        skb->ip_summed = CHECKSUM_PARTIAL;
    }
    return 0;
}

int udp_add_offload(struct udp_offload *uo)
{
    struct udp_offload_priv *priv = static_cast<struct udp_offload_priv *>(kzalloc(sizeof(*priv), GFP_ATOMIC_CTX));
    if (!priv)
        return -ENOMEM;
    priv->offload = uo;
    spin_lock(&udp_offload_lock);
    priv->next = udp_offload_base;
    rcu_assign_pointer(udp_offload_base, priv);
    spin_unlock(&udp_offload_lock);
    return 0;
}

void udp_del_offload(struct udp_offload *uo)
{
    struct udp_offload_priv **link = &udp_offload_base, *found = nullptr;
    spin_lock(&udp_offload_lock);
    for (struct udp_offload_priv *p = *link; p; link = &p->next, p = *link) {
        if (p->offload == uo) {
            rcu_assign_pointer(*link, p->next);
            found = p;
            break;
        }
    }
    spin_unlock(&udp_offload_lock);
    if (found)
        kfree_rcu(found, rcu);
    else
        pr_warn("udp_del_offload: didn't find offload for port %d\n", ntohs(uo->port));
}

struct sk_buff **udp_gro_receive(struct sk_buff **head, struct sk_buff *skb)
{
    struct sk_buff **pp = nullptr;
    struct udp_offload_priv *uo_priv;
    struct udphdr *uh, *uh2;
    unsigned int off = skb_gro_offset(skb);
    int flush = 1;

    if (NAPI_GRO_CB(skb)->udp_mark || (!skb->encapsulation && skb->ip_summed != CHECKSUM_COMPLETE))
        goto out;

    // One tunnel level at a time: an inner UDP header is not merged here.
    NAPI_GRO_CB(skb)->udp_mark = 1;

    uh = static_cast<struct udphdr *>(skb_gro_header(skb, off + sizeof(*uh), off));
    if (unlikely(!uh))
        goto out;

    rcu_read_lock();
    uo_priv = find_port(uh->dest);
    if (!uo_priv || !uo_priv->offload->callbacks.gro_receive)
        goto out_unlock;

    flush = 0;
    for (struct sk_buff *p = *head; p; p = p->next) {
        if (!NAPI_GRO_CB(p)->same_flow)
            continue;
        uh2 = reinterpret_cast<struct udphdr *>(p->data + off);
        if (uh->source != uh2->source || uh->dest != uh2->dest)
            NAPI_GRO_CB(p)->same_flow = 0;
    }

    skb_gro_pull(skb, sizeof(*uh));
    skb_gro_postpull_rcsum(skb, uh, sizeof(*uh));
    pp = uo_priv->offload->callbacks.gro_receive(head, skb);

out_unlock:
    rcu_read_unlock();
out:
    NAPI_GRO_CB(skb)->flush |= (u16)flush;
    return pp;
}

int udp_gro_complete(struct sk_buff *skb, int nhoff)
{
    struct udphdr *uh = reinterpret_cast<struct udphdr *>(skb->data + nhoff);
    int err = -ENOSYS;

    uh->len = htons((u16)(skb->len - (unsigned int)nhoff));

    rcu_read_lock();
    struct udp_offload_priv *uo_priv = find_port(uh->dest);
    if (uo_priv && uo_priv->offload->callbacks.gro_complete)
        err = uo_priv->offload->callbacks.gro_complete(skb, nhoff + (int)sizeof(struct udphdr));
    rcu_read_unlock();
    return err;
}

} // extern "C"

namespace {

const struct net_offload udpv4_offload = {
    .callbacks =
        {
            .gso_segment = udp4_ufo_fragment,
            .gso_send_check = udp4_ufo_send_check,
            .gro_receive = udp_gro_receive,
            .gro_complete = udp_gro_complete,
        },
    .flags = 0,
};

} // namespace

extern "C" int udpv4_offload_init(void) { return inet_add_offload(&udpv4_offload, IPPROTO_UDP); }
