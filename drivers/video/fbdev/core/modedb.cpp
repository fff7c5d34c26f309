// The built-in mode tables, conversions between a mode and a var, the mode
// lists of frame buffers, and mode strings such as "1024x768-32@60".
//
// Nothing here locks: a frame buffer's mode list is changed under its
// `lock` by the callers.  fb_find_mode only asks the driver (fb_check_var
// with FB_ACT_TEST), so a refused candidate changes nothing in the driver.
#include <tovix/fb.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/kstrtox.h>
#include <tovix/list.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

// Used when the driver gives no table of its own.  The rows stand as they
// were measured, odd ones included (the last row's margins of 1 and sync
// lengths of 0, the 1920x1200 row's upper margin of 1).
constexpr unsigned int modedb_size = 60;
constinit const struct fb_videomode modedb[modedb_size] = {
    {nullptr, 70, 640, 400, 39721, 40, 24, 39, 9, 96, 2, 0, 0, 0},
    {nullptr, 60, 640, 480, 39721, 40, 24, 32, 11, 96, 2, 0, 0, 0},
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 0, 0, 0},
    {nullptr, 87, 1024, 768, 22271, 56, 24, 33, 8, 160, 8, 0, 1, 0},
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, 0},
    {nullptr, 72, 640, 480, 31746, 144, 40, 30, 8, 40, 3, 0, 0, 0},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, 0},
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, 0},
    {nullptr, 89, 1152, 864, 15384, 96, 16, 110, 1, 216, 10, 0, 1, 0},
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, 0},
    {nullptr, 60, 1024, 768, 15384, 168, 8, 29, 3, 144, 6, 0, 0, 0},
    {nullptr, 100, 640, 480, 21834, 96, 32, 36, 8, 96, 6, 0, 0, 0},
    {nullptr, 60, 1152, 864, 11123, 208, 64, 16, 4, 256, 8, 0, 0, 0},
    {nullptr, 85, 800, 600, 16460, 160, 64, 36, 16, 64, 5, 0, 0, 0},
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, 0},
    {nullptr, 87, 1280, 1024, 12500, 56, 16, 128, 1, 216, 12, 0, 1, 0},
    {nullptr, 100, 800, 600, 14357, 160, 64, 30, 4, 64, 6, 0, 0, 0},
    {nullptr, 76, 1024, 768, 11764, 208, 8, 36, 16, 120, 3, 0, 0, 0},
    {nullptr, 70, 1152, 864, 10869, 106, 56, 20, 1, 160, 10, 0, 0, 0},
    {nullptr, 61, 1280, 1024, 9090, 200, 48, 26, 1, 184, 3, 0, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 136, 40, 13, 1, 112, 3, 0, 0, 0},
    {nullptr, 75, 1400, 1050, 7190, 120, 56, 23, 10, 112, 13, 3, 0, 0},
    {nullptr, 60, 1400, 1050, 9259, 128, 40, 12, 0, 112, 3, 3, 0, 0},
    {nullptr, 85, 1024, 768, 10111, 192, 32, 34, 14, 160, 6, 0, 0, 0},
    {nullptr, 78, 1152, 864, 9090, 228, 88, 32, 0, 84, 12, 0, 0, 0},
    {nullptr, 70, 1280, 1024, 7905, 224, 32, 28, 8, 160, 8, 0, 0, 0},
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 84, 1152, 864, 7407, 184, 312, 32, 0, 128, 12, 0, 0, 0},
    {nullptr, 74, 1280, 1024, 7407, 256, 32, 34, 3, 144, 3, 0, 0, 0},
    {nullptr, 100, 1024, 768, 8658, 192, 32, 21, 3, 192, 10, 0, 0, 0},
    {nullptr, 76, 1280, 1024, 7407, 248, 32, 34, 3, 104, 3, 0, 0, 0},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 0, 0, 0},
    {nullptr, 100, 1152, 864, 7264, 224, 32, 17, 2, 128, 19, 0, 0, 0},
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, 0},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 60, 1680, 1050, 6848, 280, 104, 30, 3, 176, 6, 3, 0, 0},
    {nullptr, 85, 1600, 1200, 4545, 272, 16, 37, 4, 192, 3, 3, 0, 0},
    {nullptr, 100, 1280, 1024, 5502, 256, 32, 26, 7, 128, 15, 0, 0, 0},
    {nullptr, 64, 1800, 1440, 4347, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 70, 1800, 1440, 4000, 304, 96, 46, 1, 192, 3, 3, 0, 0},
    {nullptr, 78, 512, 384, 49603, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 85, 512, 384, 45454, 48, 16, 16, 1, 64, 3, 0, 0, 0},
    {nullptr, 70, 320, 200, 79440, 16, 16, 20, 4, 48, 1, 0, 2, 0},
    {nullptr, 60, 320, 240, 79440, 16, 16, 16, 5, 48, 1, 0, 2, 0},
    {nullptr, 72, 320, 240, 63492, 16, 16, 16, 4, 48, 2, 0, 2, 0},
    {nullptr, 56, 400, 300, 55555, 64, 16, 10, 1, 32, 1, 0, 2, 0},
    {nullptr, 60, 400, 300, 50000, 48, 16, 11, 1, 64, 2, 0, 2, 0},
    {nullptr, 72, 400, 300, 40000, 32, 24, 11, 19, 64, 3, 0, 2, 0},
    {nullptr, 56, 480, 300, 46176, 80, 16, 10, 1, 40, 1, 0, 2, 0},
    {nullptr, 60, 480, 300, 41858, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 63, 480, 300, 40000, 56, 16, 11, 1, 80, 2, 0, 2, 0},
    {nullptr, 72, 480, 300, 33386, 40, 24, 11, 19, 80, 3, 0, 2, 0},
    {nullptr, 60, 1920, 1200, 5177, 128, 336, 1, 38, 208, 3, 3, 0, 0},
    {nullptr, 60, 1152, 768, 14047, 158, 26, 29, 3, 136, 6, 3, 0, 0},
    {nullptr, 60, 1366, 768, 13806, 120, 10, 14, 3, 32, 5, 0, 0, 0},
    {nullptr, 60, 1280, 800, 12048, 200, 64, 24, 1, 136, 3, 0, 0, 0},
    {nullptr, 50, 720, 576, 74074, 64, 16, 39, 5, 64, 5, 0, 1, 0},
    {nullptr, 50, 800, 520, 58823, 144, 64, 72, 28, 80, 5, 0, 1, 0},
    {nullptr, 60, 864, 480, 27777, 1, 1, 1, 1, 0, 0, 0, 0, 0},
};

u32 absdiff(u32 a, u32 b) { return a > b ? a - b : b - a; }

// Puts `mode` and `bpp` into `var` and asks the driver whether it would take
// it; the test flag never reaches the caller's var.  0 = accepted.
int fb_try_mode(struct fb_var_screeninfo *var, struct fb_info *info, const struct fb_videomode *mode,
                unsigned int bpp)
{
    int err = 0;

    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->bits_per_pixel = bpp;
    var->activate |= FB_ACT_TEST;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode;
    if (info && info->fbops && info->fbops->fb_check_var)
        err = info->fbops->fb_check_var(var, info);
    var->activate &= ~FB_ACT_TEST;
    return err;
}

struct mode_request {
    unsigned int namelen = 0;
    unsigned int xres = 0, yres = 0, bpp = 0, refresh = 0;
    bool res_specified = false, bpp_specified = false, refresh_specified = false;
    bool yres_specified = false, cvt = false, rb = false, interlace = false, margins = false;
};

unsigned int number_at(const char *s) { return simple_strtoul(s, nullptr, 10); }

// Reads the string from its end: the suffixes "@refresh", "-bpp" and the
// letters M, R, i, m count only in that order after the resolution, so a
// refresh given before the depth stops the scan and leaves no resolution.
void parse_mode_option(const char *name, mode_request &r)
{
    int len = static_cast<int>(strlen(name));
    int i;

    r.namelen = len;
    for (i = len - 1; i >= 0; i--) {
        char c = name[i];
        if (c == '@') {
            r.namelen = i;
            if (r.refresh_specified || r.bpp_specified || r.yres_specified)
                return;
            r.refresh = number_at(&name[i + 1]);
            r.refresh_specified = true;
            r.cvt = false;
        } else if (c == '-') {
            r.namelen = i;
            if (r.bpp_specified || r.yres_specified)
                return;
            r.bpp = number_at(&name[i + 1]);
            r.bpp_specified = true;
            r.cvt = false;
        } else if (c == 'x') {
            if (r.yres_specified)
                return;
            r.yres = number_at(&name[i + 1]);
            r.yres_specified = true;
        } else if (c >= '0' && c <= '9') {
            continue;
        } else if (c == 'M') {
            if (!r.yres_specified)
                r.cvt = true;
        } else if (c == 'R') {
            if (!r.cvt)
                r.rb = true;
        } else if (c == 'm') {
            if (!r.cvt)
                r.margins = true;
        } else if (c == 'i') {
            if (!r.cvt)
                r.interlace = true;
        } else {
            return;
        }
    }
    if (r.yres_specified) {
        r.xres = number_at(name);
        r.res_specified = true;
    }
}

bool monitor_limits_complete(const struct fb_info *info)
{
    if (!info)
        return false;
    const struct fb_monspecs &m = info->monspecs;
    return m.vfmin && m.vfmax && m.hfmin && m.hfmax && m.dclkmax;
}

bool list_initialised(const struct list_head *head) { return head->next && head->prev; }

} // namespace

extern "C" {

constinit const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE] = {
    {nullptr, 85, 640, 350, 31746, 96, 32, 60, 32, 64, 3, 1, 0, FB_MODE_VESA},
    {nullptr, 85, 640, 400, 31746, 96, 32, 41, 1, 64, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 85, 721, 400, 28169, 108, 36, 42, 1, 72, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 60, 640, 480, 39682, 48, 16, 33, 10, 96, 2, 0, 0, FB_MODE_VESA},
    {nullptr, 72, 640, 480, 31746, 128, 24, 29, 9, 40, 2, 0, 0, FB_MODE_VESA},
    {nullptr, 75, 640, 480, 31746, 120, 16, 16, 1, 64, 3, 0, 0, FB_MODE_VESA},
    {nullptr, 85, 640, 480, 27777, 80, 56, 25, 1, 56, 3, 0, 0, FB_MODE_VESA},
    {nullptr, 56, 800, 600, 27777, 128, 24, 22, 1, 72, 2, 3, 0, FB_MODE_VESA},
    {nullptr, 60, 800, 600, 25000, 88, 40, 23, 1, 128, 4, 3, 0, FB_MODE_VESA},
    {nullptr, 72, 800, 600, 20000, 64, 56, 23, 37, 120, 6, 3, 0, FB_MODE_VESA},
    {nullptr, 75, 800, 600, 20202, 160, 16, 21, 1, 80, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 85, 800, 600, 17761, 152, 32, 27, 1, 64, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 43, 1024, 768, 22271, 56, 8, 41, 0, 176, 8, 3, 1, FB_MODE_VESA},
    {nullptr, 60, 1024, 768, 15384, 160, 24, 29, 3, 136, 6, 0, 0, FB_MODE_VESA},
    {nullptr, 70, 1024, 768, 13333, 144, 24, 29, 3, 136, 6, 0, 0, FB_MODE_VESA},
    {nullptr, 75, 1024, 768, 12690, 176, 16, 28, 1, 96, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 85, 1024, 768, 10582, 208, 48, 36, 1, 96, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 75, 1152, 864, 9259, 256, 64, 32, 1, 128, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 60, 1280, 960, 9259, 312, 96, 36, 1, 112, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 85, 1280, 960, 6734, 224, 64, 47, 1, 160, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 60, 1280, 1024, 9259, 248, 48, 38, 1, 112, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 75, 1280, 1024, 7407, 248, 16, 38, 1, 144, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 85, 1280, 1024, 6349, 224, 64, 44, 1, 160, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 60, 1600, 1200, 6172, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 65, 1600, 1200, 5698, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 70, 1600, 1200, 5291, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 75, 1600, 1200, 4938, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 85, 1600, 1200, 4357, 304, 64, 46, 1, 192, 3, 3, 0, FB_MODE_VESA},
    {nullptr, 60, 1792, 1344, 4882, 328, 128, 46, 1, 200, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 75, 1792, 1344, 3831, 352, 96, 69, 1, 216, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 60, 1856, 1392, 4580, 352, 96, 43, 1, 224, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 75, 1856, 1392, 3472, 352, 128, 104, 1, 224, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 60, 1920, 1440, 4273, 344, 128, 56, 1, 200, 3, 2, 0, FB_MODE_VESA},
    {nullptr, 75, 1920, 1440, 3367, 352, 144, 56, 1, 224, 3, 2, 0, FB_MODE_VESA},
};
EXPORT_SYMBOL(vesa_modes);

void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var)
{
    mode->name = nullptr;
    mode->xres = var->xres;
    mode->yres = var->yres;
    mode->pixclock = var->pixclock;
    mode->hsync_len = var->hsync_len;
    mode->vsync_len = var->vsync_len;
    mode->left_margin = var->left_margin;
    mode->right_margin = var->right_margin;
    mode->upper_margin = var->upper_margin;
    mode->lower_margin = var->lower_margin;
    mode->sync = var->sync;
    mode->vmode = var->vmode & FB_VM_MASK;
    mode->flag = FB_MODE_FROM_VAR;
    mode->refresh = 0;

    if (!var->pixclock)
        return;
    // Whole kHz first: the rate is truncated before the totals divide it.
    u32 rate = (1000000000u / var->pixclock) * 1000u;
    u32 htotal = var->xres + var->left_margin + var->right_margin + var->hsync_len;
    u32 vtotal = var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
    if (var->vmode & FB_VM_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VM_DOUBLE)
        vtotal *= 2;
    if (!htotal || !vtotal)
        return;
    mode->refresh = (rate / htotal) / vtotal;
}
EXPORT_SYMBOL(fb_var_to_videomode);

void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode)
{
    var->xres = mode->xres;
    var->yres = mode->yres;
    var->xres_virtual = mode->xres;
    var->yres_virtual = mode->yres;
    var->xoffset = 0;
    var->yoffset = 0;
    var->pixclock = mode->pixclock;
    var->left_margin = mode->left_margin;
    var->right_margin = mode->right_margin;
    var->upper_margin = mode->upper_margin;
    var->lower_margin = mode->lower_margin;
    var->hsync_len = mode->hsync_len;
    var->vsync_len = mode->vsync_len;
    var->sync = mode->sync;
    var->vmode = mode->vmode & FB_VM_MASK;
}
EXPORT_SYMBOL(fb_videomode_to_var);

int fb_mode_is_equal(const struct fb_videomode *m1, const struct fb_videomode *m2)
{
    return m1->xres == m2->xres && m1->yres == m2->yres && m1->pixclock == m2->pixclock &&
           m1->hsync_len == m2->hsync_len && m1->vsync_len == m2->vsync_len &&
           m1->left_margin == m2->left_margin && m1->right_margin == m2->right_margin &&
           m1->upper_margin == m2->upper_margin && m1->lower_margin == m2->lower_margin &&
           m1->sync == m2->sync && m1->vmode == m2->vmode;
}
EXPORT_SYMBOL(fb_mode_is_equal);

int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *modelist;

    list_for_each_entry(modelist, head, list) {
        if (fb_mode_is_equal(&modelist->mode, mode))
            return 0;
    }
    modelist = static_cast<struct fb_modelist *>(kmalloc(sizeof(*modelist), GFP_KERNEL_CTX));
    if (!modelist)
        return -ENOMEM;
    modelist->mode = *mode;
    list_add(&modelist->list, head);
    return 0;
}
EXPORT_SYMBOL(fb_add_videomode);

void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head)
{
    struct fb_modelist *modelist, *next;

    list_for_each_entry_safe(modelist, next, head, list) {
        if (fb_mode_is_equal(&modelist->mode, mode)) {
            list_del(&modelist->list);
            kfree(modelist);
        }
    }
}
EXPORT_SYMBOL(fb_delete_videomode);

void fb_destroy_modelist(struct list_head *head)
{
    struct fb_modelist *modelist, *next;

    list_for_each_entry_safe(modelist, next, head, list) {
        list_del(&modelist->list);
        kfree(modelist);
    }
}
EXPORT_SYMBOL(fb_destroy_modelist);

int fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head)
{
    INIT_LIST_HEAD(head);
    for (int i = 0; i < num; i++) {
        if (fb_add_videomode(&modedb[i], head))
            return -ENOMEM;
    }
    return 0;
}
EXPORT_SYMBOL(fb_videomode_to_modelist);

const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
    struct fb_videomode m;
    struct fb_modelist *modelist;

    fb_var_to_videomode(&m, var);
    list_for_each_entry(modelist, head, list) {
        if (fb_mode_is_equal(&m, &modelist->mode))
            return &modelist->mode;
    }
    return nullptr;
}
EXPORT_SYMBOL(fb_match_mode);

const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head)
{
    const struct fb_videomode *best = nullptr;
    u32 diff = 0xffffffffu;
    struct fb_modelist *modelist;

    list_for_each_entry(modelist, head, list) {
        const struct fb_videomode *mode = &modelist->mode;
        if (mode->xres < var->xres || mode->yres < var->yres)
            continue;
        u32 d = (mode->xres - var->xres) + (mode->yres - var->yres);
        if (d < diff) {
            diff = d;
            best = mode;
        } else if (d == diff && best && mode->refresh > best->refresh) {
            best = mode;
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_best_mode);

const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head)
{
    const struct fb_videomode *best = nullptr;
    u32 diff = 0xffffffffu, diff_refresh = 0xffffffffu;
    struct fb_modelist *modelist;

    list_for_each_entry(modelist, head, list) {
        const struct fb_videomode *cur = &modelist->mode;
        u32 d = absdiff(cur->xres, mode->xres) + absdiff(cur->yres, mode->yres);
        u32 dr = absdiff(cur->refresh, mode->refresh);
        if (!best || d < diff || (d == diff && dr < diff_refresh)) {
            diff = d;
            diff_refresh = dr;
            best = cur;
        }
    }
    return best;
}
EXPORT_SYMBOL(fb_find_nearest_mode);

const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head)
{
    const struct fb_videomode *first = nullptr, *preferred = nullptr;
    struct fb_modelist *modelist;

    if (!list_initialised(head) || list_empty(head))
        return nullptr;
    list_for_each_entry(modelist, head, list) {
        const struct fb_videomode *mode = &modelist->mode;
        if (!first)
            first = mode;
        if (!preferred && (mode->flag & FB_MODE_FIRST))
            preferred = mode;
    }
    if (specs->misc & FB_MISC_1ST_DETAIL)
        return preferred;
    if (specs->max_x && specs->max_y) {
        struct fb_var_screeninfo var = {};
        // The screen's size in cm at 72 dots per inch.
        var.xres = (specs->max_x * 7200) / 254;
        var.yres = (specs->max_y * 7200) / 254;
        const struct fb_videomode *best = fb_find_best_mode(&var, head);
        if (best)
            return best;
    }
    return preferred ? preferred : first;
}
EXPORT_SYMBOL(fb_find_best_display);

int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
                 const struct fb_videomode *db, unsigned int dbsize,
                 const struct fb_videomode *default_mode, unsigned int default_bpp)
{
    bool own_table = db != nullptr;

    if (!db) {
        db = modedb;
        dbsize = modedb_size;
    }
    if (!default_mode)
        default_mode = &db[0];
    if (!default_bpp)
        default_bpp = 8;
    if (!mode_option)
        mode_option = fb_mode_option;

    if (mode_option && *mode_option) {
        mode_request r;
        r.bpp = default_bpp;
        parse_mode_option(mode_option, r);

        if (r.cvt) {
            struct fb_videomode cvt_mode = {};
            cvt_mode.xres = r.xres;
            cvt_mode.yres = r.yres;
            cvt_mode.refresh = r.refresh ? r.refresh : 60;
            cvt_mode.vmode = r.interlace ? FB_VM_INTERLACED : FB_VM_NONINTERLACED;
            if (!fb_find_mode_cvt(&cvt_mode, r.margins, r.rb) && !fb_try_mode(var, info, &cvt_mode, r.bpp))
                return FB_FIND_MODE_NAMED;
        }

        u32 target = r.refresh;
        if (!r.refresh_specified)
            target = own_table && monitor_limits_complete(info) ? 1000 : 60;

        const struct fb_videomode *kept = nullptr;
        u32 kept_diff = 0xffffffffu;
        for (unsigned int i = 0; i < dbsize; i++) {
            const struct fb_videomode *m = &db[i];
            bool named = m->name && strlen(m->name) == r.namelen && !strncmp(m->name, mode_option, r.namelen);
            bool sized = r.res_specified && m->xres == r.xres && m->yres == r.yres;
            if (!named && !sized)
                continue;
            if (fb_try_mode(var, info, m, r.bpp))
                continue;
            if (r.refresh_specified && m->refresh == r.refresh)
                return FB_FIND_MODE_NAMED;
            u32 d = absdiff(m->refresh, target);
            if (d < kept_diff) {
                kept_diff = d;
                kept = m;
            }
        }
        if (kept) {
            fb_try_mode(var, info, kept, r.bpp);
            return r.refresh_specified ? FB_FIND_MODE_REFRESH : FB_FIND_MODE_NAMED;
        }

        // Nothing of that size: the closest size the driver takes, a smaller
        // one paying its whole shortfall on top.
        const struct fb_videomode *best = nullptr;
        u32 best_score = 2 * (r.xres + r.yres);
        for (unsigned int i = 0; i < dbsize; i++) {
            const struct fb_videomode *m = &db[i];
            if (fb_try_mode(var, info, m, r.bpp))
                continue;
            u32 score = absdiff(m->xres, r.xres) + absdiff(m->yres, r.yres);
            if (m->xres < r.xres || m->yres < r.yres)
                score += r.xres + r.yres;
            if (score < best_score) {
                best_score = score;
                best = m;
            }
        }
        if (best) {
            fb_try_mode(var, info, best, r.bpp);
            return FB_FIND_MODE_BESTFIT;
        }
    }

    if (!fb_try_mode(var, info, default_mode, default_bpp))
        return FB_FIND_MODE_DEFAULT;
    for (unsigned int i = 0; i < dbsize; i++) {
        if (!fb_try_mode(var, info, &db[i], default_bpp))
            return FB_FIND_MODE_ANY;
    }
    return FB_FIND_MODE_NONE;
}
EXPORT_SYMBOL(fb_find_mode);

} // extern "C"
