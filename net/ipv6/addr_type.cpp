// Address classification and the address hash: pure reads of an IPv6
// address, shared by the kernel and the host tests that link this file.
#include <tovix/byteorder.h>
#include <tovix/ipv6_wire.h>
#include <tovix/jhash.h>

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

