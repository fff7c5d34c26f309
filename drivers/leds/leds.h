// What the LED core, class and trigger units share and nobody else sees.
#pragma once

#include <tovix/leds.h>

// Clamp, store and write unless the LED is suspended: no deferral, no
// blink handling.
void __led_set_brightness(struct led_classdev *led_cdev, int value);
void led_blink_timer_function(unsigned long data);
void led_set_brightness_work(struct work_struct *work);
