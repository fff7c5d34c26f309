// Address classification, the address hash and the walk to a fragment
// header's place: pure reads of addresses and of a packet's linear data,
// shared by the kernel and its host tests.
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/ipv6_exthdr.h>
#include <tovix/ipv6_wire.h>
#include <tovix/jhash.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/ipv6.h>

namespace {

constexpr unsigned int type_word(unsigned int scope, unsigned int bits) { return scope << 16 | bits; }

constexpr unsigned int mc_scope_bits(unsigned int scope)
{
    switch (scope) {
    case IPV6_ADDR_SCOPE_NODELOCAL:
        return IN6T_LOOPBACK;
    case IPV6_ADDR_SCOPE_LINKLOCAL:
        return IN6T_LINKLOCAL;
    case IPV6_ADDR_SCOPE_SITELOCAL:
        return IN6T_SITELOCAL;
    default:
        return 0;
    }
}

} // namespace

unsigned int __ipv6_addr_type(const struct in6_addr *addr)
{
    const __be32 w0 = addr->s6_addr32[0];
    const u32 st = ntohl(w0);

    // Everything outside 000/3 and 111/3 is global unicast.
    if ((st & 0xE0000000) != 0x00000000 && (st & 0xE0000000) != 0xE0000000)
        return type_word(IPV6_ADDR_SCOPE_GLOBAL, IN6T_UNICAST);

    if ((st & 0xFF000000) == 0xFF000000) {
        const unsigned int scope = addr->s6_addr[1] & 0x0f;
        return type_word(scope, IN6T_MULTICAST | mc_scope_bits(scope));
    }
    if ((st & 0xFFC00000) == 0xFE800000)
        return type_word(IPV6_ADDR_SCOPE_LINKLOCAL, IN6T_LINKLOCAL | IN6T_UNICAST);
    if ((st & 0xFFC00000) == 0xFEC00000)
        return type_word(IPV6_ADDR_SCOPE_SITELOCAL, IN6T_SITELOCAL | IN6T_UNICAST);
    if ((st & 0xFE000000) == 0xFC000000) // unique local
        return type_word(IPV6_ADDR_SCOPE_GLOBAL, IN6T_UNICAST);

    if ((addr->s6_addr32[0] | addr->s6_addr32[1]) == 0) {
        if (addr->s6_addr32[2] == 0) {
            if (addr->s6_addr32[3] == 0)
                return IN6T_ANY;
            if (addr->s6_addr32[3] == htonl(0x00000001))
                return type_word(IPV6_ADDR_SCOPE_LINKLOCAL, IN6T_LOOPBACK | IN6T_UNICAST);
            return type_word(IPV6_ADDR_SCOPE_GLOBAL, IN6T_COMPATV4 | IN6T_UNICAST);
        }
        if (addr->s6_addr32[2] == htonl(0x0000ffff))
            return type_word(IPV6_ADDR_SCOPE_GLOBAL, IN6T_MAPPED);
    }
    return type_word(IPV6_ADDR_SCOPE_GLOBAL, IN6T_UNICAST);
}

u32 __ipv6_addr_jhash(const struct in6_addr *a, u32 initval)
{
    u32 x = a->s6_addr32[0] ^ a->s6_addr32[1];
    u32 y = a->s6_addr32[2];
    u32 z = a->s6_addr32[3];
    x += JHASH_INITVAL;
    y += JHASH_INITVAL;
    z += initval;
    __jhash_final(x, y, z);
    return z;
}

int ip6_find_1stfragopt(struct sk_buff *skb, u8 **nexthdr)
{
    unsigned char *nh = skb_network_header(skb);
    const long linear = skb_tail_pointer(skb) - nh;
    unsigned int offset = sizeof(struct ipv6hdr);
    bool found_rhdr = false;

    if (linear < (long)sizeof(struct ipv6hdr))
        return -EINVAL;
    const unsigned int packet_len = (unsigned int)linear;
    *nexthdr = &reinterpret_cast<struct ipv6hdr *>(nh)->nexthdr;

    while (offset + 1 <= packet_len) {
        switch (**nexthdr) {
        case NEXTHDR_HOP:
            break;
        case NEXTHDR_ROUTING:
            found_rhdr = true;
            break;
        case NEXTHDR_DEST:
            // Options behind a routing header are fragmentable unless they
            // carry the home address the routing header's target needs.
            if (offset + 2 > packet_len)
                return -EINVAL;
            if ((nh[offset + 1] + 1u) * 8 > packet_len - offset)
                return -EINVAL;
            if (ipv6_find_tlv(skb, (int)offset, IPV6_TLV_HAO) >= 0)
                break;
            if (found_rhdr)
                return (int)offset;
            break;
        default:
            return (int)offset;
        }

        // The header's length byte and the whole header must lie in the
        // linear data: the caller moves this part in place.
        if (offset + 2 > packet_len)
            return -EINVAL;
        struct ipv6_opt_hdr *exthdr = reinterpret_cast<struct ipv6_opt_hdr *>(nh + offset);
        const unsigned int len = (exthdr->hdrlen + 1u) * 8;
        if (len > packet_len - offset)
            return -EINVAL;
        offset += len;
        if (offset > IPV6_MAXPLEN)
            return -EINVAL;
        *nexthdr = &exthdr->nexthdr;
    }
    return (int)offset;
}
