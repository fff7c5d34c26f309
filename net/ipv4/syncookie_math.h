// The arithmetic of SYN cookies, apart from any socket: the keyed hashes
// of IPv4 and IPv6, their MSS tables, the encoding into a sequence number
// and its check.  The minute counter is passed in so the check can be
// driven at any time.
#pragma once

#include <tovix/cryptohash.h>
#include <tovix/types.h>

namespace syncookie {

constexpr int SECRET_WORDS = 17; // 5 chaining words, then 12 block words
constexpr u32 COOKIEBITS = 24;   // the low bits carry the MSS index
constexpr u32 COOKIEMASK = (1u << COOKIEBITS) - 1;
constexpr u32 MAX_AGE = 2;       // minutes: the one it was made in and the next

constexpr u16 MSSTAB[4] = {536, 1300, 1440, 1460};

// One compression of (saddr, daddr, ports, count, secret) under the
// secret's own chaining value; the second output word is the hash.
static inline u32 hash(const u32 secret[SECRET_WORDS], __be32 saddr, __be32 daddr, __be16 sport, __be16 dport,
                       u32 count)
{
    u32 digest[SHA_DIGEST_WORDS];
    u32 block[16];
    u32 ws[SHA_WORKSPACE_WORDS];
    for (int i = 0; i < SHA_DIGEST_WORDS; i++)
        digest[i] = secret[i];
    block[0] = (u32)saddr;
    block[1] = (u32)daddr;
    block[2] = ((u32)sport << 16) | (u32)dport;
    block[3] = count;
    for (int i = 4; i < 16; i++)
        block[i] = secret[SHA_DIGEST_WORDS + i - 4];
    sha_transform(digest, (const char *)block, ws);
    for (u32 &w : ws) // the schedule holds secret words
        *(volatile u32 *)&w = 0;
    return digest[1];
}

// The largest table entry not above mss (the smallest when all are).
static inline unsigned int mss_index(u16 mss)
{
    unsigned int i = 3;
    while (i > 0 && mss < MSSTAB[i])
        --i;
    return i;
}

// The cookie around a family's keyed hash h(row, count): the first row
// (count 0) and the peer's sequence number offset the whole value, the
// counter rides in the top bits, the second row (with the counter) and
// the encoded data in the low ones.
template <typename Hash> static inline u32 encode_with(const Hash &h, u32 sseq, u32 count, u32 data)
{
    return h(0, 0) + sseq + (count << COOKIEBITS) + ((h(1, count) + data) & COOKIEMASK);
}

// The encoded data when the cookie is at most MAX_AGE - 1 counter steps
// old, else ~0u.
template <typename Hash> static inline u32 check_with(const Hash &h, u32 cookie, u32 sseq, u32 count)
{
    cookie -= h(0, 0) + sseq;
    const u32 diff = (count - (cookie >> COOKIEBITS)) & ((u32)-1 >> COOKIEBITS);
    if (diff >= MAX_AGE)
        return ~0u;
    return (cookie - h(1, count - diff)) & COOKIEMASK;
}

static inline u32 encode(const u32 secret[2][SECRET_WORDS], __be32 saddr, __be32 daddr, __be16 sport,
                         __be16 dport, u32 sseq, u32 count, u32 data)
{
    auto h = [&](int row, u32 c) { return hash(secret[row], saddr, daddr, sport, dport, c); };
    return encode_with(h, sseq, count, data);
}

static inline u32 check(const u32 secret[2][SECRET_WORDS], u32 cookie, __be32 saddr, __be32 daddr, __be16 sport,
                        __be16 dport, u32 sseq, u32 count)
{
    auto h = [&](int row, u32 c) { return hash(secret[row], saddr, daddr, sport, dport, c); };
    return check_with(h, cookie, sseq, count);
}

// ---- IPv6: 1280, 1480, 1500 and 9000 less 60.
constexpr u16 MSSTAB6[4] = {1220, 1420, 1440, 8940};

// One compression over both addresses, the ports and the counter, with
// secret words 0-5 completing the block and 6-10 as chaining value.
static inline u32 hash6(const u32 secret[SECRET_WORDS], const __be32 saddr[4], const __be32 daddr[4], __be16 sport,
                        __be16 dport, u32 count)
{
    u32 digest[SHA_DIGEST_WORDS];
    u32 block[16];
    u32 ws[SHA_WORKSPACE_WORDS];
    for (int i = 0; i < 4; i++) {
        block[i] = (u32)saddr[i];
        block[4 + i] = (u32)daddr[i];
    }
    block[8] = ((u32)sport << 16) + (u32)dport;
    block[9] = count;
    for (int i = 10; i < 16; i++)
        block[i] = secret[i - 10];
    for (int i = 0; i < SHA_DIGEST_WORDS; i++)
        digest[i] = secret[6 + i];
    sha_transform(digest, (const char *)block, ws);
    for (u32 &w : ws)
        *(volatile u32 *)&w = 0;
    return digest[1];
}

// The largest entry of the IPv6 table not above mss (the smallest below
// it).
static inline unsigned int mss_index6(u16 mss)
{
    unsigned int i = 3;
    while (i > 0 && mss < MSSTAB6[i])
        --i;
    return i;
}

static inline u32 encode6(const u32 secret[2][SECRET_WORDS], const __be32 saddr[4], const __be32 daddr[4],
                          __be16 sport, __be16 dport, u32 sseq, u32 count, u32 data)
{
    auto h = [&](int row, u32 c) { return hash6(secret[row], saddr, daddr, sport, dport, c); };
    return encode_with(h, sseq, count, data);
}

static inline u32 check6(const u32 secret[2][SECRET_WORDS], u32 cookie, const __be32 saddr[4],
                         const __be32 daddr[4], __be16 sport, __be16 dport, u32 sseq, u32 count)
{
    auto h = [&](int row, u32 c) { return hash6(secret[row], saddr, daddr, sport, dport, c); };
    return check_with(h, cookie, sseq, count);
}

// Options carried in the low bits of a cookie SYN-ACK's timestamp.
constexpr u32 TSBITS = 6;
constexpr u32 TSMASK = (1u << TSBITS) - 1;
constexpr u32 WSCALE_NONE = 0xf;
constexpr u32 TS_SACK = 1u << 4;
constexpr u32 TS_ECN = 1u << 5;

// A timestamp value with the option bits below the tick count, never
// ahead of it.
static inline u32 pack_timestamp(u32 now, u32 options)
{
    u32 ts = (now & ~TSMASK) | options;
    if (ts > now) {
        ts >>= TSBITS;
        ts--;
        ts = (ts << TSBITS) | options;
    }
    return ts;
}

} // namespace syncookie
