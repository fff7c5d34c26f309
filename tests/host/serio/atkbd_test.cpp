// AT keyboard decoding: byte streams in set 2 (raw) and translated to set
// 1 turned into key events, the prefixes and the keys that send no
// release, the protocol bytes that are also translated releases, repeat
// against a fresh press, and the bytes of the LED and repeat-rate commands
// through the PS/2 library to a scripted keyboard.
#include <gtest/gtest.h>

#include <tovix/input.h>
#include <tovix/libps2.h>
#include <tovix/serio.h>

#include <memory>
#include <vector>

#include "../../../drivers/input/keyboard/atkbd_internal.h"
#include "serio_host_fakes.h"

namespace {

using serio_fakes::recorded_event;
using E = recorded_event;

struct Keyboard {
    struct serio serio{};
    std::unique_ptr<struct input_dev> dev = std::make_unique<struct input_dev>();
    std::unique_ptr<struct atkbd> atkbd = std::make_unique<struct atkbd>();
    std::vector<unsigned char> written;
    // script[i]: the keyboard's answer to the i-th byte written; bytes
    // past the script are acknowledged.
    std::vector<std::vector<unsigned char>> script;

    Keyboard(bool translated, int set = 2, bool scroll = false)
    {
        spin_lock_init(&serio.lock);
        serio.write = write;
        serio.port_data = this;
        serio_set_drvdata(&serio, atkbd.get());
        ps2_init(&atkbd->ps2dev, &serio);
        atkbd->dev = dev.get();
        atkbd->translated = translated;
        atkbd->set = set;
        atkbd->scroll = scroll;
        atkbd->write = true;
        atkbd->enabled = true;
        dev->rep[REP_DELAY] = 250;
        dev->rep[REP_PERIOD] = 33;
        atkbd_set_keycode_table(atkbd.get());
        serio_fakes::events.clear();
        serio_fakes::reconnects.clear();
    }

    static int write(struct serio *s, unsigned char byte)
    {
        auto *k = static_cast<Keyboard *>(s->port_data);
        size_t i = k->written.size();
        k->written.push_back(byte);
        if (i < k->script.size()) {
            for (unsigned char b : k->script[i])
                atkbd_interrupt(s, b, 0);
        } else {
            atkbd_interrupt(s, 0xfa, 0);
        }
        return 0;
    }

    // Feeds bytes; returns the key, relative and synchronisation events
    // (the raw and scan-code reports are checked apart).
    std::vector<E> feed(std::initializer_list<unsigned char> bytes)
    {
        serio_fakes::events.clear();
        for (unsigned char b : bytes)
            atkbd_interrupt(&serio, b, 0);
        std::vector<E> out;
        for (const E &e : serio_fakes::events)
            if (e.type != EV_MSC)
                out.push_back(e);
        return out;
    }
    std::vector<E> scans() const
    {
        std::vector<E> out;
        for (const E &e : serio_fakes::events)
            if (e.type == EV_MSC && e.code == MSC_SCAN)
                out.push_back(e);
        return out;
    }
};

constexpr E syn = {EV_SYN, SYN_REPORT, 0};
E key(unsigned int code, int value) { return {EV_KEY, code, value}; }

TEST(AtkbdDecode, ByteStreamsToKeyEvents)
{
    struct Case {
        const char *what;
        bool translated;
        std::vector<unsigned char> bytes;
        std::vector<E> events;
    } cases[] = {
        {"set 2: 0x1c presses A, 0xf0 0x1c releases it", false, {0x1c, 0xf0, 0x1c},
         {key(30, 1), syn, key(30, 0), syn}},
        {"set 2: e0 f0 75 releases Up", false, {0xe0, 0x75, 0xe0, 0xf0, 0x75},
         {key(103, 1), syn, key(103, 0), syn}},
        {"set 2: the shift bytes around a prefixed key are ignored", false, {0xe0, 0x12, 0xe0, 0x75},
         {key(103, 1), syn}},
        {"set 2: Pause is one press and one release",
         false, {0xe1, 0x14, 0x77, 0xe1, 0xf0, 0x14, 0xf0, 0x77}, {key(119, 1), syn, key(119, 0), syn}},
        {"set 2: Hangeul is a press and its release at once", false, {0xf2}, {key(122, 1), syn, key(122, 0), syn}},
        {"set 2: Hanja too", false, {0xf1}, {key(123, 1), syn, key(123, 0), syn}},
        {"set 2: F7 (0x83) and Alt+SysRq (0x84)", false, {0x83, 0x84}, {key(65, 1), syn, key(99, 1), syn}},
        {"translated: 0x2a presses left shift and 0xaa releases it", true, {0x2a, 0xaa},
         {key(42, 1), syn, key(42, 0), syn}},
        {"translated: F7 arrives as 0x41 and Alt+SysRq as 0x54", true, {0x41, 0x54, 0xc1, 0xd4},
         {key(65, 1), syn, key(99, 1), syn, key(65, 0), syn, key(99, 0), syn}},
        {"translated: Escape, Enter, Num Lock", true, {0x01, 0x1c, 0x45},
         {key(1, 1), syn, key(28, 1), syn, key(69, 1), syn}},
        {"translated: e0 48 is Up, e0 c8 its release", true, {0xe0, 0x48, 0xe0, 0xc8},
         {key(103, 1), syn, key(103, 0), syn}},
        {"translated: Hangeul 0xf2 while 0x72 is not held", true, {0xf2}, {key(122, 1), syn, key(122, 0), syn}},
        {"translated: 0xfe after 0x7e is that key's release, not a NAK", true, {0x7e, 0xfe},
         {key(121, 1), syn, key(121, 0), syn}},
        {"translated: Pause (e1 1d 45 e1 9d c5)", true, {0xe1, 0x1d, 0x45, 0xe1, 0x9d, 0xc5},
         {key(119, 1), syn, key(119, 0), syn}},
        {"an unknown code reports only a synchronisation", false, {0x02}, {syn}},
        {"an overrun byte is counted, not reported", false, {0xff}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Keyboard k(c.translated);
        std::vector<E> got;
        for (unsigned char b : c.bytes)
            for (const E &e : k.feed({b}))
                got.push_back(e);
        EXPECT_EQ(got, c.events);
    }
}

TEST(AtkbdDecode, ScanCodeIndicesAndRawBytesAreReported)
{
    Keyboard k(false);
    k.feed({0xe0, 0xf0, 0x75});
    EXPECT_EQ(k.scans(), (std::vector<E>{{EV_MSC, MSC_SCAN, 0xf5}}));
    std::vector<E> raw;
    for (const E &e : serio_fakes::events)
        if (e.type == EV_MSC && e.code == MSC_RAW)
            raw.push_back(e);
    EXPECT_EQ(raw, (std::vector<E>{{EV_MSC, MSC_RAW, 0xe0}, {EV_MSC, MSC_RAW, 0xf0}, {EV_MSC, MSC_RAW, 0x75}}));

    Keyboard t(true);
    t.feed({0x41});
    EXPECT_EQ(t.scans(), (std::vector<E>{{EV_MSC, MSC_SCAN, 0x41}}));
    t.feed({0xe0, 0x48});
    EXPECT_EQ(t.scans(), (std::vector<E>{{EV_MSC, MSC_SCAN, 0xc8}}));
    // Ignored entries report no scan code.
    Keyboard r(false);
    r.feed({0xe0, 0x12});
    EXPECT_TRUE(r.scans().empty());
}

TEST(AtkbdDecode, AnUnaskedSelfTestByteStartsAReconnect)
{
    Keyboard k(true);
    EXPECT_EQ(k.feed({0xaa}), (std::vector<E>{}));
    EXPECT_FALSE(k.atkbd->enabled);
    EXPECT_EQ(serio_fakes::reconnects, (std::vector<void *>{&k.serio}));
    // Nothing more is decoded until the reconnect enables it again.
    EXPECT_EQ(k.feed({0x1e}), (std::vector<E>{}));

    // After a press of left shift the same byte is its release.
    Keyboard s(true);
    s.feed({0x2a});
    EXPECT_EQ(s.feed({0xaa}), (std::vector<E>{key(42, 0), syn}));
    EXPECT_TRUE(serio_fakes::reconnects.empty());
    // ... and once released, it is the self-test again.
    s.feed({0xaa});
    EXPECT_EQ(serio_fakes::reconnects.size(), 1u);
}

TEST(AtkbdDecode, AMakeCodeSoonAfterThePressIsThePressAgainThenRepeats)
{
    Keyboard k(false);
    serio_fakes::ticks = 1000;
    EXPECT_EQ(k.feed({0x1c}), (std::vector<E>{key(30, 1), syn}));
    // Half the 250 ms delay is 31 ticks at 250 Hz.
    serio_fakes::ticks = 1010;
    EXPECT_EQ(k.feed({0x1c}), (std::vector<E>{key(30, 1), syn}));
    serio_fakes::ticks = 1100;
    EXPECT_EQ(k.feed({0x1c}), (std::vector<E>{key(30, 2), syn}));
    EXPECT_EQ(k.feed({0xf0, 0x1c}), (std::vector<E>{key(30, 0), syn}));
}

TEST(AtkbdDecode, ScrollEmulation)
{
    Keyboard k(false, 2, true);
    // e0 45 (index 0xc5) scrolls by one; its release scrolls back.
    EXPECT_EQ(k.feed({0xe0, 0x45}), (std::vector<E>{{EV_REL, REL_WHEEL, 1}, {EV_REL, REL_HWHEEL, 0}, syn}));
    EXPECT_EQ(k.feed({0xe0, 0xf0, 0x45}), (std::vector<E>{{EV_REL, REL_WHEEL, -1}, {EV_REL, REL_HWHEEL, 0}, syn}));
    // e0 60 (index 0xe0) is the middle click.
    EXPECT_EQ(k.feed({0xe0, 0x60}),
              (std::vector<E>{key(274, 1), {EV_REL, REL_WHEEL, 0}, {EV_REL, REL_HWHEEL, 0}, syn}));
}

TEST(AtkbdCommands, RepeatRateBytes)
{
    struct Case {
        int period, delay;
        unsigned char byte;
        int stored_period, stored_delay;
    } cases[] = {
        {40, 600, 0x42, 42, 750},
        {33, 250, 0x00, 33, 250},
        {0, 0, 0x00, 33, 250},
        {500, 1000, 0x7f, 500, 1000},
        {10000, 10000, 0x7f, 500, 1000},
        {34, 251, 0x21, 37, 500},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.period);
        Keyboard k(true);
        k.dev->rep[REP_PERIOD] = c.period;
        k.dev->rep[REP_DELAY] = c.delay;
        EXPECT_EQ(atkbd_set_repeat_rate(k.atkbd.get()), 0);
        EXPECT_EQ(k.written, (std::vector<unsigned char>{0xf3, c.byte}));
        EXPECT_EQ(k.dev->rep[REP_PERIOD], c.stored_period);
        EXPECT_EQ(k.dev->rep[REP_DELAY], c.stored_delay);
    }
}

TEST(AtkbdCommands, LedBytes)
{
    Keyboard k(true);
    __set_bit(LED_NUML, k.dev->led);
    __set_bit(LED_CAPSL, k.dev->led);
    EXPECT_EQ(atkbd_set_leds(k.atkbd.get()), 0);
    EXPECT_EQ(k.written, (std::vector<unsigned char>{0xed, 0x06}));

    k.written.clear();
    k.atkbd->extra = true;
    __clear_bit(LED_CAPSL, k.dev->led);
    __set_bit(LED_SCROLLL, k.dev->led);
    __set_bit(LED_MUTE, k.dev->led);
    __set_bit(LED_COMPOSE, k.dev->led);
    EXPECT_EQ(atkbd_set_leds(k.atkbd.get()), 0);
    EXPECT_EQ(k.written, (std::vector<unsigned char>{0xed, 0x03, 0xeb, 0x00, 0x21}));
}

TEST(AtkbdKeymap, TranslatedMapThroughTheInverseTable)
{
    Keyboard k(true);
    struct {
        unsigned int index;
        unsigned short keycode;
    } rows[] = {{0x01, 1}, {0x1c, 28}, {0x1e, 30}, {0x2a, 42}, {0x3b, 59}, {0x41, 65}, {0x45, 69},
                {0x54, 99}, {0xc8, 103}, {0xd0, 108}, {0xcb, 105}, {0xcd, 106}, {0x9c, 96}, {0x9d, 97},
                {0xb8, 100}, {0x172, 122}, {0x171, 123}};
    for (auto r : rows)
        EXPECT_EQ(k.atkbd->keycode[r.index], r.keycode) << std::hex << r.index;
    // Key codes 1-88 are the set-1 codes themselves, but for 0x54, which
    // is Alt+SysRq on the PC keyboard.
    for (unsigned int c = 1; c <= 88; c++)
        EXPECT_EQ(k.atkbd->keycode[c], c == 0x54 ? 99 : c) << c;
}

TEST(AtkbdKeymap, Set3Map)
{
    Keyboard k(false, 3);
    EXPECT_EQ(k.atkbd->keycode[0x08], 1);
    EXPECT_EQ(k.atkbd->keycode[0x07], 59);
    EXPECT_EQ(k.atkbd->keycode[0x1c], 30);
    EXPECT_EQ(k.atkbd->keycode[0x5a], 28);
    EXPECT_EQ(k.atkbd->keycode[0x11], 29);
    EXPECT_EQ(k.atkbd->keycode[0xf2], 122);
    EXPECT_EQ(k.atkbd->keycode[0xf1], 123);
    EXPECT_EQ(k.feed({0x08, 0xf0, 0x08}), (std::vector<E>{key(1, 1), syn, key(1, 0), syn}));
}

using bytes = std::vector<unsigned char>;

TEST(AtkbdCommands, ProbeIdentifiesTheKeyboard)
{
    struct Case {
        const char *what;
        bool translated;
        std::vector<bytes> script;
        int result;
        unsigned short id;
        bytes written;
    } cases[] = {
        {"a keyboard's id, then it is deactivated", true, {{0xfa, 0xab, 0x41}}, 0, 0xab41, {0xf2, 0xf5}},
        {"no id, but it takes the LEDs: an old keyboard", true, {{0xfe}, {0xfa}, {0xfa}}, 0, 0xabba,
         {0xf2, 0xed, 0x00}},
        {"no id and no LEDs: no keyboard", true, {{0xfe}, {0xfe}}, -1, 0, {0xf2, 0xed}},
        {"a mouse's id", true, {{0xfa, 0x00}}, -1, 0, {0xf2}},
        {"a terminal keyboard behind a translating controller", true, {{0xfa, 0xac, 0xa1}}, -1, 0xaca1, {0xf2}},
        {"a terminal keyboard on a raw port", false, {{0xfa, 0xac, 0xa1}}, 0, 0xaca1, {0xf2, 0xf5}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Keyboard k(c.translated);
        k.atkbd->enabled = false;  // as during connect
        k.script = c.script;
        EXPECT_EQ(atkbd_probe(k.atkbd.get()), c.result);
        if (c.id) {
            EXPECT_EQ(k.atkbd->id, c.id);
        }
        EXPECT_EQ(k.written, c.written);
    }
    // The LG Electronics quirk leaves the keyboard active.
    Keyboard k(true);
    k.script = {{0xfa, 0xab, 0x41}};
    atkbd_skip_deactivate = true;
    EXPECT_EQ(atkbd_probe(k.atkbd.get()), 0);
    atkbd_skip_deactivate = false;
    EXPECT_EQ(k.written, (bytes{0xf2}));
}

TEST(AtkbdCommands, SetSelection)
{
    struct Case {
        const char *what;
        bool translated;
        unsigned short id;
        int target;
        bool allow_extra;
        std::vector<bytes> script;
        int set;
        bool extra;
        bytes written;
    } cases[] = {
        {"translated keyboards stay in set 2", true, 0xab83, 3, true, {}, 2, false, {}},
        {"set 2 asked: nothing to send", false, 0xab83, 2, false, {}, 2, false, {}},
        {"extra keys enabled", false, 0xab83, 2, true, {{0xfa}, {0xfa}}, 2, true, {0xea, 0x71}},
        {"extra keys refused, set 2", false, 0xab83, 2, true, {{0xfe}}, 2, false, {0xea}},
        {"a keyboard with the alternative id stays in set 2", false, 0xab83, 3, false, {{0xfa, 0xab, 0x85}}, 2,
         false, {0xe8}},
        {"set 3 taken and confirmed", false, 0xab83, 3, false, {{0xfe}, {0xfa}, {0xfa}, {0xfa}, {0xfa, 0x03}}, 3,
         false, {0xe8, 0xf0, 0x03, 0xf0, 0x00, 0xfa}},
        {"set 3 taken but set 2 reported: switched back", false, 0xab83, 3, false,
         {{0xfe}, {0xfa}, {0xfa}, {0xfa}, {0xfa, 0x02}}, 2, false, {0xe8, 0xf0, 0x03, 0xf0, 0x00, 0xf0, 0x02}},
        {"set 3 refused", false, 0xab83, 3, false, {{0xfe}, {0xfa}, {0xfe}}, 2, false, {0xe8, 0xf0, 0x03}},
        {"a terminal keyboard is put in set 3", false, 0xaca1, 2, false, {}, 3, false, {0xf0, 0x03}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Keyboard k(c.translated);
        k.atkbd->enabled = false;
        k.atkbd->id = c.id;
        k.script = c.script;
        EXPECT_EQ(atkbd_select_set(k.atkbd.get(), c.target, c.allow_extra), c.set);
        EXPECT_EQ(k.atkbd->extra, c.extra);
        EXPECT_EQ(k.written, c.written);
    }
}

const int hp_release_keys[] = {0x94, -1};

TEST(AtkbdQuirks, ForcedReleaseListsApplyToSet2Alone)
{
    atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
    atkbd_platform_fixup_data = hp_release_keys;
    Keyboard k(false);
    EXPECT_TRUE(test_bit(0x94, k.atkbd->force_release_mask));
    // Right Ctrl (e0 14) now releases itself.
    EXPECT_EQ(k.feed({0xe0, 0x14}), (std::vector<E>{key(97, 1), syn, key(97, 0), syn}));
    Keyboard t(true);
    EXPECT_TRUE(test_bit(0x94, t.atkbd->force_release_mask));
    Keyboard s3(false, 3);
    EXPECT_FALSE(test_bit(0x94, s3.atkbd->force_release_mask));
    atkbd_platform_fixup = nullptr;
    atkbd_platform_fixup_data = nullptr;
}

TEST(AtkbdQuirks, ScanCodeFixupDropsThePrefixOfThreeKeys)
{
    atkbd_platform_scancode_fixup = atkbd_oqo_01plus_scancode_fixup;
    Keyboard k(true);
    k.feed({0xe0, 0x64});
    EXPECT_EQ(k.scans(), (std::vector<E>{{EV_MSC, MSC_SCAN, 0x64}}));
    EXPECT_EQ(k.atkbd->emul, 0);
    // Other prefixed keys keep their prefix.
    k.feed({0xe0, 0x48});
    EXPECT_EQ(k.scans(), (std::vector<E>{{EV_MSC, MSC_SCAN, 0xc8}}));
    atkbd_platform_scancode_fixup = nullptr;
}

} // namespace
