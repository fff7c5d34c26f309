// Key events from a test keyboard to the bytes the foreground console's
// terminal reads (suite "kbd_tty"): tty1 is opened raw and without echo,
// each case sets the keyboard mode, types its keys through the input core
// and the "kbd" handler, and waits (bounded) for its bytes to arrive.
// Dead keys, Alt+keypad and AltGr hexadecimal entry, Caps and Num Lock,
// medium-raw and emulated raw codes, and the secure-attention key in raw
// mode.
#include "../fs/fs_fixture.h"
#include "../input/tinput.h"

#include <tovix/console_struct.h>
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/input.h>
#include <tovix/kbd_kern.h>
#include <tovix/kdev_t.h>
#include <tovix/keyboard.h>
#include <tovix/ktest.h>
#include <tovix/string.h>
#include <tovix/tty.h>
#include <tovix/uaccess.h>
#include <tovix/vt_kern.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/keyboard.h>
#include <uapi/tovix/stat.h>

namespace {

struct tty1_fixture {
    fs_fixture fs{};
    struct dentry *node = nullptr;
    struct file *file = nullptr;
    struct tinput *kbd = nullptr;
    bool ok = false;
    int saved_mode = -1;

    explicit tty1_fixture(ktest *t)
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
        struct tty_struct *tty = file_tty(file);
        struct ktermios kt = tty->termios;
        kt.c_iflag &= ~(ICRNL | IXON | ISTRIP | INLCR);
        kt.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        kt.c_cc[VMIN] = 1;
        kt.c_cc[VTIME] = 0;
        tty_set_termios(tty, &kt);
        saved_mode = vt_do_kdgkbmode(0);
        kbd = tinput_create_keyboard();
        ok = kbd != nullptr;
        KT_EXPECT(t, ok);
    }
    ~tty1_fixture()
    {
        if (kbd)
            tinput_destroy(kbd);
        if (saved_mode >= 0)
            vt_do_kdskbmode(0, (unsigned int)saved_mode);
        if (file)
            fsfix_close(file);
        if (node)
            dput(node);
        fsfix_unmount(&fs);
    }

    // Everything tty1's input holds now.
    size_t drain(char *buf, size_t size)
    {
        size_t n = 0;
        while (n < size) {
            loff_t pos = 0;
            ssize_t r = fsfix_read(file, buf + n, size - n, &pos);
            if (r <= 0)
                break;
            n += (size_t)r;
        }
        return n;
    }

    // Waits for `want` bytes (the flip buffer's work delivers them); the
    // bound only means "hung".  Then a short look for any extra byte.
    size_t collect(char *buf, size_t size, size_t want)
    {
        size_t n = 0;
        for (int i = 0; i < 20000 && n < want; i++) {
            n += drain(buf + n, size - n);
            if (n < want)
                msleep(1);
        }
        flush_scheduled_work();
        n += drain(buf + n, size - n);
        return n;
    }
};

struct key_ev {
    unsigned int code;
    int down;
};

constexpr unsigned int MINUS = KEY_MINUS;

struct bytes_case {
    const char *what;
    int mode;      // K_XLATE, K_UNICODE, K_MEDIUMRAW, K_RAW
    int lockflags; // CON_SET_LOCK_FLAGS value
    key_ev keys[12];
    int nkeys;
    const char *want;
    size_t want_len;
};

#define B(s) s, sizeof(s) - 1

const bytes_case cases[] = {
    {"letter", K_UNICODE, 0, {{KEY_A, 1}, {KEY_A, 0}}, 2, B("a")},
    {"Shift", K_UNICODE, 0, {{KEY_LEFTSHIFT, 1}, {KEY_A, 1}, {KEY_A, 0}, {KEY_LEFTSHIFT, 0}}, 4, B("A")},
    {"Caps Lock", K_UNICODE, 0x04, {{KEY_A, 1}, {KEY_A, 0}}, 2, B("A")},
    {"Caps Lock key", K_UNICODE, 0, {{KEY_CAPSLOCK, 1}, {KEY_CAPSLOCK, 0}, {KEY_B, 1}, {KEY_B, 0},
                                      {KEY_CAPSLOCK, 1}, {KEY_CAPSLOCK, 0}, {KEY_B, 1}, {KEY_B, 0}}, 8, B("Bb")},
    {"dead acute, e (Unicode)", K_UNICODE, 0, {{MINUS, 1}, {MINUS, 0}, {KEY_E, 1}, {KEY_E, 0}}, 4, B("\xc3\xa9")},
    {"dead acute, e (8-bit)", K_XLATE, 0, {{MINUS, 1}, {MINUS, 0}, {KEY_E, 1}, {KEY_E, 0}}, 4, B("\xe9")},
    {"dead acute, x", K_UNICODE, 0, {{MINUS, 1}, {MINUS, 0}, {KEY_X, 1}, {KEY_X, 0}}, 4, B("'x")},
    {"Alt, keypad 6 5", K_UNICODE, 0x02,
     {{KEY_LEFTALT, 1}, {KEY_KP6, 1}, {KEY_KP6, 0}, {KEY_KP5, 1}, {KEY_KP5, 0}, {KEY_LEFTALT, 0}}, 6, B("A")},
    {"AltGr, e 9", K_UNICODE, 0,
     {{KEY_RIGHTALT, 1}, {KEY_E, 1}, {KEY_E, 0}, {KEY_KP9, 1}, {KEY_KP9, 0}, {KEY_RIGHTALT, 0}}, 6,
     B("\xc3\xa9")},
    {"keypad 7 without Num Lock", K_UNICODE, 0, {{KEY_KP7, 1}, {KEY_KP7, 0}}, 2, B("\033[1~")},
    {"keypad 7 with Num Lock", K_UNICODE, 0x02, {{KEY_KP7, 1}, {KEY_KP7, 0}}, 2, B("7")},
    {"Num Lock key", K_UNICODE, 0, {{KEY_NUMLOCK, 1}, {KEY_NUMLOCK, 0}, {KEY_KP7, 1}, {KEY_KP7, 0}}, 4, B("7")},
    {"medium raw", K_MEDIUMRAW, 0, {{KEY_A, 1}, {KEY_A, 0}}, 2, B("\x1e\x9e")},
    {"raw, emulated", K_RAW, 0, {{KEY_A, 1}, {KEY_A, 0}}, 2, B("\x1e\x9e")},
    {"raw Pause", K_RAW, 0, {{KEY_PAUSE, 1}, {KEY_PAUSE, 0}}, 2, B("\xe1\x1d\x45\xe1\x9d\xc5")},
    {"raw Up", K_RAW, 0, {{KEY_UP, 1}, {KEY_UP, 0}}, 2, B("\xe0\x48\xe0\xc8")},
};

void set_dead_acute(bool on)
{
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    plain_map[MINUS] = on ? U(K(KT_DEAD, 1)) : U(K(KT_LATIN, '-'));
    spin_unlock_irqrestore(&kbd_event_lock, flags);
}

void keys_to_bytes(ktest *t)
{
    tty1_fixture f(t);
    if (!f.ok)
        return;
    set_dead_acute(true);
    // Whatever other typing left on the way is delivered and dropped first.
    char junk[256];
    flush_scheduled_work();
    f.drain(junk, sizeof junk);
    for (const bytes_case &c : cases) {
        flush_scheduled_work();
        f.drain(junk, sizeof junk);
        KT_EXPECT_EQ(t, vt_do_kdskbmode(0, (unsigned int)c.mode), 0);
        KT_EXPECT_EQ(t, vt_do_kdskled(0, KBD_REQ_SET_LOCK_FLAGS, (unsigned long)c.lockflags, 1), 0);
        for (int i = 0; i < c.nkeys; i++)
            tinput_key(f.kbd, c.keys[i].code, c.keys[i].down);
        char got[64];
        size_t n = f.collect(got, sizeof got, c.want_len);
        if (n != c.want_len || memcmp(got, c.want, n) != 0) {
            char hex[3 * 16 + 1] = {};
            for (size_t i = 0; i < n && i < 16; i++) {
                const char *digits = "0123456789abcdef";
                hex[3 * i] = digits[(unsigned char)got[i] >> 4];
                hex[3 * i + 1] = digits[(unsigned char)got[i] & 15];
                hex[3 * i + 2] = ' ';
            }
            ktest_fail(t, __FILE__, __LINE__, "%s: %zu bytes (%s), want %zu", c.what, n, hex, c.want_len);
        }
    }
    set_dead_acute(false);
    vt_do_kdskled(0, KBD_REQ_SET_LOCK_FLAGS, 0, 1);
}

// The secure-attention key works in raw mode: its work resets the console,
// which puts the keyboard back in the default mode.  (No terminal is open
// on the console here, so no process is killed; the key is the macro key,
// which has no scan code to emulate, so no byte waits for the next opener.)
constexpr unsigned int SAK_KEY = 112;

void sak_in_raw_mode(ktest *t)
{
    struct tinput *kbd = nullptr;
    if (kbd_init() != 0 || !vc_cons_allocated(0) || fg_console != 0) {
        ktest_fail(t, __FILE__, __LINE__, "console 0 in front is needed");
        return;
    }
    kbd = tinput_create_keyboard();
    KT_EXPECT(t, kbd != nullptr);
    if (!kbd)
        return;
    unsigned long flags;
    spin_lock_irqsave(&kbd_event_lock, flags);
    const uint16_t saved = plain_map[SAK_KEY];
    plain_map[SAK_KEY] = K_SAK;
    spin_unlock_irqrestore(&kbd_event_lock, flags);

    int before = vt_do_kdgkbmode(0);
    KT_EXPECT_EQ(t, vt_do_kdskbmode(0, K_RAW), 0);
    tinput_key(kbd, SAK_KEY, 1);
    tinput_key(kbd, SAK_KEY, 0);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, vt_do_kdgkbmode(0), before == K_RAW ? K_UNICODE : before);

    spin_lock_irqsave(&kbd_event_lock, flags);
    plain_map[SAK_KEY] = saved;
    spin_unlock_irqrestore(&kbd_event_lock, flags);
    tinput_destroy(kbd);
}

} // namespace

KTEST_SUITE(kbd_tty, KTEST_CASE(keys_to_bytes), KTEST_CASE(sak_in_raw_mode));
