// Network byte order.  The processor is little-endian; packet fields are
// big-endian.  The __be and __sum types are plain integers with the same
// width (no checker annotates them here): the names only say which order a
// value is kept in.
#pragma once

#include <tovix/types.h>

// Spelled with the plain C types so that any other definition of the same
// names (the host C library's, in host tests) names the same types.
using __be16 = unsigned short;
using __be32 = unsigned int;
using __be64 = unsigned long long;
using __le16 = unsigned short;
using __le32 = unsigned int;
using __sum16 = unsigned short;

static constexpr u16 swab16(u16 x) { return (u16)((x << 8) | (x >> 8)); }
static constexpr u32 swab32(u32 x) { return __builtin_bswap32(x); }
static constexpr u64 swab64(u64 x) { return __builtin_bswap64(x); }

static constexpr __be16 cpu_to_be16(u16 x) { return swab16(x); }
static constexpr u16 be16_to_cpu(__be16 x) { return swab16(x); }
static constexpr __be32 cpu_to_be32(u32 x) { return swab32(x); }
static constexpr u32 be32_to_cpu(__be32 x) { return swab32(x); }
static constexpr __be64 cpu_to_be64(u64 x) { return swab64(x); }
static constexpr u64 be64_to_cpu(__be64 x) { return swab64(x); }

static constexpr __be16 htons(u16 x) { return swab16(x); }
static constexpr u16 ntohs(__be16 x) { return swab16(x); }
static constexpr __be32 htonl(u32 x) { return swab32(x); }
static constexpr u32 ntohl(__be32 x) { return swab32(x); }

// Unaligned big-endian loads and stores of packet fields.
static inline u16 get_unaligned_be16(const void *p)
{
    const u8 *b = (const u8 *)p;
    return (u16)((b[0] << 8) | b[1]);
}
static inline u32 get_unaligned_be32(const void *p)
{
    const u8 *b = (const u8 *)p;
    return ((u32)b[0] << 24) | ((u32)b[1] << 16) | ((u32)b[2] << 8) | b[3];
}
static inline void put_unaligned_be16(u16 v, void *p)
{
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 8);
    b[1] = (u8)v;
}
static inline void put_unaligned_be32(u32 v, void *p)
{
    u8 *b = (u8 *)p;
    b[0] = (u8)(v >> 24);
    b[1] = (u8)(v >> 16);
    b[2] = (u8)(v >> 8);
    b[3] = (u8)v;
}
