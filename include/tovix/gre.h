// The GRE header as this system reads it: a 4-byte base (flags and
// version, then the payload's EtherType), followed by a checksum word
// when C is set, a key when K is set and a sequence number when S is set,
// in that order.
#pragma once

#include <tovix/types.h>

struct gre_base_hdr {
    __be16 flags;
    __be16 protocol;
};
static_assert(sizeof(struct gre_base_hdr) == 4);

// Bits of `flags`, network order.
constexpr __be16 gre_flag(u16 host) { return (__be16)((host >> 8) | (u16)(host << 8)); }
constexpr __be16 GRE_CSUM = gre_flag(0x8000);
constexpr __be16 GRE_ROUTING = gre_flag(0x4000);
constexpr __be16 GRE_KEY = gre_flag(0x2000);
constexpr __be16 GRE_SEQ = gre_flag(0x1000);
constexpr __be16 GRE_VERSION = gre_flag(0x0007);

// Bytes of the header with the optional words `flags` announces.
static inline unsigned int gre_hdr_len(__be16 flags)
{
    unsigned int len = sizeof(struct gre_base_hdr);
    if (flags & GRE_CSUM)
        len += 4;
    if (flags & GRE_KEY)
        len += 4;
    if (flags & GRE_SEQ)
        len += 4;
    return len;
}
