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

    // The keyboard acknowledges every byte.
    static int write(struct serio *s, unsigned char byte)
    {
        auto *k = static_cast<Keyboard *>(s->port_data);
        k->written.push_back(byte);
        atkbd_interrupt(s, 0xfa, 0);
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

} // namespace
