// A test LED driver (test builds only).  "test:rec" records every
// brightness it is given, in order, in its "history" file (a write there
// empties it), and defaults to the trigger "test_battery-full", which
// appears only when the power-supply test module comes.  "test:hw" blinks
// in "hardware": its blink_set accepts every request, counts it and keeps
// the delays, shown as "<count> <on> <off>" in its "hw_blink" file.
//
// brightness_set runs in timer and work context: the records are kept
// under a spinlock with interrupts off.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/leds.h>
#include <tovix/module.h>
#include <tovix/spinlock.h>
#include <tovix/vsprintf.h>

namespace {

constexpr int HISTORY = 64;
constexpr size_t SHOW_ROOM = 4096;

struct test_led {
    struct led_classdev cdev;
    int history[HISTORY];
    int count; // values recorded, at most HISTORY kept (the first ones)
    int blink_calls;
    unsigned long blink_on, blink_off;
};

DEFINE_SPINLOCK(record_lock);
test_led rec_led;
test_led hw_led;

test_led *of(struct led_classdev *c) { return container_of(c, test_led, cdev); }
test_led *of_dev(struct device *dev) { return of(static_cast<struct led_classdev *>(dev_get_drvdata(dev))); }

void record(struct led_classdev *c, enum led_brightness value)
{
    test_led *t = of(c);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    if (t->count < HISTORY)
        t->history[t->count] = value;
    t->count++;
    spin_unlock_irqrestore(&record_lock, flags);
}

int hw_blink(struct led_classdev *c, unsigned long *delay_on, unsigned long *delay_off)
{
    test_led *t = of(c);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    t->blink_calls++;
    t->blink_on = *delay_on;
    t->blink_off = *delay_off;
    spin_unlock_irqrestore(&record_lock, flags);
    return 0;
}

ssize_t history_show(struct device *dev, struct device_attribute *, char *buf)
{
    test_led *t = of_dev(dev);
    size_t len = 0;
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    int n = t->count < HISTORY ? t->count : HISTORY;
    for (int i = 0; i < n; i++)
        len += static_cast<size_t>(scnprintf(buf + len, SHOW_ROOM - len, "%d ", t->history[i]));
    spin_unlock_irqrestore(&record_lock, flags);
    len += static_cast<size_t>(scnprintf(buf + len, SHOW_ROOM - len, "\n"));
    return static_cast<ssize_t>(len);
}

ssize_t history_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
    test_led *t = of_dev(dev);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    t->count = 0;
    spin_unlock_irqrestore(&record_lock, flags);
    return static_cast<ssize_t>(count);
}

ssize_t hw_blink_show(struct device *dev, struct device_attribute *, char *buf)
{
    test_led *t = of_dev(dev);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    int calls = t->blink_calls;
    unsigned long on = t->blink_on, off = t->blink_off;
    spin_unlock_irqrestore(&record_lock, flags);
    return scnprintf(buf, SHOW_ROOM, "%d %lu %lu\n", calls, on, off);
}

struct device_attribute dev_attr_history = {{"history", 0644}, history_show, history_store};
struct device_attribute dev_attr_hw_blink = {{"hw_blink", 0444}, hw_blink_show, nullptr};

int led_test_init(void)
{
    rec_led.cdev.name = "test:rec";
    rec_led.cdev.brightness_set = record;
    rec_led.cdev.default_trigger = "test_battery-full";
    hw_led.cdev.name = "test:hw";
    hw_led.cdev.brightness_set = record;
    hw_led.cdev.blink_set = hw_blink;

    int rc = led_classdev_register(nullptr, &rec_led.cdev);
    if (rc)
        return rc;
    rc = led_classdev_register(nullptr, &hw_led.cdev);
    if (rc) {
        led_classdev_unregister(&rec_led.cdev);
        return rc;
    }
    if (device_create_file(rec_led.cdev.dev, &dev_attr_history) ||
        device_create_file(hw_led.cdev.dev, &dev_attr_history) ||
        device_create_file(hw_led.cdev.dev, &dev_attr_hw_blink)) {
        led_classdev_unregister(&hw_led.cdev);
        led_classdev_unregister(&rec_led.cdev);
        return -ENOMEM;
    }
    return 0;
}

void led_test_exit(void)
{
    device_remove_file(hw_led.cdev.dev, &dev_attr_hw_blink);
    device_remove_file(hw_led.cdev.dev, &dev_attr_history);
    device_remove_file(rec_led.cdev.dev, &dev_attr_history);
    led_classdev_unregister(&hw_led.cdev);
    led_classdev_unregister(&rec_led.cdev);
}

} // namespace

module_init(led_test_init);
module_exit(led_test_exit);
