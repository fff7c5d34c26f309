// What the TCP, UDP and GRE offload callbacks share: the segmentation and
// receive-merging state the device layer keeps in a buffer's control
// block, the GRO header window, and small header accessors that belong
// with the transport headers once those grow a kernel-side home.
#pragma once

#include <tovix/checksum.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/tcp.h>
#include <uapi/tovix/udp.h>

namespace offload {

// Segmentation state at the start of the control block while the device
// layer segments: where the link header was, how many bytes of outer
// headers enclosing levels stripped, and where a software checksum of a
// segment starts.
struct gso_cb {
    int mac_offset;
    int encap_level;
    u16 csum_start;
};
inline gso_cb *SKB_GSO_CB(struct sk_buff *skb) { return reinterpret_cast<gso_cb *>(skb->cb); }

inline struct napi_gro_cb *NAPI_GRO_CB(struct sk_buff *skb) { return reinterpret_cast<struct napi_gro_cb *>(skb->cb); }

inline unsigned int skb_gro_offset(struct sk_buff *skb) { return (unsigned int)NAPI_GRO_CB(skb)->data_offset; }
inline unsigned int skb_gro_len(struct sk_buff *skb) { return skb->len - skb_gro_offset(skb); }
inline void skb_gro_pull(struct sk_buff *skb, unsigned int len) { NAPI_GRO_CB(skb)->data_offset += (int)len; }

// The header bytes [off, hlen) from the driver's first page when it left
// the frame there, else from the linear area (pulled there if needed).
inline void *skb_gro_header(struct sk_buff *skb, unsigned int hlen, unsigned int off)
{
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    if (cb->frag0 && cb->frag0_len >= hlen)
        return static_cast<u8 *>(cb->frag0) + off;
    cb->frag0 = nullptr;
    cb->frag0_len = 0;
    if (!pskb_may_pull(skb, hlen))
        return nullptr;
    return skb->data + off;
}

// Where the merged headers of a held packet are: held packets keep their
// headers linear.
inline u8 *skb_gro_network_header(struct sk_buff *skb)
{
    struct napi_gro_cb *cb = NAPI_GRO_CB(skb);
    if (cb->frag0)
        return static_cast<u8 *>(cb->frag0) + skb_network_offset(skb);
    return skb_network_header(skb);
}

// A complete device sum stays the sum of what is still ahead.
inline void skb_gro_postpull_rcsum(struct sk_buff *skb, const void *start, unsigned int len)
{
    if (skb->ip_summed == CHECKSUM_COMPLETE)
        NAPI_GRO_CB(skb)->csum = csum_sub(NAPI_GRO_CB(skb)->csum, csum_partial(start, (int)len, 0));
}

inline void skb_reset_inner_headers(struct sk_buff *skb)
{
    skb->inner_mac_header = skb->mac_header;
    skb->inner_network_header = skb->network_header;
    skb->inner_transport_header = skb->transport_header;
}
inline unsigned char *skb_inner_mac_header(const struct sk_buff *skb) { return skb->head + skb->inner_mac_header; }
inline int skb_inner_mac_offset(const struct sk_buff *skb) { return (int)(skb_inner_mac_header(skb) - skb->data); }
inline int skb_inner_network_offset(const struct sk_buff *skb)
{
    return (int)(skb_inner_network_header(skb) - skb->data);
}
inline bool skb_has_shared_frag(const struct sk_buff *skb)
{
    return skb_is_nonlinear(skb) && (skb_shinfo(skb)->tx_flags & SKBTX_SHARED_FRAG);
}

// The checksum of a segment the device cannot complete: the transport
// header (whose check field holds the pseudo-header seed) up to where
// segmentation started summing, plus that sum.  `res` is what the
// segment's bytes from the transport header on sum to once the result is
// stored; it becomes the running sum for an enclosing level's checksum.
inline __sum16 gso_make_checksum(struct sk_buff *skb, __wsum res)
{
    int plen = (int)SKB_GSO_CB(skb)->csum_start - (int)skb_headroom(skb) - skb_transport_offset(skb);
    __sum16 sum = csum_fold(csum_partial(skb_transport_header(skb), plen, skb->csum));
    skb->csum = res;
    SKB_GSO_CB(skb)->csum_start = (u16)(SKB_GSO_CB(skb)->csum_start - plen);
    return sum;
}

// Length of the outer headers in front of the inner link header while an
// inner level segments.
inline int skb_tnl_header_len(struct sk_buff *inner)
{
    return (int)inner->mac_header - SKB_GSO_CB(inner)->mac_offset;
}

// Puts back the outer headers an encapsulation level stripped before it
// failed to segment the inner packet.
inline void skb_gso_error_unwind(struct sk_buff *skb, __be16 protocol, int pulled_hlen, u16 mac_offset,
                                 int mac_len)
{
    skb->protocol = protocol;
    skb->encapsulation = 1;
    __skb_push(skb, (unsigned int)pulled_hlen);
    skb_reset_transport_header(skb);
    skb->mac_header = mac_offset;
    skb->network_header = (u16)(skb->mac_header + mac_len);
    skb->mac_len = (u16)mac_len;
}

// TCP header access; these fold into the TCP header file.
inline struct tcphdr *offload_tcp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct tcphdr *>(skb_transport_header(skb));
}
inline unsigned int offload_tcp_hdrlen(const struct sk_buff *skb) { return offload_tcp_hdr(skb)->doff * 4u; }
// The word holding data offset, flags and window, in network order.
inline __be32 &offload_tcp_flag_word(struct tcphdr *th) { return reinterpret_cast<__be32 *>(th)[3]; }
constexpr __be32 tcp_flag(u32 host) { return __builtin_bswap32(host); }
constexpr __be32 TCP_FLAG_CWR = tcp_flag(0x00800000);
constexpr __be32 TCP_FLAG_ECE = tcp_flag(0x00400000);
constexpr __be32 TCP_FLAG_URG = tcp_flag(0x00200000);
constexpr __be32 TCP_FLAG_ACK = tcp_flag(0x00100000);
constexpr __be32 TCP_FLAG_PSH = tcp_flag(0x00080000);
constexpr __be32 TCP_FLAG_RST = tcp_flag(0x00040000);
constexpr __be32 TCP_FLAG_SYN = tcp_flag(0x00020000);
constexpr __be32 TCP_FLAG_FIN = tcp_flag(0x00010000);

inline struct udphdr *offload_udp_hdr(const struct sk_buff *skb)
{
    return reinterpret_cast<struct udphdr *>(skb_transport_header(skb));
}

// Whether the device may be handed a packet from an untrusted source
// unchanged: the robust bit stands in for the untrusted-source type bit
// (the device re-checks what it gets), every other type bit must be a
// feature, and a chained buffer needs the fragment-list feature.
inline bool gso_device_takes_as_is(struct sk_buff *skb, netdev_features_t features)
{
    netdev_features_t want = (netdev_features_t)skb_shinfo(skb)->gso_type << NETIF_F_GSO_SHIFT;
    if ((want & ~(features | netif_f(NETIF_F_GSO_ROBUST_BIT))) != 0)
        return false;
    return !skb_has_frag_list(skb) || (features & netif_f(NETIF_F_FRAGLIST_BIT));
}

inline u16 div_round_up_u16(unsigned int n, unsigned int d) { return (u16)((n + d - 1) / d); }

} // namespace offload
