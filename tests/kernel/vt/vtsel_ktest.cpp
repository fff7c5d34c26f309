// Selection and paste on the foreground console, from inside: cells are
// written straight into console 0's screen, selections are made as the
// control request makes them (console_lock held), and tty1's input is
// read back in raw mode.  The spans of each mode by table; Unicode mode's
// UTF-8; and the fault the paste had: a paste that waits on a full input
// queue while a new selection replaces the text must go on delivering the
// text it started with, even when the old text's memory is handed out
// again meanwhile.
#include "../fs/fs_fixture.h"
#include "../sched/ktask.h"

#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kbd_kern.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/sched.h>
#include <tovix/selection.h>
#include <tovix/slab.h>
#include <tovix/gfp.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/vt_kern.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/stat.h>
#include <uapi/tovix/vt.h>

namespace {

#define EXPECT(t, cond)                                                         \
    do {                                                                        \
        if (!(cond))                                                            \
            ktest_fail((t), __FILE__, __LINE__, "expected %s", #cond);          \
    } while (0)

struct console_fixture {
    fs_fixture fs;
    struct dentry *node;
    struct file *file;
    tty_struct *tty;
    vc_data *vc;
};

int open_tty1(ktest *t, console_fixture *f)
{
    *f = {};
    if (fsfix_mount_ramfs(t, &f->fs))
        return -1;
    f->node = fsfix_mknod(f->fs.root, "tty1", S_IFCHR | 0600, MKDEV(4, 1));
    if (IS_ERR(f->node)) {
        ktest_fail(t, __FILE__, __LINE__, "mknod: %ld", PTR_ERR(f->node));
        fsfix_unmount(&f->fs);
        return -1;
    }
    f->file = fsfix_open(&f->fs, f->node, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (IS_ERR(f->file)) {
        ktest_fail(t, __FILE__, __LINE__, "open tty1: %ld", PTR_ERR(f->file));
        dput(f->node);
        fsfix_unmount(&f->fs);
        return -1;
    }
    f->tty = file_tty(f->file);
    // Raw input without echo: pasted bytes arrive as copied, the screen
    // stays as drawn.
    struct ktermios kt = f->tty->termios;
    kt.c_iflag &= ~(ICRNL | IXON);
    kt.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
    kt.c_cc[VMIN] = 1;
    kt.c_cc[VTIME] = 0;
    tty_set_termios(f->tty, &kt);
    console_lock();
    f->vc = vc_cons[fg_console].d;
    console_unlock();
    return 0;
}

void close_tty1(console_fixture *f)
{
    console_lock();
    clear_selection();
    console_unlock();
    fsfix_close(f->file);
    dput(f->node);
    fsfix_unmount(&f->fs);
}

// Cells of the displayed screen, console_lock held by the caller.
void put_cell(vc_data *vc, unsigned row, unsigned col, u16 glyph)
{
    u16 *p = screen_pos(vc, (int)(row * vc->vc_cols + col), 1);
    vcs_scr_writew(vc, (u16)((vcs_scr_readw(vc, p) & 0xff00) | glyph), p);
}

void blank_screen(vc_data *vc)
{
    for (unsigned r = 0; r < vc->vc_rows; r++)
        for (unsigned c = 0; c < vc->vc_cols; c++)
            put_cell(vc, r, c, ' ');
}

void put_text(vc_data *vc, unsigned row, unsigned col, const char *s)
{
    for (; *s; s++)
        put_cell(vc, row, col++, (unsigned char)*s);
}

void fill_screen(vc_data *vc, char c)
{
    for (unsigned r = 0; r < vc->vc_rows; r++)
        for (unsigned col = 0; col < vc->vc_cols; col++)
            put_cell(vc, r, col, (unsigned char)c);
}

long select_span(vc_data *, unsigned short xs, unsigned short ys, unsigned short xe, unsigned short ye,
                 unsigned short mode, tty_struct *tty)
{
    struct tioct_selection s = {xs, ys, xe, ye, mode};
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    console_lock();
    long r = set_selection(&s, tty);
    console_unlock();
    set_fs(old);
    return r;
}

// Whatever tty1's input holds now.
size_t drain(struct file *file, char *buf, size_t size)
{
    size_t n = 0;
    while (n + 1 < size) {
        loff_t pos = 0;
        ssize_t r = fsfix_read(file, buf + n, size - 1 - n, &pos);
        if (r <= 0)
            break;
        n += (size_t)r;
    }
    buf[n] = 0;
    return n;
}

size_t pasted(console_fixture *f, char *buf, size_t size)
{
    char junk[128];
    drain(f->file, junk, sizeof junk);
    if (paste_selection(f->tty) != 0)
        return (size_t)-1;
    return drain(f->file, buf, size);
}

void spans_by_mode(ktest *t)
{
    console_fixture f;
    if (open_tty1(t, &f))
        return;
    const unsigned cols = f.vc->vc_cols, rows = f.vc->vc_rows;
    console_lock();
    blank_screen(f.vc);
    put_text(f.vc, 0, 0, "ab");
    put_text(f.vc, 2, 0, "foo_bar-baz qux");
    put_text(f.vc, 3, 0, "one two");
    put_cell(f.vc, rows - 1, cols - 1, 'Z');
    console_unlock();

    struct row {
        unsigned short xs, ys, xe, ye, mode;
        const char *text;
    };
    const row table[] = {
        {1, 1, (unsigned short)cols, 1, 0, "ab\r"},
        {5, 3, 5, 3, 1, "foo_bar"},
        {10, 3, 10, 3, 1, "baz"},
        {13, 3, 13, 3, 1, "qux"},
        {12, 3, 12, 3, 1, " "},       // a blank word: the blanks around it
        {3, 4, 3, 4, 2, "one two\r"},
        {1, 1, 2, 4, 0, "ab\r\rfoo_bar-baz qux\ron"},
        {0, 0, 0, 0, 0, "Z"},
        {65535, 65535, 65535, 65535, 1, "Z"},
    };
    for (const row &r : table) {
        EXPECT(t, select_span(f.vc, r.xs, r.ys, r.xe, r.ye, r.mode, f.tty) == 0);
        char got[512];
        size_t n = pasted(&f, got, sizeof got);
        if (n != strlen(r.text) || strcmp(got, r.text))
            ktest_fail(t, __FILE__, __LINE__, "span %u,%u-%u,%u mode %u: %zu bytes \"%s\", expected \"%s\"", r.xs,
                       r.ys, r.xe, r.ye, r.mode, n, got, r.text);
    }
    EXPECT(t, select_span(f.vc, 1, 1, 2, 1, 5, f.tty) == -EINVAL);
    EXPECT(t, select_span(f.vc, 1, 1, 2, 1, 4, f.tty) == 0);
    char got[64];
    EXPECT(t, pasted(&f, got, sizeof got) == 1 && !strcmp(got, "Z")); // cleared, still pastes
    close_tty1(&f);
}

void unicode_mode_stores_utf8(ktest *t)
{
    console_fixture f;
    if (open_tty1(t, &f))
        return;
    console_lock();
    blank_screen(f.vc);
    put_cell(f.vc, 0, 0, 0x82); // e acute in the PC font
    put_cell(f.vc, 0, 1, 'e');
    unsigned char mode = kbd_table[fg_console].kbdmode;
    kbd_table[fg_console].kbdmode = VC_UNICODE;
    console_unlock();

    EXPECT(t, select_span(f.vc, 1, 1, 2, 1, 0, f.tty) == 0);
    console_lock();
    kbd_table[fg_console].kbdmode = VC_XLATE;
    console_unlock();
    char got[16];
    EXPECT(t, pasted(&f, got, sizeof got) == 3);
    EXPECT(t, (unsigned char)got[0] == 0xC3 && (unsigned char)got[1] == 0xA9 && got[2] == 'e');

    // The same cells in the 8-bit mode: Latin-1 through the first table.
    EXPECT(t, select_span(f.vc, 1, 1, 2, 1, 0, f.tty) == 0); // same span: the text stays
    EXPECT(t, pasted(&f, got, sizeof got) == 3 && (unsigned char)got[0] == 0xC3);
    EXPECT(t, select_span(f.vc, 1, 1, 3, 1, 0, f.tty) == 0);
    EXPECT(t, pasted(&f, got, sizeof got) == 3);
    EXPECT(t, (unsigned char)got[0] == 0xE9 && got[1] == 'e' && got[2] == '\r'); // blanks to the row's end
    console_lock();
    kbd_table[fg_console].kbdmode = mode;
    console_unlock();
    close_tty1(&f);
}

struct paster {
    tty_struct *tty;
    int pastes;
    int started; // pastes begun
};

int paster_main(void *arg)
{
    auto *p = static_cast<paster *>(arg);
    for (int i = 0; i < p->pastes; i++) {
        __atomic_store_n(&p->started, i + 1, __ATOMIC_SEQ_CST);
        int r = paste_selection(p->tty);
        if (r)
            return r;
    }
    return 0;
}

void paste_keeps_its_text_while_replaced(ktest *t)
{
    console_fixture f;
    if (open_tty1(t, &f))
        return;
    const size_t len = f.vc->vc_cols * f.vc->vc_rows;
    console_lock();
    fill_screen(f.vc, 'o');
    console_unlock();
    EXPECT(t, select_span(f.vc, 1, 1, (unsigned short)f.vc->vc_cols, (unsigned short)f.vc->vc_rows, 0, f.tty) == 0);
    char junk[128];
    drain(f.file, junk, sizeof junk);

    // Three screens overfill the input queue: the paster waits in its
    // last paste, throttled, holding the text it started with.
    paster p = {f.tty, 3, 0};
    task_struct *task = ktask_start(paster_main, &p, "vtsel-paste");
    bool waiting = false;
    for (long spins = 0; spins < 10000000 && !waiting; spins++) {
        waiting = __atomic_load_n(&p.started, __ATOMIC_SEQ_CST) == 3 && test_bit(TTY_THROTTLED, &f.tty->flags) &&
                  task->state == TASK_INTERRUPTIBLE;
        if (!waiting)
            yield();
    }
    EXPECT(t, waiting);

    // Replace the text, then take every block of its size class we can
    // get quickly and scribble on it, as the next users of freed text
    // would.
    // (Cleared first: the same span again would keep the old text.)
    console_lock();
    fill_screen(f.vc, 'n');
    console_unlock();
    EXPECT(t, select_span(f.vc, 1, 1, 1, 1, TIOCL_SELCLEAR, f.tty) == 0);
    EXPECT(t, select_span(f.vc, 1, 1, (unsigned short)f.vc->vc_cols, (unsigned short)f.vc->vc_rows, 0, f.tty) == 0);
    void *blocks[32];
    for (auto &b : blocks) {
        b = kmalloc(len + 16, GFP_KERNEL_CTX);
        if (b)
            memset(b, 'X', len + 16);
    }

    static char buf[3 * 80 * 60 + 16];
    size_t want = 3 * len < sizeof buf ? 3 * len : sizeof buf - 1;
    size_t n = 0;
    for (long spins = 0; spins < 10000000 && n < want; spins++) {
        loff_t pos = 0;
        ssize_t r = fsfix_read(f.file, buf + n, want - n < 64 ? want - n : 64, &pos);
        if (r > 0)
            n += (size_t)r;
        else
            yield();
    }
    ktask_wait_dead(task);
    for (auto b : blocks)
        kfree(b);
    EXPECT(t, n == want);
    // Each paste is one whole text: the first two and the waiting one
    // the old text; nothing of the scribbled memory.
    for (size_t i = 0; i < n; i++)
        if (buf[i] != 'o') {
            ktest_fail(t, __FILE__, __LINE__, "byte %zu of the pasted stream is '%c', expected 'o'", i, buf[i]);
            break;
        }
    // The next paste has the new text.
    char got[16];
    drain(f.file, junk, sizeof junk);
    EXPECT(t, paste_selection(f.tty) == 0);
    EXPECT(t, drain(f.file, got, 8) == 7 && got[0] == 'n' && got[6] == 'n');
    close_tty1(&f);
}

} // namespace

KTEST_SUITE(vtsel, {"spans_by_mode", spans_by_mode}, {"unicode_mode_stores_utf8", unicode_mode_stores_utf8},
            {"paste_keeps_its_text_while_replaced", paste_keeps_its_text_while_replaced});
