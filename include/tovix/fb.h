// The frame buffer subsystem's records and the core's interface.
//
// A driver allocates an `fb_info` with `framebuffer_alloc`, fills `var`,
// `fix`, `fbops`, `screen_base` (and `apertures` for a firmware screen),
// and calls `register_framebuffer`; the core gives it /dev/fbN, the class
// device fbN in "graphics" and a line in /proc/fb, and announces every
// change of mode, panning, blanking and suspend state on the frame buffer
// notifier chain.
//
// Locks, outer first: `registration_lock` (the table), `console_lock`,
// the frame buffer's `lock`.  `mm_lock` is taken alone.  `fb_set_var`,
// `fb_pan_display` and `fb_blank` expect `console_lock`; their ioctl paths
// also hold `lock`.  A frame buffer whose `fbops` is null is dead:
// `lock_fb_info` then answers 0 and the caller fails with -ENODEV.
//
// Callers include only this header: it ends by including the mode
// database, drawing and deferred I/O interfaces.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/atomic.h>
#include <tovix/workqueue.h>
#include <tovix/notifier.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/fb.h>

struct device;
struct class_;
struct backlight_device;
struct vm_area_struct;
struct file;
struct inode;
struct module;
struct fb_info;

// Number of slots of the registered table (and of /dev/fbN minors used).
constexpr int FB_MAX = 32;
// Character major of /dev/fbN.
constexpr int FB_MAJOR = 29;
// Levels of the brightness curve.
constexpr int FB_BACKLIGHT_LEVELS = 128;

// `flags` of `fb_info`.
constexpr int FBF_MODULE = 0x1;          // the driver is a loadable module
constexpr int FBF_HW_DISABLED = 0x2;     // acceleration switched off
constexpr int FBF_VIRTUAL = 0x4;         // memory is ordinary memory, not device memory
constexpr int FBF_PARTIAL_PAN = 0x40;    // panning part of the screen is acceptable
constexpr int FBF_READS_FAST = 0x80;     // reading the frame buffer is fast
constexpr int FBF_HW_COPYAREA = 0x100;
constexpr int FBF_HW_IMAGEBLIT = 0x400;
constexpr int FBF_HW_YPAN = 0x2000;
constexpr int FBF_HW_YWRAP = 0x4000;
constexpr int FBF_USER_EVENT = 0x10000;  // the current change comes from user space
constexpr int FBF_TILEBLIT = 0x20000;    // the driver draws tiles (`tileops`)
constexpr int FBF_ALWAYS_SETPAR = 0x40000;
constexpr int FBF_FIRMWARE = 0x80000;    // set up by firmware; replaced by an overlapping driver
constexpr int FBF_FOREIGN_ENDIAN = 0x100000; // refused
constexpr int FBF_FORCE_OUTPUT = 0x200000;   // the console may write during a panic

// `state` of `fb_info`.
constexpr u32 FBINFO_STATE_RUNNING = 0;
constexpr u32 FBINFO_STATE_SUSPENDED = 1;

// Notifier events; `fb_event.data` per event is listed with each.
constexpr unsigned long FB_EV_MODE_CHANGE = 1;        // new fb_videomode *
constexpr unsigned long FB_EV_SUSPEND = 2;            // none
constexpr unsigned long FB_EV_RESUME = 3;             // none
constexpr unsigned long FB_EV_MODE_DELETE = 4;        // fb_videomode *; non-zero vetoes
constexpr unsigned long FB_EV_REGISTERED = 5;         // none
constexpr unsigned long FB_EV_UNREGISTERED = 6;       // none
constexpr unsigned long FB_EV_GET_CONSOLE_MAP = 7;    // fb_con2fbmap *, listener fills framebuffer
constexpr unsigned long FB_EV_SET_CONSOLE_MAP = 8;    // fb_con2fbmap *; result to the caller
constexpr unsigned long FB_EV_BLANK = 9;              // int * blank level
constexpr unsigned long FB_EV_NEW_MODELIST = 10;      // none
constexpr unsigned long FB_EV_MODE_CHANGE_ALL = 11;   // new fb_videomode *
constexpr unsigned long FB_EV_CONBLANK = 12;          // int * blank level
constexpr unsigned long FB_EV_GET_REQ = 13;           // fb_blit_caps * the listeners need
constexpr unsigned long FB_EV_UNBIND = 14;            // none; non-zero refuses unregistration
constexpr unsigned long FB_EV_REMAP_ALL_CONSOLE = 15; // none
constexpr unsigned long FB_EV_EARLY_BLANK = 16;       // int * blank level
constexpr unsigned long FB_EV_EARLY_BLANK_REVERT = 17; // int * blank level

// `flags` of `fb_pixmap`.
constexpr u32 FB_PIXMAP_DEFAULT = 0x1; // allocated by the core
constexpr u32 FB_PIXMAP_IO = 0x4;      // lies in I/O memory
constexpr u32 FB_PIXMAP_SYNC = 0x100;  // call fb_sync before reuse

// `set` bits of `fb_cursor`.
constexpr u16 CURSET_IMAGE = 0x01;
constexpr u16 CURSET_POS = 0x02;
constexpr u16 CURSET_HOT = 0x04;
constexpr u16 CURSET_CMAP = 0x08;
constexpr u16 CURSET_SHAPE = 0x10;
constexpr u16 CURSET_SIZE = 0x20;

// Raster operations of the drawing records.
constexpr u32 ROP_COPY = 0;
constexpr u32 ROP_XOR = 1;

// Tile cursor shapes.
constexpr u32 TILECUR_NONE = 0;
constexpr u32 TILECUR_UNDERLINE = 1;
constexpr u32 TILECUR_LOWER_THIRD = 2;
constexpr u32 TILECUR_LOWER_HALF = 3;
constexpr u32 TILECUR_TWO_THIRDS = 4;
constexpr u32 TILECUR_BLOCK = 5;

extern "C" {

// A run of consecutive palette registers, 16-bit intensities.
struct fb_cmap {
    u32 start;
    u32 len;
    u16 *red;
    u16 *green;
    u16 *blue;
    u16 *transp; // may be null
};

// Drawing records (coordinates in pixels).
struct fb_fillrect {
    u32 dx;
    u32 dy;
    u32 width;
    u32 height;
    u32 color;
    u32 rop;
};

struct fb_copyarea {
    u32 dx;
    u32 dy;
    u32 width;
    u32 height;
    u32 sx;
    u32 sy;
};

struct fb_image {
    u32 dx;
    u32 dy;
    u32 width;
    u32 height;
    u32 fg_color;
    u32 bg_color;
    u8 depth;
    const char *data;
    struct fb_cmap cmap;
};

struct fbcurpos {
    u16 x;
    u16 y;
};

struct fb_cursor {
    u16 set;
    u16 enable;
    u16 rop;
    const char *mask;
    struct fbcurpos hot;
    struct fb_image image;
};

static_assert(sizeof(void *) != 4 || sizeof(struct fb_cursor) == 72);

// Tile records (coordinates and sizes in character cells).
struct fb_tilemap {
    u32 width; // glyph size in pixels
    u32 height;
    u32 depth;
    u32 length; // number of glyphs
    const u8 *data;
};

struct fb_tilearea {
    u32 sx;
    u32 sy;
    u32 dx;
    u32 dy;
    u32 width;
    u32 height;
};

struct fb_tilerect {
    u32 sx;
    u32 sy;
    u32 width;
    u32 height;
    u32 index;
    u32 fg;
    u32 bg;
    u32 rop;
};

struct fb_tileblit {
    u32 sx;
    u32 sy;
    u32 width;
    u32 height;
    u32 fg;
    u32 bg;
    u32 length;
    u32 *indices;
};

struct fb_tilecursor {
    u32 sx;
    u32 sy;
    u32 mode; // 0 hide, 1 show
    u32 shape;
    u32 fg;
    u32 bg;
};

struct fb_tile_ops {
    void (*fb_settile)(struct fb_info *info, struct fb_tilemap *map);
    void (*fb_tilecopy)(struct fb_info *info, struct fb_tilearea *area);
    void (*fb_tilefill)(struct fb_info *info, struct fb_tilerect *rect);
    void (*fb_tileblit)(struct fb_info *info, struct fb_tileblit *blit);
    void (*fb_tilecursor)(struct fb_info *info, struct fb_tilecursor *cursor);
    int (*fb_get_tilemax)(struct fb_info *info);
};

// Scratch buffer for image and glyph blits (and the console's cursor).
struct fb_pixmap {
    u8 *addr;
    u32 size;
    u32 offset;
    u32 buf_align;
    u32 scan_align;
    u32 access_align;
    u32 flags;  // FB_PIXMAP_*
    u32 blit_x; // bit n-1: glyph width n supported
    u32 blit_y;
    void (*writeio)(struct fb_info *info, void *dst, void *src, unsigned int size);
    void (*readio)(struct fb_info *info, void *dst, void *src, unsigned int size);
};

// What the listeners (and the driver) need of glyph sizes and counts.
struct fb_blit_caps {
    u32 x;
    u32 y;
    u32 len;
    u32 flags;
};

// Physical ranges owned by a frame buffer; allocated with kzalloc, freed
// by `framebuffer_release`.
struct aperture {
    u64 base;
    u64 size;
};

struct apertures_struct {
    unsigned int count;
    struct aperture ranges[];
};

// Monitor description (thousandths for the chromaticity).
struct fb_chroma {
    u32 redx;
    u32 greenx;
    u32 bluex;
    u32 whitex;
    u32 redy;
    u32 greeny;
    u32 bluey;
    u32 whitey;
};

struct fb_monspecs {
    struct fb_chroma chroma;
    struct fb_videomode *modedb; // owned; freed with fb_destroy_modedb
    u8 manufacturer[4];
    u8 monitor[14];
    u8 serial_no[14];
    u8 ascii[14];
    u32 modedb_len;
    u32 model;
    u32 serial;
    u32 year;
    u32 week;
    u32 hfmin; // Hz
    u32 hfmax;
    u32 dclkmin; // Hz
    u32 dclkmax;
    u16 input;
    u16 dpms;
    u16 signal;
    u16 vfmin; // Hz
    u16 vfmax;
    u16 gamma; // hundredths
    u16 gtf;
    u16 misc;
    u8 version;
    u8 revision;
    u8 max_x; // cm
    u8 max_y;
};

// One node of a frame buffer's mode list (new nodes go to the front).
struct fb_modelist {
    struct list_head list;
    struct fb_videomode mode;
};

// Supplied by a driver that sends pages of ordinary memory to its display.
struct fb_deferred_io {
    unsigned long delay; // jiffies; 0 becomes 250
    struct mutex lock;   // over pagelist
    struct list_head pagelist;
    void (*first_io)(struct fb_info *info);
    void (*deferred_io)(struct fb_info *info, struct list_head *pagelist);
};

// Payload of every notifier event.
struct fb_event {
    struct fb_info *info;
    void *data;
};

struct fb_ops {
    struct module *owner;
    int (*fb_open)(struct fb_info *info, int user);
    int (*fb_release)(struct fb_info *info, int user);
    ssize_t (*fb_read)(struct fb_info *info, char __user *buf, size_t count, loff_t *ppos);
    ssize_t (*fb_write)(struct fb_info *info, const char __user *buf, size_t count, loff_t *ppos);
    int (*fb_check_var)(struct fb_var_screeninfo *var, struct fb_info *info);
    int (*fb_set_par)(struct fb_info *info);
    int (*fb_setcolreg)(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                        struct fb_info *info);
    int (*fb_setcmap)(struct fb_cmap *cmap, struct fb_info *info);
    int (*fb_blank)(int blank, struct fb_info *info);
    int (*fb_pan_display)(struct fb_var_screeninfo *var, struct fb_info *info);
    void (*fb_fillrect)(struct fb_info *info, const struct fb_fillrect *rect);
    void (*fb_copyarea)(struct fb_info *info, const struct fb_copyarea *area);
    void (*fb_imageblit)(struct fb_info *info, const struct fb_image *image);
    int (*fb_cursor)(struct fb_info *info, struct fb_cursor *cursor);
    void (*fb_rotate)(struct fb_info *info, int angle);
    int (*fb_sync)(struct fb_info *info);
    int (*fb_ioctl)(struct fb_info *info, unsigned int cmd, unsigned long arg);
    int (*fb_compat_ioctl)(struct fb_info *info, unsigned cmd, unsigned long arg);
    int (*fb_mmap)(struct fb_info *info, struct vm_area_struct *vma);
    void (*fb_get_caps)(struct fb_info *info, struct fb_blit_caps *caps, struct fb_var_screeninfo *var);
    void (*fb_destroy)(struct fb_info *info);
    int (*fb_debug_enter)(struct fb_info *info);
    int (*fb_debug_leave)(struct fb_info *info);
};

struct fb_info {
    atomic_t count; // 1 for the registration, 1 per open file and lookup
    int node;       // slot = minor of /dev/fbN
    int flags;      // FBF_*
    struct mutex lock;
    struct mutex mm_lock;
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    struct fb_monspecs monspecs;
    struct work_struct queue; // the console's cursor work
    struct fb_pixmap pixmap;
    struct fb_pixmap sprite;
    struct fb_cmap cmap;
    struct list_head modelist; // of fb_modelist
    struct fb_videomode *mode; // last chosen through the "mode" file
    struct backlight_device *bl_dev;
    struct mutex bl_curve_mutex;
    u8 bl_curve[FB_BACKLIGHT_LEVELS];
    struct delayed_work deferred_work;
    struct fb_deferred_io *fbdefio;
    struct fb_ops *fbops;
    struct device *device; // parent, may be null
    struct device *dev;    // the class device fbN, may be null
    int class_flag;        // bit 0: the attribute files exist
    struct fb_tile_ops *tileops;
    char *screen_base;
    unsigned long screen_size; // 0: fix.smem_len
    void *pseudo_palette;
    u32 state; // FBINFO_STATE_*
    void *fbcon_par;
    void *par;
    struct apertures_struct *apertures;
    bool skip_vt_switch;
};

// Registered table and its count (under `registration_lock`).
extern struct fb_info *registered_fb[FB_MAX];
extern int num_registered_fb;
extern struct class_ *fb_class;
// Global mode string of "video=" without a driver name; null if none.
extern char *fb_mode_option;

// Notifier chain.
int fb_register_client(struct notifier_block *nb);
int fb_unregister_client(struct notifier_block *nb);
int fb_notifier_call_chain(unsigned long val, void *v);

// Registration.
int register_framebuffer(struct fb_info *info);
int unregister_framebuffer(struct fb_info *info);
int unlink_framebuffer(struct fb_info *info);
int remove_conflicting_framebuffers(struct apertures_struct *a, const char *name, bool primary);

// 1 with `info->lock` held, or 0 (lock released) for a dead frame buffer.
int lock_fb_info(struct fb_info *info);
void unlock_fb_info(struct fb_info *info);

// Mode, panning, blanking and suspend state; callers hold console_lock.
int fb_set_var(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_pan_display(struct fb_info *info, struct fb_var_screeninfo *var);
int fb_blank(struct fb_info *info, int blank);
void fb_set_suspend(struct fb_info *info, int state);
int fb_new_modelist(struct fb_info *info);

// Boot options: 1 when the named driver is to stay off.
int fb_get_options(const char *name, char **option);
int fb_is_primary_device(struct fb_info *info);

// Helpers of the drawing back ends.
int fb_get_color_depth(struct fb_var_screeninfo *var, struct fb_fix_screeninfo *fix);
void fb_pad_aligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 s_pitch, u32 height);
void fb_pad_unaligned_buffer(u8 *dst, u32 d_pitch, u8 *src, u32 idx, u32 height, u32 shift_high,
                             u32 shift_low, u32 mod);
u8 *fb_get_buffer_offset(struct fb_info *info, struct fb_pixmap *buf, u32 size);

// There is no boot logo: both answer 0.
int fb_prepare_logo(struct fb_info *info, int rotate);
int fb_show_logo(struct fb_info *info, int rotate);

// Allocation and the class device's attribute files.
struct fb_info *framebuffer_alloc(size_t size, struct device *parent);
void framebuffer_release(struct fb_info *info);
void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max);
int fb_init_device(struct fb_info *fb_info);
void fb_cleanup_device(struct fb_info *head);

// Colour maps.
int fb_alloc_cmap(struct fb_cmap *cmap, int len, int transp);
int fb_alloc_cmap_gfp(struct fb_cmap *cmap, int len, int transp, gfp_t flags);
void fb_dealloc_cmap(struct fb_cmap *cmap);
const struct fb_cmap *fb_default_cmap(int len);
int fb_copy_cmap(const struct fb_cmap *from, struct fb_cmap *to);
int fb_cmap_to_user(const struct fb_cmap *from, struct fb_cmap_user *to);
int fb_set_cmap(struct fb_cmap *cmap, struct fb_info *info);
int fb_set_user_cmap(struct fb_cmap_user *cmap, struct fb_info *info);
void fb_invert_cmaps(void);

} // extern "C"

#include <tovix/fb_modes.h>
#include <tovix/fb_draw.h>
#include <tovix/fb_defio.h>
