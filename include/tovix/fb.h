// Provisional: the frame-buffer records this area needs, until the
// frame-buffer core's own header replaces this file.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <uapi/tovix/fb.h>

struct device;
struct fb_info;

struct fb_videomode {
    const char *name;
    u32 refresh;
    u32 xres;
    u32 yres;
    u32 pixclock;
    u32 left_margin;
    u32 right_margin;
    u32 upper_margin;
    u32 lower_margin;
    u32 hsync_len;
    u32 vsync_len;
    u32 sync;
    u32 vmode;
    u32 flag;
};

struct fb_modelist {
    struct list_head list;
    struct fb_videomode mode;
};

struct fb_chroma {
    u32 redx;
    u32 greenx;
    u32 bluex;
    u32 whitex;
    u32 redy;
    u32 greeny;
    u32 bluey;
    u32 whitey;
};

struct fb_monspecs {
    struct fb_chroma chroma;
    struct fb_videomode *modedb;
    u8 manufacturer[4];
    u8 monitor[14];
    u8 serial_no[14];
    u8 ascii[14];
    u32 modedb_len;
    u32 model;
    u32 serial;
    u32 year;
    u32 week;
    u32 hfmin;
    u32 hfmax;
    u32 dclkmin;
    u32 dclkmax;
    u16 input;
    u16 dpms;
    u16 signal;
    u16 vfmin;
    u16 vfmax;
    u16 gamma;
    u16 gtf;
    u16 misc;
    u8 version;
    u8 revision;
    u8 max_x;
    u8 max_y;
};

struct fb_ops {
    void *owner;
    int (*fb_open)(struct fb_info *info, int user);
    int (*fb_release)(struct fb_info *info, int user);
    void *fb_read;
    void *fb_write;
    int (*fb_check_var)(struct fb_var_screeninfo *var, struct fb_info *info);
    int (*fb_set_par)(struct fb_info *info);
};

struct fb_info {
    int node;
    int flags;
    struct fb_var_screeninfo var;
    struct fb_fix_screeninfo fix;
    struct fb_monspecs monspecs;
    struct list_head modelist;
    struct fb_videomode *mode;
    struct fb_ops *fbops;
    struct device *device;
    struct device *dev;
    void *par;
};

extern "C" {
extern char *fb_mode_option;
}

#include <tovix/fb_modes.h>
