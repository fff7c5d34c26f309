// Ones'-complement arithmetic of the Internet checksum on top of the
// summing primitives (x86/checksum.h): folding, adding and subtracting
// partial sums, blocks that start at odd offsets, the pseudo-headers of
// TCP and UDP, and the IPv4 header check.
//
// A __wsum is a 32-bit partial sum in this processor's byte order of the
// 16-bit units; a __sum16 is a folded, complemented checksum as it is
// stored in a packet.  Every helper here is pure and safe in any context.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/x86/checksum.h>

struct in6_addr;

static inline u32 csum_add32(u32 a, u32 b)
{
    u32 r = a + b;
    return r + (r < a);
}

static inline __wsum csum_add(__wsum csum, __wsum addend) { return csum_add32(csum, addend); }
static inline __wsum csum_sub(__wsum csum, __wsum addend) { return csum_add(csum, ~addend); }

// Folds a 32-bit partial sum to 16 bits and complements it.
static inline __sum16 csum_fold(__wsum sum)
{
    u32 s = (sum & 0xffff) + (sum >> 16);
    s = (s & 0xffff) + (s >> 16);
    return (__sum16)~s;
}
static inline __wsum csum_unfold(__sum16 n) { return (__wsum)n; }

// A block that starts at an odd offset has its units' bytes the other way
// round: rotating the sum by 8 bits swaps them back.
static inline __wsum csum_block_add(__wsum csum, __wsum csum2, int offset)
{
    u32 sum = csum2;
    if (offset & 1)
        sum = (sum << 8) | (sum >> 24);
    return csum_add(csum, sum);
}
static inline __wsum csum_block_sub(__wsum csum, __wsum csum2, int offset)
{
    u32 sum = csum2;
    if (offset & 1)
        sum = (sum << 8) | (sum >> 24);
    return csum_sub(csum, sum);
}

// Incremental update of a stored checksum when a covered word changes
// (RFC 1624: add the complement of the old value and the new value).
static inline void csum_replace4(__sum16 *sum, __be32 from, __be32 to)
{
    __wsum tmp = csum_sub(~csum_unfold(*sum), from);
    *sum = csum_fold(csum_add(tmp, to));
}
static inline void csum_replace2(__sum16 *sum, __be16 from, __be16 to)
{
    csum_replace4(sum, (__be32)from, (__be32)to);
}

// The TCP/UDP pseudo-header over IPv4: addresses, protocol and length.
static inline __wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len, unsigned short proto,
                                        __wsum sum)
{
    u64 s = (u64)sum + saddr + daddr;
    // Protocol and length as big-endian 16-bit units, in memory order.
    s += (u32)htons((u16)proto) + (u32)htons(len);
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    return (__wsum)s;
}
static inline __sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned short len, unsigned short proto,
                                        __wsum sum)
{
    return csum_fold(csum_tcpudp_nofold(saddr, daddr, len, proto, sum));
}

// The IPv4 header checksum over ihl 32-bit words: 0 for a valid header.
// Every packet sent and received pays it, so the words are summed in place
// (a 64-bit accumulator takes the carries) instead of through the general
// byte-buffer loop and its alignment set-up.
static inline __sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
    const unsigned char *p = static_cast<const unsigned char *>(iph);
    u64 s = 0;
    for (unsigned int i = 0; i < ihl; i++) {
        u32 w;
        __builtin_memcpy(&w, p + 4 * i, 4);
        s += w;
    }
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    return csum_fold((__wsum)s);
}

// The pseudo-header over IPv6: both addresses, the 32-bit length and the
// next header.  Every IPv6 segment and datagram pays it at least twice
// (sent and received), so its ten words are summed in place, as the IPv4
// header's are, rather than through four calls of the byte-buffer loop.
static inline __sum16 csum_ipv6_magic(const void *saddr, const void *daddr, u32 len, unsigned short proto,
                                      __wsum sum)
{
    const unsigned char *a = static_cast<const unsigned char *>(saddr);
    const unsigned char *b = static_cast<const unsigned char *>(daddr);
    u64 s = (u64)sum + (u32)htonl(len) + (u32)htonl(proto);
    for (int i = 0; i < 4; i++) {
        u32 wa, wb;
        __builtin_memcpy(&wa, a + 4 * i, 4);
        __builtin_memcpy(&wb, b + 4 * i, 4);
        s += (u64)wa + wb;
    }
    s = (s & 0xffffffffu) + (s >> 32);
    s = (s & 0xffffffffu) + (s >> 32);
    return csum_fold((__wsum)s);
}

struct sk_buff;

extern "C" {
// Updates the transport checksum at sum after a covered 32-bit (or
// 128-bit) field changed; pseudohdr: the field is part of the
// pseudo-header (so a full receive sum changes too, and a checksum left to
// the device keeps its pseudo-header part current).
void inet_proto_csum_replace4(__sum16 *sum, struct sk_buff *skb, __be32 from, __be32 to, bool pseudohdr);
void inet_proto_csum_replace16(__sum16 *sum, struct sk_buff *skb, const __be32 *from, const __be32 *to,
                               bool pseudohdr);
}
static inline void inet_proto_csum_replace2(__sum16 *sum, struct sk_buff *skb, __be16 from, __be16 to,
                                            bool pseudohdr)
{
    inet_proto_csum_replace4(sum, skb, (__be32)from, (__be32)to, pseudohdr);
}
