// The software blink and one-shot state machine of an LED, apart from the
// timer and the hardware: given the LED's state it says what to write and
// when to come back.  It takes no lock, sleeps on nothing and knows no
// clock; the LED core drives it from the blink timer, the host tests from
// a fake one.  The caller serialises every call for one LED.
#pragma once

// Flags of an LED (`led_classdev::flags`).
constexpr int LED_SUSPENDED = 1 << 0;
constexpr int LED_CORE_SUSPENDRESUME = 1 << 16;
constexpr int LED_BLINK_ONESHOT = 1 << 17;
constexpr int LED_BLINK_ONESHOT_STOP = 1 << 18;
constexpr int LED_BLINK_INVERT = 1 << 19;

// Default half period when a blink asks for neither delay: 1 Hz.
constexpr unsigned long LED_BLINK_DEFAULT_MS = 500;

struct led_blink_state {
    int brightness;
    int max_brightness;
    int blink_brightness;
    unsigned long delay_on;  // ms
    unsigned long delay_off; // ms
    int flags;
};

// One move of the machine: write the stored brightness to the hardware
// (`write`), then come back after `rearm_ms` ms (`rearm`; 0 means at the
// next tick).
struct led_blink_step {
    bool write;
    bool rearm;
    unsigned long rearm_ms;
};

// Store a brightness, clamped to the LED's maximum.
constexpr void led_blink_store(led_blink_state &s, int value)
{
    if (value > s.max_brightness)
        value = s.max_brightness;
    if (value < 0)
        value = 0;
    s.brightness = value;
}

// Start a software blink with the delays the hardware declined (or a
// one-shot, which never asks the hardware).  Zero delays become the
// default and are written back.
constexpr led_blink_step led_blink_start(led_blink_state &s, unsigned long &delay_on, unsigned long &delay_off)
{
    if (delay_on == 0 && delay_off == 0) {
        delay_on = LED_BLINK_DEFAULT_MS;
        delay_off = LED_BLINK_DEFAULT_MS;
    }
    if (s.brightness)
        s.blink_brightness = s.brightness;
    if (!s.blink_brightness)
        s.blink_brightness = s.max_brightness;
    s.delay_on = delay_on;
    s.delay_off = delay_off;
    if (delay_on == 0) {
        led_blink_store(s, 0);
        return {true, false, 0};
    }
    if (delay_off == 0) {
        led_blink_store(s, s.blink_brightness);
        return {true, false, 0};
    }
    return {false, true, 0};
}

// Flags for a new one-shot; false when a pending one-shot makes it a no-op
// (the caller tells whether the blink timer is still pending).
constexpr bool led_blink_oneshot_flags(led_blink_state &s, bool timer_pending, bool invert)
{
    if ((s.flags & LED_BLINK_ONESHOT) && timer_pending)
        return false;
    s.flags |= LED_BLINK_ONESHOT;
    s.flags &= ~LED_BLINK_ONESHOT_STOP;
    if (invert)
        s.flags |= LED_BLINK_INVERT;
    else
        s.flags &= ~LED_BLINK_INVERT;
    return true;
}

// One expiry of the blink timer.
constexpr led_blink_step led_blink_tick(led_blink_state &s)
{
    if (!s.delay_on || !s.delay_off) {
        led_blink_store(s, 0);
        return {true, false, 0};
    }
    if (s.flags & LED_BLINK_ONESHOT_STOP) {
        s.flags &= ~LED_BLINK_ONESHOT_STOP;
        return {false, false, 0};
    }
    unsigned long next = 0;
    if (!s.brightness) {
        led_blink_store(s, s.blink_brightness);
        next = s.delay_on;
    } else {
        s.blink_brightness = s.brightness;
        led_blink_store(s, 0);
        next = s.delay_off;
    }
    if (s.flags & LED_BLINK_ONESHOT) {
        bool stop = (s.flags & LED_BLINK_INVERT) ? s.brightness != 0 : s.brightness == 0;
        if (stop)
            s.flags |= LED_BLINK_ONESHOT_STOP;
    }
    return {true, true, next};
}
