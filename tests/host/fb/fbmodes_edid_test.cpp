// EDID blocks: checks and repairs, the monitor description and its mode
// list, CEA extension blocks, generalised timings and limit checks.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fbmodes_support.h"
#include <host_support.h>
#include <tovix/string.h>
#include <tovix/errno.h>

namespace {

using block = std::vector<unsigned char>;

void fix_checksum(block &b)
{
    unsigned char sum = 0;
    for (int i = 0; i < 127; i++)
        sum += b[i];
    b[127] = static_cast<unsigned char>(0x100 - sum);
}

void put_descriptor(block &b, int i, std::initializer_list<unsigned char> bytes)
{
    memset(&b[54 + 18 * i], 0, 18);
    int k = 0;
    for (unsigned char c : bytes)
        b[54 + 18 * i + k++] = c;
}

void put_text(block &b, int i, unsigned char tag, const char *text)
{
    put_descriptor(b, i, {0, 0, 0, tag, 0});
    unsigned char *d = &b[54 + 18 * i];
    memset(d + 5, ' ', 13);
    size_t n = strlen(text);
    memcpy(d + 5, text, n);
    if (n < 13)
        d[5 + n] = 0x0a;
}

// 1024x768 at 60 Hz as a detailed timing: 65 MHz, blanking 320 / 38,
// sync offset 24 width 136, vertical offset 3 width 6, both negative.
void put_1024x768(block &b, int i)
{
    put_descriptor(b, i, {0x64, 0x19, 0x00, 0x40, 0x41, 0x00, 0x26, 0x30, 0x18, 0x88, 0x36, 0x00, 0x40,
                          0x30, 0x00, 0x00, 0x00, 0x18});
}

// An EDID 1.4 block laid out by the published structure, with the
// identity the boot display reports: manufacturer "RHT", model 0x1234.
block monitor_block()
{
    block b(128, 0);
    const unsigned char header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    memcpy(&b[0], header, 8);
    // 'R' 18, 'H' 8, 'T' 20 in three 5-bit letters.
    b[8] = 0x49;
    b[9] = 0x14;
    b[10] = 0x34;
    b[11] = 0x12;
    b[12] = 0x78;
    b[13] = 0x56;
    b[14] = 0x34;
    b[15] = 0x12;
    b[16] = 42;      // week
    b[17] = 2014 - 1990;
    b[18] = 1;
    b[19] = 4;
    b[20] = 0xa5;    // digital
    b[21] = 32;      // cm
    b[22] = 24;
    b[23] = 120;     // gamma 2.20
    b[24] = 0x0e;    // RGB colour, primary colour space, preferred timing first
    // Chromaticity: red 0.640/0.330 and so on, as 10-bit fractions.
    const unsigned char chroma[10] = {0xee, 0x91, 0xa3, 0x54, 0x4c, 0x99, 0x26, 0x0f, 0x50, 0x54};
    memcpy(&b[25], chroma, 10);
    b[35] = 0x21;    // 640x480@60, 800x600@60
    b[36] = 0x08;    // 1024x768@60
    b[37] = 0x00;
    for (int i = 0; i < 8; i++) {
        b[38 + 2 * i] = 0x01;
        b[39 + 2 * i] = 0x01;
    }
    put_1024x768(b, 0);
    put_descriptor(b, 1, {0, 0, 0, 0xfd, 0, 50, 125, 30, 160, 22, 0, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20});
    put_text(b, 2, 0xfc, "QEMU Monitor");
    put_text(b, 3, 0xff, "0000  ");
    b[126] = 0;
    fix_checksum(b);
    return b;
}

struct specs_guard {
    struct fb_monspecs s = {};
    ~specs_guard() { fb_destroy_modedb(s.modedb); }
};

TEST(FbEdid, MonitorDescription)
{
    block b = monitor_block();
    specs_guard g;
    fb_edid_to_monspecs(b.data(), &g.s);
    const struct fb_monspecs &s = g.s;
    EXPECT_STREQ(reinterpret_cast<const char *>(s.manufacturer), "RHT");
    EXPECT_EQ(s.model, 0x1234u);
    EXPECT_EQ(s.serial, 0x12345678u);
    EXPECT_EQ(s.week, 42u);
    EXPECT_EQ(s.year, 2014u);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.revision, 4);
    EXPECT_STREQ(reinterpret_cast<const char *>(s.monitor), "QEMU Monitor");
    EXPECT_STREQ(reinterpret_cast<const char *>(s.serial_no), "0000") << "trailing spaces removed";
    EXPECT_EQ(s.vfmin, 50);
    EXPECT_EQ(s.vfmax, 125);
    EXPECT_EQ(s.hfmin, 30000u);
    EXPECT_EQ(s.hfmax, 160000u);
    EXPECT_EQ(s.dclkmax, 220000000u);
    EXPECT_EQ(s.input, FB_DISP_DDI | FB_DISP_RGB);
    EXPECT_EQ(s.max_x, 32);
    EXPECT_EQ(s.max_y, 24);
    EXPECT_EQ(s.gamma, 220);
    EXPECT_EQ(s.misc, FB_MISC_1ST_DETAIL | FB_MISC_PRIM_COLOR);
    EXPECT_EQ(s.gtf, 0);
    // Red x: high byte 0xa3, low bits 11 -> 655 / 1024 -> 640 thousandths.
    EXPECT_EQ(s.chroma.redx, (((0xa3u << 2) | 3) * 1000 + 512) / 1024);
    EXPECT_EQ(s.chroma.whitey, (((0x54u << 2) | 1) * 1000 + 512) / 1024);

    // The detailed timing first (preferred), then the established ones.
    ASSERT_EQ(s.modedb_len, 4u);
    const struct fb_videomode &d = s.modedb[0];
    EXPECT_EQ(d.xres, 1024u);
    EXPECT_EQ(d.yres, 768u);
    EXPECT_EQ(d.pixclock, 15384u);
    EXPECT_EQ(d.right_margin, 24u);
    EXPECT_EQ(d.left_margin, 320u - 24u - 136u);
    EXPECT_EQ(d.lower_margin, 3u);
    EXPECT_EQ(d.upper_margin, 38u - 3u - 6u);
    EXPECT_EQ(d.hsync_len, 136u);
    EXPECT_EQ(d.vsync_len, 6u);
    EXPECT_EQ(d.refresh, 60u);
    EXPECT_EQ(d.sync, 0u);
    EXPECT_EQ(d.flag, unsigned(FB_MODE_DETAILED | FB_MODE_FIRST));
    EXPECT_TRUE(fb_mode_is_equal(&s.modedb[1], &vesa_modes[3]));
    EXPECT_TRUE(fb_mode_is_equal(&s.modedb[2], &vesa_modes[8]));
    EXPECT_TRUE(fb_mode_is_equal(&s.modedb[3], &vesa_modes[13]));
    EXPECT_EQ(s.modedb[3].flag, unsigned(FB_MODE_VESA));

    struct fb_var_screeninfo var = {};
    ASSERT_EQ(fb_parse_edid(b.data(), &var), 0);
    EXPECT_EQ(var.xres, 1024u);
    EXPECT_EQ(var.yres_virtual, 768u);
    EXPECT_EQ(var.pixclock, 15384u);
    EXPECT_EQ(var.left_margin, 160u);
    EXPECT_EQ(var.upper_margin, 29u);
}

// The block QEMU's video BIOS returns, captured from a boot.
block captured_block()
{
    std::ifstream in(std::string(FBMODES_DATA_DIR) + "/qemu_edid.hex");
    EXPECT_TRUE(in.good()) << FBMODES_DATA_DIR;
    block b;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream words(line);
        unsigned int v;
        while (words >> std::hex >> v)
            b.push_back(static_cast<unsigned char>(v));
    }
    return b;
}

TEST(FbEdid, CapturedBootDisplay)
{
    block b = captured_block();
    ASSERT_EQ(b.size(), 128u);
    unsigned char total = 0;
    for (unsigned char c : b)
        total += c;
    EXPECT_EQ(total, 0) << "a valid checksum as captured";

    specs_guard g;
    block work = b;
    fb_edid_to_monspecs(work.data(), &g.s);
    EXPECT_EQ(work, b) << "a sound block is not repaired";
    const struct fb_monspecs &s = g.s;
    EXPECT_STREQ(reinterpret_cast<const char *>(s.manufacturer), "RHT");
    EXPECT_EQ(s.model, 0x1234u);
    EXPECT_EQ(s.version, 1);
    EXPECT_EQ(s.revision, 4);
    EXPECT_EQ(s.year, 2014u);
    EXPECT_EQ(s.week, 42u);
    EXPECT_STREQ(reinterpret_cast<const char *>(s.monitor), "QEMU Monitor");
    EXPECT_EQ(s.vfmin, 50);
    EXPECT_EQ(s.vfmax, 125);
    EXPECT_EQ(s.hfmin, 30000u);
    EXPECT_EQ(s.hfmax, 160000u);
    EXPECT_EQ(s.dclkmax, 2550000000u);
    EXPECT_EQ(s.gtf, 1) << "from the range descriptor's byte 10";
    // Digital; the colour-type bits read as the analog display type.
    EXPECT_EQ(s.input, FB_DISP_DDI | FB_DISP_MONO);
    EXPECT_EQ(s.max_x, 32);
    EXPECT_EQ(s.max_y, 20);
    EXPECT_EQ(s.gamma, 220);
    EXPECT_EQ(s.misc, FB_MISC_PRIM_COLOR | FB_MISC_1ST_DETAIL);

    // One detailed timing, three established, eight standard; the 0xF7
    // descriptor is not one this code reads.
    struct {
        unsigned int xres, yres, refresh, flag;
    } want[] = {
        {1280, 800, 74, FB_MODE_DETAILED | FB_MODE_FIRST},
        {640, 480, 60, FB_MODE_VESA},
        {800, 600, 60, FB_MODE_VESA},
        {1024, 768, 60, FB_MODE_VESA},
        {2048, 1152, 60, 0},
        {1920, 1080, 60, 0},
        {1920, 1200, 60, 0},
        {1600, 1200, 60, FB_MODE_VESA | FB_MODE_STANDARD},
        {1680, 1050, 60, 0},
        {1440, 900, 60, 0},
        {1280, 1024, 60, FB_MODE_VESA | FB_MODE_STANDARD},
        {1280, 960, 60, FB_MODE_VESA | FB_MODE_STANDARD},
    };
    ASSERT_EQ(s.modedb_len, sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(s.modedb[i].xres, want[i].xres) << i;
        EXPECT_EQ(s.modedb[i].yres, want[i].yres) << i;
        EXPECT_EQ(s.modedb[i].refresh, want[i].refresh) << i;
        EXPECT_EQ(s.modedb[i].flag, want[i].flag) << i;
    }
    // 107.3 MHz; sync 320 pixels after the picture, 38 wide, in a blank of
    // 448; 4 lines after, 4 wide, in 28.
    const struct fb_videomode &d = s.modedb[0];
    EXPECT_EQ(d.pixclock, 1000000000u / 107300);
    EXPECT_EQ(d.right_margin, 320u);
    EXPECT_EQ(d.hsync_len, 38u);
    EXPECT_EQ(d.left_margin, 90u);
    EXPECT_EQ(d.lower_margin, 4u);
    EXPECT_EQ(d.vsync_len, 4u);
    EXPECT_EQ(d.upper_margin, 20u);

    // The display's preferred mode is the one the list offers first.
    struct list_head head;
    ASSERT_EQ(fb_videomode_to_modelist(s.modedb, s.modedb_len, &head), 0);
    const struct fb_videomode *best = fb_find_best_display(&s, &head);
    ASSERT_NE(best, nullptr);
    EXPECT_EQ(best->xres, 1280u);
    EXPECT_EQ(best->yres, 800u);
    fb_destroy_modelist(&head);

    struct fb_var_screeninfo var = {};
    ASSERT_EQ(fb_parse_edid(work.data(), &var), 0);
    EXPECT_EQ(var.xres, 1280u);
    EXPECT_EQ(var.yres, 800u);
    EXPECT_EQ(var.pixclock, 1000000000u / 107300);
}

TEST(FbEdid, BrokenBlocksAreIgnoredByEveryEntryPoint)
{
    struct {
        const char *what;
        void (*spoil)(block &);
    } cases[] = {
        {"checksum", [](block &b) { b[127] ^= 1; }},
        {"header", [](block &b) { b[0] = 0x01; b[127] -= 1; }},
        {"all zero", [](block &b) { std::fill(b.begin(), b.end(), 0); }},
    };
    for (const auto &c : cases) {
        block b = monitor_block();
        c.spoil(b);
        struct fb_monspecs s;
        memset(&s, 0x5a, sizeof(s));
        struct fb_monspecs before = s;
        fb_edid_to_monspecs(b.data(), &s);
        EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0) << c.what;
        struct fb_var_screeninfo var = {};
        EXPECT_EQ(fb_parse_edid(b.data(), &var), 1) << c.what;
        EXPECT_EQ(var.xres, 0u);
    }
    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_parse_edid(nullptr, &var), 1);
    struct fb_monspecs untouched = {};
    untouched.model = 7;
    fb_edid_to_monspecs(nullptr, &untouched);
    EXPECT_EQ(untouched.model, 7u);

    // A valid block without a detailed timing has nothing to parse.
    block b = monitor_block();
    put_text(b, 0, 0xfe, "no timing");
    fix_checksum(b);
    EXPECT_EQ(fb_parse_edid(b.data(), &var), 1);
}

TEST(FbEdid, KnownBrokenMonitorsAreRepaired)
{
    // DEC 0x073A: a bad header is rebuilt (and its checksum accounted).
    {
        block b = monitor_block();
        b[8] = 0x10; // 'D' 4, 'E' 5, 'C' 3
        b[9] = 0xa3;
        b[10] = 0x3a;
        b[11] = 0x07;
        b[0] = 0x42;
        b[7] = 0x42;
        fix_checksum(b);
        // The rebuilt header changes the sum: fix it as the repair will see it.
        b[127] += 0x42 + 0x42;
        host_printk_log().clear();
        specs_guard g;
        fb_edid_to_monspecs(b.data(), &g.s);
        EXPECT_TRUE(host_printk_logged(
            "fbmon: The EDID Block of Manufacturer: DEC Model: 0x73a is known to be broken,"));
        EXPECT_TRUE(host_printk_logged("fbmon: trying a header reconstruct"));
        EXPECT_EQ(b[0], 0x00);
        EXPECT_EQ(b[7], 0x00);
        EXPECT_STREQ(reinterpret_cast<const char *>(g.s.manufacturer), "DEC");
    }
    // VSC 0x5A44: GTF with a digital input is taken as analog.
    {
        block b = monitor_block();
        b[8] = 0x5a; // 'V' 22, 'S' 19, 'C' 3
        b[9] = 0x63;
        b[10] = 0x44;
        b[11] = 0x5a;
        b[24] |= 1;
        fix_checksum(b);
        host_printk_log().clear();
        specs_guard g;
        fb_edid_to_monspecs(b.data(), &g.s);
        EXPECT_TRUE(host_printk_logged("fbmon: trying to fix input type"));
        EXPECT_EQ(b[20] & 0x80, 0);
        EXPECT_EQ(g.s.input & FB_DISP_DDI, 0);
        EXPECT_EQ(g.s.gtf, 1);
    }
    // SHP 0x138E without range limits gets 60 Hz, 30-75 kHz, 170 MHz in
    // the first free descriptor.
    {
        block b = monitor_block();
        b[8] = 0x4d; // 'S' 19, 'H' 8, 'P' 16
        b[9] = 0x10;
        b[10] = 0x8e;
        b[11] = 0x13;
        put_descriptor(b, 1, {0, 0, 0, 0x10, 0});
        fix_checksum(b);
        host_printk_log().clear();
        specs_guard g;
        fb_edid_to_monspecs(b.data(), &g.s);
        EXPECT_TRUE(host_printk_logged("fbmon: trying to fix monitor timings"));
        EXPECT_EQ(b[54 + 18 + 3], 0xfd);
        EXPECT_EQ(g.s.vfmin, 60);
        EXPECT_EQ(g.s.vfmax, 60);
        EXPECT_EQ(g.s.hfmin, 30000u);
        EXPECT_EQ(g.s.hfmax, 75000u);
        EXPECT_EQ(g.s.dclkmax, 170000000u);
    }
    // A sound block of a listed monitor is left alone and logs nothing.
    {
        block b = monitor_block();
        b[8] = 0x4d;
        b[9] = 0x10;
        b[10] = 0x8e;
        b[11] = 0x13;
        fix_checksum(b);
        block before = b;
        host_printk_log().clear();
        specs_guard g;
        fb_edid_to_monspecs(b.data(), &g.s);
        EXPECT_EQ(b, before);
        EXPECT_FALSE(host_printk_logged("known to be broken"));
    }
}

TEST(FbEdid, StandardTimingsByVersion)
{
    struct {
        unsigned char rev, s0, s1;
        unsigned int xres, yres, refresh, flag;
    } cases[] = {
        // 1.3 and later: aspect 0 is 16:10 (computed: no table entry).
        {3, 0x81, 0x00, 1280, 800, 60, 0},
        // Before 1.3 it is 1:1.
        {2, 0x81, 0x00, 1280, 1280, 60, 0},
        // 4:3 at 75 Hz is a table entry, flagged standard.
        {3, 0x61, 0x4f, 1024, 768, 75, FB_MODE_VESA | FB_MODE_STANDARD},
        // 5:4 at 60 Hz.
        {3, 0x81, 0x80, 1280, 1024, 60, FB_MODE_VESA | FB_MODE_STANDARD},
        // 16:9 at 60 Hz.
        {4, 0xd1, 0xc0, 1920, 1080, 60, 0},
    };
    for (const auto &c : cases) {
        block b = monitor_block();
        b[19] = c.rev;
        b[35] = b[36] = 0;
        b[38] = c.s0;
        b[39] = c.s1;
        put_text(b, 0, 0xfe, "no timing"); // only the standard timing
        fix_checksum(b);
        specs_guard g;
        fb_edid_to_monspecs(b.data(), &g.s);
        ASSERT_EQ(g.s.modedb_len, 1u) << int(c.s0);
        const struct fb_videomode &m = g.s.modedb[0];
        EXPECT_EQ(m.xres, c.xres);
        EXPECT_EQ(m.yres, c.yres);
        EXPECT_EQ(m.refresh, c.refresh);
        EXPECT_EQ(m.flag, c.flag);
        EXPECT_NE(m.pixclock, 0u);
        // The preferred-timing bit needs a detailed timing to point at.
        EXPECT_EQ(g.s.misc & FB_MISC_1ST_DETAIL, 0);
    }
}

TEST(FbEdid, EstablishedAndExtraStandardTimingsInOrder)
{
    block b = monitor_block();
    // Every established timing, then one standard timing, then a 0xFA
    // descriptor with two more.
    b[35] = 0xff;
    b[36] = 0xff;
    b[37] = 0x80;
    b[38] = 0xa9;
    b[39] = 0x40; // 1600x1200@60
    put_descriptor(b, 3, {0, 0, 0, 0xfa, 0, 0x81, 0x80, 0x61, 0x4f, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                          0x01, 0x0a});
    fix_checksum(b);
    specs_guard g;
    fb_edid_to_monspecs(b.data(), &g.s);
    struct {
        unsigned int xres, yres, refresh;
    } want[] = {
        {1024, 768, 60},                                                              // detailed
        {720, 400, 70},  {720, 400, 88},  {640, 480, 60},  {640, 480, 67},  {640, 480, 72},
        {640, 480, 75},  {800, 600, 56},  {800, 600, 60},  {800, 600, 72},  {800, 600, 75},
        {832, 624, 75},  {1024, 768, 43}, {1024, 768, 60}, {1024, 768, 70}, {1024, 768, 75},
        {1280, 1024, 75}, {1152, 864, 75},                                             // established
        {1600, 1200, 60},                                                             // standard
        {1280, 1024, 60}, {1024, 768, 75},                                            // 0xFA
    };
    ASSERT_EQ(g.s.modedb_len, sizeof(want) / sizeof(want[0]));
    for (size_t i = 0; i < sizeof(want) / sizeof(want[0]); i++) {
        EXPECT_EQ(g.s.modedb[i].xres, want[i].xres) << i;
        EXPECT_EQ(g.s.modedb[i].yres, want[i].yres) << i;
        EXPECT_EQ(g.s.modedb[i].refresh, want[i].refresh) << i;
    }
    EXPECT_EQ(g.s.modedb[1].flag, unsigned(FB_MODE_CALCULATED));
    // The interlaced 87 Hz timing is the table row, which states 43 Hz.
    EXPECT_EQ(g.s.modedb[12].vmode, unsigned(FB_VM_INTERLACED));
}

TEST(FbEdid, LimitsEstimatedWithoutARangeDescriptor)
{
    block b = monitor_block();
    put_text(b, 1, 0xfe, "no limits");
    b[35] = 0x20; // 640x480@60 beside the 1024x768 detailed timing
    b[36] = 0;
    fix_checksum(b);
    specs_guard g;
    fb_edid_to_monspecs(b.data(), &g.s);
    // 640x480@60 (25.2 MHz, 31.5 kHz, counted as 32 kHz and 61 Hz) and
    // 1024x768@60 (65 MHz, 48.4 kHz, counted as 48 kHz and 60 Hz).
    EXPECT_EQ(g.s.dclkmin, (1000000000u / 39682) * 1000);
    EXPECT_EQ(g.s.dclkmax, (1000000000u / 15384) * 1000);
    EXPECT_EQ(g.s.hfmin, 32000u);
    EXPECT_EQ(g.s.hfmax, 48000u);
    EXPECT_EQ(g.s.vfmin, 60);
    EXPECT_EQ(g.s.vfmax, 61);
}

// ---- CEA extension blocks.

block cea_block(std::initializer_list<std::initializer_list<unsigned char>> data_blocks, bool detailed)
{
    block b(128, 0);
    b[0] = 0x02;
    b[1] = 0x03;
    int pos = 4;
    for (auto &db : data_blocks)
        for (unsigned char c : db)
            b[pos++] = c;
    b[2] = static_cast<unsigned char>(pos);
    if (detailed) {
        const unsigned char t[18] = {0x01, 0x1d, 0x00, 0x72, 0x51, 0xd0, 0x1e, 0x20, 0x6e,
                                     0x28, 0x55, 0x00, 0, 0, 0, 0, 0, 0x1e}; // 1280x720@60
        memcpy(&b[pos], t, 18);
    }
    fix_checksum(b);
    return b;
}

TEST(FbEdid, CeaExtensionBlocks)
{
    block base = monitor_block();
    struct {
        const char *what;
        block ext;
        unsigned int added;
        bool hdmi;
        int unimplemented, reserved;
    } cases[] = {
        {"two codes the table lacks", cea_block({{0x42, 16, 4}}, false), 2, false, 2, 0},
        {"implemented and native codes", cea_block({{0x43, 0x81, 5, 19}}, false), 3, false, 0, 0},
        {"reserved codes", cea_block({{0x42, 0, 0x40 | 0x80}}, false), 2, false, 0, 2},
        {"HDMI vendor block and a detailed timing",
         cea_block({{0x65, 0x03, 0x0c, 0x00, 0x10, 0x00}}, true), 1, true, 0, 0},
    };
    for (auto &c : cases) {
        specs_guard g;
        block b = base;
        fb_edid_to_monspecs(b.data(), &g.s);
        unsigned int before = g.s.modedb_len;
        struct fb_videomode first = g.s.modedb[0];
        host_printk_log().clear();
        fb_edid_add_monspecs(c.ext.data(), &g.s);
        SCOPED_TRACE(c.what);
        ASSERT_EQ(g.s.modedb_len, before + c.added);
        EXPECT_TRUE(fb_mode_is_equal(&g.s.modedb[0], &first)) << "the old modes come first";
        EXPECT_EQ((g.s.misc & FB_MISC_HDMI) != 0, c.hdmi);
        std::string log = host_printk_text();
        auto count = [&log](const std::string &s) {
            int n = 0;
            for (size_t p = log.find(s); p != std::string::npos; p = log.find(s, p + 1))
                n++;
            return n;
        };
        EXPECT_EQ(count("Unimplemented SVD code"), c.unimplemented) << log;
        EXPECT_EQ(count("Reserved SVD code"), c.reserved) << log;
    }

    // The added entries themselves.
    specs_guard g;
    block b = base;
    fb_edid_to_monspecs(b.data(), &g.s);
    block ext = cea_block({{0x43, 0x81, 16, 19}}, true);
    fb_edid_add_monspecs(ext.data(), &g.s);
    ASSERT_EQ(g.s.modedb_len, 4u + 4u);
    const struct fb_videomode *m = &g.s.modedb[4];
    EXPECT_EQ(m[0].xres, 1280u);
    EXPECT_EQ(m[0].flag, unsigned(FB_MODE_DETAILED | FB_MODE_FIRST));
    EXPECT_TRUE(fb_mode_is_equal(&m[1], &cea_modes[1]));
    EXPECT_EQ(m[2].xres, 0u) << "an unimplemented code stays a zeroed entry";
    EXPECT_TRUE(fb_mode_is_equal(&m[3], &cea_modes[19]));
    EXPECT_EQ(m[3].refresh, 50u);
}

TEST(FbEdid, BadExtensionBlocksChangeNothing)
{
    struct {
        const char *what;
        void (*spoil)(block &);
    } cases[] = {
        {"checksum", [](block &b) { b[127] ^= 1; }},
        {"tag", [](block &b) { b[0] = 0x10; b[127] -= 0x0e; }},
        {"offset below 4", [](block &b) { b[127] += b[2] - 3; b[2] = 3; }},
        {"offset past 110", [](block &b) { b[127] += b[2] - 111; b[2] = 111; }},
        // A data block claiming to run past the timings is not read.
        {"overlong data block", [](block &b) { b[4] = 0x5f; b[127] -= 0x5f - 0x42; }},
    };
    for (const auto &c : cases) {
        specs_guard g;
        block base = monitor_block();
        fb_edid_to_monspecs(base.data(), &g.s);
        struct fb_videomode *db = g.s.modedb;
        block ext = cea_block({{0x42, 1, 5}}, false);
        c.spoil(ext);
        fb_edid_add_monspecs(ext.data(), &g.s);
        EXPECT_EQ(g.s.modedb_len, 4u) << c.what;
        EXPECT_EQ(g.s.modedb, db) << c.what;
    }
    // An empty extension (no data, no timings) changes nothing either.
    specs_guard g;
    block base = monitor_block();
    fb_edid_to_monspecs(base.data(), &g.s);
    block ext = cea_block({}, false);
    fb_edid_add_monspecs(ext.data(), &g.s);
    EXPECT_EQ(g.s.modedb_len, 4u);
    fb_edid_add_monspecs(nullptr, &g.s);
}

// ---- Generalised timings and limit checks.

TEST(FbGtf, ByRefreshWithoutMonitorData)
{
    struct fb_var_screeninfo var = {};
    var.xres = 640;
    var.yres = 480;
    ASSERT_EQ(fb_get_mode(FB_VSYNCTIMINGS, 60, &var, nullptr), 0);
    // Line rate 29844 Hz, 17 blanking lines, htotal 799: 23845356 Hz.
    EXPECT_EQ(var.pixclock, 1000000000u / (23845356u / 1000));
    EXPECT_EQ(var.xres + var.left_margin + var.right_margin + var.hsync_len, 799u);
    EXPECT_EQ(var.yres + var.upper_margin + var.lower_margin + var.vsync_len, 480u + 17u);
    EXPECT_EQ(var.hsync_len, 799u * 8 / 100);
    EXPECT_EQ(var.vsync_len, 3u);
    EXPECT_EQ(var.lower_margin, 1u);

    var = {};
    var.xres = 800;
    var.yres = 600;
    EXPECT_EQ(fb_get_mode(FB_VSYNCTIMINGS, 60, &var, nullptr), -EINVAL);
    EXPECT_EQ(var.pixclock, 0u) << "nothing written on failure";
    EXPECT_EQ(fb_get_mode(FB_VSYNCTIMINGS | FB_IGNOREMON, 60, &var, nullptr), 0);
    EXPECT_NE(var.pixclock, 0u);
}

TEST(FbGtf, MethodsAndBadArguments)
{
    fbmodes_probe p;
    struct fb_monspecs &m = p.info.monspecs;
    m.hfmin = 30000;
    m.hfmax = 70000;
    m.vfmin = 50;
    m.vfmax = 75;
    m.dclkmin = 0;
    m.dclkmax = 100000000;
    struct {
        int flags;
        unsigned int val;
        int result;
    } cases[] = {
        {FB_MAXTIMINGS, 0, 0},
        {FB_VSYNCTIMINGS, 60, 0},
        {FB_HSYNCTIMINGS, 48000, 0},
        {FB_DCLKTIMINGS, 15384, 0},
        {FB_VSYNCTIMINGS, 100, -EINVAL},
        {FB_HSYNCTIMINGS, 90000, -EINVAL},
        {4, 60, -EINVAL},
        // Rates that would divide by zero are refused, not computed.
        {FB_VSYNCTIMINGS | FB_IGNOREMON, 0, -EINVAL},
        {FB_HSYNCTIMINGS | FB_IGNOREMON, 0, -EINVAL},
        {FB_DCLKTIMINGS | FB_IGNOREMON, 0, -EINVAL},
        {FB_VSYNCTIMINGS | FB_IGNOREMON, 5000, -EINVAL},
        // A clock so low the blanking formula leaves no line: refused.
        {FB_DCLKTIMINGS | FB_IGNOREMON, 900000000, -EINVAL},
    };
    for (const auto &c : cases) {
        struct fb_var_screeninfo var = {};
        var.xres = 1024;
        var.yres = 768;
        EXPECT_EQ(fb_get_mode(c.flags, c.val, &var, &p.info), c.result) << c.flags << " " << c.val;
        if (c.result == 0) {
            ASSERT_NE(var.pixclock, 0u);
            // What comes out passes the same limits.
            EXPECT_EQ(fb_validate_mode(&var, &p.info), 0) << c.flags << " " << c.val;
        }
    }
    // Maximising stays inside all three limits.
    struct fb_var_screeninfo var = {};
    var.xres = 1024;
    var.yres = 768;
    ASSERT_EQ(fb_get_mode(FB_MAXTIMINGS, 0, &var, &p.info), 0);
    struct fb_videomode got;
    fb_var_to_videomode(&got, &var);
    EXPECT_LE(got.refresh, 75u);
    EXPECT_LE(1000000000u / var.pixclock * 1000u, 100000000u);
}

TEST(FbValidate, AgainstMonitorLimits)
{
    fbmodes_probe p;
    struct fb_monspecs &m = p.info.monspecs;
    m.hfmin = 30000;
    m.hfmax = 50000;
    m.vfmin = 50;
    m.vfmax = 75;
    m.dclkmax = 80000000;
    struct {
        int vesa;
        bool interlaced;
        int result;
    } cases[] = {
        {13, false, 0},        // 1024x768@60: 48 kHz
        {3, false, 0},         // 640x480@60: 31 kHz
        {15, false, -EINVAL},  // 1024x768@75: 60 kHz
        {20, false, -EINVAL},  // 1280x1024@60: 64 kHz
        {12, true, -EINVAL},   // 1024x768@87i: 35.5 kHz, 87 Hz fields
    };
    for (const auto &c : cases) {
        struct fb_var_screeninfo var = {};
        fb_videomode_to_var(&var, &vesa_modes[c.vesa]);
        EXPECT_EQ(fb_validate_mode(&var, &p.info), c.result) << "vesa row " << c.vesa;
    }
    struct fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &vesa_modes[13]);
    var.pixclock = 0;
    EXPECT_EQ(fb_validate_mode(&var, &p.info), -EINVAL);
    var = {};
    var.pixclock = 10000;
    EXPECT_EQ(fb_validate_mode(&var, &p.info), -EINVAL) << "zero totals";

    // Without usable limits: the 640x480@60 window.
    fb_videomode_to_var(&var, &vesa_modes[3]);
    EXPECT_EQ(fb_validate_mode(&var, nullptr), -EINVAL) << "31 kHz is past the 30 kHz default";
    m.hfmax = 20000; // below its minimum: not usable
    EXPECT_EQ(fb_validate_mode(&var, &p.info), -EINVAL);
}

} // namespace
