// Rotation of console glyphs: single glyphs turned by each rotation
// against a pixel-by-pixel expectation, and the rotated font cache (its
// layout, size, and when it is rebuilt).
#include <gtest/gtest.h>

#include "../../../drivers/video/console/fbcon_draw.h"

#include <cstring>
#include <vector>

using namespace fbcon_draw;

namespace {

// A glyph as rows of '#' and '.'.
std::vector<uint8_t> glyph_from(const std::vector<const char *> &rows)
{
    uint32_t w = strlen(rows[0]), pitch = (w + 7) / 8;
    std::vector<uint8_t> g(pitch * rows.size());
    for (uint32_t y = 0; y < rows.size(); y++)
        for (uint32_t x = 0; x < w; x++)
            if (rows[y][x] == '#')
                g[y * pitch + x / 8] |= 0x80 >> (x % 8);
    return g;
}

std::vector<std::string> rows_of(const uint8_t *g, uint32_t w, uint32_t h)
{
    std::vector<std::string> out;
    uint32_t pitch = (w + 7) / 8;
    for (uint32_t y = 0; y < h; y++) {
        std::string r;
        for (uint32_t x = 0; x < w; x++)
            r += (g[y * pitch + x / 8] & (0x80 >> (x % 8))) ? '#' : '.';
        out.push_back(r);
    }
    return out;
}

// An "L" with a dot, 10 wide and 3 high, so every turn looks different and
// the rows span two bytes.
const std::vector<const char *> kGlyph = {
    "#........#",
    "#.........",
    "#######...",
};

struct rotation_case {
    int rotate;
    uint32_t w, h; // size of the turned glyph
    std::vector<const char *> expect;
};

TEST(FbconRotateGlyph, EachRotationTurnsThePixels)
{
    const rotation_case cases[] = {
        {1, 3, 10, {"###", "#..", "#..", "#..", "#..", "#..", "#..", "...", "...", "..#"}},
        {2, 10, 3, {"...#######", ".........#", "#........#"}},
        {3, 3, 10, {"#..", "...", "...", "..#", "..#", "..#", "..#", "..#", "..#", "###"}},
    };
    std::vector<uint8_t> in = glyph_from(kGlyph);
    for (const rotation_case &c : cases) {
        std::vector<uint8_t> out(glyph_bytes(10, 3, c.rotate));
        rotate_glyph(in.data(), out.data(), 10, 3, c.rotate);
        std::vector<std::string> want(c.expect.begin(), c.expect.end());
        EXPECT_EQ(rows_of(out.data(), c.w, c.h), want) << "rotation " << c.rotate;
        // Nothing outside the turned glyph's own bits.
        std::vector<uint8_t> again = glyph_from(c.expect);
        EXPECT_EQ(out, again) << "rotation " << c.rotate;
    }
}

TEST(FbconRotateGlyph, FourQuarterTurnsGiveTheGlyphBack)
{
    std::vector<uint8_t> in = glyph_from(kGlyph);
    std::vector<uint8_t> a(glyph_bytes(10, 3, 1)), b(glyph_bytes(3, 10, 1));
    rotate_glyph(in.data(), a.data(), 10, 3, 1); // now 3 x 10
    rotate_glyph(a.data(), b.data(), 3, 10, 3);  // and back
    EXPECT_EQ(b, in);
}

TEST(FbconDraw, CursorRowsPerCursorType)
{
    struct {
        uint32_t size, h, rows;
    } cases[] = {
        // default, none, underline (16 and 8 rows), lower third, lower
        // half, two thirds, block, a value past the named ones
        {0, 16, 16}, {1, 16, 0},  {2, 16, 2},  {2, 8, 1},  {3, 16, 5},
        {4, 16, 8},  {5, 16, 10}, {6, 16, 16}, {9, 16, 16},
    };
    for (auto &c : cases)
        EXPECT_EQ(cursor_rows(c.size, c.h), c.rows) << "type " << c.size << " height " << c.h;
}

TEST(FbconRotateFont, WholeFontLayoutAndSize)
{
    struct {
        uint32_t w, h, count;
        int rotate;
        uint32_t cell;
    } cases[] = {
        {8, 16, 256, 1, 16},  // 8 rows of 2 bytes: 4096 bytes in all
        {12, 22, 256, 2, 44}, // 22 rows of 2 bytes, pixels in the first 12 bits
        {8, 8, 512, 3, 8},
        {12, 22, 256, 3, 36}, // 12 rows of 3 bytes
    };
    for (auto &c : cases) {
        uint32_t s_cell = (c.w + 7) / 8 * c.h;
        std::vector<uint8_t> font(s_cell * c.count);
        uint32_t pitch = (c.w + 7) / 8;
        for (uint32_t i = 0; i < font.size(); i++) {
            font[i] = (uint8_t)(i * 37 + 11);
            if (c.w % 8 && i % pitch == pitch - 1)
                font[i] &= (uint8_t)(0xff << (8 - c.w % 8)); // padding bits clear, as in font files
        }
        ASSERT_EQ(glyph_bytes(c.w, c.h, c.rotate), c.cell);
        std::vector<uint8_t> out(c.cell * c.count, 0);
        rotate_font_glyphs(font.data(), out.data(), c.w, c.h, c.count, c.rotate);
        for (uint32_t n = 0; n < c.count; n++) {
            std::vector<uint8_t> want(c.cell);
            rotate_glyph(font.data() + n * s_cell, want.data(), c.w, c.h, c.rotate);
            ASSERT_EQ(0, memcmp(out.data() + n * c.cell, want.data(), c.cell))
                << "glyph " << n << " of " << c.w << "x" << c.h << " rotation " << c.rotate;
        }
        if (c.rotate == 2)
            for (uint32_t i = 1; i < out.size(); i += 2)
                EXPECT_EQ(out[i] & 0x0f, 0) << "a 12-pixel row keeps to its first 12 bits";
    }
}

} // namespace
