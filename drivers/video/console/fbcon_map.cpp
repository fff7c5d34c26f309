// Which frame buffer each console draws on, and the console's answers to
// the frame-buffer notifier chain.
//
// A frame buffer is opened for the console (module reference, the
// driver's fb_open, a fresh fbcon_ops) when the first console of the
// range is mapped to it and released when the last one leaves.  Every
// handler runs with console_lock held by the frame-buffer core (the map
// request also holds the frame buffer's lock) and may sleep.
#include "fbcon_private.h"

#include <tovix/console.h>
#include <tovix/consolemap.h>
#include <tovix/errno.h>
#include <tovix/module.h>
#include <tovix/notifier.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/kd.h>

namespace {

// Some console of the range is mapped to a frame buffer.
bool search_for_mapped_con(void)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] != -1)
            return true;
    return false;
}

// Some console of the range is mapped to frame buffer idx.
bool search_fb_in_map(int idx)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            return true;
    return false;
}

int rotation_for(struct fb_info *info, const struct display *p)
{
    if (info->flags & FBF_TILEBLIT)
        return 0;
    return p->con_rotate < 4 ? p->con_rotate : 0;
}

// Gives back what con2fb_acquire_newinfo took.
void release_newinfo(struct fb_info *info)
{
    if (info->fbops->fb_release)
        info->fbops->fb_release(info, 0);
    fbcon_del_cursor_timer(info);
    fbcon_free_ops(info);
    module_put(info->fbops->owner);
}

int con2fb_release_oldinfo(struct fb_info *oldinfo, struct fb_info *newinfo, int unit, int oldidx,
                           bool found)
{
    if (oldinfo->fbops->fb_release && oldinfo->fbops->fb_release(oldinfo, 0)) {
        con2fb_map[unit] = static_cast<signed char>(oldidx);
        if (!found && newinfo)
            release_newinfo(newinfo);
        return -ENODEV;
    }
    fbcon_del_cursor_timer(oldinfo);
    fbcon_free_ops(oldinfo);
    module_put(oldinfo->fbops->owner);
    if (newinfo && newinfo->fbops->fb_set_par) {
        int ret = newinfo->fbops->fb_set_par(newinfo);
        if (ret)
            printk(KERN_ERR
                   "con2fb_release_oldinfo: detected unhandled fb_set_par error, error code %d\n",
                   ret);
    }
    return 0;
}

void con2fb_init_display(struct fb_info *info, int unit, bool show_logo)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    ops->currcon = fg_console;
    if (info->fbops->fb_set_par && !(ops->flags & FBCON_F_INITED)) {
        int ret = info->fbops->fb_set_par(info);
        if (ret)
            printk(KERN_ERR "con2fb_init_display: detected unhandled fb_set_par error, error code %d\n",
                   ret);
    }
    ops->flags |= FBCON_F_INITED;
    ops->graphics = 0;
    fbcon_set_disp(info, &info->var, unit);

    struct vc_data *fg_vc = vc_cons[fg_console].d;
    if (!fg_vc)
        return;
    if (show_logo)
        fbcon_prepare_logo(fg_vc, info, fg_vc->vc_cols, fg_vc->vc_rows, fg_vc->vc_cols,
                           fg_vc->vc_rows);
    redraw_screen(fg_vc, 0);
}

// ---- events

int fbcon_fb_unbind(struct fb_info *info)
{
    int idx = info->node;
    if (!fbcon_has_console_bind)
        return 0;

    int new_idx = -1;
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (con2fb_map[i] != idx && con2fb_map[i] != -1) {
            new_idx = con2fb_map[i];
            break;
        }
    }
    if (new_idx != -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == idx)
                set_con2fb_map(i, new_idx, 0);
        return 0;
    }

    bool was_mapped[MAX_NR_CONSOLES] = {};
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (con2fb_map[i] != idx)
            continue;
        was_mapped[i] = true;
        con2fb_map[i] = -1;
        if (!search_fb_in_map(idx) && info->fbcon_par) {
            int ret = con2fb_release_oldinfo(info, nullptr, i, idx, false);
            if (ret) {
                // Every console that was on it stays on it.
                for (int j = first_fb_vc; j <= last_fb_vc; j++)
                    if (was_mapped[j])
                        con2fb_map[j] = static_cast<signed char>(idx);
                return ret;
            }
        }
    }
    int ret = do_unbind_con_driver(&fb_con, first_fb_vc, last_fb_vc, fbcon_is_default);
    if (!ret)
        fbcon_has_console_bind = 0;
    return ret;
}

void fbcon_fb_unregistered(struct fb_info *info)
{
    int idx = info->node;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == idx)
            con2fb_map[i] = -1;
    if (idx == info_idx) {
        info_idx = -1;
        for (int i = 0; i < FB_MAX; i++) {
            if (registered_fb[i]) {
                info_idx = i;
                break;
            }
        }
    }
    if (info_idx != -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map[i] == -1)
                con2fb_map[i] = static_cast<signed char>(info_idx);
    }
    if (primary_device == idx)
        primary_device = -1;
    if (!num_registered_fb)
        do_unregister_con_driver(&fb_con);
}

void fbcon_select_primary(struct fb_info *info)
{
    if (map_override || primary_device != -1 || !fb_is_primary_device(info))
        return;
    printk(KERN_INFO "fbcon: %s (fb%i) is primary device\n", info->fix.id, info->node);
    primary_device = info->node;
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        con2fb_map_boot[i] = static_cast<signed char>(primary_device);
    if (con_is_bound(&fb_con)) {
        printk(KERN_INFO "fbcon: Remapping primary device, fb%i, to tty %i-%i\n", info->node,
               first_fb_vc + 1, last_fb_vc + 1);
        info_idx = primary_device;
    }
}

int fbcon_fb_registered(struct fb_info *info)
{
    int idx = info->node;
    int ret = 0;
    fbcon_select_primary(info);
    if (info_idx == -1) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            if (con2fb_map_boot[i] == idx) {
                info_idx = idx;
                break;
            }
        }
        if (info_idx != -1)
            ret = do_fbcon_takeover(1);
    } else {
        for (int i = first_fb_vc; i <= last_fb_vc; i++)
            if (con2fb_map_boot[i] == idx)
                set_con2fb_map(i, idx, 0);
    }
    return ret;
}

void fbcon_fb_blanked(struct fb_info *info, int blank)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0)
        return;
    struct vc_data *vc = vc_cons[ops->currcon].d;
    if (!vc || vc->vc_mode != KD_TEXT || fbcon_info_of(ops->currcon) != info)
        return;
    // The frame buffer is already at this level: recording it first keeps
    // the console's own blank request from asking the driver again.
    ops->blank_state = blank;
    if (con_is_visible(vc)) {
        if (blank)
            do_blank_screen(0);
        else
            do_unblank_screen(0);
    }
}

bool mode_in_list(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *m;
    list_for_each_entry(m, head, list) {
        if (&m->mode == mode)
            return true;
    }
    return false;
}

void fbcon_new_modelist(struct fb_info *info)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (con2fb_map[i] != info->node)
            continue;
        struct display *p = &fb_display[i];
        if (!p->mode)
            continue;
        // The new list may have dropped the node the console pointed at:
        // then the mode it shows is the frame buffer's current one.
        struct fb_videomode old;
        if (mode_in_list(p->mode, &info->modelist))
            old = *p->mode;
        else
            fb_var_to_videomode(&old, &info->var);
        if (!vc_cons[i].d) {
            p->mode = fb_match_mode(&info->var, &info->modelist);
            continue;
        }
        struct fb_var_screeninfo var;
        memset(&var, 0, sizeof(var));
        p->mode = nullptr;
        display_to_var(&var, p);
        const struct fb_videomode *mode = fb_find_nearest_mode(&old, &info->modelist);
        if (!mode)
            continue;
        fb_videomode_to_var(&var, mode);
        fbcon_set_disp(info, &var, i);
    }
}

void fbcon_get_requirement(struct fb_info *info, struct fb_blit_caps *caps)
{
    auto fits = [](const struct vc_data *vc) {
        return vc->vc_font.width >= 1 && vc->vc_font.width <= 32 && vc->vc_font.height >= 1 &&
               vc->vc_font.height <= 32;
    };
    if (caps->flags) {
        for (int i = first_fb_vc; i <= last_fb_vc; i++) {
            struct vc_data *vc = vc_cons[i].d;
            if (!vc || vc->vc_mode != KD_TEXT || info->node != con2fb_map[i] || !fits(vc))
                continue;
            caps->x |= 1u << (vc->vc_font.width - 1);
            caps->y |= 1u << (vc->vc_font.height - 1);
            u32 charcnt = static_cast<u32>(fbcon_charcount(&fb_display[i]));
            if (caps->len < charcnt)
                caps->len = charcnt;
        }
    } else {
        struct vc_data *vc = vc_cons[fg_console].d;
        if (vc && vc->vc_mode == KD_TEXT && info->node == con2fb_map[fg_console] && fits(vc)) {
            caps->x = 1u << (vc->vc_font.width - 1);
            caps->y = 1u << (vc->vc_font.height - 1);
            caps->len = static_cast<u32>(fbcon_charcount(&fb_display[fg_console]));
        }
    }
}

int fbcon_mode_deleted(struct fb_info *info, struct fb_videomode *mode)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++) {
        if (fbcon_info_of(i) != info)
            continue;
        struct display *p = &fb_display[i];
        if (p->mode && fb_mode_is_equal(p->mode, mode))
            return 1;
    }
    return 0;
}

void fbcon_remap_all(int idx)
{
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        set_con2fb_map(i, idx, 0);
    if (con_is_bound(&fb_con)) {
        printk(KERN_INFO "fbcon: Remapping primary device, fb%i, to tty %i-%i\n", idx, first_fb_vc + 1,
               last_fb_vc + 1);
        info_idx = idx;
    }
}

struct vc_data *foreground_of(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops || ops->currcon < 0)
        return nullptr;
    return vc_cons[ops->currcon].d;
}

} // namespace

extern "C" {

struct notifier_block fbcon_event_notifier = {fbcon_event_notify, nullptr, 0};

void fbcon_free_ops(struct fb_info *info)
{
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops)
        return;
    if (ops->flags & FBCON_F_BLINK_TIMER)
        fbcon_del_cursor_timer(info);
    // A blink queued before the timer stopped must not find the record
    // gone (the work only try-locks the console, so this cannot wait on us).
    if (info->queue.func == fb_flashcursor)
        cancel_work_sync(&info->queue);
    kfree(const_cast<char *>(ops->cursor_state.mask));
    kfree(ops->cursor_data);
    kfree(ops->cursor_src);
    kfree(ops->fontbuffer);
    kfree(ops);
    info->fbcon_par = nullptr;
}

int con2fb_acquire_newinfo(struct vc_data *vc, struct fb_info *info, int unit, int oldidx)
{
    struct module *owner = info->fbops->owner;
    if (!try_module_get(owner)) {
        con2fb_map[unit] = static_cast<signed char>(oldidx);
        return -ENODEV;
    }
    if (info->fbops->fb_open && info->fbops->fb_open(info, 0)) {
        module_put(owner);
        con2fb_map[unit] = static_cast<signed char>(oldidx);
        return -ENODEV;
    }
    auto *ops = static_cast<struct fbcon_ops *>(kzalloc(sizeof(struct fbcon_ops), GFP_KERNEL_CTX));
    if (!ops) {
        if (info->fbops->fb_release)
            info->fbops->fb_release(info, 0);
        module_put(owner);
        con2fb_map[unit] = static_cast<signed char>(oldidx);
        return -ENOMEM;
    }
    ops->currcon = -1;
    ops->cur_rotate = -1;
    info->fbcon_par = ops;
    if (vc)
        set_blitting_type(vc, info);
    return 0;
}

int set_con2fb_map(int unit, int newidx, int user)
{
    if (unit < 0 || unit >= MAX_NR_CONSOLES || newidx < 0 || newidx >= FB_MAX)
        return -EINVAL;
    struct vc_data *vc = vc_cons[unit].d;
    int oldidx = con2fb_map[unit];
    struct fb_info *info = registered_fb[newidx];

    if (oldidx == newidx)
        return 0;
    if (!info)
        return -EINVAL;
    if (!search_for_mapped_con() || !con_is_bound(&fb_con)) {
        info_idx = newidx;
        return do_fbcon_takeover(0);
    }

    struct fb_info *oldinfo = oldidx == -1 ? nullptr : registered_fb[oldidx];
    bool found = search_fb_in_map(newidx);
    int err = 0;

    con2fb_map[unit] = static_cast<signed char>(newidx);
    if (!found)
        err = con2fb_acquire_newinfo(vc, info, unit, oldidx);
    if (!err && oldinfo && !search_fb_in_map(oldidx))
        err = con2fb_release_oldinfo(oldinfo, info, unit, oldidx, found);
    if (!err) {
        bool show_logo = fg_console == 0 && !user && logo_shown != LOGO_NEVER;
        if (!found)
            fbcon_add_cursor_timer(info);
        con2fb_map_boot[unit] = static_cast<signed char>(newidx);
        con2fb_init_display(info, unit, show_logo);
    }
    if (!search_fb_in_map(info_idx))
        info_idx = newidx;
    return err;
}

void fbcon_set_disp(struct fb_info *info, struct fb_var_screeninfo *var, int unit)
{
    struct display *p = &fb_display[unit];
    if (var_to_display(p, var, info))
        return;
    struct vc_data *vc = vc_cons[unit].d;
    if (!vc)
        return;
    struct fbcon_ops *ops = fbcon_ops_of(info);
    if (!ops)
        return;
    struct vc_data *svc = *vc->vc_display_fg;
    if (!svc)
        svc = vc;
    struct display *t = &fb_display[svc->vc_num];

    if (!vc->vc_font.data) {
        vc->vc_font.data = svc->vc_font.data;
        vc->vc_font.width = svc->vc_font.width;
        vc->vc_font.height = svc->vc_font.height;
        p->fontdata = t->fontdata;
        p->userfont = t->userfont;
        if (p->userfont && p->fontdata)
            fbcon_font_refcount(p->fontdata)++;
    } else if (!p->fontdata) {
        // Kept from an earlier binding without its display record: a
        // plain glyph array.
        p->fontdata = vc->vc_font.data;
        p->userfont = 0;
    }

    var->activate = FB_ACT_NOW;
    info->var.activate = FB_ACT_NOW;
    var->xoffset = info->var.xoffset;
    var->yoffset = info->var.yoffset;
    fb_set_var(info, var);
    ops->var = info->var;

    int charcount = fbcon_charcount(p);
    vc->vc_can_do_color = fb_get_color_depth(&info->var, &info->fix) != 1;
    vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    if (charcount == 256) {
        vc->vc_hi_font_mask = 0;
    } else {
        vc->vc_hi_font_mask = 0x100;
        if (vc->vc_can_do_color)
            vc->vc_complement_mask <<= 1;
    }
    if (!*svc->vc_uni_pagedir_loc)
        con_set_default_unimap(svc);
    if (!*vc->vc_uni_pagedir_loc)
        con_copy_unimap(vc, svc);

    unsigned cols, rows;
    fbcon_swapped_size(info, rotation_for(info, p), vc->vc_font.width, vc->vc_font.height, &cols, &rows);
    vc_resize(vc, cols, rows);
    if (con_is_visible(vc)) {
        // The frame buffer's back end and rotated font may have been made
        // for another console: make them this one's before drawing.
        set_blitting_type(vc, info);
        if (ops->rotate_font && ops->rotate_font(info, vc)) {
            ops->rotate = FB_ROTATE_UR;
            if (info->flags & FBF_TILEBLIT)
                fbcon_set_tileops(vc, info);
            else
                fbcon_set_bitops(ops);
        }
        redraw_screen(vc, 0);
        if (softback_buf)
            fbcon_update_softback(vc);
    }
}

int fbcon_event_notify(struct notifier_block *, unsigned long action, void *data)
{
    auto *event = static_cast<struct fb_event *>(data);
    struct fb_info *info = event->info;
    int ret = 0;

    if (fbcon_has_exited && action != FB_EV_REGISTERED && action != FB_EV_UNREGISTERED)
        return 0;

    switch (action) {
    case FB_EV_SUSPEND: {
        struct vc_data *vc = foreground_of(info);
        if (vc)
            fbcon_cursor(vc, CUR_OP_ERASE);
        break;
    }
    case FB_EV_RESUME: {
        struct vc_data *vc = foreground_of(info);
        if (vc)
            redraw_screen(vc, 0);
        break;
    }
    case FB_EV_MODE_CHANGE:
        fbcon_modechanged(info);
        break;
    case FB_EV_MODE_CHANGE_ALL:
        fbcon_set_all_vcs(info);
        break;
    case FB_EV_MODE_DELETE:
        ret = fbcon_mode_deleted(info, static_cast<struct fb_videomode *>(event->data));
        break;
    case FB_EV_UNBIND:
        ret = fbcon_fb_unbind(info);
        break;
    case FB_EV_REGISTERED:
        ret = fbcon_fb_registered(info);
        break;
    case FB_EV_UNREGISTERED:
        fbcon_fb_unregistered(info);
        break;
    case FB_EV_SET_CONSOLE_MAP: {
        auto *con2fb = static_cast<struct fb_con2fbmap *>(event->data);
        if (con2fb->console < 1 || con2fb->console > MAX_NR_CONSOLES || con2fb->framebuffer >= FB_MAX)
            ret = -EINVAL;
        else
            ret = set_con2fb_map(static_cast<int>(con2fb->console) - 1,
                                 static_cast<int>(con2fb->framebuffer), 1);
        break;
    }
    case FB_EV_GET_CONSOLE_MAP: {
        auto *con2fb = static_cast<struct fb_con2fbmap *>(event->data);
        if (con2fb->console >= 1 && con2fb->console <= MAX_NR_CONSOLES)
            con2fb->framebuffer = static_cast<u32>(static_cast<int>(con2fb_map[con2fb->console - 1]));
        break;
    }
    case FB_EV_BLANK:
        fbcon_fb_blanked(info, *static_cast<int *>(event->data));
        break;
    case FB_EV_NEW_MODELIST:
        fbcon_new_modelist(info);
        break;
    case FB_EV_GET_REQ:
        fbcon_get_requirement(info, static_cast<struct fb_blit_caps *>(event->data));
        break;
    case FB_EV_REMAP_ALL_CONSOLE:
        fbcon_remap_all(info->node);
        break;
    default:
        break;
    }
    return ret;
}

} // extern "C"
