// The mode code in the kernel: the boot display's EDID handed out through
// fb_firmware_edid, and the mode arithmetic on the 32-bit target.
//
// "fb_modes" runs in the frame buffers' boot (a 1024x768 mode set by the
// hand-off, which also asks the video BIOS for the EDID).  It registers
// nothing and changes no device; its test frame buffer is only allocated.
#include <tovix/fb.h>
#include <tovix/err.h>
#include <tovix/hexdump.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/setup.h>

#include "tfb.h"

namespace {

struct pci_dev *boot_vga()
{
    struct pci_dev *pdev = nullptr;
    while ((pdev = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, pdev)) != nullptr) {
        if (pdev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW)
            return pdev;
    }
    return nullptr;
}

// Only the device whose ROM is the shadowed video BIOS gets the block.
void firmware_edid_belongs_to_the_boot_display(ktest *t)
{
    KT_EXPECT(t, fb_firmware_edid(nullptr) == nullptr);
    KT_EXPECT(t, fb_firmware_edid(&platform_bus) == nullptr);

    struct pci_dev *vga = boot_vga();
    KT_EXPECT(t, vga != nullptr);
    if (!vga)
        return;
    KT_EXPECT(t, fb_firmware_edid(&vga->dev) == edid_info.dummy);

    struct pci_dev *pdev = nullptr;
    int others = 0;
    for_each_pci_dev(pdev) {
        if (pdev == vga)
            continue;
        others++;
        KT_EXPECT(t, fb_firmware_edid(&pdev->dev) == nullptr);
    }
    KT_EXPECT(t, others > 0);
    pci_dev_put(vga);
}

// The block the video BIOS gave: a valid EDID 1.4 of QEMU's display,
// described with its modes.  The hex lines let the host tests carry the
// same block.
void boot_edid_describes_the_display(ktest *t)
{
    struct pci_dev *vga = boot_vga();
    KT_EXPECT(t, vga != nullptr);
    if (!vga)
        return;
    const unsigned char *edid = fb_firmware_edid(&vga->dev);
    pci_dev_put(vga);
    KT_EXPECT(t, edid != nullptr);
    if (!edid)
        return;
    print_hex_dump(KERN_INFO, "fb_modes edid: ", DUMP_PREFIX_OFFSET, 16, 1, edid, 128, false);

    // The parsers may repair a block in place: work on a copy.
    auto *copy = static_cast<unsigned char *>(kmalloc(128, GFP_KERNEL_CTX));
    KT_EXPECT(t, copy != nullptr);
    if (!copy)
        return;
    memcpy(copy, edid, 128);
    struct fb_monspecs specs;
    memset(&specs, 0, sizeof(specs));
    fb_edid_to_monspecs(copy, &specs);
    KT_EXPECT_STREQ(t, reinterpret_cast<const char *>(specs.manufacturer), "RHT");
    KT_EXPECT_EQ(t, specs.model, 0x1234);
    KT_EXPECT_EQ(t, specs.version, 1);
    KT_EXPECT_EQ(t, specs.revision, 4);
    KT_EXPECT(t, specs.modedb != nullptr);
    KT_EXPECT(t, specs.modedb_len > 0);

    struct fb_var_screeninfo var;
    memset(&var, 0, sizeof(var));
    KT_EXPECT_EQ(t, fb_parse_edid(copy, &var), 0);
    KT_EXPECT(t, var.xres > 0 && var.yres > 0 && var.pixclock > 0);
    KT_EXPECT(t, memcmp(copy, edid, 128) == 0);
    fb_destroy_modedb(specs.modedb);
    kfree(copy);
}

// The arithmetic is unsigned 32-bit by design; the target's own longs are
// 32 bits, so the host's answers must hold here too.
void mode_arithmetic_on_the_target(ktest *t)
{
    struct fb_videomode m;
    memset(&m, 0, sizeof(m));
    m.xres = 1024;
    m.yres = 768;
    m.refresh = 60;
    KT_EXPECT_EQ(t, fb_find_mode_cvt(&m, 0, 0), 0);
    KT_EXPECT_EQ(t, m.pixclock, 15748);

    struct fb_var_screeninfo var;
    memset(&var, 0, sizeof(var));
    KT_EXPECT_EQ(t, fb_find_mode(&var, nullptr, "1024x768-32@60", nullptr, 0, nullptr, 0), 1);
    KT_EXPECT_EQ(t, var.pixclock, 15384);
    KT_EXPECT_EQ(t, var.bits_per_pixel, 32);

    memset(&var, 0, sizeof(var));
    var.xres = 640;
    var.yres = 480;
    KT_EXPECT_EQ(t, fb_get_mode(FB_VSYNCTIMINGS, 60, &var, nullptr), 0);
    KT_EXPECT_EQ(t, var.pixclock, 1000000000u / (23845356u / 1000));

    struct list_head head;
    INIT_LIST_HEAD(&head);
    KT_EXPECT_EQ(t, fb_videomode_to_modelist(vesa_modes, VESA_MODEDB_SIZE, &head), 0);
    fb_videomode_to_var(&var, &vesa_modes[13]);
    const struct fb_videomode *found = fb_match_mode(&var, &head);
    KT_EXPECT(t, found && found->refresh == 60);
    fb_destroy_modelist(&head);
    KT_EXPECT(t, list_empty(&head));
}

// Mode strings against a driver that refuses what does not fit its
// memory: a test frame buffer of 800x600 at 16 bpp, never registered.
void mode_strings_against_a_driver(ktest *t)
{
    struct tfb_options opt;
    opt.xres = 800;
    opt.yres = 600;
    opt.bits_per_pixel = 16;
    opt.flags = TFB_NO_REGISTER;
    struct fb_info *info = tfb_create(&opt);
    KT_EXPECT(t, !IS_ERR(info));
    if (IS_ERR(info))
        return;

    struct {
        const char *option;
        int result;
        unsigned int xres, yres, bpp;
    } cases[] = {
        // Fits: the 60 Hz 800x600 entry.
        {"800x600-16@60", 1, 800, 600, 16},
        // 1024x768 at 32 bpp fits nowhere: the closest size that does.
        {"1024x768-32@60", 5, 512, 384, 32},
        // A depth the driver refuses: the default mode at 8 bpp.
        {"640x480-12", 3, 640, 400, 8},
    };
    for (const auto &c : cases) {
        struct fb_var_screeninfo var = info->var;
        int r = fb_find_mode(&var, info, c.option, nullptr, 0, nullptr, 0);
        KT_EXPECT_EQ(t, r, c.result);
        KT_EXPECT_EQ(t, var.xres, c.xres);
        KT_EXPECT_EQ(t, var.yres, c.yres);
        KT_EXPECT_EQ(t, var.bits_per_pixel, c.bpp);
        KT_EXPECT_EQ(t, var.activate & FB_ACT_TEST, 0);
        if (r != c.result)
            ktest_fail(t, __FILE__, __LINE__, "option \"%s\"", c.option);
    }
    // Only asked: the driver's own var is as it was created.
    KT_EXPECT_EQ(t, info->var.xres, 800);
    KT_EXPECT_EQ(t, tfb_count(info, TFB_OP_SET_PAR), 0);
    KT_EXPECT(t, tfb_count(info, TFB_OP_CHECK_VAR) > 0);
    KT_EXPECT_EQ(t, tfb_destroy(info), 0);
}

} // namespace

KTEST_SUITE(fb_modes, KTEST_CASE(firmware_edid_belongs_to_the_boot_display),
            KTEST_CASE(boot_edid_describes_the_display), KTEST_CASE(mode_arithmetic_on_the_target),
            KTEST_CASE(mode_strings_against_a_driver));
