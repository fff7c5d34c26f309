// The boot display as a platform device.
//
// At initcall level 6 `sysfb_init` reads the boot screen record and creates
// one platform device for whichever boot frame buffer driver can play it:
// "simple-framebuffer" (with `simplefb_platform_data`) when the record's
// mode is one of the simple formats, else "efi-framebuffer" for an EFI
// screen, "vesa-framebuffer" for a VESA linear screen, otherwise
// "platform-framebuffer".  The record itself is the device's platform data
// in the last three cases.  Nothing here touches the hardware.
#pragma once

#include <tovix/types.h>

struct screen_info;
struct simplefb_platform_data;
struct platform_device;

extern "C" {
int sysfb_init(void);

// Known machine models whose EFI screen the firmware describes wrongly:
// the EFI frame buffer takes base, stride (bytes), width and height from
// the row whose `optname` its options name.  The last row is empty; a row
// with base 0 is never matched.
struct efifb_dmi_info {
    const char *optname;
    unsigned long base;
    int stride;
    int width;
    int height;
    int flags;
};
extern struct efifb_dmi_info efifb_dmi_list[];
}

// Whether `si` describes a linear screen whose pixels are one of the simple
// formats; if so `mode` gets the geometry and the format's name.  Pure: the
// host tests run it on made-up records.
bool sysfb_parse_mode(const struct screen_info *si, struct simplefb_platform_data *mode);

// The driver name `sysfb_init` gives the device for `si` (filling `mode`
// when it is "simple-framebuffer").  Pure, like sysfb_parse_mode.
const char *sysfb_choose(const struct screen_info *si, struct simplefb_platform_data *mode);

// The device `sysfb_init` made (null when it made none); a test that makes
// its own boot device puts the frame buffer back through this.
extern struct platform_device *sysfb_device;

// Test builds: create the device `sysfb_init` would create for `si`
// (driver name chosen the same way); the caller unregisters it.
struct platform_device *sysfb_create_device(const struct screen_info *si);
