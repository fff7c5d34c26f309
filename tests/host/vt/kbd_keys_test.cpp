// Key events to the bytes the foreground console's terminal reads: the
// modifiers, the keymaps, dead keys and compose, code entry with Alt and
// AltGr, the keypad and cursor keys, the keyboard modes with raw-mode
// emulation, the secure-attention key, repeats, the notifier and braille.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "host_support.h"
#include "kbd_host_hooks.h"

#include <tovix/kbd_kern.h>
#include <tovix/keyboard.h>

#include "../../../drivers/tty/vt/kbd_internal.h"

namespace {

// One key event: code and value (0 release, 1 press, 2 repeat).
struct ev {
    unsigned int code;
    int down;
};

std::vector<ev> tap(unsigned int code) { return {{code, 1}, {code, 0}}; }

std::vector<ev> operator+(std::vector<ev> a, const std::vector<ev> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<ev> press(unsigned int code) { return {{code, 1}}; }
std::vector<ev> release(unsigned int code) { return {{code, 0}}; }
std::vector<ev> held(unsigned int mod, const std::vector<ev> &inner) { return press(mod) + inner + release(mod); }

constexpr unsigned int A = 30, E = 18, X = 45, C = 46, Q = 16, SPACE = 57, APOS = 40, DOT = 52;
constexpr unsigned int LSHIFT = 42, RSHIFT = 54, LCTRL = 29, LALT = 56, ALTGR = 100, CAPS = 58, NUM = 69;
constexpr unsigned int KP0 = 82, KP1 = 79, KP4 = 75, KP5 = 76, KP6 = 77, KP7 = 71, KP8 = 72, KP9 = 73;
constexpr unsigned int KPENTER = 96, ENTER = 28, UP = 103, F1 = 59, F2 = 60, DEL = 111, BREAK = 101;
constexpr unsigned int MINUS = 12; // given the dead acute in the fixture
constexpr unsigned int KEY_SYSRQ = 99, KEY_PAUSE = 119, KEY_HANGEUL = 122, KEY_BRL_DOT1 = 0x1f1;

enum extra : unsigned int {
    none = 0,
    numlock = 1,
    applic = 2,
    ckmode = 4,
    crlf = 8,
    no_meta_esc = 16,
    no_repeat = 32,
};

struct key_case {
    const char *what;
    int mode;
    unsigned int flags;
    std::vector<ev> events;
    std::string want;
    bool hw_raw = false;
};

class KbdKeys : public ::testing::Test {
protected:
    void SetUp() override
    {
        kbd_load_builtin_tables();
        kbd_keys_reset();
        kbd_host_reset();
        for (auto &k : kbd_table) {
            k = kbd_struct{};
            k.modeflags = (1u << VC_REPEAT) | (1u << VC_META);
        }
        // A dead acute on the minus key and a compose key, as a loaded
        // keymap would give.
        plain_map[MINUS] = U(K(KT_DEAD, 1));
    }
    void TearDown() override { kbd_load_builtin_tables(); }

    void configure(int mode, unsigned int flags)
    {
        kbd_struct &k = kbd_table[0];
        k.kbdmode = mode;
        unsigned int m = (1u << VC_REPEAT) | (1u << VC_META);
        if (flags & applic)
            m |= 1u << VC_APPLIC;
        if (flags & ckmode)
            m |= 1u << VC_CKMODE;
        if (flags & crlf)
            m |= 1u << VC_CRLF;
        if (flags & no_meta_esc)
            m &= ~(1u << VC_META);
        if (flags & no_repeat)
            m &= ~(1u << VC_REPEAT);
        k.modeflags = m;
        k.ledflagstate = (flags & numlock) ? 1u << VC_NUMLOCK : 0;
    }

    std::string run(const std::vector<ev> &events, bool hw_raw = false)
    {
        for (const ev &e : events)
            kbd_keycode(e.code, e.down, hw_raw);
        return kbd_host().bytes[0];
    }

    void check(const std::vector<key_case> &cases)
    {
        for (const key_case &c : cases) {
            SetUp();
            configure(c.mode, c.flags);
            EXPECT_EQ(c.want, run(c.events, c.hw_raw)) << c.what;
        }
    }
};

TEST_F(KbdKeys, ModifiersAndKeymaps)
{
    check({
        {"plain letter", VC_XLATE, none, tap(A), "a"},
        {"Shift", VC_XLATE, none, held(LSHIFT, tap(A)), "A"},
        {"both Shifts, one released", VC_XLATE, none, press(LSHIFT) + press(RSHIFT) + release(RSHIFT) + tap(A), "A"},
        {"Shift released", VC_XLATE, none, held(LSHIFT, tap(A)) + tap(A), "Aa"},
        {"Caps Lock", VC_XLATE, none, tap(CAPS) + tap(A) + tap(A), "AA"},
        {"Caps Lock and Shift", VC_XLATE, none, tap(CAPS) + held(LSHIFT, tap(A)), "a"},
        {"Caps Lock twice", VC_XLATE, none, tap(CAPS) + tap(CAPS) + tap(A), "a"},
        {"Caps Lock leaves digits", VC_XLATE, none, tap(CAPS) + tap(2), "1"},
        {"Control", VC_XLATE, none, held(LCTRL, tap(C)), "\x03"},
        {"Alt with the ESC prefix", VC_XLATE, none, held(LALT, tap(A)), "\033a"},
        {"Alt with the meta bit", VC_XLATE, no_meta_esc, held(LALT, tap(A)), "\xe1"},
        {"AltGr symbol", VC_XLATE, none, held(ALTGR, tap(3)), "@"},
        {"Enter", VC_XLATE, none, tap(ENTER), "\r"},
        {"Enter in CR-LF mode", VC_XLATE, crlf, tap(ENTER), "\r\n"},
        {"F1", VC_XLATE, none, tap(F1), "\033[[A"},
        {"Delete", VC_XLATE, none, tap(DEL), "\033[3~"},
        {"Up", VC_XLATE, none, tap(UP), "\033[A"},
        {"Up, cursor keys in application mode", VC_XLATE, ckmode, tap(UP), "\033OA"},
        {"Break", VC_XLATE, none, tap(BREAK), "<BRK>"},
        {"repeat", VC_XLATE, none, std::vector<ev>{{A, 1}, {A, 2}, {A, 2}, {A, 0}}, "aaa"},
        {"repeat without auto-repeat", VC_XLATE, no_repeat, std::vector<ev>{{A, 1}, {A, 2}, {A, 0}}, "a"},
        {"Unicode mode letter", VC_UNICODE, none, tap(A), "a"},
    });
}

TEST_F(KbdKeys, DeadKeysAndCompose)
{
    const auto ctrl_dot = held(LCTRL, tap(DOT)); // compose in the built-in Control map
    check({
        {"dead acute, e", VC_XLATE, none, tap(MINUS) + tap(E), "\xe9"},
        {"dead acute, e, Unicode", VC_UNICODE, none, tap(MINUS) + tap(E), "\xc3\xa9"},
        {"dead acute, space", VC_XLATE, none, tap(MINUS) + tap(SPACE), "'"},
        {"dead acute, x", VC_XLATE, none, tap(MINUS) + tap(X), "'x"},
        {"dead acute twice", VC_XLATE, none, tap(MINUS) + tap(MINUS) + tap(E), "\xe9"},
        {"dead acute, Enter", VC_XLATE, none, tap(MINUS) + tap(ENTER), "'\r"},
        {"dead acute, Shift-a", VC_XLATE, none, tap(MINUS) + held(LSHIFT, tap(A)), "\xc1"},
        {"compose ' e", VC_XLATE, none, ctrl_dot + tap(APOS) + tap(E), "\xe9"},
        {"compose a e", VC_UNICODE, none, ctrl_dot + tap(A) + tap(E), "\xc3\xa6"},
        {"compose with no entry", VC_XLATE, none, ctrl_dot + tap(Q) + tap(X), "qx"},
    });
}

TEST_F(KbdKeys, CodeEntryWithAltAndAltGr)
{
    check({
        {"Alt, keypad 6 5", VC_XLATE, none, held(LALT, tap(KP6) + tap(KP5)), "A"},
        {"Alt, keypad 2 3 3", VC_XLATE, none, held(LALT, tap(80) + tap(81) + tap(81)), "\xe9"},
        {"Alt, keypad 2 3 3, Unicode", VC_UNICODE, none, held(LALT, tap(80) + tap(81) + tap(81)), "\xc3\xa9"},
        {"Alt, keypad 8 3 6 4, Unicode", VC_UNICODE, none, held(LALT, tap(KP8) + tap(81) + tap(KP6) + tap(KP4)),
         "\xe2\x82\xac"},
        {"AltGr, e 9 (hex)", VC_XLATE, none, held(ALTGR, tap(E) + tap(KP9)), "\xe9"},
        {"AltGr, a 4 (hex), Unicode", VC_UNICODE, none, held(ALTGR, tap(A) + tap(KP4)), "\xc2\xa4"},
        {"AltGr, 2 0 a c (hex), Unicode", VC_UNICODE, none,
         held(ALTGR, tap(80) + tap(KP0) + tap(A) + tap(C)), "\xe2\x82\xac"},
        {"Alt released without digits", VC_XLATE, none, held(LALT, std::vector<ev>{}), ""},
    });
}

TEST_F(KbdKeys, KeypadAndNumLock)
{
    check({
        {"keypad 7, no Num Lock: Find", VC_XLATE, none, tap(KP7), "\033[1~"},
        {"keypad 8, no Num Lock: up", VC_XLATE, none, tap(KP8), "\033[A"},
        {"keypad 5, no Num Lock", VC_XLATE, none, tap(KP5), "\033[G"},
        {"keypad 1, no Num Lock: Select", VC_XLATE, none, tap(KP1), "\033[4~"},
        {"keypad 0, no Num Lock: Insert", VC_XLATE, none, tap(KP0), "\033[2~"},
        {"keypad 7, Num Lock", VC_XLATE, numlock, tap(KP7), "7"},
        {"Num Lock key turns it on", VC_XLATE, none, tap(NUM) + tap(KP7), "7"},
        {"Num Lock key twice", VC_XLATE, none, tap(NUM) + tap(NUM) + tap(KP7), "\033[1~"},
        {"keypad Enter, CR-LF", VC_XLATE, crlf | numlock, tap(KPENTER), "\r\n"},
        {"application keypad", VC_XLATE, applic | numlock, tap(KP1), "\033Oq"},
        {"application keypad, Shift held", VC_XLATE, applic | numlock, held(LSHIFT, tap(KP1)), "1"},
        {"Num Lock key in application keypad mode", VC_XLATE, applic, tap(NUM), "\033OP"},
    });
}

TEST_F(KbdKeys, RawAndMediumRawModes)
{
    check({
        {"medium raw a", VC_MEDIUMRAW, none, tap(A), "\x1e\x9e"},
        {"medium raw code 200", VC_MEDIUMRAW, none, tap(200), std::string("\x00\x81\xc8\x80\x81\xc8", 6)},
        {"medium raw Shift stays out of the bytes' meaning", VC_MEDIUMRAW, none, held(LSHIFT, tap(A)),
         "\x2a\x1e\x9e\xaa"},
        {"raw a", VC_RAW, none, tap(A), "\x1e\x9e"},
        {"raw Pause", VC_RAW, none, tap(KEY_PAUSE), "\xe1\x1d\x45\xe1\x9d\xc5"},
        {"raw right Control", VC_RAW, none, tap(97), "\xe0\x1d\xe0\x9d"},
        {"raw Up", VC_RAW, none, tap(UP), "\xe0\x48\xe0\xc8"},
        {"raw SysRq alone", VC_RAW, none, tap(KEY_SYSRQ), "\xe0\x2a\xe0\x37\xe0\xaa\xe0\xb7"},
        {"raw Alt-SysRq", VC_RAW, none, held(LALT, tap(KEY_SYSRQ)), "\x38\x54\xd4\xb8"},
        {"raw Hangeul", VC_RAW, none, tap(KEY_HANGEUL), "\xf2"},
        {"raw key without a scan code", VC_RAW, none, tap(240), ""},
        {"raw from a scan-code keyboard: nothing emulated", VC_RAW, none, tap(A), "", true},
        {"off mode", VC_OFF, none, tap(A) + tap(ENTER), ""},
    });
}

TEST_F(KbdKeys, SpecialFunctionsAndTheSecureAttentionKey)
{
    // The secure-attention key on Delete works in every mode; the other
    // special functions that leave the keyboard only in translated modes.
    plain_map[DEL] = K_SAK;
    struct row {
        int mode;
        std::vector<ev> events;
        std::vector<int> specials;
        std::vector<int> switches;
    } rows[] = {
        {VC_XLATE, tap(DEL), {15}, {}},
        {VC_RAW, tap(DEL), {15}, {}},
        {VC_MEDIUMRAW, tap(DEL), {15}, {}},
        {VC_OFF, tap(DEL), {15}, {}},
        {VC_XLATE, held(LSHIFT, tap(70)), {3}, {}},  // Shift-Scroll Lock: show memory
        {VC_RAW, held(LSHIFT, tap(70)), {}, {}},
        {VC_XLATE, held(LCTRL, held(LALT, tap(83))), {12}, {}}, // Ctrl-Alt-keypad .: boot
        {VC_XLATE, held(LALT, tap(F2)), {}, {1}},
        {VC_XLATE, held(ALTGR, tap(F1)), {}, {12}},
        {VC_XLATE, held(LALT, tap(106)), {17}, {}}, // Alt-Right: next console
        {VC_XLATE, std::vector<ev>{{70, 1}, {70, 2}, {70, 0}}, {9}, {}}, // Scroll Lock holds, not on repeat
    };
    for (row &r : rows) {
        SetUp();
        plain_map[DEL] = K_SAK;
        configure(r.mode, none);
        run(r.events);
        EXPECT_EQ(r.specials, kbd_host().specials) << "mode " << r.mode;
        EXPECT_EQ(r.switches, kbd_host().switches) << "mode " << r.mode;
    }
}

TEST_F(KbdKeys, LockFlagsFollowTheLockKeys)
{
    configure(VC_XLATE, none);
    run(std::vector<ev>{{CAPS, 1}, {CAPS, 2}, {CAPS, 2}, {CAPS, 0}});
    EXPECT_EQ(1, vt_get_leds(0, VC_CAPSLOCK)) << "repeats do not toggle again";
    run(tap(NUM));
    EXPECT_EQ(1, vt_get_leds(0, VC_NUMLOCK));
    run(tap(CAPS));
    EXPECT_EQ(0, vt_get_leds(0, VC_CAPSLOCK));
}

TEST_F(KbdKeys, RepeatsDroppedWhileOutputIsPendingWithoutEcho)
{
    configure(VC_XLATE, none);
    kbd_host().repeat_blocked = true;
    EXPECT_EQ("a", run(std::vector<ev>{{A, 1}, {A, 2}, {A, 2}, {A, 0}}));
}

TEST_F(KbdKeys, UnboundKeymapsRecomputeTheModifiers)
{
    // Control + AltGr selects keymap 6, which does not exist: the key is
    // unbound and the modifiers come from the keys actually held.
    configure(VC_XLATE, none);
    EXPECT_EQ("", run(press(LCTRL) + press(ALTGR) + tap(A)));
    bool unbound = false;
    for (unsigned long e : kbd_host().events)
        unbound |= e == KBD_UNBOUND_KEYCODE;
    EXPECT_TRUE(unbound);
    EXPECT_EQ((1 << KG_CTRL) | (1 << KG_ALTGR), vt_get_shift_state());
    EXPECT_EQ("\x01", run(release(ALTGR) + tap(A)));
}

TEST_F(KbdKeys, NotifierStopSuppressesTheKey)
{
    struct row {
        int stop;
        std::string want;
    } rows[] = {{(int)KBD_KEYCODE, ""}, {(int)KBD_KEYSYM, ""}, {(int)KBD_POST_KEYSYM, "a"}, {0, "a"}};
    for (const row &r : rows) {
        SetUp();
        configure(VC_XLATE, none);
        kbd_host().stop_event = r.stop;
        EXPECT_EQ(r.want, run(tap(A))) << r.stop;
    }
    // A press gives the events in order.
    SetUp();
    configure(VC_XLATE, none);
    run(press(A));
    std::vector<unsigned long> want = {KBD_KEYCODE, KBD_KEYSYM, KBD_POST_KEYSYM};
    EXPECT_EQ(want, kbd_host().events);
}

TEST_F(KbdKeys, UnicodeSymbolsAndTheTranslationTable)
{
    struct row {
        int mode;
        uint16_t sym;
        std::string want;
    } rows[] = {
        {VC_UNICODE, 0x00E9, "\xc3\xa9"},
        {VC_XLATE, 0x00E9, "\xe9"},
        {VC_UNICODE, 0x20AC, "\xe2\x82\xac"},
        {VC_XLATE, 0x20AC, "\xa4"},     // back through the table
        {VC_XLATE, 0x0416, ""},         // no 8-bit form: dropped
        {VC_UNICODE, U(K(KT_LATIN, 0xA4)), "\xe2\x82\xac"}, // an 8-bit symbol goes through the table
        {VC_UNICODE, 0xD800, ""},       // a surrogate has no UTF-8
        {VC_MEDIUMRAW, 0x00E9, "\x1e\x9e"},
    };
    for (const row &r : rows) {
        SetUp();
        configure(r.mode, none);
        plain_map[A] = r.sym;
        EXPECT_EQ(r.want, run(tap(A))) << std::hex << r.sym << " mode " << r.mode;
    }
}

TEST_F(KbdKeys, BrailleChords)
{
    const unsigned int dot1 = KEY_BRL_DOT1, dot2 = KEY_BRL_DOT1 + 1;
    struct row {
        const char *what;
        unsigned int timeout, nbchords;
        std::vector<ev> events;
        std::string want;
    } rows[] = {
        {"dots 1 and 2 as one chord", 300, 1, press(dot1) + press(dot2) + release(dot1) + release(dot2),
         "\xe2\xa0\x83"},
        {"no timeout: the first release commits, once", 0, 1,
         press(dot1) + press(dot2) + release(dot1) + release(dot2), "\xe2\xa0\x83"},
        {"no timeout: a press after a commit starts a new chord", 0, 1,
         press(dot1) + press(dot2) + release(dot1) + press(dot1) + release(dot1) + release(dot2),
         "\xe2\xa0\x83\xe2\xa0\x83"},
        {"two chords make one pattern", 300, 2, tap(dot1) + tap(dot2), "\xe2\xa0\x83"},
    };
    for (const row &r : rows) {
        SetUp();
        configure(VC_UNICODE, none);
        brl_timeout = r.timeout;
        brl_nbchords = r.nbchords;
        EXPECT_EQ(r.want, run(r.events)) << r.what;
    }
    brl_timeout = 300;
    brl_nbchords = 1;
    SetUp();
    configure(VC_XLATE, none);
    EXPECT_EQ("", run(tap(dot1))) << "braille needs Unicode mode";
}

} // namespace
