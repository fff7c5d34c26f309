// The frame-buffer console's own records, shared with its drawing back ends.
//
// The console keeps one `display` per virtual console (font, scroll
// strategy, saved mode, rotation) in `fb_display`, and one `fbcon_ops` per
// frame buffer it draws on, hung on that frame buffer's `fbcon_par`.  The
// back ends (upright bit blitting, tiles, the three rotations) fill the
// seven operation slots at the head of `fbcon_ops`; the console calls
// nothing else of them.  Everything here is used under `console_lock`;
// drawing never sleeps (it can run from the kernel-log path with
// interrupts off), so back ends allocate scratch memory with GFP_ATOMIC_CTX.
#pragma once

#include <tovix/console_struct.h>
#include <tovix/fb.h>
#include <tovix/timer.h>
#include <tovix/types.h>

// Cursor requests handed to the back end's `cursor` slot; the values are
// the console core's own CM_DRAW/CM_ERASE plus a move.  CUR_OP_SOFTBACK
// makes the position relative to the software scrollback view.
#define CUR_OP_DRAW     1
#define CUR_OP_ERASE    2
#define CUR_OP_MOVE     3
#define CUR_OP_SOFTBACK 8

// How a console scrolls (`display.scrollmode`).
#define SCRL_BLIT       1 // copy the text area inside the visible screen
#define SCRL_PAN_BLIT   2 // pan down the virtual screen; copy at its end
#define SCRL_WRAP_BLIT  3 // pan with wrap-around
#define SCRL_REDRAW     4 // redraw the changed characters
#define SCRL_PAN_REDRAW 5 // pan; redraw at the end

// fbcon_ops.flags
#define FBCON_F_INITED      0x1 // the driver's fb_set_par ran for the console
#define FBCON_F_BLINK_TIMER 0x2 // the cursor blink timer is armed

// Rendering attributes a monochrome back end draws itself.
#define GLYPH_UNDERLINE 1
#define GLYPH_REVERSE   2
#define GLYPH_BOLD      4

// Logo states (`logo_shown`); a value of 0 or more is the console whose
// top rows the logo covers.
#define LOGO_CAN_SHOW (-1)
#define LOGO_DRAW     (-2)
#define LOGO_NEVER    (-3)

struct display {
    const u8 *fontdata;
    int userfont;            // fontdata is a user font with a header (refcounted)
    u16 scrollmode;
    s16 yscroll;             // hardware scroll position in text rows
    int vrows;               // text rows in the virtual screen
    int cursor_shape;        // cursor type the cached mask was built for
    int con_rotate;          // rotation asked for this console, 0..3
    u32 xres_virtual;
    u32 yres_virtual;
    u32 height;
    u32 width;
    u32 bits_per_pixel;
    u32 grayscale;
    u32 nonstd;
    u32 accel_flags;
    u32 rotate;
    struct fb_bitfield red;
    struct fb_bitfield green;
    struct fb_bitfield blue;
    struct fb_bitfield transp;
    const struct fb_videomode *mode;
};

struct fbcon_ops {
    // Rows are physical rows (already offset by the panning position);
    // coordinates are character cells.
    void (*bmove)(struct vc_data *vc, struct fb_info *info, int sy, int sx,
                  int dy, int dx, int height, int width);
    void (*clear)(struct vc_data *vc, struct fb_info *info, int sy, int sx,
                  int height, int width);
    void (*putcs)(struct vc_data *vc, struct fb_info *info, const unsigned short *s,
                  int count, int yy, int xx, int fg, int bg);
    void (*clear_margins)(struct vc_data *vc, struct fb_info *info, int bottom_only);
    void (*cursor)(struct vc_data *vc, struct fb_info *info, int mode,
                   int softback_lines, int fg, int bg);
    int (*update_start)(struct fb_info *info);
    int (*rotate_font)(struct fb_info *info, struct vc_data *vc);
    struct fb_var_screeninfo var;   // the console's copy; update_start pans to it
    struct timer_list cursor_timer;
    struct fb_cursor cursor_state;  // last cursor handed to the driver
    struct display *p;              // display of the console being drawn
    int currcon;                    // foreground console, -1 before the first switch
    int cursor_flash;               // 0 while the cursor must stay erased
    int cursor_reset;               // 1: resend every cursor property
    int blank_state;
    int graphics;                   // 1 while the console must not touch the screen
    int save_graphics;
    int flags;                      // FBCON_F_*
    int rotate;                     // rotation in effect
    int cur_rotate;                 // rotation of the cached rotated font, -1 none
    char *cursor_data;
    u8 *fontbuffer;
    const u8 *fontdata;             // the font fontbuffer was rotated from
    u8 *cursor_src;
    u32 cursor_size;
    u32 fd_size;
};

extern "C" {

extern struct display fb_display[MAX_NR_CONSOLES];

// Foreground (is_fg non-zero) or background colour index of cell c on
// info, at the frame buffer's colour depth; both 0 while blanked.
int get_color(struct vc_data *vc, struct fb_info *info, u16 c, int is_fg);

// Back-end installers (each writes the operation slots of ops).
void fbcon_set_bitops(struct fbcon_ops *ops);
void fbcon_set_tileops(struct vc_data *vc, struct fb_info *info);
void fbcon_set_rotate(struct fbcon_ops *ops);
void fbcon_rotate_cw(struct fbcon_ops *ops);
void fbcon_rotate_ud(struct fbcon_ops *ops);
void fbcon_rotate_ccw(struct fbcon_ops *ops);
// Rotates the console's font into ops->fontbuffer; 0 or -ENOMEM.
int fbcon_rotate_font(struct fb_info *info, struct vc_data *vc);

} // extern "C"

// ---- User fonts: four int words precede the glyph data.
static inline int &fbcon_font_sum(const u8 *fd) { return ((int *)fd)[-4]; }
static inline int &fbcon_font_charcount(const u8 *fd) { return ((int *)fd)[-3]; }
static inline int &fbcon_font_size(const u8 *fd) { return ((int *)fd)[-2]; }
static inline int &fbcon_font_refcount(const u8 *fd) { return ((int *)fd)[-1]; }
constexpr unsigned FBCON_FONT_EXTRA_WORDS = 4;

// Glyphs in the console's font: the header's count for a user font, else 256.
static inline int fbcon_charcount(const struct display *p)
{
    return (p->userfont && p->fontdata) ? fbcon_font_charcount(p->fontdata) : 256;
}

static inline struct fbcon_ops *fbcon_ops_of(struct fb_info *info)
{
    return static_cast<struct fbcon_ops *>(info->fbcon_par);
}

// ---- Cell attribute helpers (s: the shift, 1 with a 512-glyph font).
static inline int attr_fgcol(int shift, u16 c) { return (c >> (8 + shift)) & 0x0f; }
static inline int attr_bgcol(int shift, u16 c) { return (c >> (12 + shift)) & 0x0f; }
static inline int attr_bold(int shift, u16 c) { return c & (0x200 << shift); }
static inline int attr_reverse(u16 c) { return c & 0x800; }
static inline int attr_underline(u16 c) { return c & 0x400; }
static inline int attr_blink(int shift, u16 c) { return c & (0x8000 << shift); }

// Largest channel of a monochrome frame buffer as a colour value.
static inline int mono_col(const struct fb_info *info)
{
    u32 max_len = info->var.green.length;
    if (info->var.red.length > max_len)
        max_len = info->var.red.length;
    if (info->var.blue.length > max_len)
        max_len = info->var.blue.length;
    return (~(0xfff << max_len)) & 0xff;
}

// Colour of the erase character used for clearing: shift 12 (13 with a
// 512-glyph font) for the background, 8 (9) for the foreground.
static inline int attr_col_ec(int shift, struct vc_data *vc, struct fb_info *info, int is_fg)
{
    if (!vc)
        return 0;
    if (vc->vc_can_do_color)
        return (vc->vc_video_erase_char >> shift) & 0x0f;
    if (!info)
        return 0;
    int col = mono_col(info);
    bool white_is_zero = info->fix.visual == FB_VISUAL_MONO01;
    int fg, bg;
    if (attr_reverse(vc->vc_video_erase_char)) {
        fg = white_is_zero ? col : 0;
        bg = white_is_zero ? 0 : col;
    } else {
        fg = white_is_zero ? 0 : col;
        bg = white_is_zero ? col : 0;
    }
    return is_fg ? fg : bg;
}

static inline int attr_fgcol_ec(int shift, struct vc_data *vc, struct fb_info *info)
{
    return attr_col_ec(shift, vc, info, 1);
}
static inline int attr_bgcol_ec(int shift, struct vc_data *vc, struct fb_info *info)
{
    return attr_col_ec(shift, vc, info, 0);
}

// Rendering attributes of cell c on a monochrome frame buffer, else 0.
static inline int get_attribute(struct fb_info *info, u16 c)
{
    int attribute = 0;
    if (fb_get_color_depth(&info->var, &info->fix) == 1) {
        if (attr_underline(c))
            attribute |= GLYPH_UNDERLINE;
        if (attr_reverse(c))
            attribute |= GLYPH_REVERSE;
        if (attr_bold(0, c))
            attribute |= GLYPH_BOLD;
    }
    return attribute;
}

// Physical row of text row ypos under the panning position.
static inline int real_y(const struct display *p, int ypos)
{
    int rows = p->vrows;
    ypos += p->yscroll;
    return ypos < rows ? ypos : ypos - rows;
}

// Glyph size of a console's font in pixels.
static inline unsigned fbcon_glyph_pitch(const struct vc_data *vc)
{
    return (vc->vc_font.width + 7) / 8;
}
static inline unsigned fbcon_glyph_size(const struct vc_data *vc)
{
    return fbcon_glyph_pitch(vc) * vc->vc_font.height;
}
