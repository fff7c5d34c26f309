// The linear screen an EFI firmware leaves ("efi-framebuffer" platform
// devices, whose platform data is the boot screen record).  Nothing is
// programmed: the memory is mapped write-combining and drawn with the
// generic packed-pixel operations; a real driver for the same memory
// replaces it.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/kstrtox.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfb.h>
#include <tovix/x86/bootparam.h>

namespace {

constexpr u32 kPseudoPaletteSize = 16;
constexpr u32 kPage = 4096;

struct efifb_par {
    u32 palette[kPseudoPaletteSize];
    bool request_mem_succeeded;
    struct platform_device *pdev;
};

// The parts of the screen the options may override.
struct efifb_overrides {
    unsigned long base;
    u32 stride; // bytes
    u32 width;
    u32 height;
};

unsigned long option_number(const char *s)
{
    return simple_strtoul(s, nullptr, 0);
}

void efifb_setup(char *options, efifb_overrides *o)
{
    if (!options || !*options)
        return;
    char *this_opt;
    while ((this_opt = strsep(&options, ",")) != nullptr) {
        if (!*this_opt)
            continue;
        for (int i = 0; efifb_dmi_list[i].optname; i++) {
            const efifb_dmi_info &row = efifb_dmi_list[i];
            if (row.base && !strcmp(this_opt, row.optname)) {
                o->base = row.base;
                o->stride = static_cast<u32>(row.stride);
                o->width = static_cast<u32>(row.width);
                o->height = static_cast<u32>(row.height);
            }
        }
        if (!strncmp(this_opt, "base:", 5))
            o->base = option_number(this_opt + 5);
        else if (!strncmp(this_opt, "stride:", 7))
            o->stride = static_cast<u32>(option_number(this_opt + 7)) * 4;
        else if (!strncmp(this_opt, "height:", 7))
            o->height = static_cast<u32>(option_number(this_opt + 7));
        else if (!strncmp(this_opt, "width:", 6))
            o->width = static_cast<u32>(option_number(this_opt + 6));
    }
}

int efifb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                    struct fb_info *info)
{
    (void)transp;
    if (regno >= info->cmap.len)
        return 1;
    if (regno < kPseudoPaletteSize) {
        const fb_var_screeninfo &v = info->var;
        static_cast<u32 *>(info->pseudo_palette)[regno] =
            ((red >> 8) << v.red.offset) | ((green >> 8) << v.green.offset) | ((blue >> 8) << v.blue.offset);
    }
    return 0;
}

void efifb_destroy(struct fb_info *info)
{
    auto *par = static_cast<efifb_par *>(info->par);
    if (info->screen_base)
        iounmap(info->screen_base);
    if (par->request_mem_succeeded)
        release_mem_region(info->apertures->ranges[0].base, info->apertures->ranges[0].size);
    fb_dealloc_cmap(&info->cmap);
    if (par->pdev)
        platform_set_drvdata(par->pdev, nullptr);
    framebuffer_release(info);
}

constexpr struct fb_ops make_efifb_ops()
{
    struct fb_ops o{};
    o.fb_setcolreg = efifb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    o.fb_destroy = efifb_destroy;
    return o;
}

constinit struct fb_ops efifb_ops = make_efifb_ops();

// Nominal timings for a screen nothing programs.
void nominal_timings(fb_var_screeninfo &var)
{
    var.height = ~0u;
    var.width = ~0u;
    var.right_margin = 32;
    var.upper_margin = 16;
    var.lower_margin = 4;
    var.vsync_len = 4;
    var.pixclock = 10000000 / var.xres * 1000 / var.yres;
    var.left_margin = (var.xres / 8) & 0xf8;
    var.hsync_len = (var.xres / 8) & 0xf8;
}

int efifb_probe(struct platform_device *dev)
{
    auto *record = static_cast<const screen_info *>(dev_get_platdata(&dev->dev));
    if (!record || record->orig_video_isVGA != VIDEO_TYPE_EFI)
        return -ENODEV;
    char *option = nullptr;
    if (fb_get_options("efifb", &option))
        return -ENODEV;
    struct screen_info si = *record;
    efifb_overrides o = {si.lfb_base, si.lfb_linelength, si.lfb_width, si.lfb_height};
    // The words are cut apart in a copy: the option string outlives the probe.
    if (option) {
        char *words = kstrdup(option, GFP_KERNEL_CTX);
        if (!words)
            return -ENOMEM;
        efifb_setup(words, &o);
        kfree(words);
    }
    si.lfb_base = static_cast<u32>(o.base);
    si.lfb_linelength = static_cast<u16>(o.stride);
    si.lfb_width = static_cast<u16>(o.width);
    si.lfb_height = static_cast<u16>(o.height);

    if (!si.lfb_linelength)
        return -ENODEV;
    if (!si.lfb_depth)
        si.lfb_depth = 32;
    if (!si.pages)
        si.pages = 1;
    if (!si.lfb_base) {
        pr_debug("efifb: invalid framebuffer address\n");
        return -ENODEV;
    }
    pr_info("efifb: probing for efifb\n");
    if (!si.blue_size) {
        si.blue_size = 8;
        si.blue_pos = 0;
        si.green_size = 8;
        si.green_pos = 8;
        si.red_size = 8;
        si.red_pos = 16;
        si.rsvd_size = 8;
        si.rsvd_pos = 24;
    }

    const u32 vmode_size = static_cast<u32>(si.lfb_height) * si.lfb_linelength;
    const u32 size_total = si.lfb_size > vmode_size ? si.lfb_size : vmode_size;
    u32 size_remap = 2 * vmode_size < size_total ? 2 * vmode_size : size_total;
    size_remap = (size_remap + kPage - 1) & ~(kPage - 1);

    bool reserved = request_mem_region(si.lfb_base, size_remap, "efifb") != nullptr;
    if (!reserved)
        pr_warn("efifb: cannot reserve video memory at 0x%lx\n", static_cast<unsigned long>(si.lfb_base));

    int err;
    struct fb_info *info = framebuffer_alloc(sizeof(efifb_par), &dev->dev);
    if (!info) {
        pr_err("efifb: cannot allocate framebuffer\n");
        err = -ENOMEM;
        goto err_release_mem;
    }
    {
        auto *par = static_cast<efifb_par *>(info->par);
        par->request_mem_succeeded = reserved;
        par->pdev = dev;
        info->pseudo_palette = par->palette;
    }
    platform_set_drvdata(dev, info);

    info->apertures = static_cast<apertures_struct *>(kzalloc(sizeof(apertures_struct) + sizeof(aperture), GFP_KERNEL_CTX));
    if (!info->apertures) {
        err = -ENOMEM;
        goto err_release_fb;
    }
    info->apertures->count = 1;
    info->apertures->ranges[0] = {si.lfb_base, size_remap};

    info->fix.smem_start = si.lfb_base;
    info->fix.smem_len = size_remap;
    info->screen_base = static_cast<char *>(ioremap_wc(si.lfb_base, size_remap));
    if (!info->screen_base) {
        pr_err("efifb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", size_remap,
               static_cast<unsigned long>(si.lfb_base));
        err = -EIO;
        goto err_release_fb;
    }

    pr_info("efifb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n",
            static_cast<unsigned long>(si.lfb_base), info->screen_base, size_remap / 1024, size_total / 1024);
    pr_info("efifb: mode is %dx%dx%d, linelength=%d, pages=%d\n", si.lfb_width, si.lfb_height, si.lfb_depth,
            si.lfb_linelength, si.pages);
    pr_info("efifb: scrolling: redraw\n");

    {
        fb_fix_screeninfo &fix = info->fix;
        strlcpy(fix.id, "EFI VGA", sizeof(fix.id));
        fix.type = FB_TYPE_PACKED_PIXELS;
        fix.visual = FB_VISUAL_TRUECOLOR;
        fix.line_length = si.lfb_linelength;

        fb_var_screeninfo &var = info->var;
        var.bits_per_pixel = si.lfb_depth;
        var.xres = var.xres_virtual = si.lfb_width;
        var.yres = var.yres_virtual = si.lfb_height;
        var.activate = FB_ACT_NOW;
        var.vmode = FB_VM_NONINTERLACED;
        nominal_timings(var);
        var.red = {si.red_pos, si.red_size, 0};
        var.green = {si.green_pos, si.green_size, 0};
        var.blue = {si.blue_pos, si.blue_size, 0};
        var.transp = {si.rsvd_pos, si.rsvd_size, 0};
        pr_info("efifb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n", "Truecolor", si.rsvd_size, si.red_size,
                si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos, si.blue_pos);
    }
    info->fbops = &efifb_ops;
    info->flags = FBF_FIRMWARE;

    if (fb_alloc_cmap(&info->cmap, 256, 0) < 0) {
        pr_err("efifb: cannot allocate colormap\n");
        err = -ENOMEM;
        goto err_unmap;
    }
    err = register_framebuffer(info);
    if (err < 0) {
        pr_err("efifb: cannot register framebuffer\n");
        goto err_free_cmap;
    }
    pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
    return 0;

err_free_cmap:
    fb_dealloc_cmap(&info->cmap);
err_unmap:
    iounmap(info->screen_base);
err_release_fb:
    platform_set_drvdata(dev, nullptr);
    framebuffer_release(info);
err_release_mem:
    if (reserved)
        release_mem_region(si.lfb_base, size_remap);
    return err;
}

int efifb_remove(struct platform_device *pdev)
{
    auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
    if (!info)
        return 0;
    // Open files may keep the record past the device: its destroy must
    // not reach back into the device.
    platform_set_drvdata(pdev, nullptr);
    static_cast<efifb_par *>(info->par)->pdev = nullptr;
    unregister_framebuffer(info);
    return 0;
}

constexpr struct platform_driver make_driver()
{
    struct platform_driver d{};
    d.probe = efifb_probe;
    d.remove = efifb_remove;
    d.driver.name = "efi-framebuffer";
    return d;
}

constinit struct platform_driver efifb_driver = make_driver();

int efifb_init(void) { return platform_driver_register(&efifb_driver); }

} // namespace

device_initcall(efifb_init);
