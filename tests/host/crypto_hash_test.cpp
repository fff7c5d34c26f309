// md5-generic and sha1-generic against their published vectors (RFC 1321's
// test suite, FIPS 180's examples), over every way of cutting the message.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <tovix/md5.h>
#include <tovix/sha.h>
#include <tovix/string.h>

#include "../../crypto/testmgr_vectors.h"
#include "crypto_host_tfm.h"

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

// One algorithm's descriptor operations, so that each test runs over both.
struct digest_ops {
    const char *name;
    size_t state_size, digest_size;
    int (*init)(shash_desc *);
    int (*update)(shash_desc *, const u8 *, unsigned int);
    int (*final)(shash_desc *, u8 *);
    int (*export_)(shash_desc *, void *);
    int (*import)(shash_desc *, const void *);
};

const digest_ops md5_ops = {"md5", sizeof(md5_state), MD5_DIGEST_SIZE, md5_init, md5_update, md5_final,
                            md5_export, md5_import};
const digest_ops sha1_ops = {"sha1", sizeof(sha1_state), SHA1_DIGEST_SIZE, sha1_init, crypto_sha1_update,
                             sha1_final, sha1_export, sha1_import};

// Feeds `msg` in slices of `slice` bytes (0: one update) and returns the
// digest in hexadecimal.  The descriptor starts dirty, as a caller's does.
std::string digest(const digest_ops &ops, const std::vector<u8> &msg, size_t slice = 0)
{
    host_shash_desc d(ops.state_size);
    std::vector<u8> out(ops.digest_size + 1, 0xee);
    EXPECT_EQ(ops.init(d.desc()), 0);
    if (!slice)
        slice = msg.size() ? msg.size() : 1;
    for (size_t off = 0; off < msg.size(); off += slice)
        EXPECT_EQ(ops.update(d.desc(), msg.data() + off, (unsigned int)std::min(slice, msg.size() - off)), 0);
    EXPECT_EQ(ops.final(d.desc(), out.data()), 0);
    EXPECT_EQ(out[ops.digest_size], 0xee) << "digest overran";
    const u8 *state = (const u8 *)d.ctx();
    for (size_t i = 0; i < ops.state_size; i++)
        EXPECT_EQ(state[i], 0) << "final left state behind";
    return hex_of(out.data(), ops.digest_size);
}

// Each published message of a self-test table digested whole and a byte
// at a time (the table's chunked entries repeat a message: no harm).
template <size_t N>
void expect_digests(const digest_ops &ops, const hash_testvec (&vectors)[N])
{
    for (const hash_testvec &v : vectors) {
        SCOPED_TRACE(v.plaintext);
        const std::vector<u8> msg(v.plaintext, v.plaintext + v.psize);
        const std::string want = hex_of(reinterpret_cast<const u8 *>(v.digest), ops.digest_size);
        EXPECT_EQ(digest(ops, msg), want);
        EXPECT_EQ(digest(ops, msg, 1), want);
    }
}

// RFC 1321's suite.
TEST(Md5Generic, Rfc1321Suite) { expect_digests(md5_ops, md5_tv_template); }

// FIPS 180's examples, the empty message, and 112 bytes whose padding
// takes a block of its own.
TEST(Sha1Generic, Fips180Examples) { expect_digests(sha1_ops, sha1_tv_template); }

// A million "a" in slices around the block size: every offset at which a
// slice can meet the buffered block.
TEST(DigestGeneric, MillionBytesInSlices)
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
        for (size_t slice : {1, 63, 64, 65}) {
            SCOPED_TRACE(slice);
            EXPECT_EQ(digest(c.ops, msg, slice), c.want);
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
                host_shash_desc d(ops->state_size);
                std::vector<u8> out(ops->digest_size);
                ops->init(d.desc());
                ops->update(d.desc(), m.data(), (unsigned int)cut);
                ops->update(d.desc(), m.data() + cut, (unsigned int)(len - cut));
                ops->final(d.desc(), out.data());
                ASSERT_EQ(hex_of(out.data(), out.size()), whole) << "len " << len << " cut " << cut;
            }
        }
    }
}

// A state exported mid-message and imported into a fresh descriptor (whose
// own state was garbage) carries on to the digest of the whole message,
// and the exporting descriptor may go on or be dropped.
TEST(DigestGeneric, ExportImportMidMessage)
{
    const std::string msg = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const struct {
        const digest_ops &ops;
        const char *want;
    } cases[] = {
        {sha1_ops, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {md5_ops, "8215ef0796a20bcaaae116d3876c664a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ops.name);
        for (size_t cut : {0u, 3u, 55u, 56u}) {
            SCOPED_TRACE(cut);
            host_shash_desc first(c.ops.state_size), second(c.ops.state_size);
            c.ops.init(first.desc());
            c.ops.update(first.desc(), (const u8 *)msg.data(), (unsigned int)cut);
            std::vector<u8> exported(c.ops.state_size + 1, 0xee);
            ASSERT_EQ(c.ops.export_(first.desc(), exported.data()), 0);
            EXPECT_EQ(exported.back(), 0xee) << "export wrote past the state size";
            exported.pop_back();
            memset(first.ctx(), 0x5a, c.ops.state_size);

            ASSERT_EQ(c.ops.import(second.desc(), exported.data()), 0);
            c.ops.update(second.desc(), (const u8 *)msg.data() + cut, (unsigned int)(msg.size() - cut));
            std::vector<u8> out(c.ops.digest_size);
            c.ops.final(second.desc(), out.data());
            EXPECT_EQ(hex_of(out.data(), out.size()), c.want);
        }
    }
}

} // namespace
