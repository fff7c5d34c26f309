// The Tausworthe generator on a caller's state: known sequences from fixed
// seeds, the byte filler, and the seeding rules.
#include <gtest/gtest.h>

#include <tovix/string.h>

#include "../../lib/random32.h"

namespace {

TEST(Prandom, ZeroStateCorrectedGivesAFixedSequence)
{
    // All four words 0, raised to their minimums, then the warm-up.
    rnd_state s{__seed(0, 2), __seed(0, 8), __seed(0, 16), __seed(0, 128)};
    EXPECT_EQ(s.s1, 2u);
    EXPECT_EQ(s.s4, 128u);
    prandom_warmup(&s);
    const u32 expect[] = {0x11a02440, 0x1b0c1218, 0x645d2826, 0x3cd6303c, 0x4e880256};
    for (u32 e : expect)
        EXPECT_EQ(prandom_u32_state(&s), e);
}

TEST(Prandom, EarlySeedingChainsOneWord)
{
    rnd_state s{};
    prandom_seed_early(&s, 1);
    // 1 x 69069 = 69069; then each word from the one before.
    rnd_state t{69069u, 69069u * 69069u, 0, 0};
    t.s3 = t.s2 * 69069u;
    t.s4 = t.s3 * 69069u;
    prandom_warmup(&t);
    EXPECT_EQ(memcmp(&s, &t, sizeof(s)), 0);
    const u32 expect[] = {0xcfaefcc5, 0x99d82c78, 0xc94665f2};
    for (u32 e : expect)
        EXPECT_EQ(prandom_u32_state(&s), e);
}

TEST(Prandom, SeedWordsBelowTheirMinimumAreRaised)
{
    EXPECT_EQ(__seed(0, 2), 2u);
    EXPECT_EQ(__seed(1, 2), 3u);
    EXPECT_EQ(__seed(2, 2), 2u);
    EXPECT_EQ(__seed(127, 128), 255u);
    EXPECT_EQ(__seed(128, 128), 128u);
    EXPECT_EQ(__seed(0xffffffffu, 16), 0xffffffffu);

    // Full seeding from four zero words is the corrected zero state.
    const u32 zeros[4] = {};
    rnd_state a{}, b{2, 8, 16, 128};
    prandom_seed_full(&a, zeros);
    prandom_warmup(&b);
    EXPECT_EQ(memcmp(&a, &b, sizeof(a)), 0);
}

TEST(Prandom, BytesAreValuesLowByteFirst)
{
    for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 11u}) {
        rnd_state s{2, 8, 16, 128}, ref = s;
        u8 buf[16];
        memset(buf, 0xa5, sizeof(buf));
        prandom_bytes_state(&s, buf, n);
        size_t i = 0;
        while (i < n) {
            u32 v = prandom_u32_state(&ref);
            for (int k = 0; k < 4 && i < n; k++, i++)
                EXPECT_EQ(buf[i], (u8)(v >> (8 * k))) << "n " << n << " byte " << i;
        }
        // Exactly ceil(n / 4) values were consumed; nothing past n written.
        EXPECT_EQ(memcmp(&s, &ref, sizeof(s)), 0) << n;
        for (size_t j = n; j < sizeof(buf); j++)
            EXPECT_EQ(buf[j], 0xa5) << "n " << n;
    }
}

} // namespace
