// Stand-in for the console display driver operations until their owner's
// header is copied in: the 27 slots in order.
#pragma once

#include <tovix/types.h>

struct module;
struct vc_data;
struct console_font;

struct consw {
    struct module *owner;
    const char *(*con_startup)(void);
    void (*con_init)(struct vc_data *vc, int init);
    void (*con_deinit)(struct vc_data *vc);
    void (*con_clear)(struct vc_data *vc, int sy, int sx, int height, int width);
    void (*con_putc)(struct vc_data *vc, int c, int ypos, int xpos);
    void (*con_putcs)(struct vc_data *vc, const unsigned short *s, int count, int ypos, int xpos);
    void (*con_cursor)(struct vc_data *vc, int mode);
    int (*con_scroll)(struct vc_data *vc, int t, int b, int dir, int lines);
    void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx, int height, int width);
    int (*con_switch)(struct vc_data *vc);
    int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
    int (*con_font_set)(struct vc_data *vc, struct console_font *font, unsigned int flags);
    int (*con_font_get)(struct vc_data *vc, struct console_font *font);
    int (*con_font_default)(struct vc_data *vc, struct console_font *font, char *name);
    int (*con_font_copy)(struct vc_data *vc, int con);
    int (*con_resize)(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user);
    int (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
    int (*con_scrolldelta)(struct vc_data *vc, int lines);
    int (*con_set_origin)(struct vc_data *vc);
    void (*con_save_screen)(struct vc_data *vc);
    u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic);
    void (*con_invert_region)(struct vc_data *vc, u16 *p, int count);
    u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
    unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position, int *px, int *py);
    int (*con_debug_enter)(struct vc_data *vc);
    int (*con_debug_leave)(struct vc_data *vc);
};

extern "C" {
extern const struct consw *conswitchp;
}
