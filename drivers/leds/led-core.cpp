// The LED core: brightness changes and software blinking.  The blink
// state machine itself lives in <tovix/led_blink.h>; this file runs it
// from the LED's timer and applies what it says to the hardware.  It
// never sleeps except in del_timer_sync and the deferred work.
#include <tovix/export.h>
#include <tovix/jiffies.h>
#include <tovix/time.h>
#include <tovix/kernel.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>

#include "leds.h"

namespace {

led_blink_state snapshot(const struct led_classdev *led)
{
    return {led->brightness, led->max_brightness, led->blink_brightness,
            led->blink_delay_on, led->blink_delay_off, led->flags};
}

void apply(struct led_classdev *led, const led_blink_state &s, const led_blink_step &step)
{
    led->brightness = s.brightness;
    led->blink_brightness = s.blink_brightness;
    led->blink_delay_on = s.delay_on;
    led->blink_delay_off = s.delay_off;
    led->flags = s.flags;
    if (step.write && !(led->flags & LED_SUSPENDED))
        led->brightness_set(led, static_cast<enum led_brightness>(led->brightness));
    if (step.rearm)
        mod_timer(&led->blink_timer, jiffies + msecs_to_jiffies(static_cast<unsigned int>(step.rearm_ms)));
}

void led_blink_setup(struct led_classdev *led, unsigned long *delay_on, unsigned long *delay_off)
{
    if (!(led->flags & LED_BLINK_ONESHOT) && led->blink_set && led->blink_set(led, delay_on, delay_off) == 0)
        return;
    led_blink_state s = snapshot(led);
    led_blink_step step = led_blink_start(s, *delay_on, *delay_off);
    apply(led, s, step);
}

} // namespace

void __led_set_brightness(struct led_classdev *led_cdev, int value)
{
    led_blink_state s = snapshot(led_cdev);
    led_blink_store(s, value);
    led_cdev->brightness = s.brightness;
    if (!(led_cdev->flags & LED_SUSPENDED))
        led_cdev->brightness_set(led_cdev, static_cast<enum led_brightness>(led_cdev->brightness));
}

void led_blink_timer_function(unsigned long data)
{
    auto *led = reinterpret_cast<struct led_classdev *>(data);
    led_blink_state s = snapshot(led);
    led_blink_step step = led_blink_tick(s);
    apply(led, s, step);
}

void led_set_brightness_work(struct work_struct *work)
{
    struct led_classdev *led = container_of(work, struct led_classdev, set_brightness_work);
    led_stop_software_blink(led);
    __led_set_brightness(led, led->delayed_set_value);
}

extern "C" {

void led_set_brightness(struct led_classdev *led_cdev, enum led_brightness brightness)
{
    // While the timer blinks, a direct write would be undone at its next
    // expiry: stop the blink from process context first.
    if (led_cdev->blink_delay_on || led_cdev->blink_delay_off) {
        led_cdev->delayed_set_value = brightness;
        schedule_work(&led_cdev->set_brightness_work);
        return;
    }
    __led_set_brightness(led_cdev, brightness);
}
EXPORT_SYMBOL(led_set_brightness);

void led_blink_set(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off)
{
    del_timer_sync(&led_cdev->blink_timer);
    led_cdev->flags &= ~(LED_BLINK_ONESHOT | LED_BLINK_ONESHOT_STOP);
    led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set);

void led_blink_set_oneshot(struct led_classdev *led_cdev, unsigned long *delay_on, unsigned long *delay_off,
                           int invert)
{
    led_blink_state s = snapshot(led_cdev);
    if (!led_blink_oneshot_flags(s, timer_pending(&led_cdev->blink_timer), invert != 0))
        return;
    led_cdev->flags = s.flags;
    led_blink_setup(led_cdev, delay_on, delay_off);
}
EXPORT_SYMBOL(led_blink_set_oneshot);

void led_stop_software_blink(struct led_classdev *led_cdev)
{
    del_timer_sync(&led_cdev->blink_timer);
    led_cdev->blink_delay_on = 0;
    led_cdev->blink_delay_off = 0;
}
EXPORT_SYMBOL(led_stop_software_blink);

} // extern "C"
