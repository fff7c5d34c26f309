// tests/kernel/fb/tfb.h — the test frame buffer.
//
// tfb is a frame buffer in ordinary vmalloc'd memory (FBF_VIRTUAL) that
// exists only in the test image.  It registers nothing by itself: a kernel
// suite creates instances with tfb_create() and destroys them with
// tfb_destroy(); a boot that names "tfb=" registers instances at start-up
// (late initcall, after the frame-buffer core and the console) for user
// tests.  Every driver operation it is asked for is recorded, so a suite
// can check what the core, the console or deferred I/O asked of a driver.
//
// Contract of the driver operations (what a test may rely on):
// - fb_check_var (TFB_CHECK_VAR, on unless TFB_NO_CHECK_VAR): -EINVAL for
//   xres or yres 0, a virtual size below the visible one, an offset that
//   puts the visible area past the virtual one, bits_per_pixel not one of
//   1, 2, 4, 8, 16, 24, 32, rotate above 3, or a virtual area
//   (line_length × yres_virtual) larger than the memory.  The offset
//   rule: xoffset + xres <= xres_virtual; yoffset + yres <= yres_virtual,
//   or with FB_VM_YWRAP in vmode yoffset < yres_virtual.  Otherwise it
//   writes the channel layout for the depth into the var: 1-8 bpp pseudo
//   colour (red, green, blue all offset 0, length bpp), 16 bpp 5:6:5
//   (red 11, green 5, blue 0), 24 and 32 bpp 8:8:8 (red 16, green 8,
//   blue 0; transp 0:0), msb_right 0.  line_length = ceil(xres_virtual ×
//   bpp / 8) rounded up to 4 bytes.
// - fb_set_par: sets fix.visual (3 pseudo colour up to 8 bpp, else 2
//   true colour) and fix.line_length from the current var.
// - fb_pan_display: accepts whatever the core lets through and records it.
// - fb_blank: records the level and returns tfb_options::blank_result
//   (0 by default; e.g. -EIO to make every blank fail).  With TFB_NO_BLANK
//   the slot is empty.
// - fb_setcolreg: regno above 255 -EINVAL; up to 8 bpp records only; for
//   true colour regno below 16 fills the pseudo palette.
// - fb_fillrect/fb_copyarea/fb_imageblit: the cfb helpers on the memory,
//   recorded.
// - fb_get_caps (TFB_GET_CAPS): copies tfb_options::caps into the caller's
//   record.
// - tile operations (TFB_TILEBLIT): FBF_TILEBLIT is set and tileops point
//   at recording operations that draw nothing; fb_get_tilemax returns
//   tfb_options::tilemax (256 when 0).
// - deferred I/O (TFB_DEFIO): fbdefio is set with tfb_options::defio_delay
//   (0 keeps the default), its deferred_io records the page indices of the
//   list it is given, first_io is recorded.
// - fb_mmap (without TFB_DEFIO): maps the vmalloc'd memory; deferred I/O
//   installs its own.
// - fb_mmap also refuses an area longer than the memory (-EINVAL).
// - fb_open/fb_release are recorded; fb_destroy frees memory and record
//   when the last reference goes.
// - Initial var: the given sizes and depth, a 60 Hz-like 640x480 timing
//   (pixclock 39721, margins 48/16/33/10, sync 96/2), offsets 0.
// - Every instance has an apertures record; it holds one range only when
//   aperture_size is non-zero (a firmware instance with TFB_FIRMWARE is
//   replaced by a later frame buffer whose range overlaps).
#pragma once

#include <cstddef>
#include <cstdint>

struct fb_info;
struct fb_blit_caps;

// Option bits of tfb_options::flags.
enum : uint32_t {
    TFB_NO_CHECK_VAR = 1u << 0,  // no fb_check_var / fb_set_par: the core keeps the var
    TFB_GET_CAPS = 1u << 1,      // fb_get_caps answers tfb_options::caps
    TFB_TILEBLIT = 1u << 2,      // FBF_TILEBLIT with recording tile operations
    TFB_DEFIO = 1u << 3,         // deferred I/O with a recording deferred_io
    TFB_NO_BLANK = 1u << 4,      // no fb_blank slot
    TFB_FIRMWARE = 1u << 5,      // FBF_FIRMWARE (give it a range in aperture_base/aperture_size)
    TFB_NO_REGISTER = 1u << 6,   // tfb_create only allocates; the caller registers
    TFB_NO_PAN = 1u << 7,        // no fb_pan_display slot
    TFB_BACKLIGHT = 1u << 8,     // a backlight "tfbN_bl" (N = node) bound to it in bl_dev
};

struct tfb_options {
    uint32_t xres = 0, yres = 0;       // visible size (required)
    uint32_t bits_per_pixel = 0;       // 1, 2, 4, 8, 16, 24 or 32 (required)
    uint32_t xres_virtual = 0;         // 0: = xres
    uint32_t yres_virtual = 0;         // 0: = yres
    uint32_t mem_bytes = 0;            // memory size; 0: the initial virtual area, page-rounded
    uint32_t flags = 0;                // TFB_* bits
    int info_flags = 0;                // ORed into fb_info::flags (e.g. FBF_HW_YPAN, accel hints)
    uint16_t xpanstep = 0, ypanstep = 0, ywrapstep = 0;  // copied into fix
    int blank_result = 0;              // what fb_blank returns
    uint32_t tilemax = 0;              // fb_get_tilemax's answer; 0: 256
    unsigned long defio_delay = 0;     // deferred I/O delay in jiffies; 0: the core's default
    uint64_t aperture_base = 0, aperture_size = 0;  // owned range (size 0: none); base is also fix.smem_start
    uint32_t caps_x = 0, caps_y = 0, caps_len = 0, caps_flags = 0;  // TFB_GET_CAPS's fb_blit_caps
    const char *id = nullptr;          // fix.id; null: "tfb"
};

// Kinds of recorded calls.
enum tfb_op : uint32_t {
    TFB_OP_OPEN = 1,
    TFB_OP_RELEASE,
    TFB_OP_CHECK_VAR,      // a[0..3] = xres, yres, bits_per_pixel, rotate of the var asked; res = result
    TFB_OP_SET_PAR,        // a[0..2] = xres, yres, bits_per_pixel now in info->var
    TFB_OP_SETCOLREG,      // a[0..4] = regno, red, green, blue, transp
    TFB_OP_BLANK,          // a[0] = level; res = result
    TFB_OP_PAN,            // a[0..2] = xoffset, yoffset, vmode
    TFB_OP_FILLRECT,       // a[0..5] = dx, dy, width, height, color, rop
    TFB_OP_COPYAREA,       // a[0..5] = dx, dy, width, height, sx, sy
    TFB_OP_IMAGEBLIT,      // a[0..5] = dx, dy, width, height, fg_color, bg_color; a[6] = depth
    TFB_OP_GET_CAPS,
    TFB_OP_SETTILE,        // a[0..3] = width, height, depth, length; ptr = data
    TFB_OP_TILECOPY,       // a[0..5] = sx, sy, dx, dy, width, height
    TFB_OP_TILEFILL,       // a[0..7] = sx, sy, width, height, index, fg, bg, rop
    TFB_OP_TILEBLIT,       // a[0..6] = sx, sy, width, height, fg, bg, length; idx = first indices
    TFB_OP_TILECURSOR,     // a[0..5] = sx, sy, mode, shape, fg, bg
    TFB_OP_GET_TILEMAX,    // res = answer
    TFB_OP_FIRST_IO,
    TFB_OP_DEFERRED_IO,    // a[0] = number of listed pages; idx = their page indices, in list order
    TFB_OP_NR
};

constexpr unsigned TFB_CALL_ARGS = 8;
constexpr unsigned TFB_CALL_IDX = 16;  // indices kept per tile blit / deferred flush

struct tfb_call {
    tfb_op op;
    int res;                     // result the operation returned (0 for void ones)
    uint32_t a[TFB_CALL_ARGS];
    uint32_t idx[TFB_CALL_IDX];  // TFB_OP_TILEBLIT, TFB_OP_DEFERRED_IO
    const void *ptr;             // TFB_OP_SETTILE's data
};

extern "C" {
// Creates (and, without TFB_NO_REGISTER, registers) a test frame buffer.
// Returns the fb_info or an encoded error (-EINVAL for bad options,
// -ENOMEM, or register_framebuffer's error).  Sleeps.
struct fb_info *tfb_create(const struct tfb_options *opt);

// Unregisters the instance when it is registered (the core then frees it
// when its last open file closes), else frees it at once.  Returns
// unregister_framebuffer's error, 0 otherwise (on error the instance stays
// registered and alive).  An instance whose record is already gone (the
// core unregistered and freed a replaced firmware instance) is recognised
// and left alone: the call returns 0.  (Only a newer instance that
// happens to reuse the freed record's address would be mistaken for it.)
int tfb_destroy(struct fb_info *info);

// True when info is a tfb instance.
bool tfb_is_tfb(const struct fb_info *info);

// Copies up to max of the recorded calls, oldest first, into out and
// returns how many were copied.  Only the last TFB_RING calls are kept.
unsigned tfb_calls(struct fb_info *info, struct tfb_call *out, unsigned max);

// Number of calls of one kind since creation or the last tfb_clear_calls
// (counted even when the ring has overwritten them).
unsigned tfb_count(struct fb_info *info, enum tfb_op op);

// Forgets the recorded calls and counts.
void tfb_clear_calls(struct fb_info *info);

// Changes what fb_blank returns from now on.
void tfb_set_blank_result(struct fb_info *info, int result);

// The n-th instance the boot option registered (0-based), or null.
struct fb_info *tfb_boot_instance(unsigned n);
}

constexpr unsigned TFB_RING = 256;

// Boot option of the test image, one instance per occurrence or per ';'
// separated item:  tfb=WxHxBPP[,item]...
// items: "virt=WxH", "mem=BYTES", "ypan", "ywrap", "xpan", "tile",
// "defio", "caps", "nocheck", "noblank", "blankfail" (fb_blank -EIO),
// "backlight" (TFB_BACKLIGHT: /sys/class/backlight/tfbN_bl, max 255, and
// the frame buffer's bl_curve file has a backlight), "id=NAME".  Example: tfb=640x480x16 tfb=320x200x8,tile
// (In a cmake APPEND string write repeated "tfb=" options: cmake splits
// arguments at ';'.)
// Boot instances have fix.id "tfb" unless "id=" says otherwise; user tests
// find them in /proc/fb.
