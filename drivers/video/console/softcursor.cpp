// The cursor drawn with the driver's image operation, for drivers without
// a cursor of their own.  The cell's glyph is drawn in its own colours
// with the cursor rows inverted through the mask.  Never sleeps: the
// scratch image is an atomic allocation kept in the console's state.
#include <tovix/fb.h>
#include <tovix/slab.h>
#include <tovix/export.h>
#include <tovix/errno.h>

#include "fbcon.h"
#include "fbcon_draw.h"

using fbcon_draw::align_up;

extern "C" int soft_cursor(struct fb_info *info, struct fb_cursor *cursor)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (info->state != FBINFO_STATE_RUNNING)
        return 0;
    u32 s_pitch = (cursor->image.width + 7) / 8;
    u32 dsize = s_pitch * cursor->image.height;
    u32 total = dsize + sizeof(struct fb_image);
    if (total != ops->cursor_size) {
        kfree(ops->cursor_src);
        ops->cursor_size = total;
        ops->cursor_src = static_cast<u8 *>(kmalloc(total, GFP_ATOMIC_CTX));
        if (!ops->cursor_src) {
            ops->cursor_size = 0;
            return -ENOMEM;
        }
    }
    auto *image = reinterpret_cast<struct fb_image *>(ops->cursor_src);
    *image = cursor->image;
    u8 *src = ops->cursor_src + sizeof(struct fb_image);
    const u8 *glyph = reinterpret_cast<const u8 *>(cursor->image.data);
    const u8 *mask = reinterpret_cast<const u8 *>(cursor->mask);
    u32 d_pitch = align_up(s_pitch, info->pixmap.scan_align);
    u32 size = align_up(d_pitch * image->height, info->pixmap.buf_align);
    u8 *dst = fb_get_buffer_offset(info, &info->pixmap, size);
    if (cursor->enable) {
        if (cursor->rop == ROP_XOR)
            for (u32 i = 0; i < dsize; i++)
                src[i] = glyph[i] ^ mask[i];
        else
            for (u32 i = 0; i < dsize; i++)
                src[i] = glyph[i] & mask[i];
    } else {
        for (u32 i = 0; i < dsize; i++)
            src[i] = glyph[i];
    }
    fb_pad_aligned_buffer(dst, d_pitch, src, s_pitch, image->height);
    image->data = reinterpret_cast<const char *>(dst);
    info->fbops->fb_imageblit(info, image);
    return 0;
}
EXPORT_SYMBOL(soft_cursor);
