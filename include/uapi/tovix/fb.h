// Provisional: the user records of the frame buffers this area needs, until
// the frame-buffer core's own header replaces this file.
#pragma once

#include <tovix/types.h>

struct fb_bitfield {
    u32 offset;
    u32 length;
    u32 msb_right;
};

struct fb_var_screeninfo {
    u32 xres;
    u32 yres;
    u32 xres_virtual;
    u32 yres_virtual;
    u32 xoffset;
    u32 yoffset;
    u32 bits_per_pixel;
    u32 grayscale;
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    u32 nonstd;
    u32 activate;
    u32 height;
    u32 width;
    u32 accel_flags;
    u32 pixclock;
    u32 left_margin;
    u32 right_margin;
    u32 upper_margin;
    u32 lower_margin;
    u32 hsync_len;
    u32 vsync_len;
    u32 sync;
    u32 vmode;
    u32 rotate;
    u32 colorspace;
    u32 reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);

struct fb_fix_screeninfo {
    char id[16];
    u32 smem_start;
    u32 smem_len;
    u32 type;
    u32 type_aux;
    u32 visual;
    u16 xpanstep;
    u16 ypanstep;
    u16 ywrapstep;
    u16 pad;
    u32 line_length;
    u32 mmio_start;
    u32 mmio_len;
    u32 accel;
    u16 capabilities;
    u16 reserved[2];
};
static_assert(sizeof(fb_fix_screeninfo) == 68);

#define FB_ACT_NOW 0
#define FB_ACT_NXTOPEN 1
#define FB_ACT_TEST 2
#define FB_ACT_MASK 15
#define FB_ACT_VBL 16
#define FB_ACT_ALL 64
#define FB_ACT_FORCE 128
#define FB_ACT_INV_MODE 256

#define FB_SYNC_HOR_HIGH_ACT 1
#define FB_SYNC_VERT_HIGH_ACT 2

#define FB_VM_NONINTERLACED 0
#define FB_VM_INTERLACED 1
#define FB_VM_DOUBLE 2
#define FB_VM_MASK 255
#define FB_VM_YWRAP 256
