// The checksum helpers of UDP and UDP-Lite over IPv6.
//
// Unlike IPv4, a zero UDP checksum is not settled here: whether zero is
// acceptable depends on the receiving socket (zero-checksum reception),
// so it passes and the receive path judges it once the socket is known.
#include <tovix/udp6.h>

#include <tovix/checksum.h>
#include <tovix/ipv6.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <uapi/tovix/in.h>

namespace {

// A computed sum of 0 goes out as all ones: 0 means "no checksum".
constexpr __sum16 CSUM_MANGLED_0 = (__sum16)0xFFFF;

// The pseudo-header's running sum (not folded, not complemented).
__wsum ip6_pseudo_sum(const struct in6_addr *saddr, const struct in6_addr *daddr, u32 len, int proto)
{
    return csum_unfold((__sum16)~csum_ipv6_magic(saddr, daddr, len, (unsigned short)proto, 0));
}

} // namespace

extern "C" {

int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto)
{
    const struct ipv6hdr *ip6h = ipv6_hdr(skb);
    return udp_lib_csum_init(skb, uh, proto, ip6_pseudo_sum(&ip6h->saddr, &ip6h->daddr, skb->len, proto));
}

void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len)
{
    struct udphdr *uh = udp_hdr(skb);
    if (nocheck) {
        uh->check = 0;
    } else if (skb_is_gso(skb)) {
        uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
    } else if (skb_dst(skb) && skb_dst(skb)->dev &&
               (skb_dst(skb)->dev->features & netif_f(NETIF_F_IPV6_CSUM_BIT))) {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        skb->ip_summed = CHECKSUM_PARTIAL;
        skb->csum_start = (u16)(skb_transport_header(skb) - skb->head);
        skb->csum_offset = __builtin_offsetof(struct udphdr, check);
        uh->check = (__sum16)~csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, 0);
    } else {
        BUG_ON(skb->ip_summed == CHECKSUM_PARTIAL);
        uh->check = 0;
        const __wsum csum = skb_checksum(skb, skb_transport_offset(skb), len, 0);
        uh->check = csum_ipv6_magic(saddr, daddr, (u32)len, IPPROTO_UDP, csum);
        if (uh->check == 0)
            uh->check = CSUM_MANGLED_0;
        skb->ip_summed = CHECKSUM_UNNECESSARY;
    }
}

} // extern "C"
