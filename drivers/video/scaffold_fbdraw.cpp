// Stand-ins for the frame-buffer core's helpers the console back ends call,
// until the core is merged.  Nothing of the tests depends on them.
#include <tovix/fb.h>

// SCAFFOLD
extern "C" void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height)
{
    for (u32 y = 0; y < height; y++, dst += d_pitch, src += s_pitch) // SCAFFOLD
        for (u32 i = 0; i < s_pitch; i++)                            // SCAFFOLD
            dst[i] = src[i];                                         // SCAFFOLD
}

// SCAFFOLD
extern "C" void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height,
                                        u32 shift_high, u32 shift_low, u32 mod)
{
    u8 mask = (u8)(0xff << shift_high);                                   // SCAFFOLD
    for (u32 y = 0; y < height; y++, dst += d_pitch) {                    // SCAFFOLD
        u32 j;                                                            // SCAFFOLD
        for (j = 0; j < idx; j++, src++) {                                // SCAFFOLD
            dst[j] = (u8)((dst[j] & mask) | (*src >> shift_low));         // SCAFFOLD
            dst[j + 1] = (u8)(*src << shift_high);                        // SCAFFOLD
        }                                                                 // SCAFFOLD
        dst[j] = (u8)((dst[j] & mask) | (*src >> shift_low));             // SCAFFOLD
        if (shift_high < mod)                                             // SCAFFOLD
            dst[j + 1] = (u8)(*src << shift_high);                        // SCAFFOLD
        src++;                                                            // SCAFFOLD
    }
}

// SCAFFOLD
extern "C" u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size)
{
    (void)info;                                                          // SCAFFOLD
    u32 align = buf->buf_align > 1 ? buf->buf_align : 1;                 // SCAFFOLD
    u32 offset = (buf->offset + align - 1) & ~(align - 1);               // SCAFFOLD
    if (offset + size > buf->size)                                       // SCAFFOLD
        offset = 0;                                                      // SCAFFOLD
    buf->offset = offset + size;                                         // SCAFFOLD
    return buf->addr + offset;                                           // SCAFFOLD
}

// SCAFFOLD
extern "C" int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var)
{
    (void)info; // SCAFFOLD
    (void)var;  // SCAFFOLD
    return 0;   // SCAFFOLD
}

// SCAFFOLD
extern "C" int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix)
{
    if (fix->visual == FB_VISUAL_MONO01 || fix->visual == FB_VISUAL_MONO10) // SCAFFOLD
        return 1;                                                           // SCAFFOLD
    return var->red.length + var->green.length + var->blue.length;          // SCAFFOLD
}
