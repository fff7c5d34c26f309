// The virtual console core: the per-console records and their screen
// buffers, cursor placement, scrolling, run-based redraw, the soft cursor,
// the foreground switch at screen level, resizing, the palette, the
// notifier chain for screen readers, and the console terminal driver
// "tty" (4:1..4:63) with /dev/tty0 (4:0).
//
// Screen changes always go into the buffer at vc_origin first; the bound
// display driver draws them only while the console is shown and the
// screen is not blanked.  Everything here runs under the console lock.
#define MODULE_PARAM_PREFIX "vt."

#include <tovix/bug.h>
#include <tovix/cdev.h>
#include <tovix/console.h>
#include <tovix/consolemap.h>
#include <tovix/consw.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/kdev_t.h>
#include <tovix/sched.h>
#include <tovix/vsprintf.h>
#include <tovix/kbd_kern.h>
#include <tovix/kernel.h>
#include <tovix/moduleparam.h>
#include <tovix/notifier.h>
#include <tovix/panic.h>
#include <tovix/pid.h>
#include <tovix/printk.h>
#include <tovix/selection.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/tty.h>
#include <tovix/tty_driver.h>
#include <tovix/tty_flip.h>
#include <tovix/uaccess.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>
#include <tovix/wait.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/kd.h>

#include "vt_parse.h"

// Callers that must hold the console lock say so; an oops prints without it.
#define WARN_CONSOLE_UNLOCKED() WARN_ON(!is_console_locked() && !oops_in_progress)

// The largest size the resize requests may ask for.
constexpr unsigned int VC_RESIZE_MAXCOL = 32767;
constexpr unsigned int VC_RESIZE_MAXROW = 32767;

extern "C" {

struct vc vc_cons[MAX_NR_CONSOLES];
int fg_console;
int last_console;
struct vc_data *master_display_fg;
struct tty_driver *console_driver;
int softcursor_original = -1;

const unsigned char color_table[16] = {0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15};
unsigned char default_red[16] = {0, 170, 0, 170, 0, 170, 0, 170, 85, 255, 85, 255, 85, 255, 85, 255};
unsigned char default_grn[16] = {0, 0, 170, 85, 0, 0, 170, 170, 85, 85, 255, 255, 85, 85, 255, 255};
unsigned char default_blu[16] = {0, 0, 0, 0, 170, 170, 170, 170, 85, 85, 85, 85, 255, 255, 255, 255};

int default_utf8 = 1;
int global_cursor_default = -1;
int cur_default = CUR_DEFAULT;
int default_color = 7;
int default_italic_color = 2;
int default_underline_color = 3;

ATOMIC_NOTIFIER_HEAD(vt_notifier_list);

} // extern "C"

module_param(default_utf8, int, 0644);
module_param(global_cursor_default, int, 0644);
module_param(cur_default, int, 0644);
module_param_array(default_red, byte, nullptr, 0644);
module_param_array(default_grn, byte, nullptr, 0644);
module_param_array(default_blu, byte, nullptr, 0644);
module_param_named(color, default_color, int, 0644);
module_param_named(italic, default_italic_color, int, 0644);
module_param_named(underline, default_underline_color, int, 0644);

namespace {

struct device *tty0dev;
struct cdev vc0_cdev;

// ---- cells

inline u16 scr_readw(const u16 *p) { return *(const volatile u16 *)p; }
inline void scr_writew(u16 v, u16 *p) { *(volatile u16 *)p = v; }
// count is in bytes, as the buffer sizes are.
void scr_memsetw(u16 *s, u16 c, unsigned int count)
{
    for (count /= 2; count; count--)
        *s++ = c;
}

inline bool con_should_update(const struct vc_data *vc) { return con_is_visible(vc) && !console_blanked; }

inline bool con_is_fg(const struct vc_data *vc) { return vc->vc_num == fg_console; }

u16 *screenpos(struct vc_data *vc, int offset, int viewed)
{
    if (!viewed)
        return (u16 *)(vc->vc_origin + offset);
    if (!vc->vc_sw->con_screen_pos)
        return (u16 *)(vc->vc_visible_origin + offset);
    return vc->vc_sw->con_screen_pos(vc, offset);
}

void notify_write(struct vc_data *vc, unsigned int unicode)
{
    struct vt_notifier_param param = {vc, unicode};
    atomic_notifier_call_chain(&vt_notifier_list, VT_WRITE, &param);
}

void notify_update(struct vc_data *vc)
{
    struct vt_notifier_param param = {vc, 0};
    atomic_notifier_call_chain(&vt_notifier_list, VT_UPDATE, &param);
}

// ---- soft cursor

void add_softcursor(struct vc_data *vc)
{
    int i = scr_readw((u16 *)vc->vc_pos);
    u32 type = vc->vc_cursor_type;

    if (!(type & CUR_SW))
        return;
    if (softcursor_original != -1)
        return;
    softcursor_original = i;
    i |= (type >> 8) & 0xff00; // OR mask, bits 16-23 of the type
    i ^= type & 0xff00;        // XOR mask, bits 8-15
    if ((type & CUR_ALWAYS_BG) && (softcursor_original & 0x7000) == (i & 0x7000))
        i ^= 0x7000;
    if ((type & CUR_INVERT_FG_BG) && (i & 0x0700) == ((i & 0x7000) >> 4))
        i ^= 0x0700;
    scr_writew(i, (u16 *)vc->vc_pos);
    if (con_should_update(vc))
        vc->vc_sw->con_putc(vc, i, vc->vc_y, vc->vc_x);
}

void hide_softcursor(struct vc_data *vc)
{
    if (softcursor_original == -1)
        return;
    scr_writew(softcursor_original, (u16 *)vc->vc_pos);
    if (con_should_update(vc))
        vc->vc_sw->con_putc(vc, softcursor_original, vc->vc_y, vc->vc_x);
    softcursor_original = -1;
}

// ---- attributes

u8 build_attr(struct vc_data *vc, u8 color, u8 intensity, u8 blink, u8 underline, u8 reverse, u8 italic)
{
    if (vc->vc_sw->con_build_attr)
        return vc->vc_sw->con_build_attr(vc, color, intensity, blink, underline, reverse, italic);

    if (!vc->vc_can_do_color)
        return intensity | (italic ? 2 : 0) | (underline ? 4 : 0) | (reverse ? 8 : 0) | (blink ? 0x80 : 0);

    u8 a = color;
    if (italic)
        a = (a & 0xf0) | vc->vc_itcolor;
    else if (underline)
        a = (a & 0xf0) | vc->vc_ulcolor;
    else if (intensity == 0)
        a = (a & 0xf0) | vc->vc_halfcolor;
    if (reverse)
        a = (a & 0x88) | ((a >> 4) & 0x07) | ((a << 4) & 0x70);
    if (blink)
        a ^= 0x80;
    if (intensity == 2)
        a ^= 0x08;
    if (vc->vc_hi_font_mask == 0x100)
        a <<= 1;
    return a;
}

int resize_screen(struct vc_data *vc, unsigned int width, unsigned int height, unsigned int user)
{
    if (vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_resize)
        return vc->vc_sw->con_resize(vc, width, height, user);
    return 0;
}

// ---- the console terminal driver

int con_install(struct tty_driver *driver, struct tty_struct *tty)
{
    unsigned int currcons = tty->index;
    struct vc_data *vc;
    int ret;

    console_lock();
    ret = vc_allocate(currcons);
    if (ret)
        goto unlock;
    vc = vc_cons[currcons].d;
    // The previous terminal of this console is still being released.
    if (vc->port.tty) {
        ret = -ERESTARTSYS;
        goto unlock;
    }
    ret = tty_port_install(&vc->port, driver, tty);
    if (ret)
        goto unlock;
    tty->driver_data = vc;
    vc->port.tty = tty;
    if (!tty->winsize.ws_row && !tty->winsize.ws_col) {
        tty->winsize.ws_row = vc->vc_rows;
        tty->winsize.ws_col = vc->vc_cols;
    }
    if (vc->vc_utf)
        tty->termios.c_iflag |= IUTF8;
    else
        tty->termios.c_iflag &= ~IUTF8;
unlock:
    console_unlock();
    return ret;
}

int con_open(struct tty_struct *, struct file *) { return 0; }

void con_close(struct tty_struct *, struct file *) {}

void con_shutdown(struct tty_struct *tty)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    if (!vc)
        return;
    console_lock();
    vc->port.tty = nullptr;
    console_unlock();
}

int con_write_room(struct tty_struct *tty)
{
    if (tty->stopped)
        return 0;
    return 32768;
}

int con_chars_in_buffer(struct tty_struct *) { return 0; }

void con_throttle(struct tty_struct *) {}

void con_unthrottle(struct tty_struct *tty)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    __wake_up(&vc->paste_wait, TASK_INTERRUPTIBLE, 1, nullptr);
}

void con_stop(struct tty_struct *tty)
{
    if (!tty)
        return;
    int console_num = tty->index;
    if (!vc_cons_allocated(console_num))
        return;
    vt_kbd_con_stop(console_num);
}

void con_start(struct tty_struct *tty)
{
    if (!tty)
        return;
    int console_num = tty->index;
    if (!vc_cons_allocated(console_num))
        return;
    vt_kbd_con_start(console_num);
}

constexpr struct tty_operations con_ops = [] {
    struct tty_operations ops = {};
    ops.install = con_install;
    ops.open = con_open;
    ops.close = con_close;
    ops.shutdown = con_shutdown;
    ops.write = con_write;
    ops.put_char = con_put_char;
    ops.flush_chars = con_flush_chars;
    ops.write_room = con_write_room;
    ops.chars_in_buffer = con_chars_in_buffer;
    ops.ioctl = vt_ioctl;
    ops.throttle = con_throttle;
    ops.unthrottle = con_unthrottle;
    ops.stop = con_stop;
    ops.start = con_start;
    ops.resize = vt_resize;
    return ops;
}();

ssize_t show_tty_active(struct device *, struct device_attribute *, char *buf)
{
    return sprintf(buf, "tty%d\n", fg_console + 1);
}

struct device_attribute dev_attr_tty0_active = {{"active", 0444}, show_tty_active, nullptr};

} // namespace

extern "C" {

int vt_notify(unsigned long event, struct vc_data *vc, unsigned int c)
{
    struct vt_notifier_param param = {vc, c};
    return atomic_notifier_call_chain(&vt_notifier_list, event, &param);
}

int register_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_register(&vt_notifier_list, nb);
}

int unregister_vt_notifier(struct notifier_block *nb)
{
    return atomic_notifier_chain_unregister(&vt_notifier_list, nb);
}

bool vt_force_oops_output(struct vc_data *vc)
{
    return oops_in_progress && vc->vc_panic_force_write && panic_timeout >= 0;
}

// ---- origin and screen saving

void set_origin(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (!con_is_visible(vc) || !vc->vc_sw->con_set_origin || !vc->vc_sw->con_set_origin(vc))
        vc->vc_origin = (unsigned long)vc->vc_screenbuf;
    vc->vc_visible_origin = vc->vc_origin;
    vc->vc_scr_end = vc->vc_origin + vc->vc_screenbuf_size;
    vc->vc_pos = vc->vc_origin + vc->vc_size_row * vc->vc_y + 2 * vc->vc_x;
}

void save_screen(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (vc->vc_sw->con_save_screen)
        vc->vc_sw->con_save_screen(vc);
}

// ---- redraw

void do_update_region(struct vc_data *vc, unsigned long start, int count)
{
    u16 *p = (u16 *)start;
    int x, y;

    if (!vc->vc_sw->con_getxy) {
        unsigned long offset = (start - vc->vc_origin) / 2;
        x = offset % vc->vc_cols;
        y = offset / vc->vc_cols;
    } else {
        start = vc->vc_sw->con_getxy(vc, start, &x, &y);
    }
    for (;;) {
        u16 attrib = scr_readw(p) & 0xff00;
        int startx = x;
        u16 *q = p;
        while (x < (int)vc->vc_cols && count) {
            if (attrib != (scr_readw(p) & 0xff00)) {
                if (p > q)
                    vc->vc_sw->con_putcs(vc, q, p - q, y, startx);
                startx = x;
                q = p;
                attrib = scr_readw(p) & 0xff00;
            }
            p++;
            x++;
            count--;
        }
        if (p > q)
            vc->vc_sw->con_putcs(vc, q, p - q, y, startx);
        if (count <= 0)
            break;
        x = 0;
        y++;
        if (vc->vc_sw->con_getxy) {
            p = (u16 *)start;
            start = vc->vc_sw->con_getxy(vc, start, nullptr, nullptr);
        }
    }
}

void update_region(struct vc_data *vc, unsigned long start, int count)
{
    WARN_CONSOLE_UNLOCKED();
    if (con_should_update(vc)) {
        hide_cursor(vc);
        do_update_region(vc, start, count);
        set_cursor(vc);
    }
}

// ---- cursor

void hide_cursor(struct vc_data *vc)
{
    if (vc == sel_cons)
        clear_selection();
    vc->vc_sw->con_cursor(vc, CM_ERASE);
    hide_softcursor(vc);
}

void set_cursor(struct vc_data *vc)
{
    if (!con_is_fg(vc) || console_blanked || vc->vc_mode == KD_GRAPHICS)
        return;
    if (vc->vc_deccm) {
        if (vc == sel_cons)
            clear_selection();
        add_softcursor(vc);
        if (CUR_SIZE(vc->vc_cursor_type) != CUR_NONE)
            vc->vc_sw->con_cursor(vc, CM_DRAW);
    } else {
        hide_cursor(vc);
    }
}

void gotoxy(struct vc_data *vc, int new_x, int new_y)
{
    int min_y, max_y;

    if (new_x < 0)
        vc->vc_x = 0;
    else if (new_x >= (int)vc->vc_cols)
        vc->vc_x = vc->vc_cols - 1;
    else
        vc->vc_x = new_x;

    if (vc->vc_decom) {
        min_y = vc->vc_top;
        max_y = vc->vc_bottom;
    } else {
        min_y = 0;
        max_y = vc->vc_rows;
    }
    if (new_y < min_y)
        vc->vc_y = min_y;
    else if (new_y >= max_y)
        vc->vc_y = max_y - 1;
    else
        vc->vc_y = new_y;
    vc->vc_pos = vc->vc_origin + vc->vc_y * vc->vc_size_row + (vc->vc_x << 1);
    vc->vc_need_wrap = 0;
}

void gotoxay(struct vc_data *vc, int new_x, int new_y)
{
    gotoxy(vc, new_x, vc->vc_decom ? (int)vc->vc_top + new_y : new_y);
}

// ---- scrolling and the simple controls

void scrup(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if ((long)t + nr >= (long)b)
        nr = (int)b - (int)t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_UP, nr))
        return;
    u16 *d = (u16 *)(vc->vc_origin + vc->vc_size_row * t);
    u16 *s = (u16 *)(vc->vc_origin + vc->vc_size_row * (t + nr));
    memmove(d, s, (b - t - nr) * vc->vc_size_row);
    scr_memsetw(d + (b - t - nr) * vc->vc_cols, vc->vc_video_erase_char, vc->vc_size_row * nr);
}

void scrdown(struct vc_data *vc, unsigned int t, unsigned int b, int nr)
{
    if ((long)t + nr >= (long)b)
        nr = (int)b - (int)t - 1;
    if (b > vc->vc_rows || t >= b || nr < 1)
        return;
    if (con_is_visible(vc) && vc->vc_sw->con_scroll(vc, t, b, SM_DOWN, nr))
        return;
    u16 *s = (u16 *)(vc->vc_origin + vc->vc_size_row * t);
    unsigned int step = vc->vc_cols * nr;
    memmove(s + step, s, (b - t - nr) * vc->vc_size_row);
    scr_memsetw(s, vc->vc_video_erase_char, 2 * step);
}

void lf(struct vc_data *vc)
{
    if (vc->vc_y + 1 == vc->vc_bottom) {
        scrup(vc, vc->vc_top, vc->vc_bottom, 1);
    } else if (vc->vc_y < vc->vc_rows - 1) {
        vc->vc_y++;
        vc->vc_pos += vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
    notify_write(vc, '\n');
}

void ri(struct vc_data *vc)
{
    if (vc->vc_y == vc->vc_top) {
        scrdown(vc, vc->vc_top, vc->vc_bottom, 1);
    } else if (vc->vc_y > 0) {
        vc->vc_y--;
        vc->vc_pos -= vc->vc_size_row;
    }
    vc->vc_need_wrap = 0;
}

void cr(struct vc_data *vc)
{
    vc->vc_pos -= vc->vc_x << 1;
    vc->vc_x = 0;
    vc->vc_need_wrap = 0;
    notify_write(vc, '\r');
}

void bs(struct vc_data *vc)
{
    if (vc->vc_x) {
        vc->vc_pos -= 2;
        vc->vc_x--;
        vc->vc_need_wrap = 0;
        notify_write(vc, '\b');
    }
}

void insert_char(struct vc_data *vc, unsigned int nr)
{
    u16 *p = (u16 *)vc->vc_pos;
    unsigned int count = vc->vc_cols - vc->vc_x;

    if (nr > count)
        nr = count;
    memmove(p + nr, p, (count - nr) * 2);
    scr_memsetw(p, vc->vc_video_erase_char, nr * 2);
    vc->vc_need_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->vc_pos, count);
}

void delete_char(struct vc_data *vc, unsigned int nr)
{
    u16 *p = (u16 *)vc->vc_pos;
    unsigned int count = vc->vc_cols - vc->vc_x;

    if (nr > count)
        nr = count;
    memmove(p, p + nr, (count - nr) * 2);
    scr_memsetw(p + count - nr, vc->vc_video_erase_char, nr * 2);
    vc->vc_need_wrap = 0;
    if (con_should_update(vc))
        do_update_region(vc, vc->vc_pos, count);
}

void update_attr(struct vc_data *vc)
{
    vc->vc_attr = build_attr(vc, vc->vc_color, vc->vc_intensity, vc->vc_blink, vc->vc_underline,
                             vc->vc_reverse ^ vc->vc_decscnm, vc->vc_italic);
    vc->vc_video_erase_char =
        (build_attr(vc, vc->vc_color, 1, vc->vc_blink, 0, vc->vc_decscnm, 0) << 8) | ' ';
}

void invert_screen(struct vc_data *vc, int offset, int count, int viewed)
{
    WARN_CONSOLE_UNLOCKED();
    count /= 2;
    u16 *p = screenpos(vc, offset, viewed);
    if (vc->vc_sw->con_invert_region) {
        vc->vc_sw->con_invert_region(vc, p, count);
    } else {
        u16 *q = p;
        int cnt = count;
        u16 a;
        if (!vc->vc_can_do_color) {
            while (cnt--) {
                a = scr_readw(q);
                a ^= 0x0800;
                scr_writew(a, q);
                q++;
            }
        } else if (vc->vc_hi_font_mask == 0x100) {
            while (cnt--) {
                a = scr_readw(q);
                a = (a & 0x11ff) | ((a & 0xe000) >> 4) | ((a & 0x0e00) << 4);
                scr_writew(a, q);
                q++;
            }
        } else {
            while (cnt--) {
                a = scr_readw(q);
                a = (a & 0x88ff) | ((a & 0x7000) >> 4) | ((a & 0x0700) << 4);
                scr_writew(a, q);
                q++;
            }
        }
    }
    if (con_should_update(vc))
        do_update_region(vc, (unsigned long)p, count);
}

void complement_pos(struct vc_data *vc, int offset)
{
    static int old_offset = -1;
    static u16 old;
    static u16 oldx, oldy;

    WARN_CONSOLE_UNLOCKED();
    if (old_offset >= 0 && (unsigned int)old_offset < vc->vc_screenbuf_size) {
        scr_writew(old, screenpos(vc, old_offset, 1));
        if (con_should_update(vc))
            vc->vc_sw->con_putc(vc, old, oldy, oldx);
    }
    old_offset = offset;
    if (offset >= 0 && (unsigned int)offset < vc->vc_screenbuf_size) {
        u16 *p = screenpos(vc, offset, 1);
        old = scr_readw(p);
        u16 n = old ^ vc->vc_complement_mask;
        scr_writew(n, p);
        if (con_should_update(vc)) {
            oldx = (offset >> 1) % vc->vc_cols;
            oldy = (offset >> 1) / vc->vc_cols;
            vc->vc_sw->con_putc(vc, n, oldy, oldx);
        }
    }
}

void clear_buffer_attributes(struct vc_data *vc)
{
    u16 *p = (u16 *)vc->vc_origin;
    int count = vc->vc_screenbuf_size / 2;
    int mask = vc->vc_hi_font_mask | 0xff;

    for (; count > 0; count--, p++)
        scr_writew((scr_readw(p) & mask) | (vc->vc_video_erase_char & ~mask), p);
}

// ---- screen accessors for selection and the screen-memory devices

u16 screen_glyph(struct vc_data *vc, int offset)
{
    u16 w = scr_readw(screenpos(vc, offset, 1));
    u16 c = w & 0xff;
    if (w & vc->vc_hi_font_mask)
        c |= 0x100;
    return c;
}

unsigned short *screen_pos(struct vc_data *vc, int w_offset, int viewed)
{
    return screenpos(vc, 2 * w_offset, viewed);
}

void getconsxy(struct vc_data *vc, unsigned char *p)
{
    p[0] = vc->vc_x;
    p[1] = vc->vc_y;
}

void putconsxy(struct vc_data *vc, unsigned char *p)
{
    hide_cursor(vc);
    gotoxy(vc, p[0], p[1]);
    set_cursor(vc);
}

u16 vcs_scr_readw(struct vc_data *vc, const u16 *org)
{
    if ((unsigned long)org == vc->vc_pos && softcursor_original != -1)
        return softcursor_original;
    return scr_readw(org);
}

void vcs_scr_writew(struct vc_data *vc, u16 val, u16 *org)
{
    scr_writew(val, org);
    if ((unsigned long)org == vc->vc_pos) {
        softcursor_original = -1;
        add_softcursor(vc);
    }
}

void vcs_scr_updated(struct vc_data *vc) { notify_update(vc); }

// ---- mouse reports and answers to the terminal

void respond_string(const char *p, struct tty_port *port)
{
    while (*p) {
        tty_insert_flip_char(port, *p, 0);
        p++;
    }
    tty_flip_buffer_push(port);
}

void mouse_report(struct tty_struct *tty, int butt, int mrx, int mry)
{
    char buf[8];
    buf[0] = '\033';
    buf[1] = '[';
    buf[2] = 'M';
    buf[3] = (char)(' ' + butt);
    buf[4] = (char)('!' + mrx);
    buf[5] = (char)('!' + mry);
    buf[6] = 0;
    respond_string(buf, tty->port);
}

int mouse_reporting(void)
{
    struct vc_data *vc = vc_cons[fg_console].d;
    return vc ? vc->vc_report_mouse : 0;
}

// ---- palette

void set_palette(struct vc_data *vc)
{
    WARN_CONSOLE_UNLOCKED();
    if (con_is_visible(vc) && vc->vc_mode != KD_GRAPHICS && vc->vc_sw->con_set_palette)
        vc->vc_sw->con_set_palette(vc, color_table);
}

void reset_palette(struct vc_data *vc)
{
    int j, k;
    for (j = k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    set_palette(vc);
}

int con_set_cmap(unsigned char __user *arg)
{
    unsigned char colormap[3 * 16];

    if (copy_from_user(colormap, arg, sizeof(colormap)))
        return -EFAULT;
    console_lock();
    for (int i = 0, k = 0; i < 16; i++) {
        default_red[i] = colormap[k++];
        default_grn[i] = colormap[k++];
        default_blu[i] = colormap[k++];
    }
    for (int i = 0; i < MAX_NR_CONSOLES; i++) {
        if (!vc_cons_allocated(i))
            continue;
        struct vc_data *vc = vc_cons[i].d;
        for (int j = 0, k = 0; j < 16; j++) {
            vc->vc_palette[k++] = default_red[j];
            vc->vc_palette[k++] = default_grn[j];
            vc->vc_palette[k++] = default_blu[j];
        }
        set_palette(vc);
    }
    console_unlock();
    return 0;
}

int con_get_cmap(unsigned char __user *arg)
{
    unsigned char colormap[3 * 16];

    console_lock();
    for (int i = 0, k = 0; i < 16; i++) {
        colormap[k++] = default_red[i];
        colormap[k++] = default_grn[i];
        colormap[k++] = default_blu[i];
    }
    console_unlock();
    if (copy_to_user(arg, colormap, sizeof(colormap)))
        return -EFAULT;
    return 0;
}

// ---- allocation

void visual_init(struct vc_data *vc, int num, int init)
{
    vc->vc_sw = con_driver_map[num] ? con_driver_map[num] : conswitchp;
    vc->vc_num = num;
    vc->vc_display_fg = &master_display_fg;
    // A console re-bound to another driver keeps its Unicode map; only a
    // new record starts without one (dropping it here would lose the
    // map's reference).
    if (init)
        vc->vc_uni_pagedir = nullptr;
    vc->vc_uni_pagedir_loc = &vc->vc_uni_pagedir;
    vc->vc_hi_font_mask = 0;
    vc->vc_complement_mask = 0;
    vc->vc_can_do_color = 0;
    vc->vc_panic_force_write = false;
    vc->vc_sw->con_init(vc, init);
    if (!vc->vc_complement_mask)
        vc->vc_complement_mask = vc->vc_can_do_color ? 0x7700 : 0x0800;
    vc->vc_s_complement_mask = vc->vc_complement_mask;
    vc->vc_size_row = vc->vc_cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;
}

void vc_init(struct vc_data *vc, unsigned int rows, unsigned int cols, int do_clear)
{
    vc->vc_cols = cols;
    vc->vc_rows = rows;
    vc->vc_size_row = cols << 1;
    vc->vc_screenbuf_size = vc->vc_rows * vc->vc_size_row;

    set_origin(vc);
    vc->vc_pos = vc->vc_origin;
    reset_vc(vc);
    for (int j = 0, k = 0; j < 16; j++) {
        vc->vc_palette[k++] = default_red[j];
        vc->vc_palette[k++] = default_grn[j];
        vc->vc_palette[k++] = default_blu[j];
    }
    vc->vc_def_color = default_color;
    vc->vc_ulcolor = default_underline_color;
    vc->vc_itcolor = default_italic_color;
    vc->vc_halfcolor = 0x08;
    init_waitqueue_head(&vc->paste_wait);
    reset_terminal(vc, do_clear);
}

bool vc_cons_allocated(unsigned int i)
{
    return i < MAX_NR_CONSOLES && vc_cons[i].d;
}

int vc_allocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();

    if (currcons >= MAX_NR_CONSOLES)
        return -ENXIO;
    if (vc_cons[currcons].d)
        return 0;
    // Without any display driver (not even the dummy one) there is
    // nothing a console could be drawn with.
    if (!con_driver_map[currcons] && !conswitchp)
        return -ENODEV;

    struct vc_data *vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_KERNEL_CTX);
    if (!vc)
        return -ENOMEM;
    vc_cons[currcons].d = vc;
    tty_port_init(&vc->port);
    INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);

    visual_init(vc, currcons, 1);
    if (!*vc->vc_uni_pagedir_loc)
        con_set_default_unimap(vc);

    vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_KERNEL_CTX);
    if (!vc->vc_screenbuf) {
        con_free_unimap(vc);
        vc->vc_sw->con_deinit(vc);
        tty_port_destroy(&vc->port);
        vc_cons[currcons].d = nullptr;
        kfree(vc);
        return -ENOMEM;
    }

    // The cursor shows unless the parameter said otherwise.
    if (global_cursor_default == -1)
        global_cursor_default = 1;

    vc_init(vc, vc->vc_rows, vc->vc_cols, 1);
    vcs_make_sysfs(currcons);
    vt_notify(VT_ALLOCATE, vc, 0);
    return 0;
}

struct vc_data *vc_deallocate(unsigned int currcons)
{
    WARN_CONSOLE_UNLOCKED();

    if (!vc_cons_allocated(currcons))
        return nullptr;
    struct vc_data *vc = vc_cons[currcons].d;
    vt_notify(VT_DEALLOCATE, vc, 0);
    // The selection names this record: it must not outlive it.
    if (vc == sel_cons)
        clear_selection();
    vcs_remove_sysfs(currcons);
    vc->vc_sw->con_deinit(vc);
    put_pid(vc->vt_pid);
    vc->vt_pid = nullptr;
    con_free_unimap(vc);
    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = nullptr;
    vc_cons[currcons].d = nullptr;
    return vc;
}

// ---- the foreground switch and redraw

void redraw_screen(struct vc_data *vc, int is_switch)
{
    int redraw = 0;

    WARN_CONSOLE_UNLOCKED();
    if (!vc)
        return;

    if (is_switch) {
        struct vc_data *old_vc = vc_cons[fg_console].d;
        if (old_vc == vc)
            return;
        if (!con_is_visible(vc))
            redraw = 1;
        *vc->vc_display_fg = vc;
        fg_console = vc->vc_num;
        if (old_vc) {
            hide_cursor(old_vc);
            if (!con_is_visible(old_vc)) {
                save_screen(old_vc);
                set_origin(old_vc);
            }
        }
        if (tty0dev)
            sysfs_notify(&tty0dev->kobj, nullptr, "active");
    } else {
        hide_cursor(vc);
        redraw = 1;
    }

    if (redraw) {
        int old_was_color = vc->vc_can_do_color;
        set_origin(vc);
        int update = vc->vc_sw->con_switch(vc);
        set_palette(vc);
        // The driver changed between colour and mono: the cells' attribute
        // bytes mean something else now.
        if (old_was_color != vc->vc_can_do_color) {
            update_attr(vc);
            clear_buffer_attributes(vc);
        }
        if (update && (vc->vc_mode != KD_GRAPHICS || vt_force_oops_output(vc)))
            do_update_region(vc, vc->vc_origin, vc->vc_screenbuf_size / 2);
    }
    set_cursor(vc);
    if (is_switch) {
        kbd_schedule_leds();
        compute_shiftstate();
        notify_update(vc);
    }
}

// ---- resize

int vc_do_resize(struct tty_struct *tty, struct vc_data *vc, unsigned int cols, unsigned int lines)
{
    WARN_CONSOLE_UNLOCKED();

    if (!vc)
        return -ENXIO;

    unsigned int user = vc->vc_resize_user;
    vc->vc_resize_user = 0;

    if (cols > VC_RESIZE_MAXCOL || lines > VC_RESIZE_MAXROW)
        return -EINVAL;

    unsigned int new_cols = cols ? cols : vc->vc_cols;
    unsigned int new_rows = lines ? lines : vc->vc_rows;
    unsigned int new_row_size = new_cols << 1;
    unsigned int new_screen_size = new_row_size * new_rows;

    if (new_cols == vc->vc_cols && new_rows == vc->vc_rows)
        return 0;

    unsigned short *newscreen = (unsigned short *)kzalloc(new_screen_size, GFP_USER_CTX);
    if (!newscreen)
        return -ENOMEM;

    // The selection keeps offsets into the current buffer; once the size
    // changes they would reach past a smaller one.
    if (vc == sel_cons)
        clear_selection();

    unsigned int old_rows = vc->vc_rows;
    unsigned int old_row_size = vc->vc_size_row;

    int err = resize_screen(vc, new_cols, new_rows, user);
    if (err) {
        kfree(newscreen);
        return err;
    }

    vc->vc_rows = new_rows;
    vc->vc_cols = new_cols;
    vc->vc_size_row = new_row_size;
    vc->vc_screenbuf_size = new_screen_size;

    unsigned int rlth = old_row_size < new_row_size ? old_row_size : new_row_size;
    unsigned int rrem = new_row_size - rlth;
    unsigned long old_origin = vc->vc_origin;
    unsigned long new_origin = (unsigned long)newscreen;
    unsigned long new_scr_end = new_origin + new_screen_size;

    // Keep the rows around the cursor when it would fall off the bottom.
    if (vc->vc_y > new_rows) {
        unsigned int first_copied_row;
        if (old_rows - vc->vc_y < new_rows)
            first_copied_row = old_rows - new_rows;
        else
            first_copied_row = vc->vc_y - new_rows / 2;
        old_origin += first_copied_row * old_row_size;
    }
    unsigned long end = old_origin + old_row_size * (old_rows < new_rows ? old_rows : new_rows);

    while (old_origin < end) {
        memcpy((void *)new_origin, (const void *)old_origin, rlth);
        if (rrem)
            scr_memsetw((u16 *)(new_origin + rlth), vc->vc_video_erase_char, rrem);
        old_origin += old_row_size;
        new_origin += new_row_size;
    }
    if (new_scr_end > new_origin)
        scr_memsetw((u16 *)new_origin, vc->vc_video_erase_char, new_scr_end - new_origin);

    kfree(vc->vc_screenbuf);
    vc->vc_screenbuf = newscreen;
    vc->vc_screenbuf_size = new_screen_size;
    set_origin(vc);

    vc->vc_top = 0;
    vc->vc_bottom = vc->vc_rows;
    gotoxy(vc, vc->vc_x, vc->vc_y);
    save_cur(vc);

    if (tty) {
        struct winsize ws;
        memset(&ws, 0, sizeof(ws));
        ws.ws_row = vc->vc_rows;
        ws.ws_col = vc->vc_cols;
        ws.ws_ypixel = vc->vc_scan_lines;
        tty_do_resize(tty, &ws);
    }

    if (con_is_visible(vc))
        redraw_screen(vc, 0);
    vt_event_post(VT_EVENT_RESIZE, vc->vc_num, vc->vc_num);
    return 0;
}

int vc_resize(struct vc_data *vc, unsigned int cols, unsigned int rows)
{
    return vc_do_resize(vc->port.tty, vc, cols, rows);
}

int vt_resize(struct tty_struct *tty, struct winsize *ws)
{
    struct vc_data *vc = (struct vc_data *)tty->driver_data;
    console_lock();
    int ret = vc_do_resize(tty, vc, ws->ws_col, ws->ws_row);
    console_unlock();
    return ret;
}

// ---- switching and scroll-back requests (any context)

int set_console(int nr)
{
    struct vc_data *vc = vc_cons[fg_console].d;

    if (!vc_cons_allocated(nr) || vt_dont_switch ||
        (vc && vc->vt_mode.mode == VT_AUTO && vc->vc_mode == KD_GRAPHICS))
        return -EINVAL;
    want_console = nr;
    schedule_console_callback();
    return 0;
}

void scrollback(struct vc_data *vc, int lines)
{
    if (!lines)
        lines = vc->vc_rows / 2;
    __atomic_fetch_sub(&scrollback_delta, lines, __ATOMIC_SEQ_CST);
    schedule_console_callback();
}

void scrollfront(struct vc_data *vc, int lines)
{
    if (!lines)
        lines = vc->vc_rows / 2;
    __atomic_fetch_add(&scrollback_delta, lines, __ATOMIC_SEQ_CST);
    schedule_console_callback();
}

// ---- start-up

int con_init(void)
{
    const char *display_desc = nullptr;
    struct vc_data *vc;
    unsigned int currcons = 0;

    console_lock();
    if (conswitchp)
        display_desc = conswitchp->con_startup();
    if (!display_desc) {
        fg_console = 0;
        console_unlock();
        return 0;
    }

    vt_register_startup_con_driver(conswitchp, display_desc, 0, MAX_NR_CONSOLES - 1);
    for (int i = 0; i < MAX_NR_CONSOLES; i++)
        con_driver_map[i] = conswitchp;

    vt_arm_blank_timer();

    vc = (struct vc_data *)kzalloc(sizeof(struct vc_data), GFP_NOWAIT_CTX);
    if (!vc) {
        console_unlock();
        return -ENOMEM;
    }
    vc_cons[currcons].d = vc;
    INIT_WORK(&vc_cons[currcons].SAK_work, vc_SAK);
    tty_port_init(&vc->port);
    visual_init(vc, currcons, 1);
    vc->vc_screenbuf = (unsigned short *)kzalloc(vc->vc_screenbuf_size, GFP_NOWAIT_CTX);
    if (!vc->vc_screenbuf) {
        vc_cons[currcons].d = nullptr;
        kfree(vc);
        console_unlock();
        return -ENOMEM;
    }
    // A driver that can save the screen keeps what the firmware showed.
    vc_init(vc, vc->vc_rows, vc->vc_cols, !vc->vc_sw->con_save_screen);

    master_display_fg = vc;
    fg_console = currcons;
    set_origin(vc);
    save_screen(vc);
    gotoxy(vc, vc->vc_x, vc->vc_y);
    // Erase from the cursor to the end of the screen.
    scr_memsetw((u16 *)vc->vc_pos, vc->vc_video_erase_char, vc->vc_scr_end - vc->vc_pos);
    if (con_should_update(vc))
        do_update_region(vc, vc->vc_pos, (vc->vc_scr_end - vc->vc_pos) / 2);
    redraw_screen(vc, 0);
    pr_info("Console: %s %s %dx%d\n", vc->vc_can_do_color ? "colour" : "mono", display_desc,
            vc->vc_cols, vc->vc_rows);
    printable = 1;
    console_unlock();

    register_console(&vt_console_driver);
    return 0;
}

int vty_init(const struct file_operations *console_fops)
{
    cdev_init(&vc0_cdev, console_fops);
    if (cdev_add(&vc0_cdev, MKDEV(4, 0), 1) ||
        register_chrdev_region(MKDEV(4, 0), 1, "/dev/vc/0") < 0)
        panic("Couldn't register /dev/tty0 driver\n");
    tty0dev = device_create(tty_class, nullptr, MKDEV(4, 0), nullptr, "tty0");
    if (IS_ERR(tty0dev))
        tty0dev = nullptr;
    else
        WARN_ON(device_create_file(tty0dev, &dev_attr_tty0_active) < 0);

    vcs_init();

    console_driver = tty_alloc_driver(MAX_NR_CONSOLES, TTY_DRIVER_REAL_RAW | TTY_DRIVER_RESET_TERMIOS);
    if (IS_ERR(console_driver))
        panic("Couldn't allocate console driver\n");
    console_driver->name = "tty";
    console_driver->name_base = 1;
    console_driver->major = 4;
    console_driver->minor_start = 1;
    console_driver->type = TTY_DRIVER_TYPE_CONSOLE;
    console_driver->init_termios = tty_std_termios;
    if (default_utf8)
        console_driver->init_termios.c_iflag |= IUTF8;
    tty_set_operations(console_driver, &con_ops);
    if (tty_register_driver(console_driver))
        panic("Couldn't register console driver\n");
    kbd_init();
    console_map_init();
    return 0;
}

} // extern "C"

console_initcall(con_init);
