// The boot display becomes one platform device, for whichever boot frame
// buffer driver can play the screen the firmware or the hand-off left.
// Touches no hardware: the record in `screen_info` is all it reads.
#include <tovix/err.h>
#include <tovix/init.h>
#include <tovix/ioport.h>
#include <tovix/platform_data/simplefb.h>
#include <tovix/platform_device.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/sysfb.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/page.h>
#include <tovix/x86/setup.h>

struct platform_device *sysfb_device;

// No machine model is known to need its EFI screen corrected: the table
// holds only its end row.
struct efifb_dmi_info efifb_dmi_list[] = {
    {nullptr, 0, 0, 0, 0, 0},
};

// The simple driver maps exactly the visible screen, in whole pages.
static u32 simple_screen_bytes(const struct simplefb_platform_data &mode)
{
    const u32 bytes = mode.stride * mode.height;
    return (bytes + PAGE_SIZE - 1) & ~static_cast<u32>(PAGE_SIZE - 1);
}

struct platform_device *sysfb_create_device(const struct screen_info *si)
{
    struct simplefb_platform_data mode;
    const char *name = sysfb_choose(si, &mode);
    if (!strcmp(name, "simple-framebuffer")) {
        struct resource res = {};
        res.name = "BOOTFB";
        res.start = si->lfb_base;
        res.end = si->lfb_base + simple_screen_bytes(mode) - 1;
        res.flags = IORESOURCE_MEM;
        return platform_device_register_resndata(nullptr, name, 0, &res, 1, &mode, sizeof(mode));
    }
    // The other drivers read the record itself.
    return platform_device_register_resndata(nullptr, name, 0, nullptr, 0, si, sizeof(*si));
}

extern "C" int sysfb_init(void)
{
    struct platform_device *pd = sysfb_create_device(&screen_info);
    if (IS_ERR(pd))
        return static_cast<int>(PTR_ERR(pd));
    sysfb_device = pd;
    return 0;
}
device_initcall(sysfb_init);
