// The boot frame buffers: what the hand-off recorded from the video BIOS,
// the platform device the record became, and the three drivers, the EFI
// and VESA ones on made-up records over the VGA's memory past the boot
// screen (so the boot frame buffer is never displaced).
//
// The boot's request decides what "fb_handoff" expects: "ktest.handoff="
// names it for the boots of the hand-off's edge cases (text: text mode
// stays; none: no display at all; 8: the 8-bit palette mode); without it,
// the frame buffers' own boot's 1024x768x32.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ioport.h>
#include <tovix/fb.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/platform_data/simplefb.h>
#include <tovix/platform_device.h>
#include <tovix/string.h>
#include <tovix/sysfb.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/io.h>
#include <tovix/x86/setup.h>
#include <tovix/x86/mtrr.h>

namespace {

enum class expect { mode32, mode8, text, none };

expect expected_boot()
{
    if (ktest_cmdline_has("ktest.handoff=text"))
        return expect::text;
    if (ktest_cmdline_has("ktest.handoff=none"))
        return expect::none;
    if (ktest_cmdline_has("ktest.handoff=8"))
        return expect::mode8;
    return expect::mode32;
}

// BAR 0 of the VGA-class display, 0 without one.
u32 vga_bar0()
{
    struct pci_dev *dev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, nullptr);
    if (!dev)
        return 0;
    const u32 base = static_cast<u32>(pci_resource_start(dev, 0));
    pci_dev_put(dev);
    return base;
}

int count_fbs()
{
    int n = 0;
    for (int i = 0; i < FB_MAX; i++)
        n += registered_fb[i] != nullptr;
    return n;
}

constexpr u8 kEdidHeader[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

// ---- fb_handoff

void record_matches_request(ktest *t)
{
    const struct screen_info &si = boot_params.screen_info;
    switch (expected_boot()) {
    case expect::none:
        // No VGA-class display: no text screen, and no BIOS call.
        KT_EXPECT_EQ(t, vga_bar0(), 0);
        KT_EXPECT_EQ(t, si.orig_video_isVGA, 0);
        KT_EXPECT_EQ(t, si.orig_video_lines, 0);
        KT_EXPECT_EQ(t, si.lfb_base, 0);
        return;
    case expect::text:
        KT_EXPECT_EQ(t, si.orig_video_isVGA, 1);
        KT_EXPECT_EQ(t, si.orig_video_mode, 3);
        KT_EXPECT_EQ(t, si.orig_video_cols, 80);
        KT_EXPECT_EQ(t, si.orig_video_lines, 25);
        KT_EXPECT_EQ(t, si.lfb_base, 0);
        KT_EXPECT_EQ(t, si.lfb_depth, 0);
        return;
    case expect::mode8:
        KT_EXPECT_EQ(t, si.orig_video_isVGA, VIDEO_TYPE_VLFB);
        KT_EXPECT_EQ(t, si.lfb_depth, 8);
        KT_EXPECT_EQ(t, si.lfb_linelength, 1024);
        // A palette mode: each channel as wide as the 6-bit DAC.
        KT_EXPECT_EQ(t, si.red_size, 6);
        KT_EXPECT_EQ(t, si.green_size, 6);
        KT_EXPECT_EQ(t, si.blue_size, 6);
        KT_EXPECT_EQ(t, si.red_pos, 0);
        KT_EXPECT_EQ(t, si.blue_pos, 0);
        break;
    case expect::mode32:
        KT_EXPECT_EQ(t, si.orig_video_isVGA, VIDEO_TYPE_VLFB);
        KT_EXPECT_EQ(t, si.lfb_depth, 32);
        KT_EXPECT_EQ(t, si.lfb_linelength, 4096);
        KT_EXPECT_EQ(t, si.red_size, 8);
        KT_EXPECT_EQ(t, si.red_pos, 16);
        KT_EXPECT_EQ(t, si.green_size, 8);
        KT_EXPECT_EQ(t, si.green_pos, 8);
        KT_EXPECT_EQ(t, si.blue_size, 8);
        KT_EXPECT_EQ(t, si.blue_pos, 0);
        break;
    }
    KT_EXPECT_EQ(t, si.lfb_width, 1024);
    KT_EXPECT_EQ(t, si.lfb_height, 768);
    KT_EXPECT(t, si.lfb_base != 0);
    KT_EXPECT_EQ(t, si.lfb_base, vga_bar0());
    KT_EXPECT_EQ(t, si.lfb_size, 256); // 16 MiB in 64 KiB units
    KT_EXPECT(t, si.pages >= 1);
    // The controller is VGA compatible, and has no protected-mode interface.
    KT_EXPECT_EQ(t, si.capabilities & 2, 0);
    KT_EXPECT_EQ(t, si.vesapm_seg, 0);
    KT_EXPECT_EQ(t, si.vesapm_off, 0);
}

void edid_from_bios(ktest *t)
{
    const u8 *e = boot_params.edid_info;
    const expect want = expected_boot();
    if (want == expect::text || want == expect::none) {
        unsigned nonzero = 0;
        for (unsigned i = 0; i < sizeof(boot_params.edid_info); i++)
            nonzero += e[i] != 0;
        KT_EXPECT_EQ(t, nonzero, 0);
        return;
    }
    KT_EXPECT(t, memcmp(e, kEdidHeader, sizeof(kEdidHeader)) == 0);
    u8 sum = 0;
    for (unsigned i = 0; i < 128; i++)
        sum = static_cast<u8>(sum + e[i]);
    KT_EXPECT_EQ(t, sum, 0);
    // Manufacturer: three 5-bit letters, big-endian; model: little-endian.
    const u16 id = static_cast<u16>(e[8] << 8 | e[9]);
    const char maker[4] = {static_cast<char>('A' - 1 + ((id >> 10) & 31)),
                           static_cast<char>('A' - 1 + ((id >> 5) & 31)), static_cast<char>('A' - 1 + (id & 31)), 0};
    KT_EXPECT_STREQ(t, maker, "RHT");
    KT_EXPECT_EQ(t, e[10] | e[11] << 8, 0x1234);
    // The kernel's copy is the hand-off's.
    KT_EXPECT(t, memcmp(&edid_info, e, 128) == 0);
}

void boot_frame_buffer(ktest *t)
{
    const expect want = expected_boot();
    if (want == expect::text || want == expect::none) {
        KT_EXPECT(t, sysfb_device != nullptr);
        if (sysfb_device)
            KT_EXPECT_STREQ(t, sysfb_device->name, "platform-framebuffer");
        for (int i = 0; i < FB_MAX; i++)
            KT_EXPECT(t, !registered_fb[i] || !(registered_fb[i]->flags & FBF_FIRMWARE));
        return;
    }
    const bool palette = want == expect::mode8;
    KT_EXPECT(t, sysfb_device != nullptr);
    if (!sysfb_device)
        return;
    KT_EXPECT_STREQ(t, sysfb_device->name, palette ? "vesa-framebuffer" : "simple-framebuffer");
    struct fb_info *info = registered_fb[0];
    KT_EXPECT(t, info != nullptr);
    if (!info)
        return;
    const fb_fix_screeninfo &fix = info->fix;
    const fb_var_screeninfo &var = info->var;
    KT_EXPECT_STREQ(t, fix.id, palette ? "VESA VGA" : "simple");
    KT_EXPECT(t, info->flags & FBF_FIRMWARE);
    KT_EXPECT_EQ(t, fix.smem_start, vga_bar0());
    KT_EXPECT_EQ(t, fix.type, FB_TYPE_PACKED_PIXELS);
    KT_EXPECT_EQ(t, fix.visual, palette ? FB_VISUAL_PSEUDOCOLOR : FB_VISUAL_TRUECOLOR);
    KT_EXPECT_EQ(t, fix.line_length, palette ? 1024 : 4096);
    KT_EXPECT_EQ(t, var.xres, 1024);
    KT_EXPECT_EQ(t, var.yres, 768);
    KT_EXPECT_EQ(t, var.xres_virtual, 1024);
    KT_EXPECT_EQ(t, var.yres_virtual, 768);
    KT_EXPECT_EQ(t, var.bits_per_pixel, palette ? 8 : 32);
    KT_EXPECT_EQ(t, var.height, 0xffffffffu);
    KT_EXPECT_EQ(t, var.width, 0xffffffffu);
    KT_EXPECT(t, info->apertures && info->apertures->count == 1);
    if (info->apertures)
        KT_EXPECT_EQ(t, info->apertures->ranges[0].base, vga_bar0());
    if (palette) {
        // Twice the screen is mapped; a palette mode's channels are its depth.
        KT_EXPECT_EQ(t, fix.smem_len, 2 * 1024 * 768);
        KT_EXPECT_EQ(t, var.red.length, 8);
        KT_EXPECT_EQ(t, var.green.length, 8);
        KT_EXPECT_EQ(t, var.blue.length, 8);
        KT_EXPECT_EQ(t, info->cmap.len, 256);
        KT_EXPECT(t, info->fbops->fb_pan_display == nullptr);
        // "mtrr:3" asks for a write-combining range register at the frame
        // buffer (the boot says so with "ktest.vesafb_mtrr"); without it
        // the driver adds none.
        bool wc_at_base = false;
        for (unsigned i = 0; mtrr_if && i < num_var_ranges; i++) {
            unsigned long base, size;
            mtrr_type type;
            mtrr_if->get(i, &base, &size, &type);
            if (size && base == fix.smem_start >> PAGE_SHIFT && type == MTRR_TYPE_WRCOMB)
                wc_at_base = true;
        }
        KT_EXPECT_EQ(t, wc_at_base, ktest_cmdline_has("ktest.vesafb_mtrr"));
    } else {
        KT_EXPECT_EQ(t, fix.smem_len, 4096 * 768);
        KT_EXPECT_EQ(t, var.red.offset, 16);
        KT_EXPECT_EQ(t, var.red.length, 8);
        KT_EXPECT_EQ(t, var.green.offset, 8);
        KT_EXPECT_EQ(t, var.green.length, 8);
        KT_EXPECT_EQ(t, var.blue.offset, 0);
        KT_EXPECT_EQ(t, var.blue.length, 8);
        KT_EXPECT_EQ(t, var.xoffset, 0);
        KT_EXPECT_EQ(t, fix.ypanstep, 0);
    }
}

KTEST_SUITE(fb_handoff, KTEST_CASE(record_matches_request), KTEST_CASE(edid_from_bios),
            KTEST_CASE(boot_frame_buffer));

// ---- fb_sysfb

struct screen_info vlfb(u16 depth, u8 rs, u8 rp, u8 gs, u8 gp, u8 bs, u8 bp, u8 xs, u8 xp)
{
    struct screen_info si = {};
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.lfb_width = 800;
    si.lfb_height = 600;
    si.lfb_depth = depth;
    si.lfb_linelength = static_cast<u16>(800 * ((depth + 7) / 8));
    si.lfb_base = 0xe0000000;
    si.red_size = rs;
    si.red_pos = rp;
    si.green_size = gs;
    si.green_pos = gp;
    si.blue_size = bs;
    si.blue_pos = bp;
    si.rsvd_size = xs;
    si.rsvd_pos = xp;
    return si;
}

void device_for_each_screen(ktest *t)
{
    struct row {
        struct screen_info si;
        const char *driver;
        const char *format; // for the simple driver
    };
    struct screen_info efi_unknown = vlfb(32, 8, 0, 8, 8, 8, 16, 2, 30);
    efi_unknown.orig_video_isVGA = VIDEO_TYPE_EFI;
    struct screen_info text = {};
    text.orig_video_isVGA = 1;
    text.orig_video_mode = 3;
    const row rows[] = {
        {vlfb(32, 8, 16, 8, 8, 8, 0, 0, 0), "simple-framebuffer", "x8r8g8b8"},
        {vlfb(32, 8, 16, 8, 8, 8, 0, 8, 24), "simple-framebuffer", "a8r8g8b8"},
        {vlfb(24, 8, 16, 8, 8, 8, 0, 0, 0), "simple-framebuffer", "r8g8b8"},
        {vlfb(16, 5, 11, 6, 5, 5, 0, 0, 0), "simple-framebuffer", "r5g6b5"},
        // 8 and 15 bits are no simple format: the VESA driver's.
        {vlfb(8, 6, 0, 6, 0, 6, 0, 0, 0), "vesa-framebuffer", nullptr},
        {vlfb(15, 5, 10, 5, 5, 5, 0, 0, 0), "vesa-framebuffer", nullptr},
        {efi_unknown, "efi-framebuffer", nullptr},
        {text, "platform-framebuffer", nullptr},
    };
    for (const row &r : rows) {
        simplefb_platform_data mode = {};
        KT_EXPECT_STREQ(t, sysfb_choose(&r.si, &mode), r.driver);
        if (r.format) {
            KT_EXPECT_STREQ(t, mode.format, r.format);
            KT_EXPECT_EQ(t, mode.stride, r.si.lfb_linelength);
            KT_EXPECT_EQ(t, mode.width, 800);
        }
    }
    // And the boot's own screen, as sysfb_init saw it.
    simplefb_platform_data mode = {};
    KT_EXPECT(t, sysfb_device != nullptr);
    if (sysfb_device)
        KT_EXPECT_STREQ(t, sysfb_device->name, sysfb_choose(&screen_info, &mode));
}

KTEST_SUITE(fb_sysfb, KTEST_CASE(device_for_each_screen));

// ---- fb_efifb and fb_vesafb: made-up records over the VGA's memory from
// 8 MiB on, past the boot screen.

constexpr u32 kOffscreen = 8 * 1024 * 1024;

struct made_up_device {
    struct platform_device *pdev = nullptr;
    explicit made_up_device(const char *name, const struct screen_info &si)
    {
        pdev = platform_device_register_resndata(nullptr, name, 7, nullptr, 0, &si, sizeof(si));
        if (IS_ERR(pdev))
            pdev = nullptr;
    }
    ~made_up_device()
    {
        if (pdev)
            platform_device_unregister(pdev);
    }
    struct fb_info *fb() const { return pdev ? static_cast<struct fb_info *>(platform_get_drvdata(pdev)) : nullptr; }
};

struct screen_info efi_record()
{
    struct screen_info si = {};
    si.orig_video_isVGA = VIDEO_TYPE_EFI;
    si.lfb_base = vga_bar0() + kOffscreen;
    si.lfb_width = 1024;
    si.lfb_height = 768;
    si.lfb_linelength = 4096;
    // Depth, pages, channels and size left for the driver's defaults.
    return si;
}

// The boots of the driver's options say which: "ktest.efifb=off" with
// "video=efifb:off", "ktest.efifb=stride" with "video=efifb:stride:1024"
// (the record's line length then is wrong and the option mends it).
void efi_screen_registers(ktest *t)
{
    KT_EXPECT(t, vga_bar0() != 0);
    struct fb_info *boot_fb = registered_fb[0];
    const int before = count_fbs();
    struct screen_info si = efi_record();
    if (ktest_cmdline_has("ktest.efifb=stride"))
        si.lfb_linelength = 2048;
    {
        made_up_device dev("efi-framebuffer", si);
        struct fb_info *info = dev.fb();
        if (ktest_cmdline_has("ktest.efifb=off")) {
            KT_EXPECT(t, dev.pdev != nullptr);
            KT_EXPECT(t, info == nullptr);
            KT_EXPECT_EQ(t, count_fbs(), before);
            return;
        }
        KT_EXPECT(t, info != nullptr);
        if (!info)
            return;
        KT_EXPECT_EQ(t, count_fbs(), before + 1);
        KT_EXPECT(t, registered_fb[info->node] == info);
        // Not overlapping the boot frame buffer: that one stays.
        if (boot_fb)
            KT_EXPECT(t, registered_fb[0] == boot_fb);
        const fb_fix_screeninfo &fix = info->fix;
        const fb_var_screeninfo &var = info->var;
        KT_EXPECT_STREQ(t, fix.id, "EFI VGA");
        KT_EXPECT_EQ(t, info->flags, FBF_FIRMWARE);
        KT_EXPECT_EQ(t, fix.smem_start, vga_bar0() + kOffscreen);
        // total = the screen (no size recorded); remap = min(2 x screen, total).
        KT_EXPECT_EQ(t, fix.smem_len, 4096 * 768);
        KT_EXPECT_EQ(t, fix.line_length, 4096);
        KT_EXPECT_EQ(t, fix.visual, FB_VISUAL_TRUECOLOR);
        KT_EXPECT_EQ(t, var.bits_per_pixel, 32);
        KT_EXPECT_EQ(t, var.xres_virtual, 1024);
        KT_EXPECT_EQ(t, var.yres_virtual, 768);
        // Channels default to x8r8g8b8 when the record has none.
        KT_EXPECT_EQ(t, var.blue.offset, 0);
        KT_EXPECT_EQ(t, var.green.offset, 8);
        KT_EXPECT_EQ(t, var.red.offset, 16);
        KT_EXPECT_EQ(t, var.transp.offset, 24);
        KT_EXPECT_EQ(t, var.red.length, 8);
        KT_EXPECT_EQ(t, var.transp.length, 8);
        // Nominal timings.
        KT_EXPECT_EQ(t, var.pixclock, 10000000 / 1024 * 1000 / 768);
        KT_EXPECT_EQ(t, var.left_margin, 128);
        KT_EXPECT_EQ(t, var.hsync_len, 128);
        KT_EXPECT_EQ(t, var.right_margin, 32);
        KT_EXPECT_EQ(t, var.upper_margin, 16);
        KT_EXPECT_EQ(t, var.lower_margin, 4);
        KT_EXPECT_EQ(t, var.vsync_len, 4);
        KT_EXPECT_EQ(t, var.height, 0xffffffffu);
        KT_EXPECT_EQ(t, info->cmap.len, 256);
        KT_EXPECT(t, info->apertures && info->apertures->ranges[0].size == 4096 * 768);
        // Colour registers: past the map 1; the first 16 fill the pseudo palette.
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(256, 0, 0, 0, 0, info), 1);
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(3, 0x1200, 0x3400, 0x5600, 0, info), 0);
        KT_EXPECT_EQ(t, static_cast<u32 *>(info->pseudo_palette)[3], 0x123456u);
        // Drawing reaches the memory at the record's base.
        struct fb_fillrect rect = {1023, 767, 1, 1, 3, ROP_COPY};
        info->fbops->fb_fillrect(info, &rect);
        const u32 *last = reinterpret_cast<const u32 *>(info->screen_base + 767 * 4096 + 1023 * 4);
        KT_EXPECT_EQ(t, *last, 0x123456u);
    }
    // Removal unregisters it.
    KT_EXPECT_EQ(t, count_fbs(), before);
    KT_EXPECT(t, registered_fb[0] == boot_fb);
}

void efi_bad_records_refused(ktest *t)
{
    struct screen_info no_line = efi_record();
    no_line.lfb_linelength = 0;
    struct screen_info no_base = efi_record();
    no_base.lfb_base = 0;
    struct screen_info vesa_type = efi_record();
    vesa_type.orig_video_isVGA = VIDEO_TYPE_VLFB;
    const struct screen_info rows[] = {no_base, vesa_type, no_line};
    // A stride option supplies the missing line length.
    const unsigned nrows = ktest_cmdline_has("ktest.efifb=stride") ? 2 : 3;
    const int before = count_fbs();
    for (const struct screen_info &si : rows) {
        if (&si == rows + nrows)
            break;
        made_up_device dev("efi-framebuffer", si);
        KT_EXPECT(t, dev.pdev != nullptr);
        KT_EXPECT(t, dev.fb() == nullptr);
        KT_EXPECT_EQ(t, count_fbs(), before);
    }
}

KTEST_SUITE(fb_efifb, KTEST_CASE(efi_screen_registers), KTEST_CASE(efi_bad_records_refused));

struct screen_info vesa_record(u16 depth, u8 rs, u8 rp, u8 gs, u8 gp, u8 bs, u8 bp)
{
    struct screen_info si = {};
    si.orig_video_isVGA = VIDEO_TYPE_VLFB;
    si.lfb_base = vga_bar0() + kOffscreen;
    si.lfb_width = 1024;
    si.lfb_height = 768;
    si.lfb_depth = depth;
    si.lfb_linelength = static_cast<u16>(1024 * ((depth + 7) / 8));
    si.lfb_size = 128; // the last 8 MiB of the VGA's 16
    si.pages = 1;
    si.red_size = rs;
    si.red_pos = rp;
    si.green_size = gs;
    si.green_pos = gp;
    si.blue_size = bs;
    si.blue_pos = bp;
    return si;
}

struct dac_entry {
    u8 r, g, b;
};

dac_entry read_dac(u8 index)
{
    outb(index, 0x3c7);
    dac_entry e;
    e.r = inb(0x3c9);
    e.g = inb(0x3c9);
    e.b = inb(0x3c9);
    return e;
}

void write_dac(u8 index, dac_entry e)
{
    outb(index, 0x3c8);
    outb(e.r, 0x3c9);
    outb(e.g, 0x3c9);
    outb(e.b, 0x3c9);
}

void palette_mode_through_dac(ktest *t)
{
    constexpr u8 kIndex = 200;
    const dac_entry saved = read_dac(kIndex);
    const int before = count_fbs();
    {
        made_up_device dev("vesa-framebuffer", vesa_record(8, 6, 0, 6, 0, 6, 0));
        struct fb_info *info = dev.fb();
        KT_EXPECT(t, info != nullptr);
        if (!info)
            return;
        KT_EXPECT_EQ(t, count_fbs(), before + 1);
        const fb_fix_screeninfo &fix = info->fix;
        const fb_var_screeninfo &var = info->var;
        KT_EXPECT_STREQ(t, fix.id, "VESA VGA");
        KT_EXPECT_EQ(t, fix.visual, FB_VISUAL_PSEUDOCOLOR);
        KT_EXPECT_EQ(t, var.bits_per_pixel, 8);
        KT_EXPECT_EQ(t, var.red.length, 8);
        KT_EXPECT_EQ(t, var.red.offset, 0);
        // No interface: redraw, twice the screen mapped, no pan operation.
        KT_EXPECT_EQ(t, fix.smem_len, 2 * 1024 * 768);
        KT_EXPECT_EQ(t, var.yres_virtual, 768);
        KT_EXPECT_EQ(t, fix.ypanstep, 0);
        KT_EXPECT_EQ(t, fix.ywrapstep, 0);
        KT_EXPECT(t, info->fbops->fb_pan_display == nullptr);
        KT_EXPECT_EQ(t, info->flags, FBF_FIRMWARE);
        // The aperture is the whole recorded memory.
        KT_EXPECT(t, info->apertures && info->apertures->ranges[0].size == 8u * 1024 * 1024);
        // 16-bit intensities reach the 6-bit DAC as their top bits.
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(kIndex, 0xfc00, 0x8000, 0x0400, 0, info), 0);
        const dac_entry e = read_dac(kIndex);
        KT_EXPECT_EQ(t, e.r, 0x3f);
        KT_EXPECT_EQ(t, e.g, 0x20);
        KT_EXPECT_EQ(t, e.b, 0x01);
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(256, 0, 0, 0, 0, info), 1);
    }
    KT_EXPECT_EQ(t, count_fbs(), before);
    write_dac(kIndex, saved);
}

void true_colour_depths(ktest *t)
{
    struct row {
        struct screen_info si;
        u32 bpp;         // as registered
        u32 red_offset;
        u32 white;       // pseudo palette entry for full intensity
        u32 pure_green;  // ... for green alone
    };
    const row rows[] = {
        // 15 bits register as 16, with the 1:5:5:5 palette packing.
        {vesa_record(15, 5, 10, 5, 5, 5, 0), 16, 10, 0x7fff, 0x03e0},
        {vesa_record(16, 5, 11, 6, 5, 5, 0), 16, 11, 0xffff, 0x07e0},
        {vesa_record(32, 8, 16, 8, 8, 8, 0), 32, 16, 0xffffff, 0x00ff00},
    };
    for (const row &r : rows) {
        made_up_device dev("vesa-framebuffer", r.si);
        struct fb_info *info = dev.fb();
        KT_EXPECT(t, info != nullptr);
        if (!info)
            continue;
        KT_EXPECT_EQ(t, info->fix.visual, FB_VISUAL_TRUECOLOR);
        KT_EXPECT_EQ(t, info->var.bits_per_pixel, r.bpp);
        KT_EXPECT_EQ(t, info->var.red.offset, r.red_offset);
        u32 *pal = static_cast<u32 *>(info->pseudo_palette);
        info->fbops->fb_setcolreg(15, 0xffff, 0xffff, 0xffff, 0, info);
        info->fbops->fb_setcolreg(2, 0, 0xffff, 0, 0, info);
        KT_EXPECT_EQ(t, pal[15], r.white);
        KT_EXPECT_EQ(t, pal[2], r.pure_green);
        // Only the first 16 registers have palette entries.
        pal[16] = 0xdead;
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(16, 0xffff, 0xffff, 0xffff, 0, info), 0);
        KT_EXPECT_EQ(t, pal[16], 0xdeadu);
    }
}

void unchangeable_palette(ktest *t)
{
    // Not VGA compatible and no palette routine: a static palette.
    struct screen_info si = vesa_record(8, 6, 0, 6, 0, 6, 0);
    si.capabilities = 2;
    ktest_capture_begin();
    made_up_device dev("vesa-framebuffer", si);
    const char *log = ktest_capture_end();
    struct fb_info *info = dev.fb();
    KT_EXPECT(t, info != nullptr);
    if (!info)
        return;
    KT_EXPECT_EQ(t, info->fix.visual, FB_VISUAL_STATIC_PSEUDOCOLOR);
    KT_EXPECT(t, log && strstr(log, "vesafb: hardware palette is unchangeable"));
    KT_EXPECT(t, log && strstr(log, "vesafb: Static Pseudocolor: size=0:6:6:6, shift=0:0:0:0"));
    KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(1, 0, 0, 0, 0, info), -EINVAL);
}

KTEST_SUITE(fb_vesafb, KTEST_CASE(palette_mode_through_dac), KTEST_CASE(true_colour_depths),
            KTEST_CASE(unchangeable_palette));

// ---- fb_simplefb: made-up simple devices over the VGA's memory past the
// boot screen.

struct made_up_simple {
    struct platform_device *pdev = nullptr;
    made_up_simple(const simplefb_platform_data &pd, bool with_memory, int id = 7)
    {
        struct resource res = {};
        res.name = "test-simplefb";
        res.start = vga_bar0() + kOffscreen;
        res.end = res.start + pd.stride * pd.height - 1;
        res.flags = IORESOURCE_MEM;
        pdev = platform_device_register_resndata(nullptr, "simple-framebuffer", id, with_memory ? &res : nullptr,
                                                 with_memory ? 1 : 0, &pd, sizeof(pd));
        if (IS_ERR(pdev))
            pdev = nullptr;
    }
    ~made_up_simple()
    {
        if (pdev)
            platform_device_unregister(pdev);
    }
    struct fb_info *fb() const { return pdev ? static_cast<struct fb_info *>(platform_get_drvdata(pdev)) : nullptr; }
};

void simple_formats_register(ktest *t)
{
    struct row {
        const char *format;
        u32 bpp;
        u32 red_offset, red_length, transp_length;
        u32 white; // pseudo palette entry of full intensity
    };
    const row rows[] = {
        {"r5g6b5", 16, 11, 5, 0, 0xffff},
        {"a1r5g5b5", 16, 10, 5, 1, 0xffff},
        {"x8r8g8b8", 32, 16, 8, 0, 0xffffff},
        {"a2r10g10b10", 32, 20, 10, 2, 0xffffffff},
    };
    const int before = count_fbs();
    for (const row &r : rows) {
        const simplefb_platform_data pd = {640, 480, 640 * r.bpp / 8, r.format};
        made_up_simple dev(pd, true);
        struct fb_info *info = dev.fb();
        KT_EXPECT(t, info != nullptr);
        if (!info)
            continue;
        KT_EXPECT_EQ(t, count_fbs(), before + 1);
        KT_EXPECT_STREQ(t, info->fix.id, "simple");
        KT_EXPECT_EQ(t, info->flags, FBF_FIRMWARE);
        KT_EXPECT_EQ(t, info->fix.smem_start, vga_bar0() + kOffscreen);
        KT_EXPECT_EQ(t, info->fix.smem_len, pd.stride * 480);
        KT_EXPECT_EQ(t, info->fix.line_length, pd.stride);
        KT_EXPECT_EQ(t, info->var.bits_per_pixel, r.bpp);
        KT_EXPECT_EQ(t, info->var.xres_virtual, 640);
        KT_EXPECT_EQ(t, info->var.red.offset, r.red_offset);
        KT_EXPECT_EQ(t, info->var.red.length, r.red_length);
        KT_EXPECT_EQ(t, info->var.transp.length, r.transp_length);
        // Channels scaled to their lengths; a transparency channel all ones.
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(15, 0xffff, 0xffff, 0xffff, 0, info), 0);
        KT_EXPECT_EQ(t, static_cast<u32 *>(info->pseudo_palette)[15], r.white);
        KT_EXPECT_EQ(t, info->fbops->fb_setcolreg(16, 0, 0, 0, 0, info), -EINVAL);
    }
    KT_EXPECT_EQ(t, count_fbs(), before);
}

void simple_bad_devices_refused(ktest *t)
{
    const int before = count_fbs();
    ktest_capture_begin();
    {
        made_up_simple bad_format({640, 480, 2560, "r9g9b9"}, true);
        KT_EXPECT(t, bad_format.pdev && !bad_format.fb());
        made_up_simple no_memory({640, 480, 2560, "x8r8g8b8"}, false, 8);
        KT_EXPECT(t, no_memory.pdev && !no_memory.fb());
        KT_EXPECT_EQ(t, count_fbs(), before);
    }
    const char *log = ktest_capture_end();
    KT_EXPECT(t, log && strstr(log, "Invalid format value"));
    KT_EXPECT(t, log && strstr(log, "No memory resource"));
}

// A driver for the same memory replaces the simple frame buffer; the
// simple device then has nothing left to unregister.
void simple_replaced_by_overlapping_driver(ktest *t)
{
    const int before = count_fbs();
    made_up_simple simple({1024, 768, 4096, "x8r8g8b8"}, true);
    struct fb_info *old = simple.fb();
    KT_EXPECT(t, old != nullptr);
    if (!old)
        return;
    const int node = old->node;
    {
        made_up_device efi("efi-framebuffer", efi_record());
        struct fb_info *info = efi.fb();
        KT_EXPECT(t, info != nullptr);
        KT_EXPECT(t, simple.fb() == nullptr);
        KT_EXPECT_EQ(t, count_fbs(), before + 1);
        if (info)
            KT_EXPECT_STREQ(t, registered_fb[info->node]->fix.id, "EFI VGA");
        KT_EXPECT(t, registered_fb[node] == info);
        // The simple device goes first: nothing of it is left to touch.
        platform_device_unregister(simple.pdev);
        simple.pdev = nullptr;
        KT_EXPECT_EQ(t, count_fbs(), before + 1);
    }
    KT_EXPECT_EQ(t, count_fbs(), before);
}

KTEST_SUITE(fb_simplefb, KTEST_CASE(simple_formats_register), KTEST_CASE(simple_bad_devices_refused),
            KTEST_CASE(simple_replaced_by_overlapping_driver));

} // namespace
