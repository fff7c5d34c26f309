// The console turned 90 degrees clockwise: console rows run down the
// screen from its right edge, glyphs lie on their side (w rows of h bits)
// and a run of text is a column of glyphs stacked downwards.
#include <tovix/fb.h>
#include <tovix/export.h>

#include "fbcon_rotated.h"

using namespace fbcon_draw;

namespace {

struct cw {
    static constexpr int rotate = 1;
    static constexpr bool reversed = false;

    static pixel_rect cells(const rot_frame &f, int sy, int sx, int height, int width)
    {
        return {f.vw - (sy + height) * f.h, sx * f.w, height * f.h, width * f.w};
    }
    static pixel_rect text_origin(const rot_frame &f, int row, int column, int)
    {
        return {f.vw - (row + 1) * f.h, column * f.w, 0, 0};
    }
    static void run_size(const rot_frame &f, u32 n, u32 *width, u32 *height)
    {
        *width = f.h;
        *height = n * f.w;
    }
    static void next_run(struct fb_image *image, u32, const rot_frame &) { image->dy += image->height; }
    static u8 *place_glyph(const rot_frame &f, u8 *dst, u32 d_pitch, const u8 *src, u32 *, u32 *)
    {
        return stack_glyph(f, dst, d_pitch, src);
    }
    // Upright underline rows end up as the leftmost columns; the upright
    // bold (one pixel wider to the right) as the row below.
    static void update_attr(u8 *dst, const u8 *src, int attribute, const rot_frame &f)
    {
        u32 pitch = glyph_pitch(f.h), pitch_bits = pitch * 8;
        u32 cellsize = pitch * f.w;
        for (u32 i = 0; i < cellsize; i++)
            dst[i] = src[i];
        if (attribute & GLYPH_UNDERLINE)
            for (u32 row = 0; row < f.w; row++)
                for (u32 col = 0; col < underline_rows(f.h); col++)
                    pattern_set_bit(col, row, pitch_bits, dst);
        if (attribute & GLYPH_BOLD)
            for (u32 row = f.w - 1; row > 0; row--)
                for (u32 k = 0; k < pitch; k++)
                    dst[row * pitch + k] |= dst[(row - 1) * pitch + k];
        if (attribute & GLYPH_REVERSE)
            for (u32 i = 0; i < cellsize; i++)
                dst[i] = ~dst[i];
    }
    static pixel_rect cursor_cell(const rot_frame &f, int y, int x)
    {
        return {f.vw - f.h * (y + 1), f.w * x, f.h, f.w};
    }
    // The upright mask's bottom rows, turned clockwise: the left columns.
    static void cursor_mask(const rot_frame &f, u8 *mask, u32 rows)
    {
        u32 pitch_bits = glyph_pitch(f.h) * 8;
        for (u32 r = 0; r < f.w; r++)
            for (u32 col = 0; col < rows; col++)
                pattern_set_bit(col, r, pitch_bits, mask);
    }
    static void clear_margins(struct vc_data *vc, struct fb_info *info, int bottom_only)
    {
        int bgshift = vc->vc_hi_font_mask ? 13 : 12;
        u32 cw_ = vc->vc_font.width, ch = vc->vc_font.height;
        u32 rw = info->var.yres - vc->vc_cols * cw_;
        u32 bh = info->var.xres - vc->vc_rows * ch;
        struct fb_fillrect region;
        region.color = attr_bgcol_ec(bgshift, vc, info);
        region.rop = ROP_COPY;
        if (rw && !bottom_only) {
            region.dx = 0;
            region.dy = info->var.yoffset + info->var.yres - rw;
            region.width = info->var.xres_virtual;
            region.height = rw;
            info->fbops->fb_fillrect(info, &region);
        }
        if (bh) {
            region.dx = info->var.xoffset;
            region.dy = info->var.yoffset;
            region.width = bh;
            region.height = info->var.yres;
            info->fbops->fb_fillrect(info, &region);
        }
    }
    static void pan_offsets(const rot_frame &f, struct fb_info *info, struct fb_var_screeninfo *var)
    {
        u32 xoffset = f.vw - (info->var.xres + var->yoffset);
        var->yoffset = var->xoffset;
        var->xoffset = xoffset;
    }
};

} // namespace

extern "C" void fbcon_rotate_cw(struct fbcon_ops *ops) { rotated_ops<cw>::install(ops); }
EXPORT_SYMBOL(fbcon_rotate_cw);
