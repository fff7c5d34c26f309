// Boot screen records decoded to the simple driver's pixel formats: each
// format's own channels give that format back, and records that differ in
// any field the choice reads give none.
#include <gtest/gtest.h>

#include <tovix/platform_data/simplefb.h>
#include <tovix/sysfb.h>
#include <tovix/x86/bootparam.h>

namespace {

screen_info record_for(const simplefb_format &f)
{
    screen_info si = {};
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.lfb_width = 640;
    si.lfb_height = 480;
    si.lfb_depth = static_cast<u16>(f.bits_per_pixel);
    si.lfb_linelength = static_cast<u16>(640 * f.bits_per_pixel / 8);
    si.lfb_base = 0xe0000000;
    si.red_size = f.red.length;
    si.red_pos = f.red.offset;
    si.green_size = f.green.length;
    si.green_pos = f.green.offset;
    si.blue_size = f.blue.length;
    si.blue_pos = f.blue.offset;
    si.rsvd_size = f.transp.length;
    si.rsvd_pos = f.transp.offset;
    return si;
}

TEST(SysfbParseMode, EveryFormatDecodesToItself)
{
    for (const simplefb_format &f : simplefb_formats) {
        for (u8 type : {VIDEO_TYPE_VLFB, VIDEO_TYPE_EFI}) {
            screen_info si = record_for(f);
            si.orig_video_isVGA = type;
            simplefb_platform_data mode = {};
            ASSERT_TRUE(sysfb_parse_mode(&si, &mode)) << f.name;
            EXPECT_STREQ(mode.format, f.name);
            EXPECT_EQ(mode.width, 640u);
            EXPECT_EQ(mode.height, 480u);
            EXPECT_EQ(mode.stride, si.lfb_linelength);
            EXPECT_EQ(simplefb_find_format(f.name), &f);
            EXPECT_STREQ(sysfb_choose(&si, &mode), "simple-framebuffer");
        }
    }
}

TEST(SysfbParseMode, FormatTableMatchesTheirCodes)
{
    struct row {
        const char *name;
        const char *code;
    };
    const row rows[] = {{"r5g6b5", "RG16"},   {"x1r5g5b5", "XR15"},    {"a1r5g5b5", "AR15"},
                        {"r8g8b8", "RG24"},   {"x8r8g8b8", "XR24"},    {"a8r8g8b8", "AR24"},
                        {"a8b8g8r8", "AB24"}, {"x2r10g10b10", "XR30"}, {"a2r10g10b10", "AR30"}};
    ASSERT_EQ(simplefb_format_count, sizeof(rows) / sizeof(rows[0]));
    for (const row &r : rows) {
        const simplefb_format *f = simplefb_find_format(r.name);
        ASSERT_NE(f, nullptr) << r.name;
        const u32 code = simplefb_fourcc(r.code[0], r.code[1], r.code[2], r.code[3]);
        EXPECT_EQ(f->fourcc, code) << r.name;
    }
    const simplefb_format *r565 = simplefb_find_format("r5g6b5");
    EXPECT_EQ(r565->red.offset, 11);
    EXPECT_EQ(r565->red.length, 5);
    EXPECT_EQ(simplefb_find_format("r5g6b"), nullptr);
    EXPECT_EQ(simplefb_find_format("r5g6b5x"), nullptr);
    EXPECT_EQ(simplefb_find_format(nullptr), nullptr);
}

TEST(SysfbParseMode, RecordsWithoutASimpleFormat)
{
    const screen_info x8 = record_for(*simplefb_find_format("x8r8g8b8"));
    struct row {
        const char *what;
        void (*change)(screen_info &);
        const char *driver;
    };
    const row rows[] = {
        {"8-bit palette", [](screen_info &s) { s.lfb_depth = 8; }, "vesa-framebuffer"},
        {"15 bits", [](screen_info &s) { s.lfb_depth = 15; }, "vesa-framebuffer"},
        {"depth against channels", [](screen_info &s) { s.lfb_depth = 24; s.rsvd_size = 8; }, "vesa-framebuffer"},
        {"blue first", [](screen_info &s) { s.red_pos = 0; s.blue_pos = 16; }, "vesa-framebuffer"},
        {"green short", [](screen_info &s) { s.green_size = 6; }, "vesa-framebuffer"},
        {"reserved moved", [](screen_info &s) { s.rsvd_size = 8; s.rsvd_pos = 0; }, "vesa-framebuffer"},
        {"no width", [](screen_info &s) { s.lfb_width = 0; }, "vesa-framebuffer"},
        {"no line length", [](screen_info &s) { s.lfb_linelength = 0; }, "vesa-framebuffer"},
        {"EFI, odd channels", [](screen_info &s) { s.orig_video_isVGA = VIDEO_TYPE_EFI; s.red_size = 7; },
         "efi-framebuffer"},
        {"VGA text", [](screen_info &s) { s.orig_video_isVGA = 1; }, "platform-framebuffer"},
        {"no screen", [](screen_info &s) { s = {}; }, "platform-framebuffer"},
    };
    for (const row &r : rows) {
        screen_info si = x8;
        r.change(si);
        simplefb_platform_data mode = {};
        EXPECT_FALSE(sysfb_parse_mode(&si, &mode)) << r.what;
        EXPECT_STREQ(sysfb_choose(&si, &mode), r.driver) << r.what;
    }
    // An absent reserved channel's position does not matter.
    screen_info si = x8;
    si.rsvd_pos = 24;
    simplefb_platform_data mode = {};
    ASSERT_TRUE(sysfb_parse_mode(&si, &mode));
    EXPECT_STREQ(mode.format, "x8r8g8b8");
}

} // namespace
