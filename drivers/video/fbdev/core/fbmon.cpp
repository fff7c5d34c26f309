// Monitor data: EDID blocks checked (and three known broken monitors
// repaired), turned into a monitor description with its mode list, CEA
// extension blocks merged in, generalised timings computed for a
// resolution, a var checked against the monitor's limits, and the boot
// display's EDID handed to its driver.
//
// Invalid blocks are ignored without a message.  The repairs write into
// the caller's block, so a repaired block stays repaired.  Nothing here
// locks; allocation may sleep.
#include <tovix/fb.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/int_sqrt.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/setup.h>

namespace {

constexpr unsigned int EDID_LENGTH = 128;
constexpr unsigned int DETAILED_TIMING_DESCRIPTIONS_START = 54;
constexpr unsigned int DETAILED_TIMING_DESCRIPTION_SIZE = 18;
constexpr unsigned int NO_DETAILED_TIMING_DESCRIPTIONS = 4;
constexpr unsigned int STD_TIMING_DESCRIPTIONS_START = 38;
constexpr unsigned int STD_TIMING = 8;
constexpr unsigned int ESTABLISHED_TIMING_1 = 35;
constexpr unsigned int MAX_MODEDB = 50;

constexpr u8 edid_v1_header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};

constexpr u8 DESC_SERIAL = 0xff;
constexpr u8 DESC_ASCII = 0xfe;
constexpr u8 DESC_RANGE = 0xfd;
constexpr u8 DESC_NAME = 0xfc;
constexpr u8 DESC_STD_TIMINGS = 0xfa;

enum broken_fix { FBMON_FIX_NONE, FBMON_FIX_HEADER, FBMON_FIX_INPUT, FBMON_FIX_TIMINGS };

struct broken_edid {
    char manufacturer[4];
    u32 model;
    broken_fix fix;
};

constexpr broken_edid brokendb[] = {
    {"DEC", 0x073a, FBMON_FIX_HEADER},
    {"VSC", 0x5a44, FBMON_FIX_INPUT},
    {"SHP", 0x138e, FBMON_FIX_TIMINGS},
};

const u8 *descriptor(const u8 *edid, unsigned int i)
{
    return edid + DETAILED_TIMING_DESCRIPTIONS_START + i * DETAILED_TIMING_DESCRIPTION_SIZE;
}

bool is_detailed(const u8 *d) { return d[0] || d[1]; }

bool is_tagged(const u8 *d, u8 tag) { return !d[0] && !d[1] && !d[2] && d[3] == tag && !d[4]; }

void manufacturer_of(const u8 *edid, char out[4])
{
    out[0] = ((edid[8] >> 2) & 0x1f) + '@';
    out[1] = (((edid[8] & 3) << 3) | (edid[9] >> 5)) + '@';
    out[2] = (edid[9] & 0x1f) + '@';
    out[3] = 0;
}

u32 model_of(const u8 *edid) { return edid[10] | (edid[11] << 8); }

broken_fix check_edid(const u8 *edid)
{
    char manufacturer[4];
    broken_fix fix = FBMON_FIX_NONE;

    manufacturer_of(edid, manufacturer);
    u32 model = model_of(edid);
    for (const broken_edid &b : brokendb) {
        if (!strncmp(manufacturer, b.manufacturer, 4) && model == b.model) {
            fix = b.fix;
            break;
        }
    }
    switch (fix) {
    case FBMON_FIX_HEADER:
        if (!memcmp(edid, edid_v1_header, 8))
            fix = FBMON_FIX_NONE;
        break;
    case FBMON_FIX_INPUT:
        if (!((edid[24] & 1) && (edid[20] & 0x80)))
            fix = FBMON_FIX_NONE;
        break;
    case FBMON_FIX_TIMINGS:
        for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
            if (is_tagged(descriptor(edid, i), DESC_RANGE))
                fix = FBMON_FIX_NONE;
        }
        break;
    case FBMON_FIX_NONE:
        break;
    }
    return fix;
}

void fix_edid(u8 *edid, broken_fix fix)
{
    char manufacturer[4];

    manufacturer_of(edid, manufacturer);
    printk(KERN_INFO "fbmon: The EDID Block of Manufacturer: %s Model: 0x%x is known to be broken,\n",
           manufacturer, model_of(edid));
    switch (fix) {
    case FBMON_FIX_HEADER:
        printk(KERN_INFO "fbmon: trying a header reconstruct\n");
        memcpy(edid, edid_v1_header, 8);
        break;
    case FBMON_FIX_INPUT:
        printk(KERN_INFO "fbmon: trying to fix input type\n");
        edid[20] &= ~0x80;
        edid[127] += 0x80; // the byte sum stays 0
        break;
    case FBMON_FIX_TIMINGS: {
        printk(KERN_INFO "fbmon: trying to fix monitor timings\n");
        u8 *d = nullptr;
        for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
            u8 *c = const_cast<u8 *>(descriptor(edid, i));
            if (!is_detailed(c) && !is_tagged(c, DESC_SERIAL) && !is_tagged(c, DESC_ASCII) &&
                !is_tagged(c, DESC_NAME)) {
                d = c;
                break;
            }
        }
        if (d) {
            static constexpr u8 range[DETAILED_TIMING_DESCRIPTION_SIZE] = {
                0, 0, 0, DESC_RANGE, 0, 60, 60, 30, 75, 17, 0, 0x0a, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
            memcpy(d, range, sizeof(range));
            u8 sum = 0;
            for (unsigned int i = 0; i < EDID_LENGTH - 1; i++)
                sum += edid[i];
            edid[127] = 0x100 - sum;
        }
        break;
    }
    case FBMON_FIX_NONE:
        break;
    }
}

void check_and_repair(u8 *edid)
{
    broken_fix fix = check_edid(edid);
    if (fix != FBMON_FIX_NONE)
        fix_edid(edid, fix);
}

bool edid_checksum(u8 *edid)
{
    u8 sum = 0;
    bool all_zero = true;

    check_and_repair(edid);
    for (unsigned int i = 0; i < EDID_LENGTH; i++) {
        sum += edid[i];
        all_zero = all_zero && !edid[i];
    }
    return !sum && !all_zero;
}

bool edid_check_header(u8 *edid)
{
    check_and_repair(edid);
    return !memcmp(edid, edid_v1_header, 8);
}

bool edid_valid(u8 *edid) { return edid_checksum(edid) && edid_check_header(edid); }

struct timing_fields {
    u32 clock; // 10 kHz units
    u32 hactive, hblank, vactive, vblank;
    u32 hsync_offset, hsync_width, vsync_offset, vsync_width;
};

timing_fields decode_detailed(const u8 *d)
{
    timing_fields t;
    t.clock = d[0] + 256 * d[1];
    t.hactive = d[2] + 256 * (d[4] >> 4);
    t.hblank = d[3] + 256 * (d[4] & 15);
    t.vactive = d[5] + 256 * (d[7] >> 4);
    t.vblank = d[6] + 256 * (d[7] & 15);
    t.hsync_offset = d[8] + 256 * (d[11] >> 6);
    t.hsync_width = d[9] + 256 * ((d[11] >> 4) & 3);
    t.vsync_offset = (d[10] >> 4) + 16 * ((d[11] >> 2) & 3);
    t.vsync_width = (d[10] & 15) + 16 * (d[11] & 3);
    return t;
}

void get_detailed_timing(const u8 *d, struct fb_videomode *mode)
{
    timing_fields t = decode_detailed(d);

    *mode = {};
    mode->xres = t.hactive;
    mode->yres = t.vactive;
    mode->pixclock = 1000000000u / (t.clock * 10);
    mode->right_margin = t.hsync_offset;
    mode->left_margin = t.hblank - t.hsync_offset - t.hsync_width;
    mode->lower_margin = t.vsync_offset;
    mode->upper_margin = t.vblank - t.vsync_offset - t.vsync_width;
    mode->hsync_len = t.hsync_width;
    mode->vsync_len = t.vsync_width;
    u32 totals = (t.hactive + t.hblank) * (t.vactive + t.vblank);
    mode->refresh = totals ? (t.clock * 10000) / totals : 0;
    if (d[17] & 4)
        mode->sync |= FB_SYNC_HOR_HIGH_ACT;
    if (d[17] & 2)
        mode->sync |= FB_SYNC_VERT_HIGH_ACT;
    if (d[17] & 0x80) {
        mode->yres *= 2;
        mode->upper_margin *= 2;
        mode->lower_margin *= 2;
        mode->vsync_len *= 2;
        mode->vmode |= FB_VM_INTERLACED;
    }
    mode->flag = FB_MODE_DETAILED;
}

// A mode the monitor data only names: timings from the refresh, the
// monitor's limits ignored.
void calc_mode_timings(u32 xres, u32 yres, u32 refresh, struct fb_videomode *mode)
{
    struct fb_var_screeninfo var = {};

    var.xres = xres;
    var.yres = yres;
    fb_get_mode(FB_VSYNCTIMINGS | FB_IGNOREMON, refresh, &var, nullptr);
    mode->xres = xres;
    mode->yres = yres;
    mode->pixclock = var.pixclock;
    mode->refresh = refresh;
    mode->left_margin = var.left_margin;
    mode->right_margin = var.right_margin;
    mode->upper_margin = var.upper_margin;
    mode->lower_margin = var.lower_margin;
    mode->hsync_len = var.hsync_len;
    mode->vsync_len = var.vsync_len;
    mode->vmode = 0;
    mode->sync = 0;
}

// One standard timing into `mode`; 0 for an unused slot, else 1.
int get_std_timing(const u8 *s, struct fb_videomode *mode, int ver, int rev)
{
    if (s[0] == 0 || s[0] == 1)
        return 0;
    u32 xres = (s[0] + 31) * 8;
    u32 yres;
    switch (s[1] >> 6) {
    case 0:
        yres = (ver < 1 || (ver == 1 && rev < 3)) ? xres : (xres * 10) / 16;
        break;
    case 1:
        yres = (xres * 3) / 4;
        break;
    case 2:
        yres = (xres * 4) / 5;
        break;
    default:
        yres = (xres * 9) / 16;
        break;
    }
    u32 refresh = (s[1] & 0x3f) + 60;

    for (unsigned int i = 0; i < VESA_MODEDB_SIZE; i++) {
        if (vesa_modes[i].xres == xres && vesa_modes[i].yres == yres && vesa_modes[i].refresh == refresh) {
            *mode = vesa_modes[i];
            mode->flag |= FB_MODE_STANDARD;
            return 1;
        }
    }
    calc_mode_timings(xres, yres, refresh, mode);
    return 1;
}

// The established timings, byte 35 bit 7 first; -1 marks a mode that must be
// computed (no table entry has it).
struct established {
    u32 xres, yres, refresh;
    int vesa;
};
constexpr established established_timings[17] = {
    {720, 400, 70, -1}, {720, 400, 88, -1}, {640, 480, 60, 3}, {640, 480, 67, -1},
    {640, 480, 72, 4},  {640, 480, 75, 5},  {800, 600, 56, 7}, {800, 600, 60, 8},
    {800, 600, 72, 9},  {800, 600, 75, 10}, {832, 624, 75, -1}, {1024, 768, 87, 12},
    {1024, 768, 60, 13}, {1024, 768, 70, 14}, {1024, 768, 75, 15}, {1280, 1024, 75, 21},
    {1152, 864, 75, 17},
};

unsigned int get_est_timing(const u8 *edid, struct fb_videomode *mode)
{
    unsigned int num = 0;
    for (unsigned int i = 0; i < 17; i++) {
        u8 byte = edid[ESTABLISHED_TIMING_1 + i / 8];
        if (!(byte & (0x80 >> (i % 8))))
            continue;
        const established &e = established_timings[i];
        if (e.vesa >= 0) {
            mode[num] = vesa_modes[e.vesa];
        } else {
            calc_mode_timings(e.xres, e.yres, e.refresh, &mode[num]);
            mode[num].flag = FB_MODE_CALCULATED;
        }
        num++;
    }
    return num;
}

struct fb_videomode *fb_create_modedb(u8 *edid, u32 *dbsize)
{
    auto *mode = static_cast<struct fb_videomode *>(
        kzalloc(MAX_MODEDB * sizeof(struct fb_videomode), GFP_KERNEL_CTX));
    unsigned int num = 0;
    bool first = true;

    *dbsize = 0;
    if (!mode)
        return nullptr;

    for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
        const u8 *d = descriptor(edid, i);
        if (!is_detailed(d))
            continue;
        get_detailed_timing(d, &mode[num]);
        if (first) {
            mode[num].flag |= FB_MODE_FIRST;
            first = false;
        }
        num++;
    }
    // At most 4 detailed, 17 established, 8 standard and 4 x 6 more
    // standard timings, and the descriptors are shared: at most 49 modes.
    num += get_est_timing(edid, &mode[num]);
    for (unsigned int i = 0; i < STD_TIMING; i++)
        num += get_std_timing(edid + STD_TIMING_DESCRIPTIONS_START + 2 * i, &mode[num], edid[18], edid[19]);
    for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
        const u8 *d = descriptor(edid, i);
        if (!is_tagged(d, DESC_STD_TIMINGS))
            continue;
        for (unsigned int j = 0; j < 6; j++)
            num += get_std_timing(d + 5 + 2 * j, &mode[num], edid[18], edid[19]);
    }

    if (!num) {
        kfree(mode);
        return nullptr;
    }
    *dbsize = num;
    auto *m = static_cast<struct fb_videomode *>(kmalloc(num * sizeof(struct fb_videomode), GFP_KERNEL_CTX));
    if (!m)
        return mode;
    memcpy(m, mode, num * sizeof(struct fb_videomode));
    kfree(mode);
    return m;
}

void copy_string(const u8 *d, u8 *out)
{
    unsigned int n = 0;
    while (n < 13 && d[5 + n] != 0x0a) {
        out[n] = d[5 + n];
        n++;
    }
    out[n] = 0;
    while (n > 0 && out[n - 1] == ' ')
        out[--n] = 0;
}

void widen(u32 &min, u32 &max, u32 v)
{
    if (!min || v < min)
        min = v;
    if (!max || v > max)
        max = v;
}

void widen16(u16 &min, u16 &max, u32 v)
{
    u32 lo = min, hi = max;
    widen(lo, hi, v);
    min = lo;
    max = hi;
}

// Limits from the range descriptor, or estimated from the modes the block
// lists.
void get_monspecs_limits(u8 *edid, struct fb_monspecs *specs)
{
    for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
        const u8 *d = descriptor(edid, i);
        if (!is_tagged(d, DESC_RANGE))
            continue;
        specs->vfmin = d[5];
        specs->vfmax = d[6];
        specs->hfmin = d[7] * 1000;
        specs->hfmax = d[8] * 1000;
        specs->dclkmax = d[9] * 10000000u;
        specs->gtf = d[10] ? 1 : 0;
        return;
    }

    u32 num = 0;
    struct fb_videomode *modes = fb_create_modedb(edid, &num);
    for (u32 i = 0; i < num; i++) {
        const struct fb_videomode &m = modes[i];
        if (!m.pixclock)
            continue;
        u32 htotal = m.xres + m.left_margin + m.right_margin + m.hsync_len;
        u32 vtotal = m.yres + m.upper_margin + m.lower_margin + m.vsync_len;
        if (m.vmode & FB_VM_INTERLACED)
            vtotal /= 2;
        if (m.vmode & FB_VM_DOUBLE)
            vtotal *= 2;
        if (!htotal || !vtotal)
            continue;
        u32 rate = (1000000000u / m.pixclock) * 1000;
        u32 line = ((rate + htotal / 2) / htotal + 500) / 1000 * 1000;
        u32 refresh = (line + vtotal / 2) / vtotal;
        widen(specs->dclkmin, specs->dclkmax, rate);
        widen(specs->hfmin, specs->hfmax, line);
        widen16(specs->vfmin, specs->vfmax, refresh);
    }
    fb_destroy_modedb(modes);
}

u32 chroma(u32 high, u32 low) { return ((((high << 2) | low) * 1000) + 512) / 1024; }

void get_chroma(const u8 *edid, struct fb_monspecs *specs)
{
    u8 a = edid[25], b = edid[26];
    specs->chroma.redx = chroma(edid[27], (a >> 6) & 3);
    specs->chroma.redy = chroma(edid[28], (a >> 4) & 3);
    specs->chroma.greenx = chroma(edid[29], (a >> 2) & 3);
    specs->chroma.greeny = chroma(edid[30], a & 3);
    specs->chroma.bluex = chroma(edid[31], (b >> 6) & 3);
    specs->chroma.bluey = chroma(edid[32], (b >> 4) & 3);
    specs->chroma.whitex = chroma(edid[33], (b >> 2) & 3);
    specs->chroma.whitey = chroma(edid[34], b & 3);
}

// ---- Generalised timings.

struct fb_limits {
    u32 hfmin, hfmax, vfmin, vfmax, dclkmin, dclkmax;
};

fb_limits monitor_limits(const struct fb_info *info)
{
    if (info) {
        const struct fb_monspecs &m = info->monspecs;
        if (m.hfmax && m.vfmax && m.dclkmax && m.hfmax >= m.hfmin && m.vfmax >= m.vfmin &&
            m.dclkmax >= m.dclkmin)
            return {m.hfmin, m.hfmax, m.vfmin, m.vfmax, m.dclkmin, m.dclkmax};
    }
    // Enough for 640x480 at 60 Hz.
    return {29000, 30000, 60, 60, 0, 25000000};
}

u32 fb_get_vblank(u32 hfreq) { return (hfreq * 550 / 1000 + 500) / 1000 + 1; }

u32 fb_get_hblank_by_hfreq(u32 hfreq, u32 xres)
{
    u32 duty = 30000 - 300000000 / hfreq;
    return xres * duty / (70000 + 300000000 / hfreq);
}

u32 fb_get_hblank_by_dclk(u32 dclk, u32 xres)
{
    u32 p = int_sqrt((xres * 600000) / ((dclk / 1000) * 5) * 10000 + 49000000);
    u32 t = ((p - 7000) * 1000 / 600) * 3;
    u32 hblank = (30000 - t) * xres / (t + 70000) + 8;
    return hblank & ~15u;
}

// Each returns false where a rate or a total of 0 would divide.
bool fb_timings_hfreq(struct __fb_timings *t)
{
    if (!t->hfreq)
        return false;
    t->vblank = fb_get_vblank(t->hfreq);
    t->vtotal = t->vactive + t->vblank;
    if (!t->vtotal)
        return false;
    t->vfreq = t->hfreq / t->vtotal;
    t->hblank = fb_get_hblank_by_hfreq(t->hfreq, t->hactive);
    t->htotal = t->hactive + t->hblank;
    t->dclk = t->htotal * t->hfreq;
    return true;
}

bool fb_timings_vfreq(struct __fb_timings *t)
{
    u32 den = (1000000 - t->vfreq * 550) / 1000;
    if (!t->vfreq || t->vfreq * 550 >= 1000000 || !den)
        return false;
    t->hfreq = t->vfreq * 1000 * (t->vactive + 1) / den;
    return fb_timings_hfreq(t);
}

bool fb_timings_dclk(struct __fb_timings *t)
{
    if (t->dclk / 1000 == 0 || !t->hactive)
        return false;
    t->hblank = fb_get_hblank_by_dclk(t->dclk, t->hactive);
    t->htotal = t->hactive + t->hblank;
    if (!t->htotal)
        return false;
    t->hfreq = t->dclk / t->htotal;
    if (!t->hfreq)
        return false;
    t->vblank = fb_get_vblank(t->hfreq);
    t->vtotal = t->vactive + t->vblank;
    if (!t->vtotal)
        return false;
    t->vfreq = t->hfreq / t->vtotal;
    return true;
}

bool within(u32 v, u32 lo, u32 hi) { return v >= lo && v <= hi; }

} // namespace

extern "C" {

// Indexed by the video identification code; rows with xres 0 are codes
// this table does not carry.
constinit const struct fb_videomode cea_modes[CEA_MODEDB_SIZE] = {
    /*  0 */ {},
    /*  1 */ {nullptr, 60, 640, 480, 39722, 48, 16, 33, 10, 96, 2, 0, FB_VM_NONINTERLACED, 0},
    /*  2 */ {},
    /*  3 */ {nullptr, 60, 720, 480, 37037, 60, 16, 30, 9, 62, 6, 0, FB_VM_NONINTERLACED, 0},
    /*  4 */ {},
    /*  5 */ {nullptr, 60, 1920, 1080, 13763, 148, 88, 15, 2, 44, 5, FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT, FB_VM_INTERLACED, 0},
    /*  6 */ {},
    /*  7 */ {nullptr, 60, 1440, 480, 18554, 114, 38, 15, 4, 124, 3, 0, FB_VM_INTERLACED, 0},
    /*  8 */ {},
    /*  9 */ {nullptr, 60, 1440, 240, 18554, 114, 38, 16, 4, 124, 3, 0, FB_VM_NONINTERLACED, 0},
    /* 10 */ {},
    /* 11 */ {},
    /* 12 */ {},
    /* 13 */ {},
    /* 14 */ {},
    /* 15 */ {},
    /* 16 */ {},
    /* 17 */ {},
    /* 18 */ {nullptr, 50, 720, 576, 37037, 68, 12, 39, 5, 64, 5, 0, FB_VM_NONINTERLACED, 0},
    /* 19 */ {nullptr, 50, 1280, 720, 13468, 220, 440, 20, 5, 40, 5, FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT, FB_VM_NONINTERLACED, 0},
    /* 20 */ {nullptr, 50, 1920, 1080, 13480, 148, 528, 15, 5, 528, 5, FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT, FB_VM_INTERLACED, 0},
    /* 21 */ {},
    /* 22 */ {},
    /* 23 */ {},
    /* 24 */ {},
    /* 25 */ {},
    /* 26 */ {},
    /* 27 */ {},
    /* 28 */ {},
    /* 29 */ {},
    /* 30 */ {},
    /* 31 */ {},
    /* 32 */ {nullptr, 24, 1920, 1080, 13468, 148, 638, 36, 4, 44, 5, FB_SYNC_HOR_HIGH_ACT | FB_SYNC_VERT_HIGH_ACT, FB_VM_NONINTERLACED, 0},
    /* 33 */ {},
    /* 34 */ {},
    /* 35 */ {nullptr, 60, 2880, 480, 9250, 240, 64, 30, 9, 248, 6, 0, FB_VM_NONINTERLACED, 0},
    /* 36 */ {},
    /* 37 */ {},
    /* 38 */ {},
    /* 39 */ {},
    /* 40 */ {},
    /* 41 */ {},
    /* 42 */ {},
    /* 43 */ {},
    /* 44 */ {},
    /* 45 */ {},
    /* 46 */ {},
    /* 47 */ {},
    /* 48 */ {},
    /* 49 */ {},
    /* 50 */ {},
    /* 51 */ {},
    /* 52 */ {},
    /* 53 */ {},
    /* 54 */ {},
    /* 55 */ {},
    /* 56 */ {},
    /* 57 */ {},
    /* 58 */ {},
    /* 59 */ {},
    /* 60 */ {},
    /* 61 */ {},
    /* 62 */ {},
    /* 63 */ {},
};
EXPORT_SYMBOL(cea_modes);

int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var)
{
    if (!edid || !var || !edid_valid(edid))
        return 1;
    for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
        const u8 *d = descriptor(edid, i);
        if (!is_detailed(d))
            continue;
        timing_fields t = decode_detailed(d);
        var->xres = var->xres_virtual = t.hactive;
        var->yres = var->yres_virtual = t.vactive;
        var->height = var->width = 0;
        var->pixclock = 1000000000u / (t.clock * 10);
        var->right_margin = t.hsync_offset;
        var->left_margin = t.hblank - t.hsync_offset - t.hsync_width;
        var->lower_margin = t.vsync_offset;
        var->upper_margin = t.vblank - t.vsync_offset - t.vsync_width;
        var->hsync_len = t.hsync_width;
        var->vsync_len = t.vsync_width;
        var->sync = 0;
        if (d[17] & 4)
            var->sync |= FB_SYNC_HOR_HIGH_ACT;
        if (d[17] & 2)
            var->sync |= FB_SYNC_VERT_HIGH_ACT;
        return 0;
    }
    return 1;
}
EXPORT_SYMBOL(fb_parse_edid);

void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
    if (!edid || !specs || !edid_valid(edid))
        return;

    memset(specs, 0, sizeof(*specs));
    specs->version = edid[18];
    specs->revision = edid[19];
    char manufacturer[4];
    manufacturer_of(edid, manufacturer);
    memcpy(specs->manufacturer, manufacturer, 4);
    specs->model = model_of(edid);
    specs->serial = edid[12] | (edid[13] << 8) | (edid[14] << 16) | (u32(edid[15]) << 24);
    specs->week = edid[16];
    specs->year = edid[17] + 1990;

    for (unsigned int i = 0; i < NO_DETAILED_TIMING_DESCRIPTIONS; i++) {
        const u8 *d = descriptor(edid, i);
        if (is_tagged(d, DESC_SERIAL))
            copy_string(d, specs->serial_no);
        else if (is_tagged(d, DESC_ASCII))
            copy_string(d, specs->ascii);
        else if (is_tagged(d, DESC_NAME))
            copy_string(d, specs->monitor);
    }

    get_monspecs_limits(edid, specs);

    u8 in = edid[20];
    if (in & 0x80) {
        specs->input = FB_DISP_DDI;
    } else {
        static constexpr u16 levels[4] = {FB_DISP_ANA_700_300, FB_DISP_ANA_714_286, FB_DISP_ANA_1000_400,
                                          FB_DISP_ANA_700_000};
        specs->input = levels[(in >> 5) & 3];
    }
    static constexpr u16 display_types[4] = {FB_DISP_MONO, FB_DISP_RGB, FB_DISP_MULTI, FB_DISP_UNKNOWN};
    specs->input |= display_types[(edid[24] >> 3) & 3];
    if (in & 8)
        specs->signal |= FB_SIGNAL_SEPARATE;
    if (in & 4)
        specs->signal |= FB_SIGNAL_COMPOSITE;
    if (in & 2)
        specs->signal |= FB_SIGNAL_SYNC_ON_GREEN;
    if (in & 1)
        specs->signal |= FB_SIGNAL_SERRATION_ON;

    specs->max_x = edid[21];
    specs->max_y = edid[22];
    specs->gamma = edid[23] + 100;

    u8 feature = edid[24];
    if (feature & 0x20)
        specs->dpms |= FB_DPMS_ACTIVE_OFF;
    if (feature & 0x40)
        specs->dpms |= FB_DPMS_SUSPEND;
    if (feature & 0x80)
        specs->dpms |= FB_DPMS_STANDBY;
    get_chroma(edid, specs);
    if (feature & 4)
        specs->misc |= FB_MISC_PRIM_COLOR;
    if (feature & 2)
        specs->misc |= FB_MISC_1ST_DETAIL;
    if (feature & 1) {
        printk(KERN_INFO "      Display is GTF capable\n");
        specs->gtf = 1;
    }

    specs->modedb = fb_create_modedb(edid, &specs->modedb_len);
    bool detailed = false;
    for (u32 i = 0; i < specs->modedb_len; i++)
        detailed = detailed || (specs->modedb[i].flag & FB_MODE_DETAILED);
    if (!detailed)
        specs->misc &= ~FB_MISC_1ST_DETAIL;
}
EXPORT_SYMBOL(fb_edid_to_monspecs);

void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs)
{
    u8 svd[64];
    unsigned int svd_n = 0, edt_n = 0;
    unsigned int edt[(EDID_LENGTH - 4) / DETAILED_TIMING_DESCRIPTION_SIZE];

    if (!edid || !specs || !edid_checksum(edid))
        return;
    unsigned int dtd = edid[2];
    if (edid[0] != 0x2 || dtd < 4 || dtd > 110)
        return;

    // Data blocks run from byte 4 up to the first detailed timing; one
    // that claims to run past it is not read.
    for (unsigned int pos = 4; pos < dtd;) {
        unsigned int type = edid[pos] >> 5, len = edid[pos] & 0x1f;
        if (pos + 1 + len > dtd)
            break;
        const u8 *payload = edid + pos + 1;
        if (type == 2) {
            for (unsigned int j = 0; j < len && svd_n < 64; j++)
                svd[svd_n++] = payload[j] & 0x7f;
        } else if (type == 3 && len >= 3 && payload[0] == 0x03 && payload[1] == 0x0c && payload[2] == 0) {
            specs->misc |= FB_MISC_HDMI;
        }
        pos += len + 1;
    }
    for (unsigned int i = dtd; i + DETAILED_TIMING_DESCRIPTION_SIZE <= EDID_LENGTH - 1;
         i += DETAILED_TIMING_DESCRIPTION_SIZE) {
        if (edid[i] || edid[i + 1])
            edt[edt_n++] = i;
    }
    if (!edt_n && !svd_n)
        return;

    unsigned int total = specs->modedb_len + edt_n + svd_n;
    auto *m = static_cast<struct fb_videomode *>(kzalloc(total * sizeof(struct fb_videomode), GFP_KERNEL_CTX));
    if (!m)
        return;
    if (specs->modedb_len)
        memcpy(m, specs->modedb, specs->modedb_len * sizeof(struct fb_videomode));
    unsigned int n = specs->modedb_len;
    for (unsigned int i = 0; i < edt_n; i++) {
        get_detailed_timing(edid + edt[i], &m[n]);
        if (i == 0)
            m[n].flag |= FB_MODE_FIRST;
        n++;
    }
    for (unsigned int i = 0; i < svd_n; i++, n++) {
        u8 code = svd[i];
        if (code == 0 || code >= 64)
            printk(KERN_WARNING "Reserved SVD code %d\n", code);
        else if (!cea_modes[code].xres)
            printk(KERN_WARNING "Unimplemented SVD code %d\n", code);
        else
            m[n] = cea_modes[code];
    }
    kfree(specs->modedb);
    specs->modedb = m;
    specs->modedb_len = total;
}
EXPORT_SYMBOL(fb_edid_add_monspecs);

void fb_destroy_modedb(struct fb_videomode *modedb) { kfree(modedb); }
EXPORT_SYMBOL(fb_destroy_modedb);

int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info)
{
    auto *t = static_cast<struct __fb_timings *>(kzalloc(sizeof(struct __fb_timings), GFP_KERNEL_CTX));
    u32 interlace = 1, scan = 1;
    int err = 0;

    if (!t)
        return -ENOMEM;
    fb_limits lim = monitor_limits(info);

    t->hactive = var->xres;
    t->vactive = var->yres;
    if (var->vmode & FB_VM_INTERLACED) {
        t->vactive /= 2;
        interlace = 2;
    }
    if (var->vmode & FB_VM_DOUBLE) {
        t->vactive *= 2;
        scan = 2;
    }

    bool ok;
    switch (flags & ~FB_IGNOREMON) {
    case FB_MAXTIMINGS:
        t->hfreq = lim.hfmax;
        ok = fb_timings_hfreq(t);
        if (ok && t->vfreq > lim.vfmax) {
            t->vfreq = lim.vfmax;
            ok = fb_timings_vfreq(t);
        }
        if (ok && t->dclk > lim.dclkmax) {
            t->dclk = lim.dclkmax;
            ok = fb_timings_dclk(t);
        }
        break;
    case FB_VSYNCTIMINGS:
        t->vfreq = val;
        ok = fb_timings_vfreq(t);
        break;
    case FB_HSYNCTIMINGS:
        t->hfreq = val;
        ok = fb_timings_hfreq(t);
        break;
    case FB_DCLKTIMINGS:
        t->dclk = val ? (1000000000u / val) * 1000 : 0;
        ok = fb_timings_dclk(t);
        break;
    default:
        ok = false;
        break;
    }

    if (ok && !(flags & FB_IGNOREMON)) {
        ok = within(t->hfreq, lim.hfmin, lim.hfmax) && within(t->vfreq, lim.vfmin, lim.vfmax) &&
             within(t->dclk, lim.dclkmin, lim.dclkmax);
    }
    if (ok && t->dclk / 1000 == 0)
        ok = false;
    if (!ok) {
        err = -EINVAL;
    } else {
        var->pixclock = 1000000000u / (t->dclk / 1000);
        var->hsync_len = (t->htotal * 8) / 100;
        var->right_margin = (t->hblank / 2) - var->hsync_len;
        var->left_margin = t->hblank - (t->hblank / 2);
        var->vsync_len = (3 * interlace) / scan;
        var->lower_margin = interlace / scan;
        var->upper_margin = (t->vblank * interlace) / scan - (var->vsync_len + var->lower_margin);
    }
    kfree(t);
    return err;
}
EXPORT_SYMBOL(fb_get_mode);

int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info)
{
    fb_limits lim = monitor_limits(info);

    if (!var->pixclock)
        return -EINVAL;
    u32 rate = (1000000000u / var->pixclock) * 1000;
    u32 htotal = var->xres + var->left_margin + var->right_margin + var->hsync_len;
    u32 vtotal = var->yres + var->upper_margin + var->lower_margin + var->vsync_len;
    if (var->vmode & FB_VM_INTERLACED)
        vtotal /= 2;
    if (var->vmode & FB_VM_DOUBLE)
        vtotal *= 2;
    if (!htotal || !vtotal)
        return -EINVAL;
    u32 hfreq = ((rate / htotal) + 500) / 1000 * 1000;
    u32 vfreq = hfreq / vtotal;
    if (!within(vfreq, lim.vfmin, lim.vfmax) || !within(hfreq, lim.hfmin, lim.hfmax) ||
        !within(rate, lim.dclkmin, lim.dclkmax))
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(fb_validate_mode);

const unsigned char *fb_firmware_edid(struct device *device)
{
    if (!device || device->bus != &pci_bus_type)
        return nullptr;
    struct pci_dev *dev = to_pci_dev(device);
    if (!(dev->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW))
        return nullptr;
    return edid_info.dummy;
}
EXPORT_SYMBOL(fb_firmware_edid);

} // extern "C"
