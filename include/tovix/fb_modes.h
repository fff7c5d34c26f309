// Video modes: the built-in mode tables, mode strings, the per-frame-buffer
// mode list, CVT timings, EDID monitor data and generalised timings.
//
// Nothing here takes a lock.  A frame buffer's `modelist` is changed under
// that frame buffer's `lock` by its callers (registration, fb_set_var, the
// modes attribute); the tables are constant.  The records themselves
// (`fb_videomode`, `fb_monspecs`, `fb_modelist`) live in <tovix/fb.h>, which
// includes this header at its end.
#pragma once

#include <tovix/fb.h>

// The origins of a mode (`fb_videomode.flag`, FB_MODE_*) are user ABI,
// with the record, in <uapi/tovix/fb.h>.

// Monitor data (`fb_monspecs`) bits.
#define FB_DISP_DDI 1
#define FB_DISP_ANA_700_300 2
#define FB_DISP_ANA_714_286 4
#define FB_DISP_ANA_1000_400 8
#define FB_DISP_ANA_700_000 16
#define FB_DISP_MONO 0x20
#define FB_DISP_RGB 0x40
#define FB_DISP_MULTI 0x80
#define FB_DISP_UNKNOWN 0x100

#define FB_SIGNAL_NONE 0
#define FB_SIGNAL_BLANK_BLANK 1
#define FB_SIGNAL_SEPARATE 2
#define FB_SIGNAL_COMPOSITE 4
#define FB_SIGNAL_SYNC_ON_GREEN 8
#define FB_SIGNAL_SERRATION_ON 16

#define FB_DPMS_ACTIVE_OFF 1
#define FB_DPMS_SUSPEND 2
#define FB_DPMS_STANDBY 4

#define FB_MISC_PRIM_COLOR 1
#define FB_MISC_1ST_DETAIL 2 // the first detailed timing is preferred
#define FB_MISC_HDMI 4       // an HDMI sink

// fb_get_mode's flags.
#define FB_MAXTIMINGS 0
#define FB_VSYNCTIMINGS 1
#define FB_HSYNCTIMINGS 2
#define FB_DCLKTIMINGS 3
#define FB_IGNOREMON 0x100

// fb_find_mode's answers: which step found the mode (0: none worked).
#define FB_FIND_MODE_NONE 0
#define FB_FIND_MODE_NAMED 1    // named, resolution or computed mode
#define FB_FIND_MODE_REFRESH 2  // resolution found, refresh nearest
#define FB_FIND_MODE_DEFAULT 3  // the default mode
#define FB_FIND_MODE_ANY 4      // the first table entry that works
#define FB_FIND_MODE_BESTFIT 5  // the closest resolution

// Generalised-timing work record.
struct __fb_timings {
    u32 dclk;
    u32 hfreq;
    u32 vfreq;
    u32 hactive;
    u32 vactive;
    u32 hblank;
    u32 vblank;
    u32 htotal;
    u32 vtotal;
};

extern "C" {

// ---- Mode tables.
#define VESA_MODEDB_SIZE 34
#define CEA_MODEDB_SIZE 64
extern const struct fb_videomode vesa_modes[VESA_MODEDB_SIZE];
extern const struct fb_videomode cea_modes[CEA_MODEDB_SIZE];

// ---- Conversions and comparison.
void fb_var_to_videomode(struct fb_videomode *mode, const struct fb_var_screeninfo *var);
void fb_videomode_to_var(struct fb_var_screeninfo *var, const struct fb_videomode *mode);
int fb_mode_is_equal(const struct fb_videomode *mode1, const struct fb_videomode *mode2);

// ---- Mode lists (`fb_info.modelist`); the caller holds the list's lock.
int fb_add_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_delete_videomode(const struct fb_videomode *mode, struct list_head *head);
void fb_destroy_modelist(struct list_head *head);
int fb_videomode_to_modelist(const struct fb_videomode *modedb, int num, struct list_head *head);
const struct fb_videomode *fb_match_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_best_mode(const struct fb_var_screeninfo *var, struct list_head *head);
const struct fb_videomode *fb_find_nearest_mode(const struct fb_videomode *mode, struct list_head *head);
const struct fb_videomode *fb_find_best_display(const struct fb_monspecs *specs, struct list_head *head);

// ---- Mode strings.  Returns the FB_FIND_MODE_* step that gave `var`.
int fb_find_mode(struct fb_var_screeninfo *var, struct fb_info *info, const char *mode_option,
                 const struct fb_videomode *db, unsigned int dbsize,
                 const struct fb_videomode *default_mode, unsigned int default_bpp);

// ---- CVT: fills the timings of a mode whose xres, yres, refresh and
// interlace bit are set; 0, or 1 for zero inputs (mode untouched).
int fb_find_mode_cvt(struct fb_videomode *mode, int margins, int rb);

// ---- EDID.
int fb_parse_edid(unsigned char *edid, struct fb_var_screeninfo *var);
void fb_edid_to_monspecs(unsigned char *edid, struct fb_monspecs *specs);
void fb_edid_add_monspecs(unsigned char *edid, struct fb_monspecs *specs);
void fb_destroy_modedb(struct fb_videomode *modedb);
int fb_get_mode(int flags, u32 val, struct fb_var_screeninfo *var, struct fb_info *info);
int fb_validate_mode(const struct fb_var_screeninfo *var, struct fb_info *info);
// The boot display's EDID (128 bytes) for the PCI device carrying the
// shadowed video ROM; null for any other device.
const unsigned char *fb_firmware_edid(struct device *device);

} // extern "C"
