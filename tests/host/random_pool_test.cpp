// The entropy pools' arithmetic: the mixing function's sign extension, taps
// and rotation, the fast interrupt mix, and the credit and debit rules.
#include <gtest/gtest.h>

#include <tovix/string.h>

#include "../../drivers/char/random_pool.h"

namespace {

// A pool of either geometry on words of the test's own.
struct test_pool {
    u32 words[INPUT_POOL_WORDS] = {};
    entropy_store store{};

    explicit test_pool(const poolinfo *pi)
    {
        store.poolinfo = pi;
        store.pool = words;
        store.name = "test";
    }
};

TEST(RandomMix, BytesAreSignExtended)
{
    // One byte into an empty input pool lands at word 127, unrotated:
    // 0x80 enters as 0xffffff80, 0x7f as itself.
    struct {
        u8 byte;
        u32 word;
    } cases[] = {
        {0x80, (0xffffff80u >> 3) ^ twist_table[0]},
        {0xff, (0xffffffffu >> 3) ^ twist_table[7]},
        {0x7f, (0x7fu >> 3) ^ twist_table[7]},
        {0x01, twist_table[1]},
    };
    for (auto &c : cases) {
        test_pool p(&poolinfo_table[0]);
        _mix_pool_bytes(&p.store, &c.byte, 1, nullptr);
        EXPECT_EQ(p.store.add_ptr, 127) << (int)c.byte;
        EXPECT_EQ(p.words[127], c.word) << (int)c.byte;
        EXPECT_EQ(p.store.input_rotate, 7);
    }
    // 0x80 would be 0x10 unextended.
    EXPECT_NE(cases[0].word, 0x10u);
}

TEST(RandomMix, EveryTapAndNothingElseFeedsTheNewWord)
{
    // A zero byte mixed at word 127 takes in exactly the words 127 and
    // 127 + each tap (mod the pool size).
    for (int row = 0; row < 2; row++) {
        const poolinfo *pi = &poolinfo_table[row];
        const int mask = pi->poolwords - 1;
        const int taps[] = {0, pi->tap1, pi->tap2, pi->tap3, pi->tap4, pi->tap5};
        for (int tap : taps) {
            test_pool p(pi);
            p.words[(mask + tap) & mask] = 0x100; // (0x100 >> 3) == 0x20
            u8 zero = 0;
            _mix_pool_bytes(&p.store, &zero, 1, nullptr);
            EXPECT_EQ(p.words[mask], 0x20u) << "row " << row << " tap " << tap;
        }
        // A word at a distance that is no tap stays out.
        test_pool p(pi);
        p.words[(mask + 2) & mask] = 0x100;
        u8 zero = 0;
        _mix_pool_bytes(&p.store, &zero, 1, nullptr);
        EXPECT_EQ(p.words[mask], 0u) << "row " << row;
    }
}

TEST(RandomMix, RotationStepsAndWraps)
{
    test_pool p(&poolinfo_table[1]);
    // Seven bits per byte; fourteen when the position wraps to word 0.
    p.store.add_ptr = 3;
    u8 bytes[3] = {1, 1, 1};
    _mix_pool_bytes(&p.store, bytes, 3, nullptr);
    EXPECT_EQ(p.store.add_ptr, 0);
    EXPECT_EQ(p.store.input_rotate, 7 + 7 + 14);
    _mix_pool_bytes(&p.store, bytes, 1, nullptr);
    EXPECT_EQ(p.store.add_ptr, 31);
    EXPECT_EQ(p.store.input_rotate, (28 + 7) & 31);

    // The rotation applies to the next byte: 1 rotated by 3 is 8.
    test_pool q(&poolinfo_table[1]);
    q.store.input_rotate = 3;
    _mix_pool_bytes(&q.store, bytes, 1, nullptr);
    EXPECT_EQ(q.words[31], (8u >> 3) ^ twist_table[0]);
}

TEST(RandomMix, OutputIsTheSixteenWordsBehindThePosition)
{
    test_pool p(&poolinfo_table[1]);
    for (int i = 0; i < 32; i++)
        p.words[i] = 0x1000u + (u32)i;
    p.store.add_ptr = 6;
    u32 out[16];
    u8 byte = 0x42;
    _mix_pool_bytes(&p.store, &byte, 1, out);
    // New position 5: words 5, 4, ..., 0, 31, ..., 22.
    EXPECT_EQ(out[0], p.words[5]);
    for (int j = 1; j < 16; j++)
        EXPECT_EQ(out[j], 0x1000u + (u32)((5 - j) & 31)) << j;
}

TEST(RandomFastMix, KnownWords)
{
    fast_pool f{};
    const u32 in1[4] = {1, 2, 3, 4};
    fast_mix(&f, in1);
    EXPECT_EQ(f.pool[0], 0x3b6e20c8u);
    EXPECT_EQ(f.pool[1], 0x076dd419u);
    EXPECT_EQ(f.pool[2], 0x3b8f9a4bu);
    EXPECT_EQ(f.pool[3], 0x42c39211u);
    EXPECT_EQ(f.rotate, 3); // 14 + 7 + 7 + 7, mod 32
    EXPECT_EQ(f.count, 1);

    const u32 in2[4] = {0x80000000u, 0, 0, 0xdeadbeefu};
    fast_mix(&f, in2);
    EXPECT_EQ(f.pool[0], 0xd9e315b3u);
    EXPECT_EQ(f.pool[1], 0x6d0d99a5u);
    EXPECT_EQ(f.pool[2], 0x91b482cdu);
    EXPECT_EQ(f.pool[3], 0x4a3658adu);
    EXPECT_EQ(f.rotate, 6);
    EXPECT_EQ(f.count, 2);
}

TEST(RandomCredit, FillsAsymptotically)
{
    const poolinfo *in = &poolinfo_table[0], *out = &poolinfo_table[1];
    struct {
        const poolinfo *pi;
        int count, nbits, expect;
    } cases[] = {
        {in, 0, 1, 6},          // (32768 x 8 x 3) >> 17, not 8
        {out, 0, 1, 6},         // (8192 x 8 x 3) >> 15
        {in, 0, 128, 768},      // 3/4 of the face value while nearly empty
        {out, 0, 64, 384},
        {in, 0, 4096, 19968},   // two half-pool steps
        {in, 32000, 1, 32000},  // the free space is too small to gain an eighth
        {in, 32768, 100, 32768},
        {in, 100, 0, 100},
        {in, 100, -5, 60},      // a debit is taken at face value
        {in, 10, -5, -30},      // and may go negative (the caller clamps)
    };
    for (auto &c : cases)
        EXPECT_EQ(credit_entropy_count(c.pi, c.count, c.nbits), c.expect)
            << c.count << " + " << c.nbits << " bits";
}

TEST(RandomCredit, NeverPassesCapacity)
{
    for (int row = 0; row < 2; row++) {
        const poolinfo *pi = &poolinfo_table[row];
        int count = credit_entropy_count(pi, 0, 10000);
        EXPECT_LE(count, pi->poolfracbits);
        EXPECT_GT(count, pi->poolfracbits * 3 / 4);
        // Credit after credit: up to within two eighths, never beyond.
        for (int i = 0; i < 40; i++) {
            count = credit_entropy_count(pi, count, 10000);
            ASSERT_LE(count, pi->poolfracbits) << "row " << row << " round " << i;
        }
        EXPECT_GE(count, pi->poolfracbits - 2) << "row " << row;
        // Small credits near the top cannot pass it either.
        for (int c = pi->poolfracbits - 16; c <= pi->poolfracbits; c++)
            for (int n : {1, 7, 64, 1000})
                ASSERT_LE(credit_entropy_count(pi, c, n), pi->poolfracbits) << c << " + " << n;
    }
}

TEST(RandomDebit, LimitedPoolsGiveWholeBytesOfTheirEstimate)
{
    struct {
        bool limit;
        int count;
        size_t nbytes;
        int min, reserved;
        size_t expect_bytes;
        int expect_count;
    } cases[] = {
        // 5 bytes' worth (320 eighths) in a limited pool.
        {true, 320, 100, 0, 0, 5, 0},
        {true, 320 + 63, 100, 0, 0, 5, 63}, // a part byte stays
        {true, 320, 3, 0, 0, 3, 128},
        {true, 320, 100, 6, 0, 0, 320},     // below the minimum: nothing, no debit
        {true, 320, 100, 5, 0, 5, 0},
        {true, 20 * 64, 10, 8, 16, 0, 20 * 64}, // 4 bytes above the reserve < min 8
        {true, 40 * 64, 10, 8, 16, 10, 30 * 64},
        {true, 100, 1, 0, 16, 0, 100},
        // The nonblocking pool gives everything asked, its count down to 0.
        {false, 320, 100, 0, 0, 100, 0},
        {false, 8192, 10, 0, 0, 10, 8192 - 640},
        {false, 0, 0x1ffffff, 0, 0, 0x1ffffff, 0},
        {false, 0, 0, 0, 0, 0, 0},
    };
    for (auto &c : cases) {
        int left = -1;
        EXPECT_EQ(debit_entropy_bytes(c.limit, c.count, c.nbytes, c.min, c.reserved, &left), c.expect_bytes)
            << c.limit << " " << c.count << " " << c.nbytes;
        EXPECT_EQ(left, c.expect_count) << c.limit << " " << c.count << " " << c.nbytes;
    }
}

} // namespace
