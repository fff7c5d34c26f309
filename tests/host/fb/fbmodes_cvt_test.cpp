// CVT timings against the published numbers, and the name line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fbmodes_support.h"
#include <host_support.h>
#include <tovix/string.h>

namespace {

struct cvt_case {
    unsigned int xres, yres, refresh;
    bool interlaced, margins, rb;
    // Expected mode.
    unsigned int pixclock_ps, htotal, vtotal, hsync, vsync, sync, mode_refresh;
    const char *name_line; // a substring of the log
};

TEST(FbCvt, Timings)
{
    const cvt_case cases[] = {
        // 63.5 MHz, htotal 1328 (hblank 304), vtotal 798, vertical-high.
        {1024, 768, 60, false, false, false, 15748, 1328, 798, 104, 4, FB_SYNC_VERT_HIGH_ACT, 60,
         "fbcvt: 1024x768@60: CVT Name - .786M3\n"},
        // Reduced blanking: 160 pixels of blanking, a 32-pixel sync, 56 MHz.
        {1024, 768, 60, false, false, true, 17857, 1184, 790, 32, 4, FB_SYNC_HOR_HIGH_ACT, 60,
         "fbcvt: 1024x768@60: CVT Name - .786M3-R\n"},
        {1920, 1200, 60, false, false, true, 6493, 2080, 1235, 32, 6, FB_SYNC_HOR_HIGH_ACT, 60,
         "CVT Name - 2.304MA-R\n"},
        {1280, 720, 60, false, false, false, 13422, 1664, 748, 128, 5, FB_SYNC_VERT_HIGH_ACT, 60,
         "CVT Name - .921M9\n"},
        {1280, 1024, 85, false, false, false, 6269, 1744, 1078, 136, 7, FB_SYNC_VERT_HIGH_ACT, 85,
         "CVT Name - 1.310M4\n"},
    };
    for (const auto &c : cases) {
        struct fb_videomode m = {};
        m.xres = c.xres;
        m.yres = c.yres;
        m.refresh = c.refresh;
        m.vmode = c.interlaced ? FB_VM_INTERLACED : 0;
        m.sync = FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT | 0x10;
        host_printk_log().clear();
        ASSERT_EQ(fb_find_mode_cvt(&m, c.margins, c.rb), 0) << c.xres << "x" << c.yres;
        SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres) + (c.rb ? " reduced" : ""));
        EXPECT_EQ(m.pixclock, c.pixclock_ps);
        EXPECT_EQ(fbmodes_htotal(m), c.htotal);
        EXPECT_EQ(fbmodes_vtotal(m), c.vtotal);
        EXPECT_EQ(m.hsync_len, c.hsync);
        EXPECT_EQ(m.vsync_len, c.vsync);
        // The polarity bits are replaced, other bits kept.
        EXPECT_EQ(m.sync, c.sync | 0x10);
        EXPECT_EQ(m.refresh, c.mode_refresh);
        EXPECT_TRUE(host_printk_logged(c.name_line)) << host_printk_text();
        EXPECT_FALSE(host_printk_logged("Not a CVT standard"));
    }
}

TEST(FbCvt, PublishedNormalBlankingDetail)
{
    // 1024x768@60: hblank 304 split 152 / 48 around a 104-pixel sync; 3
    // lines on one side of the 4-line sync, the rest of the 30 on the other.
    struct fb_videomode m = {};
    m.xres = 1024;
    m.yres = 768;
    m.refresh = 60;
    ASSERT_EQ(fb_find_mode_cvt(&m, 0, 0), 0);
    EXPECT_EQ(m.left_margin, 152u);
    EXPECT_EQ(m.right_margin, 48u);
    EXPECT_EQ(m.upper_margin, 3u);
    EXPECT_EQ(m.lower_margin, 798u - 768u - 3u - 4u);
    // The 63.5 MHz clock, in kHz from the mode's picoseconds.
    EXPECT_EQ(1000000000u / m.pixclock, 63500u);
}

TEST(FbCvt, NonStandardInputsAreLoggedAndComputed)
{
    struct {
        unsigned int xres, yres, refresh;
        bool interlaced, margins, rb;
        const char *logged[3];
        unsigned int vsync, mode_refresh;
    } cases[] = {
        // 1366 rounds down to 1360, which is no exact 16:9 of 768.
        {1366, 768, 60, false, false, false,
         {"fbcvt: Aspect ratio not CVT standard", "fbcvt: 1360x768@60: CVT Name - Not a CVT standard - 1.044 Mega Pixel Image",
          nullptr},
         10, 60},
        {1024, 768, 75, false, false, true,
         {"fbcvt: Refresh rate not CVT standard", "fbcvt: 60Hz refresh rate advised for reduced blanking",
          "Not a CVT standard - 0.786 Mega Pixel Image"},
         4, 75},
        // Interlaced: the field rate is the mode's refresh.
        {1920, 1080, 60, true, false, false, {"CVT Name - 1.036M9", nullptr, nullptr}, 5, 120},
        // Margins of 1.8% on each side.
        {800, 600, 60, false, true, false, {"CVT Name - .480M3", nullptr, nullptr}, 4, 60},
    };
    for (const auto &c : cases) {
        struct fb_videomode m = {};
        m.xres = c.xres;
        m.yres = c.yres;
        m.refresh = c.refresh;
        m.vmode = c.interlaced ? FB_VM_INTERLACED : 0;
        host_printk_log().clear();
        ASSERT_EQ(fb_find_mode_cvt(&m, c.margins, c.rb), 0);
        SCOPED_TRACE(std::to_string(c.xres) + "x" + std::to_string(c.yres));
        for (const char *s : c.logged) {
            if (s) {
                EXPECT_TRUE(host_printk_logged(s)) << s << "\n" << host_printk_text();
            }
        }
        EXPECT_EQ(m.vsync_len, c.vsync);
        EXPECT_EQ(m.refresh, c.mode_refresh);
        EXPECT_EQ(m.xres, c.xres) << "the mode's own width stays";
        EXPECT_NE(m.pixclock, 0u);
    }
}

TEST(FbCvt, InputsThatCannotBeComputedLeaveTheModeUntouched)
{
    struct {
        unsigned int xres, yres, refresh;
        bool interlaced, rb;
    } cases[] = {
        {0, 768, 60, false, false},
        {1024, 0, 60, false, false},
        {1024, 768, 0, false, false},
        // Below one 8-pixel cell: no active pixels to blank around.
        {4, 768, 60, false, false},
        // One interlaced line with reduced blanking: no lines per field.
        {640, 1, 60, true, true},
        // A field rate leaving less than one line of time after the
        // vertical blanking minimum.
        {1024, 768, 1818, false, false},
    };
    for (const auto &c : cases) {
        struct fb_videomode m = {};
        m.xres = c.xres;
        m.yres = c.yres;
        m.refresh = c.refresh;
        m.vmode = c.interlaced ? FB_VM_INTERLACED : 0;
        m.pixclock = 1234;
        struct fb_videomode before = m;
        host_printk_log().clear();
        EXPECT_EQ(fb_find_mode_cvt(&m, 0, c.rb), 1) << c.xres << "x" << c.yres << "@" << c.refresh;
        EXPECT_TRUE(host_printk_logged("fbcvt: Invalid input parameters"));
        EXPECT_EQ(memcmp(&m, &before, sizeof(m)), 0);
    }
}

} // namespace
