// The keyboard tables' request back ends over the built-in tables: keymap
// entries, function-key strings, accents, keyboard and meta modes, lock
// flags and lights, with user copies that fault and callers without the
// capabilities.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "host_support.h"
#include "kbd_host_hooks.h"

#include <tovix/capability.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>
#include <tovix/sched.h>

#include "../../../drivers/tty/vt/kbd_internal.h"
#include <uapi/tovix/keyboard.h>

namespace {

class cap_scope {
public:
    cap_scope(std::initializer_list<int> drop) : cred_((struct cred *)current_cred()), saved_(cred_->cap_effective)
    {
        for (int c : drop)
            cap_lower(cred_->cap_effective, c);
    }
    ~cap_scope() { cred_->cap_effective = saved_; }

private:
    struct cred *cred_;
    kernel_cap_t saved_;
};

class KbdTables : public ::testing::Test {
protected:
    void SetUp() override
    {
        kbd_load_builtin_tables();
        for (auto &k : kbd_table)
            k = kbd_struct{};
        kbd_keys_reset();
        kbd_host_reset();
    }
    void TearDown() override { kbd_load_builtin_tables(); }

    int get_entry(int table, int index, uint16_t *out, int console = 0)
    {
        kbentry e{(uint8_t)table, (uint8_t)index, 0xDEAD};
        int r = vt_do_kdsk_ioctl(KBD_REQ_GET_KEY_ENTRY, &e, 1, console);
        *out = e.kb_value;
        return r;
    }
    int set_entry(int table, int index, uint16_t value, int perm = 1, int console = 0)
    {
        kbentry e{(uint8_t)table, (uint8_t)index, value};
        return vt_do_kdsk_ioctl(KBD_REQ_SET_KEY_ENTRY, &e, perm, console);
    }
    int get_string(int func, std::string *out)
    {
        kbsentry s{};
        s.kb_func = (uint8_t)func;
        memset(s.kb_string, 'Z', sizeof(s.kb_string));
        int r = vt_do_kdgkb_ioctl(KBD_REQ_GET_KEY_STRING, &s, 1);
        *out = std::string(reinterpret_cast<char *>(s.kb_string),
                           strnlen(reinterpret_cast<char *>(s.kb_string), sizeof(s.kb_string)));
        return r;
    }
    int set_string(int func, const std::string &str, int perm = 1)
    {
        kbsentry s{};
        s.kb_func = (uint8_t)func;
        memcpy(s.kb_string, str.data(), std::min(str.size(), sizeof(s.kb_string)));
        return vt_do_kdgkb_ioctl(KBD_REQ_SET_KEY_STRING, &s, perm);
    }
};

TEST_F(KbdTables, EntriesReadInExchangeForm)
{
    struct row {
        int table, index, mode;
        uint16_t want;
    } rows[] = {
        {3, 0, VC_XLATE, 0x027F},   // absent keymap, index 0: no such keymap
        {3, 5, VC_XLATE, 0x0200},   // absent keymap, other index: hole
        {0, 30, VC_XLATE, 0x0B61},  // a
        {1, 30, VC_XLATE, 0x0B41},  // Shift-a
        {0, 2, VC_XLATE, 0x0031},   // 1
        {1, 2, VC_XLATE, 0x0021},   // !
        {4, 16, VC_XLATE, 0x0011},  // Ctrl-q
        {8, 28, VC_XLATE, 0x080D},  // Alt-Enter: meta CR
        {8, 59, VC_XLATE, 0x0500},  // Alt-F1: console 1
        {2, 59, VC_XLATE, 0x050C},  // AltGr-F1: console 13
        {2, 30, VC_XLATE, 0x0914},  // AltGr-a: hex digit A
        {2, 82, VC_XLATE, 0x090A},  // AltGr-keypad 0: hex digit 0
        {8, 76, VC_XLATE, 0x0905},  // Alt-keypad 5: decimal 5
        {12, 111, VC_XLATE, 0x020C}, // Ctrl-Alt-Delete: boot
        {0, 99, VC_XLATE, 0x001C},  // SysRq sends FS
        {1, 99, VC_XLATE, 0x0200},
        {0, 100, VC_XLATE, 0x0701}, // right Alt is AltGr
        {0, 119, VC_XLATE, 0x011D}, // Pause: function 29
        {0, 200, VC_XLATE, 0x0200}, // 128-255 hold U+0000, not reported outside Unicode mode
        {0, 200, VC_UNICODE, 0xF000},
    };
    for (const row &r : rows) {
        kbd_table[0].kbdmode = r.mode;
        uint16_t v;
        ASSERT_EQ(0, get_entry(r.table, r.index, &v)) << r.table << "/" << r.index;
        EXPECT_EQ(r.want, v) << "table " << r.table << " index " << r.index << " mode " << r.mode;
    }
}

TEST_F(KbdTables, SetEntryValidatesAndChecksPermission)
{
    struct row {
        const char *what;
        int index, mode, perm;
        uint16_t value;
        std::initializer_list<int> drop;
        int want;
    } rows[] = {
        {"special 20 is past the largest", 30, VC_XLATE, 1, 0x0214, {}, -EINVAL},
        {"special 19 is the largest", 30, VC_XLATE, 1, 0x0213, {}, 0},
        {"dead 6 is past the largest", 30, VC_XLATE, 1, 0x0406, {}, -EINVAL},
        {"cursor 4 is past the largest", 30, VC_XLATE, 1, 0x0604, {}, -EINVAL},
        {"braille 10 is the largest", 30, VC_XLATE, 1, 0x0E0A, {}, 0},
        {"Unicode outside Unicode mode", 30, VC_XLATE, 1, 0xF0E9, {}, -EINVAL},
        {"Unicode in Unicode mode", 30, VC_UNICODE, 1, 0xF0E9, {}, 0},
        {"index 0 only validates", 0, VC_XLATE, 1, 0x0061, {}, 0},
        {"index 0 still refuses bad values", 0, VC_XLATE, 1, 0x0214, {}, -EINVAL},
        {"no permission", 30, VC_XLATE, 0, 0x0062, {}, -EPERM},
        {"no terminal-configuration capability", 30, VC_XLATE, 1, 0x0062, {CAP_SYS_TTY_CONFIG}, -EPERM},
        {"SAK needs CAP_SYS_ADMIN", 30, VC_XLATE, 1, KB_EXCHANGED_SAK, {CAP_SYS_ADMIN}, -EPERM},
        {"SAK with CAP_SYS_ADMIN", 30, VC_XLATE, 1, KB_EXCHANGED_SAK, {}, 0},
        {"unchanged value never asks for CAP_SYS_ADMIN", 30, VC_XLATE, 1, 0x0B61, {CAP_SYS_ADMIN}, 0},
    };
    for (const row &r : rows) {
        SetUp();
        kbd_table[0].kbdmode = r.mode;
        int got;
        {
            cap_scope caps(r.drop);
            got = set_entry(0, r.index, r.value, r.perm);
        }
        EXPECT_EQ(r.want, got) << r.what;
        uint16_t v;
        kbd_table[0].kbdmode = VC_UNICODE;
        get_entry(0, 30, &v);
        bool stored = r.want == 0 && r.index != 0;
        EXPECT_EQ(stored ? r.value : 0x0B61, v) << r.what;
    }
    // The Unicode entry stored above reads as a hole in translate mode.
    SetUp();
    kbd_table[0].kbdmode = VC_UNICODE;
    ASSERT_EQ(0, set_entry(0, 30, 0xF0E9));
    EXPECT_EQ(0xE9, plain_map[30]);
    kbd_table[0].kbdmode = VC_XLATE;
    uint16_t v;
    get_entry(0, 30, &v);
    EXPECT_EQ(0x0200, v);
}

TEST_F(KbdTables, KeymapsAreCreatedAndFreedWithTheirMarker)
{
    EXPECT_EQ(7u, keymap_count);
    ASSERT_EQ(0, set_entry(3, 30, 0x0B61));
    EXPECT_EQ(8u, keymap_count);
    ASSERT_NE(nullptr, key_maps[3]);
    EXPECT_EQ(0xF27E, key_maps[3][0]);
    EXPECT_EQ(0xFB61, key_maps[3][30]);
    for (int i = 1; i < 256; i++)
        if (i != 30)
            ASSERT_EQ(0xF200, key_maps[3][i]) << i;

    ASSERT_EQ(0, set_entry(3, 0, 0x027F));
    EXPECT_EQ(nullptr, key_maps[3]);
    EXPECT_EQ(7u, keymap_count);

    // Keymap 0 is never removed; a built-in one leaves its slot but is not
    // freed or uncounted (the sanitizer would report a free of a static).
    ASSERT_EQ(0, set_entry(0, 0, 0x027F));
    EXPECT_EQ(plain_map, key_maps[0]);
    ASSERT_EQ(0, set_entry(1, 0, 0x027F));
    EXPECT_EQ(nullptr, key_maps[1]);
    EXPECT_EQ(7u, keymap_count);
    // Removing an absent keymap is not an error.
    EXPECT_EQ(0, set_entry(3, 0, 0x027F));
    // Removal needs the permission too.
    EXPECT_EQ(-EPERM, set_entry(2, 0, 0x027F, 0));
    EXPECT_EQ(altgr_map, key_maps[2]);
}

TEST_F(KbdTables, ShiftSymbolsInKeymapZeroRecomputeTheModifiers)
{
    // With "a" (30) and left Shift (42) held, replacing either with the
    // other kind of symbol in keymap 0 recomputes the held modifiers at
    // once; other keymaps leave them as they are.
    struct row {
        int table, index;
        uint16_t value;
        int shift_after;
    } rows[] = {
        {0, 30, 0x0702, 0x05}, // a becomes Control: Shift and Control held
        {0, 42, 0x0061, 0x00}, // left Shift becomes a letter
        {1, 30, 0x0702, 0x01}, // another keymap: unchanged
        {0, 42, 0x0700, 0x01}, // unchanged entry
    };
    for (const row &r : rows) {
        SetUp();
        kbd_table[0].kbdmode = VC_XLATE;
        kbd_keycode(42, 1, false);
        kbd_keycode(30, 1, false);
        ASSERT_EQ(0x01, vt_get_shift_state());
        ASSERT_EQ(0, set_entry(r.table, r.index, r.value));
        EXPECT_EQ(r.shift_after, vt_get_shift_state()) << r.table << "/" << r.index;
    }
}

TEST_F(KbdTables, FaultingRecordsGiveEfault)
{
    kbentry e{0, 30, 0};
    kbsentry s{};
    kbdiacrs d{};
    kbdiacrsuc du{};
    {
        host_user_hole hole(&e, sizeof(e));
        EXPECT_EQ(-EFAULT, vt_do_kdsk_ioctl(KBD_REQ_GET_KEY_ENTRY, &e, 1, 0));
        EXPECT_EQ(-EFAULT, vt_do_kdsk_ioctl(KBD_REQ_SET_KEY_ENTRY, &e, 1, 0));
    }
    {
        host_user_hole hole(&s, sizeof(s));
        EXPECT_EQ(-EFAULT, vt_do_kdgkb_ioctl(KBD_REQ_GET_KEY_STRING, &s, 1));
        EXPECT_EQ(-EFAULT, vt_do_kdgkb_ioctl(KBD_REQ_SET_KEY_STRING, &s, 1));
    }
    {
        host_user_hole hole(&d, sizeof(d));
        EXPECT_EQ(-EFAULT, vt_do_diacrit(KBD_REQ_GET_ACCENTS, &d, 1));
        EXPECT_EQ(-EFAULT, vt_do_diacrit(KBD_REQ_SET_ACCENTS, &d, 1));
    }
    {
        // A count that reads, entries that do not: the table stays.
        du.kb_cnt = 10;
        host_user_hole hole(&du.kbdiacruc[3], sizeof(kbdiacruc));
        EXPECT_EQ(-EFAULT, vt_do_diacrit(KBD_REQ_SET_ACCENTS_UNI, &du, 1));
        EXPECT_EQ(ACCENT_TABLE_BUILTIN_SIZE, accent_table_size);
    }
    EXPECT_EQ(0x0B61, U(plain_map[30]));
}

TEST_F(KbdTables, BuiltinStringsAndTheFirstGrowth)
{
    std::string s;
    struct row {
        int func;
        const char *want;
    } rows[] = {
        {0, "\033[[A"}, {4, "\033[[E"}, {5, "\033[17~"}, {11, "\033[24~"}, {19, "\033[34~"},
        {20, "\033[1~"}, {25, "\033[6~"}, {26, "\033[M"}, {27, ""}, {28, ""}, {29, "\033[P"}, {255, ""},
    };
    for (const row &r : rows) {
        ASSERT_EQ(0, get_string(r.func, &s)) << r.func;
        EXPECT_EQ(r.want, s) << r.func;
    }
    EXPECT_EQ(153, funcbufsize);
    EXPECT_EQ(0, funcbufleft);

    // Entry 27 is empty and the built-in buffer full: the string and its
    // NUL need two bytes, so the strings move to a 256-byte buffer and
    // entry 29's shifts by two.
    const ptrdiff_t at29 = func_table[29] - funcbufptr;
    ASSERT_EQ(0, set_string(27, "x"));
    EXPECT_EQ(256, funcbufsize);
    EXPECT_EQ(256 - 155, funcbufleft);
    EXPECT_NE(func_buf, funcbufptr);
    EXPECT_EQ(at29 + 2, func_table[29] - funcbufptr);
    for (const row &r : rows) {
        get_string(r.func, &s);
        EXPECT_EQ(r.func == 27 ? "x" : r.want, s) << r.func;
    }
    // Without the permission or the capability nothing changes.
    EXPECT_EQ(-EPERM, set_string(27, "y", 0));
    {
        cap_scope caps({CAP_SYS_TTY_CONFIG});
        EXPECT_EQ(-EPERM, set_string(27, "y"));
    }
    get_string(27, &s);
    EXPECT_EQ("x", s);
}

TEST_F(KbdTables, LongStringsAreCutAtTheRecordAndReportedOnRead)
{
    std::string s;
    // 512 bytes with no NUL: the record's last byte becomes the NUL.
    ASSERT_EQ(0, set_string(40, std::string(512, 'a')));
    ASSERT_EQ(0, get_string(40, &s));
    EXPECT_EQ(std::string(511, 'a'), s);

    // A 600-byte string in the table (larger than any request can set)
    // reads as its first 511 bytes, a NUL and -EOVERFLOW.
    static char long_string[601];
    memset(long_string, 'b', 600);
    char *saved = func_table[41];
    func_table[41] = long_string;
    kbsentry out{};
    out.kb_func = 41;
    memset(out.kb_string, 'Z', sizeof(out.kb_string));
    EXPECT_EQ(-EOVERFLOW, vt_do_kdgkb_ioctl(KBD_REQ_GET_KEY_STRING, &out, 1));
    func_table[41] = saved;
    EXPECT_EQ(0, memcmp(out.kb_string, std::string(511, 'b').data(), 511));
    EXPECT_EQ(0, out.kb_string[511]);
}

TEST_F(KbdTables, RandomStringEditsKeepThePackedBufferConsistent)
{
    std::map<int, std::string> model;
    for (int f = 0; f < 256; f++) {
        std::string s;
        get_string(f, &s);
        if (func_table[f])
            model[f] = s;
    }
    std::mt19937 rng(91);
    for (int step = 0; step < 600; step++) {
        int f = (int)(rng() % 48);
        size_t len = rng() % 4 == 0 ? rng() % 511 : rng() % 12;
        std::string s(len, (char)('a' + step % 26));
        ASSERT_EQ(0, set_string(f, s)) << step;
        model[f] = s;
        size_t used = 0;
        for (auto &[k, v] : model)
            used += v.size() + 1;
        ASSERT_EQ((int)used, funcbufsize - funcbufleft) << step;
        ASSERT_GE(funcbufleft, 0);
        // Strings stay packed in entry order.
        const char *prev_end = funcbufptr;
        for (int k = 0; k < 256; k++) {
            if (!func_table[k])
                continue;
            ASSERT_EQ(prev_end, func_table[k]) << "entry " << k << " step " << step;
            prev_end = func_table[k] + strlen(func_table[k]) + 1;
        }
    }
    for (auto &[k, v] : model) {
        std::string s;
        ASSERT_EQ(0, get_string(k, &s));
        EXPECT_EQ(v, s) << k;
    }
}

TEST_F(KbdTables, AccentTables)
{
    kbdiacrs d{};
    ASSERT_EQ(0, vt_do_diacrit(KBD_REQ_GET_ACCENTS, &d, 0));
    EXPECT_EQ(68u, d.kb_cnt);
    struct row {
        int i;
        uint8_t diacr, base, result;
    } rows[] = {
        {0, '`', 'A', 0xC0}, {10, 'O', 'A', 0xC5}, {16, 'A', 'E', 0xC6}, {23, '\'', 'e', 0xE9},
        {50, '/', 'O', 0xD8}, {62, 'T', 'H', 0xDE}, {64, 's', 's', 0xDF}, {67, 'i', 'j', 0xFF},
    };
    for (const row &r : rows) {
        EXPECT_EQ(r.diacr, d.kbdiacr[r.i].diacr) << r.i;
        EXPECT_EQ(r.base, d.kbdiacr[r.i].base) << r.i;
        EXPECT_EQ(r.result, d.kbdiacr[r.i].result) << r.i;
    }

    struct count_row {
        uint32_t cnt;
        int perm, want;
    } counts[] = {{256, 1, -EINVAL}, {0xFFFFFFFF, 1, -EINVAL}, {255, 0, -EPERM}, {255, 1, 0}, {0, 1, 0}};
    for (const count_row &c : counts) {
        kbd_load_builtin_tables();
        kbdiacrs in{};
        in.kb_cnt = c.cnt;
        for (int i = 0; i < 256; i++)
            in.kbdiacr[i] = {'^', (uint8_t)i, (uint8_t)(255 - i)};
        EXPECT_EQ(c.want, vt_do_diacrit(KBD_REQ_SET_ACCENTS, &in, c.perm)) << c.cnt;
        EXPECT_EQ(c.want == 0 ? c.cnt : 68u, accent_table_size) << c.cnt;
    }

    // 8-bit rows go through the translation table both ways; a character
    // with no 8-bit form reads back as 0xFF.
    kbdiacrs in{};
    in.kb_cnt = 2;
    in.kbdiacr[0] = {'=', 'e', 0xA4};
    in.kbdiacr[1] = {'=', 'E', 0xA4};
    ASSERT_EQ(0, vt_do_diacrit(KBD_REQ_SET_ACCENTS, &in, 1));
    EXPECT_EQ(KBD_HOST_EURO, accent_table[0].result);
    kbdiacrsuc uni{};
    uni.kb_cnt = 2;
    uni.kbdiacruc[0] = {'=', 'e', KBD_HOST_EURO};
    uni.kbdiacruc[1] = {0x2C7, 'c', 0x10D};
    ASSERT_EQ(0, vt_do_diacrit(KBD_REQ_SET_ACCENTS_UNI, &uni, 1));
    kbdiacrsuc uni_out{};
    ASSERT_EQ(0, vt_do_diacrit(KBD_REQ_GET_ACCENTS_UNI, &uni_out, 0));
    EXPECT_EQ(2u, uni_out.kb_cnt);
    EXPECT_EQ(0x10Du, uni_out.kbdiacruc[1].result);
    kbdiacrs out{};
    ASSERT_EQ(0, vt_do_diacrit(KBD_REQ_GET_ACCENTS, &out, 0));
    EXPECT_EQ(0xA4, out.kbdiacr[0].result);
    EXPECT_EQ(0xFF, out.kbdiacr[1].diacr);
    EXPECT_EQ(0xFF, out.kbdiacr[1].result);
    EXPECT_EQ('c', out.kbdiacr[1].base);
    EXPECT_EQ(-ENOIOCTLCMD, vt_do_diacrit(0x4B00, &out, 1));
}

TEST_F(KbdTables, KeyboardAndMetaModes)
{
    struct row {
        unsigned int arg;
        int want, mode, back;
    } rows[] = {
        {0, 0, VC_RAW, 0}, {1, 0, VC_XLATE, 1}, {2, 0, VC_MEDIUMRAW, 2},
        {3, 0, VC_UNICODE, 3}, {4, 0, VC_OFF, 4}, {5, -EINVAL, VC_XLATE, 1},
    };
    for (const row &r : rows) {
        kbd_table[2].kbdmode = VC_XLATE;
        EXPECT_EQ(r.want, vt_do_kdskbmode(2, r.arg)) << r.arg;
        EXPECT_EQ(r.mode, kbd_table[2].kbdmode) << r.arg;
        EXPECT_EQ(r.back, vt_do_kdgkbmode(2)) << r.arg;
    }
    EXPECT_EQ(0, vt_do_kdskbmeta(2, 4));
    EXPECT_EQ(4, vt_do_kdgkbmeta(2));
    EXPECT_EQ(0, vt_do_kdskbmeta(2, 3));
    EXPECT_EQ(3, vt_do_kdgkbmeta(2));
    EXPECT_EQ(-EINVAL, vt_do_kdskbmeta(2, 5));
    EXPECT_EQ(-EINVAL, vt_do_kdskbmeta(2, 0));
    EXPECT_EQ(3, vt_do_kdgkbmeta(2));
    EXPECT_EQ(-ENXIO, vt_do_kdskbmode(63, 1));
    EXPECT_EQ(-ENXIO, vt_do_kdgkbmode(-1));
}

TEST_F(KbdTables, LockFlagsAndLights)
{
    struct row {
        unsigned long arg;
        int perm, want;
        int flags, defaults;
    } rows[] = {
        {0x08, 1, -EINVAL, 0, 0}, {0x80, 1, -EINVAL, 0, 0}, {0x100, 1, -EINVAL, 0, 0},
        {0x77, 0, -EPERM, 0, 0},  {0x77, 1, 0, 7, 7},       {0x12, 1, 0, 2, 1},
    };
    for (const row &r : rows) {
        SetUp();
        EXPECT_EQ(r.want, vt_do_kdskled(1, KBD_REQ_SET_LOCK_FLAGS, r.arg, r.perm)) << r.arg;
        EXPECT_EQ(r.flags, kbd_table[1].ledflagstate) << r.arg;
        EXPECT_EQ(r.defaults, kbd_table[1].default_ledflagstate) << r.arg;
        unsigned char got = 0xEE;
        EXPECT_EQ(0, vt_do_kdskled(1, KBD_REQ_GET_LOCK_FLAGS, reinterpret_cast<unsigned long>(&got), 0));
        EXPECT_EQ(r.flags | (r.defaults << 4), got);
        EXPECT_EQ(r.want == 0 ? 1 : 0, kbd_host().led_schedules) << r.arg;
    }
    EXPECT_EQ(1, vt_get_leds(1, VC_NUMLOCK));
    EXPECT_EQ(0, vt_get_leds(1, VC_CAPSLOCK));

    // 0-7 show that pattern; anything else returns to the flags.
    struct light_row {
        unsigned long arg;
        int mode;
    } lights[] = {{5, LED_SHOW_IOCTL}, {0, LED_SHOW_IOCTL}, {7, LED_SHOW_IOCTL}, {8, LED_SHOW_FLAGS}, {0xFF, LED_SHOW_FLAGS}};
    for (const light_row &l : lights) {
        EXPECT_EQ(0, vt_do_kdskled(1, KBD_REQ_SET_LIGHTS, l.arg, 1)) << l.arg;
        EXPECT_EQ(l.mode, kbd_table[1].ledmode) << l.arg;
        if (l.mode == LED_SHOW_IOCTL)
            EXPECT_EQ(l.arg, ledioctl);
    }
    EXPECT_EQ(-EPERM, vt_do_kdskled(1, KBD_REQ_SET_LIGHTS, 3, 0));
    ledstate = 0x04;
    unsigned char shown = 0xEE;
    EXPECT_EQ(0, vt_do_kdskled(1, KBD_REQ_GET_LIGHTS, reinterpret_cast<unsigned long>(&shown), 0));
    EXPECT_EQ(0x04, shown);
    {
        host_user_hole hole(&shown, 1);
        EXPECT_EQ(-EFAULT, vt_do_kdskled(1, KBD_REQ_GET_LIGHTS, reinterpret_cast<unsigned long>(&shown), 0));
        EXPECT_EQ(-EFAULT, vt_do_kdskled(1, KBD_REQ_GET_LOCK_FLAGS, reinterpret_cast<unsigned long>(&shown), 0));
    }
    EXPECT_EQ(-ENOIOCTLCMD, vt_do_kdskled(1, 0x4B66, 0, 1));

    // A keyboard reset brings back the default flags and the flag lights,
    // keeps meta mode and turns auto-repeat on.
    kbd_table[1].modeflags = (1 << VC_APPLIC) | (1 << VC_CKMODE) | (1 << VC_CRLF) | (1 << VC_META);
    kbd_table[1].lockstate = 3;
    kbd_table[1].slockstate = 1;
    kbd_table[1].ledmode = LED_SHOW_IOCTL;
    kbd_table[1].ledflagstate = 4;
    vt_reset_keyboard(1);
    EXPECT_EQ((1 << VC_REPEAT) | (1 << VC_META), kbd_table[1].modeflags);
    EXPECT_EQ(0, kbd_table[1].lockstate);
    EXPECT_EQ(0, kbd_table[1].slockstate);
    EXPECT_EQ(LED_SHOW_FLAGS, kbd_table[1].ledmode);
    EXPECT_EQ(kbd_table[1].default_ledflagstate, kbd_table[1].ledflagstate);

    vt_kbd_con_stop(1);
    EXPECT_EQ(1, vt_get_leds(1, VC_SCROLLOCK));
    vt_kbd_con_start(1);
    EXPECT_EQ(0, vt_get_leds(1, VC_SCROLLOCK));
}

} // namespace
