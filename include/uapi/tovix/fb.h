// Provisional: the user records of the frame buffers this area needs, until
// the frame-buffer core's own header replaces this file.
#pragma once

#include <tovix/types.h>

struct fb_bitfield {
    __u32 offset;
    __u32 length;
    __u32 msb_right;
};

struct fb_var_screeninfo {
    __u32 xres;
    __u32 yres;
    __u32 xres_virtual;
    __u32 yres_virtual;
    __u32 xoffset;
    __u32 yoffset;
    __u32 bits_per_pixel;
    __u32 grayscale;
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    __u32 nonstd;
    __u32 activate;
    __u32 height;
    __u32 width;
    __u32 accel_flags;
    __u32 pixclock;
    __u32 left_margin;
    __u32 right_margin;
    __u32 upper_margin;
    __u32 lower_margin;
    __u32 hsync_len;
    __u32 vsync_len;
    __u32 sync;
    __u32 vmode;
    __u32 rotate;
    __u32 colorspace;
    __u32 reserved[4];
};
static_assert(sizeof(fb_var_screeninfo) == 160);

struct fb_fix_screeninfo {
    char id[16];
    __u32 smem_start;
    __u32 smem_len;
    __u32 type;
    __u32 type_aux;
    __u32 visual;
    __u16 xpanstep;
    __u16 ypanstep;
    __u16 ywrapstep;
    __u16 pad;
    __u32 line_length;
    __u32 mmio_start;
    __u32 mmio_len;
    __u32 accel;
    __u16 capabilities;
    __u16 reserved[2];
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
