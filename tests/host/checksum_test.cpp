// CRC-32 variants, CRC combination, the Internet checksum and bit
// reversal: against zlib, published check values and bit-at-a-time
// references.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <vector>

// The distribution's zlib: the standard CRC-32 (inverted in and out).
static uint32_t zlib_crc32(const unsigned char *p, size_t len)
{
    return (uint32_t)crc32(0L, p, (uInt)len);
}

#include <tovix/bitrev.h>
#include <tovix/checksum.h>
#include <tovix/crc32.h>
#include <tovix/string.h>
#include <tovix/x86/checksum.h>

namespace {

const unsigned char kDigits[] = "123456789";

// Bit-at-a-time definitions, the slowest and plainest statement of each CRC.
u32 bitwise_reflected(u32 crc, const u8 *p, size_t len, u32 poly)
{
    while (len--) {
        crc ^= *p++;
        for (int i = 0; i < 8; i++)
            crc = (crc >> 1) ^ ((crc & 1) ? poly : 0);
    }
    return crc;
}

u32 bitwise_msb_first(u32 crc, const u8 *p, size_t len)
{
    while (len--) {
        crc ^= (u32)*p++ << 24;
        for (int i = 0; i < 8; i++)
            crc = (crc << 1) ^ ((crc & 0x80000000u) ? 0x04c11db7 : 0);
    }
    return crc;
}

std::vector<u8> random_bytes(std::mt19937 &rng, size_t n)
{
    std::vector<u8> v(n);
    for (auto &b : v)
        b = (u8)rng();
    return v;
}

TEST(Crc32, PublishedCheckValues)
{
    EXPECT_EQ(~crc32_le(~0u, kDigits, 9), 0xcbf43926u);
    EXPECT_EQ(~__crc32c_le(~0u, kDigits, 9), 0xe3069283u);
    EXPECT_EQ(~crc32_be(~0u, kDigits, 9), 0xfc891918u);

    // CRC-32C values of 32-byte patterns published for iSCSI.
    u8 buf[32];
    std::fill(buf, buf + 32, 0x00);
    EXPECT_EQ(~__crc32c_le(~0u, buf, 32), 0x8a9136aau);
    std::fill(buf, buf + 32, 0xff);
    EXPECT_EQ(~__crc32c_le(~0u, buf, 32), 0x62a8ab43u);
    for (int i = 0; i < 32; i++)
        buf[i] = (u8)i;
    EXPECT_EQ(~__crc32c_le(~0u, buf, 32), 0x46dd794eu);
    for (int i = 0; i < 32; i++)
        buf[i] = (u8)(31 - i);
    EXPECT_EQ(~__crc32c_le(~0u, buf, 32), 0x113fdb5cu);

    // No inversion of its own: an empty buffer returns the start value.
    EXPECT_EQ(crc32_le(0x12345678, kDigits, 0), 0x12345678u);
    EXPECT_EQ(crc32_be(0x12345678, kDigits, 0), 0x12345678u);
}

// Random buffers at every alignment and many lengths (covering the
// unaligned head, the 8-byte body and the tail): against zlib for CRC-32
// and against the bit-at-a-time definitions for the other two.
TEST(Crc32, MatchesReferencesAtAnyAlignmentAndLength)
{
    std::mt19937 rng(2024);
    auto backing = random_bytes(rng, 5000);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len < 80; len++) {
            const u8 *p = backing.data() + align;
            ASSERT_EQ(~crc32_le(~0u, p, len), zlib_crc32(p, len)) << align << "/" << len;
            ASSERT_EQ(__crc32c_le(~0u, p, len), bitwise_reflected(~0u, p, len, 0x82f63b78));
            ASSERT_EQ(crc32_be(~0u, p, len), bitwise_msb_first(~0u, p, len));
        }
    }
    for (int i = 0; i < 300; i++) {
        size_t off = rng() % 64, len = rng() % (backing.size() - off);
        u32 seed = rng();
        const u8 *p = backing.data() + off;
        ASSERT_EQ(crc32_le(seed, p, len), bitwise_reflected(seed, p, len, 0xedb88320));
        ASSERT_EQ(~crc32_le(~0u, p, len), zlib_crc32(p, len));
        ASSERT_EQ(__crc32c_le(seed, p, len), bitwise_reflected(seed, p, len, 0x82f63b78));
        ASSERT_EQ(crc32_be(seed, p, len), bitwise_msb_first(seed, p, len));
    }
}

TEST(Crc32, SplitAnywhereGivesTheSameResult)
{
    std::mt19937 rng(7);
    auto data = random_bytes(rng, 257);
    const u8 *p = data.data() + 1;
    size_t n = 256;
    u32 whole_le = crc32_le(~0u, p, n), whole_c = __crc32c_le(~0u, p, n), whole_be = crc32_be(~0u, p, n);
    for (size_t split = 0; split <= n; split++) {
        EXPECT_EQ(crc32_le(crc32_le(~0u, p, split), p + split, n - split), whole_le) << split;
        EXPECT_EQ(__crc32c_le(__crc32c_le(~0u, p, split), p + split, n - split), whole_c) << split;
        EXPECT_EQ(crc32_be(crc32_be(~0u, p, split), p + split, n - split), whole_be) << split;
    }
}

TEST(Crc32, CombineEqualsCrcOfConcatenation)
{
    std::mt19937 rng(99);
    auto data = random_bytes(rng, 3000);
    const size_t lens[] = {0, 1, 2, 3, 4, 5, 7, 8, 15, 16, 17, 100, 255, 256, 1000, 2999};
    for (size_t la : {0u, 1u, 13u, 640u}) {
        for (size_t lb : lens) {
            if (la + lb > data.size())
                continue;
            const u8 *a = data.data(), *b = data.data() + la;
            u32 ab = crc32_le(0, a, la + lb);
            u32 got = crc32_le_combine(crc32_le(0, a, la), crc32_le(0, b, lb), lb);
            EXPECT_EQ(got, ab) << la << "+" << lb;
            u32 abc = __crc32c_le(0, a, la + lb);
            u32 gotc = __crc32c_le_combine(__crc32c_le(0, a, la), __crc32c_le(0, b, lb), lb);
            EXPECT_EQ(gotc, abc) << la << "+" << lb;
        }
    }
    // Length 0 returns crc1 as it stands (crc2 is not folded in).
    EXPECT_EQ(crc32_le_combine(0xdeadbeef, 0x12345678, 0), 0xdeadbeefu);
    EXPECT_EQ(__crc32c_le_combine(0xdeadbeef, 0x12345678, 0), 0xdeadbeefu);
    // A zero crc1 contributes nothing: the result is crc2.
    EXPECT_EQ(crc32_le_combine(0, 0x12345678, 1000), 0x12345678u);
}

// ---------------------------------------------------------------- csum

// The folded 16-bit ones'-complement sum of little-endian 16-bit units,
// counted from the start of the buffer (an odd last byte is a low half).
u16 reference_fold(const u8 *p, size_t len, u32 start = 0)
{
    u64 s = start;
    for (size_t i = 0; i + 1 < len; i += 2)
        s += p[i] | (p[i + 1] << 8);
    if (len & 1)
        s += p[len - 1];
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

u16 fold(u32 sum)
{
    u64 s = sum;
    while (s >> 16)
        s = (s & 0xffff) + (s >> 16);
    return (u16)s;
}

TEST(Csum, Rfc1071Example)
{
    // Big-endian units 0001 f203 f4f5 f6f7 sum to ddf2; read in this
    // processor's order the same bytes sum to f2dd.
    alignas(8) u8 buf[9] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    EXPECT_EQ(fold(csum_partial(buf, 8, 0)), 0xf2dd);
    alignas(8) u8 odd[9];
    memcpy(odd + 1, buf, 8);
    EXPECT_EQ(fold(csum_partial(odd + 1, 8, 0)), 0xf2dd) << "odd address";
}

TEST(Csum, AnyAlignmentFoldsLikeTheReference)
{
    std::mt19937 rng(31);
    auto backing = random_bytes(rng, 2100);
    for (size_t align = 0; align < 8; align++) {
        for (size_t len = 0; len < 300; len++) {
            const u8 *p = backing.data() + align;
            u32 start = (len % 3) ? rng() : 0;
            ASSERT_EQ(fold(csum_partial(p, (int)len, start)), reference_fold(p, len, start))
                << "align " << align << " len " << len;
        }
    }
    // Long buffers: many passes of the word loop and a big running sum.
    for (int i = 0; i < 50; i++) {
        size_t align = rng() % 8, len = rng() % 2000;
        const u8 *p = backing.data() + align;
        ASSERT_EQ(fold(csum_partial(p, (int)len, 0xffffffffu)), reference_fold(p, len, 0xffffffffu));
    }
    EXPECT_EQ(csum_partial(backing.data(), 0, 0x1234), 0x1234u);
    EXPECT_EQ(csum_partial(backing.data() + 1, 0, 0x1234), 0x1234u) << "nothing to add at an odd address";
}

// The IPv4 header sum takes its own path: it must agree with the general
// sum for every header length, at any address, with sums that carry.
TEST(Csum, IpHeaderSumAgreesWithTheGeneralSum)
{
    std::mt19937 rng(4);
    for (int n = 0; n < 400; n++) {
        alignas(8) u8 buf[64 + 8];
        size_t align = n % 8;
        unsigned ihl = 5 + n % 11;
        u8 fill = (n % 4 == 0) ? 0xff : 0;  // all-ones words: every add carries
        for (size_t i = 0; i < sizeof buf; i++)
            buf[i] = fill ? fill : (u8)rng();
        u8 *h = buf + align;
        ASSERT_EQ(ip_fast_csum(h, ihl), csum_fold(csum_partial(h, (int)ihl * 4, 0)))
            << "align " << align << " ihl " << ihl;
        // With its checksum stored the header sums to zero.
        h[10] = h[11] = 0;
        __sum16 c = ip_fast_csum(h, ihl);
        memcpy(h + 10, &c, 2);
        ASSERT_EQ(ip_fast_csum(h, ihl), 0) << "align " << align << " ihl " << ihl;
    }
}

// The IPv6 pseudo-header sum takes its own path too: it must fold like the
// general sum over the 40-byte pseudo-header as it is laid out on the wire
// (source, destination, 32-bit length, three zero bytes and the next
// header), for addresses at any alignment, starting sums that carry,
// all-ones addresses and lengths past 16 bits.
TEST(Csum, Ipv6PseudoHeaderAgreesWithTheGeneralSum)
{
    std::mt19937 rng(6);
    for (int n = 0; n < 400; n++) {
        alignas(8) u8 addrs[32 + 8];
        size_t align = n % 8;
        bool ones = n % 5 == 0;
        for (size_t i = 0; i < sizeof addrs; i++)
            addrs[i] = ones ? 0xff : (u8)rng();
        const u8 *src = addrs + align, *dst = src + 16;
        u32 len = n % 3 == 0 ? 0x10000u + (u32)rng() % 0x100000u : (u32)rng() % 0x10000u;
        unsigned short proto = (unsigned short)(n % 2 ? 6 : 58);
        u32 start = n % 4 == 0 ? 0xffffffffu : (n % 4 == 1 ? 0 : (u32)rng());
        u8 wire[40] = {};
        memcpy(wire, src, 16);
        memcpy(wire + 16, dst, 16);
        wire[32] = (u8)(len >> 24);
        wire[33] = (u8)(len >> 16);
        wire[34] = (u8)(len >> 8);
        wire[35] = (u8)len;
        wire[39] = (u8)proto;
        ASSERT_EQ(csum_ipv6_magic(src, dst, len, proto, start), csum_fold(csum_partial(wire, 40, start)))
            << "align " << align << " len " << len << " start " << start;
    }
}

TEST(Csum, CopyCopiesAndSums)
{
    std::mt19937 rng(41);
    auto src = random_bytes(rng, 600);
    for (size_t sa = 0; sa < 4; sa++) {
        for (size_t da = 0; da < 4; da++) {
            for (size_t len = 0; len < 140; len++) {
                std::vector<u8> dst(len + 8, 0xee);
                int serr = 0, derr = 0;
                u32 sum = csum_partial_copy_generic(src.data() + sa, dst.data() + da, (int)len, 0x1111,
                                                    &serr, &derr);
                ASSERT_EQ(serr, 0);
                ASSERT_EQ(derr, 0);
                ASSERT_EQ(fold(sum), reference_fold(src.data() + sa, len, 0x1111))
                    << sa << "/" << da << "/" << len;
                ASSERT_EQ(memcmp(dst.data() + da, src.data() + sa, len), 0);
                for (size_t i = 0; i < da; i++)
                    ASSERT_EQ(dst[i], 0xee) << "wrote before the destination";
                for (size_t i = da + len; i < dst.size(); i++)
                    ASSERT_EQ(dst[i], 0xee) << "wrote past the destination";
            }
        }
    }
}

// ---------------------------------------------------------------- bitrev

TEST(Bitrev, TableAndWords)
{
    EXPECT_EQ(bitrev32(1), 0x80000000u);
    EXPECT_EQ(bitrev16(0x0001), 0x8000);
    EXPECT_EQ(bitrev8(0x01), 0x80);
    EXPECT_EQ(bitrev8(0xf0), 0x0f);
    EXPECT_EQ(bitrev16(0x1234), 0x2c48);
    EXPECT_EQ(bitrev32(0x12345678), 0x1e6a2c48u);
    for (int i = 0; i < 256; i++) {
        u8 want = 0;
        for (int b = 0; b < 8; b++)
            if (i & (1 << b))
                want |= (u8)(0x80 >> b);
        ASSERT_EQ(byte_rev_table[i], want) << i;
    }
    std::mt19937 rng(3);
    for (int i = 0; i < 1000; i++) {
        u32 x = rng();
        ASSERT_EQ(bitrev32(bitrev32(x)), x);
        ASSERT_EQ(bitrev32(x), ((u32)bitrev16((u16)x) << 16) | bitrev16((u16)(x >> 16)));
    }
}

} // namespace
