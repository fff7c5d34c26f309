// The console's drawing back ends on test frame buffers: the tile back end
// speaks to the driver in cells and glyph indices; the upright and the
// three rotated back ends put a known text, a cleared area, a moved area
// and a cursor into the frame buffer's memory exactly where the turned
// screen has them.
//
// The frame buffers are allocated, never registered, and get a console
// state of the suite's own: no console or listener ever sees them.
#include <initializer_list>

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../drivers/video/console/fbcon.h"
#include "../../../drivers/video/console/fbcon_draw.h"
#include "tfb.h"

namespace {

constexpr u32 PIXMAP_BYTES = 8192;

// A console drawn on a test frame buffer: the frame buffer, its console
// state, one console with its display, and a font of 256 glyphs (all
// empty but the ones a case fills).
struct console_rig {
    struct fb_info *info = nullptr;
    struct fbcon_ops *ops = nullptr;
    struct vc_data *vc = nullptr;
    struct display disp = {};
    u8 *font = nullptr; // user-font header words, then the glyphs
    u8 *glyphs = nullptr;
    u16 cursor_cell = 0;

    bool start(ktest *t, u32 xres, u32 yres, u32 bpp, u32 fw, u32 fh, u32 count, u32 flags = 0,
               u32 virt = 0)
    {
        struct tfb_options o;
        o.xres = xres;
        o.yres = yres;
        if (virt) {
            o.xres_virtual = o.yres_virtual = virt;
            o.xpanstep = o.ypanstep = 1;
        }
        o.bits_per_pixel = bpp;
        o.flags = flags | TFB_NO_REGISTER;
        info = tfb_create(&o);
        if (IS_ERR(info)) {
            ktest_fail(t, __FILE__, __LINE__, "tfb_create: %ld", PTR_ERR(info));
            info = nullptr;
            return false;
        }
        info->pixmap.addr = static_cast<u8 *>(kzalloc(PIXMAP_BYTES, GFP_KERNEL_CTX));
        info->pixmap.size = PIXMAP_BYTES;
        info->pixmap.buf_align = 1;
        info->pixmap.scan_align = 1;
        info->pixmap.offset = 0;
        info->pixmap.flags = 0;
        ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(*ops), GFP_KERNEL_CTX));
        vc = static_cast<struct vc_data *>(kzalloc(sizeof(*vc), GFP_KERNEL_CTX));
        u32 cell = (fw + 7) / 8 * fh;
        font = static_cast<u8 *>(kzalloc(FBCON_FONT_EXTRA_WORDS * sizeof(int) + cell * count, GFP_KERNEL_CTX));
        if (!info->pixmap.addr || !ops || !vc || !font) {
            ktest_fail(t, __FILE__, __LINE__, "out of memory");
            return false;
        }
        glyphs = font + FBCON_FONT_EXTRA_WORDS * sizeof(int);
        fbcon_font_charcount(glyphs) = count;
        disp.fontdata = glyphs;
        disp.userfont = count != 256;
        disp.scrollmode = SCRL_REDRAW;
        disp.cursor_shape = -1;
        vc->vc_font.width = fw;
        vc->vc_font.height = fh;
        vc->vc_font.charcount = count;
        vc->vc_font.data = glyphs;
        vc->vc_hi_font_mask = count == 512 ? 0x100 : 0;
        vc->vc_can_do_color = 1;
        vc->vc_video_erase_char = 0x4020; // background 4, a space
        vc->vc_cursor_type = CUR_UNDERLINE;
        vc->vc_pos = reinterpret_cast<unsigned long>(&cursor_cell);
        ops->p = &disp;
        ops->cur_rotate = -1;
        ops->currcon = 0;
        info->fbcon_par = ops;
        return true;
    }

    // Console geometry for a rotation: rotations 1 and 3 swap the sides.
    void set_rotation(int rotate)
    {
        u32 side_x = (rotate & 1) ? info->var.yres : info->var.xres;
        u32 side_y = (rotate & 1) ? info->var.xres : info->var.yres;
        vc->vc_cols = side_x / vc->vc_font.width;
        vc->vc_rows = side_y / vc->vc_font.height;
        disp.vrows = vc->vc_rows;
        disp.con_rotate = rotate;
        ops->rotate = rotate;
        ops->cursor_reset = 1;
        fbcon_set_bitops(ops);
    }

    u8 *glyph(u32 n) { return glyphs + n * ((vc->vc_font.width + 7) / 8) * vc->vc_font.height; }

    ~console_rig()
    {
        if (ops) {
            kfree(ops->fontbuffer);
            kfree(ops->cursor_state.mask);
            kfree(ops->cursor_data);
            kfree(ops->cursor_src);
            kfree(ops);
        }
        kfree(vc);
        kfree(font);
        if (info) {
            info->fbcon_par = nullptr;
            kfree(info->pixmap.addr);
            info->pixmap.addr = nullptr;
            tfb_destroy(info);
        }
    }
};

// The calls of one kind, oldest first.
unsigned calls_of(struct fb_info *info, tfb_op op, struct tfb_call *out, unsigned max)
{
    static struct tfb_call all[TFB_RING];
    unsigned n = tfb_calls(info, all, TFB_RING), k = 0;
    for (unsigned i = 0; i < n && k < max; i++)
        if (all[i].op == op)
            out[k++] = all[i];
    return k;
}

void expect_args(ktest *t, const struct tfb_call &c, std::initializer_list<u32> want, const char *what)
{
    unsigned i = 0;
    for (u32 v : want) {
        if (c.a[i] != v)
            ktest_fail(t, __FILE__, __LINE__, "%s: argument %u is %u, expected %u", what, i, c.a[i], v);
        i++;
    }
}

// ---- The tile back end.

void tile_backend_loads_the_font_as_tiles(ktest *t)
{
    for (u32 count : {256u, 512u}) {
        console_rig r;
        if (!r.start(t, 640, 480, 8, 8, 16, count, TFB_TILEBLIT))
            return;
        fbcon_set_tileops(r.vc, r.info);
        KT_EXPECT(t, r.ops->putcs && r.ops->cursor && r.ops->clear_margins && r.ops->update_start);
        KT_EXPECT(t, !r.ops->rotate_font);
        struct tfb_call c[2];
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_SETTILE, c, 2), 1);
        expect_args(t, c[0], {8, 16, 1, count}, "settile");
        KT_EXPECT(t, c[0].ptr == r.glyphs);
    }
}

void tile_backend_draws_in_cells(ktest *t)
{
    struct {
        u32 count;
        u16 erase;
        u16 cells[3];
        u32 index, fg, bg;     // of the fill
        u32 indices[3];        // of the blit
    } cases[] = {
        // 256 glyphs: glyph in the low byte, colours at 8 and 12.
        {256, 0x1720, {0x0741, 0x0142, 0x0fff}, 0x20, 7, 1, {0x41, 0x42, 0xff}},
        // 512 glyphs: nine bits of glyph, colours at 9 and 13.
        {512, 0x2f20, {0x0141, 0x01ff, 0x0e00}, 0x120, 7, 1, {0x141, 0x1ff, 0}},
    };
    for (auto &k : cases) {
        console_rig r;
        if (!r.start(t, 640, 480, 8, 8, 16, k.count, TFB_TILEBLIT))
            return;
        r.vc->vc_cols = 80;
        r.vc->vc_rows = 30;
        r.vc->vc_video_erase_char = k.erase;
        fbcon_set_tileops(r.vc, r.info);
        tfb_clear_calls(r.info);

        r.ops->bmove(r.vc, r.info, 1, 2, 3, 4, 5, 6);
        r.ops->clear(r.vc, r.info, 7, 8, 9, 10);
        r.ops->putcs(r.vc, r.info, k.cells, 3, 11, 12, 5, 6);
        r.ops->clear_margins(r.vc, r.info, 0);
        r.ops->clear_margins(r.vc, r.info, 1);
        r.info->var.xoffset = 0;
        r.info->var.yoffset = 0;
        KT_EXPECT_EQ(t, r.ops->update_start(r.info), 0);

        struct tfb_call c[4];
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_TILECOPY, c, 4), 1);
        expect_args(t, c[0], {2, 1, 4, 3, 6, 5}, "tilecopy");
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_TILEFILL, c, 4), 1);
        expect_args(t, c[0], {8, 7, 10, 9, k.index, k.fg, k.bg, 0}, "tilefill");
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_TILEBLIT, c, 4), 1);
        expect_args(t, c[0], {12, 11, 3, 1, 5, 6, 3}, "tileblit");
        for (unsigned i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, c[0].idx[i], k.indices[i]);
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_PAN, c, 4), 1);
        // The margins belong to the driver: nothing drawn there at all.
        KT_EXPECT_EQ(t, tfb_count(r.info, TFB_OP_FILLRECT), 0);
        KT_EXPECT_EQ(t, tfb_count(r.info, TFB_OP_IMAGEBLIT), 0);
    }
}

void tile_cursor_modes_and_shapes(ktest *t)
{
    console_rig r;
    if (!r.start(t, 640, 480, 8, 8, 16, 256, TFB_TILEBLIT))
        return;
    fbcon_set_tileops(r.vc, r.info);
    struct {
        u32 type;
        int mode;
        u32 want_mode, shape;
    } cases[] = {
        {CUR_DEF, CUR_OP_DRAW, 1, TILECUR_BLOCK},
        {CUR_NONE, CUR_OP_DRAW, 1, TILECUR_NONE},
        {CUR_UNDERLINE, CUR_OP_MOVE, 1, TILECUR_UNDERLINE},
        {CUR_LOWER_THIRD, CUR_OP_DRAW, 1, TILECUR_LOWER_THIRD},
        {CUR_LOWER_HALF, CUR_OP_DRAW, 1, TILECUR_LOWER_HALF},
        {CUR_TWO_THIRDS, CUR_OP_DRAW, 1, TILECUR_TWO_THIRDS},
        {CUR_BLOCK, CUR_OP_DRAW, 1, TILECUR_BLOCK},
        {CUR_UNDERLINE, CUR_OP_ERASE, 0, TILECUR_UNDERLINE},
        {CUR_SW | CUR_BLOCK, CUR_OP_DRAW, 0, TILECUR_BLOCK},
    };
    r.vc->vc_x = 17;
    r.vc->vc_y = 9;
    for (auto &k : cases) {
        tfb_clear_calls(r.info);
        r.vc->vc_cursor_type = k.type;
        // The scrollback offset is not the tile driver's business.
        r.ops->cursor(r.vc, r.info, k.mode, 3, 2, 5);
        struct tfb_call c[1];
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_TILECURSOR, c, 1), 1);
        expect_args(t, c[0], {17, 9, k.want_mode, k.shape, 2, 5}, "tilecursor");
    }
}

// ---- Pixels of the upright and rotated back ends.

// The screen as the console sees it, before turning: one colour per pixel.
struct logical_screen {
    u32 width, height;
    u8 px[64 * 64];
    u8 &at(u32 x, u32 y) { return px[y * width + x]; }
};

// Where logical pixel (x, y) of a console turned by `rotate` lands on a
// frame buffer of vw x vh pixels.
void to_physical(int rotate, u32 vw, u32 vh, u32 x, u32 y, u32 *px, u32 *py)
{
    switch (rotate) {
    case 0: *px = x; *py = y; break;
    case 1: *px = vw - 1 - y; *py = x; break;
    case 2: *px = vw - 1 - x; *py = vh - 1 - y; break;
    default: *px = y; *py = vh - 1 - x; break;
    }
}

bool screen_matches(ktest *t, console_rig &r, logical_screen &l, int rotate, const char *step)
{
    const u8 *mem = reinterpret_cast<const u8 *>(r.info->screen_base);
    u32 pitch = r.info->fix.line_length;
    for (u32 y = 0; y < l.height; y++)
        for (u32 x = 0; x < l.width; x++) {
            u32 px, py;
            to_physical(rotate, r.info->var.xres, r.info->var.yres, x, y, &px, &py);
            if (mem[py * pitch + px] != l.at(x, y)) {
                ktest_fail(t, __FILE__, __LINE__,
                           "rotation %d, %s: console pixel (%u,%u) at (%u,%u) is %u, expected %u", rotate,
                           step, x, y, px, py, mem[py * pitch + px], l.at(x, y));
                return false;
            }
        }
    return true;
}

void draw_cell(console_rig &r, logical_screen &l, u16 c, u32 col, u32 row, u8 fg, u8 bg, u32 rows_inverted)
{
    u32 w = r.vc->vc_font.width, h = r.vc->vc_font.height;
    const u8 *g = r.glyph(c & 0xff);
    for (u32 y = 0; y < h; y++)
        for (u32 x = 0; x < w; x++) {
            bool on = fbcon_draw::pattern_test_bit(x, y, (w + 7) / 8 * 8, g);
            if (y >= h - rows_inverted)
                on = !on;
            l.at(col * w + x, row * h + y) = on ? fg : bg;
        }
}

void upright_and_rotated_backends_draw_the_turned_screen(ktest *t)
{
    for (int rotate = 0; rotate < 4; rotate++) {
        console_rig r;
        if (!r.start(t, 64, 64, 8, 8, 16, 256))
            return;
        // Two glyphs that look different under every turn.
        for (u32 i = 0; i < 16; i++) {
            r.glyph('A')[i] = (u8)(0x80 >> (i % 8)) | (i < 2 ? 0x0f : 0);
            r.glyph('B')[i] = (u8)((i * 29 + 3) ^ (i << 4));
        }
        r.set_rotation(rotate);
        if (r.ops->rotate_font)
            KT_EXPECT_EQ(t, r.ops->rotate_font(r.info, r.vc), 0);
        KT_EXPECT(t, (r.ops->rotate_font != nullptr) == (rotate != 0));

        logical_screen l;
        l.width = r.vc->vc_cols * 8;
        l.height = r.vc->vc_rows * 16;
        memset(r.info->screen_base, 0x55, r.info->fix.line_length * r.info->var.yres);

        r.ops->clear(r.vc, r.info, 0, 0, r.vc->vc_rows, r.vc->vc_cols);
        memset(l.px, 4, sizeof(l.px));
        if (!screen_matches(t, r, l, rotate, "clear"))
            continue;

        const u16 text[2] = {0x0f41, 0x0f42};
        r.ops->putcs(r.vc, r.info, text, 2, 1, 2, 15, 3);
        draw_cell(r, l, 'A', 2, 1, 15, 3, 0);
        draw_cell(r, l, 'B', 3, 1, 15, 3, 0);
        if (!screen_matches(t, r, l, rotate, "text"))
            continue;

        r.ops->bmove(r.vc, r.info, 1, 2, 3, 5, 1, 2);
        draw_cell(r, l, 'A', 5, 3, 15, 3, 0);
        draw_cell(r, l, 'B', 6, 3, 15, 3, 0);
        if (!screen_matches(t, r, l, rotate, "move"))
            continue;

        // No driver cursor: the software cursor inverts the bottom two
        // rows of the cell under it (an underline in a 16-row font).
        r.cursor_cell = 0x0f42;
        r.vc->vc_x = 6;
        r.vc->vc_y = 0;
        r.ops->cursor(r.vc, r.info, CUR_OP_DRAW, 0, 15, 3);
        draw_cell(r, l, 'B', 6, 0, 15, 3, 2);
        if (!screen_matches(t, r, l, rotate, "cursor"))
            continue;

        // Erasing draws the bare cell again.
        r.ops->cursor(r.vc, r.info, CUR_OP_ERASE, 0, 15, 3);
        draw_cell(r, l, 'B', 6, 0, 15, 3, 0);
        screen_matches(t, r, l, rotate, "cursor erased");
    }
}

// A monochrome screen has no colours for underline, bold and reverse: the
// back ends draw them into the glyph, turned with it.  Underline covers the
// last row of an 8-row font and the last two of a 16-row one; bold widens
// every pixel one to the right; reverse inverts the cell; in that order.
void monochrome_attributes_at_every_rotation(ktest *t)
{
    struct {
        u16 cell;
        bool underline, bold, reverse;
    } cells[] = {
        {0x0441, true, false, false},  // underline
        {0x0242, false, true, false},  // bold
        {0x0843, false, false, true},  // reverse
        {0x0e44, true, true, true},    // all three
        {0x0045, false, false, false}, // none
    };
    for (u32 fh : {16u, 8u})
        for (int rotate = 0; rotate < 4; rotate++) {
            console_rig r;
            if (!r.start(t, 64, 64, 1, 8, fh, 256))
                return;
            for (u32 g = 'A'; g <= 'E'; g++)
                for (u32 i = 0; i < fh; i++)
                    r.glyph(g)[i] = (u8)((g * 0x45 + i * 0x1d) ^ (i << 3));
            r.set_rotation(rotate);
            if (r.ops->rotate_font)
                KT_EXPECT_EQ(t, r.ops->rotate_font(r.info, r.vc), 0);
            memset(r.info->screen_base, 0, r.info->fix.line_length * r.info->var.yres);
            for (u32 i = 0; i < 5; i++)
                r.ops->putcs(r.vc, r.info, &cells[i].cell, 1, 1, 1 + i, 1, 0);

            const u8 *mem = reinterpret_cast<const u8 *>(r.info->screen_base);
            u32 pitch = r.info->fix.line_length;
            for (u32 i = 0; i < 5; i++) {
                const u8 *g = r.glyph(cells[i].cell & 0xff);
                for (u32 y = 0; y < fh; y++) {
                    u8 c = g[y];
                    if (cells[i].underline && y >= fh - (fh < 10 ? 1 : 2))
                        c = 0xff;
                    if (cells[i].bold)
                        c |= c >> 1;
                    if (cells[i].reverse)
                        c = ~c;
                    for (u32 x = 0; x < 8; x++) {
                        u32 px, py;
                        to_physical(rotate, 64, 64, (1 + i) * 8 + x, fh + y, &px, &py);
                        u32 got = (mem[py * pitch + px / 8] >> (px % 8)) & 1;
                        u32 want = (c >> (7 - x)) & 1;
                        if (got != want) {
                            ktest_fail(t, __FILE__, __LINE__,
                                       "%u-row font, rotation %d, cell %04x: pixel (%u,%u) is %u", fh,
                                       rotate, cells[i].cell, x, y, got);
                            return;
                        }
                    }
                }
            }
        }
}

void cursor_pushed_out_of_the_view_is_not_drawn(ktest *t)
{
    for (int rotate = 0; rotate < 4; rotate++) {
        console_rig r;
        if (!r.start(t, 64, 64, 8, 8, 16, 256))
            return;
        r.set_rotation(rotate);
        if (r.ops->rotate_font)
            KT_EXPECT_EQ(t, r.ops->rotate_font(r.info, r.vc), 0);
        r.vc->vc_y = 2;
        r.ops->cursor_flash = 1;
        tfb_clear_calls(r.info);
        // Four rows: 2 + 2 reaches the row count.
        r.ops->cursor(r.vc, r.info, CUR_OP_DRAW, 2, 7, 0);
        KT_EXPECT_EQ(t, tfb_count(r.info, TFB_OP_IMAGEBLIT), 0);
        KT_EXPECT_EQ(t, r.ops->cursor_flash, 0);
        // One row back still shows, one row lower.
        r.ops->cursor(r.vc, r.info, CUR_OP_DRAW, 1, 7, 0);
        struct tfb_call c[1];
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_IMAGEBLIT, c, 1), 1);
        if (rotate == 0)
            expect_args(t, c[0], {0, 3 * 16, 8, 16}, "cursor image");
    }
}

void text_runs_pack_glyphs_into_few_images(ktest *t)
{
    // 80 cells of an 8x16 font: one 640x16 image with the 8192-byte
    // pixmap, 64 + 16 glyphs with a 1024-byte one.
    {
        console_rig r;
        if (!r.start(t, 640, 32, 8, 8, 16, 256))
            return;
        r.set_rotation(0);
        u16 line[80];
        for (unsigned i = 0; i < 80; i++)
            line[i] = 0x0700 | (u16)i;
        for (u32 size : {PIXMAP_BYTES, 1024u}) {
            r.info->pixmap.size = size;
            tfb_clear_calls(r.info);
            r.ops->putcs(r.vc, r.info, line, 80, 0, 0, 7, 0);
            struct tfb_call c[3];
            unsigned n = calls_of(r.info, TFB_OP_IMAGEBLIT, c, 3);
            KT_EXPECT_EQ(t, n, size == PIXMAP_BYTES ? 1 : 2);
            if (n == 1)
                expect_args(t, c[0], {0, 0, 640, 16, 7, 0, 1}, "one image");
            if (n == 2) {
                expect_args(t, c[0], {0, 0, 512, 16}, "first image");
                expect_args(t, c[1], {512, 0, 128, 16}, "second image");
            }
        }
        // A pixmap smaller than one glyph holds no run at all: nothing is
        // drawn (rather than runs of no glyphs for ever), at any rotation.
        for (int rotate = 0; rotate < 4; rotate++) {
            r.set_rotation(rotate);
            if (r.ops->rotate_font)
                KT_EXPECT_EQ(t, r.ops->rotate_font(r.info, r.vc), 0);
            r.info->pixmap.size = 15;
            tfb_clear_calls(r.info);
            r.ops->putcs(r.vc, r.info, line, 2, 0, 0, 7, 0);
            KT_EXPECT_EQ(t, tfb_count(r.info, TFB_OP_IMAGEBLIT), 0);
        }
        r.info->pixmap.size = PIXMAP_BYTES;
    }
    // A 12-pixel font packs glyphs bit-tight (two glyphs in three bytes a
    // row); the pixels must come out as the glyphs, for the upright and
    // the upside-down back end, which share the packing.
    for (int rotate : {0, 2}) {
        console_rig r;
        if (!r.start(t, 64, 24, 8, 12, 6, 256))
            return;
        for (u32 g = 1; g <= 3; g++)
            for (u32 i = 0; i < 12; i++)
                r.glyph(g)[i] = (u8)((g * 0x5b + i * 0x3d) & (i % 2 ? 0xf0 : 0xff));
        r.set_rotation(rotate);
        if (r.ops->rotate_font)
            KT_EXPECT_EQ(t, r.ops->rotate_font(r.info, r.vc), 0);
        logical_screen l;
        l.width = r.vc->vc_cols * 12;
        l.height = r.vc->vc_rows * 6;
        memset(r.info->screen_base, 0, r.info->fix.line_length * r.info->var.yres);
        memset(l.px, 0, sizeof(l.px));
        const u16 text[3] = {1, 2, 3};
        tfb_clear_calls(r.info);
        r.ops->putcs(r.vc, r.info, text, 3, 2, 1, 9, 0);
        KT_EXPECT_EQ(t, tfb_count(r.info, TFB_OP_IMAGEBLIT), 1);
        for (u32 i = 0; i < 3; i++)
            draw_cell(r, l, text[i], 1 + i, 2, 9, 0, 0);
        // The logical screen here is 60 x 24 of a 64 x 24 frame buffer.
        const u8 *mem = reinterpret_cast<const u8 *>(r.info->screen_base);
        for (u32 y = 0; y < l.height; y++)
            for (u32 x = 0; x < l.width; x++) {
                u32 px = rotate ? 64 - 1 - x : x, py = rotate ? 24 - 1 - y : y;
                if (mem[py * r.info->fix.line_length + px] != l.at(x, y)) {
                    ktest_fail(t, __FILE__, __LINE__, "rotation %d: pixel (%u,%u) is %u, expected %u",
                               rotate, x, y, mem[py * r.info->fix.line_length + px], l.at(x, y));
                    return;
                }
            }
    }
}

// Panning: the console's offsets, turned into the frame buffer's, go to
// the core; what the frame buffer then shows comes back into the console's
// copy of the var.
void update_start_turns_the_pan_offsets(ktest *t)
{
    struct {
        int rotate;
        u32 x, y; // handed to the driver for the console's (8, 16)
    } cases[] = {
        {0, 8, 16},
        {1, 128 - (64 + 16), 8},  // VW - (xres + console y), console x
        {2, 128 - 64 - 8, 128 - 64 - 16},
        {3, 16, (128 - 64) - 8},  // console y, (VH - yres) - console x
    };
    for (auto &k : cases) {
        console_rig r;
        if (!r.start(t, 64, 64, 8, 8, 16, 256, 0, 128))
            return;
        r.disp.scrollmode = SCRL_PAN_REDRAW; // the virtual size is in use
        r.set_rotation(k.rotate);
        r.ops->var = r.info->var;
        r.ops->var.xoffset = 8;
        r.ops->var.yoffset = 16;
        tfb_clear_calls(r.info);
        KT_EXPECT_EQ(t, r.ops->update_start(r.info), 0);
        struct tfb_call c[1];
        KT_EXPECT_EQ(t, calls_of(r.info, TFB_OP_PAN, c, 1), 1);
        expect_args(t, c[0], {k.x, k.y}, "pan");
        KT_EXPECT_EQ(t, r.info->var.xoffset, k.x);
        KT_EXPECT_EQ(t, r.info->var.yoffset, k.y);
        KT_EXPECT_EQ(t, r.ops->var.xoffset, k.x);
        KT_EXPECT_EQ(t, r.ops->var.yoffset, k.y);
    }
}

void rotated_font_follows_font_and_rotation(ktest *t)
{
    console_rig r;
    if (!r.start(t, 64, 64, 8, 8, 16, 256))
        return;
    for (u32 i = 0; i < 256 * 16; i++)
        r.glyphs[i] = (u8)(i * 37 + 11);
    r.set_rotation(1);
    KT_EXPECT_EQ(t, fbcon_rotate_font(r.info, r.vc), 0);
    KT_EXPECT_EQ(t, r.ops->fd_size, 4096); // 8 rows of 2 bytes per glyph
    u8 want[16];
    memset(want, 0, sizeof(want));
    fbcon_draw::rotate_glyph(r.glyph(200), want, 8, 16, 1);
    KT_EXPECT_EQ(t, memcmp(r.ops->fontbuffer + 200 * 16, want, 16), 0);
    u8 *buffer = r.ops->fontbuffer;

    // Only the rotation changes, 1 to 3: the font is turned again, in the
    // same buffer.
    r.set_rotation(3);
    KT_EXPECT_EQ(t, fbcon_rotate_font(r.info, r.vc), 0);
    memset(want, 0, sizeof(want));
    fbcon_draw::rotate_glyph(r.glyph(200), want, 8, 16, 3);
    KT_EXPECT_EQ(t, memcmp(r.ops->fontbuffer + 200 * 16, want, 16), 0);
    KT_EXPECT(t, r.ops->fontbuffer == buffer);

    // Same font and rotation: the cache stands (what was written in it
    // stays); a new font is turned again.
    u8 first = r.ops->fontbuffer[0] ^ 0xff;
    r.ops->fontbuffer[0] = first;
    KT_EXPECT_EQ(t, fbcon_rotate_font(r.info, r.vc), 0);
    KT_EXPECT_EQ(t, r.ops->fontbuffer[0], first);
    r.vc->vc_font.data = r.glyph(1); // the same glyphs, one along
    KT_EXPECT_EQ(t, fbcon_rotate_font(r.info, r.vc), 0);
    memset(want, 0, sizeof(want));
    fbcon_draw::rotate_glyph(r.glyph(1), want, 8, 16, 3);
    KT_EXPECT_EQ(t, memcmp(r.ops->fontbuffer, want, 16), 0);
}

} // namespace

KTEST_SUITE(fb_draw, KTEST_CASE(tile_backend_loads_the_font_as_tiles), KTEST_CASE(tile_backend_draws_in_cells),
            KTEST_CASE(tile_cursor_modes_and_shapes),
            KTEST_CASE(upright_and_rotated_backends_draw_the_turned_screen),
            KTEST_CASE(monochrome_attributes_at_every_rotation),
            KTEST_CASE(cursor_pushed_out_of_the_view_is_not_drawn),
            KTEST_CASE(text_runs_pack_glyphs_into_few_images),
            KTEST_CASE(update_start_turns_the_pan_offsets),
            KTEST_CASE(rotated_font_follows_font_and_rotation));
