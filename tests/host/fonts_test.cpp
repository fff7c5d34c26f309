// The built-in fonts: their records, a few glyphs drawn out (so a set
// taken from the wrong place or height shows), look-up by exact name,
// and the choice for a screen: 640x480 and 320x200 accepting everything,
// the line-count threshold, the masks and the tie rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tovix/font.h>

namespace {

std::vector<std::string> draw(const font_desc *f, int code)
{
    const unsigned char *rows = static_cast<const unsigned char *>(f->data) + code * f->height;
    std::vector<std::string> out;
    for (int r = 0; r < f->height; r++) {
        std::string line;
        for (int bit = 7; bit >= 0; bit--)
            line += (rows[r] >> bit) & 1 ? '#' : '.';
        out.push_back(line);
    }
    return out;
}

TEST(Fonts, RecordsAndGlyphs)
{
    EXPECT_EQ(font_vga_8x8.idx, VGA8x8_IDX);
    EXPECT_STREQ(font_vga_8x8.name, "VGA8x8");
    EXPECT_EQ(font_vga_8x8.width, 8);
    EXPECT_EQ(font_vga_8x8.height, 8);
    EXPECT_EQ(font_vga_8x8.pref, 0);
    EXPECT_EQ(font_vga_8x16.idx, VGA8x16_IDX);
    EXPECT_STREQ(font_vga_8x16.name, "VGA8x16");
    EXPECT_EQ(font_vga_8x16.width, 8);
    EXPECT_EQ(font_vga_8x16.height, 16);
    EXPECT_EQ(font_vga_8x16.pref, 0);

    EXPECT_EQ(draw(&font_vga_8x16, 'A'),
              (std::vector<std::string>{"........", "........", "...#....", "..###...", ".##.##..", "##...##.",
                                        "##...##.", "#######.", "##...##.", "##...##.", "##...##.", "##...##.",
                                        "........", "........", "........", "........"}));
    EXPECT_EQ(draw(&font_vga_8x8, 'A'), (std::vector<std::string>{"..##....", ".####...", "##..##..", "##..##..",
                                                                  "######..", "##..##..", "##..##..", "........"}));
    // The last glyph is the blank 0xff, and 0xdf the upper half block.
    for (const font_desc *f : {&font_vga_8x8, &font_vga_8x16}) {
        SCOPED_TRACE(f->name);
        for (const std::string &row : draw(f, 0xff))
            EXPECT_EQ(row, "........");
        auto half = draw(f, 0xdf);
        int top = f->height == 16 ? 7 : 4;
        for (int r = 0; r < f->height; r++)
            EXPECT_EQ(half[r], r < top ? "########" : "........") << r;
    }
}

TEST(Fonts, FindFontTakesExactNamesOnly)
{
    EXPECT_EQ(find_font("VGA8x16"), &font_vga_8x16);
    EXPECT_EQ(find_font("VGA8x8"), &font_vga_8x8);
    for (const char *name : {"vga8x16", "VGA8x1", "VGA8x16 ", "", "VGA8x160"})
        EXPECT_EQ(find_font(name), nullptr) << '"' << name << '"';
}

TEST(Fonts, DefaultFontForTheScreen)
{
    constexpr u32 kAny = ~0u;
    constexpr u32 k8 = 1u << 7, k16 = 1u << 15;
    struct row {
        int xres, yres;
        u32 w, h;
        const font_desc *want;
    } table[] = {
        {640, 480, kAny, kAny, &font_vga_8x16},
        {320, 200, kAny, kAny, &font_vga_8x8},
        // 400 lines is where the tall font starts to win.
        {720, 399, kAny, kAny, &font_vga_8x8},
        {720, 400, kAny, kAny, &font_vga_8x16},
        // The masks weigh as much as the screen: a tall screen that takes
        // only 16-row fonts, or a short one that takes only 8.
        {640, 480, k8, k16, &font_vga_8x16},
        {320, 200, k8, k8, &font_vga_8x8},
        // A tall screen taking only 8-row fonts: one point each, and the
        // tie goes to the first listed; so does a short screen taking only 16.
        {640, 480, kAny, k8, &font_vga_8x8},
        {320, 200, kAny, k16, &font_vga_8x8},
        // A width nobody has leaves the screen's rule alone.
        {640, 480, 1u << 15, kAny, &font_vga_8x16},
        {640, 200, 0, 0, &font_vga_8x8},
    };
    for (const row &r : table)
        EXPECT_EQ(get_default_font(r.xres, r.yres, r.w, r.h), r.want)
            << r.xres << "x" << r.yres << " masks " << std::hex << r.w << "/" << r.h;
}

} // namespace
