// Directory-name mangling, and each compiled profile's digest against
// SHA-1 computed here by a small implementation of the test's own (checked
// on the standard's vectors first).  The digest code is the kernel's,
// driven through a transform whose callbacks are the kernel's sha1.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "compile.h"

#include "host_support.h"

#include "../../security/ostrand/include/ostrand.h"
#include "../../security/ostrand/include/ostrandfs.h"
#include "../../security/ostrand/include/policy_unpack.h"

#include <tovix/crypto.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/sha.h>

// What the digest code needs of the module core and of the crypto API's
// registry, which the host tests do not build.
extern "C" {
bool ostrand_initialized = false;
void ozr_info_message(const char *) {}
struct crypto_shash *crypto_alloc_shash(const char *, u32, u32)
{
    return static_cast<struct crypto_shash *>(ERR_PTR(-ENOENT));
}
int crypto_shash_update(struct shash_desc *desc, const u8 *data, unsigned int len)
{
    return crypto_shash_alg(desc->tfm)->update(desc, data, len);
}
int crypto_shash_final(struct shash_desc *desc, u8 *out) { return crypto_shash_alg(desc->tfm)->final(desc, out); }
}

namespace {

std::string hex(const u8 *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// ---- SHA-1 of the test's own

std::string own_sha1(const std::vector<u8> &msg)
{
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    std::vector<u8> m = msg;
    const uint64_t bits = static_cast<uint64_t>(msg.size()) * 8;
    m.push_back(0x80);
    while (m.size() % 64 != 56)
        m.push_back(0);
    for (int i = 7; i >= 0; i--)
        m.push_back(static_cast<u8>(bits >> (i * 8)));
    auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (size_t off = 0; off < m.size(); off += 64) {
        uint32_t w[80];
        for (int i = 0; i < 16; i++)
            w[i] = uint32_t(m[off + 4 * i]) << 24 | uint32_t(m[off + 4 * i + 1]) << 16 |
                   uint32_t(m[off + 4 * i + 2]) << 8 | m[off + 4 * i + 3];
        for (int i = 16; i < 80; i++)
            w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
        uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int i = 0; i < 80; i++) {
            uint32_t f, k;
            if (i < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (i < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (i < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            const uint32_t tmp = rol(a, 5) + f + e + k + w[i];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = tmp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    u8 out[20];
    for (int i = 0; i < 20; i++)
        out[i] = static_cast<u8>(h[i / 4] >> (24 - 8 * (i % 4)));
    return hex(out, sizeof(out));
}

std::vector<u8> bytes(const char *s) { return std::vector<u8>(s, s + strlen(s)); }

TEST(OstrandFsOwnSha1, StandardVectors)
{
    EXPECT_EQ(own_sha1(bytes("abc")), "a9993e364706816aba3e25717850c26c9cd0d89d");
    EXPECT_EQ(own_sha1(bytes("")), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(own_sha1(bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// ---- directory names

TEST(OstrandFsMangle, Table)
{
    static const struct {
        const char *name;
        const char *dir;
    } rows[] = {
        {"/demo/busybox", "demo.busybox"},
        {"/usr/bin/a b+c", "usr.bin.a_bc"},
        {"//./..x", "x"},            // every leading '/' and '.'
        {"a/./b", "a...b"},          // inner dots stay
        {"tab\there\nnl", "tab_here_nl"},
        {"keep._-AZaz09", "keep._-AZaz09"},
        {"dr*op?[]{}$@!~:,\"'\\", "drop"},
        {"\xc3\xa9t\xc3\xa9", "t"}, // bytes outside ASCII go
        {"/", ""},
        {"", ""},
    };
    for (const auto &row : rows) {
        std::vector<char> buf(strlen(row.name) + 1, '#');
        const size_t n = ozr_mangle_name(row.name, buf.data());
        EXPECT_STREQ(buf.data(), row.dir) << row.name;
        EXPECT_EQ(n, strlen(row.dir)) << row.name;
    }
}

// ---- digests

// A transform over the kernel's sha1 callbacks, installed for a test.
class Sha1Transform {
public:
    Sha1Transform()
    {
        alg_.init = sha1_init;
        alg_.update = crypto_sha1_update;
        alg_.final = sha1_final;
        alg_.descsize = sizeof(struct sha1_state);
        alg_.digestsize = SHA1_DIGEST_SIZE;
        tfm_.descsize = sizeof(struct sha1_state);
        tfm_.base.__crt_alg = &alg_.base;
        ostrand_hash_tfm = &tfm_;
        ostrand_hash_size = SHA1_DIGEST_SIZE;
    }
    ~Sha1Transform()
    {
        ostrand_hash_tfm = nullptr;
        ostrand_hash_size = 0;
    }

private:
    struct shash_alg alg_ = {};
    struct crypto_shash tfm_ = {};
};

// The unpacked profiles of one stream, released with it.
struct Unpacked {
    struct list_head list;
    int error;
    explicit Unpacked(const std::vector<u8> &stream)
    {
        INIT_LIST_HEAD(&list);
        const char *ns = nullptr;
        error = ozr_unpack(stream.data(), stream.size(), &list, &ns, nullptr);
    }
    ~Unpacked()
    {
        struct ozr_load_ent *ent, *tmp;
        list_for_each_entry_safe(ent, tmp, &list, list) {
            list_del_init(&ent->list);
            ozr_load_ent_free(ent);
        }
    }
    std::vector<struct ozr_profile *> profiles()
    {
        std::vector<struct ozr_profile *> v;
        struct ozr_load_ent *ent;
        list_for_each_entry(ent, &list, list)
            v.push_back(ent->new_);
        return v;
    }
};

std::vector<u8> must_compile(const std::string &text)
{
    ostrand_compile::Output out = ostrand_compile::compile(text);
    EXPECT_TRUE(out.ok()) << ostrand_compile::format_errors(out, "text");
    return out.stream;
}

// Every unit of a stream without a namespace opens with the same 16-byte
// "version" header; a profile's record runs from there to the next
// header.  The digest covers the version as four little-endian bytes and
// then the record.
std::vector<std::string> expected_digests(const std::vector<u8> &stream)
{
    static const u8 header[16] = {4, 8, 0, 'v', 'e', 'r', 's', 'i', 'o', 'n', 0, 2, 5, 0, 0, 0};
    std::vector<size_t> starts;
    for (size_t i = 0; i + sizeof(header) <= stream.size(); i++) {
        if (memcmp(stream.data() + i, header, sizeof(header)) == 0)
            starts.push_back(i);
    }
    EXPECT_FALSE(starts.empty());
    EXPECT_EQ(starts.empty() ? 1 : starts[0], 0u);
    starts.push_back(stream.size());
    std::vector<std::string> digests;
    for (size_t i = 0; i + 1 < starts.size(); i++) {
        std::vector<u8> msg = {5, 0, 0, 0};
        msg.insert(msg.end(), stream.begin() + starts[i] + sizeof(header), stream.begin() + starts[i + 1]);
        digests.push_back(own_sha1(msg));
    }
    return digests;
}

// Each profile's digest, alone in a stream and inside one with others
// (where its automata's padding, and so its bytes, differ).
TEST(OstrandFsDigest, EachProfileOfAStream)
{
    Sha1Transform sha1;
    static const char *const texts[] = {
        "profile /demo/busybox {\n    /etc/passwd r,\n    /tmp/** rw,\n}\n",
        "profile /bin/other {\n    /bin/* ix,\n    capability net_admin,\n}\n",
        "profile /bin/third {\n}\n",
        "profile /bin/parent {\n    /x r,\n    hat worker {\n        /y w,\n    }\n}\n",
    };
    std::string all;
    for (const char *text : texts)
        all += text;
    std::vector<std::string> texts_and_all(std::begin(texts), std::end(texts));
    texts_and_all.push_back(all);
    std::vector<std::string> seen;
    for (const std::string &text : texts_and_all) {
        const std::vector<u8> stream = must_compile(text);
        const std::vector<std::string> want = expected_digests(stream);
        Unpacked u(stream);
        ASSERT_EQ(u.error, 0) << text;
        std::vector<struct ozr_profile *> ps = u.profiles();
        ASSERT_EQ(ps.size(), want.size()) << text;
        for (size_t i = 0; i < ps.size(); i++) {
            ASSERT_NE(ps[i]->hash, nullptr);
            EXPECT_EQ(hex(ps[i]->hash, SHA1_DIGEST_SIZE), want[i]) << text << " #" << i;
            seen.push_back(want[i]);
        }
    }
    // Distinct profiles, distinct digests.
    ASSERT_GE(seen.size(), 5u);
    EXPECT_NE(seen[0], seen[1]);
    EXPECT_NE(seen[3], seen[4]);
}

TEST(OstrandFsDigest, NoTransformNoDigest)
{
    ASSERT_EQ(ostrand_hash_tfm, nullptr);
    Unpacked u(must_compile("profile /p {\n    /x r,\n}\n"));
    ASSERT_EQ(u.error, 0);
    ASSERT_EQ(u.profiles().size(), 1u);
    EXPECT_EQ(u.profiles()[0]->hash, nullptr);
    EXPECT_EQ(ozr_hash_size(), 0u);
    // Start-up does nothing while the module is not up.
    EXPECT_EQ(ozr_init_profile_hash(), 0);
    EXPECT_EQ(ostrand_hash_tfm, nullptr);
}

} // namespace
