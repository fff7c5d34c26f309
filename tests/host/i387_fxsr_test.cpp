// The x87 tag-word and register conversions between the FXSAVE image and
// the FNSAVE-style view: the abridged tag in both directions, the
// classification of stored registers by stack position, and a round trip
// that must leave the image's other bytes alone.
#include <gtest/gtest.h>

#include <tovix/string.h>

#include <tovix/x86/i387.h>

namespace {

// Stores a 10-byte register (significand words, then the exponent word)
// in the FXSAVE slot that holds stack position `slot`.
void put_slot(i387_fxsave_struct *fx, unsigned int slot, u16 s0, u16 s1, u16 s2, u16 s3, u16 exponent)
{
    u16 words[5] = {s0, s1, s2, s3, exponent};
    memcpy(reinterpret_cast<u8 *>(fx->st_space) + slot * 16, words, sizeof(words));
}

u32 tag_of(u32 twd, unsigned int reg) { return (twd >> (2 * reg)) & 3; }

TEST(I387Fxsr, AbridgedTagFromFullTag)
{
    struct {
        u16 twd;
        u16 abridged;
    } const cases[] = {
        {0xffff, 0x00}, // all empty
        {0x0000, 0xff}, // all valid
        {0x5555, 0xff}, // all zero
        {0xaaaa, 0xff}, // all special
        {0xfffc, 0x01}, // only register 0 in use
        {0x3fff, 0x80}, // only register 7
        {0xfff7, 0x02}, // register 1 tagged zero (01): in use
        {0xffeb, 0x06}, // registers 1 and 2 special and zero
        {0xcfff, 0x40}, // register 6
    };
    for (const auto &c : cases)
        EXPECT_EQ(twd_i387_to_fxsr(c.twd), c.abridged) << std::hex << c.twd;
}

TEST(I387Fxsr, FullTagClassifiesByStackPosition)
{
    i387_fxsave_struct fx{};
    // All empty: tag 3 everywhere, upper half set.
    EXPECT_EQ(twd_fxsr_to_i387(&fx), 0xffffffffu);

    // Top of stack 5: physical register 5 is stack slot 0.
    fx.swd = 5 << 11;
    fx.twd = 1 << 5;
    put_slot(&fx, 0, 0, 0, 0, 0, 0); // +0.0
    EXPECT_EQ(twd_fxsr_to_i387(&fx), 0xfffff7ffu);

    struct {
        u16 s3;      // the top significand word (bit 15: integer bit)
        u16 s0;      // the lowest
        u16 exponent;
        u32 tag;
    } const values[] = {
        {0x8000, 0, 0x3fff, 0},      // 1.0: valid
        {0x8000, 0, 0xbfff, 0},      // -1.0: the sign bit does not count
        {0x4000, 0, 0x3fff, 2},      // integer bit clear (unnormal): special
        {0x8000, 0, 0x7fff, 2},      // infinity
        {0xc000, 0, 0xffff, 2},      // NaN
        {0, 0, 0x8000, 1},           // -0.0: zero
        {0, 1, 0, 2},                // denormal: exponent 0, significand not 0
        {0x8000, 0, 0x0000, 2},      // pseudo-denormal
    };
    for (const auto &v : values) {
        i387_fxsave_struct img{};
        img.swd = 3 << 11; // top 3: physical register 3 is slot 0, register 2 is slot 7
        img.twd = (1 << 3) | (1 << 2);
        put_slot(&img, 0, v.s0, 0, 0, v.s3, v.exponent);
        put_slot(&img, 7, 0, 0, 0, 0x8000, 0x3fff);
        u32 twd = twd_fxsr_to_i387(&img);
        EXPECT_EQ(tag_of(twd, 3), v.tag) << std::hex << v.s3 << " " << v.exponent;
        EXPECT_EQ(tag_of(twd, 2), 0u);
        EXPECT_EQ(tag_of(twd, 4), 3u);
        EXPECT_EQ(twd >> 16, 0xffffu);
    }
}

TEST(I387Fxsr, ViewFromImageAndBack)
{
    i387_fxsave_struct fx;
    memset(&fx, 0xa5, sizeof(fx)); // every byte the conversion must not touch
    fx.cwd = 0x037f;
    fx.swd = 0x3800 | 0x0081; // top 7, an exception flagged
    fx.twd = 0x80;            // physical 7 in use: stack slot 0
    fx.fop = 0x05d9;
    fx.fip = 0x08048123;
    fx.fcs = 0x00000073;
    fx.foo = 0xbfff0000;
    fx.fos = 0x0000007b;
    for (unsigned int slot = 0; slot < 8; slot++)
        put_slot(&fx, slot, (u16)(0x1111 * slot), 2, 3, 0x8000, (u16)(0x3ff0 + slot));

    user_i387_struct env;
    fxsave_to_user_i387(&env, &fx);
    EXPECT_EQ(env.cwd, 0xffff037fu);
    EXPECT_EQ(env.swd, 0xffff3881u);
    EXPECT_EQ(env.twd, 0xffff3fffu); // register 7 valid, the rest empty
    EXPECT_EQ(env.fip, 0x08048123u);
    EXPECT_EQ(env.fcs, 0x05d90073u);
    EXPECT_EQ(env.foo, 0xbfff0000u);
    EXPECT_EQ(env.fos, 0x7bu);
    const u8 *packed = reinterpret_cast<const u8 *>(env.st_space);
    for (unsigned int slot = 0; slot < 8; slot++)
        EXPECT_EQ(0, memcmp(packed + slot * 10, reinterpret_cast<const u8 *>(fx.st_space) + slot * 16, 10))
            << slot;

    i387_fxsave_struct back;
    memset(&back, 0xa5, sizeof(back));
    user_i387_to_fxsave(&back, &env);
    // The fields the view carries come back; bytes it does not carry (slot
    // padding, MXCSR, XMM) keep what was there.
    EXPECT_EQ(0, memcmp(&back, &fx, sizeof(fx)));
}

TEST(I387Fxsr, EmptyViewGivesEmptyAbridgedTag)
{
    user_i387_struct env{};
    env.twd = 0xffffffff;
    env.cwd = 0xffff037f;
    env.fcs = 0x12340000; // opcode in the upper half
    i387_fxsave_struct fx{};
    user_i387_to_fxsave(&fx, &env);
    EXPECT_EQ(fx.twd, 0);
    EXPECT_EQ(fx.cwd, 0x037f);
    EXPECT_EQ(fx.fop, 0x1234);
    EXPECT_EQ(fx.fcs, 0u);

    user_i387_struct again;
    fxsave_to_user_i387(&again, &fx);
    EXPECT_EQ(again.twd, 0xffffffffu);
}

} // namespace
