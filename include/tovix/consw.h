// Console display drivers and the binding of console numbers to them.
//
// A virtual console draws only through the `consw` bound to its number in
// `con_driver_map`; several drivers may be registered at once (at most
// MAX_NR_CON_DRIVER) and each console number may be served by a
// different one.  The registry, the map and `conswitchp` change only under
// the console lock.
#pragma once

#include <tovix/types.h>

struct vc_data;
struct module;
struct device;

// A font as the console core hands it to a driver: `data` holds
// `charcount` glyphs of 32 rows each, every row (width + 7) / 8 bytes.
struct console_font {
    unsigned int width, height;
    unsigned int charcount;
    unsigned char *data;
};

// Cursor modes for con_cursor.
#define CM_DRAW  1
#define CM_ERASE 2
// Scroll directions for con_scroll.
#define SM_UP    1
#define SM_DOWN  2

// The operations of one display driver, in this order.  Optional slots
// (the console core tests them before use) may be null: the four font
// slots (a missing one answers -ENOSYS to the font requests),
// con_debug_enter and con_debug_leave, con_resize, con_set_palette,
// con_scrolldelta, con_set_origin, con_save_screen, con_build_attr,
// con_invert_region, con_screen_pos, con_getxy, con_bmove.
struct consw {
    struct module *owner;
    const char *(*con_startup)(void);
    void (*con_init)(struct vc_data *vc, int init);
    void (*con_deinit)(struct vc_data *vc);
    void (*con_clear)(struct vc_data *vc, int sy, int sx, int height, int width);
    void (*con_putc)(struct vc_data *vc, int c, int ypos, int xpos);
    void (*con_putcs)(struct vc_data *vc, const unsigned short *s, int count,
                      int ypos, int xpos);
    void (*con_cursor)(struct vc_data *vc, int mode);
    int (*con_scroll)(struct vc_data *vc, int top, int bottom, int dir, int lines);
    void (*con_bmove)(struct vc_data *vc, int sy, int sx, int dy, int dx,
                      int height, int width);
    int (*con_switch)(struct vc_data *vc);
    int (*con_blank)(struct vc_data *vc, int blank, int mode_switch);
    int (*con_font_set)(struct vc_data *vc, struct console_font *font,
                        unsigned int flags);
    int (*con_font_get)(struct vc_data *vc, struct console_font *font);
    int (*con_font_default)(struct vc_data *vc, struct console_font *font,
                            char *name);
    int (*con_font_copy)(struct vc_data *vc, int con);
    int (*con_resize)(struct vc_data *vc, unsigned int width,
                      unsigned int height, unsigned int user);
    void (*con_set_palette)(struct vc_data *vc, const unsigned char *table);
    int (*con_scrolldelta)(struct vc_data *vc, int lines);
    int (*con_set_origin)(struct vc_data *vc);
    void (*con_save_screen)(struct vc_data *vc);
    u8 (*con_build_attr)(struct vc_data *vc, u8 color, u8 intensity, u8 blink,
                         u8 underline, u8 reverse, u8 italic);
    void (*con_invert_region)(struct vc_data *vc, u16 *p, int count);
    u16 *(*con_screen_pos)(struct vc_data *vc, int offset);
    unsigned long (*con_getxy)(struct vc_data *vc, unsigned long position,
                               int *px, int *py);
    int (*con_debug_enter)(struct vc_data *vc);
    int (*con_debug_leave)(struct vc_data *vc);
};

#define MAX_NR_CON_DRIVER 16

// con_driver.flag bits.
#define CON_DRIVER_FLAG_MODULE 1 // registered by take-over: may be unbound and unregistered
#define CON_DRIVER_FLAG_INIT   2 // con_startup has run
#define CON_DRIVER_FLAG_ATTR   4 // the sysfs attributes exist

struct con_driver {
    const struct consw *con;
    const char *desc;
    struct device *dev;
    int node;
    int first;
    int last;
    int flag;
};

extern "C" {

// The default driver new consoles are bound to (set up by the platform).
extern const struct consw *conswitchp;
// The driver bound to each console number, null when none.
extern const struct consw *con_driver_map[];   // MAX_NR_CONSOLES entries

int do_take_over_console(const struct consw *csw, int first, int last, int deflt);
int do_bind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unbind_con_driver(const struct consw *csw, int first, int last, int deflt);
int do_unregister_con_driver(const struct consw *csw);
void give_up_console(const struct consw *csw);
int con_is_bound(const struct consw *csw);
int con_debug_enter(struct vc_data *vc);
int con_debug_leave(void);
int vtconsole_class_init(void);

// The registry; con_init records the start-up driver in the first free
// entry (flag CON_DRIVER_FLAG_INIT, range 0..62).
extern struct con_driver registered_con_driver[MAX_NR_CON_DRIVER];

// The same through a call, for the console core's con_init: records the start-up
// driver for consoles first..last (initialised only, never unbindable).
int vt_register_startup_con_driver(const struct consw *csw, const char *desc,
                                   int first, int last);

} // extern "C"
