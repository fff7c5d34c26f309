// Coordinated Video Timings: the timings of a mode from its resolution and
// refresh, with normal or reduced blanking.
//
// All arithmetic is unsigned 32-bit with truncating divisions in a fixed
// order, so the same inputs give the same clock on every machine; the
// order of each division is part of the result.  Non-standard refresh
// rates and aspect ratios are logged and computed anyway.
#include <tovix/fb.h>
#include <tovix/export.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

namespace {

constexpr u32 FB_CVT_CELLSIZE = 8;
constexpr u32 FB_CVT_GTF_C = 40;
constexpr u32 FB_CVT_GTF_J = 20;
constexpr u32 FB_CVT_GTF_K = 128;
constexpr u32 FB_CVT_GTF_M = 600;
constexpr u32 FB_CVT_MIN_VSYNC_BP = 550;  // µs
constexpr u32 FB_CVT_MIN_VPORCH = 3;
constexpr u32 FB_CVT_MIN_BPORCH = 6;
constexpr u32 FB_CVT_RB_MIN_VBLANK = 460; // µs
constexpr u32 FB_CVT_RB_HBLANK = 160;
constexpr u32 FB_CVT_RB_V_FPORCH = 3;
// C' and M' of the blanking formula, scaled by 256 and 1000.
constexpr u32 FB_CVT_Cprime = (FB_CVT_GTF_C - FB_CVT_GTF_J) * FB_CVT_GTF_K + 256 * FB_CVT_GTF_J;
constexpr u32 FB_CVT_Mprime = FB_CVT_GTF_M * FB_CVT_GTF_K;
static_assert(FB_CVT_Cprime == 7680 && FB_CVT_Mprime == 76800);

constexpr u32 FB_CVT_FLAG_REDUCED_BLANK = 1;
constexpr u32 FB_CVT_FLAG_MARGINS = 2;
constexpr u32 FB_CVT_FLAG_INTERLACED = 4;

// Vertical sync lines by aspect ratio: 4:3, 16:9, 16:10, 5:4, 15:9, two
// reserved, other.
constexpr u32 fb_cvt_vbi_tab[] = {4, 5, 6, 7, 7, 8, 9, 10};

struct fb_cvt_data {
    u32 xres, yres, refresh, f_refresh, pixclock, hperiod;
    u32 hblank, hfreq, htotal, vtotal, vsync, hsync;
    u32 h_front_porch, h_back_porch, v_front_porch, v_back_porch;
    u32 h_margin, v_margin, interlace, aspect_ratio, active_pixels;
    u32 flags, status;
};

u32 fb_cvt_hperiod(const fb_cvt_data &cvt)
{
    u32 num = 1000000000u / cvt.f_refresh;
    u32 den;

    if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) {
        num -= FB_CVT_RB_MIN_VBLANK * 1000;
        den = 2 * (cvt.yres / cvt.interlace + 2 * cvt.v_margin);
    } else {
        num -= FB_CVT_MIN_VSYNC_BP * 1000;
        den = 2 * (cvt.yres / cvt.interlace + 2 * cvt.v_margin + FB_CVT_MIN_VPORCH + cvt.interlace / 2);
    }
    return den ? 2 * (num / den) : 0;
}

u32 fb_cvt_ideal_duty_cycle(const fb_cvt_data &cvt)
{
    return (FB_CVT_Cprime * 1000 - FB_CVT_Mprime * cvt.hperiod / 1000) / 256;
}

u32 fb_cvt_hblank(const fb_cvt_data &cvt)
{
    u32 hblank;

    if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) {
        hblank = FB_CVT_RB_HBLANK;
    } else {
        u32 duty = fb_cvt_ideal_duty_cycle(cvt);
        if (duty < 20000)
            hblank = cvt.active_pixels * 20000 / (100000 - 20000);
        else if (duty < 100000)
            hblank = cvt.active_pixels * duty / (100000 - duty);
        else
            hblank = 0; // no line period gives this: refused by the caller

    }
    return hblank & ~(2 * FB_CVT_CELLSIZE - 1);
}

u32 fb_cvt_hsync(const fb_cvt_data &cvt)
{
    u32 hsync = (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) ? 32 : (FB_CVT_CELLSIZE * cvt.htotal) / 100;
    return hsync & ~(FB_CVT_CELLSIZE - 1);
}

u32 fb_cvt_vbi_lines(const fb_cvt_data &cvt)
{
    u32 vbi, min;

    if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) {
        vbi = (FB_CVT_RB_MIN_VBLANK * 1000) / cvt.hperiod + 1;
        min = FB_CVT_RB_V_FPORCH + cvt.vsync + FB_CVT_MIN_BPORCH;
    } else {
        vbi = (FB_CVT_MIN_VSYNC_BP * 1000) / cvt.hperiod + 1 + FB_CVT_MIN_VPORCH;
        min = cvt.vsync + FB_CVT_MIN_BPORCH + FB_CVT_MIN_VPORCH;
    }
    return vbi < min ? min : vbi;
}

u32 fb_cvt_vtotal(const fb_cvt_data &cvt)
{
    u32 vtotal = cvt.yres / cvt.interlace + 2 * cvt.v_margin + cvt.interlace / 2 + fb_cvt_vbi_lines(cvt);
    return vtotal | (cvt.interlace / 2);
}

u32 fb_cvt_pixclock(const fb_cvt_data &cvt)
{
    u32 pixclock;

    if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK)
        pixclock = (cvt.f_refresh * cvt.vtotal * cvt.htotal) / 1000;
    else
        pixclock = (cvt.htotal * 1000000) / cvt.hperiod;
    // A whole number of 250 kHz steps.
    pixclock /= 250;
    pixclock *= 250;
    return pixclock * 1000;
}

u32 fb_cvt_aspect_ratio(fb_cvt_data &cvt)
{
    // Each ratio counts only when yres times it is a whole number of pixels.
    static constexpr struct {
        u32 num, den;
    } ratios[] = {{4, 3}, {16, 9}, {16, 10}, {5, 4}, {15, 9}};
    u32 xres = cvt.xres, yres = cvt.yres;

    for (u32 i = 0; i < 5; i++) {
        if (!((yres * ratios[i].num) % ratios[i].den) && (yres * ratios[i].num) / ratios[i].den == xres)
            return i;
    }
    printk(KERN_INFO "fbcvt: Aspect ratio not CVT standard\n");
    cvt.status = 1;
    return 7;
}

void fb_cvt_print_name(const fb_cvt_data &cvt)
{
    char *buf = static_cast<char *>(kzalloc(256, GFP_KERNEL_CTX));
    if (!buf)
        return;

    u32 pixcount = (cvt.xres * (cvt.yres / cvt.interlace)) / 1000000;
    u32 pixcount_mod = ((cvt.xres * (cvt.yres / cvt.interlace)) % 1000000) / 1000;
    int off = snprintf(buf, 256, "fbcvt: %dx%d@%d: CVT Name - ", cvt.xres, cvt.yres, cvt.refresh);

    if (cvt.status) {
        snprintf(buf + off, 256 - off, "Not a CVT standard - %d.%03d Mega Pixel Image\n", pixcount,
                 pixcount_mod);
    } else {
        if (pixcount)
            off += snprintf(buf + off, 256 - off, "%d", pixcount);
        off += snprintf(buf + off, 256 - off, ".%03dM", pixcount_mod);
        const char *aspect = "";
        switch (cvt.aspect_ratio) {
        case 0: aspect = "3"; break;
        case 3: aspect = "4"; break;
        case 1:
        case 4: aspect = "9"; break;
        case 2: aspect = "A"; break;
        }
        off += snprintf(buf + off, 256 - off, "%s", aspect);
        if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK)
            snprintf(buf + off, 256 - off, "-R");
    }
    printk(KERN_INFO "%s\n", buf);
    kfree(buf);
}

} // namespace

extern "C" {

int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb)
{
    fb_cvt_data cvt = {};

    if (margins)
        cvt.flags |= FB_CVT_FLAG_MARGINS;
    if (rb)
        cvt.flags |= FB_CVT_FLAG_REDUCED_BLANK;
    if (mode->vmode & FB_VM_INTERLACED)
        cvt.flags |= FB_CVT_FLAG_INTERLACED;

    cvt.xres = mode->xres;
    cvt.yres = mode->yres;
    cvt.refresh = mode->refresh;
    cvt.f_refresh = cvt.refresh;
    cvt.interlace = 1;

    if (!cvt.xres || !cvt.yres || !cvt.refresh) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    if (!(cvt.refresh == 50 || cvt.refresh == 60 || cvt.refresh == 70 || cvt.refresh == 85)) {
        printk(KERN_INFO "fbcvt: Refresh rate not CVT standard\n");
        cvt.status = 1;
    }

    cvt.xres &= ~(FB_CVT_CELLSIZE - 1);

    if (cvt.flags & FB_CVT_FLAG_INTERLACED) {
        cvt.interlace = 2;
        cvt.f_refresh *= 2;
    }
    if ((cvt.flags & FB_CVT_FLAG_REDUCED_BLANK) && cvt.refresh != 60) {
        printk(KERN_INFO "fbcvt: 60Hz refresh rate advised for reduced blanking\n");
        cvt.status = 1;
    }

    if (cvt.flags & FB_CVT_FLAG_MARGINS) {
        cvt.h_margin = ((cvt.xres * 18) / 1000) & ~(FB_CVT_CELLSIZE - 1);
        cvt.v_margin = ((cvt.yres / cvt.interlace) * 18) / 1000;
    }

    cvt.aspect_ratio = fb_cvt_aspect_ratio(cvt);
    cvt.active_pixels = cvt.xres + 2 * cvt.h_margin;
    cvt.hperiod = fb_cvt_hperiod(cvt);
    // A width below one cell, a height of one interlaced line or a rate
    // so high that no line period is left would divide by zero below:
    // such a mode is refused like a zero input, the mode untouched.
    if (!cvt.active_pixels || !cvt.hperiod) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    cvt.vsync = fb_cvt_vbi_tab[cvt.aspect_ratio];
    cvt.vtotal = fb_cvt_vtotal(cvt);
    cvt.hblank = fb_cvt_hblank(cvt);
    cvt.htotal = cvt.active_pixels + cvt.hblank;
    cvt.hsync = fb_cvt_hsync(cvt);
    cvt.pixclock = fb_cvt_pixclock(cvt);
    if (cvt.pixclock / 1000 == 0) {
        printk(KERN_INFO "fbcvt: Invalid input parameters\n");
        return 1;
    }
    cvt.hfreq = cvt.pixclock / cvt.htotal;
    cvt.h_back_porch = cvt.hblank / 2 + cvt.h_margin;
    cvt.h_front_porch = cvt.hblank - cvt.hsync - cvt.h_back_porch + 2 * cvt.h_margin;
    cvt.v_back_porch = 3 + cvt.v_margin;
    cvt.v_front_porch = cvt.vtotal - cvt.yres / cvt.interlace - cvt.v_back_porch - cvt.vsync;

    fb_cvt_print_name(cvt);

    mode->refresh = cvt.f_refresh;
    mode->pixclock = 1000000000u / (cvt.pixclock / 1000);
    mode->left_margin = cvt.h_back_porch;
    mode->right_margin = cvt.h_front_porch;
    mode->hsync_len = cvt.hsync;
    mode->upper_margin = cvt.v_back_porch;
    mode->lower_margin = cvt.v_front_porch;
    mode->vsync_len = cvt.vsync;
    mode->sync &= ~(FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT);
    if (cvt.flags & FB_CVT_FLAG_REDUCED_BLANK)
        mode->sync |= FB_SYNC_HOR_HIGH_ACT;
    else
        mode->sync |= FB_SYNC_VERT_HIGH_ACT;
    return 0;
}
EXPORT_SYMBOL(fb_find_mode_cvt);

} // extern "C"
