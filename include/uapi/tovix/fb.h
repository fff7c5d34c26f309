// Frame buffer device requests on /dev/fbN and the records they carry.
// Layouts are the user interface: natural alignment, 32-bit user
// pointers.  The mode record is also the unit of the "modes" attribute
// file, which takes an array of them.
#pragma once

#include <tovix/types.h>

// Requests (type letter 'F').
#define FBIO_GET_VAR     0x4600
#define FBIO_SET_VAR     0x4601
#define FBIO_GET_FIX     0x4602
#define FBIO_GET_CMAP    0x4604
#define FBIO_SET_CMAP    0x4605
#define FBIO_PAN         0x4606
#define FBIO_HW_CURSOR   0xC0484608u // read-write, 72-byte cursor record
#define FBIO_GET_CON_MAP 0x460F
#define FBIO_SET_CON_MAP 0x4610
#define FBIO_SET_BLANK   0x4611 // blank level in the argument itself

// `type` of the fixed information.
#define FB_TYPE_PACKED_PIXELS 0
#define FB_TYPE_TEXT          3

// `visual` of the fixed information.
#define FB_VISUAL_MONO01             0
#define FB_VISUAL_MONO10             1
#define FB_VISUAL_TRUECOLOR          2
#define FB_VISUAL_PSEUDOCOLOR        3
#define FB_VISUAL_DIRECTCOLOR        4
#define FB_VISUAL_STATIC_PSEUDOCOLOR 5

// `capabilities`: the pixel format is a four-character code in `grayscale`.
#define FB_CAP_FOURCC 1

// `activate`: the low four bits say when; any non-zero value there means
// "not now".
#define FB_ACT_NOW      0
#define FB_ACT_TEST     2
#define FB_ACT_MASK     0xF
#define FB_ACT_ALL      0x40
#define FB_ACT_FORCE    0x80
#define FB_ACT_INV_MODE 0x100

// `vmode`; the low eight bits are the scan mode proper.
#define FB_VM_NONINTERLACED 0
#define FB_VM_INTERLACED    1
#define FB_VM_DOUBLE        2
#define FB_VM_MASK          0xFF
#define FB_VM_YWRAP         0x100

// `sync`: the two polarities (monitor data may add further bits).
#define FB_SYNC_HOR_HIGH_ACT  1
#define FB_SYNC_VERT_HIGH_ACT 2

// Blank levels (FBIO_SET_BLANK, the "blank" file); above 4 counts as 4.
#define FB_BLANK_UNBLANK       0
#define FB_BLANK_NORMAL        1
#define FB_BLANK_VSYNC_SUSPEND 2
#define FB_BLANK_HSYNC_SUSPEND 3
#define FB_BLANK_POWERDOWN     4

// Rotations (`rotate`): upright, clockwise, upside down, counter-clockwise.
#define FB_ROTATE_UR  0
#define FB_ROTATE_CW  1
#define FB_ROTATE_UD  2
#define FB_ROTATE_CCW 3

// `flag` of a mode: where it came from.
#define FB_MODE_DETAILED   1
#define FB_MODE_STANDARD   2
#define FB_MODE_VESA       4
#define FB_MODE_CALCULATED 8
#define FB_MODE_FIRST      16
#define FB_MODE_FROM_VAR   32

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
    u32 grayscale; // above 1: a four-character pixel format code
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    u32 nonstd;
    u32 activate;
    u32 height; // mm
    u32 width;  // mm
    u32 accel_flags;
    u32 pixclock; // picoseconds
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

struct fb_fix_screeninfo {
    char id[16];
    u32 smem_start; // physical start of the frame buffer memory
    u32 smem_len;
    u32 type;
    u32 type_aux;
    u32 visual;
    u16 xpanstep; // 0: not supported
    u16 ypanstep;
    u16 ywrapstep;
    u16 pad0;
    u32 line_length; // bytes per line
    u32 mmio_start;
    u32 mmio_len;
    u32 accel;
    u16 capabilities;
    u16 reserved[2];
};

struct fb_cmap_user {
    u32 start;
    u32 len;
    u16 *red; // user pointers
    u16 *green;
    u16 *blue;
    u16 *transp; // may be null
};

struct fb_con2fbmap {
    u32 console; // 1 to 63
    u32 framebuffer;
};

struct fb_videomode {
    const char *name; // may be null
    u32 refresh;    // Hz
    u32 xres;
    u32 yres;
    u32 pixclock; // picoseconds
    u32 left_margin;
    u32 right_margin;
    u32 upper_margin;
    u32 lower_margin;
    u32 hsync_len;
    u32 vsync_len;
    u32 sync;
    u32 vmode;
    u32 flag;
};

static_assert(sizeof(struct fb_bitfield) == 12);
static_assert(sizeof(struct fb_var_screeninfo) == 160);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, bits_per_pixel) == 24);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, red) == 32);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, green) == 44);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, blue) == 56);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, transp) == 68);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, nonstd) == 80);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, activate) == 84);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, pixclock) == 100);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, sync) == 128);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, vmode) == 132);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, rotate) == 136);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, colorspace) == 140);
static_assert(__builtin_offsetof(struct fb_var_screeninfo, reserved) == 144);
static_assert(sizeof(struct fb_fix_screeninfo) == 68);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, smem_start) == 16);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, smem_len) == 20);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, visual) == 32);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, xpanstep) == 36);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, ywrapstep) == 40);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, line_length) == 44);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, mmio_start) == 48);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, accel) == 56);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, capabilities) == 60);
static_assert(__builtin_offsetof(struct fb_fix_screeninfo, reserved) == 62);
static_assert(sizeof(void *) != 4 || sizeof(struct fb_cmap_user) == 24);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct fb_cmap_user, transp) == 20);
static_assert(sizeof(struct fb_con2fbmap) == 8);
static_assert(sizeof(void *) != 4 || sizeof(struct fb_videomode) == 56);
static_assert(sizeof(void *) != 4 || __builtin_offsetof(struct fb_videomode, flag) == 52);
static_assert((FBIO_GET_VAR >> 8) == 'F' && (FBIO_SET_BLANK >> 8) == 'F');
static_assert(((FBIO_HW_CURSOR >> 8) & 0xFF) == 'F' && ((FBIO_HW_CURSOR >> 16) & 0x3FFF) == 72);
