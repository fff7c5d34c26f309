// The console keyboard requests as a program sees them on /dev/tty1:
// keymap entries (absent keymaps, symbol limits, Unicode outside Unicode
// mode, keymaps made and removed), function-key strings (one longer than
// the record is cut), accents (256 rows refused), scan codes (key code
// 768 refused), lock flags (0x08 refused), keyboard and meta modes, and
// the spawn-console signal; unreadable records give -EFAULT.
#include "runtime/ulib.h"

#include <uapi/tovix/fcntl.h>
#include <uapi/tovix/keyboard.h>

namespace {

constexpr long GET_KEY_ENTRY = 0x4B46, SET_KEY_ENTRY = 0x4B47;
constexpr long GET_KEY_STRING = 0x4B48, SET_KEY_STRING = 0x4B49;
constexpr long GET_ACCENTS = 0x4B4A, SET_ACCENTS = 0x4B4B;
constexpr long SET_KEYCODE = 0x4B4D, SIGNAL_ACCEPT = 0x4B4E;
constexpr long GET_KBD_MODE = 0x4B44, SET_KBD_MODE = 0x4B45;
constexpr long GET_META = 0x4B62, SET_META = 0x4B63;
constexpr long GET_LOCK_FLAGS = 0x4B64, SET_LOCK_FLAGS = 0x4B65;

long tty = -1;

long ioctl(long req, long arg) { return sys(__NR_ioctl, tty, req, arg); }

long get_entry(int table, int index)
{
    kbentry e = {(uint8_t)table, (uint8_t)index, 0xDEAD};
    long r = ioctl(GET_KEY_ENTRY, L(&e));
    return r < 0 ? r : e.kb_value;
}

long set_entry(int table, int index, uint16_t value)
{
    kbentry e = {(uint8_t)table, (uint8_t)index, value};
    return ioctl(SET_KEY_ENTRY, L(&e));
}

int open_console()
{
    if (tty < 0)
        tty = sys_open("/dev/tty1", O_RDWR | O_NOCTTY);
    return tty >= 0 ? 0 : 1;
}

int keymap_entries()
{
    CHECK(open_console() == 0);
    CHECK(ioctl(SET_KBD_MODE, K_XLATE) == 0);
    struct row {
        const char *what;
        int table, index;
        uint16_t value;
        long set, after;
    } rows[] = {
        {"absent keymap, index 0", 3, 0, 0, 1, 0x027F},
        {"absent keymap, index 5", 3, 5, 0, 1, 0x0200},
        {"special 20", 0, 30, 0x0214, -EINVAL, 0x0B61},
        {"dead 6", 0, 30, 0x0406, -EINVAL, 0x0B61},
        {"Unicode outside Unicode mode", 0, 30, 0xF0E9, -EINVAL, 0x0B61},
        {"keymap 3 made by an entry", 3, 30, 0x0B61, 0, 0x0B61},
        {"its other entries are holes", 3, 31, 0, 1, 0x0200},
        {"its entry 0 carries the marker", 3, 0, 0, 1, 0x027E},
        {"removed again", 3, 0, 0x027F, 0, 0x027F},
    };
    for (const row &r : rows) {
        if (r.set != 1)
            CHECK(set_entry(r.table, r.index, r.value) == r.set);
        CHECK(get_entry(r.table, r.index) == r.after);
    }
    CHECK(ioctl(GET_KEY_ENTRY, 16) == -EFAULT);
    CHECK(ioctl(SET_KEY_ENTRY, 16) == -EFAULT);
    // Unicode symbols are stored in Unicode mode and hidden outside it.
    CHECK(ioctl(SET_KBD_MODE, K_UNICODE) == 0);
    CHECK(set_entry(3, 30, 0xF0E9) == 0);
    CHECK(get_entry(3, 30) == 0xF0E9);
    CHECK(ioctl(SET_KBD_MODE, K_XLATE) == 0);
    CHECK(get_entry(3, 30) == 0x0200);
    CHECK(set_entry(3, 0, 0x027F) == 0);
    CHECK(ioctl(SET_KBD_MODE, K_UNICODE) == 0);
    return 0;
}

int key_strings()
{
    CHECK(open_console() == 0);
    static kbsentry s;
    s.kb_func = 0;
    CHECK(ioctl(GET_KEY_STRING, L(&s)) == 0);
    CHECK(streq((const char *)s.kb_string, "\033[[A"));
    // A 600-byte string does not fit the record: the last byte of the
    // record ends it, so 511 bytes are stored and read back whole.
    static char big[600];
    memset(big, 'z', sizeof big);
    s.kb_func = 40;
    memcpy(s.kb_string, big, sizeof s.kb_string);
    CHECK(ioctl(SET_KEY_STRING, L(&s)) == 0);
    memset(s.kb_string, 0, sizeof s.kb_string);
    CHECK(ioctl(GET_KEY_STRING, L(&s)) == 0);
    CHECK(strlen((const char *)s.kb_string) == 511);
    CHECK(s.kb_string[0] == 'z' && s.kb_string[510] == 'z');
    s.kb_string[0] = 0;
    CHECK(ioctl(SET_KEY_STRING, L(&s)) == 0);
    CHECK(ioctl(GET_KEY_STRING, 16) == -EFAULT);
    return 0;
}

int accents()
{
    CHECK(open_console() == 0);
    static kbdiacrs d;
    CHECK(ioctl(GET_ACCENTS, L(&d)) == 0);
    CHECK(d.kb_cnt == 68);
    static kbdiacrs saved;
    saved = d;
    d.kb_cnt = 256;
    CHECK(ioctl(SET_ACCENTS, L(&d)) == -EINVAL);
    d.kb_cnt = 255;
    CHECK(ioctl(SET_ACCENTS, L(&d)) == 0);
    CHECK(ioctl(GET_ACCENTS, L(&d)) == 0);
    CHECK(d.kb_cnt == 255);
    CHECK(ioctl(SET_ACCENTS, L(&saved)) == 0);
    CHECK(ioctl(SET_ACCENTS, 16) == -EFAULT);
    return 0;
}

int keycodes_flags_and_modes()
{
    CHECK(open_console() == 0);
    kbkeycode kc = {0x1e, 768};
    long r = ioctl(SET_KEYCODE, L(&kc));
    CHECK(r == -EINVAL || r == -ENODEV); // -ENODEV: no keyboard at all
    CHECK(ioctl(SET_KEYCODE, 16) == -EFAULT);
    CHECK(ioctl(SET_LOCK_FLAGS, 0x08) == -EINVAL);
    CHECK(ioctl(SET_LOCK_FLAGS, 0x80) == -EINVAL);
    CHECK(ioctl(SET_LOCK_FLAGS, 0x12) == 0);
    unsigned char flags = 0;
    CHECK(ioctl(GET_LOCK_FLAGS, L(&flags)) == 0);
    CHECK(flags == 0x12);
    CHECK(ioctl(SET_LOCK_FLAGS, 0) == 0);
    struct row {
        long mode;
        long want;
    } modes[] = {{K_RAW, 0}, {K_MEDIUMRAW, 0}, {K_OFF, 0}, {5, -EINVAL}, {K_UNICODE, 0}};
    for (const row &m : modes) {
        CHECK(ioctl(SET_KBD_MODE, m.mode) == m.want);
        int got = -1;
        CHECK(ioctl(GET_KBD_MODE, L(&got)) == 0);
        if (m.want == 0)
            CHECK(got == m.mode);
    }
    CHECK(ioctl(SET_META, 5) == -EINVAL);
    CHECK(ioctl(SET_META, K_METABIT) == 0);
    int meta = 0;
    CHECK(ioctl(GET_META, L(&meta)) == 0);
    CHECK(meta == K_METABIT);
    CHECK(ioctl(SET_META, K_ESCPREFIX) == 0);
    CHECK(ioctl(SIGNAL_ACCEPT, 9) == -EINVAL);
    CHECK(ioctl(SIGNAL_ACCEPT, 0) == -EINVAL);
    CHECK(ioctl(SIGNAL_ACCEPT, 65) == -EINVAL);
    return 0;
}

} // namespace

CASES({"keymap_entries", keymap_entries}, {"key_strings", key_strings}, {"accents", accents},
      {"keycodes_flags_and_modes", keycodes_flags_and_modes})
