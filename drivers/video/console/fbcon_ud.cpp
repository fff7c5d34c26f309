// The console upside down: rows count up from the bottom of the screen,
// columns leftwards from its right edge, glyphs are turned 180 degrees in
// the upright layout, and a run of text is drawn from its last cell.
#include <tovix/fb.h>
#include <tovix/export.h>

#include "fbcon_rotated.h"

using namespace fbcon_draw;

namespace {

struct ud {
    static constexpr int rotate = 2;
    static constexpr bool reversed = true;

    static pixel_rect cells(const rot_frame &f, int sy, int sx, int height, int width)
    {
        return {f.vw - (sx + width) * f.w, f.vh - (sy + height) * f.h, width * f.w, height * f.h};
    }
    static pixel_rect text_origin(const rot_frame &f, int row, int column, int count)
    {
        return {f.vw - (column + count) * f.w, f.vh - (row + 1) * f.h, 0, 0};
    }
    static void run_size(const rot_frame &f, u32 n, u32 *width, u32 *height)
    {
        *width = n * f.w;
        *height = f.h;
    }
    static void next_run(struct fb_image *image, u32, const rot_frame &) { image->dx += image->width; }
    // Side by side as upright: byte aligned when the width is whole bytes,
    // else packed bit-tight.
    static u8 *place_glyph(const rot_frame &f, u8 *dst, u32 d_pitch, const u8 *src, u32 *shift_low,
                           u32 *shift_high)
    {
        u32 pitch = glyph_pitch(f.w), idx = f.w / 8, mod = f.w % 8;
        if (!mod) {
            if (idx == 1)
                for (u32 i = 0; i < f.h; i++)
                    dst[i * d_pitch] = src[i];
            else
                fb_pad_aligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, f.h);
            return dst + idx;
        }
        fb_pad_unaligned_buffer(dst, d_pitch, const_cast<u8 *>(src), idx, f.h, *shift_high,
                                *shift_low, mod);
        *shift_low += mod;
        dst += (*shift_low >= 8) ? pitch : pitch - 1;
        *shift_low &= 7;
        *shift_high = 8 - *shift_low;
        return dst;
    }
    // Upright underline rows become the top rows; bold widens leftwards.
    static void update_attr(u8 *dst, const u8 *src, int attribute, const rot_frame &f)
    {
        u32 pitch = glyph_pitch(f.w), cellsize = pitch * f.h;
        u32 underline_end = underline_rows(f.h) * pitch;
        for (u32 i = 0; i < cellsize; i++) {
            u8 c = src[i];
            if ((attribute & GLYPH_UNDERLINE) && i < underline_end)
                c = 0xff;
            if (attribute & GLYPH_BOLD)
                c |= c << 1;
            if (attribute & GLYPH_REVERSE)
                c = ~c;
            dst[i] = c;
        }
    }
    static pixel_rect cursor_cell(const rot_frame &f, int y, int x)
    {
        return {f.vw - f.w * (x + 1), f.vh - f.h * (y + 1), f.w, f.h};
    }
    // Cursor rows at the top of the cell.
    static void cursor_mask(const rot_frame &f, u8 *mask, u32 rows)
    {
        u32 pitch = glyph_pitch(f.w);
        for (u32 i = 0; i < rows * pitch; i++)
            mask[i] = 0xff;
    }
    static void clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
    {
        int bgshift = vc->vc_hi_font_mask ? 13 : 12;
        u32 cw_ = vc->vc_font.width, ch = vc->vc_font.height;
        u32 rw = info->var.xres - vc->vc_cols * cw_;
        u32 bh = info->var.yres - vc->vc_rows * ch;
        struct fb_fillrect region;
        region.color = attr_bgcol_ec(bgshift, vc, info);
        region.rop = ROP_COPY;
        if (rw && !bottom_only) {
            region.dx = info->var.xoffset;
            region.dy = 0;
            region.width = rw;
            region.height = info->var.yres_virtual;
            info->fbops->fb_fillrect(info, &region);
        }
        if (bh) {
            region.dx = info->var.xoffset;
            region.dy = info->var.yoffset;
            region.width = info->var.xres;
            region.height = bh;
            info->fbops->fb_fillrect(info, &region);
        }
    }
    static void pan_offsets(const rot_frame &f, struct fb_info *info, struct fb_var_screeninfo *var)
    {
        int xoffset = (int)f.vw - (int)info->var.xres - (int)var->xoffset;
        int yoffset = (int)f.vh - (int)info->var.yres - (int)var->yoffset;
        if (yoffset < 0)
            yoffset += f.vh;
        var->xoffset = xoffset;
        var->yoffset = yoffset;
    }
};

} // namespace

extern "C" void fbcon_rotate_ud(struct fbcon_ops *ops) { rotated_ops<ud>::install(ops); }
EXPORT_SYMBOL(fbcon_rotate_ud);
