// Helpers the drawing back ends call on every glyph and blit: colour
// depth of a layout, glyph padding into a pixmap, and staging space in the
// pixmap.  They take no lock and never sleep (the console draws from the
// kernel-message path).
#include <tovix/fb.h>

extern "C" {

int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10)
        return 1;
    // Equal channels at one place is a grey-scale layout: one channel's
    // length is the depth.
    if (var->green.length == var->blue.length && var->green.length == var->red.length &&
        var->green.offset == var->blue.offset && var->green.offset == var->red.offset)
        return (int)var->green.length;
    return (int)(var->green.length + var->red.length + var->blue.length);
}

void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
    for (u32 i = 0; i < height; i++) {
        for (u32 j = 0; j < s_pitch; j++)
            dst[j] = src[j];
        src += s_pitch;
        dst += d_pitch;
    }
}

void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high, u32 shift_low,
                             u32 mod)
{
    u8 mask = (u8)(0xfful << shift_high);
    for (u32 i = 0; i < height; i++) {
        for (u32 j = 0; j < idx; j++) {
            dst[j] = (u8)((dst[j] & mask) | (*src >> shift_low));
            dst[j + 1] = (u8)(*src << shift_high);
            src++;
        }
        dst[idx] = (u8)((dst[idx] & mask) | (*src >> shift_low));
        if (shift_high < mod)
            dst[idx + 1] = (u8)(*src << shift_high);
        src++;
        dst += d_pitch;
    }
}

u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
    bool sync = info->fbops->fb_sync && (buf->flags & FB_PIXMAP_SYNC);

    // Memory the processor reaches only through I/O accesses is staged
    // from its start each time.
    if (buf->flags & FB_PIXMAP_IO) {
        if (sync)
            info->fbops->fb_sync(info);
        return buf->addr;
    }

    u32 align = buf->buf_align ? buf->buf_align - 1 : 0;
    u32 offset = (buf->offset + align) & ~align;
    if ((u64)offset + size > buf->size) {
        // Starting over reuses what the engine may still be reading.
        if (sync)
            info->fbops->fb_sync(info);
        offset = 0;
    }
    buf->offset = offset + size;
    return buf->addr + offset;
}

} // extern "C"
