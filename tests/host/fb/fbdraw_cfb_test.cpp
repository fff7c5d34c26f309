// The packed-pixel drawing operations against a plain pixel writer: for
// every depth the frame buffers use, the screen after a fill, copy or
// image blit must equal, byte for byte and including the memory around
// the rectangle, what setting the pixels one at a time gives.
#include <gtest/gtest.h>

#include <tovix/fb.h>

#include "fbdraw_host_log.h"

#include <cstdint>
#include <cstring>
#include <sstream>
#include <vector>

namespace {

constexpr unsigned kDepths[] = {1, 2, 4, 8, 12, 16, 24, 32};

// Deterministic filler, so a failure repeats.
struct lcg {
    uint32_t s;
    uint32_t next() { return s = s * 1664525u + 1013904223u, s >> 8; }
};

// A screen of xres x yres pixels with `pitch` bytes per line (0: packed
// and rounded up to 4), starting `lead` bytes into its memory, with guard
// bytes after it.  `ref` is the same screen drawn by set_pixel.
struct screen {
    unsigned xres, yres, bpp, pitch, lead;
    std::vector<uint8_t> mem, ref;
    std::vector<uint32_t> palette;
    fb_info info{};
    fb_ops ops{};
    int syncs = 0;

    screen(unsigned x, unsigned y, unsigned b, unsigned pitch_ = 0, unsigned lead_ = 0,
           uint32_t visual = FB_VISUAL_PSEUDOCOLOR, uint32_t seed = 1)
        : xres(x), yres(y), bpp(b), pitch(pitch_ ? pitch_ : (x * b + 31) / 32 * 4), lead(lead_)
    {
        // Word-aligned storage: the operations address whole words.
        size_t bytes = lead + pitch * yres + 16;
        mem.resize((bytes + 3) / 4 * 4);
        lcg r{seed};
        for (auto &c : mem)
            c = (uint8_t)r.next();
        ref = mem;
        for (unsigned i = 0; i < 16; i++)
            palette.push_back((r.next() * 2654435761u) & mask());
        info.var.xres = info.var.xres_virtual = xres;
        info.var.yres = info.var.yres_virtual = yres;
        info.var.bits_per_pixel = bpp;
        info.fix.line_length = pitch;
        info.fix.visual = visual;
        info.screen_base = reinterpret_cast<char *>(mem.data() + lead);
        info.pseudo_palette = palette.data();
        info.state = FBINFO_STATE_RUNNING;
        info.fbops = &ops;
        info.par = this;
        ops.fb_sync = [](fb_info *i) {
            static_cast<screen *>(i->par)->syncs++;
            return 0;
        };
    }
    uint32_t mask() const { return bpp == 32 ? ~0u : (1u << bpp) - 1; }
    uint32_t value_of(uint32_t color) const
    {
        if (info.fix.visual == FB_VISUAL_TRUECOLOR || info.fix.visual == FB_VISUAL_DIRECTCOLOR)
            return palette[color];
        return color & mask();
    }
    // The plain pixel writer: bit b of the screen is bit b % 8 of byte b / 8.
    static uint32_t get(const std::vector<uint8_t> &m, size_t at, unsigned pitch, unsigned bpp,
                        unsigned x, unsigned y)
    {
        uint32_t v = 0;
        for (unsigned i = 0; i < bpp; i++) {
            size_t b = (size_t)y * pitch * 8 + (size_t)x * bpp + i;
            v |= (uint32_t)((m[at + b / 8] >> (b % 8)) & 1) << i;
        }
        return v;
    }
    void set_pixel(unsigned x, unsigned y, uint32_t v)
    {
        for (unsigned i = 0; i < bpp; i++) {
            size_t b = (size_t)y * pitch * 8 + (size_t)x * bpp + i;
            uint8_t &c = ref[lead + b / 8];
            c = (uint8_t)((c & ~(1u << (b % 8))) | (((v >> i) & 1) << (b % 8)));
        }
    }
    uint32_t ref_pixel(unsigned x, unsigned y) const { return get(ref, lead, pitch, bpp, x, y); }
    // The first differing byte, or -1.
    long first_difference() const
    {
        for (size_t i = 0; i < mem.size(); i++)
            if (mem[i] != ref[i])
                return (long)i;
        return -1;
    }
};

std::string where(const screen &s, long at)
{
    if (at < 0)
        return "";
    long rel = at - (long)s.lead;
    std::ostringstream o;
    o << "bpp " << s.bpp << " pitch " << s.pitch << " lead " << s.lead << ": byte " << at << " (line "
      << rel / (long)s.pitch << ", byte " << rel % (long)s.pitch << " of it) is " << std::hex
      << (int)s.mem[at] << ", expected " << (int)s.ref[at];
    return o.str();
}

struct rect_case {
    unsigned dx, dy, w, h;
};

// Edges inside one word, on word boundaries, one pixel wide, whole lines.
constexpr rect_case kRects[] = {
    {0, 0, 1, 1}, {1, 0, 1, 3}, {3, 2, 5, 4}, {7, 1, 9, 2}, {0, 0, 61, 9}, {5, 3, 33, 5},
    {31, 4, 30, 3}, {60, 8, 1, 1}, {16, 0, 32, 9}, {2, 6, 57, 3},
};

// Pitch and start of the screen in its memory, in pixels: odd ones only
// where whole bytes hold whole pixels, as a driver would have them.
struct geometry {
    unsigned pitch_extra; // pixels added to the packed pitch
    unsigned lead;        // pixels from the word to screen_base
};
constexpr geometry kGeometries[] = {{0, 0}, {32, 0}, {1, 0}, {0, 1}, {3, 2}};

bool make_geometry(unsigned bpp, const geometry &g)
{
    return (g.pitch_extra * bpp % 32 == 0 && g.lead == 0) || bpp % 8 == 0;
}

unsigned packed_pitch(unsigned xres, unsigned bpp) { return (xres * bpp + 31) / 32 * 4; }

TEST(CfbFillrect, EqualsPixelWriterAtEveryDepth)
{
    constexpr unsigned X = 61, Y = 9;
    for (unsigned bpp : kDepths)
        for (const geometry &g : kGeometries) {
            if (!make_geometry(bpp, g))
                continue;
            for (uint32_t rop : {ROP_COPY, ROP_XOR})
                for (const rect_case &rc : kRects) {
                    if (rc.dx + rc.w > X || rc.dy + rc.h > Y)
                        continue;
                    screen s(X, Y, bpp, packed_pitch(X, bpp) + g.pitch_extra * bpp / 8, g.lead * bpp / 8,
                             FB_VISUAL_PSEUDOCOLOR, rc.dx * 7 + rc.w + bpp);
                    uint32_t color = (0x9e3779b9u >> (rc.w % 5)) & s.mask();
                    fb_fillrect fr{rc.dx, rc.dy, rc.w, rc.h, color, rop};
                    cfb_fillrect(&s.info, &fr);
                    for (unsigned y = rc.dy; y < rc.dy + rc.h; y++)
                        for (unsigned x = rc.dx; x < rc.dx + rc.w; x++)
                            s.set_pixel(x, y, rop == ROP_XOR ? s.ref_pixel(x, y) ^ color : color);
                    long d = s.first_difference();
                    ASSERT_EQ(d, -1) << "rop " << rop << " rect " << rc.dx << "," << rc.dy << " "
                                     << rc.w << "x" << rc.h << " " << where(s, d);
                    EXPECT_EQ(s.syncs, 1);
                }
        }
}

TEST(CfbFillrect, TrueColourLooksUpThePseudoPalette)
{
    for (unsigned bpp : {16u, 24u, 32u}) {
        screen s(40, 4, bpp, 0, 0, FB_VISUAL_TRUECOLOR);
        fb_fillrect fr{3, 1, 30, 2, 5, ROP_COPY};
        cfb_fillrect(&s.info, &fr);
        for (unsigned y = 1; y < 3; y++)
            for (unsigned x = 3; x < 33; x++)
                s.set_pixel(x, y, s.palette[5]);
        EXPECT_EQ(s.first_difference(), -1) << where(s, s.first_difference());
    }
}

TEST(CfbFillrect, ExactBytesAndPatterns)
{
    // One 24-bit pixel is three bytes, no more.
    screen s24(8, 1, 24);
    std::vector<uint8_t> before = s24.mem;
    fb_fillrect one{1, 0, 1, 1, 0xABCDEF, ROP_COPY};
    cfb_fillrect(&s24.info, &one);
    for (size_t i = 0; i < before.size(); i++) {
        if (i >= 3 && i < 6)
            continue;
        EXPECT_EQ(s24.mem[i], before[i]) << "byte " << i;
    }
    EXPECT_EQ(s24.mem[3], 0xEF);
    EXPECT_EQ(s24.mem[4], 0xCD);
    EXPECT_EQ(s24.mem[5], 0xAB);

    // Colour 3 at 2 bits per pixel fills whole words with ones.
    screen s2(64, 1, 2);
    fb_fillrect all{0, 0, 64, 1, 3, ROP_COPY};
    cfb_fillrect(&s2.info, &all);
    uint32_t w[4];
    memcpy(w, s2.mem.data(), sizeof w);
    for (uint32_t v : w)
        EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST(CfbDrawing, SuspendedScreenIsLeftAloneAndUnknownRopCopies)
{
    screen s(32, 4, 8);
    s.info.state = FBINFO_STATE_SUSPENDED;
    fb_fillrect fr{0, 0, 32, 4, 0x55, ROP_COPY};
    fb_copyarea ca{0, 1, 32, 3, 0, 0};
    uint8_t glyph[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    fb_image im{};
    im.width = 8;
    im.height = 4;
    im.depth = 1;
    im.fg_color = 1;
    im.data = reinterpret_cast<const char *>(glyph);
    cfb_fillrect(&s.info, &fr);
    cfb_copyarea(&s.info, &ca);
    cfb_imageblit(&s.info, &im);
    EXPECT_EQ(s.first_difference(), -1);
    EXPECT_EQ(s.syncs, 0);

    s.info.state = FBINFO_STATE_RUNNING;
    fbdraw_host_log.clear();
    fb_fillrect odd{2, 1, 5, 2, 0x42, 7};
    cfb_fillrect(&s.info, &odd);
    EXPECT_NE(fbdraw_host_log.find("cfb_fillrect(): unknown rop, defaulting to ROP_COPY"), std::string::npos);
    for (unsigned y = 1; y < 3; y++)
        for (unsigned x = 2; x < 7; x++)
            s.set_pixel(x, y, 0x42);
    EXPECT_EQ(s.first_difference(), -1) << where(s, s.first_difference());
}

struct copy_case {
    const char *what;
    unsigned sx, sy, dx, dy, w, h;
};

constexpr copy_case kCopies[] = {
    {"one line down onto itself", 0, 0, 0, 1, 61, 8},
    {"one line up onto itself", 0, 1, 0, 0, 61, 8},
    {"one pixel right on the same lines", 0, 0, 1, 0, 60, 9},
    {"one pixel left on the same lines", 1, 0, 0, 0, 60, 9},
    {"right by an odd amount, overlapping", 3, 2, 20, 2, 37, 5},
    {"left by an odd amount, overlapping", 21, 1, 2, 1, 39, 6},
    {"down and right, overlapping", 2, 1, 9, 3, 40, 5},
    {"up and left, overlapping", 11, 4, 1, 1, 45, 5},
    {"down and left", 30, 0, 4, 5, 27, 4},
    {"up and right", 0, 6, 17, 0, 33, 3},
    {"inside one word", 5, 0, 6, 2, 3, 3},
    {"one pixel", 60, 8, 0, 0, 1, 1},
    {"whole words apart", 0, 0, 32, 4, 29, 5},
};

TEST(CfbCopyarea, EqualsPixelWriterBothWaysAtEveryDepth)
{
    constexpr unsigned X = 61, Y = 9;
    for (unsigned bpp : kDepths)
        for (const geometry &g : kGeometries) {
            if (!make_geometry(bpp, g))
                continue;
            for (const copy_case &c : kCopies) {
                screen s(X, Y, bpp, packed_pitch(X, bpp) + g.pitch_extra * bpp / 8, g.lead * bpp / 8,
                         FB_VISUAL_PSEUDOCOLOR, c.sx * 31 + c.dy + bpp);
                std::vector<uint32_t> area;
                for (unsigned y = 0; y < c.h; y++)
                    for (unsigned x = 0; x < c.w; x++)
                        area.push_back(s.ref_pixel(c.sx + x, c.sy + y));
                fb_copyarea ca{c.dx, c.dy, c.w, c.h, c.sx, c.sy};
                cfb_copyarea(&s.info, &ca);
                for (unsigned y = 0; y < c.h; y++)
                    for (unsigned x = 0; x < c.w; x++)
                        s.set_pixel(c.dx + x, c.dy + y, area[y * c.w + x]);
                long d = s.first_difference();
                ASSERT_EQ(d, -1) << c.what << ": " << where(s, d);
            }
        }
}

struct blit_case {
    unsigned dx, dy, w, h;
};

constexpr blit_case kBlits[] = {
    {0, 0, 8, 16},  {8, 0, 16, 4}, {0, 1, 32, 3}, {4, 2, 7, 5},  {3, 0, 12, 6},
    {1, 1, 33, 2},  {0, 0, 61, 3}, {29, 5, 1, 1}, {16, 3, 40, 4}, {0, 2, 4, 2},
};

TEST(CfbImageblit, MonochromeEqualsPixelWriterAtEveryDepth)
{
    constexpr unsigned X = 61, Y = 16;
    for (unsigned bpp : kDepths)
        for (const geometry &g : kGeometries) {
            if (!make_geometry(bpp, g))
                continue;
            for (uint32_t visual : {FB_VISUAL_PSEUDOCOLOR, FB_VISUAL_TRUECOLOR})
                for (const blit_case &b : kBlits) {
                    if (b.dx + b.w > X || b.dy + b.h > Y)
                        continue;
                    if (visual == FB_VISUAL_TRUECOLOR && bpp < 8)
                        continue;
                    screen s(X, Y, bpp, packed_pitch(X, bpp) + g.pitch_extra * bpp / 8, g.lead * bpp / 8, visual,
                             b.w * 3 + b.dx + bpp);
                    unsigned spitch = (b.w + 7) / 8;
                    std::vector<uint8_t> glyph(spitch * b.h);
                    lcg r{b.w + b.h * 17};
                    for (auto &c : glyph)
                        c = (uint8_t)r.next();
                    fb_image im{};
                    im.dx = b.dx;
                    im.dy = b.dy;
                    im.width = b.w;
                    im.height = b.h;
                    im.fg_color = 7;
                    im.bg_color = 2;
                    im.depth = 1;
                    im.data = reinterpret_cast<const char *>(glyph.data());
                    cfb_imageblit(&s.info, &im);
                    uint32_t fg = s.value_of(7), bg = s.value_of(2);
                    for (unsigned y = 0; y < b.h; y++)
                        for (unsigned x = 0; x < b.w; x++)
                            s.set_pixel(b.dx + x, b.dy + y,
                                        (glyph[y * spitch + x / 8] & (0x80 >> (x % 8))) ? fg : bg);
                    long d = s.first_difference();
                    ASSERT_EQ(d, -1) << "visual " << visual << " image " << b.dx << "," << b.dy << " "
                                     << b.w << "x" << b.h << " " << where(s, d);
                }
        }
}

// Large images take the shared table of ready words, kept between images
// while the colours stay: changing colours or depth must rebuild it.
TEST(CfbImageblit, LargeImagesFollowColourChanges)
{
    struct {
        unsigned bpp;
        uint32_t fg, bg;
    } runs[] = {{32, 7, 2}, {32, 7, 2}, {32, 2, 7}, {16, 2, 7}, {8, 2, 7}, {32, 2, 7}, {16, 5, 1}};
    for (auto &run : runs) {
        screen s(264, 40, run.bpp, 0, 0, FB_VISUAL_TRUECOLOR, run.fg * 3 + run.bpp);
        const unsigned w = 256, h = 32, dx = 8, dy = 4;
        std::vector<uint8_t> glyph(w / 8 * h);
        lcg r{run.fg + run.bg * 7};
        for (auto &c : glyph)
            c = (uint8_t)r.next();
        fb_image im{};
        im.dx = dx;
        im.dy = dy;
        im.width = w;
        im.height = h;
        im.fg_color = run.fg;
        im.bg_color = run.bg;
        im.depth = 1;
        im.data = reinterpret_cast<const char *>(glyph.data());
        cfb_imageblit(&s.info, &im);
        uint32_t fg = s.value_of(run.fg), bg = s.value_of(run.bg);
        for (unsigned y = 0; y < h; y++)
            for (unsigned x = 0; x < w; x++)
                s.set_pixel(dx + x, dy + y, (glyph[y * (w / 8) + x / 8] & (0x80 >> (x % 8))) ? fg : bg);
        ASSERT_EQ(s.first_difference(), -1) << "bpp " << run.bpp << " fg " << run.fg << ": "
                                            << where(s, s.first_difference());
    }
}

TEST(CfbImageblit, BytePerPixelImageEqualsPixelWriter)
{
    for (unsigned bpp : kDepths)
        for (uint32_t visual : {FB_VISUAL_PSEUDOCOLOR, FB_VISUAL_TRUECOLOR}) {
            if (visual == FB_VISUAL_TRUECOLOR && bpp < 8)
                continue;
            screen s(50, 8, bpp, 0, 0, visual, bpp);
            const unsigned w = 13, h = 5, dx = 5, dy = 2;
            std::vector<uint8_t> img(w * h);
            for (unsigned i = 0; i < img.size(); i++)
                img[i] = (uint8_t)((i * 7) % 16);
            fb_image im{};
            im.dx = dx;
            im.dy = dy;
            im.width = w;
            im.height = h;
            im.depth = 8;
            im.data = reinterpret_cast<const char *>(img.data());
            cfb_imageblit(&s.info, &im);
            for (unsigned y = 0; y < h; y++)
                for (unsigned x = 0; x < w; x++)
                    s.set_pixel(dx + x, dy + y, s.value_of(img[y * w + x]));
            EXPECT_EQ(s.first_difference(), -1) << where(s, s.first_difference());
        }
}

TEST(CfbFillrect, UnsupportedDepthWarnsAndFillsWithZero)
{
    screen s(32, 2, 15);
    fbdraw_host_log.clear();
    fb_fillrect fr{1, 0, 3, 2, 0x1234, ROP_COPY};
    cfb_fillrect(&s.info, &fr);
    EXPECT_NE(fbdraw_host_log.find("pixel_to_pat(): unsupported pixelformat 15"), std::string::npos);
    for (unsigned y = 0; y < 2; y++)
        for (unsigned x = 1; x < 4; x++)
            s.set_pixel(x, y, 0);
    EXPECT_EQ(s.first_difference(), -1) << where(s, s.first_difference());
}

TEST(CfbImageblit, NarrowGlyphKeepsTheRestOfItsLastWord)
{
    // Width 7 at 8 bits per pixel: the eighth byte stays as it was.
    screen s(16, 2, 8);
    uint8_t before = s.mem[7];
    uint8_t glyph[2] = {0xFE, 0x00};
    fb_image im{};
    im.width = 7;
    im.height = 1;
    im.fg_color = 0x11;
    im.bg_color = 0x22;
    im.depth = 1;
    im.data = reinterpret_cast<const char *>(glyph);
    cfb_imageblit(&s.info, &im);
    for (unsigned i = 0; i < 7; i++)
        EXPECT_EQ(s.mem[i], 0x11) << i;
    EXPECT_EQ(s.mem[7], before);
}

} // namespace
