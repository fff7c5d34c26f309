// UDP fragmentation offload over IPv6: a datagram larger than the
// segment size leaves as IPv6 fragments.  The device may take it whole;
// otherwise software computes the one UDP checksum (fragments cannot
// carry it), inserts a fragment header after the unfragmentable headers
// and cuts the packet; the IPv6 segmenter then writes each piece's
// offset.  Runs on one buffer in transmit context.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/checksum.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/inet_offload.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_protocol.h>
#include <tovix/ipv6_wire.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/udp6.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ipv6.h>

#include "../ipv4/offload_internal.h"

using namespace offload;

namespace {

constexpr unsigned int UDP6_GSO_ALLOWED = SKB_GSO_UDP | SKB_GSO_DODGY | SKB_GSO_GRE | SKB_GSO_GRE_CSUM |
                                          SKB_GSO_IPIP | SKB_GSO_SIT | SKB_GSO_UDP_TUNNEL |
                                          SKB_GSO_UDP_TUNNEL_CSUM | SKB_GSO_MPLS;

struct sk_buff *udp6_ufo_fragment(struct sk_buff *skb, netdev_features_t features)
{
    struct sk_buff *segs = static_cast<struct sk_buff *>(ERR_PTR(-EINVAL));
    const unsigned int mss = skb_shinfo(skb)->gso_size;
    if (unlikely(mss == 0 || skb->len <= mss))
        return segs;

    if (gso_device_takes_as_is(skb, features)) {
        const unsigned int type = skb_shinfo(skb)->gso_type;
        if (unlikely((type & ~UDP6_GSO_ALLOWED) || !(type & SKB_GSO_UDP)))
            return segs;
        skb_shinfo(skb)->gso_segs = div_round_up_u16(skb->len, mss);
        return nullptr;
    }

    if (skb->encapsulation && (skb_shinfo(skb)->gso_type & (SKB_GSO_UDP_TUNNEL | SKB_GSO_UDP_TUNNEL_CSUM)))
        return skb_udp_tunnel_segment(skb, features);

    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return segs;

    // The datagram's checksum over all of it, data at the UDP header.
    {
        struct udphdr *uh = offload_udp_hdr(skb);
        const struct ipv6hdr *ip6h = ipv6_hdr(skb);
        uh->check = 0;
        const __wsum csum = skb_checksum(skb, 0, (int)skb->len, 0);
        uh->check = csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = (__sum16)0xffff; // 0 would mean "no checksum"
        skb->ip_summed = CHECKSUM_NONE;
    }

    // Room in front for the 8-byte fragment header.
    const int tnl_hlen = skb_tnl_header_len(skb);
    const int frag_hdr_sz = (int)sizeof(struct frag_hdr);
    if ((int)skb->mac_header < tnl_hlen + frag_hdr_sz) {
        // The link header's place is kept as an offset from the head,
        // which the new head moves.
        const int headroom = (int)skb_headroom(skb);
        if (pskb_expand_head(skb, tnl_hlen + frag_hdr_sz, 0, GFP_ATOMIC_CTX))
            return segs;
        SKB_GSO_CB(skb)->mac_offset += (int)skb_headroom(skb) - headroom;
    }

    // Move everything before the fragmentable part 8 bytes towards the
    // head and put the fragment header in the gap.
    u8 *prevhdr;
    const int unfrag_ip6hlen = ip6_find_1stfragopt(skb, &prevhdr);
    if (unfrag_ip6hlen < 0)
        return segs;
    const u8 nexthdr = *prevhdr;
    *prevhdr = NEXTHDR_FRAGMENT;
    const int unfrag_len = (int)(skb_network_header(skb) - skb_mac_header(skb)) + unfrag_ip6hlen + tnl_hlen;
    u8 *packet_start = skb->head + SKB_GSO_CB(skb)->mac_offset;
    memmove(packet_start - frag_hdr_sz, packet_start, (size_t)unfrag_len);
    SKB_GSO_CB(skb)->mac_offset -= frag_hdr_sz;
    skb->mac_header -= (u16)frag_hdr_sz;
    skb->network_header -= (u16)frag_hdr_sz;

    auto *fptr = reinterpret_cast<struct frag_hdr *>(skb_network_header(skb) + unfrag_ip6hlen);
    fptr->nexthdr = nexthdr;
    fptr->reserved = 0;
    fptr->identification = skb_shinfo(skb)->ip6_frag_id;

    return skb_segment(skb, features);
}

int udp6_ufo_send_check(struct sk_buff *skb)
{
    if (!pskb_may_pull(skb, sizeof(struct udphdr)))
        return -EINVAL;
    if (likely(!skb->encapsulation)) {
        const struct ipv6hdr *ip6h = ipv6_hdr(skb);
        struct udphdr *uh = offload_udp_hdr(skb);
        uh->check = (__sum16)~csum_ipv6_magic(&ip6h->saddr, &ip6h->daddr, skb->len, IPPROTO_UDP, 0);
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = 6; // offset of `check` in the UDP header
        skb->ip_summed = CHECKSUM_PARTIAL;
    }
    return 0;
}

const struct net_offload udpv6_offload = {
    .callbacks =
        {
            .gso_segment = udp6_ufo_fragment,
            .gso_send_check = udp6_ufo_send_check,
        },
    .flags = 0,
};

} // namespace

extern "C" int udpv6_offload_init(void) { return inet6_add_offload(&udpv6_offload, IPPROTO_UDP); }
