// The braille driver on the target (suite "braille"): what it answers
// when consoles are handed to it and taken back, and what reaches the
// display when the foreground terminal is written.  Test consoles stand
// in for the serial port; the machine has no braille console of its own.
#include "../fs/fs_fixture.h"
#include "../input/tinput.h"
#include <tovix/brl.h>
#include <tovix/console.h>
#include <tovix/console_struct.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/kbd_kern.h>
#include <tovix/kdev_t.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/vt_kern.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/input.h>
#include <uapi/tovix/stat.h>

namespace {

struct fake_display {
    console con;
    int setups;
    int setup_answer;
    char options[16];
    u8 out[1024];
    unsigned int len;
    int frames;
};

fake_display *of(console *con) { return reinterpret_cast<fake_display *>(con); }

int fake_setup(console *con, char *options)
{
    fake_display *d = of(con);
    d->setups++;
    strlcpy(d->options, options ? options : "(none)", sizeof(d->options));
    return d->setup_answer;
}

// Each write is one frame: only the last is kept.
void fake_write(console *con, const char *s, unsigned int n)
{
    fake_display *d = of(con);
    d->frames++;
    d->len = 0;
    for (unsigned int i = 0; i < n && d->len < sizeof(d->out); i++)
        d->out[d->len++] = (u8)s[i];
}

void init_display(fake_display *d, short flags, int setup_answer)
{
    memset(d, 0, sizeof(*d));
    strlcpy(d->con.name, "brltest", sizeof(d->con.name));
    d->con.write = fake_write;
    d->con.setup = fake_setup;
    d->con.flags = flags;
    d->con.index = -1;
    d->setup_answer = setup_answer;
}

// The 40 cells of the last frame written, unescaped, with the checksum
// checked; false when the bytes are no frame.
bool last_line(const fake_display *d, char line[41])
{
    if (d->len >= 2 && d->out[0] == 0x02 && d->out[1] == '>') {
        unsigned int i = 2;
        u8 sum = '>';
        int cells = 0;
        bool ok = true;
        while (ok && cells <= 40 && i < d->len) {
            u8 c = d->out[i++];
            if (c == 0x01 && i < d->len)
                c = (u8)(d->out[i++] & ~0x40);
            else if (c <= 0x05)
                ok = false;
            if (cells < 40) {
                line[cells] = (char)c;
                sum ^= c;
            } else if (c != sum) {
                ok = false;
            }
            cells++;
        }
        if (ok && cells == 41 && i + 1 == d->len && d->out[i] == 0x02) {
            line[40] = '\0';
            return true;
        }
    }
    return false;
}

void registration_answers(ktest *t)
{
    static fake_display plain, broken, first, second;

    // Not flagged for braille: nothing happens.
    init_display(&plain, 0, 0);
    KT_EXPECT_EQ(t, 0, braille_register_console(&plain.con, 2, nullptr, nullptr));
    KT_EXPECT_EQ(t, 0, plain.setups);
    KT_EXPECT_EQ(t, 0, plain.con.flags);
    KT_EXPECT(t, braille_unregister_console(&plain.con) != 1);

    // The port's own refusal comes back, and leaves the display free.
    init_display(&broken, CON_BRL, -EIO);
    KT_EXPECT_EQ(t, -EIO, braille_register_console(&broken.con, 1, nullptr, nullptr));
    KT_EXPECT_EQ(t, 0, broken.con.flags & CON_ENABLED);

    // Without options the port runs at the display's default.
    init_display(&first, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&first.con, 3, nullptr, brl));
    KT_EXPECT_EQ(t, 1, first.setups);
    KT_EXPECT_STREQ(t, "57600o8", first.options);
    KT_EXPECT(t, first.con.flags & CON_ENABLED);
    KT_EXPECT_EQ(t, 3, first.con.index);

    // One display only; the second console's port is not touched.
    init_display(&second, CON_BRL, 0);
    char opts[] = "9600n8";
    KT_EXPECT_EQ(t, -ENODEV, braille_register_console(&second.con, 0, opts, brl));
    KT_EXPECT_EQ(t, 0, second.setups);
    KT_EXPECT_EQ(t, -EINVAL, braille_unregister_console(&second.con));

    KT_EXPECT_EQ(t, 1, braille_unregister_console(&first.con));
    KT_EXPECT_EQ(t, -EINVAL, braille_unregister_console(&first.con));

    // Free again: the options given are the port's.
    KT_EXPECT_EQ(t, 1, braille_register_console(&second.con, 0, opts, brl));
    KT_EXPECT_STREQ(t, "9600n8", second.options);
    KT_EXPECT_EQ(t, 1, braille_unregister_console(&second.con));
}

void foreground_output_reaches_the_display(ktest *t)
{
    static fake_display d;
    struct vc_data *fg = vc_cons[fg_console].d;
    struct vc_data *other = nullptr;
    for (int i = 0; i < MAX_NR_CONSOLES && !other; i++)
        if (i != fg_console && vc_cons[i].d)
            other = vc_cons[i].d;
    if (!fg) {
        ktest_fail(t, __FILE__, __LINE__, "no foreground terminal");
        return;
    }

    init_display(&d, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&d.con, 0, nullptr, brl));

    // The console lock keeps the terminals' own output out of the way.
    console_lock();
    const char text[] = "\nbraille ok";
    for (const char *p = text; *p; p++)
        vt_notify(VT_WRITE, fg, (unsigned char)*p);
    char line[41];
    bool framed = last_line(&d, line);
    KT_EXPECT(t, framed);
    if (framed)
        KT_EXPECT_STREQ(t, "braille ok                              ", line);
    int frames = d.frames;

    // A line already shown is not sent again; another terminal's output
    // does not reach the display.
    vt_notify(VT_WRITE, fg, '\n');
    if (other)
        vt_notify(VT_WRITE, other, 'x');
    KT_EXPECT_EQ(t, frames, d.frames);

    vt_notify(VT_WRITE, fg, '\b');
    KT_EXPECT_EQ(t, frames + 1, d.frames);
    framed = last_line(&d, line);
    KT_EXPECT(t, framed);
    if (framed)
        KT_EXPECT_STREQ(t, "braille o                               ", line);
    console_unlock();

    KT_EXPECT_EQ(t, 1, braille_unregister_console(&d.con));

    // Once the console is gone, nothing is written to it.
    frames = d.frames;
    console_lock();
    vt_notify(VT_WRITE, fg, 'y');
    console_unlock();
    KT_EXPECT_EQ(t, frames, d.frames);
}

// Review mode over a screen whose rows tell their halves apart: row r
// holds 40 times 'a' + r, then 'A' + r up to the last column.  Keys come
// from a test keyboard through the console keyboard.
struct review_fixture {
    fs_fixture fs{};
    struct dentry *node = nullptr;
    struct file *file = nullptr;
    struct tinput *kbd = nullptr;
    bool ok = false;

    explicit review_fixture(ktest *t)
    {
        if (kbd_init() != 0 || !vc_cons_allocated(0) || fg_console != 0) {
            ktest_fail(t, __FILE__, __LINE__, "console 0 in front is needed");
            return;
        }
        if (fsfix_mount_ramfs(t, &fs))
            return;
        node = fsfix_mknod(fs.root, "tty1", S_IFCHR | 0600, MKDEV(4, 1));
        if (IS_ERR(node)) {
            ktest_fail(t, __FILE__, __LINE__, "mknod: %ld", PTR_ERR(node));
            node = nullptr;
            return;
        }
        file = fsfix_open(&fs, node, O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (IS_ERR(file)) {
            ktest_fail(t, __FILE__, __LINE__, "open tty1: %ld", PTR_ERR(file));
            file = nullptr;
            return;
        }
        kbd = tinput_create_keyboard();
        ok = kbd != nullptr;
        KT_EXPECT(t, ok);
    }
    ~review_fixture()
    {
        if (kbd)
            tinput_destroy(kbd);
        if (file)
            fsfix_close(file);
        if (node)
            dput(node);
        fsfix_unmount(&fs);
    }

    void write(const char *s, size_t n)
    {
        loff_t pos = 0;
        fsfix_write(file, s, n, &pos);
    }
    void key(unsigned int code)
    {
        tinput_key(kbd, code, 1);
        tinput_key(kbd, code, 0);
    }
};

// The line the window shows at row `row` from column `col`.
void window_at(const struct vc_data *vc, int row, int col, char out[41])
{
    for (int i = 0; i < 40; i++) {
        int x = col + i;
        out[i] = x >= (int)vc->vc_cols ? ' ' : (char)((x < 40 ? 'a' : 'A') + row % 26);
    }
    out[40] = '\0';
}

void review_window_moves(ktest *t)
{
    constexpr unsigned int INSERT = 110, LEFT = 105, RIGHT = 106, UP = 103, DOWN = 108, HOME = 102,
                           PAGEUP = 104, PAGEDOWN = 109;
    review_fixture f(t);
    if (!f.ok)
        return;
    struct vc_data *vc = vc_cons[fg_console].d;
    const int cols = (int)vc->vc_cols, rows = (int)vc->vc_rows;
    if (cols != 80 || rows < 4) {
        ktest_fail(t, __FILE__, __LINE__, "an 80-column screen is needed, not %dx%d", cols, rows);
        return;
    }

    static fake_display d;
    init_display(&d, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&d.con, 0, nullptr, brl));

    static char screen[8192];
    int n = 0;
    for (int r = 0; r < rows; r++) {
        n += snprintf(screen + n, sizeof(screen) - n, "\033[%d;1H", r + 1);
        for (int x = 0; x < cols; x++)
            screen[n++] = (char)((x < 40 ? 'a' : 'A') + r % 26);
    }
    // The cursor in the right half of row 2.
    n += snprintf(screen + n, sizeof(screen) - n, "\033[3;46H");
    f.write(screen, n);

    // Each step: a key, then the window the display shows (a frame is
    // written only when the line changes).
    struct {
        const char *what;
        unsigned int key;
        int row, col;
        bool new_frame;
    } steps[] = {
        {"Insert: the window at the cursor", INSERT, 2, 40, true},
        {"Left: 40 columns left", LEFT, 2, 0, true},
        {"Left at column 0: the end of the row above", LEFT, 1, 40, true},
        {"Page Up: the top left", PAGEUP, 0, 0, true},
        {"Up at the top stays", UP, 0, 0, false},
        {"Left at the top left stays", LEFT, 0, 0, false},
        {"Right: 40 columns right", RIGHT, 0, 40, true},
        {"Right at the end: the next row", RIGHT, 1, 0, true},
        {"Down: one row", DOWN, 2, 0, true},
        {"Home: back to the cursor", HOME, 2, 40, true},
        {"Page Down: the last row", PAGEDOWN, rows - 1, 0, true},
        {"Down at the bottom stays", DOWN, rows - 1, 0, false},
        {"Right on the last row", RIGHT, rows - 1, 40, true},
        {"Right at the very end stays", RIGHT, rows - 1, 40, false},
        {"Up: one row", UP, rows - 2, 40, true},
    };
    for (const auto &st : steps) {
        int frames = d.frames;
        f.key(st.key);
        char want[41], got[41];
        window_at(vc, st.row, st.col, want);
        KT_EXPECT_EQ(t, st.new_frame ? frames + 1 : frames, d.frames);
        bool framed = last_line(&d, got);
        if (!framed || strcmp(want, got) != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: shows \"%s\", wanted \"%s\"", st.what,
                       framed ? got : "(no frame)", want);
    }

    // Insert again: console mode, as the machine was.
    f.key(INSERT);

    KT_EXPECT_EQ(t, 1, braille_unregister_console(&d.con));
    f.write("\033[H\033[J", 6);
}

// The tones the keyboard was asked for since `from`, 0 for silence.
int tones(const struct tinput *kbd, int from, int *out, int max)
{
    int n = 0;
    for (int i = from; i < READ_ONCE(kbd->nout) && n < max; i++)
        if (kbd->out[i].type == EV_SND && kbd->out[i].code == SND_TONE)
            out[n++] = kbd->out[i].value;
    return n;
}

// With the sound on (the boot's "braille_console.sound=1"): each key's
// beep, or none, through the test keyboard's tone.
void keys_beep(ktest *t)
{
    constexpr unsigned int INSERT = 110, UP = 103, PAGEUP = 104;
    review_fixture f(t);
    if (!f.ok)
        return;
    static fake_display d;
    init_display(&d, CON_BRL, 0);
    char brl[] = "";
    KT_EXPECT_EQ(t, 1, braille_register_console(&d.con, 0, nullptr, brl));

    // A lock key beeps high when its light came on, low when it went off;
    // each is pressed twice, which leaves the lights as they were.
    struct {
        const char *what;
        unsigned int key;
        int hz;  // 0: no beep
        int led; // a lock key's light, or -1
    } steps[] = {
        {"Insert: review mode", INSERT, 880, -1},
        {"Page Up: no beep", PAGEUP, 0, -1},
        {"Up at the top", UP, 220, -1},
        {"Insert: console mode", INSERT, 440, -1},
        {"Caps Lock", KEY_CAPSLOCK, 0, VC_CAPSLOCK},
        {"Caps Lock again", KEY_CAPSLOCK, 0, VC_CAPSLOCK},
        {"Num Lock", KEY_NUMLOCK, 0, VC_NUMLOCK},
        {"Num Lock again", KEY_NUMLOCK, 0, VC_NUMLOCK},
    };
    for (auto &st : steps) {
        int from = READ_ONCE(f.kbd->nout);
        f.key(st.key);
        if (st.led >= 0)
            st.hz = vt_get_leds(fg_console, st.led) ? 880 : 440;
        // The key queued its beep, if any, for the system workqueue.
        flush_scheduled_work();
        int got[8];
        int n = tones(f.kbd, from, got, 8);
        if (st.hz == 0) {
            KT_EXPECT_EQ(t, 0, n);
            continue;
        }
        if (n == 0 || got[0] != st.hz) {
            ktest_fail(t, __FILE__, __LINE__, "%s: tone %d, wanted %d", st.what, n ? got[0] : -1, st.hz);
            continue;
        }
        // The tone ends by itself; the next one must not find it still on.
        bool quiet = false;
        for (int i = 0; i < 20000 && !quiet; i++) {
            n = tones(f.kbd, from, got, 8);
            quiet = n >= 2 && got[n - 1] == 0;
            if (!quiet)
                msleep(1);
        }
        KT_EXPECT(t, quiet);
    }
    KT_EXPECT_EQ(t, 1, braille_unregister_console(&d.con));
}

} // namespace

KTEST_SUITE(dev_braille_sound, KTEST_CASE(keys_beep));

KTEST_SUITE(braille, KTEST_CASE(registration_answers), KTEST_CASE(foreground_output_reaches_the_display),
            KTEST_CASE(review_window_moves));
