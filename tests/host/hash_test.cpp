// Digest block transforms and the hash-table hashes, against published
// test vectors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

// Builds the single padded 64-byte block of a message shorter than 56
// bytes, with the bit length in the last eight bytes (big-endian for SHA-1,
// little-endian for MD5).
static std::vector<unsigned char> padded_block(const std::string &msg, bool big_endian_length)
{
    std::vector<unsigned char> b(64, 0);
    std::memcpy(b.data(), msg.data(), msg.size());
    b[msg.size()] = 0x80;
    uint64_t bits = (uint64_t)msg.size() * 8;
    for (int i = 0; i < 8; i++)
        b[big_endian_length ? 63 - i : 56 + i] = (unsigned char)(bits >> (8 * i));
    return b;
}

// The C library's routines, named before the kernel headers take the names.
static void host_copy(void *d, const void *s, size_t n) { std::memcpy(d, s, n); }
static void host_hex_byte(char *out, unsigned v) { std::snprintf(out, 3, "%02x", v & 0xff); }

#include <tovix/crc32.h>
#include <tovix/cryptohash.h>
#include <tovix/hash.h>
#include <tovix/jhash.h>

namespace {

// ---------------------------------------------------------------- SHA-1

struct sha_case {
    const char *msg;
    u32 digest[5];
};

TEST(Sha1, PublishedDigests)
{
    const sha_case cases[] = {
        {"", {0xda39a3ee, 0x5e6b4b0d, 0x3255bfef, 0x95601890, 0xafd80709}},
        {"abc", {0xa9993e36, 0x4706816a, 0xba3e2571, 0x7850c26c, 0x9cd0d89d}},
    };
    for (auto &c : cases) {
        auto block = padded_block(c.msg, true);
        u32 digest[SHA_DIGEST_WORDS], ws[SHA_WORKSPACE_WORDS];
        sha_init(digest);
        sha_transform(digest, (const char *)block.data(), ws);
        for (int i = 0; i < 5; i++)
            EXPECT_EQ(digest[i], c.digest[i]) << '"' << c.msg << "\" word " << i;
    }
}

TEST(Sha1, TwoBlockMessageAndWorkspace)
{
    // The 56-byte FIPS 180 example needs a second block for its length.
    const char *msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    unsigned char blocks[128] = {};
    host_copy(blocks, msg, 56);
    blocks[56] = 0x80;
    blocks[126] = (56 * 8) >> 8;
    blocks[127] = (56 * 8) & 0xff;
    u32 digest[5], ws[16];
    sha_init(digest);
    sha_transform(digest, (const char *)blocks, ws);
    sha_transform(digest, (const char *)blocks + 64, ws);
    const u32 want[5] = {0x84983e44, 0x1c3bd26e, 0xbaae4aa1, 0xf95129e5, 0xe54670f1};
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(digest[i], want[i]) << i;

    // The workspace ends up holding schedule words 64..79 of the last
    // block (the plain 80-word schedule, at index t mod 16).
    u32 W[80];
    for (int t = 0; t < 16; t++) {
        const unsigned char *q = blocks + 64 + 4 * t;
        W[t] = ((u32)q[0] << 24) | ((u32)q[1] << 16) | ((u32)q[2] << 8) | q[3];
    }
    for (int t = 16; t < 80; t++) {
        u32 x = W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16];
        W[t] = (x << 1) | (x >> 31);
    }
    for (int t = 64; t < 80; t++)
        EXPECT_EQ(ws[t & 15], W[t]) << "schedule word " << t;
}

// ---------------------------------------------------------------- MD5

TEST(Md5, PublishedDigests)
{
    struct {
        const char *msg;
        const char *hex;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    };
    for (auto &c : cases) {
        auto block = padded_block(c.msg, false);
        u32 in[16];
        host_copy(in, block.data(), 64);  // little-endian words on this host
        u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        md5_transform(hash, in);
        char hex[33];
        for (int i = 0; i < 16; i++)
            host_hex_byte(hex + 2 * i, hash[i / 4] >> (8 * (i % 4)));
        EXPECT_STREQ(hex, c.hex) << '"' << c.msg << '"';
    }
}

// The 64 steps as RFC 1321 states them, a table of word order, shifts and
// the sine constants computed in full precision: a second statement of the
// transform to check the written-out one over many blocks and states.
void md5_by_table(u32 h[4], const u32 in[16])
{
    static const int shift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    u32 r[4] = {h[0], h[1], h[2], h[3]};
    for (int i = 0; i < 64; i++) {
        int round = i / 16;
        // Steps rotate through a, d, c, b as the target.
        int t = (4 - i % 4) % 4;
        u32 x = r[(t + 1) % 4], y = r[(t + 2) % 4], z = r[(t + 3) % 4];
        u32 f = round == 0 ? ((x & y) | (~x & z))
                : round == 1 ? ((x & z) | (y & ~z))
                : round == 2 ? (x ^ y ^ z)
                             : (y ^ (x | ~z));
        int g = round == 0 ? i : round == 1 ? (5 * i + 1) % 16 : round == 2 ? (3 * i + 5) % 16 : (7 * i) % 16;
        u32 k = (u32)(long long)std::floor(std::fabs(std::sin((double)(i + 1))) * 4294967296.0);
        u32 v = r[t] + f + in[g] + k;
        int s = shift[round][i % 4];
        r[t] = x + ((v << s) | (v >> (32 - s)));
    }
    for (int i = 0; i < 4; i++)
        h[i] += r[i];
}

// Messages of more than one block chain the state through the blocks.
TEST(Md5, PublishedDigestsOfSeveralBlocks)
{
    struct {
        std::string msg;
        const char *hex;
    } cases[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (auto &c : cases) {
        std::vector<unsigned char> m(c.msg.begin(), c.msg.end());
        uint64_t bits = (uint64_t)m.size() * 8;
        m.push_back(0x80);
        while (m.size() % 64 != 56)
            m.push_back(0);
        for (int i = 0; i < 8; i++)
            m.push_back((unsigned char)(bits >> (8 * i)));
        u32 hash[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
        for (size_t off = 0; off < m.size(); off += 64) {
            u32 in[16];
            host_copy(in, m.data() + off, 64);
            md5_transform(hash, in);
        }
        char hex[33];
        for (int i = 0; i < 16; i++)
            host_hex_byte(hex + 2 * i, hash[i / 4] >> (8 * (i % 4)));
        EXPECT_STREQ(hex, c.hex) << '"' << c.msg << '"';
    }
}

TEST(Md5, AgreesWithTheStepTableOnRandomBlocks)
{
    std::mt19937 rng(1321);
    for (int n = 0; n < 2000; n++) {
        u32 in[16], h[4], ref[4];
        for (auto &w : in)
            w = rng();
        for (int i = 0; i < 4; i++)
            h[i] = ref[i] = rng();
        md5_transform(h, in);
        md5_by_table(ref, in);
        for (int i = 0; i < 4; i++)
            ASSERT_EQ(h[i], ref[i]) << "block " << n << " word " << i;
    }
}

// ---------------------------------------------------------------- half MD4

// The three rounds written out as tables (word order and shifts of each
// step), a second statement of the transform to check the unrolled one.
u32 half_md4_by_table(u32 buf[4], const u32 in[8])
{
    static const int order[3][8] = {{0, 1, 2, 3, 4, 5, 6, 7}, {1, 3, 5, 7, 0, 2, 4, 6}, {3, 7, 2, 6, 1, 5, 0, 4}};
    static const int shift[3][4] = {{3, 7, 11, 19}, {3, 5, 9, 13}, {3, 9, 11, 15}};
    static const u32 k[3] = {0, 0x5a827999, 0x6ed9eba1};
    u32 r[4] = {buf[0], buf[1], buf[2], buf[3]};
    for (int round = 0; round < 3; round++) {
        for (int step = 0; step < 8; step++) {
            // Steps rotate through a, d, c, b as the target.
            int t = (4 - step % 4) % 4;
            u32 x = r[(t + 1) % 4], y = r[(t + 2) % 4], z = r[(t + 3) % 4];
            u32 f = round == 0 ? (z ^ (x & (y ^ z))) : round == 1 ? ((x & y) + ((x ^ y) & z)) : (x ^ y ^ z);
            u32 v = r[t] + f + in[order[round][step]] + k[round];
            int s = shift[round][step % 4];
            r[t] = (v << s) | (v >> (32 - s));
        }
    }
    for (int i = 0; i < 4; i++)
        buf[i] += r[i];
    return buf[1];
}

TEST(HalfMd4, MatchesTableFormAndReturnsSecondWord)
{
    std::mt19937 rng(8);
    for (int i = 0; i < 200; i++) {
        u32 a[4], b[4], in[8];
        for (int j = 0; j < 4; j++)
            a[j] = b[j] = rng();
        for (auto &w : in)
            w = rng();
        u32 ra = half_md4_transform(a, in);
        u32 rb = half_md4_by_table(b, in);
        ASSERT_EQ(ra, rb);
        ASSERT_EQ(ra, a[1]);
        for (int j = 0; j < 4; j++)
            ASSERT_EQ(a[j], b[j]) << j;
    }
}

// ---------------------------------------------------------------- jhash

TEST(Jhash, PublishedLookup3Values)
{
    // The driver values of lookup3's hashlittle, which jhash is on a
    // little-endian key.
    const char *s = "Four score and seven years ago";
    EXPECT_EQ(jhash(s, 30, 0), 0x17770551u);
    EXPECT_EQ(jhash(s, 30, 1), 0xcd628161u);
    EXPECT_EQ(jhash("", 0, 0), 0xdeadbeefu);
    EXPECT_EQ(jhash("", 0, 0xdeadbeef), 0xbd5b7ddeu);
    EXPECT_EQ(jhash2(nullptr, 0, 0), 0xdeadbeefu);
    EXPECT_EQ(jhash2(nullptr, 0, 5), 0xdeadbeefu + 5);
}

TEST(Jhash, WordAndByteFormsAgreeAndAlignmentDoesNotMatter)
{
    std::mt19937 rng(12);
    alignas(4) unsigned char buf[4 * 40 + 4];
    for (auto &b : buf)
        b = (unsigned char)rng();
    for (u32 words = 0; words <= 40; words++) {
        u32 seed = rng();
        u32 w[40];
        host_copy(w, buf, 4 * words);
        ASSERT_EQ(jhash2(w, words, seed), jhash(buf, 4 * words, seed)) << words;
        unsigned char shifted[4 * 40 + 4];
        host_copy(shifted + 1, buf, 4 * words);
        ASSERT_EQ(jhash(shifted + 1, 4 * words, seed), jhash(buf, 4 * words, seed));
    }
}

TEST(Jhash, TwelveBytesMixOnceLessThanThirteen)
{
    // 12 bytes: no mixing pass, straight to the final step; 13 bytes: one
    // mixing pass of the first 12, then the 13th byte alone.  Redo both by
    // hand from the same building blocks.
    unsigned char k[13];
    for (int i = 0; i < 13; i++)
        k[i] = (unsigned char)(0x31 + i);
    auto le = [&](int o) { return k[o] | (k[o + 1] << 8) | (k[o + 2] << 16) | ((u32)k[o + 3] << 24); };

    u32 a, b, c;
    a = b = c = JHASH_INITVAL + 12 + 7;
    a += le(0);
    b += le(4);
    c += le(8);
    __jhash_final(a, b, c);
    EXPECT_EQ(jhash(k, 12, 7), c);

    a = b = c = JHASH_INITVAL + 13 + 7;
    a += le(0);
    b += le(4);
    c += le(8);
    __jhash_mix(a, b, c);
    a += k[12];
    __jhash_final(a, b, c);
    EXPECT_EQ(jhash(k, 13, 7), c);
}

// ---------------------------------------------------------------- fast hash

u32 crc32c_words_reference(const unsigned char *p, u32 len, u32 seed)
{
    // The instruction's step is CRC-32C of four little-endian bytes with no
    // inversion: exactly what __crc32c_le computes.
    u32 h = seed;
    for (; len >= 4; len -= 4, p += 4)
        h = __crc32c_le(h, p, 4);
    if (len) {
        unsigned char w[4] = {0, 0, 0, 0};
        host_copy(w, p, len);
        h = __crc32c_le(h, w, 4);
    }
    return h;
}

TEST(FastHash, JhashUntilSetUpThenTheProcessorsChoice)
{
    std::mt19937 rng(21);
    unsigned char data[64];
    for (auto &b : data)
        b = (unsigned char)rng();
    const u32 *words = reinterpret_cast<const u32 *>(data);

    arch_hash_ops = {jhash, jhash2};
    EXPECT_EQ(arch_fast_hash(data, 29, 5), jhash(data, 29, 5));
    EXPECT_EQ(arch_fast_hash2(words, 7, 5), jhash2(words, 7, 5));

    hashlib_init();
    if (__builtin_cpu_supports("sse4.2")) {
        EXPECT_EQ(arch_fast_hash(data, 29, 5), intel_crc4_2_hash(data, 29, 5));
        EXPECT_EQ(arch_fast_hash2(words, 7, 5), intel_crc4_2_hash2(words, 7, 5));
    } else {
        EXPECT_EQ(arch_fast_hash(data, 29, 5), jhash(data, 29, 5));
    }
    arch_hash_ops = {jhash, jhash2};
}

TEST(FastHash, Crc32cInstructionHashMatchesSoftwareCrc32c)
{
    if (!__builtin_cpu_supports("sse4.2"))
        GTEST_SKIP() << "no SSE4.2 on this host";
    std::mt19937 rng(22);
    unsigned char data[70];
    for (auto &b : data)
        b = (unsigned char)rng();
    for (u32 len = 0; len <= 64; len++) {
        u32 seed = rng();
        ASSERT_EQ(intel_crc4_2_hash(data + 1, len, seed), crc32c_words_reference(data + 1, len, seed)) << len;
    }
    u32 w[16];
    host_copy(w, data, sizeof(w));
    for (u32 n = 0; n <= 16; n++)
        ASSERT_EQ(intel_crc4_2_hash2(w, n, 9), crc32c_words_reference(data, 4 * n, 9)) << n;
}

} // namespace
