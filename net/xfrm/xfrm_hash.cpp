// Policy-table hashes and the selector match.  Addresses and ports stay in
// network order throughout: the hashes add or XOR them as stored and swap
// the result, so both ends of a host pair spread over the chains.
#include <tovix/byteorder.h>
#include <tovix/xfrm_hash.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/socket.h>

namespace {

inline unsigned int xfrm4_addr_hash2(__be32 d, __be32 s) { return __builtin_bswap32((u32)d + (u32)s); }

inline unsigned int xfrm6_addr_hash2(const xfrm_address_t *d, const xfrm_address_t *s)
{
    return __builtin_bswap32(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
}

inline unsigned int fold(unsigned int h, unsigned int hmask) { return (h ^ (h >> 16)) & hmask; }

bool addr4_match(__be32 a1, __be32 a2, u8 prefixlen)
{
    if (prefixlen == 0)
        return true;
    u32 mask = prefixlen >= 32 ? ~0u : ~((1u << (32 - prefixlen)) - 1);
    return ((be32_to_cpu(a1) ^ be32_to_cpu(a2)) & mask) == 0;
}

bool addr6_match(const __be32 *a1, const __be32 *a2, int prefixlen)
{
    if (prefixlen > 128)
        prefixlen = 128;
    int pdw = prefixlen >> 5;
    int pbi = prefixlen & 0x1f;
    for (int i = 0; i < pdw; i++)
        if (a1[i] != a2[i])
            return false;
    if (pbi) {
        u32 mask = ~((1u << (32 - pbi)) - 1);
        if ((be32_to_cpu(a1[pdw]) ^ be32_to_cpu(a2[pdw])) & mask)
            return false;
    }
    return true;
}

bool ports_match(const struct xfrm_selector *sel, const struct flowi *fl, const union flowi_uli *uli, u8 proto,
                 int oif)
{
    return !((xfrm_flowi_dport(fl, uli) ^ sel->dport) & sel->dport_mask) &&
           !((xfrm_flowi_sport(fl, uli) ^ sel->sport) & sel->sport_mask) &&
           (proto == sel->proto || !sel->proto) && (sel->ifindex == oif || !sel->ifindex);
}

} // namespace

extern "C" {

unsigned int xfrm_policy_addr_hash(const xfrm_address_t *daddr, const xfrm_address_t *saddr,
                                   unsigned short family, unsigned int hmask)
{
    switch (family) {
    case AF_INET:
        return fold(xfrm4_addr_hash2(daddr->a4, saddr->a4), hmask);
    case AF_INET6:
        return fold(xfrm6_addr_hash2(daddr, saddr), hmask);
    default:
        return 0;
    }
}

unsigned int xfrm_policy_sel_hash(const struct xfrm_selector *sel, unsigned short family, unsigned int hmask)
{
    switch (family) {
    case AF_INET:
        if (sel->prefixlen_d != 32 || sel->prefixlen_s != 32)
            return hmask + 1;
        break;
    case AF_INET6:
        if (sel->prefixlen_d != 128 || sel->prefixlen_s != 128)
            return hmask + 1;
        break;
    default:
        return 0;
    }
    return xfrm_policy_addr_hash(&sel->daddr, &sel->saddr, family, hmask);
}

unsigned int xfrm_policy_idx_hash(u32 index, unsigned int hmask) { return (index ^ (index >> 8)) & hmask; }

__be16 xfrm_flowi_sport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->u.__fl_common.flowic_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return uli->ports.sport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return cpu_to_be16(uli->icmpt.type);
    case IPPROTO_MH:
        return cpu_to_be16(uli->mht.type);
    case IPPROTO_GRE:
        return cpu_to_be16((u16)(be32_to_cpu(uli->gre_key) >> 16));
    default:
        return 0;
    }
}

__be16 xfrm_flowi_dport(const struct flowi *fl, const union flowi_uli *uli)
{
    switch (fl->u.__fl_common.flowic_proto) {
    case IPPROTO_TCP:
    case IPPROTO_UDP:
    case IPPROTO_UDPLITE:
    case IPPROTO_SCTP:
        return uli->ports.dport;
    case IPPROTO_ICMP:
    case IPPROTO_ICMPV6:
        return cpu_to_be16(uli->icmpt.code);
    case IPPROTO_GRE:
        return cpu_to_be16((u16)(be32_to_cpu(uli->gre_key) & 0xffff));
    default:
        return 0;
    }
}

bool xfrm_selector_match(const struct xfrm_selector *sel, const struct flowi *fl, unsigned short family)
{
    switch (family) {
    case AF_INET: {
        const struct flowi4 *fl4 = &fl->u.ip4;
        return addr4_match(fl4->daddr, sel->daddr.a4, sel->prefixlen_d) &&
               addr4_match(fl4->saddr, sel->saddr.a4, sel->prefixlen_s) &&
               ports_match(sel, fl, &fl4->uli, fl4->flowi4_proto, fl4->flowi4_oif);
    }
    case AF_INET6: {
        const struct flowi6 *fl6 = &fl->u.ip6;
        return addr6_match(reinterpret_cast<const __be32 *>(&fl6->daddr), sel->daddr.a6, sel->prefixlen_d) &&
               addr6_match(reinterpret_cast<const __be32 *>(&fl6->saddr), sel->saddr.a6, sel->prefixlen_s) &&
               ports_match(sel, fl, &fl6->uli, fl6->flowi6_proto, fl6->flowi6_oif);
    }
    default:
        return false;
    }
}

} // extern "C"
