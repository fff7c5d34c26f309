// The boot frame buffer described by geometry and a named pixel format
// ("simple-framebuffer" platform devices, made from the boot screen record
// by the platform code).  Nothing is programmed: the memory is mapped and
// drawn with the generic packed-pixel operations, the console scrolls by
// redrawing, and a real driver for the same memory replaces it (the frame
// buffer is marked as the firmware's, with the memory as its aperture).
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/platform_data/simplefb.h>
#include <tovix/platform_device.h>
#include <tovix/slab.h>
#include <tovix/string.h>

namespace {

constexpr u32 kPseudoPaletteSize = 16;

struct simplefb_par {
    u32 palette[kPseudoPaletteSize];
    struct platform_device *pdev;
};

int simplefb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                       struct fb_info *info)
{
    (void)transp;
    if (regno >= kPseudoPaletteSize)
        return -EINVAL;
    const fb_var_screeninfo &v = info->var;
    auto channel = [](unsigned value, const fb_bitfield &f) -> u32 {
        if (!f.length)
            return 0;
        return ((value & 0xffff) >> (16 - f.length)) << f.offset;
    };
    u32 pixel = channel(red, v.red) | channel(green, v.green) | channel(blue, v.blue);
    if (v.transp.length)
        pixel |= ((1u << v.transp.length) - 1) << v.transp.offset;
    static_cast<u32 *>(info->pseudo_palette)[regno] = pixel;
    return 0;
}

// The last reference is gone: nothing may reach the mapping or the record.
void simplefb_destroy(struct fb_info *info)
{
    auto *par = static_cast<simplefb_par *>(info->par);
    if (info->screen_base)
        iounmap(info->screen_base);
    if (par->pdev)
        platform_set_drvdata(par->pdev, nullptr);
    framebuffer_release(info);
}

constexpr struct fb_ops make_simplefb_ops()
{
    struct fb_ops o{};
    o.fb_setcolreg = simplefb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    o.fb_destroy = simplefb_destroy;
    return o;
}

constinit struct fb_ops simplefb_ops = make_simplefb_ops();

int simplefb_probe(struct platform_device *pdev)
{
    if (fb_get_options("simplefb", nullptr))
        return -ENODEV;
    auto *pd = static_cast<const simplefb_platform_data *>(dev_get_platdata(&pdev->dev));
    if (!pd) {
        if (pdev->dev.of_node) {
            dev_err(&pdev->dev, "Can't parse width property\n");
            return -ENOSYS;
        }
        return -ENODEV;
    }
    const simplefb_format *format = simplefb_find_format(pd->format);
    if (!format) {
        dev_err(&pdev->dev, "Invalid format value\n");
        return -EINVAL;
    }
    struct resource *mem = platform_get_resource(pdev, IORESOURCE_MEM, 0);
    if (!mem) {
        dev_err(&pdev->dev, "No memory resource\n");
        return -EINVAL;
    }

    struct fb_info *info = framebuffer_alloc(sizeof(simplefb_par), &pdev->dev);
    if (!info)
        return -ENOMEM;
    auto *par = static_cast<simplefb_par *>(info->par);
    par->pdev = pdev;
    info->pseudo_palette = par->palette;

    fb_fix_screeninfo &fix = info->fix;
    strlcpy(fix.id, "simple", sizeof(fix.id));
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.visual = FB_VISUAL_TRUECOLOR;
    fix.smem_start = static_cast<u32>(mem->start);
    fix.smem_len = static_cast<u32>(resource_size(mem));
    fix.line_length = pd->stride;

    fb_var_screeninfo &var = info->var;
    var.height = ~0u;
    var.width = ~0u;
    var.xres = var.xres_virtual = pd->width;
    var.yres = var.yres_virtual = pd->height;
    var.bits_per_pixel = format->bits_per_pixel;
    var.red = {format->red.offset, format->red.length, 0};
    var.green = {format->green.offset, format->green.length, 0};
    var.blue = {format->blue.offset, format->blue.length, 0};
    var.transp = {format->transp.offset, format->transp.length, 0};

    info->apertures = static_cast<apertures_struct *>(kzalloc(sizeof(apertures_struct) + sizeof(aperture), GFP_KERNEL_CTX));
    if (!info->apertures) {
        framebuffer_release(info);
        return -ENOMEM;
    }
    info->apertures->count = 1;
    info->apertures->ranges[0] = {fix.smem_start, fix.smem_len};
    info->flags = FBF_FIRMWARE;
    info->fbops = &simplefb_ops;
    info->screen_base = static_cast<char *>(ioremap_wc(fix.smem_start, fix.smem_len));
    if (!info->screen_base) {
        framebuffer_release(info);
        return -ENODEV;
    }

    dev_info(&pdev->dev, "framebuffer at 0x%lx, 0x%x bytes, mapped to 0x%p\n",
             static_cast<unsigned long>(fix.smem_start), fix.smem_len, info->screen_base);
    dev_info(&pdev->dev, "format=%s, mode=%dx%dx%d, linelength=%d\n", format->name, var.xres, var.yres,
             var.bits_per_pixel, fix.line_length);

    platform_set_drvdata(pdev, info);
    int ret = register_framebuffer(info);
    if (ret < 0) {
        dev_err(&pdev->dev, "Unable to register simplefb: %d\n", ret);
        platform_set_drvdata(pdev, nullptr);
        iounmap(info->screen_base);
        framebuffer_release(info);
        return ret;
    }
    dev_info(&pdev->dev, "fb%d: simplefb registered!\n", info->node);
    return 0;
}

// The frame buffer may already be gone, replaced by a real driver's: its
// destroy then cleared the device's pointer.
int simplefb_remove(struct platform_device *pdev)
{
    auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
    if (!info)
        return 0;
    // Open files may keep the record past the device: its destroy must
    // not reach back into the device.
    platform_set_drvdata(pdev, nullptr);
    static_cast<simplefb_par *>(info->par)->pdev = nullptr;
    unregister_framebuffer(info);
    return 0;
}

constexpr struct platform_driver make_driver()
{
    struct platform_driver d{};
    d.probe = simplefb_probe;
    d.remove = simplefb_remove;
    d.driver.name = "simple-framebuffer";
    return d;
}

constinit struct platform_driver simplefb_driver = make_driver();

int simplefb_init(void) { return platform_driver_register(&simplefb_driver); }

} // namespace

device_initcall(simplefb_init);
