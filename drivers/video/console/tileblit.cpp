// The tile back end of the frame-buffer console, for drivers that draw
// character tiles themselves (FBF_TILEBLIT with `tileops`): the font goes
// to the driver once as a tile map, and drawing is spoken in cells and
// glyph indices.  The driver owns the pixels outside the tiles, so the
// margins are left alone.
#include <tovix/fb.h>
#include <tovix/export.h>

#include "fbcon.h"

namespace {

inline u16 charmask_of(const struct vc_data *vc) { return vc->vc_hi_font_mask ? 0x1ff : 0xff; }

void tile_bmove(struct vc_data *, struct fb_info *info, int sy, int sx, int dy, int dx,
                int height, int width)
{
    struct fb_tilearea area;
    area.sx = sx;
    area.sy = sy;
    area.dx = dx;
    area.dy = dy;
    area.width = width;
    area.height = height;
    info->tileops->fb_tilecopy(info, &area);
}

void tile_clear(struct vc_data *vc, struct fb_info *info, int sy, int sx, int height, int width)
{
    int fgshift = vc->vc_hi_font_mask ? 9 : 8;
    int bgshift = vc->vc_hi_font_mask ? 13 : 12;
    struct fb_tilerect rect;
    rect.index = vc->vc_video_erase_char & charmask_of(vc);
    rect.fg = attr_fgcol_ec(fgshift, vc, info);
    rect.bg = attr_bgcol_ec(bgshift, vc, info);
    rect.sx = sx;
    rect.sy = sy;
    rect.width = width;
    rect.height = height;
    rect.rop = ROP_COPY;
    info->tileops->fb_tilefill(info, &rect);
}

void tile_putcs(struct vc_data *vc, struct fb_info *info, const unsigned short *s, int count,
                int yy, int xx, int fg, int bg)
{
    if (count <= 0)
        return;
    u16 charmask = charmask_of(vc);
    u32 *indices = reinterpret_cast<u32 *>(
        fb_get_buffer_offset(info, &info->pixmap, count * sizeof(u32)));
    for (int i = 0; i < count; i++)
        indices[i] = s[i] & charmask;
    struct fb_tileblit blit;
    blit.sx = xx;
    blit.sy = yy;
    blit.width = count;
    blit.height = 1;
    blit.fg = fg;
    blit.bg = bg;
    blit.length = count;
    blit.indices = indices;
    info->tileops->fb_tileblit(info, &blit);
}

void tile_clear_margins(struct vc_data *, struct fb_info *, int) {}

void tile_cursor(struct vc_data *vc, struct fb_info *info, int mode, int, int fg, int bg)
{
    struct fb_tilecursor cursor;
    cursor.sx = vc->vc_x;
    cursor.sy = vc->vc_y;
    cursor.mode = (mode == CUR_OP_ERASE || (vc->vc_cursor_type & CUR_SW)) ? 0 : 1;
    cursor.fg = fg;
    cursor.bg = bg;
    switch (CUR_SIZE(vc->vc_cursor_type)) {
    case CUR_NONE: cursor.shape = TILECUR_NONE; break;
    case CUR_UNDERLINE: cursor.shape = TILECUR_UNDERLINE; break;
    case CUR_LOWER_THIRD: cursor.shape = TILECUR_LOWER_THIRD; break;
    case CUR_LOWER_HALF: cursor.shape = TILECUR_LOWER_HALF; break;
    case CUR_TWO_THIRDS: cursor.shape = TILECUR_TWO_THIRDS; break;
    default: cursor.shape = TILECUR_BLOCK; break;
    }
    info->tileops->fb_tilecursor(info, &cursor);
}

int tile_update_start(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    int err = fb_pan_display(info, &ops->var);
    ops->var.xoffset = info->var.xoffset;
    ops->var.yoffset = info->var.yoffset;
    ops->var.vmode = info->var.vmode;
    return err;
}

} // namespace

extern "C" void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    ops->bmove = tile_bmove;
    ops->clear = tile_clear;
    ops->putcs = tile_putcs;
    ops->clear_margins = tile_clear_margins;
    ops->cursor = tile_cursor;
    ops->update_start = tile_update_start;
    ops->rotate_font = nullptr;
    if (ops->p) {
        struct fb_tilemap map;
        map.width = vc->vc_font.width;
        map.height = vc->vc_font.height;
        map.depth = 1;
        map.length = fbcon_charcount(ops->p);
        map.data = ops->p->fontdata;
        info->tileops->fb_settile(info, &map);
    }
}
EXPORT_SYMBOL(fbcon_set_tileops);
