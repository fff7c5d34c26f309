// The console driver registry and binding, the "vtconsole" class, and the
// switching protocol with its event queue, driven from inside the kernel.
//
// The test drivers draw nothing; they count what the binding asks of
// them.  Binding ranges sit high (consoles 41..45) so the consoles the
// boot uses are touched only by the cases that take over everything and
// hand it back.
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/consw.h>
#include <tovix/errno.h>
#include <tovix/completion.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/ktest.h>
#include <tovix/kthread.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_ioctl.h>
#include <tovix/vt_kern.h>

#include "../fs/sysfs_mount.h"

namespace {

struct counts {
    int startup, init, deinit;
};
counts calls[MAX_NR_CON_DRIVER + 2];

template <int N> const char *startup_n()
{
    calls[N].startup++;
    static char desc[16];
    snprintf(desc, sizeof(desc), "ktest-%d", N);
    return desc;
}
const char *startup_refuse() { return nullptr; }

template <int N> void init_n(struct vc_data *vc, int init)
{
    calls[N].init++;
    vc->vc_can_do_color = 1;
    // Keep the size: on a rebind only vc_resize may change it.
    if (init) {
        vc->vc_cols = 80;
        vc->vc_rows = 25;
    }
}
template <int N> void deinit_n(struct vc_data *) { calls[N].deinit++; }
void clear_nop(struct vc_data *, int, int, int, int) {}
void putc_nop(struct vc_data *, int, int, int) {}
void putcs_nop(struct vc_data *, const unsigned short *, int, int, int) {}
void cursor_nop(struct vc_data *, int) {}
int scroll_nop(struct vc_data *, int, int, int, int) { return 0; }
int switch_nop(struct vc_data *) { return 1; }
int blank_nop(struct vc_data *, int, int) { return 0; }

// What the font slots of the recording driver were handed.
struct font_seen {
    int sets;
    unsigned int width, height, charcount, flags;
    unsigned char row0, row13;
} font_seen;

int record_font_set(struct vc_data *, struct console_font *font, unsigned int flags)
{
    font_seen.sets++;
    font_seen.width = font->width;
    font_seen.height = font->height;
    font_seen.charcount = font->charcount;
    font_seen.flags = flags;
    font_seen.row0 = font->data[32 * 65];
    font_seen.row13 = font->data[32 * 65 + 13];
    return 0;
}

template <int N> constexpr struct consw make_consw()
{
    struct consw c = {};
    c.con_startup = startup_n<N>;
    c.con_init = init_n<N>;
    c.con_deinit = deinit_n<N>;
    c.con_clear = clear_nop;
    c.con_putc = putc_nop;
    c.con_putcs = putcs_nop;
    c.con_cursor = cursor_nop;
    c.con_scroll = scroll_nop;
    c.con_switch = switch_nop;
    c.con_blank = blank_nop;
    return c;
}

template <int... I> struct consw_table {
    static const struct consw all[sizeof...(I)];
};
template <int... I> const struct consw consw_table<I...>::all[sizeof...(I)] = {make_consw<I>()...};
using drivers = consw_table<0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17>;
const struct consw *drv(int i) { return &drivers::all[i]; }

constexpr int FIRST = 40, LAST = 44;

struct con_driver *entry_of(const struct consw *csw)
{
    for (auto &e : registered_con_driver)
        if (e.con == csw)
            return &e;
    return nullptr;
}

struct con_driver *startup_entry()
{
    for (auto &e : registered_con_driver)
        if (e.con && !(e.flag & CON_DRIVER_FLAG_MODULE))
            return &e;
    return nullptr;
}

// The driver consoles 41..45 go back to: the start-up driver, or (in a
// boot without one) the test's own stand-in bound there first.
const struct consw *home_driver()
{
    struct con_driver *s = startup_entry();
    if (!s) {
        console_lock();
        vt_register_startup_con_driver(drv(17), "ktest-startup", 0, MAX_NR_CONSOLES - 1);
        console_unlock();
        s = startup_entry();
    }
    if (con_driver_map[FIRST] != s->con) {
        console_lock();
        do_bind_con_driver(s->con, FIRST, LAST, 0);
        console_unlock();
    }
    return s->con;
}

bool range_is(const struct consw *csw, int first, int last)
{
    for (int i = first; i <= last; i++)
        if (con_driver_map[i] != csw)
            return false;
    return true;
}

void take_over_then_give_up(ktest *t)
{
    const struct consw *home = home_driver();
    const struct consw *a = drv(1);
    int before = calls[1].startup;

    // The capture takes the console lock itself.
    ktest_capture_begin();
    console_lock();
    KT_EXPECT_EQ(t, do_take_over_console(a, FIRST, LAST, 0), 0);
    console_unlock();
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "Console: switching consoles 41-45 to ktest-1\n") != nullptr);
    KT_EXPECT_EQ(t, calls[1].startup, before + 1);
    KT_EXPECT(t, range_is(a, FIRST, LAST));
    KT_EXPECT(t, con_driver_map[FIRST - 1] != a && con_driver_map[LAST + 1] != a);
    KT_EXPECT_EQ(t, con_is_bound(a), 1);
    struct con_driver *e = entry_of(a);
    KT_EXPECT(t, e && e->flag == (CON_DRIVER_FLAG_MODULE | CON_DRIVER_FLAG_INIT | CON_DRIVER_FLAG_ATTR));

    console_lock();
    // Bound: it may not go.  Registered again: taken as success.
    KT_EXPECT_EQ(t, do_unregister_con_driver(a), -EBUSY);
    KT_EXPECT_EQ(t, do_take_over_console(a, FIRST, LAST, 0), 0);
    KT_EXPECT_EQ(t, calls[1].startup, before + 1);
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, FIRST, LAST, 0), 0);
    console_unlock();
    KT_EXPECT(t, range_is(home, FIRST, LAST));
    KT_EXPECT_EQ(t, con_is_bound(a), 0);
    KT_EXPECT(t, e && !(e->flag & CON_DRIVER_FLAG_INIT));

    // Unbound, a second unbind is a no-op; rebinding runs start-up again.
    console_lock();
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, FIRST, LAST, 0), 0);
    KT_EXPECT_EQ(t, do_bind_con_driver(a, FIRST, FIRST, 0), 0);
    console_unlock();
    KT_EXPECT_EQ(t, calls[1].startup, before + 2);
    KT_EXPECT(t, con_driver_map[FIRST] == a && con_driver_map[FIRST + 1] == home);
    console_lock();
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, FIRST, LAST, 0), 0);
    console_unlock();

    give_up_console(a);
    KT_EXPECT(t, entry_of(a) == nullptr);
    // A driver never registered cannot be bound or unbound.
    console_lock();
    KT_EXPECT_EQ(t, do_bind_con_driver(a, FIRST, LAST, 0), -ENODEV);
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, FIRST, LAST, 0), -ENODEV);
    KT_EXPECT_EQ(t, do_unregister_con_driver(a), -ENODEV);
    console_unlock();
}

void refusing_startup_registers_nothing(ktest *t)
{
    struct consw refuse = drivers::all[2];
    refuse.con_startup = startup_refuse;
    console_lock();
    KT_EXPECT_EQ(t, do_take_over_console(&refuse, FIRST, LAST, 0), 0);
    console_unlock();
    KT_EXPECT(t, entry_of(&refuse) == nullptr);
    KT_EXPECT_EQ(t, con_is_bound(&refuse), 0);
}

void registry_holds_sixteen(ktest *t)
{
    home_driver();
    int used = 0;
    for (auto &e : registered_con_driver)
        used += e.con != nullptr;
    int registered = 0;
    console_lock();
    for (int i = 0; i < MAX_NR_CON_DRIVER - used; i++) {
        int err = do_take_over_console(drv(1 + i), FIRST, LAST, 0);
        KT_EXPECT_EQ(t, err, 0);
        registered += err == 0;
    }
    // Full: the next one has no entry.
    KT_EXPECT_EQ(t, do_take_over_console(drv(16), FIRST, LAST, 0), -EINVAL);
    KT_EXPECT(t, entry_of(drv(16)) == nullptr);
    // Each take-over rebinds the range to the newest driver; hand it back
    // and free every entry again.
    for (int i = registered - 1; i >= 0; i--) {
        KT_EXPECT_EQ(t, do_unbind_con_driver(drv(1 + i), FIRST, LAST, 0), 0);
        KT_EXPECT_EQ(t, do_unregister_con_driver(drv(1 + i)), 0);
    }
    console_unlock();
    int after = 0;
    for (auto &e : registered_con_driver)
        after += e.con != nullptr;
    KT_EXPECT_EQ(t, after, used);
}

// The whole range with deflt: no "consoles" part, the new driver becomes
// the default, and handing everything back restores both.
void take_over_everything(ktest *t)
{
    const struct consw *home = home_driver();
    const struct consw *old_default = conswitchp;
    const struct consw *a = drv(3);
    struct vc_data *vc0 = vc_cons[0].d;
    unsigned int cols = vc0 ? vc0->vc_cols : 0, rows = vc0 ? vc0->vc_rows : 0;
    int inits = calls[3].init;

    ktest_capture_begin();
    console_lock();
    KT_EXPECT_EQ(t, do_take_over_console(a, 0, MAX_NR_CONSOLES - 1, 1), 0);
    console_unlock();
    const char *log = ktest_capture_end();
    if (vc0) {
        char want[64];
        snprintf(want, sizeof(want), "Console: switching to colour ktest-3 %ux%u\n", cols, rows);
        KT_EXPECT(t, strstr(log, want) != nullptr);
        KT_EXPECT(t, calls[3].init > inits);
        KT_EXPECT(t, vc0->vc_sw == a);
        KT_EXPECT_EQ(t, vc0->vc_cols, cols);
    } else {
        KT_EXPECT(t, strstr(log, "Console: switching to ktest-3\n") != nullptr);
    }
    KT_EXPECT(t, strstr(log, "consoles") == nullptr);
    KT_EXPECT(t, conswitchp == a);
    KT_EXPECT(t, range_is(a, 0, MAX_NR_CONSOLES - 1));

    console_lock();
    // The default driver is never unregistered.
    KT_EXPECT_EQ(t, do_unregister_con_driver(a), -EBUSY);
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, 0, MAX_NR_CONSOLES - 1, 1), 0);
    KT_EXPECT(t, conswitchp == home);
    conswitchp = old_default;
    KT_EXPECT_EQ(t, do_unregister_con_driver(a), 0);
    console_unlock();
    KT_EXPECT(t, range_is(home, 0, MAX_NR_CONSOLES - 1) || !vc0);
    if (vc0) {
        KT_EXPECT(t, vc0->vc_sw == home);
        KT_EXPECT_EQ(t, vc0->vc_cols, cols);
        KT_EXPECT_EQ(t, vc0->vc_rows, rows);
    }
}

// Binding and unbinding through /sys/class/vtconsole as user space does.
void sysfs_bind_and_unbind(ktest *t)
{
    const struct consw *home = home_driver();
    const struct consw *a = drv(4);
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;

    console_lock();
    KT_EXPECT_EQ(t, do_take_over_console(a, FIRST, LAST, 0), 0);
    KT_EXPECT_EQ(t, do_unbind_con_driver(a, FIRST, LAST, 0), 0);
    console_unlock();
    struct con_driver *e = entry_of(a);
    KT_EXPECT(t, e != nullptr);
    if (!e)
        return;
    char dir[48], path[64], buf[64];
    snprintf(dir, sizeof(dir), "class/vtconsole/vtcon%d", e->node);
    snprintf(path, sizeof(path), "%s/name", dir);
    KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "(M) ktest-4\n");
    snprintf(path, sizeof(path), "%s/bind", dir);
    umode_t mode = 0;
    KT_EXPECT(t, sys.read(path, buf, sizeof(buf), &mode) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");
    KT_EXPECT_EQ(t, mode, 0644);

    // Any number base; the write always reports the whole text taken.
    KT_EXPECT_EQ(t, sys.write(path, "0x1\n"), (ssize_t)4);
    KT_EXPECT(t, range_is(a, FIRST, LAST));
    KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "1\n");
    KT_EXPECT_EQ(t, sys.write(path, "00"), (ssize_t)2);
    KT_EXPECT(t, range_is(home, FIRST, LAST));
    KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "0\n");

    // In graphics mode nothing is bound, and the write still succeeds.
    console_lock();
    int err = vc_allocate(FIRST);
    console_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        vc_cons[FIRST].d->vc_mode = CON_MODE_GRAPHICS;
        KT_EXPECT_EQ(t, sys.write(path, "1"), (ssize_t)1);
        KT_EXPECT(t, range_is(home, FIRST, LAST));
        vc_cons[FIRST].d->vc_mode = CON_MODE_TEXT;
        // An allocated console keeps its size across the round trip.
        unsigned int cols = vc_cons[FIRST].d->vc_cols;
        KT_EXPECT_EQ(t, sys.write(path, "1"), (ssize_t)1);
        KT_EXPECT(t, vc_cons[FIRST].d->vc_sw == a);
        KT_EXPECT_EQ(t, sys.write(path, "0"), (ssize_t)1);
        KT_EXPECT(t, vc_cons[FIRST].d->vc_sw == home);
        KT_EXPECT_EQ(t, vc_cons[FIRST].d->vc_cols, cols);
        console_lock();
        struct vc_data *vc = vc_deallocate(FIRST);
        console_unlock();
        if (vc) {
            tty_port_destroy(&vc->port);
            kfree(vc);
        }
    }

    // The start-up driver is not a take-over driver: "0" leaves it bound.
    struct con_driver *s = startup_entry();
    snprintf(path, sizeof(path), "class/vtconsole/vtcon%d/bind", s->node);
    if (sys.exists(path)) {
        KT_EXPECT_EQ(t, sys.write(path, "0"), (ssize_t)1);
        KT_EXPECT(t, range_is(home, FIRST, LAST));
    }

    console_lock();
    KT_EXPECT_EQ(t, do_unregister_con_driver(a), 0);
    console_unlock();
    KT_EXPECT(t, !sys.exists(dir));
}

// ---- Switching.

struct waiter {
    struct vt_event ev;
    int result;
    struct completion done;
};

int wait_event_thread(void *p)
{
    auto *w = static_cast<waiter *>(p);
    w->result = vt_waitactive(static_cast<int>(w->ev.newev));
    complete(&w->done);
    return 0;
}

void switch_and_wait(ktest *t)
{
    constexpr int target = 5; // tty6
    console_lock();
    int err = vc_allocate(target);
    console_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    int home = fg_console;
    // Already there: returns at once.
    KT_EXPECT_EQ(t, vt_waitactive(home + 1), 0);

    // Static: a hung waiter must not be left writing into a dead frame.
    static waiter w;
    w.result = -1;
    init_completion(&w.done);
    w.ev.newev = target + 1;
    struct task_struct *th = kthread_run(wait_event_thread, &w, "vtbind-wait");
    KT_EXPECT(t, !IS_ERR(th));
    KT_EXPECT_EQ(t, vt_move_to_console(target, 0), home);
    KT_EXPECT_EQ(t, fg_console, target);
    KT_EXPECT_EQ(t, last_console, home);
    // A bound that only means "hung".
    KT_EXPECT(t, wait_for_completion_timeout(&w.done, 60 * HZ) != 0);
    KT_EXPECT_EQ(t, w.result, 0);

    // Locked switching stops the power-management move too.
    pm_set_vt_switch(0);
    KT_EXPECT_EQ(t, vt_move_to_console(home, 0), 0);
    KT_EXPECT_EQ(t, fg_console, target);
    pm_set_vt_switch(1);
    KT_EXPECT_EQ(t, vt_move_to_console(home, 0), target);
    KT_EXPECT_EQ(t, fg_console, home);
    // A number past the last console cannot be allocated.
    KT_EXPECT_EQ(t, vt_move_to_console(MAX_NR_CONSOLES, 1), -ENOSPC);
}

// A process-controlled console whose controller is gone falls back to
// automatic text mode at the next switch, which then completes.
void dead_controller_resets(ktest *t)
{
    constexpr int target = 6;
    console_lock();
    int err = vc_allocate(target);
    console_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    int home = fg_console;
    struct vc_data *vc = vc_cons[home].d;
    console_lock();
    vc->vt_mode.mode = VT_PROCESS;
    vc->vt_mode.relsig = SIGUSR1;
    vc->vt_mode.acqsig = SIGUSR2;
    vc->vt_pid = nullptr; // no process: the signal cannot be delivered
    change_console(vc_cons[target].d);
    KT_EXPECT_EQ(t, fg_console, target);
    KT_EXPECT_EQ(t, vc->vt_mode.mode, VT_AUTO);
    KT_EXPECT_EQ(t, vc->vt_newvt, -1);
    KT_EXPECT_EQ(t, vc->vc_mode, CON_MODE_TEXT);
    change_console(vc);
    console_unlock();
    KT_EXPECT_EQ(t, fg_console, home);
}

// The font request hands the driver the guessed height and the glyphs;
// the resize request's font height only computes rows and never reaches
// the console's font.
void font_reaches_driver(ktest *t)
{
    const struct consw *home = home_driver();
    struct consw rec = drivers::all[5];
    rec.con_font_set = record_font_set;
    console_lock();
    int err = vc_allocate(FIRST);
    if (!err)
        err = do_take_over_console(&rec, FIRST, FIRST, 0);
    console_unlock();
    KT_EXPECT_EQ(t, err, 0);
    struct vc_data *vc = vc_cons[FIRST].d;
    if (err || !vc)
        return;
    KT_EXPECT(t, vc->vc_sw == &rec);

    static unsigned char glyphs[256 * 32];
    memset(glyphs, 0, sizeof glyphs);
    glyphs[32 * 65] = 0x18;
    glyphs[32 * 65 + 13] = 0x7e;
    struct row {
        unsigned int flags, width, height, count;
        int result, height_seen;
    };
    const row rows[] = {
        {KD_FONT_FLAG_OLD, 8, 0, 256, 0, 14},  // guessed from row 13
        {KD_FONT_FLAG_OLD, 8, 20, 256, 0, 20}, // given: no guess
        {0, 8, 0, 256, -EINVAL, -1},           // no guess without the old flag
        {KD_FONT_FLAG_OLD, 8, 0, 64, -EINVAL, -1}, // glyph 65 not among them: no row
        {0, 8, 16, 513, -EINVAL, -1},
        {0, 33, 16, 256, -EINVAL, -1},
        {0, 8, 33, 256, -EINVAL, -1},
    };
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    for (const row &r : rows) {
        int before = font_seen.sets;
        struct console_font_op op = {KD_FONT_OP_SET, r.flags, r.width, r.height, r.count, glyphs};
        KT_EXPECT_EQ(t, con_font_op(vc, &op), r.result);
        if (r.result == 0) {
            KT_EXPECT_EQ(t, font_seen.sets, before + 1);
            KT_EXPECT_EQ(t, font_seen.height, r.height_seen);
            KT_EXPECT_EQ(t, font_seen.width, 8);
            KT_EXPECT_EQ(t, font_seen.charcount, r.count);
            KT_EXPECT_EQ(t, font_seen.flags, r.flags);
            KT_EXPECT_EQ(t, font_seen.row0, 0x18);
            KT_EXPECT_EQ(t, font_seen.row13, 0x7e);
        } else {
            KT_EXPECT_EQ(t, font_seen.sets, before);
        }
    }
    // Unknown operations, and the slots this driver lacks.
    struct console_font_op op = {4, 0, 8, 16, 256, glyphs};
    KT_EXPECT_EQ(t, con_font_op(vc, &op), -ENOSYS);
    op = {KD_FONT_OP_GET, 0, 32, 32, 512, glyphs};
    KT_EXPECT_EQ(t, con_font_op(vc, &op), -ENOSYS);
    op = {KD_FONT_OP_SET_DEFAULT, 0, 0, 0, 0, nullptr};
    KT_EXPECT_EQ(t, con_font_op(vc, &op), -ENOSYS);
    // Graphics mode refuses every font operation.
    vc->vc_mode = CON_MODE_GRAPHICS;
    op = {KD_FONT_OP_SET, KD_FONT_FLAG_OLD, 8, 0, 256, glyphs};
    KT_EXPECT_EQ(t, con_font_op(vc, &op), -EINVAL);
    vc->vc_mode = CON_MODE_TEXT;

    // The resize request's font height never becomes a console's: this
    // driver loaded no font of that height.  Same rows, so no console
    // changes size.
    static struct tty_struct tty;
    tty.driver_data = vc;
    vc->vc_font.height = 10;
    struct vt_consize cs = {static_cast<u16>(vc->vc_rows), 0, static_cast<u16>(vc->vc_rows * 16), 16, 0, 0};
    unsigned int cols = vc->vc_cols;
    KT_EXPECT_EQ(t, vt_ioctl(&tty, VT_REQ_RESIZE_EX, reinterpret_cast<unsigned long>(&cs)), 0);
    KT_EXPECT_EQ(t, vc->vc_font.height, 10);
    KT_EXPECT_EQ(t, vc->vc_scan_lines, vc->vc_rows * 16);
    KT_EXPECT_EQ(t, vc->vc_cols, cols);
    cs.v_rows = 0; // would be 12 rows, but no font is 33 high
    cs.v_clin = 33;
    KT_EXPECT_EQ(t, vt_ioctl(&tty, VT_REQ_RESIZE_EX, reinterpret_cast<unsigned long>(&cs)), -EINVAL);
    set_fs(fs);

    console_lock();
    do_unbind_con_driver(&rec, FIRST, FIRST, 0);
    do_unregister_con_driver(&rec);
    struct vc_data *gone = vc_deallocate(FIRST);
    console_unlock();
    KT_EXPECT(t, con_driver_map[FIRST] == home);
    if (gone) {
        tty_port_destroy(&gone->port);
        kfree(gone);
    }
}

// Console requests made from inside the kernel on console 0's terminal.
long request(unsigned int cmd, const void *arg)
{
    static struct tty_struct tty;
    tty.driver_data = vc_cons[0].d;
    mm_segment_t fs = get_fs();
    set_fs(KERNEL_DS);
    long r = vt_ioctl(&tty, cmd, reinterpret_cast<unsigned long>(arg));
    set_fs(fs);
    return r;
}

// The power-down level takes 0..3 and reads anything else as 0; locked
// switching holds the foreground where it is.
void control_levels_and_lock(ktest *t)
{
    KT_EXPECT(t, vc_cons[0].d != nullptr);
    if (!vc_cons[0].d)
        return;
    int saved = vesa_blank_mode;
    const struct {
        signed char level;
        int mode;
    } levels[] = {{3, 3}, {0, 0}, {2, 2}, {4, 0}, {1, 1}, {7, 0}, {-1, 0}};
    for (const auto &l : levels) {
        unsigned char arg[2] = {CONSCTL_SET_POWERDOWN_LEVEL, static_cast<unsigned char>(l.level)};
        KT_EXPECT_EQ(t, request(TTY_CONSOLE_CONTROL, arg), 0);
        KT_EXPECT_EQ(t, vesa_blank_mode, l.mode);
    }
    vesa_blank_mode = saved;
    unsigned char fg = CONSCTL_GET_FOREGROUND;
    KT_EXPECT_EQ(t, request(TTY_CONSOLE_CONTROL, &fg), fg_console);

    constexpr int target = 7;
    console_lock();
    int err = vc_allocate(target);
    console_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (err)
        return;
    int home = fg_console;
    KT_EXPECT_EQ(t, request(VT_REQ_LOCK_SWITCH, nullptr), 0);
    console_lock();
    change_console(vc_cons[target].d);
    console_unlock();
    KT_EXPECT_EQ(t, fg_console, home);
    KT_EXPECT_EQ(t, request(VT_REQ_UNLOCK_SWITCH, nullptr), 0);
    console_lock();
    change_console(vc_cons[target].d);
    console_unlock();
    KT_EXPECT_EQ(t, fg_console, target);
    console_lock();
    change_console(vc_cons[home].d);
    console_unlock();
    KT_EXPECT_EQ(t, fg_console, home);
}

} // namespace

KTEST_SUITE(vtbind, KTEST_CASE(take_over_then_give_up), KTEST_CASE(refusing_startup_registers_nothing),
            KTEST_CASE(registry_holds_sixteen), KTEST_CASE(take_over_everything),
            KTEST_CASE(sysfs_bind_and_unbind), KTEST_CASE(switch_and_wait),
            KTEST_CASE(dead_controller_resets), KTEST_CASE(font_reaches_driver),
            KTEST_CASE(control_levels_and_lock));
