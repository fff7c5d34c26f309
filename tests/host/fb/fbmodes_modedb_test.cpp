// The mode tables, var/mode conversions, mode lists and mode strings.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fbmodes_support.h"
#include <host_support.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <tovix/list.h>

namespace {

fbmodes_probe *g_probe;

int probe_check_var(struct fb_var_screeninfo *var, struct fb_info *)
{
    g_probe->asked.push_back(*var);
    // Only ever asked, never told to apply.
    EXPECT_TRUE(var->activate & FB_ACT_TEST);
    return g_probe->accept(*var) ? 0 : -EINVAL;
}

} // namespace

extern "C" char *fb_mode_option;

fbmodes_probe::fbmodes_probe()
{
    ops.fb_check_var = probe_check_var;
    info.fbops = &ops;
    INIT_LIST_HEAD(&info.modelist);
    g_probe = this;
}

namespace {

// The general table is internal: reach it through fb_find_mode with no
// table, one entry per call, by asking for exactly its timing pair.
struct table_row {
    unsigned int xres, yres, refresh, pixclock;
};

// Every row of both tables must be self-consistent: its stated refresh is
// what its own clock and totals give (within rounding).  A mistyped
// number anywhere in a row shows here.
TEST(FbModedb, VesaTableRowsMatchTheirOwnTimings)
{
    for (unsigned int i = 0; i < VESA_MODEDB_SIZE; i++) {
        const struct fb_videomode &m = vesa_modes[i];
        struct fb_var_screeninfo var = {};
        struct fb_videomode back;
        fb_videomode_to_var(&var, &m);
        fb_var_to_videomode(&back, &var);
        // Row 12 states its frame rate, 43 Hz; the conversion counts the
        // interlaced fields, 87 Hz.
        unsigned int stated = i == 12 ? 87 : m.refresh;
        EXPECT_NEAR(back.refresh, stated, 2) << "vesa row " << i;
        EXPECT_EQ(m.flag, unsigned(FB_MODE_VESA)) << "vesa row " << i;
        EXPECT_EQ(m.name, nullptr);
    }
    EXPECT_EQ(vesa_modes[2].xres, 721u);
    EXPECT_EQ(vesa_modes[12].vmode, unsigned(FB_VM_INTERLACED));
    EXPECT_EQ(vesa_modes[33].xres, 1920u);
    EXPECT_EQ(vesa_modes[33].pixclock, 3367u);
}

TEST(FbModedb, GeneralTableRowsMatchTheirOwnTimings)
{
    // Walk the general table through the "first accepted entry" step:
    // a driver that refuses everything lists each row in order.
    fbmodes_probe p;
    p.accept = [](const struct fb_var_screeninfo &) { return false; };
    struct fb_var_screeninfo var = {};
    fb_mode_option = nullptr;
    EXPECT_EQ(fb_find_mode(&var, &p.info, nullptr, nullptr, 0, nullptr, 0), FB_FIND_MODE_NONE);
    // The default mode (row 0) first, then all 60 rows.
    ASSERT_EQ(p.asked.size(), 61u);
    EXPECT_EQ(p.asked[0].xres, 640u);
    EXPECT_EQ(p.asked[0].bits_per_pixel, 8u);
    static constexpr unsigned int stated[60] = {
        70, 60, 56, 87, 85, 72, 75, 60, 85, 89, 72, 60, 100, 60, 85, 70, 87, 100, 76, 70,
        61, 60, 75, 60, 85, 78, 70, 60, 84, 74, 100, 76, 70, 100, 85, 75, 60, 85, 100, 64,
        70, 78, 85, 70, 60, 72, 56, 60, 72, 56, 60, 63, 72, 60, 60, 60, 60, 50, 50, 60};
    // Row 59's margins of 1 and sync lengths of 0 are not its 60 Hz; the
    // row stands as given.
    for (unsigned int i = 0; i < 59; i++) {
        struct fb_videomode m;
        fb_var_to_videomode(&m, &p.asked[i + 1]);
        // Rows 43-52 are double scan, 57-58 interlaced: the conversion
        // counts their totals accordingly.
        EXPECT_NEAR(m.refresh, stated[i], 3) << "general row " << i;
    }
    EXPECT_EQ(p.asked[1 + 59].xres, 864u);
    EXPECT_EQ(p.asked[1 + 59].hsync_len, 0u);
    EXPECT_EQ(p.asked[1 + 53].upper_margin, 1u);
    EXPECT_EQ(p.asked[1 + 53].lower_margin, 38u);
}

TEST(FbModedb, VarToModeRefresh)
{
    struct {
        unsigned int xres, yres, pixclock, l, r, u, lo, hs, vs, vmode, refresh;
    } cases[] = {
        {1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 60},
        // Interlaced: the field total is half the frame's.
        {1024, 768, 22271, 56, 24, 33, 8, 160, 8, FB_VM_INTERLACED, 87},
        // Double scan: twice the lines.
        {320, 240, 79440, 16, 16, 16, 5, 48, 1, FB_VM_DOUBLE, 60},
        {1024, 768, 0, 168, 8, 29, 3, 144, 6, 0, 0},
        {0, 0, 15384, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        struct fb_var_screeninfo var = {};
        var.xres = c.xres;
        var.yres = c.yres;
        var.pixclock = c.pixclock;
        var.left_margin = c.l;
        var.right_margin = c.r;
        var.upper_margin = c.u;
        var.lower_margin = c.lo;
        var.hsync_len = c.hs;
        var.vsync_len = c.vs;
        var.vmode = c.vmode | FB_VM_YWRAP;
        struct fb_videomode m;
        m.name = "stale";
        fb_var_to_videomode(&m, &var);
        EXPECT_EQ(m.refresh, c.refresh) << c.xres << "x" << c.yres << " pixclock " << c.pixclock;
        EXPECT_EQ(m.vmode, c.vmode) << "the scan bits only";
        EXPECT_EQ(m.flag, unsigned(FB_MODE_FROM_VAR));
        EXPECT_EQ(m.name, nullptr);
    }
}

TEST(FbModedb, ModeToVarKeepsOtherFields)
{
    struct fb_var_screeninfo var = {};
    var.bits_per_pixel = 24;
    var.xoffset = 5;
    var.yoffset = 7;
    var.rotate = 2;
    struct fb_videomode m = vesa_modes[13];
    m.vmode = FB_VM_INTERLACED | 0x300;
    fb_videomode_to_var(&var, &m);
    EXPECT_EQ(var.xres, 1024u);
    EXPECT_EQ(var.xres_virtual, 1024u);
    EXPECT_EQ(var.yres_virtual, 768u);
    EXPECT_EQ(var.xoffset, 0u);
    EXPECT_EQ(var.yoffset, 0u);
    EXPECT_EQ(var.pixclock, 15384u);
    EXPECT_EQ(var.vmode, unsigned(FB_VM_INTERLACED));
    EXPECT_EQ(var.bits_per_pixel, 24u);
    EXPECT_EQ(var.rotate, 2u);
}

class FbModelist : public ::testing::Test {
protected:
    struct list_head head;
    void SetUp() override { INIT_LIST_HEAD(&head); }
    void TearDown() override
    {
        fb_destroy_modelist(&head);
        EXPECT_TRUE(list_empty(&head));
        host_fail_allocs_after(-1);
    }
    std::vector<const struct fb_videomode *> modes()
    {
        std::vector<const struct fb_videomode *> v;
        struct fb_modelist *n;
        list_for_each_entry(n, &head, list) v.push_back(&n->mode);
        return v;
    }
};

TEST_F(FbModelist, AddKeepsOneCopyOfEqualTimingsNewestFirst)
{
    ASSERT_EQ(fb_add_videomode(&vesa_modes[3], &head), 0);
    ASSERT_EQ(fb_add_videomode(&vesa_modes[13], &head), 0);
    struct fb_videomode same = vesa_modes[3];
    same.name = "other";
    same.refresh = 99;
    same.flag = FB_MODE_DETAILED;
    ASSERT_EQ(fb_add_videomode(&same, &head), 0);
    auto v = modes();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0]->xres, 1024u);
    EXPECT_EQ(v[1]->xres, 640u);
    EXPECT_EQ(v[1]->refresh, 60u);
    // A copy: the table entry may go away.
    EXPECT_NE(v[1], &vesa_modes[3]);
}

TEST_F(FbModelist, DeleteRemovesEveryEqualMode)
{
    ASSERT_EQ(fb_videomode_to_modelist(vesa_modes, VESA_MODEDB_SIZE, &head), 0);
    EXPECT_EQ(modes().size(), size_t(VESA_MODEDB_SIZE));
    struct fb_videomode m = vesa_modes[13];
    m.name = "ignored";
    fb_delete_videomode(&m, &head);
    EXPECT_EQ(modes().size(), size_t(VESA_MODEDB_SIZE - 1));
    for (auto *x : modes())
        EXPECT_FALSE(fb_mode_is_equal(x, &vesa_modes[13]));
}

TEST_F(FbModelist, ToModelistStopsAtTheFirstAllocationFailure)
{
    host_fail_allocs_after(3);
    EXPECT_EQ(fb_videomode_to_modelist(vesa_modes, 10, &head), -ENOMEM);
    host_fail_allocs_after(-1);
    EXPECT_EQ(modes().size(), 3u);
}

TEST_F(FbModelist, EqualityIgnoresNameRefreshAndFlag)
{
    struct fb_videomode a = vesa_modes[8], b = a;
    b.name = "x";
    b.refresh = 1;
    b.flag = 0;
    EXPECT_TRUE(fb_mode_is_equal(&a, &b));
    u32 fb_videomode::*fields[] = {&fb_videomode::xres, &fb_videomode::yres, &fb_videomode::pixclock,
                                   &fb_videomode::left_margin, &fb_videomode::right_margin,
                                   &fb_videomode::upper_margin, &fb_videomode::lower_margin,
                                   &fb_videomode::hsync_len, &fb_videomode::vsync_len,
                                   &fb_videomode::sync, &fb_videomode::vmode};
    for (auto f : fields) {
        b = a;
        b.*f += 1;
        EXPECT_FALSE(fb_mode_is_equal(&a, &b));
    }
}

TEST_F(FbModelist, MatchBestAndNearest)
{
    ASSERT_EQ(fb_videomode_to_modelist(vesa_modes, VESA_MODEDB_SIZE, &head), 0);
    struct fb_var_screeninfo var = {};
    fb_videomode_to_var(&var, &vesa_modes[20]);
    const struct fb_videomode *m = fb_match_mode(&var, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_TRUE(fb_mode_is_equal(m, &vesa_modes[20]));
    var.pixclock += 1;
    EXPECT_EQ(fb_match_mode(&var, &head), nullptr);

    // Best: the smallest mode at least as large; among the equally large
    // 1024x768 ones the highest refresh.
    struct fb_var_screeninfo want = {};
    want.xres = 1000;
    want.yres = 700;
    m = fb_find_best_mode(&want, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->xres, 1024u);
    EXPECT_EQ(m->refresh, 85u);
    want.xres = 2000;
    EXPECT_EQ(fb_find_best_mode(&want, &head), nullptr);

    // Nearest: by size, then by refresh; 1290x1000 is nearest 1280x1024
    // (34) against 1280x960 (50).
    struct fb_videomode probe = {};
    probe.xres = 1290;
    probe.yres = 1000;
    probe.refresh = 74;
    m = fb_find_nearest_mode(&probe, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->yres, 1024u);
    EXPECT_EQ(m->refresh, 75u);
}

TEST_F(FbModelist, NearestAndBestOnAnEmptyList)
{
    struct fb_videomode probe = {};
    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_find_nearest_mode(&probe, &head), nullptr);
    EXPECT_EQ(fb_find_best_mode(&var, &head), nullptr);
    struct fb_monspecs specs = {};
    EXPECT_EQ(fb_find_best_display(&specs, &head), nullptr);
    struct list_head unset = {nullptr, nullptr};
    EXPECT_EQ(fb_find_best_display(&specs, &unset), nullptr);
}

TEST_F(FbModelist, BestDisplay)
{
    // Front of the list last: 640x480 (first), then 1024x768 flagged
    // preferred, then 1280x1024.
    struct fb_videomode big = vesa_modes[20], pref = vesa_modes[13], small = vesa_modes[3];
    pref.flag |= FB_MODE_FIRST;
    ASSERT_EQ(fb_add_videomode(&big, &head), 0);
    ASSERT_EQ(fb_add_videomode(&pref, &head), 0);
    ASSERT_EQ(fb_add_videomode(&small, &head), 0);

    struct fb_monspecs specs = {};
    specs.misc = FB_MISC_1ST_DETAIL;
    const struct fb_videomode *m = fb_find_best_display(&specs, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->xres, 1024u);

    // A 40 x 30 cm screen at 72 dpi is 1133x850: the 1280x1024 mode fits.
    specs.misc = 0;
    specs.max_x = 40;
    specs.max_y = 30;
    m = fb_find_best_display(&specs, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->xres, 1280u);

    // Too large for any mode: the preferred one.
    specs.max_x = 100;
    m = fb_find_best_display(&specs, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->xres, 1024u);

    // Preferred asked for but none flagged: nothing.
    fb_destroy_modelist(&head);
    ASSERT_EQ(fb_add_videomode(&small, &head), 0);
    specs.misc = FB_MISC_1ST_DETAIL;
    EXPECT_EQ(fb_find_best_display(&specs, &head), nullptr);
    // Without size or preference: the first mode.
    specs.misc = 0;
    specs.max_x = 0;
    m = fb_find_best_display(&specs, &head);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->xres, 640u);
}

// ---- Mode strings.

struct find_case {
    const char *option;
    bool own_table;    // vesa_modes as the caller's table, with complete monitor limits
    int bpp_refused;   // the driver refuses this depth (0: none)
    int result;
    unsigned int xres, yres, bpp, pixclock;
};

TEST(FbFindMode, Strings)
{
    const find_case cases[] = {
        // Resolution with depth and refresh: the 60 Hz entry.
        {"1024x768-32@60", false, 0, FB_FIND_MODE_NAMED, 1024, 768, 32, 15384},
        // No refresh: the entry closest to 60 Hz.
        {"1024x768", false, 0, FB_FIND_MODE_NAMED, 1024, 768, 8, 15384},
        // No refresh, the caller's table, full monitor limits: the highest.
        {"1024x768", true, 0, FB_FIND_MODE_NAMED, 1024, 768, 8, 10582},
        // A refresh no entry has: the nearest one, result 2.
        {"1024x768@63", false, 0, FB_FIND_MODE_REFRESH, 1024, 768, 8, 15384},
        {"1024x768-16@72", false, 0, FB_FIND_MODE_REFRESH, 1024, 768, 16, 13333},
        // Refresh before depth stops the scan: no resolution, the default.
        {"800x600@60-16", false, 0, FB_FIND_MODE_DEFAULT, 640, 400, 8, 39721},
        {"nonsense", false, 0, FB_FIND_MODE_DEFAULT, 640, 400, 8, 39721},
        {"", false, 0, FB_FIND_MODE_DEFAULT, 640, 400, 8, 39721},
        // A size no entry has: the closest larger one (first on ties).
        {"1000x700-16", false, 0, FB_FIND_MODE_BESTFIT, 1024, 768, 16, 22271},
        // Computed modes: the letters between the size and the suffixes.
        {"1024x768M@60", false, 0, FB_FIND_MODE_NAMED, 1024, 768, 8, 15748},
        {"1024x768MR-16@60", false, 0, FB_FIND_MODE_NAMED, 1024, 768, 16, 17857},
        // 'R' read before 'M' does not count: normal blanking.
        {"1024x768RM", false, 0, FB_FIND_MODE_NAMED, 1024, 768, 8, 15748},
        // A depth the driver refuses everywhere: the default at the
        // default depth.
        {"1024x768-32@60", false, 32, FB_FIND_MODE_DEFAULT, 640, 400, 8, 39721},
    };
    for (const auto &c : cases) {
        fbmodes_probe p;
        if (c.own_table) {
            p.info.monspecs.vfmin = 50;
            p.info.monspecs.vfmax = 90;
            p.info.monspecs.hfmin = 30000;
            p.info.monspecs.hfmax = 80000;
            p.info.monspecs.dclkmax = 200000000;
        }
        int refused = c.bpp_refused;
        p.accept = [refused](const struct fb_var_screeninfo &v) { return int(v.bits_per_pixel) != refused; };
        struct fb_var_screeninfo var = {};
        var.activate = FB_ACT_NOW;
        int r = c.own_table ? fb_find_mode(&var, &p.info, c.option, vesa_modes, VESA_MODEDB_SIZE, nullptr, 0)
                            : fb_find_mode(&var, &p.info, c.option, nullptr, 0, nullptr, 0);
        EXPECT_EQ(r, c.result) << '"' << c.option << '"';
        EXPECT_EQ(var.xres, c.xres) << '"' << c.option << '"';
        EXPECT_EQ(var.yres, c.yres) << '"' << c.option << '"';
        EXPECT_EQ(var.bits_per_pixel, c.bpp) << '"' << c.option << '"';
        EXPECT_EQ(var.pixclock, c.pixclock) << '"' << c.option << '"';
        EXPECT_EQ(var.activate, unsigned(FB_ACT_NOW)) << "the test flag is taken off again";
        EXPECT_EQ(var.xres_virtual, c.xres);
    }
}

TEST(FbFindMode, TriesInTableOrderAndStopsAtTheExactRefresh)
{
    fbmodes_probe p;
    struct fb_var_screeninfo var = {};
    ASSERT_EQ(fb_find_mode(&var, &p.info, "1024x768-32@60", nullptr, 0, nullptr, 0), FB_FIND_MODE_NAMED);
    // Row 3 (87 Hz interlaced) first, then row 11, and nothing after it.
    ASSERT_EQ(p.asked.size(), 2u);
    EXPECT_EQ(p.asked[0].pixclock, 22271u);
    EXPECT_EQ(p.asked[0].vmode, unsigned(FB_VM_INTERLACED));
    EXPECT_EQ(p.asked[1].pixclock, 15384u);
    EXPECT_EQ(p.asked[1].bits_per_pixel, 32u);
}

TEST(FbFindMode, NamedEntriesDefaultsAndTheGlobalOption)
{
    const struct fb_videomode db[] = {
        {"tv", 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, FB_VM_INTERLACED, 0},
        {"tv-wide", 50, 1024, 576, 50000, 64, 16, 39, 5, 64, 5, 0, 0, 0},
        {"tvx", 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0},
    };
    struct {
        const char *option;
        int result;
        unsigned int xres, bpp;
    } cases[] = {
        // The name ends at the '-': "tv" at 16 bpp, not "tv-wide".
        {"tv-16", FB_FIND_MODE_NAMED, 720, 16},
        {"tvx", FB_FIND_MODE_NAMED, 800, 12},
        // A prefix of a name is not that name; no size either: the default.
        {"t", FB_FIND_MODE_DEFAULT, 1024, 12},
    };
    for (const auto &c : cases) {
        fbmodes_probe p;
        struct fb_var_screeninfo var = {};
        EXPECT_EQ(fb_find_mode(&var, &p.info, c.option, db, 3, &db[1], 12), c.result) << c.option;
        EXPECT_EQ(var.xres, c.xres) << c.option;
        EXPECT_EQ(var.bits_per_pixel, c.bpp) << c.option;
    }

    // Without an option of its own the caller gets the "video=" mode.
    char global[] = "800x600-16@60";
    fb_mode_option = global;
    {
        fbmodes_probe p;
        struct fb_var_screeninfo var = {};
        EXPECT_EQ(fb_find_mode(&var, &p.info, nullptr, nullptr, 0, nullptr, 0), FB_FIND_MODE_NAMED);
        EXPECT_EQ(var.xres, 800u);
        EXPECT_EQ(var.bits_per_pixel, 16u);
        EXPECT_EQ(var.pixclock, 25000u);
    }
    fb_mode_option = nullptr;
}

TEST(FbFindMode, FallsBackToTheFirstWorkingEntryThenToNothing)
{
    // The default mode (row 0, 640 wide) is refused: the first accepted
    // row in order is row 2, 800x600.
    fbmodes_probe p;
    p.accept = [](const struct fb_var_screeninfo &v) { return v.xres != 640; };
    struct fb_var_screeninfo var = {};
    EXPECT_EQ(fb_find_mode(&var, &p.info, nullptr, nullptr, 0, nullptr, 0), FB_FIND_MODE_ANY);
    EXPECT_EQ(var.xres, 800u);
    EXPECT_EQ(var.pixclock, 27777u);

    // No driver check at all: everything is accepted.
    struct fb_info bare = {};
    struct fb_ops no_ops = {};
    bare.fbops = &no_ops;
    EXPECT_EQ(fb_find_mode(&var, &bare, "1280x1024@75", nullptr, 0, nullptr, 0), FB_FIND_MODE_REFRESH);
    EXPECT_EQ(var.xres, 1280u);
    EXPECT_EQ(var.pixclock, 7407u);
}

} // namespace
