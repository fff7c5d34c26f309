// The linear screen a video BIOS mode left ("vesa-framebuffer" platform
// devices, whose platform data is the boot screen record).  The mode is
// not changed: the memory is mapped and drawn with the generic
// packed-pixel operations.  A palette mode's colours go to the VGA DAC (or
// to the BIOS's protected-mode palette routine), and with that interface
// the screen can pan.  A real driver for the same memory replaces it.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io.h>
#include <tovix/x86/page.h>
#include <tovix/x86/timer.h>
#include <tovix/x86/mtrr.h>

#include "vesafb_pmi.h"

namespace {

constexpr u32 kPseudoPaletteSize = 256;
constexpr u32 kMiB = 1024 * 1024;
constexpr u16 kDacWriteIndex = 0x3c8;
constexpr u16 kDacData = 0x3c9;
constexpr u16 kVgaPortsFirst = 0x3c0;
constexpr u16 kVgaPortsCount = 0x3df - 0x3c0 + 1;

struct vesafb_par {
    u32 palette[kPseudoPaletteSize];
    struct platform_device *pdev;
    bool mem_reserved;
    bool ports_reserved;
};

// Driver state (one boot screen: one instance at a time).
vesafb_params params = vesafb_default_params;
bool vga_compat;
int depth; // DAC width in bits
void *pmi_start;
void *pmi_pal;

// The BIOS's 32-bit routines take their arguments in registers, like the
// real-mode calls; ES:EDI (flat) for a palette entry.
void pmi_call(void *entry, u32 eax, u32 ebx, u32 ecx, u32 edx, void *edi)
{
    __asm__ __volatile__("call *%[entry]"
                         : "+a"(eax), "+b"(ebx), "+c"(ecx), "+d"(edx), "+D"(edi)
                         : [entry] "S"(entry)
                         : "memory", "cc");
}

int vesafb_pan_display(struct fb_var_screeninfo *var, struct fb_info *info)
{
    const u32 offset = (var->yoffset * info->fix.line_length + var->xoffset) / 4;
    pmi_call(pmi_start, 0x4f07, 0, offset & 0xffff, offset >> 16, nullptr);
    return 0;
}

int vesa_setpalette(unsigned regno, unsigned red, unsigned green, unsigned blue)
{
    const int shift = 16 - depth;
    if (vga_compat) {
        outb(static_cast<u8>(regno), kDacWriteIndex);
        native_io_delay();
        outb(static_cast<u8>(red >> shift), kDacData);
        native_io_delay();
        outb(static_cast<u8>(green >> shift), kDacData);
        native_io_delay();
        outb(static_cast<u8>(blue >> shift), kDacData);
        native_io_delay();
        return 0;
    }
    if (params.pmi_setpal) {
        // One palette entry as the VBE standard lays it out: blue, green,
        // red, alignment.
        u8 entry[4] = {static_cast<u8>(blue >> shift), static_cast<u8>(green >> shift),
                       static_cast<u8>(red >> shift), 0};
        pmi_call(pmi_pal, 0x4f09, 0, 1, regno, entry);
        return 0;
    }
    return -EINVAL;
}

int vesafb_setcolreg(unsigned regno, unsigned red, unsigned green, unsigned blue, unsigned transp,
                     struct fb_info *info)
{
    (void)transp;
    if (regno >= info->cmap.len)
        return 1;
    if (info->var.bits_per_pixel == 8)
        return vesa_setpalette(regno, red, green, blue);
    if (regno < 16) {
        u32 *pal = static_cast<u32 *>(info->pseudo_palette);
        const fb_var_screeninfo &v = info->var;
        switch (v.bits_per_pixel) {
        case 16:
            if (v.red.offset == 10)
                pal[regno] = ((red & 0xf800) >> 1) | ((green & 0xf800) >> 6) | ((blue & 0xf800) >> 11);
            else
                pal[regno] = (red & 0xf800) | ((green & 0xfc00) >> 5) | ((blue & 0xf800) >> 11);
            break;
        case 24:
        case 32:
            pal[regno] = ((red >> 8) << v.red.offset) | ((green >> 8) << v.green.offset) |
                         ((blue >> 8) << v.blue.offset);
            break;
        }
    }
    return 0;
}

void vesafb_destroy(struct fb_info *info)
{
    auto *par = static_cast<vesafb_par *>(info->par);
    fb_dealloc_cmap(&info->cmap);
    if (info->screen_base)
        iounmap(info->screen_base);
    // Only what this driver reserved: the range may be another's.
    if (par->mem_reserved)
        release_mem_region(info->apertures->ranges[0].base, info->apertures->ranges[0].size);
    if (par->ports_reserved)
        release_region(kVgaPortsFirst, kVgaPortsCount);
    if (par->pdev)
        platform_set_drvdata(par->pdev, nullptr);
    framebuffer_release(info);
}

constexpr struct fb_ops make_vesafb_ops()
{
    struct fb_ops o{};
    o.fb_setcolreg = vesafb_setcolreg;
    o.fb_pan_display = vesafb_pan_display;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    o.fb_destroy = vesafb_destroy;
    return o;
}

constinit struct fb_ops vesafb_ops = make_vesafb_ops();

// The same operations without panning, for a screen that redraws.
constexpr struct fb_ops make_vesafb_ops_nopan()
{
    struct fb_ops o{};
    o.fb_setcolreg = vesafb_setcolreg;
    o.fb_fillrect = cfb_fillrect;
    o.fb_copyarea = cfb_copyarea;
    o.fb_imageblit = cfb_imageblit;
    o.fb_destroy = vesafb_destroy;
    return o;
}

constinit struct fb_ops vesafb_ops_nopan = make_vesafb_ops_nopan();

// The range stays for the frame buffer's life: the screen is never given up.
int add_memory_type_range(unsigned long base, unsigned long size, int type)
{
    return mtrr_add(base, size, (unsigned int)type, true);
}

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

int vesafb_probe(struct platform_device *dev)
{
    auto *record = static_cast<const screen_info *>(dev_get_platdata(&dev->dev));
    // Every probe starts from the defaults: an earlier screen's findings
    // (an interface ruled out) say nothing about this one.
    params = vesafb_default_params;
    char *option = nullptr;
    // Being switched off does not stop this driver: it always plays a VESA screen.
    (void)fb_get_options("vesafb", &option);
    vesafb_parse_options(option, &params);
    if (!record || record->orig_video_isVGA != VIDEO_TYPE_VLFB)
        return -ENODEV;
    const screen_info &si = *record;

    vga_compat = !(si.capabilities & 2);
    fb_var_screeninfo var = {};
    fb_fix_screeninfo fix = {};
    strlcpy(fix.id, "VESA VGA", sizeof(fix.id));
    fix.type = FB_TYPE_PACKED_PIXELS;
    fix.smem_start = si.lfb_base;
    var.bits_per_pixel = si.lfb_depth == 15 ? 16 : si.lfb_depth;
    var.xres = si.lfb_width;
    var.yres = si.lfb_height;
    fix.line_length = si.lfb_linelength;
    fix.visual = var.bits_per_pixel == 8 ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR;
    if (!var.xres || !var.yres || !fix.line_length || !var.bits_per_pixel)
        return -ENODEV;

    const u32 size_vmode = var.yres * fix.line_length;
    u32 size_total = si.lfb_size * 65536;
    if (params.vram_total)
        size_total = params.vram_total * kMiB;
    if (size_total < size_vmode)
        size_total = size_vmode;
    u32 size_remap = size_vmode * 2;
    if (params.vram_remap)
        size_remap = params.vram_remap * kMiB;
    if (size_remap < size_vmode)
        size_remap = size_vmode;
    if (size_remap > size_total)
        size_remap = size_total;
    fix.smem_len = size_remap;

    const bool mem_reserved = request_mem_region(si.lfb_base, size_total, "vesafb") != nullptr;
    if (!mem_reserved)
        pr_warn("vesafb: cannot reserve video memory at 0x%lx\n", static_cast<unsigned long>(si.lfb_base));

    struct fb_info *info = framebuffer_alloc(sizeof(vesafb_par), &dev->dev);
    if (!info) {
        if (mem_reserved)
            release_mem_region(si.lfb_base, size_total);
        return -ENOMEM;
    }
    auto *par = static_cast<vesafb_par *>(info->par);
    par->pdev = dev;
    par->mem_reserved = mem_reserved;
    info->pseudo_palette = par->palette;
    platform_set_drvdata(dev, info);
    info->apertures = static_cast<apertures_struct *>(kzalloc(sizeof(apertures_struct) + sizeof(aperture), GFP_KERNEL_CTX));
    int err;
    if (!info->apertures) {
        err = -ENOMEM;
        goto err;
    }
    info->apertures->count = 1;
    info->apertures->ranges[0] = {si.lfb_base, size_total};

    pr_info("vesafb: mode is %dx%dx%d, linelength=%d, pages=%d\n", var.xres, var.yres, var.bits_per_pixel,
            fix.line_length, si.pages);
    if (si.vesapm_seg)
        pr_info("vesafb: protected mode interface info at %04x:%04x\n", si.vesapm_seg, si.vesapm_off);

    {
        vesafb_scroll s = {};
        s.pm_seg = si.vesapm_seg;
        s.table = si.vesapm_seg >= 0xc000
                      ? static_cast<const u16 *>(__va(static_cast<unsigned long>(si.vesapm_seg) * 16 + si.vesapm_off))
                      : nullptr;
        s.size_remap = size_remap;
        s.line_length = fix.line_length;
        s.yres = var.yres;
        vesafb_setup_scrolling(&params, &s);
        if (s.table_read) {
            pmi_start = const_cast<u8 *>(reinterpret_cast<const u8 *>(s.table) + s.start_offset);
            pmi_pal = const_cast<u8 *>(reinterpret_cast<const u8 *>(s.table) + s.pal_offset);
            pr_info("vesafb: pmi: set display start = %p, set palette = %p\n", pmi_start, pmi_pal);
            if (s.ports_offset) {
                pr_info("vesafb: pmi: ports = ");
                for (u32 off = s.ports_offset; off < 0x10000 && vesafb_pmi_word(s.table, off) != 0xffff; off += 2)
                    pr_cont("%x ", vesafb_pmi_word(s.table, off));
                pr_cont("\n");
            }
            if (s.memory_requests)
                pr_info("vesafb: can't handle memory requests, pmi disabled\n");
        }

        if (var.bits_per_pixel == 8 && !params.pmi_setpal && !vga_compat) {
            pr_warn("vesafb: hardware palette is unchangeable,\n        colors may be incorrect\n");
            fix.visual = FB_VISUAL_STATIC_PSEUDOCOLOR;
        }

        var.xres_virtual = var.xres;
        var.yres_virtual = s.yres_virtual;
        if (params.ypan)
            pr_info("vesafb: scrolling: %s using protected mode interface, yres_virtual=%d\n",
                    params.ypan == 2 ? "ywrap" : "ypan", var.yres_virtual);
        else
            pr_info("vesafb: scrolling: redraw\n");
    }

    nominal_timings(var);
    var.red = {si.red_pos, si.red_size, 0};
    var.green = {si.green_pos, si.green_size, 0};
    var.blue = {si.blue_pos, si.blue_size, 0};
    var.transp = {si.rsvd_pos, si.rsvd_size, 0};
    if (var.bits_per_pixel <= 8) {
        depth = static_cast<int>(var.green.length);
        var.red.length = var.green.length = var.blue.length = var.bits_per_pixel;
    }
    pr_info("vesafb: %s: size=%d:%d:%d:%d, shift=%d:%d:%d:%d\n",
            var.bits_per_pixel > 8                ? "Truecolor"
            : (vga_compat || params.pmi_setpal) ? "Pseudocolor"
                                                  : "Static Pseudocolor",
            si.rsvd_size, si.red_size, si.green_size, si.blue_size, si.rsvd_pos, si.red_pos, si.green_pos,
            si.blue_pos);

    fix.ypanstep = params.ypan ? 1 : 0;
    fix.ywrapstep = params.ypan == 2 ? 1 : 0;
    par->ports_reserved = request_region(kVgaPortsFirst, kVgaPortsCount, "vesafb") != nullptr;

    if (params.mtrr >= 2 && params.mtrr <= 4) {
        static const int types[] = {6, 1, 4}; // write-back, write-combining, write-through
        unsigned long size = 1;
        while (size < size_total)
            size <<= 1;
        int rc;
        do {
            rc = add_memory_type_range(si.lfb_base, size, types[params.mtrr - 2]);
            size >>= 1;
        } while (rc == -EINVAL && size >= 4096);
    }
    if (params.mtrr == 2)
        info->screen_base = static_cast<char *>(ioremap_cache(si.lfb_base, fix.smem_len));
    else if (params.mtrr == 3)
        info->screen_base = static_cast<char *>(ioremap_wc(si.lfb_base, fix.smem_len));
    else
        info->screen_base = static_cast<char *>(ioremap_nocache(si.lfb_base, fix.smem_len));
    if (!info->screen_base) {
        pr_err("vesafb: abort, cannot ioremap video memory 0x%x @ 0x%lx\n", fix.smem_len,
               static_cast<unsigned long>(si.lfb_base));
        err = -EIO;
        goto err_ports;
    }
    pr_info("vesafb: framebuffer at 0x%lx, mapped to 0x%p, using %dk, total %dk\n",
            static_cast<unsigned long>(si.lfb_base), info->screen_base, size_remap / 1024, size_total / 1024);

    info->var = var;
    info->fix = fix;
    info->fbops = params.ypan ? &vesafb_ops : &vesafb_ops_nopan;
    info->flags = FBF_FIRMWARE | (params.ypan ? FBF_HW_YPAN : 0);

    if (fb_alloc_cmap(&info->cmap, 256, 0) < 0) {
        err = -ENOMEM;
        goto err_unmap;
    }
    if (register_framebuffer(info) < 0) {
        fb_dealloc_cmap(&info->cmap);
        err = -EINVAL;
        goto err_unmap;
    }
    pr_info("fb%d: %s frame buffer device\n", info->node, info->fix.id);
    return 0;

err_unmap:
    iounmap(info->screen_base);
err_ports:
    if (par->ports_reserved)
        release_region(kVgaPortsFirst, kVgaPortsCount);
err:
    platform_set_drvdata(dev, nullptr);
    framebuffer_release(info);
    if (mem_reserved)
        release_mem_region(si.lfb_base, size_total);
    return err;
}

int vesafb_remove(struct platform_device *pdev)
{
    auto *info = static_cast<struct fb_info *>(platform_get_drvdata(pdev));
    if (!info)
        return 0;
    // Open files may keep the record past the device: its destroy must
    // not reach back into the device.
    platform_set_drvdata(pdev, nullptr);
    static_cast<vesafb_par *>(info->par)->pdev = nullptr;
    unregister_framebuffer(info);
    return 0;
}

constexpr struct platform_driver make_driver()
{
    struct platform_driver d{};
    d.probe = vesafb_probe;
    d.remove = vesafb_remove;
    d.driver.name = "vesa-framebuffer";
    return d;
}

constinit struct platform_driver vesafb_driver = make_driver();

int vesafb_init(void) { return platform_driver_register(&vesafb_driver); }

} // namespace

device_initcall(vesafb_init);
