// The PC console display drivers against QEMU's adapter.
//
// "vgacon" runs in a boot of its own on the default VGA (text mode 3): it
// drives the adapter through a console record of its own and reads the
// registers back, so it may move the window, the cursor and the fonts
// freely.  "vgacon_none" boots with no display adapter: the boot record
// shows no text mode and the VGA start-up hands over to the dummy console.
// "vgacon_options" boots with "no-scroll nomodeset".  "dummycon" checks
// the dummy console's answers and runs with every suite.
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consw.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vgacon.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>

namespace {

constexpr int CUR_OP_DRAW = CM_DRAW, CUR_OP_ERASE = CM_ERASE, CUR_OP_MOVE = 3;
constexpr unsigned long kTextBase = 0xb8000;
constexpr unsigned int kVram = 0x8000;

u8 crt(u8 reg)
{
    outb(reg, 0x3d4);
    return inb(0x3d5);
}

u16 crt_pair(u8 reg) { return static_cast<u16>((crt(reg) << 8) | crt(static_cast<u8>(reg + 1))); }

u8 seq(u8 reg)
{
    outb(reg, 0x3c4);
    return inb(0x3c5);
}

// Reading an attribute register: index with the display-enable bit kept
// set (so the screen stays on), data at 0x3C1.
u8 att(u8 reg)
{
    inb(0x3da);
    outb(static_cast<u8>(reg | 0x20), 0x3c0);
    u8 v = inb(0x3c1);
    inb(0x3da);
    return v;
}

void dac(u8 idx, u8 rgb[3])
{
    outb(idx, 0x3c7);
    for (int i = 0; i < 3; i++)
        rgb[i] = inb(0x3c9);
}

unsigned long vram() { return reinterpret_cast<unsigned long>(__va(kTextBase)); }

// A console record as the console core sets it up for an 80x25 screen
// living in video memory, shown on its own display cell.
struct fixture {
    struct vc_data vc;
    struct vc_data *display;
    u16 buf[80 * 25];

    void init(bool visible)
    {
        memset(&vc, 0, sizeof(vc));
        display = visible ? &vc : nullptr;
        vc.vc_display_fg = &display;
        vc.vc_uni_pagedir_loc = &vc.vc_uni_pagedir;
        vc.vc_sw = &vga_con;
        vga_con.con_init(&vc, 1);
        vc.vc_size_row = vc.vc_cols * 2;
        vc.vc_screenbuf = buf;
        vc.vc_screenbuf_size = vc.vc_rows * vc.vc_size_row;
        vc.vc_mode = CON_MODE_TEXT;
        vc.vc_video_erase_char = 0x0720;
        vc.vc_cursor_type = CUR_UNDERLINE;
        vc.vc_top = 0;
        vc.vc_bottom = vc.vc_rows;
        if (!vga_con.con_set_origin(&vc)) {
            vc.vc_origin = vc.vc_visible_origin = reinterpret_cast<unsigned long>(buf);
        }
        vc.vc_scr_end = vc.vc_origin + vc.vc_screenbuf_size;
        vc.vc_pos = vc.vc_origin;
        for (int i = 0; i < 16; i++) {
            vc.vc_palette[3 * i] = default_red[i];
            vc.vc_palette[3 * i + 1] = default_grn[i];
            vc.vc_palette[3 * i + 2] = default_blu[i];
        }
    }
};

fixture fx;

// The drivers run under console_lock: it also keeps kernel messages off
// the screen (and the registers) while a case looks at them.
class console_guard {
public:
    console_guard() { console_lock(); }
    ~console_guard() { console_unlock(); }
    console_guard(const console_guard &) = delete;
    console_guard &operator=(const console_guard &) = delete;
};

void started(ktest *t)
{
    static bool done;
    if (!done) {
        KT_EXPECT_STREQ(t, vga_con.con_startup(), "VGA+");
        done = true;
    }
}

void startup_on_vga(ktest *t)
{
    console_guard held;
    KT_EXPECT_STREQ(t, vga_con.con_startup(), "VGA+");
    KT_EXPECT_EQ(t, vgacon_text_force(), 0);
    fx.init(true);
    KT_EXPECT_EQ(t, fx.vc.vc_cols, 80);
    KT_EXPECT_EQ(t, fx.vc.vc_rows, 25);
    KT_EXPECT_EQ(t, fx.vc.vc_scan_lines, 400);
    KT_EXPECT_EQ(t, fx.vc.vc_font.height, 16);
    KT_EXPECT_EQ(t, fx.vc.vc_can_do_color, 1);
    KT_EXPECT_EQ(t, fx.vc.vc_complement_mask, 0x7700);
    KT_EXPECT_EQ(t, fx.vc.vc_origin, vram());
    KT_EXPECT_EQ(t, crt_pair(0x0c), 0);
    // The attribute palette maps colour i to DAC entry i, and the DAC
    // entries hold the console colours (6-bit components).
    for (u8 i = 0; i < 16; i++)
        KT_EXPECT_EQ(t, att(i) & 0x3f, i);
    for (int i = 0; i < 16; i++) {
        u8 rgb[3];
        dac(color_table[i], rgb);
        KT_EXPECT_EQ(t, rgb[0], default_red[i] >> 2);
        KT_EXPECT_EQ(t, rgb[1], default_grn[i] >> 2);
        KT_EXPECT_EQ(t, rgb[2], default_blu[i] >> 2);
    }
}

void cursor_shapes(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    struct row {
        int mode;
        unsigned int type;
        u8 from, to;
    };
    // A 16-line font; erase and "none" put the start after the end.
    static const row rows[] = {
        {CUR_OP_DRAW, CUR_UNDERLINE, 13, 14},   {CUR_OP_ERASE, CUR_UNDERLINE, 31, 30},
        {CUR_OP_MOVE, CUR_LOWER_THIRD, 10, 14}, {CUR_OP_DRAW, CUR_LOWER_HALF, 8, 14},
        {CUR_OP_DRAW, CUR_TWO_THIRDS, 5, 14},   {CUR_OP_DRAW, CUR_BLOCK, 1, 16},
        {CUR_OP_DRAW, CUR_NONE, 31, 30},        {CUR_OP_DRAW, CUR_UNDERLINE, 13, 14},
    };
    unsigned int cell = 0;
    for (const row &r : rows) {
        cell += 81;
        fx.vc.vc_cursor_type = r.type;
        fx.vc.vc_pos = fx.vc.vc_origin + 2 * cell;
        vga_con.con_cursor(&fx.vc, r.mode);
        KT_EXPECT_EQ(t, crt(0x0a) & 0x1f, r.from);
        KT_EXPECT_EQ(t, crt(0x0b) & 0x1f, r.to);
        KT_EXPECT_EQ(t, crt_pair(0x0e), cell);
    }
    // A console in graphics mode leaves the cursor alone.
    fx.vc.vc_mode = CON_MODE_GRAPHICS;
    fx.vc.vc_pos = fx.vc.vc_origin;
    vga_con.con_cursor(&fx.vc, CUR_OP_DRAW);
    KT_EXPECT_EQ(t, crt_pair(0x0e), cell);
}

void resize_rules(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    struct row {
        unsigned int w, h, user;
        int rc;
        u8 hdisp; // CRT 0x01 afterwards
    };
    static const row rows[] = {
        {81, 25, 0, -EINVAL, 79}, // wider than the boot mode
        {81, 25, 1, 0, 79},       // from user space: accepted, nothing changes
        {79, 25, 0, -EINVAL, 79}, // odd width
        {80, 26, 0, -EINVAL, 79}, // more rows than the scan lines hold
        {80, 26, 1, 0, 79},
        // Larger than video memory: refused whoever asks.
        {200, 100, 1, -EINVAL, 79},
        {160, 103, 1, -EINVAL, 79},
        {40, 25, 0, 0, 39},
        {80, 25, 0, 0, 79},
    };
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, vga_con.con_resize(&fx.vc, r.w, r.h, r.user), r.rc);
        KT_EXPECT_EQ(t, crt(0x01), r.hdisp);
        KT_EXPECT_EQ(t, crt(0x13), (r.hdisp + 1) / 2);
    }
    // An invisible console is checked but not programmed.
    fx.init(false);
    KT_EXPECT_EQ(t, vga_con.con_resize(&fx.vc, 40, 25, 0), 0);
    KT_EXPECT_EQ(t, crt(0x01), 79);
}

void fill_rows(unsigned long origin, unsigned int rows, u16 base)
{
    for (unsigned int r = 0; r < rows; r++)
        for (unsigned int c = 0; c < 80; c++)
            *reinterpret_cast<volatile u16 *>(origin + r * 160 + c * 2) = static_cast<u16>(base + r);
}

u16 cell_at(unsigned long addr) { return *reinterpret_cast<volatile u16 *>(addr); }

void hardware_scroll_and_scrollback(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    struct vc_data *c = &fx.vc;
    // Only whole-screen scrolls of less than half the rows go to the
    // hardware.
    KT_EXPECT_EQ(t, vga_con.con_scroll(c, 1, 25, 1, 1), 0);
    KT_EXPECT_EQ(t, vga_con.con_scroll(c, 0, 24, 1, 1), 0);
    KT_EXPECT_EQ(t, vga_con.con_scroll(c, 0, 25, 1, 12), 0);

    fill_rows(c->vc_origin, 25, 0x1700);
    c->vc_pos = c->vc_origin + 24 * 160;
    KT_EXPECT_EQ(t, vga_con.con_scroll(c, 0, 25, 1, 1), 1);
    KT_EXPECT_EQ(t, c->vc_origin, vram() + 160);
    KT_EXPECT_EQ(t, c->vc_visible_origin, c->vc_origin);
    KT_EXPECT_EQ(t, c->vc_pos, c->vc_origin + 24 * 160);
    KT_EXPECT_EQ(t, crt_pair(0x0c), 80);
    KT_EXPECT_EQ(t, cell_at(c->vc_origin), 0x1701);
    KT_EXPECT_EQ(t, cell_at(c->vc_origin + 24 * 160), 0x0720);

    // Up until the window meets the end of video memory: the screen is
    // copied to the start and the old text stays behind it.
    unsigned int scrolls = 1;
    while (c->vc_origin != vram() && scrolls < 1000) {
        const unsigned long before = c->vc_origin;
        *reinterpret_cast<volatile u16 *>(c->vc_origin + 24 * 160) = static_cast<u16>(0x2000 + scrolls);
        KT_EXPECT_EQ(t, vga_con.con_scroll(c, 0, 25, 1, 1), 1);
        scrolls++;
        if (c->vc_origin == vram()) {
            // The last row written before the wrap is now row 23.
            KT_EXPECT_EQ(t, cell_at(c->vc_origin + 23 * 160), 0x2000 + scrolls - 1);
            KT_EXPECT(t, before + 4000 + 160 >= vram() + kVram);
        }
    }
    KT_EXPECT_EQ(t, c->vc_origin, vram());
    KT_EXPECT(t, scrolls > 150 && scrolls < 1000);
    KT_EXPECT_EQ(t, crt_pair(0x0c), 0);

    // The view goes back over the text left behind, and returns.
    KT_EXPECT_EQ(t, vga_con.con_scrolldelta(c, -10), 1);
    KT_EXPECT(t, c->vc_visible_origin != c->vc_origin);
    KT_EXPECT(t, c->vc_visible_origin > c->vc_scr_end);
    KT_EXPECT_EQ(t, crt_pair(0x0c), (c->vc_visible_origin - vram()) / 2);
    // Drawing the cursor returns to the live window first.
    vga_con.con_cursor(c, CUR_OP_DRAW);
    KT_EXPECT_EQ(t, c->vc_visible_origin, c->vc_origin);
    KT_EXPECT_EQ(t, crt_pair(0x0c), 0);
    KT_EXPECT_EQ(t, vga_con.con_scrolldelta(c, 5), 1);
    KT_EXPECT_EQ(t, c->vc_visible_origin, c->vc_origin); // nothing below the live screen

    // Down from the start: the screen moves to the end of video memory.
    fill_rows(c->vc_origin, 25, 0x3000);
    KT_EXPECT_EQ(t, vga_con.con_scroll(c, 0, 25, 2, 2), 1);
    KT_EXPECT_EQ(t, c->vc_origin, vram() + kVram - 4000);
    KT_EXPECT_EQ(t, cell_at(c->vc_origin), 0x0720);
    KT_EXPECT_EQ(t, cell_at(c->vc_origin + 2 * 160), 0x3000);
    KT_EXPECT_EQ(t, cell_at(c->vc_origin + 24 * 160), 0x3016);
    KT_EXPECT_EQ(t, vga_con.con_set_origin(c), 1);
    KT_EXPECT_EQ(t, crt_pair(0x0c), 0);
}

void attributes(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    fx.vc.vc_ulcolor = 0x0f;
    fx.vc.vc_itcolor = 0x0e;
    fx.vc.vc_halfcolor = 0x08;
    struct row {
        u8 color, intensity, blink, underline, reverse, italic, attr;
    };
    static const row rows[] = {
        {0x07, 1, 0, 0, 0, 0, 0x07}, {0x07, 2, 0, 0, 0, 0, 0x0f}, {0x07, 0, 0, 0, 0, 0, 0x08},
        {0x17, 1, 0, 1, 0, 0, 0x1f}, {0x17, 1, 0, 0, 0, 1, 0x1e}, {0x17, 1, 1, 0, 0, 0, 0x97},
        {0x17, 1, 0, 0, 1, 0, 0x71}, {0x9c, 2, 1, 0, 1, 0, 0x41},
    };
    for (const row &r : rows)
        KT_EXPECT_EQ(t, vga_con.con_build_attr(&fx.vc, r.color, r.intensity, r.blink, r.underline, r.reverse, r.italic),
                     r.attr);

    static const u16 cells[][2] = {{0x1741, 0x7141}, {0x8f20, 0xf820}, {0x0041, 0x0041}, {0x7c33, 0x4f33}};
    u16 *p = reinterpret_cast<u16 *>(fx.vc.vc_origin);
    for (unsigned i = 0; i < 4; i++)
        p[i] = cells[i][0];
    vga_con.con_invert_region(&fx.vc, p, 4);
    for (unsigned i = 0; i < 4; i++)
        KT_EXPECT_EQ(t, p[i], cells[i][1]);
}

void blanking_and_palette(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    struct vc_data *c = &fx.vc;
    u8 rgb[3];

    // A palette of its own reaches the DAC entries the colour table names.
    for (int i = 0; i < 48; i++)
        c->vc_palette[i] = static_cast<u8>(4 * i);
    vga_con.con_set_palette(c, color_table);
    dac(color_table[5], rgb);
    KT_EXPECT_EQ(t, rgb[0], 15);
    KT_EXPECT_EQ(t, rgb[2], 17);

    // Normal blank: the palette goes black, the text stays.
    fill_rows(c->vc_origin, 1, 0x0741);
    KT_EXPECT_EQ(t, vga_con.con_blank(c, 1, 0), 0);
    for (u8 i = 0; i < 16; i++) {
        dac(i, rgb);
        KT_EXPECT_EQ(t, rgb[0] | rgb[1] | rgb[2], 0);
    }
    KT_EXPECT_EQ(t, cell_at(vram()), 0x0741);
    vga_con.con_set_palette(c, color_table); // refused while blanked
    dac(color_table[5], rgb);
    KT_EXPECT_EQ(t, rgb[0] | rgb[1] | rgb[2], 0);
    KT_EXPECT_EQ(t, vga_con.con_blank(c, 0, 0), 0); // palette back, no redraw
    dac(color_table[5], rgb);
    KT_EXPECT_EQ(t, rgb[1], 16);

    // VESA power-down: screen off in the sequencer, syncs off; undone at
    // unblank, which then asks for a redraw.
    const u8 clock = seq(0x01), hsync = crt(0x04), vsync = crt(0x10);
    KT_EXPECT_EQ(t, vga_con.con_blank(c, 4, 0), 0);
    KT_EXPECT(t, seq(0x01) & 0x20);
    KT_EXPECT_EQ(t, crt(0x04), 0xff);
    KT_EXPECT_EQ(t, crt(0x10), 0xff);
    KT_EXPECT_EQ(t, vga_con.con_blank(c, 0, 0), 1);
    KT_EXPECT_EQ(t, seq(0x01), clock);
    KT_EXPECT_EQ(t, crt(0x04), hsync);
    KT_EXPECT_EQ(t, crt(0x10), vsync);

    // Entering graphics: video memory cleared, the screen leaves it.
    KT_EXPECT_EQ(t, vga_con.con_blank(c, -1, 1), 1);
    KT_EXPECT_EQ(t, cell_at(vram()), 0x0020);
    KT_EXPECT_EQ(t, vga_con.con_set_origin(c), 0);
    KT_EXPECT_EQ(t, vga_con.con_blank(c, 0, 0), 1);
    KT_EXPECT_EQ(t, vga_con.con_set_origin(c), 1);

    // A console not shown gets no palette.
    fx.init(false);
    fx.vc.vc_palette[15] = 0;
    vga_con.con_set_palette(&fx.vc, color_table);
    dac(color_table[5], rgb);
    KT_EXPECT_EQ(t, rgb[0], 15);
}

// The console the driver's font changes reach: the console core's own
// console 0 when it exists, else this suite's record put in its place.
struct vc_data *served_console(bool &installed)
{
    installed = false;
    if (vc_cons[0].d && vc_cons[0].d->vc_sw == &vga_con)
        return vc_cons[0].d;
    if (!vc_cons[0].d) {
        vc_cons[0].d = &fx.vc;
        installed = true;
    }
    return &fx.vc;
}

void fonts(ktest *t)
{
    console_guard held;
    started(t);
    fx.init(true);
    bool installed;
    struct vc_data *served = served_console(installed);
    unsigned char *orig = static_cast<unsigned char *>(kzalloc(512 * 32, GFP_KERNEL_CTX));
    unsigned char *buf = static_cast<unsigned char *>(kzalloc(512 * 32, GFP_KERNEL_CTX));
    KT_EXPECT(t, orig && buf);
    if (!orig || !buf)
        goto out;
    {
        struct console_font f = {0, 0, 0, nullptr};
        KT_EXPECT_EQ(t, vga_con.con_font_get(&fx.vc, &f), 0);
        KT_EXPECT_EQ(t, f.width, 8);
        KT_EXPECT_EQ(t, f.height, 16);
        KT_EXPECT_EQ(t, f.charcount, 256);
        f.data = orig;
        KT_EXPECT_EQ(t, vga_con.con_font_get(&fx.vc, &f), 0);
        unsigned ink = 0;
        for (int i = 0; i < 32; i++)
            ink |= orig['A' * 32 + i];
        KT_EXPECT(t, ink != 0); // the firmware's font has an "A"

        // Bad requests change nothing.
        struct row {
            unsigned int width, height, count;
            bool data;
        };
        static const row bad[] = {{9, 16, 256, true}, {8, 16, 300, true}, {8, 16, 128, true},
                                  {8, 0, 256, true}, {8, 33, 256, true}, {8, 16, 256, false}};
        for (const row &r : bad) {
            struct console_font b = {r.width, r.height, r.count, r.data ? buf : nullptr};
            KT_EXPECT_EQ(t, vga_con.con_font_set(&fx.vc, &b, 0), -EINVAL);
        }

        // A changed "A" reads back; the height is kept with flag bit 0.
        memcpy(buf, orig, 256 * 32);
        for (int i = 0; i < 16; i++)
            buf['A' * 32 + i] = static_cast<unsigned char>(0x81 ^ i);
        struct console_font s = {8, 16, 256, buf};
        KT_EXPECT_EQ(t, vga_con.con_font_set(&fx.vc, &s, 1), 0);
        unsigned char *back = static_cast<unsigned char *>(kzalloc(512 * 32, GFP_KERNEL_CTX));
        KT_EXPECT(t, back != nullptr);
        if (back) {
            struct console_font g = {0, 0, 0, back};
            KT_EXPECT_EQ(t, vga_con.con_font_get(&fx.vc, &g), 0);
            KT_EXPECT_EQ(t, memcmp(back, buf, 256 * 32), 0);
            kfree(back);
        }
        KT_EXPECT_EQ(t, crt(0x09) & 0x1f, 15);

        // 512 glyphs: attribute bit 3 selects the second half, so the
        // colour plane enable drops to 7 and the served console marks its
        // cells' glyph bit 8.
        memcpy(buf + 256 * 32, orig, 256 * 32);
        struct console_font big = {8, 16, 512, buf};
        KT_EXPECT_EQ(t, vga_con.con_font_set(&fx.vc, &big, 1), 0);
        KT_EXPECT_EQ(t, att(0x12) & 0x0f, 0x07);
        KT_EXPECT_EQ(t, seq(0x03), 0x04);
        KT_EXPECT_EQ(t, served->vc_hi_font_mask, 0x0800);
        struct console_font g = {0, 0, 0, nullptr};
        KT_EXPECT_EQ(t, vga_con.con_font_get(&fx.vc, &g), 0);
        KT_EXPECT_EQ(t, g.charcount, 512);

        // An 8-line font without the keep flag: the CRT's character
        // height and the served console's rows follow.
        memcpy(buf, orig, 256 * 32);
        struct console_font small = {8, 8, 256, buf};
        KT_EXPECT_EQ(t, vga_con.con_font_set(&fx.vc, &small, 0), 0);
        KT_EXPECT_EQ(t, att(0x12) & 0x0f, 0x0f);
        KT_EXPECT_EQ(t, seq(0x03), 0x00);
        KT_EXPECT_EQ(t, served->vc_hi_font_mask, 0);
        KT_EXPECT_EQ(t, crt(0x09) & 0x1f, 7);
        KT_EXPECT_EQ(t, crt(0x12), (400 - 1) & 0xff);
        KT_EXPECT_EQ(t, served->vc_rows, 50);
        KT_EXPECT_EQ(t, served->vc_font.height, 8);

        // And back to the original font and height.
        struct console_font restore = {8, 16, 256, orig};
        KT_EXPECT_EQ(t, vga_con.con_font_set(served, &restore, 0), 0);
        KT_EXPECT_EQ(t, crt(0x09) & 0x1f, 15);
        KT_EXPECT_EQ(t, served->vc_rows, 25);
    }
out:
    if (installed)
        vc_cons[0].d = nullptr;
    kfree(buf);
    kfree(orig);
}

KTEST_SUITE(vgacon, KTEST_CASE(startup_on_vga), KTEST_CASE(cursor_shapes), KTEST_CASE(resize_rules),
            KTEST_CASE(hardware_scroll_and_scrollback), KTEST_CASE(attributes), KTEST_CASE(blanking_and_palette),
            KTEST_CASE(fonts));

// Booted with "no-scroll nomodeset": every scroll is left to the console
// core, and graphics drivers are told to keep off the adapter.
void options_from_the_command_line(ktest *t)
{
    console_guard held;
    KT_EXPECT_STREQ(t, vga_con.con_startup(), "VGA+");
    fx.init(true);
    KT_EXPECT_EQ(t, vga_con.con_scroll(&fx.vc, 0, 25, 1, 1), 0);
    KT_EXPECT_EQ(t, vga_con.con_scroll(&fx.vc, 0, 25, 2, 1), 0);
    KT_EXPECT_EQ(t, fx.vc.vc_origin, vram());
    KT_EXPECT_EQ(t, vgacon_text_force(), 1);
}

KTEST_SUITE(vgacon_options, KTEST_CASE(options_from_the_command_line));

// With no VGA-class display the boot record has no text mode, although
// 0xB8000 still answers like memory there.
void no_display_no_text_mode(ktest *t)
{
    console_guard held;
    const screen_info &si = boot_params.screen_info;
    KT_EXPECT_EQ(t, si.orig_video_mode, 0);
    KT_EXPECT_EQ(t, si.orig_video_lines, 0);
    KT_EXPECT_EQ(t, si.orig_video_cols, 0);
    const struct consw *before = conswitchp;
    KT_EXPECT_STREQ(t, vga_con.con_startup(), "dummy device");
    KT_EXPECT(t, conswitchp == &dummy_con);
    conswitchp = before;
}

KTEST_SUITE(vgacon_none, KTEST_CASE(no_display_no_text_mode));

void dummy_answers(ktest *t)
{
    struct vc_data vc;
    memset(&vc, 0, sizeof(vc));
    KT_EXPECT_STREQ(t, dummy_con.con_startup(), "dummy device");
    dummy_con.con_init(&vc, 1);
    KT_EXPECT_EQ(t, vc.vc_cols, 80);
    KT_EXPECT_EQ(t, vc.vc_rows, 25);
    KT_EXPECT_EQ(t, vc.vc_can_do_color, 1);
    unsigned char glyphs[32] = {0xff};
    struct console_font f = {8, 16, 256, glyphs};
    // Everything succeeds without effect; the console core scrolls and
    // redraws nothing on the driver's behalf.
    KT_EXPECT_EQ(t, dummy_con.con_font_set(&vc, &f, 0), 0);
    KT_EXPECT_EQ(t, dummy_con.con_font_get(&vc, &f), 0);
    KT_EXPECT_EQ(t, f.width, 8);
    KT_EXPECT_EQ(t, glyphs[0], 0xff);
    KT_EXPECT_EQ(t, dummy_con.con_scroll(&vc, 0, 25, 1, 1), 0);
    KT_EXPECT_EQ(t, dummy_con.con_switch(&vc), 0);
    KT_EXPECT_EQ(t, dummy_con.con_blank(&vc, 1, 0), 0);
    dummy_con.con_set_palette(&vc, color_table);
    KT_EXPECT_EQ(t, dummy_con.con_scrolldelta(&vc, -3), 0);
    // The slots the console core tests before use stay empty, so it keeps
    // the screen in its own buffer.
    KT_EXPECT(t, dummy_con.con_set_origin == nullptr);
    KT_EXPECT(t, dummy_con.con_save_screen == nullptr);
    KT_EXPECT(t, dummy_con.con_resize == nullptr);
    KT_EXPECT(t, dummy_con.con_build_attr == nullptr);
}

KTEST_SUITE(dummycon, KTEST_CASE(dummy_answers));

} // namespace
