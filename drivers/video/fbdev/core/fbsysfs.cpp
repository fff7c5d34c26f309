// Allocating an fb_info with the driver's private area, the thirteen
// attribute files of the class device fbN, and the default brightness
// curve.
//
// Writes that change the var copy it without the frame buffer's lock and
// apply it under console_lock; "modes" and "state" take console_lock and
// then the frame buffer's lock.  The curve has its own mutex.
#include <tovix/console.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr int FB_SYSFS_FLAG_ATTR = 1;
// Every show formats into one page.
constexpr size_t SHOW_SIZE = PAGE_SIZE;
// The curve file: 16 lines of eight "xx " values.
constexpr size_t BL_CURVE_LINE = 24;
constexpr size_t BL_CURVE_TEXT = FB_BACKLIGHT_LEVELS / 8 * BL_CURVE_LINE;

struct fb_info *dev_fb(struct device *dev) { return static_cast<struct fb_info *>(dev_get_drvdata(dev)); }

// "S:1024x768p-60\n" and the like: origin, size, scan, refresh.
int mode_string(char *buf, size_t size, const struct fb_videomode *mode)
{
    char m = 'U';
    if (mode->flag & FB_MODE_STANDARD)
        m = 'S';
    else if (mode->flag & FB_MODE_VESA)
        m = 'V';
    else if (mode->flag & FB_MODE_DETAILED)
        m = 'D';
    char v = 'p';
    if (mode->vmode & FB_VM_DOUBLE)
        v = 'd';
    else if (mode->vmode & FB_VM_INTERLACED)
        v = 'i';
    return scnprintf(buf, size, "%c:%dx%d%c-%d\n", m, (int)mode->xres, (int)mode->yres, v,
                     (int)mode->refresh);
}

// Applies a changed copy of the var as a user request would.
int activate(struct fb_info *info, struct fb_var_screeninfo *var)
{
    var->activate |= FB_ACT_FORCE;
    console_lock();
    info->flags |= FBF_USER_EVENT;
    int err = fb_set_var(info, var);
    info->flags &= ~FBF_USER_EVENT;
    console_unlock();
    return err;
}

// Two numbers with one separator character between them.
int parse_pair(const char *buf, size_t count, u32 *first, u32 *second)
{
    char *last = nullptr;
    *first = (u32)simple_strtoul(buf, &last, 0);
    last++;
    if ((size_t)(last - buf) >= count)
        return -EINVAL;
    *second = (u32)simple_strtoul(last, &last, 0);
    return 0;
}

ssize_t store_mode(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    char mstr[100];
    struct fb_modelist *modelist;

    list_for_each_entry(modelist, &info->modelist, list) {
        struct fb_videomode *mode = &modelist->mode;
        size_t len = (size_t)mode_string(mstr, sizeof(mstr), mode);
        // The whole string, newline included, unless the text is longer.
        if (strncmp(mstr, buf, count > len ? count : len) == 0) {
            struct fb_var_screeninfo var = info->var;
            fb_videomode_to_var(&var, mode);
            int err = activate(info, &var);
            if (err)
                return err;
            info->mode = mode;
            return (ssize_t)count;
        }
    }
    return -EINVAL;
}

ssize_t show_mode(struct device *device, struct device_attribute *, char *buf)
{
    struct fb_info *info = dev_fb(device);
    if (!info->mode)
        return 0;
    return mode_string(buf, SHOW_SIZE, info->mode);
}

ssize_t store_modes(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    size_t n = count / sizeof(struct fb_videomode);
    if (count % sizeof(struct fb_videomode))
        return -EINVAL;

    // The records come from user space: their name pointers mean nothing
    // here, so the kernel's copies carry none.
    auto *modes = static_cast<struct fb_videomode *>(kmalloc(count ? count : 1, GFP_KERNEL_CTX));
    if (!modes)
        return -ENOMEM;
    memcpy(modes, buf, count);
    for (size_t i = 0; i < n; i++)
        modes[i].name = nullptr;

    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        kfree(modes);
        return -ENODEV;
    }
    LIST_HEAD(old_list);
    list_splice_init(&info->modelist, &old_list);
    fb_videomode_to_modelist(modes, (int)n, &info->modelist);
    if (fb_new_modelist(info)) {
        fb_destroy_modelist(&info->modelist);
        list_splice(&old_list, &info->modelist);
    } else {
        // The chosen mode was a node of the old list.
        info->mode = nullptr;
        fb_destroy_modelist(&old_list);
    }
    unlock_fb_info(info);
    console_unlock();
    kfree(modes);
    return 0;
}

ssize_t show_modes(struct device *device, struct device_attribute *, char *buf)
{
    struct fb_info *info = dev_fb(device);
    struct fb_modelist *modelist;
    size_t i = 0;
    list_for_each_entry(modelist, &info->modelist, list) {
        if (i < SHOW_SIZE)
            i += (size_t)mode_string(buf + i, SHOW_SIZE - i, &modelist->mode);
    }
    return (ssize_t)i;
}

ssize_t store_bpp(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    struct fb_var_screeninfo var = info->var;
    char *last = nullptr;
    var.bits_per_pixel = (u32)simple_strtoul(buf, &last, 0);
    int err = activate(info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_bpp(struct device *device, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_SIZE, "%d\n", (int)dev_fb(device)->var.bits_per_pixel);
}

ssize_t store_rotate(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    struct fb_var_screeninfo var = info->var;
    char *last = nullptr;
    var.rotate = (u32)simple_strtoul(buf, &last, 0);
    int err = activate(info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_rotate(struct device *device, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_SIZE, "%d\n", (int)dev_fb(device)->var.rotate);
}

ssize_t store_virtual(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    struct fb_var_screeninfo var = info->var;
    if (parse_pair(buf, count, &var.xres_virtual, &var.yres_virtual))
        return -EINVAL;
    int err = activate(info, &var);
    return err ? err : (ssize_t)count;
}

ssize_t show_virtual(struct device *device, struct device_attribute *, char *buf)
{
    struct fb_info *info = dev_fb(device);
    return scnprintf(buf, SHOW_SIZE, "%d,%d\n", (int)info->var.xres_virtual, (int)info->var.yres_virtual);
}

ssize_t show_stride(struct device *device, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_SIZE, "%d\n", (int)dev_fb(device)->fix.line_length);
}

ssize_t store_blank(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    char *last = nullptr;
    int arg = (int)simple_strtoul(buf, &last, 0);
    console_lock();
    info->flags |= FBF_USER_EVENT;
    int err = fb_blank(info, arg);
    info->flags &= ~FBF_USER_EVENT;
    console_unlock();
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_blank(struct device *, struct device_attribute *, char *) { return 0; }

ssize_t store_ignored(struct device *, struct device_attribute *, const char *, size_t) { return 0; }

ssize_t show_empty(struct device *, struct device_attribute *, char *) { return 0; }

ssize_t show_name(struct device *device, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_SIZE, "%.16s\n", dev_fb(device)->fix.id);
}

ssize_t store_pan(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    struct fb_var_screeninfo var = info->var;
    if (parse_pair(buf, count, &var.xoffset, &var.yoffset))
        return -EINVAL;
    console_lock();
    int err = fb_pan_display(info, &var);
    console_unlock();
    return err < 0 ? err : (ssize_t)count;
}

ssize_t show_pan(struct device *device, struct device_attribute *, char *buf)
{
    struct fb_info *info = dev_fb(device);
    return scnprintf(buf, SHOW_SIZE, "%d,%d\n", (int)info->var.xoffset, (int)info->var.yoffset);
}

ssize_t store_fbstate(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    char *last = nullptr;
    int state = (int)simple_strtoul(buf, &last, 0);
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    fb_set_suspend(info, state);
    unlock_fb_info(info);
    console_unlock();
    return (ssize_t)count;
}

ssize_t show_fbstate(struct device *device, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_SIZE, "%d\n", (int)dev_fb(device)->state);
}

ssize_t store_bl_curve(struct device *device, struct device_attribute *, const char *buf, size_t count)
{
    struct fb_info *info = dev_fb(device);
    if (!info || !info->bl_dev)
        return -ENODEV;
    if (count != BL_CURVE_TEXT)
        return -EINVAL;

    u8 tmp_curve[FB_BACKLIGHT_LEVELS];
    for (int i = 0; i < FB_BACKLIGHT_LEVELS; i += 8) {
        u8 *t = &tmp_curve[i];
        if (sscanf(&buf[i * 3], "%2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx %2hhx\n", &t[0], &t[1], &t[2], &t[3],
                   &t[4], &t[5], &t[6], &t[7]) != 8)
            return -EINVAL;
    }
    mutex_lock(&info->bl_curve_mutex);
    memcpy(info->bl_curve, tmp_curve, sizeof(tmp_curve));
    mutex_unlock(&info->bl_curve_mutex);
    return (ssize_t)count;
}

ssize_t show_bl_curve(struct device *device, struct device_attribute *, char *buf)
{
    struct fb_info *info = dev_fb(device);
    if (!info || !info->bl_dev)
        return -ENODEV;
    size_t len = 0;
    mutex_lock(&info->bl_curve_mutex);
    for (int i = 0; i < FB_BACKLIGHT_LEVELS; i += 8) {
        const u8 *c = &info->bl_curve[i];
        len += (size_t)scnprintf(buf + len, SHOW_SIZE - len, "%02x %02x %02x %02x %02x %02x %02x %02x\n", c[0],
                                 c[1], c[2], c[3], c[4], c[5], c[6], c[7]);
    }
    mutex_unlock(&info->bl_curve_mutex);
    return (ssize_t)len;
}

constexpr umode_t RW = 0644;
constexpr umode_t RO = 0444;

// Created in this order, removed in the reverse one.
const struct device_attribute device_attrs[] = {
    {{"bits_per_pixel", RW}, show_bpp, store_bpp},
    {{"blank", RW}, show_blank, store_blank},
    {{"console", RW}, show_empty, store_ignored},
    {{"cursor", RW}, show_empty, store_ignored},
    {{"mode", RW}, show_mode, store_mode},
    {{"modes", RW}, show_modes, store_modes},
    {{"pan", RW}, show_pan, store_pan},
    {{"virtual_size", RW}, show_virtual, store_virtual},
    {{"name", RO}, show_name, nullptr},
    {{"stride", RO}, show_stride, nullptr},
    {{"rotate", RW}, show_rotate, store_rotate},
    {{"state", RW}, show_fbstate, store_fbstate},
    {{"bl_curve", RW}, show_bl_curve, store_bl_curve},
};
constexpr int NR_ATTRS = (int)(sizeof(device_attrs) / sizeof(device_attrs[0]));
static_assert(NR_ATTRS == 13);

} // namespace

extern "C" {

struct fb_info *framebuffer_alloc(size_t size, struct device *parent)
{
    // The private area starts one machine word past the record.
    size_t info_size = sizeof(struct fb_info);
    if (size)
        info_size += sizeof(long);
    auto *p = static_cast<char *>(kzalloc(info_size + size, GFP_KERNEL_CTX));
    if (!p)
        return nullptr;
    auto *info = reinterpret_cast<struct fb_info *>(p);
    if (size)
        info->par = p + info_size;
    info->device = parent;
    mutex_init(&info->bl_curve_mutex);
    return info;
}

void framebuffer_release(struct fb_info *info)
{
    if (!info)
        return;
    kfree(info->apertures);
    kfree(info);
}

void fb_bl_default_curve(struct fb_info *fb_info, u8 off, u8 min, u8 max)
{
    mutex_lock(&fb_info->bl_curve_mutex);
    fb_info->bl_curve[0] = off;
    for (int i = 1; i < 8; i++)
        fb_info->bl_curve[i] = min;
    unsigned delta = (unsigned)(max - min);
    for (unsigned i = 0; i < FB_BACKLIGHT_LEVELS - 8; i++)
        fb_info->bl_curve[8 + i] = (u8)(min + delta * (i + 1) / (FB_BACKLIGHT_LEVELS - 8));
    mutex_unlock(&fb_info->bl_curve_mutex);
}

int fb_init_device(struct fb_info *fb_info)
{
    dev_set_drvdata(fb_info->dev, fb_info);
    fb_info->class_flag |= FB_SYSFS_FLAG_ATTR;

    int i, error = 0;
    for (i = 0; i < NR_ATTRS; i++) {
        error = device_create_file(fb_info->dev, &device_attrs[i]);
        if (error)
            break;
    }
    if (error) {
        while (--i >= 0)
            device_remove_file(fb_info->dev, &device_attrs[i]);
        fb_info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
    }
    return 0;
}

void fb_cleanup_device(struct fb_info *fb_info)
{
    if (!(fb_info->class_flag & FB_SYSFS_FLAG_ATTR))
        return;
    for (int i = 0; i < NR_ATTRS; i++)
        device_remove_file(fb_info->dev, &device_attrs[i]);
    fb_info->class_flag &= ~FB_SYSFS_FLAG_ATTR;
}

} // extern "C"
