// Flow dissection: the outer headers of a packet parsed into flow keys,
// and the symmetric flow hash over them.  Headers are read in place when
// they are linear and copied to the stack otherwise; nothing allocates.
#include <tovix/byteorder.h>
#include <tovix/flow_keys.h>
#include <tovix/jhash.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_ether.h>

namespace {

// Link-layer and transport numbers the dissector follows.
constexpr u16 PROTO_IPV4 = 0x0800, PROTO_IPV6 = 0x86DD, PROTO_8021Q = 0x8100, PROTO_8021AD = 0x88A8,
              PROTO_PPP_SES = 0x8864, PROTO_TEB = 0x6558;
constexpr u16 PPP_PROTO_IP = 0x0021, PPP_PROTO_IPV6 = 0x0057;
constexpr u8 IPPROTO_ICMP_N = 1, IPPROTO_IGMP_N = 2, IPPROTO_IPIP_N = 4, IPPROTO_TCP_N = 6, IPPROTO_UDP_N = 17,
             IPPROTO_DCCP_N = 33, IPPROTO_IPV6_N = 41, IPPROTO_GRE_N = 47, IPPROTO_ESP_N = 50, IPPROTO_AH_N = 51,
             IPPROTO_ICMPV6_N = 58, IPPROTO_SCTP_N = 132, IPPROTO_UDPLITE_N = 136;
// GRE flag bits (first 16-bit word).
constexpr u16 GRE_CSUM = 0x8000, GRE_ROUTING = 0x4000, GRE_KEY = 0x2000, GRE_SEQ = 0x1000, GRE_VERSION = 0x0007;

// Where the two ports sit in the transport header, or -1.
int proto_ports_offset(u8 proto)
{
    switch (proto) {
    case IPPROTO_TCP_N:
    case IPPROTO_UDP_N:
    case IPPROTO_DCCP_N:
    case IPPROTO_ESP_N:
    case IPPROTO_SCTP_N:
    case IPPROTO_UDPLITE_N:
        return 0;
    case IPPROTO_AH_N:
        return 4; // the security parameter index
    default:
        return -1;
    }
}

inline u32 load32(const u8 *p)
{
    u32 v;
    memcpy(&v, p, 4);
    return v;
}

} // namespace

extern "C" {

__be32 skb_flow_get_ports(const struct sk_buff *skb, int thoff, u8 ip_proto)
{
    int poff = proto_ports_offset(ip_proto);
    if (poff >= 0) {
        u8 buf[4];
        const u8 *ports = (const u8 *)skb_header_pointer(skb, thoff + poff, 4, buf);
        if (ports)
            return load32(ports);
    }
    return 0;
}

bool skb_flow_dissect(const struct sk_buff *skb, struct flow_keys *flow)
{
    int nhoff = skb_network_offset(skb);
    u16 proto = ntohs(skb->protocol);
    u8 ip_proto = 0;
    u8 buf[40];
    const u8 *h;

    memset(flow, 0, sizeof(*flow));

again:
    switch (proto) {
    case PROTO_IPV4:
    ipv4:
        h = (const u8 *)skb_header_pointer(skb, nhoff, 20, buf);
        if (!h || (h[0] & 0x0f) < 5)
            return false;
        nhoff += (h[0] & 0x0f) * 4;
        ip_proto = h[9];
        // A fragment has no transport header to look at.
        if (get_unaligned_be16(h + 6) & 0x3fff)
            ip_proto = 0;
        flow->src = load32(h + 12);
        flow->dst = load32(h + 16);
        break;
    case PROTO_IPV6:
    ipv6:
        h = (const u8 *)skb_header_pointer(skb, nhoff, 40, buf);
        if (!h)
            return false;
        ip_proto = h[6];
        flow->src = load32(h + 8) ^ load32(h + 12) ^ load32(h + 16) ^ load32(h + 20);
        flow->dst = load32(h + 24) ^ load32(h + 28) ^ load32(h + 32) ^ load32(h + 36);
        nhoff += 40;
        break;
    case PROTO_8021Q:
    case PROTO_8021AD:
        h = (const u8 *)skb_header_pointer(skb, nhoff, 4, buf);
        if (!h)
            return false;
        proto = get_unaligned_be16(h + 2);
        nhoff += 4;
        goto again;
    case PROTO_PPP_SES:
        // The 6-byte PPPoE header, then the PPP protocol.
        h = (const u8 *)skb_header_pointer(skb, nhoff, 8, buf);
        if (!h)
            return false;
        nhoff += 8;
        switch (get_unaligned_be16(h + 6)) {
        case PPP_PROTO_IP:
            goto ipv4;
        case PPP_PROTO_IPV6:
            goto ipv6;
        default:
            return false;
        }
    default:
        return false;
    }

    switch (ip_proto) {
    case IPPROTO_GRE_N: {
        h = (const u8 *)skb_header_pointer(skb, nhoff, 4, buf);
        if (!h)
            return false;
        u16 flags = get_unaligned_be16(h);
        // Only version 0 without source routing can be followed.
        if (flags & (GRE_VERSION | GRE_ROUTING))
            break;
        proto = get_unaligned_be16(h + 2);
        nhoff += 4;
        if (flags & GRE_CSUM)
            nhoff += 4;
        if (flags & GRE_KEY)
            nhoff += 4;
        if (flags & GRE_SEQ)
            nhoff += 4;
        if (proto == PROTO_TEB) {
            h = (const u8 *)skb_header_pointer(skb, nhoff, ETH_HLEN, buf);
            if (!h)
                return false;
            proto = get_unaligned_be16(h + 12);
            nhoff += ETH_HLEN;
        }
        goto again;
    }
    case IPPROTO_IPIP_N:
        goto ipv4;
    case IPPROTO_IPV6_N:
        goto ipv6;
    default:
        break;
    }

    flow->ip_proto = ip_proto;
    flow->ports = skb_flow_get_ports(skb, nhoff, ip_proto);
    flow->thoff = (u16)nhoff;
    return true;
}

u32 flow_keys_hash(const struct flow_keys *keys, u32 seed)
{
    struct flow_keys k = *keys;
    // The same value in both directions: order addresses, then ports.
    if (k.dst < k.src || (k.dst == k.src && k.port16[1] < k.port16[0])) {
        __be32 a = k.dst;
        k.dst = k.src;
        k.src = a;
        __be16 p = k.port16[0];
        k.port16[0] = k.port16[1];
        k.port16[1] = p;
    }
    u32 hash = jhash_3words(k.dst, k.src, k.ports, seed);
    return hash ? hash : 1;
}

u32 __skb_get_poff(const struct sk_buff *skb)
{
    struct flow_keys keys;
    if (!skb_flow_dissect(skb, &keys))
        return 0;
    u32 poff = keys.thoff;
    switch (keys.ip_proto) {
    case IPPROTO_TCP_N: {
        u8 buf[20];
        const u8 *tcph = (const u8 *)skb_header_pointer(skb, (int)poff, 20, buf);
        if (!tcph)
            break;
        u32 doff = (tcph[12] >> 4) * 4u;
        poff += doff > 20 ? doff : 20;
        break;
    }
    case IPPROTO_UDP_N:
    case IPPROTO_UDPLITE_N:
    case IPPROTO_ICMP_N:
    case IPPROTO_IGMP_N:
    case IPPROTO_ICMPV6_N:
        poff += 8;
        break;
    case IPPROTO_DCCP_N:
    case IPPROTO_SCTP_N:
        poff += 12;
        break;
    default:
        break;
    }
    return poff;
}

} // extern "C"
