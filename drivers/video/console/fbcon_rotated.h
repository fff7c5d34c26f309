// The three rotated back ends as one family: the steps of the upright back
// end with each rotation's coordinate transform, glyph layout and
// attribute rendering supplied by a small traits struct (fbcon_cw.cpp,
// fbcon_ud.cpp, fbcon_ccw.cpp).  Glyphs come from the rotated font cache
// (`fontbuffer`, fbcon_rotate.cpp); without it text and cursor draw
// nothing.  Same rules as the upright back end: under console_lock, never
// sleeping, scratch memory atomic, a failed allocation skips the drawing.
#pragma once

#include <tovix/fb.h>
#include <tovix/slab.h>

#include "fbcon.h"
#include "fbcon_draw.h"

namespace fbcon_draw {

// A rectangle in frame-buffer pixels.
struct pixel_rect {
    u32 x, y, width, height;
};

// What every transform needs: the glyph size and the virtual size in use
// (the visible size when the console redraws or blits inside the screen,
// or when the frame buffer cannot pan sideways).
struct rot_frame {
    u32 w, h;   // upright glyph size
    u32 vw, vh; // virtual width and height in use
    rot_frame(struct vc_data *vc, struct fb_info *info, const struct display *p)
        : rot_frame(info, p)
    {
        w = vc->vc_font.width;
        h = vc->vc_font.height;
    }
    // Without a console: the virtual size alone (what panning needs).
    rot_frame(struct fb_info *info, const struct display *p) : w(0), h(0)
    {
        bool in_screen = p && (p->scrollmode == SCRL_REDRAW || p->scrollmode == SCRL_BLIT);
        vh = in_screen ? info->var.yres : info->var.yres_virtual;
        vw = (in_screen || !info->fix.xpanstep) ? info->var.xres : info->var.xres_virtual;
    }
};

inline u16 charmask_of(const struct vc_data *vc) { return vc->vc_hi_font_mask ? 0x1ff : 0xff; }

template <typename R>
struct rotated_ops {
    static void bmove(struct vc_data *vc, struct fb_info *info, int sy, int sx, int dy, int dx,
                      int height, int width)
    {
        rot_frame f(vc, info, fbcon_ops_of(info)->p);
        pixel_rect s = R::cells(f, sy, sx, height, width);
        pixel_rect d = R::cells(f, dy, dx, height, width);
        struct fb_copyarea area;
        area.sx = s.x;
        area.sy = s.y;
        area.dx = d.x;
        area.dy = d.y;
        area.width = s.width;
        area.height = s.height;
        info->fbops->fb_copyarea(info, &area);
    }

    static void clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height,
                      int width)
    {
        int bgshift = vc->vc_hi_font_mask ? 13 : 12;
        rot_frame f(vc, info, fbcon_ops_of(info)->p);
        pixel_rect r = R::cells(f, sy, sx, height, width);
        struct fb_fillrect region;
        region.color = attr_bgcol_ec(bgshift, vc, info);
        region.dx = r.x;
        region.dy = r.y;
        region.width = r.width;
        region.height = r.height;
        region.rop = ROP_COPY;
        info->fbops->fb_fillrect(info, &region);
    }

    static void putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                      int yy, int xx, int fg, int bg)
    {
        struct fbcon_ops *ops = fbcon_ops_of(info);
        if (!ops->fontbuffer || count <= 0)
            return;
        rot_frame f(vc, info, ops->p);
        u32 cellsize = glyph_bytes(f.w, f.h, R::rotate);
        u32 maxcnt = info->pixmap.size / cellsize;
        if (!maxcnt)
            return;
        int attribute = get_attribute(info, *s);
        u8 *buf = nullptr;
        if (attribute) {
            buf = static_cast<u8 *>(kmalloc(cellsize, GFP_ATOMIC_CTX));
            if (!buf)
                return;
        }
        u16 charmask = charmask_of(vc);
        pixel_rect at = R::text_origin(f, yy, xx, count);
        struct fb_image image = {};
        image.fg_color = fg;
        image.bg_color = bg;
        image.depth = 1;
        image.dx = at.x;
        image.dy = at.y;
        // Cells still to draw: [first, first + left) of s.
        u32 left = count;
        while (left) {
            u32 cnt = left < maxcnt ? left : maxcnt;
            R::run_size(f, cnt, &image.width, &image.height);
            u32 d_pitch = align_up((image.width + 7) / 8, info->pixmap.scan_align);
            u32 size = align_up(d_pitch * image.height, info->pixmap.buf_align);
            u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
            image.data = reinterpret_cast<const char *>(dst);
            // Runs in screen order: from the first cell, or back from the
            // last for the rotations that draw a row right to left.
            const unsigned short *run = R::reversed ? s + left - 1 : s + (count - left);
            u32 shift_low = 0, shift_high = 8;
            for (u32 i = 0; i < cnt; i++) {
                u16 c = R::reversed ? run[-(int)i] : run[i];
                const u8 *src = ops->fontbuffer + (c & charmask) * cellsize;
                if (attribute) {
                    R::update_attr(buf, src, attribute, f);
                    src = buf;
                }
                dst = R::place_glyph(f, dst, d_pitch, src, &shift_low, &shift_high);
            }
            info->fbops->fb_imageblit(info, &image);
            R::next_run(&image, cnt, f);
            left -= cnt;
        }
        kfree(buf);
    }

    static void cursor(struct vc_data *vc, struct fb_info *info, int mode, int softback_lines,
                       int fg, int bg)
    {
        struct fbcon_ops *ops = fbcon_ops_of(info);
        if (!ops->fontbuffer)
            return;
        rot_frame f(vc, info, ops->p);
        u32 cellsize = glyph_bytes(f.w, f.h, R::rotate);
        u16 charmask = charmask_of(vc);
        int y = real_y(ops->p, vc->vc_y);
        if (softback_lines) {
            if (y + softback_lines >= (int)vc->vc_rows) {
                ops->cursor_flash = 0;
                return;
            }
            y += softback_lines;
        }
        u16 c = *reinterpret_cast<const u16 *>(vc->vc_pos);
        int attribute = get_attribute(info, c);
        const u8 *src = ops->fontbuffer + (c & charmask) * cellsize;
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
            R::update_attr(dst, src, attribute, f);
            src = dst;
        }
        if (state.image.fg_color != (u32)fg || state.image.bg_color != (u32)bg || reset) {
            state.image.fg_color = fg;
            state.image.bg_color = bg;
            cursor.set |= CURSET_CMAP;
        }
        pixel_rect at = R::cursor_cell(f, y, vc->vc_x);
        if (state.image.dx != at.x || state.image.dy != at.y || reset) {
            state.image.dx = at.x;
            state.image.dy = at.y;
            cursor.set |= CURSET_POS;
        }
        if (state.image.height != at.height || state.image.width != at.width || reset) {
            state.image.height = at.height;
            state.image.width = at.width;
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
            for (u32 i = 0; i < cellsize; i++)
                mask[i] = 0;
            R::cursor_mask(f, mask, cursor_rows(CUR_SIZE(vc->vc_cursor_type), f.h));
        }
        state.enable = (mode == CUR_OP_ERASE || (vc->vc_cursor_type & CUR_SW)) ? 0 : 1;

        cursor.image = state.image;
        cursor.image.data = reinterpret_cast<const char *>(src);
        cursor.image.depth = 1;
        cursor.hot = state.hot;
        cursor.mask = state.mask;
        cursor.enable = state.enable;
        cursor.rop = ROP_XOR;

        int err = 1;
        if (info->fbops->fb_cursor)
            err = info->fbops->fb_cursor(info, &cursor);
        if (err)
            soft_cursor(info, &cursor);
        ops->cursor_reset = 0;
    }

    static int update_start(struct fb_info *info)
    {
        struct fbcon_ops *ops = fbcon_ops_of(info);
        rot_frame f(info, ops->p);
        R::pan_offsets(f, info, &ops->var);
        int err = fb_pan_display(info, &ops->var);
        ops->var.xoffset = info->var.xoffset;
        ops->var.yoffset = info->var.yoffset;
        ops->var.vmode = info->var.vmode;
        return err;
    }

    static void install(struct fbcon_ops *ops)
    {
        ops->bmove = bmove;
        ops->clear = clear;
        ops->putcs = putcs;
        ops->clear_margins = R::clear_margins;
        ops->cursor = cursor;
        ops->update_start = update_start;
    }
};

// Glyph rows of a rotation that stacks glyphs downwards: w rows each,
// byte aligned.
inline u8 *stack_glyph(const rot_frame &f, u8 *dst, u32 d_pitch, const u8 *src)
{
    fb_pad_aligned_buffer(dst, d_pitch, const_cast<u8 *>(src), glyph_pitch(f.h), f.w);
    return dst + d_pitch * f.w;
}

} // namespace fbcon_draw
