// State and helpers the frame-buffer console's own files share; nothing
// outside drivers/video/console includes this.  All of it is guarded by
// console_lock.
#pragma once

#include "fbcon.h"
#include "fbcon_softback.h"

#include <tovix/fbcon.h>

extern "C" {

// ---- the map and the console range
extern signed char con2fb_map[MAX_NR_CONSOLES];
extern signed char con2fb_map_boot[MAX_NR_CONSOLES];
extern int first_fb_vc, last_fb_vc;
extern int fbcon_is_default;
extern int info_idx;
extern int primary_device;
extern int map_override;
// ---- boot option and state
extern char fontname[40];
extern int initial_rotation;
extern int fbcon_cursor_noblink;
extern int logo_shown, logo_lines;
extern int fbcon_has_exited;
extern int fbcon_has_console_bind;
extern struct device *fbcon_device;
extern int fbcon_has_sysfs;
extern u16 palette_red[16], palette_green[16], palette_blue[16];
extern struct fb_cmap palette_cmap;
// ---- hardware scrollback (the panned window's rows above the view)
extern int scrollback_phys_max;
extern int scrollback_max;
extern int scrollback_current;

// The boot option's handler ("fbcon=..."); also reached by the tests.
int fb_console_setup(char *this_opt);

// ---- core (fbcon.cpp)
int fbcon_is_inactive(struct vc_data *vc, struct fb_info *info);
void set_blitting_type(struct vc_data *vc, struct fb_info *info);
int var_to_display(struct display *disp, struct fb_var_screeninfo *var, struct fb_info *info);
void display_to_var(struct fb_var_screeninfo *var, struct display *disp);
void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc);
int do_fbcon_takeover(int show_logo);
void fbcon_modechanged(struct fb_info *info);
void fbcon_set_all_vcs(struct fb_info *info);
int fbcon_rotate(struct fb_info *info, u32 rotate);
void fbcon_rotate_all(struct fb_info *info, u32 rotate);

// ---- maps and events (fbcon_map.cpp)
int set_con2fb_map(int unit, int newidx, int user);
void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit);
int fbcon_event_notify(struct notifier_block *self, unsigned long action, void *data);
extern struct notifier_block fbcon_event_notifier;
// Frees the record hung on info and everything it points to.
void fbcon_free_ops(struct fb_info *info);
// Opens info for console use (module reference, fb_open, a fresh
// fbcon_ops); 0, -ENODEV or -ENOMEM.
int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx);

// ---- scrolling (fbcon_scroll.cpp)
void fbcon_clear(struct vc_data *vc, int sy, int sx, int height, int width);
void fbcon_putc(struct vc_data *vc, int c, int ypos, int xpos);
void fbcon_putcs(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
int fbcon_scroll(struct vc_data *vc, int t, int b, int dir, int count);
void fbcon_bmove(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
int fbcon_scrolldelta(struct vc_data *vc, int lines);
int fbcon_set_origin(struct vc_data *vc);
void fbcon_invert_region(struct vc_data *vc, u16 *p, int count);
u16 *fbcon_screen_pos(struct vc_data *vc, int offset);
unsigned long fbcon_getxy(struct vc_data *vc, unsigned long pos, int *px, int *py);
void fbcon_clear_margins(struct vc_data *vc, int bottom_only);
void fbcon_update_softback(struct vc_data *vc);
void fbcon_redraw_softback(struct vc_data *vc, struct display *p, long delta);
// Allocates or frees the ring to match fbcon_softback_size; 0 or -ENOMEM.
int fbcon_softback_alloc(void);
void fbcon_softback_free(void);

// ---- cursor, colours, fonts, logo (fbcon_cursor.cpp)
void fbcon_cursor(struct vc_data *vc, int mode);
int fbcon_blank(struct vc_data *vc, int blank, int mode_switch);
int fbcon_set_font(struct vc_data *vc, struct console_font *font, unsigned int flags);
int fbcon_get_font(struct vc_data *vc, struct console_font *font);
int fbcon_set_def_font(struct vc_data *vc, struct console_font *font, char *name);
int fbcon_copy_font(struct vc_data *vc, int con);
void fbcon_set_palette(struct vc_data *vc, const unsigned char *table);
int fbcon_do_set_palette(struct vc_data *vc, const unsigned char *table);
int fbcon_debug_enter(struct vc_data *vc);
int fbcon_debug_leave(struct vc_data *vc);
void fbcon_add_cursor_timer(struct fb_info *info);
void fbcon_del_cursor_timer(struct fb_info *info);
void fb_flashcursor(struct work_struct *work);
void fbcon_prepare_logo(struct vc_data *vc, struct fb_info *info, int cols, int rows,
                        int new_cols, int new_rows);
void fbcon_free_font(struct display *p, bool freefont);
// The default font for info (by fontname if set and known).
const struct font_desc *fbcon_pick_font(struct fb_info *info);

} // extern "C"

// The frame buffer console n is mapped to, or null.
static inline struct fb_info *fbcon_info_of(int n)
{
    if (n < 0 || n >= MAX_NR_CONSOLES)
        return nullptr;
    int idx = con2fb_map[n];
    return idx < 0 || idx >= FB_MAX ? nullptr : registered_fb[idx];
}

// Console n's record when it exists.
static inline struct vc_data *fbcon_vc(int n) { return vc_cons[n].d; }

// Columns and rows of info's visible area for a console of glyph size
// fw x fh, swapped by rotation 1 and 3.
static inline void fbcon_swapped_size(const struct fb_info *info, int rotate, unsigned fw,
                                      unsigned fh, unsigned *cols, unsigned *rows)
{
    bool side = rotate == FB_ROTATE_CW || rotate == FB_ROTATE_CCW;
    unsigned x = side ? info->var.yres : info->var.xres;
    unsigned y = side ? info->var.xres : info->var.yres;
    *cols = fw ? x / fw : 0;
    *rows = fh ? y / fh : 0;
}

static inline void fbcon_swapped_var_size(const struct fb_var_screeninfo *var, int rotate, unsigned fw,
                                          unsigned fh, unsigned *cols, unsigned *rows)
{
    bool side = rotate == FB_ROTATE_CW || rotate == FB_ROTATE_CCW;
    unsigned x = side ? var->yres : var->xres;
    unsigned y = side ? var->xres : var->yres;
    *cols = fw ? x / fw : 0;
    *rows = fh ? y / fh : 0;
}
