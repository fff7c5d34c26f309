// lzo-generic's glue over the host's lzo2: the compressor's work memory is
// what the library needs here, and no room smaller than the worst case
// lets the library write past the caller's *dlen.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>
#include <random>
#include <vector>

#include <tovix/errno.h>
#include <tovix/string.h>

#include "crypto_host_tfm.h"
#include <tovix/lzo.h>

namespace {

constexpr size_t guard = 64;
constexpr u8 guard_byte = 0xcc;

class LzoGlue : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(lzo_init(tfm_.tfm()), 0); }
    void TearDown() override { lzo_exit(tfm_.tfm()); }

    lzo_ctx *ctx() { return (lzo_ctx *)tfm_.ctx(); }

    // Compresses into `room` bytes followed by guard bytes; checks the
    // guard and returns the result, leaving the output in out_.
    int compress(const std::vector<u8> &in, unsigned int room, unsigned int *dlen)
    {
        out_.assign(room + guard, guard_byte);
        *dlen = room;
        int err = lzo_compress(tfm_.tfm(), in.data(), (unsigned int)in.size(), out_.data(), dlen);
        for (size_t i = room; i < out_.size(); i++)
            EXPECT_EQ(out_[i], guard_byte) << "written past the room at byte " << i << " of room " << room;
        return err;
    }

    host_tfm tfm_{sizeof(lzo_ctx)};
    std::vector<u8> out_;
};

std::vector<u8> random_bytes(size_t n)
{
    std::mt19937 gen(7);
    std::vector<u8> v(n);
    for (auto &b : v)
        b = (u8)gen();
    return v;
}

std::vector<u8> text_bytes(size_t n)
{
    static const char words[] = "the quick brown fox jumps over the lazy dog; ";
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = (u8)words[(i * 7 + i / 45) % (sizeof(words) - 1)];
    return v;
}

TEST_F(LzoGlue, WorkMemoryIsWhatTheLibraryDeclares)
{
    // The dictionary: 16384 entries of a pointer each.
    EXPECT_GE(malloc_usable_size(ctx()->lzo_comp_mem), 16384 * sizeof(void *));
}

// Incompressible input grows: a room of exactly its compressed size works,
// one byte less fails, and neither writes past the room.
TEST_F(LzoGlue, RoomBelowWorstCaseNeverOverruns)
{
    for (size_t n : {1u, 100u, 4096u, 65536u}) {
        SCOPED_TRACE(n);
        const auto in = random_bytes(n);
        unsigned int full = 0;
        ASSERT_EQ(compress(in, (unsigned int)lzo1x_worst_compress(n), &full), 0);
        const std::vector<u8> want(out_.begin(), out_.begin() + full);
        ASSERT_GT(full, n);

        unsigned int dlen = 0;
        EXPECT_EQ(compress(in, full, &dlen), 0);
        EXPECT_EQ(dlen, full);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), out_.begin()));

        for (unsigned int room : {full - 1, full / 2, 0u}) {
            SCOPED_TRACE(room);
            dlen = 0;
            EXPECT_EQ(compress(in, room, &dlen), -EINVAL);
            EXPECT_EQ(dlen, room) << "a failed compression reported a length";
        }
    }
}

// Compressible input into a small room goes through the bounce buffer and
// comes back whole.
TEST_F(LzoGlue, SmallRoomRoundTrip)
{
    const auto in = text_bytes(8192);
    unsigned int dlen = 0;
    ASSERT_EQ(compress(in, 1024, &dlen), 0);
    ASSERT_LT(dlen, 1024u);
    const std::vector<u8> packed(out_.begin(), out_.begin() + dlen);

    std::vector<u8> back(in.size() + guard, guard_byte);
    unsigned int blen = (unsigned int)in.size();
    ASSERT_EQ(lzo_decompress(tfm_.tfm(), packed.data(), (unsigned int)packed.size(), back.data(), &blen), 0);
    EXPECT_EQ(blen, in.size());
    EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
    for (size_t i = in.size(); i < back.size(); i++)
        ASSERT_EQ(back[i], guard_byte);
}

TEST_F(LzoGlue, DecompressRefusesBadStreamsAndShortRoom)
{
    const auto in = text_bytes(4096);
    unsigned int dlen = 0;
    ASSERT_EQ(compress(in, (unsigned int)lzo1x_worst_compress(in.size()), &dlen), 0);
    const std::vector<u8> packed(out_.begin(), out_.begin() + dlen);

    std::vector<u8> back(in.size() + guard, guard_byte);
    const struct {
        unsigned int src_len, room;
    } cases[] = {
        {(unsigned int)packed.size() - 1, (unsigned int)in.size()},  // truncated
        {(unsigned int)packed.size() / 2, (unsigned int)in.size()},
        {(unsigned int)packed.size(), (unsigned int)in.size() - 1},  // short room
        {(unsigned int)packed.size(), 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.src_len);
        SCOPED_TRACE(c.room);
        std::fill(back.begin(), back.end(), guard_byte);
        unsigned int blen = c.room;
        EXPECT_EQ(lzo_decompress(tfm_.tfm(), packed.data(), c.src_len, back.data(), &blen), -EINVAL);
        for (size_t i = c.room; i < back.size(); i++)
            ASSERT_EQ(back[i], guard_byte);
    }
}

} // namespace
