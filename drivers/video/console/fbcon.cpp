// The frame-buffer console: the console display driver `fb_con` that
// draws the virtual consoles on registered frame buffers.
//
// This file owns the driver's global state, its start-up, console
// creation and release, the console switch, resizing and mode changes,
// the "fbcon=" boot option and the attribute files of the class device
// "fbcon".  Scrolling lives in fbcon_scroll.cpp, the map and the frame
// buffer events in fbcon_map.cpp, the cursor, colours, fonts and logo in
// fbcon_cursor.cpp; drawing goes only through the back end installed in
// the frame buffer's `fbcon_ops`.  Every entry point runs under
// console_lock (the console core, the frame-buffer core or the attribute
// handlers take it).
#include "fbcon_private.h"

#include <tovix/console.h>
#include <tovix/consolemap.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/font.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/kd.h>

extern "C" {

struct display fb_display[MAX_NR_CONSOLES];

signed char con2fb_map[MAX_NR_CONSOLES];
signed char con2fb_map_boot[MAX_NR_CONSOLES];
int first_fb_vc = 0;
int last_fb_vc = MAX_NR_CONSOLES - 1;
int fbcon_is_default = 1;
int info_idx = -1;
int primary_device = -1;
int map_override;
char fontname[40];
int initial_rotation;
int fbcon_cursor_noblink;
int logo_shown = LOGO_CAN_SHOW;
int logo_lines;
int fbcon_has_exited;
int fbcon_has_console_bind;
struct device *fbcon_device;
int fbcon_has_sysfs;
u16 palette_red[16], palette_green[16], palette_blue[16];
struct fb_cmap palette_cmap = {0, 16, palette_red, palette_green, palette_blue, nullptr};

} // extern "C"

namespace {

const char *const FBCON_DESC = "frame buffer device";

struct fbcon_ops *ops_of(struct fb_info *info) { return info ? fbcon_ops_of(info) : nullptr; }

// The rotation a console gets on info: tile drivers are never rotated.
int console_rotation(struct fb_info *info, const struct display *p)
{
    if (info->flags & FBF_TILEBLIT)
        return 0;
    return p->con_rotate < 4 ? p->con_rotate : 0;
}

// After a rotated font could not be built: draw upright.
void select_upright(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    ops->rotate = FB_ROTATE_UR;
    if (info->flags & FBF_TILEBLIT)
        fbcon_set_tileops(vc, info);
    else
        fbcon_set_bitops(ops);
}

void rotate_font_or_upright(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (ops->rotate_font && ops->rotate_font(info, vc))
        select_upright(vc, info);
}

void set_color_masks(struct vc_data *vc, struct fb_info *info, int charcount)
{
    vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (charcount == 256) {
        vc->vc_hi_font_mask = 0;
    } else {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color)
            vc->vc_complement_mask <<= 1;
    }
}

// Gives vc the default font for info (by the boot option's name when it
// names a known font).
void set_default_font(struct vc_data *vc, struct display *p, struct fb_info *info)
{
    const struct font_desc *font = fbcon_pick_font(info);
    if (!font)
        return;
    vc->vc_font.width = font->width;
    vc->vc_font.height = font->height;
    vc->vc_font.data = static_cast<unsigned char *>(const_cast<void *>(font->data));
    vc->vc_font.charcount = 256;
    p->fontdata = static_cast<const u8 *>(font->data);
    p->userfont = 0;
}

void call_set_par_once(struct fb_info *info, struct fbcon_ops *ops, const char *who)
{
    if (info->fbops->fb_set_par && !(ops->flags & FBCON_F_INITED)) {
        int ret = info->fbops->fb_set_par(info);
        if (ret)
            printk(KERN_ERR "%s: detected unhandled fb_set_par error, error code %d\n", who, ret);
    }
    ops->flags |= FBCON_F_INITED;
}

// ---- the consw slots of this file

const char *fbcon_startup(void)
{
    struct vc_data *vc = vc_cons[fg_console].d;

    if (!num_registered_fb || info_idx == -1)
        return FBCON_DESC;
    struct fb_info *info = registered_fb[info_idx];
    if (!info)
        return nullptr;
    struct module *owner = info->fbops->owner;
    if (!try_module_get(owner))
        return nullptr;
    if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
        module_put(owner);
        return nullptr;
    }
    auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL_CTX));
    if (!ops) {
        module_put(owner);
        return nullptr;
    }
    ops->currcon = -1;
    ops->graphics = 1;
    ops->cur_rotate = -1;
    info->fbcon_par = ops;
    if (!vc)
        return FBCON_DESC;
    struct display *p = &fb_display[fg_console];
    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);

    if (info->fix.type != FB_TYPE_TEXT) {
        fbcon_softback_alloc();
        if (softback_buf)
            fbcon_softback_reset();
    }

    if (!p->fontdata && !vc->vc_font.data)
        set_default_font(vc, p, info);
    else
        p->fontdata = vc->vc_font.data;

    unsigned cols, rows;
    fbcon_swapped_size(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
    // The console core keeps the old size for a zero; the guard in
    // fbcon_is_inactive keeps such a console off the screen.
    vc_resize(vc, cols, rows);
    fbcon_add_cursor_timer(info);
    fbcon_has_exited = 0;
    return FBCON_DESC;
}

void fbcon_init(struct vc_data *vc, int init)
{
    int idx = con2fb_map[vc->vc_num];
    if (info_idx == -1 || idx == -1 || !registered_fb[idx])
        return;
    struct fb_info *info = registered_fb[idx];
    struct display *p = &fb_display[vc->vc_num];
    struct vc_data **default_mode = vc->vc_display_fg;
    struct vc_data *svc = *default_mode;
    struct display *t = svc ? &fb_display[svc->vc_num] : p;

    bool logo = con_is_visible(vc) && logo_shown != LOGO_NEVER && info->fix.type != FB_TYPE_TEXT;

    if (var_to_display(p, &info->var, info))
        return;
    if (!info->fbcon_par && con2fb_acquire_newinfo(vc, info, vc->vc_num, -1))
        return;
    struct fbcon_ops *ops = fbcon_ops_of(info);

    if (!p->fontdata) {
        if (svc && t->fontdata) {
            vc->vc_font.data = svc->vc_font.data;
            vc->vc_font.width = svc->vc_font.width;
            vc->vc_font.height = svc->vc_font.height;
            p->fontdata = t->fontdata;
            p->userfont = t->userfont;
            if (p->userfont)
                fbcon_font_refcount(p->fontdata)++;
        } else {
            set_default_font(vc, p, info);
        }
    }
    int charcount = fbcon_charcount(p);
    vc->vc_font.charcount = charcount;
    vc->vc_panic_force_write = !!(info->flags & FBF_FORCE_OUTPUT);
    set_color_masks(vc, info, charcount);

    if (svc && !*svc->vc_uni_pagedir_loc)
        con_set_default_unimap(svc);
    if (svc && !*vc->vc_uni_pagedir_loc)
        con_copy_unimap(vc, svc);

    p->con_rotate = initial_rotation;
    set_blitting_type(vc, info);

    int cols = vc->vc_cols, rows = vc->vc_rows;
    unsigned new_cols, new_rows;
    fbcon_swapped_size(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &new_cols, &new_rows);

    if (con_is_visible(vc) && vc->vc_mode == KD_TEXT)
        call_set_par_once(info, ops, "fbcon_init");

    ops->graphics = 0;
    if ((info->flags & FBF_HW_COPYAREA) && !(info->flags & FBF_HW_DISABLED))
        p->scrollmode = SCRL_BLIT;
    else
        p->scrollmode = SCRL_REDRAW;

    if (init) {
        // A console being built gets a size it can keep; one whose glyph
        // does not fit stays off the screen (fbcon_is_inactive).
        vc->vc_cols = new_cols ? new_cols : (cols ? cols : 1);
        vc->vc_rows = new_rows ? new_rows : (rows ? rows : 1);
    } else {
        vc_resize(vc, new_cols, new_rows);
    }

    if (logo)
        fbcon_prepare_logo(vc, info, cols, rows, vc->vc_cols, vc->vc_rows);
    if (vc == svc && softback_buf)
        fbcon_update_softback(vc);

    rotate_font_or_upright(vc, info);
    ops->p = &fb_display[fg_console];
}

void fbcon_exit(void)
{
    if (fbcon_has_exited)
        return;
    fbcon_softback_free();
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *info = registered_fb[i];
        if (!info)
            continue;
        if (info->queue.func)
            cancel_work_sync(&info->queue);
        bool mapped = false;
        for (int j = first_fb_vc; j <= last_fb_vc; j++)
            if (con2fb_map[j] == i) {
                mapped = true;
                break;
            }
        if (!mapped)
            continue;
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(info->fbops->owner);
        if (info->fbcon_par)
            fbcon_free_ops(info);
        if (info->queue.func == fb_flashcursor)
            info->queue.func = nullptr;
    }
    fbcon_has_exited = 1;
}

void fbcon_deinit(struct vc_data *vc)
{
    struct display *p = &fb_display[vc->vc_num];
    int idx = con2fb_map[vc->vc_num];
    bool free_font = false;

    if (idx != -1 && registered_fb[idx]) {
        struct fb_info *info = registered_fb[idx];
        free_font = !(info->flags & FBF_FIRMWARE);
        struct fbcon_ops *ops = fbcon_ops_of(info);
        if (ops) {
            if (con_is_visible(vc))
                fbcon_del_cursor_timer(info);
            ops->flags &= ~FBCON_F_INITED;
        }
        // The frame buffer's record must not keep pointing at a display
        // whose font is about to go.
        if (ops && ops->p == p && p->userfont && free_font)
            ops->p = &fb_display[fg_console];
    }
    fbcon_free_font(p, free_font);
    if (free_font)
        vc->vc_font.data = nullptr;

    if (!con_is_bound(&fb_con))
        fbcon_exit();
}

int fbcon_switch(struct vc_data *vc)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = ops_of(info);
    if (!ops)
        return 0;
    struct display *p = &fb_display[vc->vc_num];

    if (softback_buf) {
        // The view belonged to the console being left; the redraw that
        // follows shows the live screen of this one.
        fbcon_softback_reset();
        fbcon_update_softback(vc);
    }

    if (logo_shown >= 0) {
        struct vc_data *conp2 = vc_cons[logo_shown].d;
        if (conp2 && conp2->vc_top == static_cast<unsigned>(logo_lines) &&
            conp2->vc_bottom == conp2->vc_rows)
            conp2->vc_top = 0;
        logo_shown = LOGO_CAN_SHOW;
    }

    struct fb_info *prev_info = ops->currcon != -1 ? fbcon_info_of(ops->currcon) : nullptr;
    for (int i = 0; i < FB_MAX; i++) {
        struct fb_info *fi = registered_fb[i];
        if (fi && fi->fbcon_par)
            fbcon_ops_of(fi)->currcon = vc->vc_num;
    }

    struct fb_var_screeninfo var;
    memset(&var, 0, sizeof(var));
    display_to_var(&var, p);
    var.activate = FB_ACT_NOW;
    info->var.activate = FB_ACT_NOW;
    var.vmode |= info->var.vmode & ~0xffu;
    fb_set_var(info, &var);
    ops->var = info->var;

    if (prev_info && (prev_info != info || (info->flags & FBF_ALWAYS_SETPAR))) {
        if (info->fbops->fb_set_par) {
            int ret = info->fbops->fb_set_par(info);
            if (ret)
                printk(KERN_ERR "fbcon_switch: detected unhandled fb_set_par error, error code %d\n",
                       ret);
        }
        if (prev_info != info)
            fbcon_del_cursor_timer(prev_info);
    }

    if (fbcon_is_inactive(vc, info) || ops->blank_state != FB_BLANK_UNBLANK)
        fbcon_del_cursor_timer(info);
    else
        fbcon_add_cursor_timer(info);

    set_blitting_type(vc, info);
    ops->cursor_reset = 1;
    rotate_font_or_upright(vc, info);

    vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (p->userfont && p->fontdata && fbcon_font_charcount(p->fontdata) > 256)
        vc->vc_complement_mask <<= 1;

    updatescrollmode(p, info, vc);
    switch (p->scrollmode) {
    case SCRL_WRAP_BLIT:
        scrollback_phys_max = p->vrows - vc->vc_rows;
        break;
    case SCRL_PAN_BLIT:
    case SCRL_PAN_REDRAW:
        scrollback_phys_max = p->vrows - 2 * static_cast<int>(vc->vc_rows);
        if (scrollback_phys_max < 0)
            scrollback_phys_max = 0;
        break;
    default:
        scrollback_phys_max = 0;
        break;
    }
    scrollback_max = 0;
    scrollback_current = 0;

    if (!fbcon_is_inactive(vc, info)) {
        ops->var.xoffset = ops->var.yoffset = 0;
        p->yscroll = 0;
        ops->update_start(info);
    }

    fbcon_do_set_palette(vc, color_table);
    fbcon_clear_margins(vc, 0);

    if (logo_shown == LOGO_DRAW) {
        logo_shown = fg_console;
        fb_show_logo(info, ops->rotate);
        update_region(vc, vc->vc_origin + vc->vc_size_row * vc->vc_top,
                      vc->vc_size_row * (vc->vc_bottom - vc->vc_top) / 2);
        return 0;
    }
    return 1;
}

int fbcon_resize(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int)
{
    struct fb_info *info = fbcon_info_of(vc->vc_num);
    struct fbcon_ops *ops = ops_of(info);
    if (!ops)
        return 0;
    struct display *p = &fb_display[vc->vc_num];
    bool side = ops->rotate == FB_ROTATE_CW || ops->rotate == FB_ROTATE_CCW;
    // Pixel sizes along the frame buffer's x and y axes.
    unsigned fw = side ? vc->vc_font.height : vc->vc_font.width;
    unsigned fh = side ? vc->vc_font.width : vc->vc_font.height;
    unsigned virt_w = side ? height : width;
    unsigned virt_h = side ? width : height;
    if (!fw || !fh)
        return 0;

    struct fb_var_screeninfo var = info->var;
    var.xres = virt_w * fw;
    var.yres = virt_h * fh;
    long x_diff = static_cast<long>(info->var.xres) - static_cast<long>(var.xres);
    long y_diff = static_cast<long>(info->var.yres) - static_cast<long>(var.yres);
    if (x_diff < 0 || x_diff > static_cast<long>(fw) || y_diff < 0 || y_diff > static_cast<long>(fh)) {
        const struct fb_videomode *mode = fb_find_best_mode(&var, &info->modelist);
        if (!mode)
            return -EINVAL;
        display_to_var(&var, p);
        fb_videomode_to_var(&var, mode);
        if (virt_w > var.xres / fw || virt_h > var.yres / fh)
            return -EINVAL;
        if (con_is_visible(vc)) {
            var.activate = FB_ACT_NOW | FB_ACT_FORCE;
            fb_set_var(info, &var);
        }
        var_to_display(p, &info->var, info);
        ops->var = info->var;
    }
    updatescrollmode(p, info, vc);
    return 0;
}

// ---- sysfs

ssize_t store_rotate(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    console_lock();
    if (!fbcon_has_exited) {
        struct fb_info *info = fbcon_info_of(fg_console);
        if (info) {
            char *last = nullptr;
            u32 rotate = static_cast<u32>(simple_strtoul(buf, &last, 0));
            fbcon_rotate(info, rotate);
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

ssize_t store_rotate_all(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    console_lock();
    if (!fbcon_has_exited) {
        struct fb_info *info = fbcon_info_of(fg_console);
        if (info) {
            char *last = nullptr;
            u32 rotate = static_cast<u32>(simple_strtoul(buf, &last, 0));
            fbcon_rotate_all(info, rotate);
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

ssize_t show_rotate(struct device *, struct device_attribute *, char *buf)
{
    int rotate = 0;
    console_lock();
    if (fbcon_has_exited) {
        console_unlock();
        return 0;
    }
    struct fbcon_ops *ops = ops_of(fbcon_info_of(fg_console));
    if (ops)
        rotate = ops->rotate;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", rotate);
}

ssize_t show_cursor_blink(struct device *, struct device_attribute *, char *buf)
{
    int blink = -1;
    console_lock();
    if (fbcon_has_exited) {
        console_unlock();
        return 0;
    }
    struct fbcon_ops *ops = ops_of(fbcon_info_of(fg_console));
    if (ops)
        blink = (ops->flags & FBCON_F_BLINK_TIMER) ? 1 : 0;
    console_unlock();
    return snprintf(buf, PAGE_SIZE, "%d\n", blink);
}

ssize_t store_cursor_blink(struct device *, struct device_attribute *, const char *buf, size_t count)
{
    console_lock();
    if (!fbcon_has_exited) {
        struct fb_info *info = fbcon_info_of(fg_console);
        if (info && info->fbcon_par) {
            char *last = nullptr;
            unsigned long blink = simple_strtoul(buf, &last, 0);
            if (blink) {
                fbcon_cursor_noblink = 0;
                fbcon_add_cursor_timer(info);
            } else {
                fbcon_cursor_noblink = 1;
                fbcon_del_cursor_timer(info);
            }
        }
    }
    console_unlock();
    return static_cast<ssize_t>(count);
}

const struct device_attribute device_attrs[] = {
    {{"rotate", 0644}, show_rotate, store_rotate},
    {{"rotate_all", 0200}, nullptr, store_rotate_all},
    {{"cursor_blink", 0644}, show_cursor_blink, store_cursor_blink},
};

int fbcon_init_device(void)
{
    fbcon_has_sysfs = 1;
    unsigned i = 0;
    int error = 0;
    for (; i < sizeof(device_attrs) / sizeof(device_attrs[0]); i++) {
        error = device_create_file(fbcon_device, &device_attrs[i]);
        if (error)
            break;
    }
    if (error) {
        while (i--)
            device_remove_file(fbcon_device, &device_attrs[i]);
        fbcon_has_sysfs = 0;
    }
    return 0;
}

void fbcon_start(void)
{
    if (!num_registered_fb)
        return;
    console_lock();
    for (int i = 0; i < FB_MAX; i++) {
        if (registered_fb[i]) {
            info_idx = i;
            break;
        }
    }
    do_fbcon_takeover(0);
    console_unlock();
}

int fb_console_init(void)
{
    console_lock();
    fb_register_client(&fbcon_event_notifier);
    fbcon_device = device_create(fb_class, nullptr, MKDEV(0, 0), nullptr, "fbcon");
    if (IS_ERR(fbcon_device)) {
        printk(KERN_WARNING "Unable to create device for fbcon; errno = %ld\n", PTR_ERR(fbcon_device));
        fbcon_device = nullptr;
    } else {
        fbcon_init_device();
    }
    for (auto &m : con2fb_map)
        m = -1;
    console_unlock();
    fbcon_start();
    return 0;
}

} // namespace

extern "C" {

constinit const struct consw fb_con = {
    .owner = nullptr,
    .con_startup = fbcon_startup,
    .con_init = fbcon_init,
    .con_deinit = fbcon_deinit,
    .con_clear = fbcon_clear,
    .con_putc = fbcon_putc,
    .con_putcs = fbcon_putcs,
    .con_cursor = fbcon_cursor,
    .con_scroll = fbcon_scroll,
    .con_bmove = fbcon_bmove,
    .con_switch = fbcon_switch,
    .con_blank = fbcon_blank,
    .con_font_set = fbcon_set_font,
    .con_font_get = fbcon_get_font,
    .con_font_default = fbcon_set_def_font,
    .con_font_copy = fbcon_copy_font,
    .con_resize = fbcon_resize,
    .con_set_palette = fbcon_set_palette,
    .con_scrolldelta = fbcon_scrolldelta,
    .con_set_origin = fbcon_set_origin,
    .con_save_screen = nullptr,
    .con_build_attr = nullptr,
    .con_invert_region = fbcon_invert_region,
    .con_screen_pos = fbcon_screen_pos,
    .con_getxy = fbcon_getxy,
    .con_debug_enter = fbcon_debug_enter,
    .con_debug_leave = fbcon_debug_leave,
};
EXPORT_SYMBOL(fb_con);

// A console's text area must lie inside the visible screen: a glyph
// larger than the screen would give zero columns or rows, which the
// console core answers by keeping the old size, and drawing that size
// would run past the frame buffer memory.
static bool fbcon_text_fits(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    unsigned cols, rows;
    fbcon_swapped_size(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
    return cols && rows && vc->vc_cols <= cols && vc->vc_rows <= rows;
}

int fbcon_is_inactive(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = ops_of(info);
    if (!ops)
        return 1;
    if (!fbcon_text_fits(vc, info))
        return 1;
    return (info->state != FBINFO_STATE_RUNNING || vc->vc_mode != KD_TEXT || ops->graphics) &&
           !vt_force_oops_output(vc);
}

void set_blitting_type(struct vc_data *vc, struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    struct display *p = &fb_display[vc->vc_num];
    ops->p = p;
    if (info->flags & FBF_TILEBLIT) {
        fbcon_set_tileops(vc, info);
    } else {
        ops->rotate = console_rotation(info, p);
        fbcon_set_bitops(ops);
    }
}

int var_to_display(struct display *disp, struct fb_var_screeninfo *var, struct fb_info *info)
{
    disp->xres_virtual = var->xres_virtual;
    disp->yres_virtual = var->yres_virtual;
    disp->bits_per_pixel = var->bits_per_pixel;
    disp->grayscale = var->grayscale;
    disp->nonstd = var->nonstd;
    disp->accel_flags = var->accel_flags;
    disp->height = var->height;
    disp->width = var->width;
    disp->red = var->red;
    disp->green = var->green;
    disp->blue = var->blue;
    disp->transp = var->transp;
    disp->rotate = var->rotate;
    disp->mode = fb_match_mode(var, &info->modelist);
    if (!disp->mode)
        return -EINVAL;
    return 0;
}

void display_to_var(struct fb_var_screeninfo *var, struct display *disp)
{
    if (disp->mode)
        fb_videomode_to_var(var, disp->mode);
    var->xres_virtual = disp->xres_virtual;
    var->yres_virtual = disp->yres_virtual;
    var->bits_per_pixel = disp->bits_per_pixel;
    var->grayscale = disp->grayscale;
    var->nonstd = disp->nonstd;
    var->accel_flags = disp->accel_flags;
    var->height = disp->height;
    var->width = disp->width;
    var->red = disp->red;
    var->green = disp->green;
    var->blue = disp->blue;
    var->transp = disp->transp;
    var->rotate = disp->rotate;
}

void updatescrollmode(struct display *p, struct fb_info *info, struct vc_data *vc)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    int fh = static_cast<int>(vc->vc_font.height);
    if (!fh)
        return;
    bool side = ops->rotate == FB_ROTATE_CW || ops->rotate == FB_ROTATE_CCW;
    int cap = info->flags;
    u16 t = side ? info->fix.xpanstep : info->fix.ypanstep;
    u16 ywrap = side ? 0 : info->fix.ywrapstep;
    int yres = static_cast<int>(side ? info->var.xres : info->var.yres);
    int vyres = static_cast<int>(side ? info->var.xres_virtual : info->var.yres_virtual);
    bool good_pan = (cap & FBF_HW_YPAN) && t && !(fh % t) && yres < vyres;
    bool good_wrap = (cap & FBF_HW_YWRAP) && ywrap && !(fh % ywrap) && !(vyres % fh) && !(yres % fh);
    bool reading_fast = cap & FBF_READS_FAST;
    bool fast_copyarea = (cap & FBF_HW_COPYAREA) && !(cap & FBF_HW_DISABLED);
    bool fast_imageblit = (cap & FBF_HW_IMAGEBLIT) && !(cap & FBF_HW_DISABLED);
    int rows = static_cast<int>(vc->vc_rows);

    p->vrows = vyres / fh;
    if (yres > fh * (rows + 1))
        p->vrows -= (yres - (fh * rows)) / fh;
    if ((yres % fh) && (vyres % fh < yres % fh))
        p->vrows--;

    if (good_wrap || good_pan) {
        if (reading_fast || fast_copyarea)
            p->scrollmode = good_wrap ? SCRL_WRAP_BLIT : SCRL_PAN_BLIT;
        else
            p->scrollmode = good_wrap ? SCRL_REDRAW : SCRL_PAN_REDRAW;
    } else {
        if (reading_fast || (fast_copyarea && !fast_imageblit))
            p->scrollmode = SCRL_BLIT;
        else
            p->scrollmode = SCRL_REDRAW;
    }
}

int do_fbcon_takeover(int show_logo)
{
    if (!num_registered_fb)
        return -ENODEV;
    if (!show_logo)
        logo_shown = LOGO_NEVER;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        con2fb_map[i] = static_cast<signed char>(info_idx);
    int err = do_take_over_console(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    if (err) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            con2fb_map[i] = -1;
        info_idx = -1;
    } else {
        fbcon_has_console_bind = 1;
    }
    return err;
}

void fbcon_modechanged(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0)
        return;
    struct vc_data *vc = vc_cons[ops->currcon].d;
    if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(ops->currcon) != info)
        return;
    struct display *p = &fb_display[vc->vc_num];
    set_blitting_type(vc, info);
    if (!con_is_visible(vc))
        return;
    var_to_display(p, &info->var, info);
    unsigned cols, rows;
    fbcon_swapped_size(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
    vc_resize(vc, cols, rows);
    updatescrollmode(p, info, vc);
    scrollback_max = 0;
    scrollback_current = 0;
    if (!fbcon_is_inactive(vc, info)) {
        ops->var.xoffset = ops->var.yoffset = 0;
        p->yscroll = 0;
        ops->update_start(info);
    }
    // A new rotation needs its rotated font before anything is drawn.
    rotate_font_or_upright(vc, info);
    fbcon_do_set_palette(vc, color_table);
    redraw_screen(vc, 0);
    if (softback_buf)
        fbcon_update_softback(vc);
}

void fbcon_set_all_vcs(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0)
        return;
    int fg = -1;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(i) != info)
            continue;
        if (con_is_visible(vc)) {
            fg = i;
            continue;
        }
        struct display *p = &fb_display[i];
        set_blitting_type(vc, info);
        var_to_display(p, &info->var, info);
        unsigned cols, rows;
        fbcon_swapped_size(info, ops->rotate, vc->vc_font.width, vc->vc_font.height, &cols, &rows);
        vc_resize(vc, cols, rows);
    }
    if (fg != -1)
        fbcon_modechanged(info);
}

int fbcon_rotate(struct fb_info *info, u32 rotate)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0)
        return 0;
    struct vc_data *vc = vc_cons[ops->currcon].d;
    if (!vc || fbcon_info_of(ops->currcon) != info)
        return 0;
    fb_display[ops->currcon].con_rotate = rotate > 3 ? 0 : static_cast<int>(rotate);
    fbcon_modechanged(info);
    return 0;
}

void fbcon_rotate_all(struct fb_info *info, u32 rotate)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0 || rotate > 3)
        return;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        struct vc_data *vc = vc_cons[i].d;
        if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(i) != info)
            continue;
        fb_display[i].con_rotate = static_cast<int>(rotate);
    }
    fbcon_set_all_vcs(info);
}

int fbcon_modechange_possible(struct fb_info *info, struct fb_var_screeninfo *var)
{
    struct vc_data *fg = vc_cons[fg_console].d;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (fbcon_info_of(i) != info)
            continue;
        struct vc_data *vc = vc_cons[i].d;
        unsigned cols, rows;
        if (vc) {
            if (vc->vc_mode != KD_TEXT)
                continue;
            fbcon_swapped_var_size(var, console_rotation(info, &fb_display[i]), vc->vc_font.width,
                                   vc->vc_font.height, &cols, &rows);
        } else if (fg && fg->vc_font.width) {
            // A console mapped here but not yet made will be created with
            // the foreground console's font and the boot rotation.
            struct display p = {};
            p.con_rotate = initial_rotation;
            fbcon_swapped_var_size(var, console_rotation(info, &p), fg->vc_font.width,
                                   fg->vc_font.height, &cols, &rows);
        } else {
            continue;
        }
        if (!cols || !rows)
            return -EINVAL;
    }
    return 0;
}
EXPORT_SYMBOL(fbcon_modechange_possible);

int fb_console_setup(char *this_opt)
{
    if (!this_opt || !*this_opt)
        return 1;
    char *options;
    while ((options = strsep(&this_opt, ",")) != nullptr) {
        if (!strncmp(options, "font:", 5)) {
            strlcpy(fontname, options + 5, sizeof(fontname));
        } else if (!strncmp(options, "scrollback:", 11)) {
            options += 11;
            if (*options) {
                fbcon_softback_size = static_cast<int>(simple_strtoul(options, &options, 0));
                if (*options == 'k' || *options == 'K')
                    fbcon_softback_size *= 1024;
            }
            break;
        } else if (!strncmp(options, "map:", 4)) {
            options += 4;
            if (*options) {
                int j = 0;
                for (int i = 0; i < MAX_NR_CONSOLES; i++) {
                    if (!options[j])
                        j = 0;
                    // Only digits name frame buffers; anything else maps
                    // the console to none.
                    char c = options[j++];
                    con2fb_map_boot[i] = static_cast<signed char>(
                        c >= '0' && c <= '9' ? (c - '0') % FB_MAX : -1);
                }
                map_override = 1;
            }
            break;
        } else if (!strncmp(options, "vc:", 3)) {
            options += 3;
            if (*options) {
                long first = static_cast<long>(simple_strtoul(options, &options, 10)) - 1;
                if (first < 0)
                    first = 0;
                if (first > MAX_NR_CONSOLES - 1)
                    first = MAX_NR_CONSOLES - 1;
                first_fb_vc = static_cast<int>(first);
                if (*options++ == '-') {
                    long last = static_cast<long>(simple_strtoul(options, &options, 10)) - 1;
                    if (last > MAX_NR_CONSOLES - 1)
                        last = MAX_NR_CONSOLES - 1;
                    last_fb_vc = static_cast<int>(last);
                }
                if (last_fb_vc < first_fb_vc)
                    last_fb_vc = first_fb_vc;
            }
            fbcon_is_default = 0;
        } else if (!strncmp(options, "rotate:", 7)) {
            options += 7;
            if (*options)
                initial_rotation = static_cast<int>(simple_strtoul(options, &options, 0));
            if (initial_rotation < 0 || initial_rotation > 3)
                initial_rotation = 0;
        }
    }
    return 1;
}

} // extern "C"

__setup("fbcon=", fb_console_setup);
device_initcall(fb_console_init);
