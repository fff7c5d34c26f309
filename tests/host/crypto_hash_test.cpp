// md5-generic and sha1-generic against their published vectors (RFC 1321's
// test suite, FIPS 180's examples), over every way of cutting the message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/md5.h>
#include <tovix/sha.h>
#include <tovix/string.h>

namespace {

std::string hex_of(const u8 *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// One algorithm's three operations, so that each test runs over both.
struct digest_ops {
    const char *name;
    size_t state_size, digest_size;
    void (*init)(void *);
    void (*update)(void *, const u8 *, unsigned int);
    void (*final)(void *, u8 *);
};

const digest_ops md5_ops = {
    "md5", sizeof(md5_state), MD5_DIGEST_SIZE,
    [](void *s) { md5_state_init((md5_state *)s); },
    [](void *s, const u8 *d, unsigned int n) { md5_state_update((md5_state *)s, d, n); },
    [](void *s, u8 *out) { md5_state_final((md5_state *)s, out); },
};
const digest_ops sha1_ops = {
    "sha1", sizeof(sha1_state), SHA1_DIGEST_SIZE,
    [](void *s) { sha1_state_init((sha1_state *)s); },
    [](void *s, const u8 *d, unsigned int n) { sha1_state_update((sha1_state *)s, d, n); },
    [](void *s, u8 *out) { sha1_state_final((sha1_state *)s, out); },
};

// Feeds `msg` in pieces of `piece` bytes (0: one update) and returns the
// digest in hexadecimal.  The state starts dirty, as a descriptor's does.
std::string digest(const digest_ops &ops, const std::vector<u8> &msg, size_t piece = 0)
{
    std::vector<u8> state(ops.state_size, 0xa5);
    std::vector<u8> out(ops.digest_size + 1, 0xee);
    ops.init(state.data());
    if (!piece)
        piece = msg.size() ? msg.size() : 1;
    for (size_t off = 0; off < msg.size(); off += piece)
        ops.update(state.data(), msg.data() + off, (unsigned int)std::min(piece, msg.size() - off));
    ops.final(state.data(), out.data());
    EXPECT_EQ(out[ops.digest_size], 0xee) << "digest overran";
    for (u8 b : state)
        EXPECT_EQ(b, 0) << "final left state behind";
    return hex_of(out.data(), ops.digest_size);
}

std::vector<u8> bytes(const std::string &s) { return {s.begin(), s.end()}; }

struct vector_case {
    std::string msg;
    const char *want;
};

TEST(Md5Generic, Rfc1321Suite)
{
    const vector_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(digest(md5_ops, bytes(c.msg)), c.want);
        EXPECT_EQ(digest(md5_ops, bytes(c.msg), 1), c.want);
    }
}

TEST(Sha1Generic, Fips180Examples)
{
    const vector_case cases[] = {
        {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        // 112 bytes: the padding takes a block of its own.
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "a49b2446a02c645bf419f995b67091253a04a259"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.msg);
        EXPECT_EQ(digest(sha1_ops, bytes(c.msg)), c.want);
        EXPECT_EQ(digest(sha1_ops, bytes(c.msg), 1), c.want);
    }
}

// A million "a" in pieces around the block size: every offset at which a
// piece can meet the buffered block.
TEST(DigestGeneric, MillionBytesInPieces)
{
    const std::vector<u8> msg(1000000, 'a');
    const struct {
        const digest_ops &ops;
        const char *want;
    } cases[] = {
        {md5_ops, "7707d6ae4e027c70eea2a935c2296f21"},
        {sha1_ops, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ops.name);
        EXPECT_EQ(digest(c.ops, msg), c.want);
        for (size_t piece : {1, 63, 64, 65}) {
            SCOPED_TRACE(piece);
            EXPECT_EQ(digest(c.ops, msg, piece), c.want);
        }
    }
}

// Every length across two blocks, each cut at every point: one update and
// two must agree.  Catches a buffer position computed from the wrong count.
TEST(DigestGeneric, EveryCutAgrees)
{
    std::vector<u8> msg(130);
    for (size_t i = 0; i < msg.size(); i++)
        msg[i] = (u8)(i * 37 + 11);
    for (const digest_ops *ops : {&md5_ops, &sha1_ops}) {
        SCOPED_TRACE(ops->name);
        for (size_t len = 0; len <= msg.size(); len++) {
            std::vector<u8> m(msg.begin(), msg.begin() + len);
            const std::string whole = digest(*ops, m);
            for (size_t cut = 0; cut <= len; cut++) {
                std::vector<u8> state(ops->state_size), out(ops->digest_size);
                ops->init(state.data());
                ops->update(state.data(), m.data(), (unsigned int)cut);
                ops->update(state.data(), m.data() + cut, (unsigned int)(len - cut));
                ops->final(state.data(), out.data());
                ASSERT_EQ(hex_of(out.data(), out.size()), whole) << "len " << len << " cut " << cut;
            }
        }
    }
}

// A state copied out mid-message (an export) and into a fresh descriptor
// (an import) carries on to the digest of the whole message.
TEST(Sha1Generic, ExportImportMidMessage)
{
    const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    for (size_t cut : {0u, 3u, 55u, 56u}) {
        SCOPED_TRACE(cut);
        sha1_state first, second;
        sha1_state_init(&first);
        sha1_state_update(&first, (const u8 *)msg.data(), (unsigned int)cut);
        u8 exported[sizeof(sha1_state)];
        memcpy(exported, &first, sizeof(first));
        memset(&first, 0x5a, sizeof(first));

        memset(&second, 0xc3, sizeof(second));
        memcpy(&second, exported, sizeof(second));
        sha1_state_update(&second, (const u8 *)msg.data() + cut, (unsigned int)(msg.size() - cut));
        u8 out[SHA1_DIGEST_SIZE];
        sha1_state_final(&second, out);
        EXPECT_EQ(hex_of(out, sizeof(out)), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    }
}

} // namespace
