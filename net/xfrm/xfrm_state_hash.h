// The three hashes of the state tables (by destination, by source, by
// SPI), on addresses in network order.  Only the low two words of an IPv6
// address take part; other families hash only their numbers.  Shared by
// the state database and the host tests.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>
#include <uapi/tovix/xfrm.h>

namespace xfrm_hash {

constexpr unsigned short FAMILY_INET = 2;
constexpr unsigned short FAMILY_INET6 = 10;

inline u32 pair(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family)
{
    if (family == FAMILY_INET)
        return ntohl(d->a4 + s->a4);
    if (family == FAMILY_INET6)
        return ntohl(d->a6[2] ^ d->a6[3] ^ s->a6[2] ^ s->a6[3]);
    return 0;
}

inline u32 one(const xfrm_address_t *d, unsigned short family)
{
    if (family == FAMILY_INET)
        return ntohl(d->a4);
    if (family == FAMILY_INET6)
        return ntohl(d->a6[2] ^ d->a6[3]);
    return 0;
}

inline unsigned int dst(const xfrm_address_t *d, const xfrm_address_t *s, u32 reqid, unsigned short family,
                        unsigned int hmask)
{
    u32 h = reqid ^ family ^ pair(d, s, family);
    return (h ^ (h >> 16)) & hmask;
}

inline unsigned int src(const xfrm_address_t *d, const xfrm_address_t *s, unsigned short family, unsigned int hmask)
{
    u32 h = family ^ pair(d, s, family);
    return (h ^ (h >> 16)) & hmask;
}

inline unsigned int spi(const xfrm_address_t *d, __be32 spi, u8 proto, unsigned short family, unsigned int hmask)
{
    u32 h = (u32)spi ^ proto ^ one(d, family);
    return (h ^ (h >> 10) ^ (h >> 20)) & hmask;
}

} // namespace xfrm_hash
