// The LED blink and one-shot state machine over a fake clock: a timer
// that fires when the clock reaches it, and a record of every value the
// hardware was given with the time it was given.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <tovix/led_blink.h>

namespace {

using trace = std::vector<std::pair<long, int>>; // (ms, brightness written)

struct fake_led {
    led_blink_state s{};
    long now = 0;
    long due = -1; // the blink timer's expiry, -1: not pending
    trace writes;

    explicit fake_led(int brightness = 0, int max = 255) { s.brightness = brightness, s.max_brightness = max; }

    void apply(led_blink_step step)
    {
        if (step.write)
            writes.push_back({now, s.brightness});
        // 0 ms is the next tick, 1 ms on this clock.
        due = step.rearm ? now + (step.rearm_ms ? (long)step.rearm_ms : 1) : -1;
    }
    void blink(unsigned long on, unsigned long off)
    {
        s.flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
        apply(led_blink_start(s, on, off));
    }
    bool oneshot(unsigned long on, unsigned long off, bool invert)
    {
        if (!led_blink_oneshot_flags(s, due >= 0, invert))
            return false;
        apply(led_blink_start(s, on, off));
        return true;
    }
    void run_until(long t)
    {
        while (due >= 0 && due <= t) {
            now = due;
            apply(led_blink_tick(s));
        }
        now = t;
    }
};

TEST(LedBlink, BothDelaysZeroBlinkAtOneHertzAndAreWrittenBack)
{
    fake_led led;
    unsigned long on = 0, off = 0;
    led.s.flags &= ~LED_BLINK_ONESHOT;
    led.apply(led_blink_start(led.s, on, off));
    EXPECT_EQ(on, 500u);
    EXPECT_EQ(off, 500u);
    led.run_until(2001);
    EXPECT_EQ(led.writes, (trace{{1, 255}, {501, 0}, {1001, 255}, {1501, 0}, {2001, 255}}));
    EXPECT_GE(led.due, 0);
}

TEST(LedBlink, BlinkKeepsTheBrightnessItStartedWith)
{
    struct row {
        int brightness, max, blink_brightness_before;
        trace want;
    };
    const row rows[] = {
        // on already: the first expiry turns it off, then back to its level
        {100, 255, 0, {{1, 0}, {301, 100}, {401, 0}}},
        // off, never blinked: the maximum
        {0, 255, 0, {{1, 255}, {101, 0}, {401, 255}}},
        // off, a former blink level survives
        {0, 255, 40, {{1, 40}, {101, 0}, {401, 40}}},
        // a lower maximum is the level
        {0, 60, 0, {{1, 60}, {101, 0}, {401, 60}}},
    };
    for (const row &r : rows) {
        fake_led led(r.brightness, r.max);
        led.s.blink_brightness = r.blink_brightness_before;
        led.blink(100, 300);
        led.run_until(401);
        EXPECT_EQ(led.writes, r.want) << "brightness " << r.brightness << " max " << r.max;
    }
}

TEST(LedBlink, AZeroDelayIsASteadyStateWithoutATimer)
{
    struct row {
        int brightness;
        unsigned long on, off;
        int want;
    };
    const row rows[] = {{200, 0, 300, 0}, {0, 300, 0, 255}, {90, 300, 0, 90}};
    for (const row &r : rows) {
        fake_led led(r.brightness);
        led.blink(r.on, r.off);
        EXPECT_EQ(led.writes, (trace{{0, r.want}}));
        EXPECT_EQ(led.due, -1);
        led.run_until(5000);
        EXPECT_EQ(led.writes.size(), 1u);
    }
}

TEST(LedBlink, TimerWithADelayClearedTurnsTheLedOffAndStops)
{
    fake_led led;
    led.blink(100, 100);
    led.run_until(1);
    ASSERT_EQ(led.s.brightness, 255);
    led.s.delay_off = 0; // as a stop that raced the expiry
    led.run_until(101);
    EXPECT_EQ(led.writes.back(), (std::pair<long, int>{101, 0}));
    EXPECT_EQ(led.due, -1);
}

TEST(LedBlink, OneShotBlinksOnceAndKeepsItsEndState)
{
    struct row {
        int brightness;
        bool invert;
        trace want;
        int end;
    };
    const row rows[] = {
        // normal: on for delay_on, then off for good
        {0, false, {{1, 255}, {101, 0}}, 0},
        // inverted, from on: off for delay_off, then on for good
        {255, true, {{1, 0}, {201, 255}}, 255},
    };
    for (const row &r : rows) {
        fake_led led(r.brightness);
        unsigned long on = 100, off = 200;
        ASSERT_TRUE(led.oneshot(on, off, r.invert));
        led.run_until(10000);
        EXPECT_EQ(led.writes, r.want) << "invert " << r.invert;
        EXPECT_EQ(led.s.brightness, r.end);
        EXPECT_EQ(led.due, -1);
        EXPECT_FALSE(led.s.flags & LED_BLINK_ONESHOT_STOP);
    }
}

TEST(LedBlink, OneShotWhileAnotherIsPendingIsIgnored)
{
    fake_led led;
    unsigned long on = 100, off = 200;
    ASSERT_TRUE(led.oneshot(on, off, false));
    led.run_until(50); // on, the second half still to come
    unsigned long on2 = 5, off2 = 5;
    EXPECT_FALSE(led.oneshot(on2, off2, true));
    EXPECT_FALSE(led.s.flags & LED_BLINK_INVERT);
    led.run_until(10000);
    EXPECT_EQ(led.writes, (trace{{1, 255}, {101, 0}}));
    // Once it is over, a new one-shot runs.
    EXPECT_TRUE(led.oneshot(on2, off2, false));
    led.run_until(20000);
    EXPECT_EQ(led.writes.size(), 4u);
}

TEST(LedBlink, ANewBlinkEndsAOneShot)
{
    fake_led led;
    unsigned long on = 100, off = 200;
    ASSERT_TRUE(led.oneshot(on, off, false));
    led.run_until(150); // off, the stop pending
    ASSERT_TRUE(led.s.flags & LED_BLINK_ONESHOT_STOP);
    led.blink(50, 50);
    led.run_until(300);
    // Blinking goes on past where the one-shot would have stopped.
    EXPECT_GE(led.writes.size(), 5u);
    EXPECT_GE(led.due, 0);
}

TEST(LedBlink, StoreClampsToTheRange)
{
    led_blink_state s{};
    s.max_brightness = 100;
    const std::pair<int, int> rows[] = {{300, 100}, {100, 100}, {7, 7}, {-5, 0}};
    for (auto [in, out] : rows) {
        led_blink_store(s, in);
        EXPECT_EQ(s.brightness, out) << in;
    }
}

} // namespace
