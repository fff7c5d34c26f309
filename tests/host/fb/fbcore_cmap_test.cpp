// Colour maps and the drawing helpers of the frame buffer core on the
// host: overlap copies both ways, the default palettes, loading into a
// driver, the user-space copies with their errors, colour depth, glyph
// padding and pixmap staging.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../support/host_support.h"

#include <tovix/errno.h>
#include <tovix/fb.h>

// The frame buffer lock as the core has it: a dead frame buffer (no
// operations) cannot be locked.
extern "C" int lock_fb_info(struct fb_info *info) { return info->fbops != nullptr; }
extern "C" void unlock_fb_info(struct fb_info *) {}

namespace {

// A map owning its arrays; values are 0x1000 * channel + register.
struct owned_map {
    std::vector<u16> r, g, b, t;
    struct fb_cmap map {};
    owned_map(u32 start, u32 len, bool transp)
    {
        r.resize(len);
        g.resize(len);
        b.resize(len);
        for (u32 i = 0; i < len; i++) {
            r[i] = (u16)(0x1000 + start + i);
            g[i] = (u16)(0x2000 + start + i);
            b[i] = (u16)(0x3000 + start + i);
        }
        if (transp) {
            t.resize(len);
            for (u32 i = 0; i < len; i++)
                t[i] = (u16)(0x4000 + start + i);
        }
        map = {start, len, r.data(), g.data(), b.data(), transp ? t.data() : nullptr};
    }
    void clear()
    {
        std::fill(r.begin(), r.end(), 0);
        std::fill(g.begin(), g.end(), 0);
        std::fill(b.begin(), b.end(), 0);
        std::fill(t.begin(), t.end(), 0);
    }
};

TEST(FbCmap, CopiesTheOverlapBothWays)
{
    struct {
        u32 from_start, from_len, to_start, to_len;
        int result;
        u32 first, count; // registers expected in the destination
    } cases[] = {
        {0, 16, 0, 16, 0, 0, 16},
        {0, 16, 4, 8, 0, 4, 8},    // destination inside the source
        {4, 8, 0, 16, 0, 4, 8},    // source inside the destination
        {0, 16, 10, 16, 0, 10, 6}, // destination starts later
        {10, 16, 0, 16, 0, 10, 6}, // source starts later
        {0, 16, 16, 16, -EINVAL, 0, 0},
        {16, 16, 0, 16, -EINVAL, 0, 0},
        {0, 0, 0, 16, -EINVAL, 0, 0},
        {0xfffffff0u, 16, 0, 16, -EINVAL, 0, 0}, // far apart in 32 bits
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.from_start << "+" << c.from_len << " -> " << c.to_start << "+"
                                        << c.to_len);
        owned_map from(c.from_start, c.from_len, false), to(c.to_start, c.to_len, false);
        to.clear();
        EXPECT_EQ(fb_copy_cmap(&from.map, &to.map), c.result);
        for (u32 i = 0; i < c.to_len; i++) {
            u32 reg = c.to_start + i;
            bool copied = c.result == 0 && reg >= c.first && reg < c.first + c.count;
            EXPECT_EQ(to.r[i], copied ? 0x1000 + reg : 0) << "register " << reg;
            EXPECT_EQ(to.b[i], copied ? 0x3000 + reg : 0) << "register " << reg;
        }
    }
}

TEST(FbCmap, TransparencyOnlyBetweenMapsThatHaveIt)
{
    struct {
        bool from_t, to_t, copied;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}};
    for (auto &c : cases) {
        owned_map from(0, 4, c.from_t), to(0, 4, c.to_t);
        to.clear();
        ASSERT_EQ(fb_copy_cmap(&from.map, &to.map), 0);
        if (c.to_t)
            EXPECT_EQ(to.t[3], c.copied ? 0x4003 : 0);
        EXPECT_EQ(to.g[3], 0x2003);
    }
}

TEST(FbCmap, AllocationTakesTheDefaultPalette)
{
    struct {
        int len;
        u16 red_last_default; // red of the palette's last register
        int palette;
    } cases[] = {{1, 0xaaaa, 2}, {2, 0xaaaa, 2}, {3, 0xffff, 4}, {8, 0xaaaa, 8}, {16, 0xffff, 16}, {256, 0xffff, 16}};
    for (auto &c : cases) {
        SCOPED_TRACE(c.len);
        struct fb_cmap map {};
        ASSERT_EQ(fb_alloc_cmap(&map, c.len, 0), 0);
        EXPECT_EQ(map.start, 0u);
        EXPECT_EQ(map.len, (u32)c.len);
        EXPECT_EQ(map.transp, nullptr);
        const struct fb_cmap *def = fb_default_cmap(c.len);
        EXPECT_EQ(def->len, (u32)c.palette);
        EXPECT_EQ(def->red[c.palette - 1], c.red_last_default);
        u32 n = (u32)c.len < def->len ? (u32)c.len : def->len;
        for (u32 i = 0; i < n; i++) {
            EXPECT_EQ(map.red[i], def->red[i]);
            EXPECT_EQ(map.green[i], def->green[i]);
            EXPECT_EQ(map.blue[i], def->blue[i]);
        }
        fb_dealloc_cmap(&map);
        EXPECT_EQ(map.red, nullptr);
        EXPECT_EQ(map.len, 0u);
    }
    // The 8- and 16-colour palettes, checked at their irregular entries.
    EXPECT_EQ(fb_default_cmap(8)->green[6], 0x5555);
    EXPECT_EQ(fb_default_cmap(16)->green[9], 0x5555);
    EXPECT_EQ(fb_default_cmap(16)->blue[9], 0xffff);
    EXPECT_EQ(fb_default_cmap(16)->red[8], 0x5555);
}

TEST(FbCmap, SameLengthKeepsTheArrays)
{
    struct fb_cmap map {};
    ASSERT_EQ(fb_alloc_cmap(&map, 16, 1), 0);
    u16 *red = map.red, *transp = map.transp;
    ASSERT_NE(transp, nullptr);
    map.red[3] = 0x1234;
    map.start = 7;
    ASSERT_EQ(fb_alloc_cmap(&map, 16, 0), 0);
    EXPECT_EQ(map.red, red);
    EXPECT_EQ(map.transp, transp); // kept although not asked for
    EXPECT_EQ(map.red[3], fb_default_cmap(16)->red[3]);
    EXPECT_EQ(map.start, 0u);
    ASSERT_EQ(fb_alloc_cmap(&map, 0, 0), 0);
    EXPECT_EQ(map.red, nullptr);
    EXPECT_EQ(map.len, 0u);
    EXPECT_EQ(fb_alloc_cmap(&map, -1, 0), -EINVAL);
}

TEST(FbCmap, InvertingTwiceRestoresThePalettes)
{
    u16 before = fb_default_cmap(16)->blue[1];
    fb_invert_cmaps();
    EXPECT_EQ(fb_default_cmap(16)->blue[1], (u16)~before);
    EXPECT_EQ(fb_default_cmap(2)->red[0], 0xffff);
    fb_invert_cmaps();
    EXPECT_EQ(fb_default_cmap(16)->blue[1], before);
}

// ---- Loading into a driver.

struct loaded_reg {
    unsigned regno, red, green, blue, transp;
};
std::vector<loaded_reg> g_loaded;
unsigned g_refuse = ~0u;
int g_setcmap_result;

int record_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp, struct fb_info *)
{
    g_loaded.push_back({regno, red, green, blue, transp});
    return regno == g_refuse ? -EINVAL : 0;
}

int failing_setcmap(struct fb_cmap *, struct fb_info *) { return g_setcmap_result; }

struct test_fb {
    struct fb_ops ops {};
    struct fb_info info {};
    owned_map current{0, 16, false};
    test_fb()
    {
        ops.fb_setcolreg = record_setcolreg;
        info.fbops = &ops;
        info.cmap = current.map;
        current.clear();
        g_loaded.clear();
        g_refuse = ~0u;
    }
};

TEST(FbCmap, RefusedRegisterEndsTheRunButNotTheLoad)
{
    test_fb fb;
    g_refuse = 5;
    owned_map map(0, 10, false);
    EXPECT_EQ(fb_set_cmap(&map.map, &fb.info), 0);
    ASSERT_EQ(g_loaded.size(), 6u); // 0 to 5, the refused one included
    EXPECT_EQ(g_loaded[4].regno, 4u);
    EXPECT_EQ(g_loaded[4].green, 0x2004u);
    EXPECT_EQ(g_loaded[4].transp, 0xffffu); // no transparency array
    // The whole map is still recorded as current.
    EXPECT_EQ(fb.current.r[9], 0x1009);
}

TEST(FbCmap, LoadErrors)
{
    test_fb fb;
    owned_map map(0x80000000u, 4, true);
    EXPECT_EQ(fb_set_cmap(&map.map, &fb.info), -EINVAL); // negative start
    EXPECT_TRUE(g_loaded.empty());

    struct fb_ops none {};
    fb.info.fbops = &none;
    owned_map small(0, 4, true);
    EXPECT_EQ(fb_set_cmap(&small.map, &fb.info), -EINVAL);

    // A driver's own loader decides; on its error the current map stays.
    struct fb_ops own {};
    own.fb_setcmap = failing_setcmap;
    fb.info.fbops = &own;
    g_setcmap_result = -EIO;
    EXPECT_EQ(fb_set_cmap(&small.map, &fb.info), -EIO);
    EXPECT_EQ(fb.current.r[2], 0);
    g_setcmap_result = 0;
    EXPECT_EQ(fb_set_cmap(&small.map, &fb.info), 0);
    EXPECT_EQ(fb.current.r[2], 0x1002);
}

TEST(FbCmap, TransparencyReachesTheDriver)
{
    test_fb fb;
    owned_map map(3, 2, true);
    EXPECT_EQ(fb_set_cmap(&map.map, &fb.info), 0);
    ASSERT_EQ(g_loaded.size(), 2u);
    EXPECT_EQ(g_loaded[1].regno, 4u);
    EXPECT_EQ(g_loaded[1].transp, 0x4004u);
}

TEST(FbCmap, FromUserSpace)
{
    test_fb fb;
    u16 red[4] = {1, 2, 3, 4}, green[4] = {5, 6, 7, 8}, blue[4] = {9, 10, 11, 12};
    struct fb_cmap_user user = {2, 4, red, green, blue, nullptr};
    EXPECT_EQ(fb_set_user_cmap(&user, &fb.info), 0);
    ASSERT_EQ(g_loaded.size(), 4u);
    EXPECT_EQ(g_loaded[0].regno, 2u);
    EXPECT_EQ(g_loaded[3].blue, 12u);
    EXPECT_EQ(fb.current.g[5], 8);

    struct {
        u32 len;
        int result;
    } sizes[] = {{0x40000000u, -E2BIG}, {0xffffffffu, -E2BIG}};
    for (auto &s : sizes) {
        struct fb_cmap_user big = {0, s.len, red, green, blue, nullptr};
        EXPECT_EQ(fb_set_user_cmap(&big, &fb.info), s.result) << s.len;
    }

    {
        host_user_hole hole(green + 2, 2);
        g_loaded.clear();
        EXPECT_EQ(fb_set_user_cmap(&user, &fb.info), -EFAULT);
        EXPECT_TRUE(g_loaded.empty());
    }
    struct fb_ops *ops = fb.info.fbops;
    fb.info.fbops = nullptr;
    EXPECT_EQ(fb_set_user_cmap(&user, &fb.info), -ENODEV);
    fb.info.fbops = ops;
}

TEST(FbCmap, ToUserSpace)
{
    owned_map from(0, 16, true);
    u16 red[8] = {}, green[8] = {}, blue[8] = {}, transp[8] = {};
    struct fb_cmap_user to = {12, 8, red, green, blue, transp};
    EXPECT_EQ(fb_cmap_to_user(&from.map, &to), 0);
    EXPECT_EQ(red[0], 0x100c);
    EXPECT_EQ(transp[3], 0x400f);
    EXPECT_EQ(red[4], 0); // register 16 lies past the source
    to.start = 16;
    EXPECT_EQ(fb_cmap_to_user(&from.map, &to), -EINVAL);
    to.start = 0;
    host_user_hole hole(blue, 2);
    EXPECT_EQ(fb_cmap_to_user(&from.map, &to), -EFAULT);
}

// ---- Helpers of the drawing back ends.

TEST(FbHelpers, ColourDepth)
{
    struct {
        u32 visual;
        fb_bitfield r, g, b;
        int depth;
    } cases[] = {
        {FB_VISUAL_MONO01, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, 1},
        {FB_VISUAL_MONO10, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, 1},
        {FB_VISUAL_PSEUDOCOLOR, {0, 8, 0}, {0, 8, 0}, {0, 8, 0}, 8}, // grey-scale layout
        {FB_VISUAL_TRUECOLOR, {16, 8, 0}, {8, 8, 0}, {0, 8, 0}, 24},
        {FB_VISUAL_TRUECOLOR, {11, 5, 0}, {5, 6, 0}, {0, 5, 0}, 16},
        {FB_VISUAL_TRUECOLOR, {10, 5, 0}, {5, 5, 0}, {0, 5, 0}, 15},
    };
    for (auto &c : cases) {
        struct fb_var_screeninfo var {};
        struct fb_fix_screeninfo fix {};
        fix.visual = c.visual;
        var.red = c.r;
        var.green = c.g;
        var.blue = c.b;
        EXPECT_EQ(fb_get_color_depth(&var, &fix), c.depth);
    }
}

TEST(FbHelpers, AlignedPaddingSteps)
{
    u8 src[6] = {1, 2, 3, 4, 5, 6};
    u8 dst[12];
    memset(dst, 0xee, sizeof(dst));
    fb_pad_aligned_buffer(dst, 4, src, 2, 3);
    u8 want[12] = {1, 2, 0xee, 0xee, 3, 4, 0xee, 0xee, 5, 6, 0xee, 0xee};
    EXPECT_EQ(memcmp(dst, want, sizeof(want)), 0);
}

// Glyph rows of w bits placed at bit offset `at` of a destination row,
// bits outside left as they were: the reference the unaligned padding
// must agree with for every offset.
TEST(FbHelpers, UnalignedPaddingPlacesGlyphBits)
{
    const u32 height = 3, w = 12;
    const u8 src[height][2] = {{0xab, 0xc0}, {0x5f, 0x30}, {0xff, 0xf0}};
    for (u32 at = 1; at < 8; at++) {
        SCOPED_TRACE(at);
        const u32 d_pitch = 4;
        u8 dst[height * d_pitch];
        for (u32 i = 0; i < sizeof(dst); i++)
            dst[i] = (u8)(0x81 * (i + 1));
        u8 want[height * d_pitch];
        memcpy(want, dst, sizeof(dst));
        for (u32 y = 0; y < height; y++) {
            for (u32 x = 0; x < w; x++) {
                bool bit = src[y][x / 8] & (0x80 >> (x % 8));
                u32 pos = at + x;
                u8 &byte = want[y * d_pitch + pos / 8];
                byte = (u8)(bit ? byte | (0x80 >> (pos % 8)) : byte & ~(0x80 >> (pos % 8)));
            }
            // The padding writes whole bytes: what follows the glyph in
            // its last byte becomes 0.
            u32 end = at + w;
            if (end % 8)
                want[y * d_pitch + end / 8] &= (u8)(0xff << (8 - end % 8));
        }
        u32 idx = w / 8; // whole source bytes before the last one
        u32 mod = w % 8; // bits of the last source byte
        u8 flat[height * 2];
        memcpy(flat, src, sizeof(flat));
        fb_pad_unaligned_buffer(dst, d_pitch, flat, idx, height, 8 - at, at, mod);
        EXPECT_EQ(memcmp(dst, want, sizeof(want)), 0);
    }
}

int g_syncs;
int count_sync(struct fb_info *)
{
    g_syncs++;
    return 0;
}

TEST(FbHelpers, PixmapStaging)
{
    struct fb_ops ops {};
    ops.fb_sync = count_sync;
    struct fb_info info {};
    info.fbops = &ops;
    u8 mem[64];
    struct fb_pixmap pm {};
    pm.addr = mem;
    pm.size = sizeof(mem);
    pm.buf_align = 8;
    pm.flags = FB_PIXMAP_SYNC;
    g_syncs = 0;

    struct {
        u32 size;
        long offset; // where the area starts
        int syncs;   // syncs so far
    } steps[] = {{10, 0, 0}, {10, 16, 0}, {30, 32, 0}, {8, 0, 1}, {64, 0, 2}, {1, 0, 3}};
    for (auto &s : steps) {
        EXPECT_EQ(fb_get_buffer_offset(&info, &pm, s.size) - mem, s.offset) << s.size;
        EXPECT_EQ(g_syncs, s.syncs);
    }

    // No sync without the flag; I/O memory is staged from its start.
    pm.flags = 0;
    pm.offset = 60;
    EXPECT_EQ(fb_get_buffer_offset(&info, &pm, 8), mem);
    EXPECT_EQ(g_syncs, 3);
    pm.flags = FB_PIXMAP_IO | FB_PIXMAP_SYNC;
    pm.offset = 20;
    EXPECT_EQ(fb_get_buffer_offset(&info, &pm, 8), mem);
    EXPECT_EQ(pm.offset, 20u);
    EXPECT_EQ(g_syncs, 4);
}

} // namespace
