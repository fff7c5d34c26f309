// Rotation of the console: the font turned once into a cached copy, and
// the choice of the back end for the frame buffer's rotation.
//
// The rotated font lives in `fontbuffer` of the frame buffer's console
// state and is rebuilt only when the console's font or its rotation
// changes; the buffer only grows.  Rotating may sleep (it allocates);
// drawing with the result never does.
#include <tovix/fb.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/errno.h>
#include <tovix/export.h>

#include "fbcon.h"
#include "fbcon_draw.h"

using namespace fbcon_draw;

extern "C" int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    const u8 *src = vc->vc_font.data;
    if (!ops->p)
        return 0;
    if (src == ops->fontdata && ops->p->con_rotate == ops->cur_rotate)
        return 0;
    u32 w = vc->vc_font.width, h = vc->vc_font.height;
    u32 len = fbcon_charcount(ops->p);
    u32 d_cellsize = glyph_bytes(w, h, ops->rotate);

    // The drawing engine may still be reading the old rotated font.
    if (info->fbops->fb_sync)
        info->fbops->fb_sync(info);

    if (ops->fd_size < d_cellsize * len) {
        u8 *dst = static_cast<u8 *>(kmalloc(d_cellsize * len, GFP_KERNEL_CTX));
        if (!dst)
            return -ENOMEM;
        kfree(ops->fontbuffer);
        ops->fontbuffer = dst;
        ops->fd_size = d_cellsize * len;
    }
    // Noted only once the copy exists, so a failed allocation is tried
    // again on the next call rather than taken as done.
    ops->fontdata = src;
    ops->cur_rotate = ops->p->con_rotate;

    memset(ops->fontbuffer, 0, ops->fd_size);
    rotate_font_glyphs(src, ops->fontbuffer, w, h, len, ops->rotate);
    return 0;
}

extern "C" void fbcon_set_rotate(struct fbcon_ops *ops)
{
    ops->rotate_font = fbcon_rotate_font;
    switch (ops->rotate) {
    case 1: fbcon_rotate_cw(ops); break;
    case 2: fbcon_rotate_ud(ops); break;
    case 3: fbcon_rotate_ccw(ops); break;
    }
}
EXPORT_SYMBOL(fbcon_set_rotate);
