// The frame-buffer console on test frame buffers: takeover at
// registration and release at unregistration, console maps asked through
// the core's map events, the console's answers to the other events, the
// refusal of a mode or font that leaves no glyph on the screen, the
// "fbcon" class device's files, the font operation's round trip and
// sharing, the software scrollback of the foreground console and the boot
// option's items.
//
// Each case works whether or not a boot frame buffer is registered (fb0
// of the firmware): it maps the consoles it uses to its own test frame
// buffers and puts every console back where it found it.
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fb.h>
#include <tovix/fbcon.h>
#include <tovix/font.h>
#include <tovix/ktest.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/kd.h>

#include "../../../drivers/video/console/fbcon_private.h"
#include "../fs/sysfs_mount.h"
#include "fbcon_glyphs.h"
#include "tfb.h"

namespace {

// ---- test frame buffers

// Keeps an fb_info alive after its unregistration, so its recorded calls
// can still be read.
struct held_ref {
    struct fb_info *info;
    explicit held_ref(struct fb_info *i) : info(i) { atomic_inc(&info->count); }
    ~held_ref()
    {
        if (atomic_dec_and_test(&info->count))
            info->fbops->fb_destroy(info);
    }
};

struct fb_info *make_tfb(ktest *t, u32 xres, u32 yres, u32 bpp, u32 flags = 0, u32 tilemax = 0)
{
    struct tfb_options o;
    o.xres = xres;
    o.yres = yres;
    o.bits_per_pixel = bpp;
    o.flags = flags;
    o.tilemax = tilemax;
    o.id = "fbcon-test";
    struct fb_info *info = tfb_create(&o);
    if (IS_ERR(info)) {
        ktest_fail(t, __FILE__, __LINE__, "tfb_create %ux%ux%u: %ld", xres, yres, bpp, PTR_ERR(info));
        return nullptr;
    }
    return info;
}

// An event as the core's ioctls send it: under console_lock and the
// frame buffer's lock.
int send_event(struct fb_info *info, unsigned long event, void *data)
{
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    struct fb_event ev = {info, data};
    int ret = fb_notifier_call_chain(event, &ev);
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

// FBIO_SET_CON_MAP's event; console counted from 1.
int map_console(unsigned console, struct fb_info *info)
{
    struct fb_con2fbmap m = {console, static_cast<u32>(info->node)};
    return send_event(info, FB_EV_SET_CONSOLE_MAP, &m);
}

// FBIO_GET_CON_MAP's event.
int mapped_fb(unsigned console, struct fb_info *any)
{
    struct fb_con2fbmap m = {console, 0xFFFFFFFFu};
    send_event(any, FB_EV_GET_CONSOLE_MAP, &m);
    return static_cast<int>(m.framebuffer);
}

// FBIO_SET_VAR as the core's ioctl runs it.
int user_set_var(struct fb_info *info, struct fb_var_screeninfo *var)
{
    console_lock();
    if (!lock_fb_info(info)) {
        console_unlock();
        return -ENODEV;
    }
    info->flags |= FBF_USER_EVENT;
    int ret = fb_set_var(info, var);
    info->flags &= ~FBF_USER_EVENT;
    unlock_fb_info(info);
    console_unlock();
    return ret;
}

struct vc_data *console(int n)
{
    console_lock();
    struct vc_data *vc = vc_cons[n].d;
    console_unlock();
    return vc;
}

// A built-in font by name (null: the default for the screen) through the
// font operation.
int default_font(struct vc_data *vc, const char *name)
{
    char buf[16];
    struct console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
    if (name) {
        strlcpy(buf, name, sizeof(buf));
        op.data = reinterpret_cast<unsigned char *>(buf);
    }
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = con_font_op(vc, &op);
    set_fs(old);
    return ret;
}

// Remembers where consoles 0 and 1 were mapped and their fonts, makes
// console 1 exist, and puts both back at the end (font and map, then
// console 1 goes if this case made it).  place() brings them onto a test
// frame buffer with the 8x16 font, whatever earlier suites left.
struct console_pair {
    int old_map[2];
    const char *old_font[2] = {nullptr, nullptr};
    int placed = 0;
    bool made_second = false;
    console_pair()
    {
        console_lock();
        if (!vc_cons_allocated(1)) {
            made_second = vc_allocate(1) == 0;
        }
        old_map[0] = con2fb_map[0];
        old_map[1] = con2fb_map[1];
        console_unlock();
    }
    bool place(ktest *t, struct fb_info *info, int count);
    ~console_pair()
    {
        for (int i = 0; i < placed; i++)
            if (old_font[i])
                default_font(console(i), old_font[i]);
        for (int i = 0; i < 2; i++) {
            console_lock();
            int now = con2fb_map[i];
            struct fb_info *back = old_map[i] >= 0 ? registered_fb[old_map[i]] : nullptr;
            console_unlock();
            if (back && now != old_map[i])
                map_console(static_cast<unsigned>(i + 1), back);
        }
        if (made_second) {
            console_lock();
            struct vc_data *vc = vc_deallocate(1);
            console_unlock();
            if (vc) {
                tty_port_destroy(&vc->port);
                kfree(vc);
            }
        }
    }
};

// Brings console n onto info (through the map event) and checks it.
bool on_fb(ktest *t, int n, struct fb_info *info)
{
    int ret = map_console(static_cast<unsigned>(n + 1), info);
    console_lock();
    bool ok = con2fb_map[n] == info->node;
    console_unlock();
    if (ret || !ok)
        ktest_fail(t, __FILE__, __LINE__, "console %d onto fb%d: %d, map %d", n, info->node, ret,
                   con2fb_map[n]);
    return !ret && ok;
}

bool console_pair::place(ktest *t, struct fb_info *info, int count)
{
    for (int i = 0; i < count; i++) {
        struct vc_data *vc = console(i);
        console_lock();
        old_font[i] = vc && vc->vc_font.height == 8 ? "VGA8x8" : "VGA8x16";
        console_unlock();
        if (!on_fb(t, i, info))
            return false;
        placed = i + 1;
        int ret = default_font(vc, "VGA8x16");
        if (ret) {
            ktest_fail(t, __FILE__, __LINE__, "8x16 font on console %d: %d", i, ret);
            return false;
        }
    }
    return true;
}

void expect_size(ktest *t, int line, int n, unsigned cols, unsigned rows)
{
    struct vc_data *vc = console(n);
    if (!vc || vc->vc_cols != cols || vc->vc_rows != rows)
        ktest_fail(t, __FILE__, line, "console %d is %ux%u, expected %ux%u", n, vc ? vc->vc_cols : 0,
                   vc ? vc->vc_rows : 0, cols, rows);
}

// ---- cases

void registration_takes_over_and_release_gives_back(ktest *t)
{
    console_lock();
    int before = num_registered_fb;
    const struct consw *was = con_driver_map[0];
    console_unlock();

    ktest_capture_begin();
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    const char *log = ktest_capture_end();
    if (!a)
        return;
    held_ref keep_a(a);
    if (before == 0) {
        // The first frame buffer takes every console over, at the size its
        // font gives (a console keeps the font it had, else the default).
        struct vc_data *vc = console(0);
        unsigned w = vc->vc_font.width, h = vc->vc_font.height;
        char want[64];
        snprintf(want, sizeof(want), "Console: switching to colour frame buffer device %ux%u\n",
                 640 / w, 480 / h);
        KT_EXPECT(t, strstr(log, want) != nullptr);
        console_lock();
        KT_EXPECT(t, con_is_bound(&fb_con));
        KT_EXPECT_EQ(t, con2fb_map[0], a->node);
        KT_EXPECT_EQ(t, con2fb_map[MAX_NR_CONSOLES - 1], a->node);
        KT_EXPECT_EQ(t, info_idx, a->node);
        console_unlock();
        KT_EXPECT(t, a->fbcon_par != nullptr);
        KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_OPEN), 1);
        expect_size(t, __LINE__, 0, 640 / w, 480 / h);
    } else {
        // Another frame buffer the boot map does not name changes nothing.
        console_lock();
        KT_EXPECT(t, con_driver_map[0] == was);
        KT_EXPECT(t, con2fb_map[0] != a->node);
        console_unlock();
        KT_EXPECT(t, a->fbcon_par == nullptr);
    }

    // A second one changes nothing either, until a console is mapped.
    struct fb_info *b = make_tfb(t, 320, 200, 16);
    if (b) {
        KT_EXPECT(t, b->fbcon_par == nullptr);
        KT_EXPECT_EQ(t, tfb_count(b, TFB_OP_OPEN), 0);
        tfb_destroy(b);
    }

    tfb_destroy(a);
    console_lock();
    for (int i = first_fb_vc; i <= last_fb_vc; i++)
        if (con2fb_map[i] == a->node && registered_fb[a->node] != a)
            ktest_fail(t, __FILE__, __LINE__, "console %d still maps to the gone fb%d", i, a->node);
    if (before == 0) {
        // The last frame buffer gone: the consoles are back with the driver
        // they had, the frame buffer closed by the console.
        KT_EXPECT(t, !con_is_bound(&fb_con));
        KT_EXPECT(t, con_driver_map[0] == was);
        KT_EXPECT_EQ(t, info_idx, -1);
    }
    console_unlock();
    KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_RELEASE), tfb_count(a, TFB_OP_OPEN));
    KT_EXPECT(t, a->fbcon_par == nullptr);
}

void console_maps_follow_requests_and_unregistration(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep_a(a);
    struct fb_info *b = make_tfb(t, 320, 200, 16);
    if (!b) {
        tfb_destroy(a);
        return;
    }
    held_ref keep_b(b);
    // Where console 0 was (fb0 of the firmware when there is one), and its
    // size there: it must come back to both.
    console_lock();
    int home = con2fb_map[0];
    struct vc_data *vc0 = vc_cons[0].d;
    unsigned home_cols = vc0->vc_cols, home_rows = vc0->vc_rows;
    console_unlock();
    {
        console_pair pair;
        if (!pair.place(t, a, 2))
            goto out;
        KT_EXPECT_EQ(t, mapped_fb(1, a), a->node);
        expect_size(t, __LINE__, 0, 80, 30);
        expect_size(t, __LINE__, 1, 80, 30);

        struct {
            unsigned console;
            struct fb_info *fb;
            int result;
            int map0, map1; // node the two consoles map to afterwards
            unsigned b_opens, b_releases;
        } steps[] = {
            // tty2 to b: b is opened for the console; tty1 stays on a.
            {2, b, 0, a->node, b->node, 1, 0},
            // Asking the same again does nothing.
            {2, b, 0, a->node, b->node, 1, 0},
            // tty1 joins: b is not opened twice.
            {1, b, 0, b->node, b->node, 1, 0},
            // Both back to a: b is released with its last console.
            {1, a, 0, a->node, b->node, 1, 0},
            {2, a, 0, a->node, a->node, 1, 1},
        };
        for (auto &s : steps) {
            KT_EXPECT_EQ(t, map_console(s.console, s.fb), s.result);
            console_lock();
            KT_EXPECT_EQ(t, con2fb_map[0], s.map0);
            KT_EXPECT_EQ(t, con2fb_map[1], s.map1);
            console_unlock();
            KT_EXPECT_EQ(t, mapped_fb(s.console, a), s.fb->node);
            KT_EXPECT_EQ(t, tfb_count(b, TFB_OP_OPEN), s.b_opens);
            KT_EXPECT_EQ(t, tfb_count(b, TFB_OP_RELEASE), s.b_releases);
            KT_EXPECT_EQ(t, b->fbcon_par != nullptr, s.b_opens > s.b_releases);
        }
        // A console on b takes b's size; back on a it takes a's again.
        KT_EXPECT_EQ(t, map_console(1, b), 0);
        expect_size(t, __LINE__, 0, 40, 12);
        KT_EXPECT_EQ(t, map_console(1, a), 0);
        expect_size(t, __LINE__, 0, 80, 30);

        // An empty slot is refused and changes nothing.
        console_lock();
        int empty = -1;
        for (int i = FB_MAX - 1; i >= 0 && empty < 0; i--)
            if (!registered_fb[i])
                empty = i;
        int r = empty >= 0 ? set_con2fb_map(0, empty, 1) : -EINVAL;
        KT_EXPECT_EQ(t, r, -EINVAL);
        KT_EXPECT_EQ(t, con2fb_map[0], a->node);
        console_unlock();

        // Unregistering a frame buffer moves its consoles to one in use.
        KT_EXPECT_EQ(t, map_console(2, b), 0);
        tfb_destroy(b);
        b = nullptr;
        console_lock();
        KT_EXPECT_EQ(t, con2fb_map[1], a->node);
        console_unlock();
        KT_EXPECT_EQ(t, tfb_count(keep_b.info, TFB_OP_RELEASE), tfb_count(keep_b.info, TFB_OP_OPEN));
        KT_EXPECT(t, keep_b.info->fbcon_par == nullptr);
        expect_size(t, __LINE__, 1, 80, 30);
    }
    if (home >= 0 && home != a->node) {
        console_lock();
        KT_EXPECT_EQ(t, con2fb_map[0], home);
        console_unlock();
        expect_size(t, __LINE__, 0, home_cols, home_rows);
    }
out:
    if (b)
        tfb_destroy(b);
    tfb_destroy(a);
}

void events_get_the_consoles_answers(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 16);
    if (!a)
        return;
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 2))
            goto out;

        // The mode a console uses cannot be deleted; another one can.
        {
            console_lock();
            const struct fb_videomode *cur = fb_display[0].mode;
            console_unlock();
            KT_EXPECT(t, cur != nullptr);
            if (cur) {
                struct fb_videomode in_use = *cur;
                struct fb_videomode other = *cur;
                other.xres = 123;
                KT_EXPECT_EQ(t, send_event(a, FB_EV_MODE_DELETE, &in_use), 1);
                KT_EXPECT_EQ(t, send_event(a, FB_EV_MODE_DELETE, &other), 0);
            }
        }

        // Glyph needs: with flags every console on it, without only the
        // foreground one.  Console 1 gets the 8x8 font first.
        {
            struct console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
            mm_segment_t old = get_fs();
            set_fs(KERNEL_DS);
            char name[] = "VGA8x8";
            op.data = reinterpret_cast<unsigned char *>(name);
            KT_EXPECT_EQ(t, con_font_op(console(1), &op), 0);
            set_fs(old);
            struct {
                u32 flags;
                u32 x, y, len;
            } cases[] = {
                {1, 1u << 7, (1u << 15) | (1u << 7), 256},
                {0, 1u << 7, 1u << 15, 256},
            };
            for (auto &c : cases) {
                struct fb_blit_caps caps = {c.flags ? 0u : 0xffu, c.flags ? 0u : 0xffu, 0, c.flags};
                send_event(a, FB_EV_GET_REQ, &caps);
                KT_EXPECT_EQ(t, caps.x, c.x);
                KT_EXPECT_EQ(t, caps.y, c.y);
                KT_EXPECT_EQ(t, caps.len, c.len);
            }
        }

        // A blank the frame buffer announces is the console's state, and
        // the driver is not asked again for it.
        {
            struct fbcon_ops *ops = fbcon_ops_of(a);
            console_lock();
            unsigned blanks = tfb_count(a, TFB_OP_BLANK);
            int ret = fb_blank(a, FB_BLANK_NORMAL);
            KT_EXPECT_EQ(t, ret, 0);
            KT_EXPECT_EQ(t, ops->blank_state, FB_BLANK_NORMAL);
            KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_BLANK), blanks + 1);
            fb_blank(a, FB_BLANK_UNBLANK);
            KT_EXPECT_EQ(t, ops->blank_state, FB_BLANK_UNBLANK);
            do_unblank_screen(0);
            console_unlock();
        }

        // Suspend and resume: the cursor goes, the screen comes back.
        console_lock();
        lock_fb_info(a);
        fb_set_suspend(a, 1);
        fb_set_suspend(a, 0);
        unlock_fb_info(a);
        console_unlock();
        KT_EXPECT(t, a->fbcon_par != nullptr);

        // The default font back on console 1.
        struct console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
        KT_EXPECT_EQ(t, con_font_op(console(1), &op), 0);
    }
out:
    tfb_destroy(a);
}

// A new mode list that no longer holds the console's mode: the console
// moves to the nearest mode of the new list.
void new_mode_list_moves_the_console_to_the_nearest_mode(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 1))
            goto out;
        struct fb_videomode small = {}, near = {};
        small.xres = 320;
        small.yres = 240;
        near.xres = 600;
        near.yres = 400;
        // The new modes first, then the one in use goes (as a list that
        // drops it frees its node).
        console_lock();
        lock_fb_info(a);
        fb_add_videomode(&small, &a->modelist);
        fb_add_videomode(&near, &a->modelist);
        struct fb_videomode cur;
        fb_var_to_videomode(&cur, &a->var);
        fb_delete_videomode(&cur, &a->modelist);
        int r = fb_new_modelist(a);
        unlock_fb_info(a);
        KT_EXPECT_EQ(t, r, 0);
        KT_EXPECT_EQ(t, a->var.xres, 600);
        KT_EXPECT_EQ(t, a->var.yres, 400);
        const struct fb_videomode *m = fb_display[0].mode;
        KT_EXPECT(t, m && m->xres == 600 && m->yres == 400);
        console_unlock();
        expect_size(t, __LINE__, 0, 75, 25);
    }
out:
    tfb_destroy(a);
}

// A user mode request that leaves a mapped console without one whole glyph
// is refused before anything changes; the screen's columns and rows are
// swapped by a rotated console.
void user_mode_below_a_glyph_is_refused(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 2))
            goto out;
        // A mode change the console follows.
        {
            struct fb_var_screeninfo var = a->var;
            var.xres = var.xres_virtual = 320;
            var.yres = var.yres_virtual = 240;
            KT_EXPECT_EQ(t, user_set_var(a, &var), 0);
            expect_size(t, __LINE__, 0, 40, 15);
        }
        struct {
            int rotate;
            u32 xres, yres;
            u32 activate;
            int result;
        } cases[] = {
            {0, 4, 240, 0, -EINVAL},             // narrower than the 8-pixel glyph
            {0, 320, 8, 0, -EINVAL},             // lower than the 16-pixel glyph
            {0, 4, 240, FB_ACT_TEST, -EINVAL},   // a test request gets the same answer
            {0, 8, 16, FB_ACT_TEST, 0},          // one glyph fits
            {1, 320, 4, 0, -EINVAL},             // turned: columns come from yres
            {1, 12, 240, 0, -EINVAL},            // turned: rows from xres (16 high)
            {1, 16, 16, FB_ACT_TEST, 0},         // one glyph either way up
        };
        // Every console mapped to the frame buffer counts: both are turned.
        for (auto &c : cases) {
            console_lock();
            fb_display[0].con_rotate = c.rotate;
            fb_display[1].con_rotate = c.rotate;
            console_unlock();
            struct fb_var_screeninfo before = a->var;
            struct fb_var_screeninfo var = a->var;
            var.xres = var.xres_virtual = c.xres;
            var.yres = var.yres_virtual = c.yres;
            var.activate = c.activate;
            int ret = user_set_var(a, &var);
            if (ret != c.result)
                ktest_fail(t, __FILE__, __LINE__, "rotate %d, %ux%u, activate %u: %d, expected %d", c.rotate,
                           c.xres, c.yres, c.activate, ret, c.result);
            KT_EXPECT_EQ(t, a->var.xres, before.xres);
            KT_EXPECT_EQ(t, a->var.yres, before.yres);
        }
        // A console upright beside a turned one: the var must suit both.
        {
            console_lock();
            fb_display[0].con_rotate = 1;
            fb_display[1].con_rotate = 0;
            console_unlock();
            struct fb_var_screeninfo var = a->var;
            var.xres = var.xres_virtual = 16;
            var.yres = var.yres_virtual = 8;
            var.activate = FB_ACT_TEST;
            KT_EXPECT_EQ(t, user_set_var(a, &var), -EINVAL);
        }
        console_lock();
        fb_display[0].con_rotate = 0;
        fb_display[1].con_rotate = 0;
        console_unlock();
        expect_size(t, __LINE__, 0, 40, 15);

        // A console mapped there but not made yet counts with the font it
        // will be given.
        {
            struct fb_info *c = make_tfb(t, 320, 200, 8);
            if (c) {
                console_lock();
                int old = con2fb_map[41];
                bool exists = vc_cons_allocated(41);
                struct fb_info *back = old >= 0 ? registered_fb[old] : nullptr;
                console_unlock();
                KT_EXPECT(t, !exists && back);
                if (!exists && back) {
                    KT_EXPECT_EQ(t, map_console(42, c), 0);
                    struct fb_var_screeninfo var = c->var;
                    var.xres = var.xres_virtual = 4;
                    var.activate = FB_ACT_TEST;
                    KT_EXPECT_EQ(t, user_set_var(c, &var), -EINVAL);
                    KT_EXPECT_EQ(t, map_console(42, back), 0);
                }
                tfb_destroy(c);
            }
        }

        // Without a console on it the same request is the driver's to judge.
        struct fb_info *lone = make_tfb(t, 64, 32, 8);
        if (lone) {
            struct fb_var_screeninfo var = lone->var;
            var.xres = var.xres_virtual = 4;
            var.activate = FB_ACT_TEST;
            KT_EXPECT_EQ(t, user_set_var(lone, &var), 0);
            tfb_destroy(lone);
        }
    }
out:
    tfb_destroy(a);
}

// The "fbcon" device's files act on the foreground console's frame buffer.
void class_device_files(ktest *t)
{
    sysfs_mount m;
    if (!m.mnt) {
        ktest_fail(t, __FILE__, __LINE__, "no sysfs");
        return;
    }
    umode_t mode = 0;
    char buf[32];
    KT_EXPECT(t, m.read("class/graphics/fbcon/rotate", buf, sizeof(buf), &mode) >= 0);
    KT_EXPECT_EQ(t, mode, 0644);
    KT_EXPECT(t, m.read("class/graphics/fbcon/cursor_blink", buf, sizeof(buf), &mode) >= 0);
    KT_EXPECT_EQ(t, mode, 0644);
    KT_EXPECT(t, m.exists("class/graphics/fbcon/rotate_all"));
    // Without any frame buffer the foreground console has none: -1, or
    // nothing at all once the console let go of every frame buffer.
    console_lock();
    bool none = num_registered_fb == 0;
    int exited = fbcon_has_exited;
    console_unlock();
    if (none) {
        KT_EXPECT(t, m.read("class/graphics/fbcon/cursor_blink", buf, sizeof(buf)) >= 0);
        KT_EXPECT_STREQ(t, buf, exited ? "" : "-1\n");
    }

    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 2))
            goto out;
        struct fbcon_ops *ops = fbcon_ops_of(a);
        struct {
            const char *file, *text;
            int ops_rotate;           // rotation in effect on a
            int rot0, rot1;           // con_rotate of consoles 0 and 1
            unsigned cols0, rows0;    // console 0's size
            const char *rotate_reads; // rotate read back
        } steps[] = {
            {"rotate", "1", 1, 1, 0, 60, 40, "1\n"},
            {"rotate", "3", 3, 3, 0, 60, 40, "3\n"},
            {"rotate", "2", 2, 2, 0, 80, 30, "2\n"},
            {"rotate", "9", 0, 0, 0, 80, 30, "0\n"},       // above 3: upright
            {"rotate_all", "1", 1, 1, 1, 60, 40, "1\n"},
            {"rotate_all", "7", 1, 1, 1, 60, 40, "1\n"},   // ignored
            {"rotate_all", "0", 0, 0, 0, 80, 30, "0\n"},
        };
        for (auto &s : steps) {
            char path[64];
            snprintf(path, sizeof(path), "class/graphics/fbcon/%s", s.file);
            KT_EXPECT_EQ(t, m.write(path, s.text), (ssize_t)strlen(s.text));
            console_lock();
            KT_EXPECT_EQ(t, ops->rotate, s.ops_rotate);
            KT_EXPECT_EQ(t, fb_display[0].con_rotate, s.rot0);
            KT_EXPECT_EQ(t, fb_display[1].con_rotate, s.rot1);
            console_unlock();
            expect_size(t, __LINE__, 0, s.cols0, s.rows0);
            // The font it draws with is turned the same way, glyph by glyph.
            if (s.ops_rotate) {
                console_lock();
                KT_EXPECT_EQ(t, ops->cur_rotate, s.ops_rotate);
                KT_EXPECT(t, ops->fontbuffer != nullptr);
                if (ops->fontbuffer)
                    KT_EXPECT_EQ(t,
                                 fbcon_glyphs::wrong_glyphs(static_cast<const u8 *>(font_vga_8x16.data),
                                                            ops->fontbuffer, 256, 8, 16, s.ops_rotate),
                                 0);
                console_unlock();
            }
            KT_EXPECT(t, m.read("class/graphics/fbcon/rotate", buf, sizeof(buf)) > 0);
            KT_EXPECT_STREQ(t, buf, s.rotate_reads);
        }
        // Console 1 followed rotate_all in the background and back.
        expect_size(t, __LINE__, 1, 80, 30);

        // The blink timer follows the file.
        KT_EXPECT_EQ(t, m.write("class/graphics/fbcon/cursor_blink", "0"), 1);
        KT_EXPECT(t, m.read("class/graphics/fbcon/cursor_blink", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "0\n");
        KT_EXPECT_EQ(t, ops->flags & FBCON_F_BLINK_TIMER, 0);
        KT_EXPECT_EQ(t, m.write("class/graphics/fbcon/cursor_blink", "1"), 1);
        KT_EXPECT(t, m.read("class/graphics/fbcon/cursor_blink", buf, sizeof(buf)) > 0);
        KT_EXPECT_STREQ(t, buf, "1\n");
        KT_EXPECT(t, ops->flags & FBCON_F_BLINK_TIMER);
    }
out:
    tfb_destroy(a);
}

// One font glyph per code: 8 pixels wide, rows numbered.
void fill_font(unsigned char *slots, unsigned charcount, unsigned width, unsigned height)
{
    unsigned pitch = (width + 7) / 8;
    memset(slots, 0, charcount * 32 * pitch);
    for (unsigned g = 0; g < charcount; g++)
        for (unsigned r = 0; r < height; r++)
            for (unsigned b = 0; b < pitch; b++)
                slots[(g * 32 + r) * pitch + b] = static_cast<unsigned char>(g * 7 + r * 13 + b);
}

int font_set(struct vc_data *vc, unsigned char *data, unsigned charcount, unsigned width, unsigned height)
{
    struct console_font_op op = {KD_FONT_OP_SET, 0, width, height, charcount, data};
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int ret = con_font_op(vc, &op);
    set_fs(old);
    return ret;
}

void font_operation_round_trip_sharing_and_refusals(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    struct fb_info *tile = make_tfb(t, 640, 480, 8, TFB_TILEBLIT, 256);
    struct fb_info *tiny = make_tfb(t, 64, 12, 8);
    if (!a || !tile || !tiny)
        goto gone;
    {
        held_ref keep(a);
        console_pair pair;
        const unsigned max = 512 * 32 * 4;
        auto *in = static_cast<unsigned char *>(kmalloc(max, GFP_KERNEL_CTX));
        auto *out = static_cast<unsigned char *>(kmalloc(max, GFP_KERNEL_CTX));
        if (!in || !out || !pair.place(t, a, 2)) {
            kfree(in);
            kfree(out);
            goto gone;
        }
        struct vc_data *vc0 = console(0), *vc1 = console(1);

        // Set, then get: the glyphs come back in their 32-row slots.
        struct {
            unsigned width, height, charcount;
            unsigned cols, rows;
            u16 hi_mask;
        } fonts[] = {
            {8, 16, 256, 80, 30, 0},
            {12, 22, 256, 53, 21, 0},
            {8, 8, 512, 80, 60, 0x100},
            {8, 16, 256, 80, 30, 0},
        };
        for (auto &f : fonts) {
            fill_font(in, f.charcount, f.width, f.height);
            KT_EXPECT_EQ(t, font_set(vc0, in, f.charcount, f.width, f.height), 0);
            expect_size(t, __LINE__, 0, f.cols, f.rows);
            KT_EXPECT_EQ(t, vc0->vc_hi_font_mask, f.hi_mask);
            KT_EXPECT_EQ(t, vc0->vc_complement_mask, f.hi_mask ? 0xEE00 : 0x7700);
            memset(out, 0xCC, max);
            struct console_font_op get = {KD_FONT_OP_GET, 0, 32, 32, 512, out};
            mm_segment_t old = get_fs();
            set_fs(KERNEL_DS);
            KT_EXPECT_EQ(t, con_font_op(vc0, &get), 0);
            set_fs(old);
            KT_EXPECT_EQ(t, get.width, f.width);
            KT_EXPECT_EQ(t, get.height, f.height);
            KT_EXPECT_EQ(t, get.charcount, f.charcount);
            unsigned bytes = f.charcount * 32 * ((f.width + 7) / 8);
            KT_EXPECT(t, memcmp(in, out, bytes) == 0);
        }

        // The same font on a second console is one shared copy.
        fill_font(in, 256, 8, 16);
        KT_EXPECT_EQ(t, font_set(vc1, in, 256, 8, 16), 0);
        console_lock();
        KT_EXPECT(t, fb_display[0].fontdata == fb_display[1].fontdata);
        KT_EXPECT_EQ(t, fb_display[0].userfont, 1);
        if (fb_display[0].userfont)
            KT_EXPECT_EQ(t, fbcon_font_refcount(fb_display[0].fontdata), 2);
        console_unlock();

        // Refusals leave the font in place.
        struct {
            struct fb_info *fb;
            unsigned width, height, charcount;
            int result;
        } bad[] = {
            {a, 8, 16, 300, -EINVAL},     // neither 256 nor 512 glyphs
            {tiny, 8, 16, 256, -EINVAL},  // taller than the screen: no row would fit
            {tile, 8, 16, 512, -EINVAL},  // more glyphs than the tile driver holds
            {tile, 8, 16, 256, 0},
        };
        for (auto &b : bad) {
            KT_EXPECT_EQ(t, map_console(2, b.fb), 0);
            console_lock();
            const u8 *before = fb_display[1].fontdata;
            unsigned cols = vc1->vc_cols, rows = vc1->vc_rows;
            console_unlock();
            fill_font(in, b.charcount > 512 ? 512 : b.charcount, b.width, b.height);
            KT_EXPECT_EQ(t, font_set(vc1, in, b.charcount, b.width, b.height), b.result);
            if (b.result) {
                console_lock();
                KT_EXPECT(t, fb_display[1].fontdata == before);
                KT_EXPECT_EQ(t, vc1->vc_cols, cols);
                KT_EXPECT_EQ(t, vc1->vc_rows, rows);
                console_unlock();
            }
        }
        KT_EXPECT_EQ(t, map_console(2, a), 0);

        // A glyph the driver cannot draw.
        {
            console_lock();
            u32 blit_x = a->pixmap.blit_x;
            a->pixmap.blit_x = 1u << 7;
            console_unlock();
            fill_font(in, 256, 12, 22);
            KT_EXPECT_EQ(t, font_set(vc1, in, 256, 12, 22), -EINVAL);
            console_lock();
            a->pixmap.blit_x = blit_x;
            console_unlock();
        }

        // Default fonts by name; an unknown name.
        {
            mm_segment_t old = get_fs();
            set_fs(KERNEL_DS);
            char name8[] = "VGA8x8", bogus[] = "NoSuchFont";
            struct console_font_op op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0,
                                         reinterpret_cast<unsigned char *>(name8)};
            KT_EXPECT_EQ(t, con_font_op(vc0, &op), 0);
            KT_EXPECT_EQ(t, op.width, 8);
            KT_EXPECT_EQ(t, op.height, 8);
            op.data = reinterpret_cast<unsigned char *>(bogus);
            KT_EXPECT_EQ(t, con_font_op(vc0, &op), -ENOENT);
            set_fs(old);
            expect_size(t, __LINE__, 0, 80, 60);
            console_lock();
            KT_EXPECT_EQ(t, fb_display[0].userfont, 0);
            // Console 0 let go of the shared font: one user left.
            if (fb_display[1].userfont)
                KT_EXPECT_EQ(t, fbcon_font_refcount(fb_display[1].fontdata), 1);
            console_unlock();
            struct console_font_op def = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
            KT_EXPECT_EQ(t, con_font_op(vc0, &def), 0);
            KT_EXPECT_EQ(t, con_font_op(vc1, &def), 0);
            KT_EXPECT_EQ(t, def.height, 16);
        }
        kfree(in);
        kfree(out);
    }
gone:
    if (tiny)
        tfb_destroy(tiny);
    if (tile)
        tfb_destroy(tile);
    if (a)
        tfb_destroy(a);
}

void print_to_console(const char *text)
{
    console_lock();
    vt_console_print(&vt_console_driver, text, strlen(text));
    console_unlock();
}

// The first cells of a row of the foreground console's view as text.
void view_row(struct vc_data *vc, int row, char *buf, int n)
{
    console_lock();
    for (int i = 0; i < n; i++) {
        u16 *p = vc->vc_sw->con_screen_pos(vc, (row * static_cast<int>(vc->vc_cols) + i) * 2);
        buf[i] = static_cast<char>(*p & 0xff);
    }
    buf[n] = 0;
    console_unlock();
}

void software_scrollback_of_the_foreground_console(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 1))
            goto out;
        struct vc_data *vc = console(0);
        console_lock();
        bool on = softback_buf && fg_console == 0;
        console_unlock();
        if (!on) {
            ktest_fail(t, __FILE__, __LINE__, "no scrollback ring or console 0 not in front");
            goto out;
        }
        // 300 numbered lines, the last one on the bottom row: more than
        // the ring keeps.
        char line[16];
        for (int i = 1; i <= 300; i++) {
            snprintf(line, sizeof(line), "\r\nL%03d", i);
            print_to_console(line);
        }
        int rows = static_cast<int>(vc->vc_rows);
        char text[8];
        view_row(vc, rows - 1, text, 4);
        KT_EXPECT_STREQ(t, text, "L300");

        struct {
            int delta;
            int lines;
            int top; // number on the top row of the view
        } steps[] = {
            {-rows / 2, rows / 2, 300 - rows + 1 - rows / 2},
            {-rows, rows / 2 + rows, 300 - rows + 1 - rows / 2 - rows},
            {rows, rows / 2, 300 - rows + 1 - rows / 2},
        };
        for (auto &s : steps) {
            console_lock();
            KT_EXPECT_EQ(t, vc->vc_sw->con_scrolldelta(vc, s.delta), 0);
            KT_EXPECT_EQ(t, softback_lines, s.lines);
            console_unlock();
            char want[8];
            snprintf(want, sizeof(want), "L%03d", s.top);
            view_row(vc, 0, text, 4);
            KT_EXPECT_STREQ(t, text, want);
        }
        // Far back stops at the oldest kept row: the ring keeps 32768 /
        // 160 - 1 rows of 80 columns.
        console_lock();
        vc->vc_sw->con_scrolldelta(vc, -1000);
        int kept = 32768 / 160 - 1;
        KT_EXPECT_EQ(t, softback_lines, kept);
        console_unlock();
        snprintf(line, sizeof(line), "L%03d", 300 - rows + 1 - kept);
        view_row(vc, 0, text, 4);
        KT_EXPECT_STREQ(t, text, line);

        // Back to the live screen.
        console_lock();
        vc->vc_sw->con_set_origin(vc);
        KT_EXPECT_EQ(t, softback_lines, 0);
        console_unlock();
        view_row(vc, rows - 1, text, 4);
        KT_EXPECT_STREQ(t, text, "L300");

        // A wider font changes the row size (53 columns of 12 pixels): the
        // ring starts over, then fills with rows of the new size.
        console_lock();
        vc->vc_sw->con_scrolldelta(vc, -3);
        console_unlock();
        auto *glyphs = static_cast<unsigned char *>(kmalloc(256 * 64, GFP_KERNEL_CTX));
        if (!glyphs) {
            ktest_fail(t, __FILE__, __LINE__, "no memory");
            goto out;
        }
        fill_font(glyphs, 256, 12, 22);
        KT_EXPECT_EQ(t, font_set(vc, glyphs, 256, 12, 22), 0);
        kfree(glyphs);
        KT_EXPECT_EQ(t, vc->vc_size_row, 106);
        console_lock();
        KT_EXPECT_EQ(t, softback_lines, 0);
        KT_EXPECT_EQ(t, softback_in, softback_top);
        console_unlock();
        for (int i = 1; i <= 300; i++) {
            snprintf(line, sizeof(line), "\r\nM%03d", i);
            print_to_console(line);
        }
        console_lock();
        KT_EXPECT(t, softback_in >= softback_buf && softback_in < softback_buf + fbcon_softback_size);
        vc->vc_sw->con_scrolldelta(vc, -1);
        console_unlock();
        rows = static_cast<int>(vc->vc_rows);
        snprintf(line, sizeof(line), "M%03d", 300 - rows);
        view_row(vc, 0, text, 4);
        KT_EXPECT_STREQ(t, text, line);
        console_lock();
        vc->vc_sw->con_set_origin(vc);
        console_unlock();
        struct console_font_op def = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
        KT_EXPECT_EQ(t, con_font_op(vc, &def), 0);
    }
out:
    tfb_destroy(a);
}

// Calls of one kind since the last clear, oldest first.
unsigned calls_of(struct fb_info *info, tfb_op op, struct tfb_call *out, unsigned max)
{
    static struct tfb_call all[TFB_RING];
    unsigned n = tfb_calls(info, all, TFB_RING), k = 0;
    for (unsigned i = 0; i < n && k < max; i++)
        if (all[i].op == op)
            out[k++] = all[i];
    return k;
}

// A frame buffer that pans scrolls a full screen by moving its window
// down the virtual screen, copying the window back to the top once it
// reaches the end; a small region is copied, never panned.
void scrolling_pans_a_frame_buffer_that_can(ktest *t)
{
    struct tfb_options o;
    o.xres = 640;
    o.yres = 480;
    o.yres_virtual = 960;
    o.bits_per_pixel = 8;
    o.ypanstep = 1;
    o.info_flags = FBF_HW_YPAN | FBF_READS_FAST;
    o.id = "fbcon-pan";
    struct fb_info *a = tfb_create(&o);
    if (IS_ERR(a)) {
        ktest_fail(t, __FILE__, __LINE__, "tfb_create: %ld", PTR_ERR(a));
        return;
    }
    held_ref keep(a);
    {
        console_pair pair;
        if (!pair.place(t, a, 1))
            goto out;
        struct vc_data *vc = console(0);
        console_lock();
        struct display *p = &fb_display[0];
        KT_EXPECT_EQ(t, p->scrollmode, SCRL_PAN_BLIT);
        KT_EXPECT_EQ(t, p->vrows, 60);
        console_unlock();
        // Fill the screen first, so every further line scrolls once.
        for (int i = 0; i < 40; i++)
            print_to_console("\r\nfill");
        console_lock();
        int start = p->yscroll;
        console_unlock();
        tfb_clear_calls(a);
        const int lines = 35;
        for (int i = 0; i < lines; i++)
            print_to_console("\r\npan");
        console_lock();
        // 30 rows of panning room (60 virtual rows, 30 shown): the window
        // goes back to the top whenever it would pass row 30.
        int want = start;
        int copies = 0;
        for (int i = 0; i < lines; i++) {
            want++;
            if (want > 30) {
                want -= 30;
                copies++;
            }
        }
        KT_EXPECT_EQ(t, p->yscroll, want);
        KT_EXPECT_EQ(t, fbcon_ops_of(a)->var.yoffset, static_cast<u32>(want) * 16);
        console_unlock();
        KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_PAN), lines);
        // Off the stack: the ring is 27 KiB, a kernel stack 8 KiB.
        static struct tfb_call pans[TFB_RING];
        unsigned n = calls_of(a, TFB_OP_PAN, pans, TFB_RING);
        KT_EXPECT(t, n > 0);
        if (n)
            KT_EXPECT_EQ(t, pans[n - 1].a[1], static_cast<u32>(want) * 16);
        // Each copy back is the whole window, from the end of the panning
        // room to the top.
        struct tfb_call copy[8];
        unsigned full = 0;
        unsigned m = calls_of(a, TFB_OP_COPYAREA, copy, 8);
        for (unsigned i = 0; i < m; i++)
            if (copy[i].a[3] == 480 && copy[i].a[5] == 480 && copy[i].a[1] == 0)
                full++;
        KT_EXPECT_EQ(t, full, static_cast<unsigned>(copies));

        // Three rows of thirty: copied inside the screen, no pan.
        tfb_clear_calls(a);
        console_lock();
        int before = p->yscroll;
        vc->vc_sw->con_scroll(vc, 5, 8, SM_UP, 1);
        KT_EXPECT_EQ(t, p->yscroll, before);
        console_unlock();
        KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_PAN), 0);
        m = calls_of(a, TFB_OP_COPYAREA, copy, 8);
        KT_EXPECT_EQ(t, m, 1);
        if (m)
            KT_EXPECT_EQ(t, copy[0].a[3], 2u * 16);
        console_lock();
        redraw_screen(vc, 0);
        console_unlock();
    }
out:
    tfb_destroy(a);
}

// A blank the driver cannot do: the console clears itself to colour 0
// and tells the listeners with FB_EV_CONBLANK.
int conblank_seen;
int conblank_listener(struct notifier_block *, unsigned long event, void *data)
{
    if (event == FB_EV_CONBLANK)
        conblank_seen = *static_cast<int *>(static_cast<struct fb_event *>(data)->data);
    return 0;
}

void blank_the_driver_refuses(ktest *t)
{
    struct fb_info *a = make_tfb(t, 640, 480, 8);
    if (!a)
        return;
    held_ref keep(a);
    struct notifier_block nb = {conblank_listener, nullptr, 0};
    fb_register_client(&nb);
    {
        console_pair pair;
        if (!pair.place(t, a, 1))
            goto out;
        struct vc_data *vc = console(0);
        print_to_console("\r\nsome text to be blanked");
        tfb_set_blank_result(a, -EIO);
        tfb_clear_calls(a);
        conblank_seen = -1;
        console_lock();
        vc->vc_sw->con_blank(vc, 1, 0);
        console_unlock();
        KT_EXPECT_EQ(t, tfb_count(a, TFB_OP_BLANK), 1);
        KT_EXPECT_EQ(t, conblank_seen, 1);
        // The whole text area filled with colour 0.
        // Off the stack: the ring is 27 KiB, a kernel stack 8 KiB.
        static struct tfb_call fills[TFB_RING];
        unsigned n = calls_of(a, TFB_OP_FILLRECT, fills, TFB_RING);
        u32 area = 0;
        bool colour0 = n > 0;
        for (unsigned i = 0; i < n; i++) {
            area += fills[i].a[2] * fills[i].a[3];
            colour0 = colour0 && fills[i].a[4] == 0;
        }
        KT_EXPECT(t, colour0);
        KT_EXPECT(t, area >= 640u * 480u);
        tfb_set_blank_result(a, 0);
        console_lock();
        vc->vc_sw->con_blank(vc, 0, 0);
        KT_EXPECT_EQ(t, fbcon_ops_of(a)->blank_state, 0);
        console_unlock();
        KT_EXPECT_EQ(t, conblank_seen, 1);
        KT_EXPECT(t, tfb_count(a, TFB_OP_IMAGEBLIT) > 0);
    }
out:
    fb_unregister_client(&nb);
    tfb_destroy(a);
}

// The boot option's items, each from the defaults, and what parsing
// leaves for later items.
void boot_option_items(ktest *t)
{
    console_lock();
    signed char saved_boot[MAX_NR_CONSOLES];
    memcpy(saved_boot, con2fb_map_boot, sizeof(saved_boot));
    char saved_font[sizeof(fontname)];
    memcpy(saved_font, fontname, sizeof(fontname));
    int saved[] = {fbcon_softback_size, first_fb_vc, last_fb_vc, fbcon_is_default, map_override,
                   initial_rotation};

    struct {
        const char *option;
        int softback, first, last, is_default, rotation;
        const char *font;
        const char *map; // boot map of consoles 0-3 and 62 as digits, '-' for none; null: not checked
    } cases[] = {
        {"rotate:7", 32768, 0, 62, 1, 0, "", nullptr},
        {"rotate:0x3", 32768, 0, 62, 1, 3, "", nullptr},
        {"scrollback:64k,rotate:2", 65536, 0, 62, 1, 0, "", nullptr},
        {"scrollback:0", 0, 0, 62, 1, 0, "", nullptr},
        {"font:VGA8x8,rotate:1", 32768, 0, 62, 1, 1, "VGA8x8", nullptr},
        {"map:0101,rotate:2", 32768, 0, 62, 1, 0, "", "01010"},
        {"map:1x", 32768, 0, 62, 1, 0, "", "1-1-1"},
        {"map:", 32768, 0, 62, 1, 0, "", "00000"},
        {"vc:2-4", 32768, 1, 3, 0, 0, "", nullptr},
        {"vc:", 32768, 0, 62, 0, 0, "", nullptr},
        {"vc:5-99", 32768, 4, 62, 0, 0, "", nullptr},
        {"bogus,rotate:1", 32768, 0, 62, 1, 1, "", nullptr},
    };
    for (auto &c : cases) {
        fbcon_softback_size = 32768;
        first_fb_vc = 0;
        last_fb_vc = MAX_NR_CONSOLES - 1;
        fbcon_is_default = 1;
        map_override = 0;
        initial_rotation = 0;
        fontname[0] = 0;
        memset(con2fb_map_boot, 0, sizeof(con2fb_map_boot));
        char opt[48];
        strlcpy(opt, c.option, sizeof(opt));
        KT_EXPECT_EQ(t, fb_console_setup(opt), 1);
        if (fbcon_softback_size != c.softback || first_fb_vc != c.first || last_fb_vc != c.last ||
            fbcon_is_default != c.is_default || initial_rotation != c.rotation || strcmp(fontname, c.font))
            ktest_fail(t, __FILE__, __LINE__, "\"%s\": scrollback %d, vc %d-%d default %d, rotate %d, font \"%s\"",
                       c.option, fbcon_softback_size, first_fb_vc, last_fb_vc, fbcon_is_default,
                       initial_rotation, fontname);
        if (c.map) {
            KT_EXPECT_EQ(t, map_override, strcmp(c.option, "map:") ? 1 : 0);
            // The value repeats over all 63 consoles.
            const int which[] = {0, 1, 2, 3, 62};
            for (int k = 0; k < 5; k++) {
                int i = which[k];
                int want = c.map[k] == '-' ? -1 : c.map[k] - '0';
                if (con2fb_map_boot[i] != want)
                    ktest_fail(t, __FILE__, __LINE__, "\"%s\": console %d maps to %d, expected %d",
                               c.option, i, con2fb_map_boot[i], want);
            }
        }
    }

    memcpy(con2fb_map_boot, saved_boot, sizeof(saved_boot));
    memcpy(fontname, saved_font, sizeof(fontname));
    fbcon_softback_size = saved[0];
    first_fb_vc = saved[1];
    last_fb_vc = saved[2];
    fbcon_is_default = saved[3];
    map_override = saved[4];
    initial_rotation = saved[5];
    console_unlock();
}

} // namespace

KTEST_SUITE(fb_fbcon, KTEST_CASE(registration_takes_over_and_release_gives_back),
            KTEST_CASE(console_maps_follow_requests_and_unregistration),
            KTEST_CASE(events_get_the_consoles_answers),
            KTEST_CASE(new_mode_list_moves_the_console_to_the_nearest_mode),
            KTEST_CASE(user_mode_below_a_glyph_is_refused),
            KTEST_CASE(class_device_files), KTEST_CASE(font_operation_round_trip_sharing_and_refusals),
            KTEST_CASE(software_scrollback_of_the_foreground_console),
            KTEST_CASE(scrolling_pans_a_frame_buffer_that_can), KTEST_CASE(blank_the_driver_refuses),
            KTEST_CASE(boot_option_items));
