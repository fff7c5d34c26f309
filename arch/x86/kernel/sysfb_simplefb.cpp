// Which simple pixel format a boot screen record describes.  Pure: reads
// the record and the format table only, so the host tests build it as it is.
#include <tovix/platform_data/simplefb.h>
#include <tovix/sysfb.h>
#include <tovix/x86/bootparam.h>

static bool same_name(const char *a, const char *b)
{
    while (*a && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

const struct simplefb_format *simplefb_find_format(const char *name)
{
    if (!name)
        return nullptr;
    for (const auto &f : simplefb_formats)
        if (same_name(f.name, name))
            return &f;
    return nullptr;
}

static bool channel_is(const struct simplefb_channel &c, u8 size, u8 pos)
{
    // An absent channel has no position worth comparing.
    return c.length == size && (!size || c.offset == pos);
}

bool sysfb_parse_mode(const struct screen_info *si, struct simplefb_platform_data *mode)
{
    if (si->orig_video_isVGA != VIDEO_TYPE_VLFB && si->orig_video_isVGA != VIDEO_TYPE_EFI)
        return false;
    if (!si->lfb_width || !si->lfb_height || !si->lfb_linelength)
        return false;
    for (const auto &f : simplefb_formats) {
        if (f.bits_per_pixel != si->lfb_depth)
            continue;
        if (channel_is(f.red, si->red_size, si->red_pos) && channel_is(f.green, si->green_size, si->green_pos) &&
            channel_is(f.blue, si->blue_size, si->blue_pos) && channel_is(f.transp, si->rsvd_size, si->rsvd_pos)) {
            mode->width = si->lfb_width;
            mode->height = si->lfb_height;
            mode->stride = si->lfb_linelength;
            mode->format = f.name;
            return true;
        }
    }
    return false;
}

const char *sysfb_choose(const struct screen_info *si, struct simplefb_platform_data *mode)
{
    if (sysfb_parse_mode(si, mode))
        return "simple-framebuffer";
    if (si->orig_video_isVGA == VIDEO_TYPE_EFI)
        return "efi-framebuffer";
    if (si->orig_video_isVGA == VIDEO_TYPE_VLFB)
        return "vesa-framebuffer";
    return "platform-framebuffer";
}
