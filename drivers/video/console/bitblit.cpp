// The upright drawing back end of the frame-buffer console: character
// cells become pixel rectangles for the driver's copy, fill and image
// operations.
//
// Runs under console_lock, possibly from the kernel-log path with
// interrupts off: it never sleeps, takes scratch glyphs with atomic
// allocations and stages images in the frame buffer's pixmap.  A failed
// allocation skips that one drawing; the console has nobody to tell.
#include <tovix/fb.h>
#include <tovix/slab.h>
#include <tovix/export.h>
#include <tovix/errno.h>

#include "fbcon.h"
#include "fbcon_draw.h"

using namespace fbcon_draw;

namespace {

inline u16 cell_at(const u16 *p) { return *p; }

// Underline, bold and reverse video for monochrome screens, which have no
// colours to show them.
void update_attr(u8 *dst, const u8 *src, int attribute, struct vc_data *vc)
{
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 pitch = glyph_pitch(w), cellsize = pitch * h;
    u32 underline_from = (h - underline_rows(h)) * pitch;
    for (u32 i = 0; i < cellsize; i++) {
        u8 c = src[i];
        if ((attribute & GLYPH_UNDERLINE) && i >= underline_from)
            c = 0xff;
        if (attribute & GLYPH_BOLD)
            c |= c >> 1;
        if (attribute & GLYPH_REVERSE)
            c = ~c;
        dst[i] = c;
    }
}

void bit_bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
               int height, int width)
{
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    struct fb_copyarea area;
    area.sx = sx * w;
    area.sy = sy * h;
    area.dx = dx * w;
    area.dy = dy * h;
    area.width = width * w;
    area.height = height * h;
    info->fbops->fb_copyarea(info, &area);
}

void bit_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    int bgshift = vc->vc_hi_font_mask ? 13 : 12;
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    struct fb_fillrect region;
    region.color = attr_bgcol_ec(bgshift, vc, info);
    region.dx = sx * w;
    region.dy = sy * h;
    region.width = width * w;
    region.height = height * h;
    region.rop = ROP_COPY;
    info->fbops->fb_fillrect(info, &region);
}

// Glyphs side by side, each a whole number of bytes wide.
void put_aligned(struct vc_data *vc, const u16 *s, int attr, u32 cnt,
                 u32 d_pitch, u8 *dst, u8 *buf)
{
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 idx = w / 8, cellsize = glyph_pitch(w) * h;
    u16 charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
    while (cnt--) {
        const u8 *src = vc->vc_font.data + (cell_at(s++) & charmask) * cellsize;
        if (attr) {
            update_attr(buf, src, attr, vc);
            src = buf;
        }
        if (idx == 1) {
            // One byte a row: the common 8-pixel font, four rows a step.
            u8 *d = dst;
            u32 i = 0;
            for (; i + 4 <= h; i += 4, d += 4 * d_pitch) {
                d[0] = src[i];
                d[d_pitch] = src[i + 1];
                d[2 * d_pitch] = src[i + 2];
                d[3 * d_pitch] = src[i + 3];
            }
            for (; i < h; i++, d += d_pitch)
                *d = src[i];
        } else
            fb_pad_aligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, h);
        dst += idx;
    }
}

// Glyphs packed bit-tight: each one starts where the last one's pixels end.
void put_unaligned(struct vc_data *vc, const u16 *s, int attr, u32 cnt,
                   u32 d_pitch, u8 *dst, u8 *buf)
{
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 shift_low = 0, shift_high = 8, pitch = glyph_pitch(w);
    u32 idx = w / 8, mod = w % 8, cellsize = pitch * h;
    u16 charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
    while (cnt--) {
        const u8 *src = vc->vc_font.data + (cell_at(s++) & charmask) * cellsize;
        if (attr) {
            update_attr(buf, src, attr, vc);
            src = buf;
        }
        fb_pad_unaligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, h, shift_high,
                                shift_low, mod);
        shift_low += mod;
        dst += (shift_low >= 8) ? pitch : pitch - 1;
        shift_low &= 7;
        shift_high = 8 - shift_low;
    }
}

void bit_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
               int yy, int xx, int fg, int bg)
{
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 cellsize = glyph_pitch(w) * h;
    u32 maxcnt = info->pixmap.size / cellsize;
    if (!maxcnt || count <= 0)
        return;
    int attribute = get_attribute(info, cell_at(s));
    u8 *buf = nullptr;
    if (attribute) {
        buf = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC_CTX));
        if (!buf)
            return;
    }
    struct fb_image image = {};
    image.fg_color = fg;
    image.bg_color = bg;
    image.dx = xx * w;
    image.dy = yy * h;
    image.height = h;
    image.depth = 1;
    u32 left = count;
    while (left) {
        u32 cnt = left < maxcnt ? left : maxcnt;
        image.width = w * cnt;
        u32 d_pitch = align_up((image.width + 7) / 8, info->pixmap.scan_align);
        u32 size = align_up(d_pitch * h, info->pixmap.buf_align);
        u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
        image.data = reinterpret_cast<const char *>(dst);
        if (w % 8 == 0)
            put_aligned(vc, s, attribute, cnt, d_pitch, dst, buf);
        else
            put_unaligned(vc, s, attribute, cnt, d_pitch, dst, buf);
        info->fbops->fb_imageblit(info, &image);
        image.dx += cnt * w;
        left -= cnt;
        s += cnt;
    }
    kfree(buf);
}

void bit_clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
{
    int bgshift = vc->vc_hi_font_mask ? 13 : 12;
    u32 cw = vc->vc_font.width, ch = vc->vc_font.height;
    u32 rw = info->var.xres - vc->vc_cols * cw;
    u32 bh = info->var.yres - vc->vc_rows * ch;
    u32 rs = info->var.xres - rw;
    u32 bs = info->var.yres - bh;
    struct fb_fillrect region;
    region.color = attr_bgcol_ec(bgshift, vc, info);
    region.rop = ROP_COPY;
    if (rw && !bottom_only) {
        region.dx = info->var.xoffset + rs;
        region.dy = 0;
        region.width = rw;
        region.height = info->var.yres_virtual;
        info->fbops->fb_fillrect(info, &region);
    }
    if (bh) {
        region.dx = info->var.xoffset;
        region.dy = info->var.yoffset + bs;
        region.width = rs;
        region.height = bh;
        info->fbops->fb_fillrect(info, &region);
    }
}

void bit_cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines, int fg,
                int bg)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 pitch = glyph_pitch(w), cellsize = pitch * h;
    u16 charmask = vc->vc_hi_font_mask ? 0x1ff : 0xff;
    int y = real_y(ops->p, vc->vc_y);
    if (softback_lines) {
        if (y + softback_lines >= (int)vc->vc_rows) {
            ops->cursor_flash = 0;
            return;
        }
        y += softback_lines;
    }
    u16 c = cell_at(reinterpret_cast<const u16 *>(vc->vc_pos));
    int attribute = get_attribute(info, c);
    const u8 *src = vc->vc_font.data + (c & charmask) * cellsize;
    struct fb_cursor &state = ops->cursor_state;
    struct fb_cursor cursor = {};
    bool reset = ops->cursor_reset;

    if (state.image.data != reinterpret_cast<const char *>(src) || reset) {
        state.image.data = reinterpret_cast<const char *>(src);
        cursor.set |= CURSET_IMAGE;
    }
    if (attribute) {
        u8 *dst = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC_CTX));
        if (!dst)
            return;
        kfree(ops->cursor_data);
        ops->cursor_data = reinterpret_cast<char *>(dst);
        update_attr(dst, src, attribute, vc);
        src = dst;
    }
    if (state.image.fg_color != (u32)fg || state.image.bg_color != (u32)bg || reset) {
        state.image.fg_color = fg;
        state.image.bg_color = bg;
        cursor.set |= CURSET_CMAP;
    }
    if (state.image.dx != w * vc->vc_x || state.image.dy != h * y || reset) {
        state.image.dx = w * vc->vc_x;
        state.image.dy = h * y;
        cursor.set |= CURSET_POS;
    }
    if (state.image.height != h || state.image.width != w || reset) {
        state.image.height = h;
        state.image.width = w;
        cursor.set |= CURSET_SIZE;
    }
    if (state.hot.x || state.hot.y || reset) {
        state.hot.x = state.hot.y = 0;
        cursor.set |= CURSET_HOT;
    }
    if ((cursor.set & CURSET_SIZE) || (int)vc->vc_cursor_type != ops->p->cursor_shape ||
        !state.mask || reset) {
        u8 *mask = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC_CTX));
        if (!mask)
            return;
        kfree(state.mask);
        state.mask = reinterpret_cast<const char *>(mask);
        ops->p->cursor_shape = vc->vc_cursor_type;
        cursor.set |= CURSET_SHAPE;
        u32 rows = cursor_rows(CUR_SIZE(vc->vc_cursor_type), h);
        u32 i = 0;
        for (; i < (h - rows) * pitch; i++)
            mask[i] = 0x00;
        for (; i < cellsize; i++)
            mask[i] = 0xff;
    }
    state.enable = (mode == CUR_OP_ERASE || (vc->vc_cursor_type & CUR_SW)) ? 0 : 1;

    cursor.image.data = reinterpret_cast<const char *>(src);
    cursor.image.fg_color = state.image.fg_color;
    cursor.image.bg_color = state.image.bg_color;
    cursor.image.dx = state.image.dx;
    cursor.image.dy = state.image.dy;
    cursor.image.height = state.image.height;
    cursor.image.width = state.image.width;
    cursor.hot.x = state.hot.x;
    cursor.hot.y = state.hot.y;
    cursor.mask = state.mask;
    cursor.enable = state.enable;
    cursor.image.depth = 1;
    cursor.rop = ROP_XOR;

    int err = 1;
    if (info->fbops->fb_cursor)
        err = info->fbops->fb_cursor(info, &cursor);
    if (err)
        soft_cursor(info, &cursor);
    ops->cursor_reset = 0;
}

int bit_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    int err = fb_pan_display(info, &ops->var);
    ops->var.xoffset = info->var.xoffset;
    ops->var.yoffset = info->var.yoffset;
    ops->var.vmode = info->var.vmode;
    return err;
}

} // namespace

extern "C" void fbcon_set_bitops(struct fbcon_ops *ops)
{
    ops->bmove = bit_bmove;
    ops->clear = bit_clear;
    ops->putcs = bit_putcs;
    ops->clear_margins = bit_clear_margins;
    ops->cursor = bit_cursor;
    ops->update_start = bit_update_start;
    ops->rotate_font = nullptr;
    if (ops->rotate)
        fbcon_set_rotate(ops);
}
EXPORT_SYMBOL(fbcon_set_bitops);
