// The virtual console core against a display driver of the test's own:
// allocation, resize, the foreground switch at screen level, blanking and
// the blank timer, kernel messages through the kernel-message console, and
// the notifier events.
//
// The recording driver logs each call it gets (runs drawn, cursor and
// blank requests, switches, resizes) so a case can check what the core
// asked the display to do.  Each case binds it to two high console numbers,
// allocates them, and puts back everything it changed before it ends.
#include <initializer_list>

#include "../fs/fs_fixture.h"
#include "../fs/sysfs_mount.h"

#include <tovix/console.h>
#include <tovix/consw.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/notifier.h>
#include <tovix/selection.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>
#include <tovix/kdev_t.h>
#include <tovix/tty_driver.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/kd.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/vt.h>

namespace {

constexpr int CON_A = 60;
constexpr int CON_B = 61;

struct run {
    int y, x, count;
    u16 first;
};

struct recorder {
    unsigned int cols = 80, rows = 25;
    bool color = true;
    int switch_ret = 1;
    int resize_err = 0;
    int nruns;
    run runs[128];
    int cells_drawn;
    int ncursor;
    int last_cursor;
    int nswitch;
    int nsave;
    int nblank;
    int blank_args[8][2];
    int nresize;
    unsigned int resize_user;
    int nputc;
};

constinit recorder rec{};

const char *rec_startup() { return "recording"; }
void rec_init(struct vc_data *vc, int)
{
    vc->vc_cols = rec.cols;
    vc->vc_rows = rec.rows;
    vc->vc_can_do_color = rec.color;
}
void rec_deinit(struct vc_data *) {}
void rec_clear(struct vc_data *, int, int, int, int) {}
void rec_putc(struct vc_data *, int, int, int) { rec.nputc++; }
void rec_putcs(struct vc_data *, const unsigned short *s, int count, int y, int x)
{
    if (rec.nruns < 128)
        rec.runs[rec.nruns] = run{y, x, count, s[0]};
    rec.nruns++;
    rec.cells_drawn += count;
}
void rec_cursor(struct vc_data *, int mode)
{
    rec.ncursor++;
    rec.last_cursor = mode;
}
int rec_scroll(struct vc_data *, int, int, int, int) { return 0; }
int rec_switch(struct vc_data *)
{
    rec.nswitch++;
    return rec.switch_ret;
}
int rec_blank(struct vc_data *, int blank, int mode_switch)
{
    if (rec.nblank < 8) {
        rec.blank_args[rec.nblank][0] = blank;
        rec.blank_args[rec.nblank][1] = mode_switch;
    }
    rec.nblank++;
    return 0;
}
int rec_resize(struct vc_data *, unsigned int, unsigned int, unsigned int user)
{
    rec.nresize++;
    rec.resize_user = user;
    return rec.resize_err;
}
void rec_save(struct vc_data *) { rec.nsave++; }

const struct consw rec_con = {
    .owner = nullptr,
    .con_startup = rec_startup,
    .con_init = rec_init,
    .con_deinit = rec_deinit,
    .con_clear = rec_clear,
    .con_putc = rec_putc,
    .con_putcs = rec_putcs,
    .con_cursor = rec_cursor,
    .con_scroll = rec_scroll,
    .con_bmove = nullptr,
    .con_switch = rec_switch,
    .con_blank = rec_blank,
    .con_font_set = nullptr,
    .con_font_get = nullptr,
    .con_font_default = nullptr,
    .con_font_copy = nullptr,
    .con_resize = rec_resize,
    .con_set_palette = nullptr,
    .con_scrolldelta = nullptr,
    .con_set_origin = nullptr,
    .con_save_screen = rec_save,
    .con_build_attr = nullptr,
    .con_invert_region = nullptr,
    .con_screen_pos = nullptr,
    .con_getxy = nullptr,
    .con_debug_enter = nullptr,
    .con_debug_leave = nullptr,
};

void rec_reset_log()
{
    rec.nruns = rec.cells_drawn = rec.ncursor = rec.nswitch = rec.nsave = 0;
    rec.nblank = rec.nresize = rec.nputc = 0;
    rec.last_cursor = 0;
}

// The notifier events a case saw.
struct event {
    unsigned long ev;
    struct vc_data *vc;
    unsigned int c;
};
constinit event events[256]{};
int nevents;

int record_event(struct notifier_block *, unsigned long ev, void *data)
{
    auto *p = (struct vt_notifier_param *)data;
    if (nevents < 256)
        events[nevents] = event{ev, p->vc, p->c};
    nevents++;
    return NOTIFY_OK;
}
constinit struct notifier_block event_nb = {record_event, nullptr, 0};

int count_events(unsigned long ev, struct vc_data *vc, unsigned int c, bool any_c)
{
    int n = 0;
    for (int i = 0; i < nevents && i < 256; i++)
        if (events[i].ev == ev && events[i].vc == vc && (any_c || events[i].c == c))
            n++;
    return n;
}

// Two consoles on the recording driver, with the console lock held.
struct fixture {
    const struct consw *saved_map[2];
    int saved_fg;
    struct vc_data *saved_master;
    struct vc_data *a, *b;
    int err;

    explicit fixture(bool lock = true) : locked(lock)
    {
        rec = recorder{};
        console_lock();
        saved_map[0] = con_driver_map[CON_A];
        saved_map[1] = con_driver_map[CON_B];
        saved_fg = fg_console;
        saved_master = master_display_fg;
        con_driver_map[CON_A] = &rec_con;
        con_driver_map[CON_B] = &rec_con;
        err = vc_allocate(CON_A);
        if (!err)
            err = vc_allocate(CON_B);
        a = vc_cons[CON_A].d;
        b = vc_cons[CON_B].d;
        if (!err) {
            prepare(a);
            prepare(b);
        }
        if (!locked)
            console_unlock();
    }

    // Known rendition and cells, whatever the parser's reset left.
    static void prepare(struct vc_data *vc)
    {
        vc->vc_video_erase_char = 0x0720;
        vc->vc_attr = 0x07;
        vc->vc_top = 0;
        vc->vc_bottom = vc->vc_rows;
        vc->vc_decom = 0;
        vc->vc_mode = KD_TEXT;
        vc->vc_cursor_type = CUR_UNDERLINE;
        vc->vc_deccm = 1;
        gotoxy(vc, 0, 0);
        fill_rows(vc);
    }

    // Each cell holds its row number as glyph (attribute 7).
    static void fill_rows(struct vc_data *vc)
    {
        u16 *p = (u16 *)vc->vc_origin;
        for (unsigned int y = 0; y < vc->vc_rows; y++)
            for (unsigned int x = 0; x < vc->vc_cols; x++)
                p[y * vc->vc_cols + x] = 0x0700 | (u16)('A' + y);
    }

    // Shows console vc on the display as a switch would.
    void show(struct vc_data *vc) { redraw_screen(vc, 1); }

    void relock()
    {
        if (!locked) {
            console_lock();
            locked = true;
        }
    }

    ~fixture()
    {
        relock();
        // Put the display back the way it was.
        if (fg_console == CON_A || fg_console == CON_B) {
            if (vc_cons_allocated(saved_fg) && vc_cons[saved_fg].d != vc_cons[fg_console].d) {
                redraw_screen(vc_cons[saved_fg].d, 1);
            } else {
                if (vc_cons[fg_console].d)
                    hide_cursor(vc_cons[fg_console].d);
                fg_console = saved_fg;
                master_display_fg = saved_master;
            }
        }
        struct vc_data *da = vc_deallocate(CON_A);
        struct vc_data *db = vc_deallocate(CON_B);
        con_driver_map[CON_A] = saved_map[0];
        con_driver_map[CON_B] = saved_map[1];
        console_unlock();
        for (struct vc_data *d : {da, db}) {
            if (d) {
                tty_port_destroy(&d->port);
                kfree(d);
            }
        }
    }

    bool locked;
};

u16 cell(struct vc_data *vc, unsigned int x, unsigned int y)
{
    return ((u16 *)vc->vc_origin)[y * vc->vc_cols + x];
}

// ---- allocation

void allocation_edges(ktest *t)
{
    fixture f;
    KT_EXPECT_EQ(t, f.err, 0);
    if (f.err)
        return;
    // Numbers past the table, including negative ones passed as unsigned.
    for (unsigned int n : {63u, 64u, 1000u, (unsigned int)-1}) {
        KT_EXPECT_EQ(t, vc_allocate(n), -ENXIO);
        KT_EXPECT(t, !vc_cons_allocated(n));
    }
    KT_EXPECT(t, vc_cons_allocated(CON_A));
    KT_EXPECT(t, vc_deallocate(63) == nullptr);
    KT_EXPECT(t, vc_deallocate(CON_B + 1) == nullptr);

    // An existing console is left as it is.
    struct vc_data *before = f.a;
    f.a->vc_x = 7;
    KT_EXPECT_EQ(t, vc_allocate(CON_A), 0);
    KT_EXPECT(t, vc_cons[CON_A].d == before);
    KT_EXPECT_EQ(t, f.a->vc_x, 7);

    // What a new console starts with.
    KT_EXPECT(t, f.a->vc_sw == &rec_con);
    KT_EXPECT_EQ(t, f.a->vc_num, CON_A);
    KT_EXPECT(t, f.a->vc_display_fg == &master_display_fg);
    KT_EXPECT(t, f.a->vc_uni_pagedir_loc == &f.a->vc_uni_pagedir);
    KT_EXPECT_EQ(t, f.a->vc_size_row, 160);
    KT_EXPECT_EQ(t, f.a->vc_screenbuf_size, 80 * 25 * 2);
    KT_EXPECT_EQ(t, f.a->vc_complement_mask, 0x7700);
    KT_EXPECT_EQ(t, f.a->vc_s_complement_mask, 0x7700);
    KT_EXPECT_EQ(t, f.a->vc_halfcolor, 8);
    KT_EXPECT_EQ(t, f.a->vc_def_color, 7);
    KT_EXPECT_EQ(t, f.a->vc_ulcolor, 3);
    KT_EXPECT_EQ(t, f.a->vc_itcolor, 2);
    // Entry 3 (shown as VGA colour 6 through color_table) is brown.
    const unsigned char brown[3] = {170, 85, 0};
    KT_EXPECT(t, memcmp(&f.a->vc_palette[3 * 3], brown, 3) == 0);
    KT_EXPECT_EQ(t, f.a->vc_palette[15 * 3 + 2], 255);
    KT_EXPECT((t), f.a->vc_origin == (unsigned long)f.a->vc_screenbuf);
    KT_EXPECT(t, f.a->vc_scr_end == f.a->vc_origin + f.a->vc_screenbuf_size);
}

void allocation_cursor_default_and_mono(ktest *t)
{
    int saved = global_cursor_default;
    struct {
        int before, after;
        bool color;
        u16 mask;
    } cases[] = {{-1, 1, true, 0x7700}, {0, 0, false, 0x0800}, {1, 1, false, 0x0800}};
    for (auto &c : cases) {
        global_cursor_default = c.before;
        {
            fixture f(false);
            rec.color = c.color;
            f.relock();
            // The fixture allocated with colour; a third console takes
            // this case's driver answer.
            con_driver_map[CON_B + 1] = &rec_con;
            KT_EXPECT_EQ(t, vc_allocate(CON_B + 1), 0);
            struct vc_data *v = vc_cons[CON_B + 1].d;
            if (v) {
                KT_EXPECT_EQ(t, v->vc_complement_mask, c.mask);
                KT_EXPECT_EQ(t, v->vc_can_do_color, c.color);
            }
            KT_EXPECT_EQ(t, global_cursor_default, c.after);
            struct vc_data *d = vc_deallocate(CON_B + 1);
            con_driver_map[CON_B + 1] = con_driver_map[0];
            if (d) {
                tty_port_destroy(&d->port);
                kfree(d);
            }
        }
    }
    global_cursor_default = saved;
}

// ---- resize

void resize_table(ktest *t)
{
    struct {
        unsigned int cols, rows;  // asked for
        unsigned int cursor_y;
        int ret;
        unsigned int new_cols, new_rows;
        int first_row;  // old row shown in new row 0, -1: size unchanged
    } cases[] = {
        {80, 10, 20, 0, 80, 10, 15},  // cursor near the bottom: the last rows stay
        {80, 10, 12, 0, 80, 10, 7},   // cursor mid-screen: rows around it
        {80, 10, 10, 0, 80, 10, 0},   // cursor on the new row count: the top rows
        {80, 10, 3, 0, 80, 10, 0},
        {40, 0, 0, 0, 40, 25, 0},     // zero keeps that dimension
        {100, 30, 24, 0, 100, 30, 0}, // growing pads with erase cells
        {0, 0, 5, 0, 80, 25, -1},     // nothing asked: nothing changes
        {80, 25, 5, 0, 80, 25, -1},
        {32768, 25, 0, -EINVAL, 80, 25, -1},
        {80, 32768, 0, -EINVAL, 80, 25, -1},
    };
    for (auto &c : cases) {
        fixture f;
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            return;
        }
        gotoxy(f.a, 5, c.cursor_y);
        unsigned short *oldbuf = f.a->vc_screenbuf;
        rec_reset_log();
        int ret = vc_do_resize(nullptr, f.a, c.cols, c.rows);
        KT_EXPECT_EQ(t, ret, c.ret);
        KT_EXPECT_EQ(t, f.a->vc_cols, c.new_cols);
        KT_EXPECT_EQ(t, f.a->vc_rows, c.new_rows);
        KT_EXPECT_EQ(t, f.a->vc_size_row, 2 * c.new_cols);
        KT_EXPECT_EQ(t, f.a->vc_screenbuf_size, 2 * c.new_cols * c.new_rows);
        if (c.first_row < 0) {
            KT_EXPECT(t, f.a->vc_screenbuf == oldbuf);
            KT_EXPECT_EQ(t, rec.nresize, 0);
            continue;
        }
        KT_EXPECT_EQ(t, rec.nresize, 1);
        KT_EXPECT(t, f.a->vc_origin == (unsigned long)f.a->vc_screenbuf);
        KT_EXPECT(t, f.a->vc_scr_end == f.a->vc_origin + f.a->vc_screenbuf_size);
        unsigned int kept = c.new_rows < 25 ? c.new_rows : 25;
        unsigned int kept_cols = c.new_cols < 80 ? c.new_cols : 80;
        for (unsigned int y = 0; y < kept; y++) {
            KT_EXPECT_EQ(t, cell(f.a, 0, y), 0x0700 | ('A' + c.first_row + y));
            KT_EXPECT_EQ(t, cell(f.a, kept_cols - 1, y), 0x0700 | ('A' + c.first_row + y));
            if (c.new_cols > 80)
                KT_EXPECT_EQ(t, cell(f.a, 80, y), 0x0720);
        }
        for (unsigned int y = kept; y < c.new_rows; y++)
            KT_EXPECT_EQ(t, cell(f.a, 0, y), 0x0720);
        // The cursor is clamped into the new screen, the region is whole.
        KT_EXPECT(t, f.a->vc_y < c.new_rows);
        KT_EXPECT_EQ(t, f.a->vc_top, 0);
        KT_EXPECT_EQ(t, f.a->vc_bottom, c.new_rows);
        KT_EXPECT(t, f.a->vc_pos == f.a->vc_origin + f.a->vc_y * f.a->vc_size_row + 2 * f.a->vc_x);
        KT_EXPECT_EQ(t, f.a->vc_saved_y, f.a->vc_y);
    }
}

void resize_driver_refusal_and_user_flag(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    unsigned short *oldbuf = f.a->vc_screenbuf;

    // The driver's refusal is the answer and the old screen stays.
    rec.resize_err = -EINVAL;
    f.a->vc_resize_user = 1;
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 200, 100), -EINVAL);
    KT_EXPECT_EQ(t, rec.resize_user, 1);
    KT_EXPECT_EQ(t, f.a->vc_resize_user, 0);
    KT_EXPECT(t, f.a->vc_screenbuf == oldbuf);
    KT_EXPECT_EQ(t, f.a->vc_cols, 80);
    KT_EXPECT_EQ(t, f.a->vc_rows, 25);
    KT_EXPECT_EQ(t, cell(f.a, 3, 24), 0x0700 | ('A' + 24));

    // The user flag reaches the driver once, even when the size is refused
    // before it is asked.
    f.a->vc_resize_user = 1;
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 40000, 10), -EINVAL);
    KT_EXPECT_EQ(t, f.a->vc_resize_user, 0);
    rec.resize_err = 0;
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 40, 10), 0);
    KT_EXPECT_EQ(t, rec.resize_user, 0);

    // A graphics-mode console is resized without asking the driver.
    rec_reset_log();
    f.a->vc_mode = KD_GRAPHICS;
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 80, 25), 0);
    KT_EXPECT_EQ(t, rec.nresize, 0);
    KT_EXPECT_EQ(t, f.a->vc_cols, 80);
    KT_EXPECT(t, vc_do_resize(nullptr, nullptr, 80, 25) == -ENXIO);
}

// A visible console redraws the new screen whole, in runs of one attribute.
void resize_visible_redraws(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    f.show(f.a);
    rec_reset_log();
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 40, 10), 0);
    KT_EXPECT_EQ(t, rec.nswitch, 1);
    KT_EXPECT_EQ(t, rec.cells_drawn, 40 * 10);
    KT_EXPECT_EQ(t, rec.nruns, 10);
    KT_EXPECT_EQ(t, rec.runs[9].y, 9);
    KT_EXPECT_EQ(t, rec.runs[9].count, 40);
}

// ---- the foreground switch at screen level

void switch_at_screen_level(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    register_vt_notifier(&event_nb);
    nevents = 0;

    // Row 2 carries three attributes: three runs for it.
    u16 *row2 = (u16 *)f.a->vc_origin + 2 * 80;
    for (int x = 10; x < 20; x++)
        row2[x] = 0x1f00 | 'x';
    rec_reset_log();
    f.show(f.a);
    KT_EXPECT_EQ(t, fg_console, CON_A);
    KT_EXPECT(t, master_display_fg == f.a);
    KT_EXPECT(t, con_is_visible(f.a));
    KT_EXPECT_EQ(t, rec.nswitch, 1);
    KT_EXPECT_EQ(t, rec.cells_drawn, 80 * 25);
    KT_EXPECT_EQ(t, rec.nruns, 25 + 2);
    KT_EXPECT_EQ(t, rec.runs[2].y, 2);
    KT_EXPECT_EQ(t, rec.runs[2].count, 10);
    KT_EXPECT_EQ(t, rec.runs[3].x, 10);
    KT_EXPECT_EQ(t, rec.runs[3].first, 0x1f00 | 'x');
    KT_EXPECT_EQ(t, rec.runs[4].x, 20);
    KT_EXPECT_EQ(t, rec.runs[4].count, 60);
    KT_EXPECT_EQ(t, rec.last_cursor, CM_DRAW);
    KT_EXPECT_EQ(t, count_events(VT_UPDATE, f.a, 0, false), 1);

    // Again to the same console: nothing happens.
    rec_reset_log();
    f.show(f.a);
    KT_EXPECT_EQ(t, rec.nswitch, 0);
    KT_EXPECT_EQ(t, rec.cells_drawn, 0);

    // To the other: the old one's cursor goes, its screen is saved and its
    // origin is its own buffer again; a driver that needs no redraw gets
    // no cells.
    rec.switch_ret = 0;
    rec_reset_log();
    f.show(f.b);
    KT_EXPECT_EQ(t, fg_console, CON_B);
    KT_EXPECT(t, !con_is_visible(f.a));
    KT_EXPECT_EQ(t, rec.nsave, 1);
    KT_EXPECT(t, f.a->vc_origin == (unsigned long)f.a->vc_screenbuf);
    KT_EXPECT_EQ(t, rec.nswitch, 1);
    KT_EXPECT_EQ(t, rec.cells_drawn, 0);

    // Drawing on a console that is not shown only touches memory.
    rec_reset_log();
    update_region(f.a, f.a->vc_origin, 80);
    insert_char(f.a, 3);
    KT_EXPECT_EQ(t, rec.nruns, 0);
    // ... and on the shown one it is drawn, from the cursor to the row end.
    gotoxy(f.b, 70, 4);
    insert_char(f.b, 3);
    KT_EXPECT_EQ(t, rec.cells_drawn, 10);
    KT_EXPECT_EQ(t, cell(f.b, 70, 4), 0x0720);
    KT_EXPECT_EQ(t, cell(f.b, 73, 4), 0x0700 | 'E');

    unregister_vt_notifier(&event_nb);
}

void set_console_refusals(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    f.show(f.a);
    KT_EXPECT_EQ(t, set_console(63), -EINVAL);
    KT_EXPECT_EQ(t, set_console(-1), -EINVAL);
    KT_EXPECT_EQ(t, set_console(CON_B + 1), -EINVAL);
    // Graphics mode with automatic switching holds the display.
    f.a->vc_mode = KD_GRAPHICS;
    f.a->vt_mode.mode = VT_AUTO;
    KT_EXPECT_EQ(t, set_console(CON_B), -EINVAL);
    // A process-controlled console may be asked to release it.
    f.a->vt_mode.mode = VT_PROCESS;
    KT_EXPECT_EQ(t, set_console(CON_B), 0);
    KT_EXPECT_EQ(t, want_console, CON_B);
    // The request is withdrawn before the callback can take the lock.
    want_console = -1;
    f.a->vt_mode.mode = VT_AUTO;
    f.a->vc_mode = KD_TEXT;
}

// ---- the selection held across a resize

void resize_clears_selection(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    f.show(f.a);
    // Select rows 3 and 4 (coordinates count from 1), then shrink.
    struct tioct_selection_req {
        unsigned short xs, ys, xe, ye, sel_mode;
    } req = {1, 3, 80, 4, 0};
    mm_segment_t old_fs = get_fs();
    set_fs(KERNEL_DS);
    int ret = set_selection((const struct tioct_selection *)&req, nullptr);
    set_fs(old_fs);
    KT_EXPECT_EQ(t, ret, 0);
    KT_EXPECT(t, sel_cons == f.a);
    // The selected cells are shown inverted.
    KT_EXPECT_EQ(t, cell(f.a, 0, 2), 0x7000 | ('A' + 2));
    KT_EXPECT_EQ(t, cell(f.a, 79, 3), 0x7000 | ('A' + 3));

    gotoxy(f.a, 0, 0);
    KT_EXPECT_EQ(t, vc_do_resize(nullptr, f.a, 40, 10), 0);
    // The copy holds the rows as they are without the selection, and a
    // later clear inverts nothing of the new layout.
    for (int pass = 0; pass < 2; pass++) {
        for (unsigned int y = 0; y < 10; y++) {
            KT_EXPECT_EQ(t, cell(f.a, 0, y), 0x0700 | ('A' + y));
            KT_EXPECT_EQ(t, cell(f.a, 39, y), 0x0700 | ('A' + y));
        }
        clear_selection();
    }
}

// ---- blanking

void blank_levels(ktest *t)
{
    int saved_interval = blankinterval, saved_mode = vesa_blank_mode, saved_off = vesa_off_interval;
    struct {
        int mode, off;
        int first, second; // con_blank levels: at blank, after the off interval (0 none)
    } cases[] = {{0, 0, 1, 0}, {2, 0, 3, 0}, {3, 0, 4, 0}, {2, 100, 1, 3}, {0, 100, 1, 0}};
    for (auto &c : cases) {
        fixture f;
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            break;
        }
        f.show(f.a);
        blankinterval = 600;
        vesa_blank_mode = c.mode;
        vesa_off_interval = c.off;
        poke_blanked_console(); // arms the timer: blank_normal_wait
        KT_EXPECT_EQ(t, blank_state, blank_normal_wait);
        rec_reset_log();
        do_blank_screen(0);
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        KT_EXPECT_EQ(t, rec.nblank, 1);
        KT_EXPECT_EQ(t, rec.blank_args[0][0], c.first);
        KT_EXPECT_EQ(t, rec.blank_args[0][1], 0);
        KT_EXPECT_EQ(t, rec.last_cursor, CM_ERASE);
        KT_EXPECT_EQ(t, rec.nsave, 1);
        // Blanking again is the power-down step, or nothing.
        do_blank_screen(0);
        if (c.second) {
            KT_EXPECT_EQ(t, rec.nblank, 2);
            KT_EXPECT_EQ(t, rec.blank_args[1][0], c.second);
        } else {
            KT_EXPECT_EQ(t, rec.nblank, 1);
        }
        KT_EXPECT_EQ(t, blank_state, blank_off);
        // Nothing is drawn while blanked.
        rec_reset_log();
        update_region(f.a, f.a->vc_origin, 80);
        KT_EXPECT_EQ(t, rec.nruns, 0);
        // Activity unblanks and re-arms.
        poke_blanked_console();
        KT_EXPECT_EQ(t, console_blanked, 0);
        KT_EXPECT_EQ(t, rec.nblank, 1);
        KT_EXPECT_EQ(t, rec.blank_args[0][0], 0);
        KT_EXPECT_EQ(t, blank_state, blank_normal_wait);
        KT_EXPECT_EQ(t, rec.last_cursor, CM_DRAW);
    }
    blankinterval = saved_interval;
    vesa_blank_mode = saved_mode;
    vesa_off_interval = saved_off;
    console_lock();
    vt_arm_blank_timer();
    if (!blankinterval)
        blank_state = blank_off;
    console_unlock();
}

void blank_graphics_and_ignore_poke(ktest *t)
{
    int saved_interval = blankinterval;
    {
        fixture f;
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            return;
        }
        f.show(f.a);
        blankinterval = 600;
        // Entering graphics mode blanks at once, with the mode-switch flag.
        rec_reset_log();
        do_blank_screen(1);
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        KT_EXPECT_EQ(t, rec.nblank, 1);
        KT_EXPECT_EQ(t, rec.blank_args[0][0], -1);
        KT_EXPECT_EQ(t, rec.blank_args[0][1], 1);
        // A graphics-mode console stays blanked.
        f.a->vc_mode = KD_GRAPHICS;
        do_unblank_screen(0);
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        KT_EXPECT_EQ(t, rec.nblank, 1);
        // Back in text mode, leaving graphics unblanks with the flag.
        f.a->vc_mode = KD_TEXT;
        do_unblank_screen(1);
        KT_EXPECT_EQ(t, console_blanked, 0);
        KT_EXPECT_EQ(t, rec.nblank, 2);
        KT_EXPECT_EQ(t, rec.blank_args[1][0], 0);
        KT_EXPECT_EQ(t, rec.blank_args[1][1], 1);

        // A console in graphics mode is only marked blanked by the timer.
        poke_blanked_console();
        f.a->vc_mode = KD_GRAPHICS;
        rec_reset_log();
        do_blank_screen(0);
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        KT_EXPECT_EQ(t, rec.nblank, 0);
        f.a->vc_mode = KD_TEXT;
        // Activity ignored after a blank request.
        ignore_poke = 1;
        poke_blanked_console();
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        unblank_screen();
        KT_EXPECT_EQ(t, console_blanked, 0);
        KT_EXPECT_EQ(t, ignore_poke, 0);
    }
    blankinterval = saved_interval;
    console_lock();
    vt_arm_blank_timer();
    if (!blankinterval)
        blank_state = blank_off;
    console_unlock();
}

// The timer blanks through the console callback; unblanking re-arms it.
void blank_timer(ktest *t)
{
    int saved_interval = blankinterval;
    {
        fixture f(false);
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            return;
        }
        console_lock();
        f.show(f.a);
        rec_reset_log();
        blankinterval = 1;
        poke_blanked_console();
        console_unlock();
        // "Hung" bound only: the timer fires after one second.
        for (int i = 0; i < 3000 && !READ_ONCE(console_blanked); i++)
            msleep(10);
        console_lock();
        KT_EXPECT_EQ(t, console_blanked, CON_A + 1);
        KT_EXPECT(t, rec.nblank >= 1);
        KT_EXPECT_EQ(t, rec.blank_args[0][0], vesa_off_interval ? 1 : vesa_blank_mode + 1);
        blankinterval = saved_interval;
        unblank_screen();
        KT_EXPECT_EQ(t, console_blanked, 0);
        vt_arm_blank_timer();
        if (!blankinterval)
            blank_state = blank_off;
        f.locked = true;
    }
}

// ---- kernel messages

void kmsg_at_margin(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    f.show(f.a);
    int saved_printable = printable;
    printable = 1;
    register_vt_notifier(&event_nb);

    char line[81];
    memset(line, 'x', 80);
    line[80] = 0;
    struct {
        const char *text;
        unsigned int x0, y0;     // cursor before
        unsigned int x, y;       // after
        bool wrap;
        int runs;                // runs drawn
    } cases[] = {
        {line, 0, 0, 79, 0, true, 1},       // exactly to the margin: wrap pending
        {"ab\ncd", 0, 3, 2, 4, false, 2},
        {"abc\rZ", 0, 5, 1, 5, false, 2},
        {"abc\b\bQ", 0, 6, 2, 6, false, 2},
        {"\b", 0, 7, 0, 7, false, 0},
        {"ab\n", 0, 24, 0, 24, false, 1},    // the last row scrolls
    };
    for (auto &c : cases) {
        gotoxy(f.a, c.x0, c.y0);
        rec_reset_log();
        nevents = 0;
        vt_console_print(&vt_console_driver, c.text, strlen(c.text));
        KT_EXPECT_EQ(t, f.a->vc_x, c.x);
        KT_EXPECT_EQ(t, f.a->vc_y, c.y);
        KT_EXPECT_EQ(t, f.a->vc_need_wrap, c.wrap);
        KT_EXPECT_EQ(t, rec.nruns, c.runs);
        KT_EXPECT_EQ(t, count_events(VT_UPDATE, f.a, 0, false), 1);
    }
    // After the wrap, the next byte starts the next line.
    gotoxy(f.a, 0, 10);
    vt_console_print(&vt_console_driver, line, 80);
    KT_EXPECT_EQ(t, cell(f.a, 79, 10), 0x0700 | 'x');
    vt_console_print(&vt_console_driver, "N", 1);
    KT_EXPECT_EQ(t, cell(f.a, 0, 11), 0x0700 | 'N');
    KT_EXPECT_EQ(t, f.a->vc_y, 11);
    KT_EXPECT_EQ(t, f.a->vc_x, 1);
    KT_EXPECT(t, !f.a->vc_need_wrap);
    // Bytes are written raw with the current attribute.
    f.a->vc_attr = 0x1e;
    gotoxy(f.a, 0, 12);
    vt_console_print(&vt_console_driver, "\x1b[", 2);
    KT_EXPECT_EQ(t, cell(f.a, 0, 12), 0x1e1b);
    KT_EXPECT_EQ(t, cell(f.a, 1, 12), 0x1e00 | '[');

    // Redirected to a console that is not shown: its buffer only.
    int old = vt_kmsg_redirect(CON_B + 1);
    KT_EXPECT_EQ(t, vt_kmsg_redirect(-1), CON_B + 1);
    gotoxy(f.b, 0, 0);
    rec_reset_log();
    vt_console_print(&vt_console_driver, "to-b", 4);
    KT_EXPECT_EQ(t, cell(f.b, 0, 0), 0x0700 | 't');
    KT_EXPECT_EQ(t, cell(f.b, 3, 0), 0x0700 | 'b');
    KT_EXPECT_EQ(t, rec.nruns, 0);
    // A redirect to a console that is not allocated falls back to the
    // foreground console.
    vt_kmsg_redirect(CON_B + 2);
    gotoxy(f.a, 0, 13);
    vt_console_print(&vt_console_driver, "fg", 2);
    KT_EXPECT_EQ(t, cell(f.a, 1, 13), 0x1e00 | 'g');
    KT_EXPECT_EQ(t, vt_kmsg_redirect(old), CON_B + 2);

    // Graphics mode takes no messages; nor does anything before start-up.
    fixture::fill_rows(f.a);
    f.a->vc_mode = KD_GRAPHICS;
    gotoxy(f.a, 0, 14);
    vt_console_print(&vt_console_driver, "gfx", 3);
    KT_EXPECT_EQ(t, cell(f.a, 0, 14), 0x0700 | ('A' + 14));
    f.a->vc_mode = KD_TEXT;
    printable = 0;
    vt_console_print(&vt_console_driver, "early", 5);
    KT_EXPECT_EQ(t, cell(f.a, 0, 14), 0x0700 | ('A' + 14));

    // The device behind the console: the foreground console unless named.
    int idx = -5;
    short saved_index = vt_console_driver.index;
    vt_console_driver.index = 0;
    KT_EXPECT(t, vt_console_driver.device(&vt_console_driver, &idx) == console_driver);
    KT_EXPECT_EQ(t, idx, CON_A);
    vt_console_driver.index = 3;
    vt_console_driver.device(&vt_console_driver, &idx);
    KT_EXPECT_EQ(t, idx, 2);
    vt_console_driver.index = saved_index;

    printable = saved_printable;
    unregister_vt_notifier(&event_nb);
}

// ---- notifier events

void notifier_events(ktest *t)
{
    register_vt_notifier(&event_nb);
    nevents = 0;
    struct vc_data *a = nullptr;
    {
        fixture f;
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            unregister_vt_notifier(&event_nb);
            return;
        }
        a = f.a;
        KT_EXPECT_EQ(t, count_events(VT_ALLOCATE, f.a, 0, false), 1);
        KT_EXPECT_EQ(t, count_events(VT_ALLOCATE, f.b, 0, false), 1);
        nevents = 0;
        gotoxy(f.a, 5, 5);
        lf(f.a);
        cr(f.a);
        bs(f.a);  // column 0: no move, no event
        gotoxy(f.a, 5, 5);
        bs(f.a);
        ri(f.a);
        struct {
            unsigned int c;
            int n;
        } writes[] = {{10, 1}, {13, 1}, {8, 1}};
        for (auto &w : writes)
            KT_EXPECT_EQ(t, count_events(VT_WRITE, f.a, w.c, false), w.n);
        KT_EXPECT_EQ(t, count_events(VT_WRITE, f.a, 0, true), 3);
        KT_EXPECT_EQ(t, f.a->vc_x, 4);
        KT_EXPECT_EQ(t, f.a->vc_y, 4);
        // A chain answer is passed back to the caller (the parser's
        // pre-write discard relies on it).
        KT_EXPECT_EQ(t, vt_notify(VT_PREWRITE, f.a, 'q') & NOTIFY_STOP_MASK, 0);
        nevents = 0;
    }
    KT_EXPECT_EQ(t, count_events(VT_DEALLOCATE, a, 0, false), 1);
    KT_EXPECT_EQ(t, nevents, 2);
    unregister_vt_notifier(&event_nb);
}

// ---- cells: scrolling, attributes, inversion, the soft cursor

void scroll_and_chars(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    struct vc_data *v = f.a;
    struct {
        bool up;
        unsigned int top, bottom;
        int nr;
        unsigned int probe_row;
        u16 expect;
    } cases[] = {
        {true, 0, 25, 1, 0, 'B'},   {true, 0, 25, 1, 24, ' '},  {true, 5, 10, 2, 5, 'H'},
        {true, 5, 10, 2, 8, ' '},   {true, 5, 10, 2, 10, 'K'},  {true, 5, 10, 9, 5, 'J'}, // cut to b - t - 1
        {true, 5, 10, 0, 5, 'F'},   {true, 0, 26, 1, 0, 'A'},   {false, 0, 25, 1, 0, ' '},
        {false, 0, 25, 1, 1, 'A'},  {false, 3, 6, 1, 4, 'D'},   {false, 3, 6, 1, 6, 'G'},
    };
    for (auto &c : cases) {
        fixture::fill_rows(v);
        if (c.up)
            scrup(v, c.top, c.bottom, c.nr);
        else
            scrdown(v, c.top, c.bottom, c.nr);
        u16 want = c.expect == ' ' ? 0x0720 : (0x0700 | c.expect);
        KT_EXPECT_EQ(t, cell(v, 0, c.probe_row), want);
        KT_EXPECT_EQ(t, cell(v, 79, c.probe_row), want);
    }

    // Line feed at the region's bottom scrolls the region; reverse at its top.
    fixture::fill_rows(v);
    v->vc_top = 2;
    v->vc_bottom = 6;
    gotoxy(v, 0, 5);
    lf(v);
    KT_EXPECT_EQ(t, v->vc_y, 5);
    KT_EXPECT_EQ(t, cell(v, 0, 2), 0x0700 | 'D');
    KT_EXPECT_EQ(t, cell(v, 0, 6), 0x0700 | 'G');
    gotoxy(v, 0, 2);
    ri(v);
    KT_EXPECT_EQ(t, cell(v, 0, 2), 0x0720);
    KT_EXPECT_EQ(t, cell(v, 0, 3), 0x0700 | 'D');
    // Origin mode clamps rows to the region.
    v->vc_decom = 1;
    gotoxy(v, 100, 0);
    KT_EXPECT_EQ(t, v->vc_y, 2);
    KT_EXPECT_EQ(t, v->vc_x, 79);
    gotoxay(v, 0, 1);
    KT_EXPECT_EQ(t, v->vc_y, 3);
    gotoxy(v, -4, 40);
    KT_EXPECT_EQ(t, v->vc_y, 5);
    KT_EXPECT_EQ(t, v->vc_x, 0);
    v->vc_decom = 0;
    v->vc_top = 0;
    v->vc_bottom = 25;

    // Insert and delete at the row's end lose and fill cells.
    fixture::fill_rows(v);
    u16 *row = (u16 *)v->vc_origin;
    for (int x = 0; x < 80; x++)
        row[x] = 0x0700 | (u16)('0' + x % 10);
    gotoxy(v, 76, 0);
    insert_char(v, 10);
    KT_EXPECT_EQ(t, cell(v, 76, 0), 0x0720);
    KT_EXPECT_EQ(t, cell(v, 79, 0), 0x0720);
    KT_EXPECT_EQ(t, cell(v, 0, 1), 0x0700 | 'B');
    gotoxy(v, 2, 0);
    delete_char(v, 3);
    KT_EXPECT_EQ(t, cell(v, 2, 0), 0x0700 | '5');
    KT_EXPECT_EQ(t, cell(v, 76, 0), 0x0720);
    KT_EXPECT_EQ(t, cell(v, 72, 0), 0x0700 | '5');
}

void attributes_and_inversion(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    struct vc_data *v = f.a;
    struct {
        bool color;
        u16 hi;
        u8 colour;
        int intensity, blink, underline, reverse, italic;
        u8 attr;
        u16 erase;
    } cases[] = {
        {true, 0, 0x07, 1, 0, 0, 0, 0, 0x07, 0x0720},
        {true, 0, 0x07, 2, 0, 0, 0, 0, 0x0f, 0x0720},
        {true, 0, 0x07, 0, 0, 0, 0, 0, 0x08, 0x0720},
        {true, 0, 0x07, 1, 0, 1, 0, 0, 0x03, 0x0720},
        {true, 0, 0x07, 1, 0, 1, 0, 1, 0x02, 0x0720},
        {true, 0, 0x14, 1, 0, 0, 1, 0, 0x41, 0x1420},
        {true, 0, 0x07, 1, 1, 0, 0, 0, 0x87, 0x8720},
        {true, 0x100, 0x07, 2, 0, 0, 0, 0, 0x1e, 0x0e20},
        {false, 0, 0x07, 2, 1, 1, 1, 1, 0x80 | 2 | 2 | 4 | 8, 0x8120},
        {false, 0, 0x07, 1, 0, 0, 0, 0, 0x01, 0x0120},
    };
    for (auto &c : cases) {
        v->vc_can_do_color = c.color;
        v->vc_hi_font_mask = c.hi;
        v->vc_color = c.colour;
        v->vc_intensity = c.intensity;
        v->vc_blink = c.blink;
        v->vc_underline = c.underline;
        v->vc_reverse = c.reverse;
        v->vc_italic = c.italic;
        v->vc_decscnm = 0;
        update_attr(v);
        KT_EXPECT_EQ(t, v->vc_attr, c.attr);
        KT_EXPECT_EQ(t, v->vc_video_erase_char, c.erase);
    }

    struct {
        bool color;
        u16 hi;
        u16 before, after;
    } inv[] = {{true, 0, 0x1741, 0x7141}, {true, 0, 0x9f41, 0xf941}, {true, 0x100, 0x2f41, 0xe341},
               {true, 0x100, 0x1141, 0x1141}, {false, 0, 0x0141, 0x0941}};
    for (auto &c : inv) {
        v->vc_can_do_color = c.color;
        v->vc_hi_font_mask = c.hi;
        u16 *p = (u16 *)v->vc_origin;
        p[100] = c.before;
        p[101] = c.before;
        invert_screen(v, 200, 4, 0);
        KT_EXPECT_EQ(t, p[100], c.after);
        KT_EXPECT_EQ(t, p[101], c.after);
        invert_screen(v, 200, 4, 0);
        KT_EXPECT_EQ(t, p[100], c.before);
    }
    v->vc_can_do_color = 1;
    v->vc_hi_font_mask = 0;

    // The selection pointer: XOR with the mask, restored on the next move,
    // ignored outside the buffer.
    u16 *p = (u16 *)v->vc_origin;
    p[5] = 0x0741;
    complement_pos(v, 10);
    KT_EXPECT_EQ(t, p[5], 0x0741 ^ 0x7700);
    complement_pos(v, (int)v->vc_screenbuf_size);
    KT_EXPECT_EQ(t, p[5], 0x0741);
    complement_pos(v, -1);
    KT_EXPECT_EQ(t, screen_glyph(v, 10), 0x41);
    v->vc_hi_font_mask = 0x100;
    p[5] = 0x0741 | 0x100;
    KT_EXPECT_EQ(t, screen_glyph(v, 10), 0x141);
    v->vc_hi_font_mask = 0;
}

void soft_cursor(ktest *t)
{
    fixture f;
    if (f.err) {
        KT_EXPECT_EQ(t, f.err, 0);
        return;
    }
    f.show(f.a);
    struct vc_data *v = f.a;
    struct {
        u32 type;
        u16 cellv, shown;
        int hw; // hardware cursor draws
    } cases[] = {
        {CUR_SW | CUR_NONE | (0x77 << 8), 0x0741, 0x7041, 0},      // XOR
        {CUR_SW | CUR_UNDERLINE | (0x08 << 16), 0x0741, 0x0f41, 1}, // OR
        {CUR_SW | CUR_NONE | CUR_ALWAYS_BG, 0x0741, 0x7741, 0},      // background kept: flipped
        {CUR_SW | CUR_NONE | CUR_ALWAYS_BG | CUR_INVERT_FG_BG, 0x0741, 0x7041, 0},
        {CUR_UNDERLINE, 0x0741, 0x0741, 1},                          // no soft cursor
    };
    for (auto &c : cases) {
        hide_cursor(v);
        gotoxy(v, 3, 3);
        ((u16 *)v->vc_pos)[0] = c.cellv;
        v->vc_cursor_type = c.type;
        rec_reset_log();
        set_cursor(v);
        KT_EXPECT_EQ(t, *(u16 *)v->vc_pos, c.shown);
        KT_EXPECT_EQ(t, rec.last_cursor == CM_DRAW ? 1 : 0, c.hw);
        // Screen readers see the cell under the cursor.
        KT_EXPECT_EQ(t, vcs_scr_readw(v, (u16 *)v->vc_pos), c.cellv);
        hide_cursor(v);
        KT_EXPECT_EQ(t, *(u16 *)v->vc_pos, c.cellv);
        KT_EXPECT_EQ(t, softcursor_original, -1);
    }
    v->vc_cursor_type = CUR_UNDERLINE;
}

// ---- /dev/tty0 and its "active" attribute

// tty0 opens the console in front at open time; "active" names it.
void tty0_follows_foreground(ktest *t)
{
    if (!vc_cons_allocated(fg_console)) {
        ktest_fail(t, __FILE__, __LINE__, "no foreground console (no display driver?)");
        return;
    }
    sysfs_mount sys;
    char text[32];
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    char want[16];
    sprintf(want, "tty%d\n", fg_console + 1);
    KT_EXPECT_EQ(t, sys.read("class/tty/tty0/active", text, sizeof(text)), (long)strlen(want));
    KT_EXPECT_STREQ(t, text, want);
    {
        // While a test console is in front the attribute follows it.
        fixture f(false);
        if (f.err) {
            KT_EXPECT_EQ(t, f.err, 0);
            return;
        }
        console_lock();
        f.show(f.a);
        console_unlock();
        KT_EXPECT(t, sys.read("class/tty/tty0/active", text, sizeof(text)) > 0);
        KT_EXPECT_STREQ(t, text, "tty61\n");
        f.locked = false;
    }
    KT_EXPECT(t, sys.read("class/tty/tty0/active", text, sizeof(text)) > 0);
    KT_EXPECT_STREQ(t, text, want);

    struct fs_fixture fs;
    if (fsfix_mount_ramfs(t, &fs))
        return;
    struct dentry *node = fsfix_mknod(fs.root, "tty0", S_IFCHR | 0600, MKDEV(4, 0));
    KT_EXPECT(t, !IS_ERR(node));
    if (!IS_ERR(node)) {
        struct file *file = fsfix_open(&fs, node, O_RDWR | O_NOCTTY | O_NONBLOCK);
        KT_EXPECT(t, !IS_ERR(file));
        if (!IS_ERR(file)) {
            struct tty_struct *tty = file_tty(file);
            struct vc_data *vc = vc_cons[fg_console].d;
            KT_EXPECT(t, tty->driver == console_driver);
            KT_EXPECT_EQ(t, tty->index, fg_console);
            KT_EXPECT(t, tty->driver_data == vc);
            KT_EXPECT(t, vc->port.tty == tty);
            KT_EXPECT_EQ(t, tty->winsize.ws_row, vc->vc_rows);
            KT_EXPECT_EQ(t, tty->winsize.ws_col, vc->vc_cols);
            KT_EXPECT_EQ(t, !!(tty->termios.c_iflag & IUTF8), vc->vc_utf);
            KT_EXPECT_EQ(t, tty->ops->write_room(tty), 32768);
            KT_EXPECT_STREQ(t, console_driver->name, "tty");
            KT_EXPECT_EQ(t, console_driver->major, 4);
            KT_EXPECT_EQ(t, console_driver->minor_start, 1);
            KT_EXPECT_EQ(t, console_driver->num, 63);
            fsfix_close(file);
        }
        dput(node);
    }
    fsfix_unmount(&fs);
}

} // namespace

KTEST_SUITE(vtcore, KTEST_CASE(allocation_edges), KTEST_CASE(allocation_cursor_default_and_mono),
            KTEST_CASE(resize_table), KTEST_CASE(resize_driver_refusal_and_user_flag),
            KTEST_CASE(resize_visible_redraws), KTEST_CASE(switch_at_screen_level),
            KTEST_CASE(set_console_refusals), KTEST_CASE(resize_clears_selection),
            KTEST_CASE(blank_levels), KTEST_CASE(blank_graphics_and_ignore_poke), KTEST_CASE(blank_timer),
            KTEST_CASE(kmsg_at_margin), KTEST_CASE(notifier_events), KTEST_CASE(scroll_and_chars),
            KTEST_CASE(attributes_and_inversion), KTEST_CASE(soft_cursor), KTEST_CASE(tty0_follows_foreground));
