// A test LED driver (test builds only).  "test:rec" records every
// brightness it is given, in order, in the parameter file "rec_history"
// (a write there empties it), and defaults to the trigger "test_battery-full", which
// appears only when the power-supply test module comes.  "test:hw" blinks
// in "hardware": its blink_set accepts every request, counts it and keeps
// the delays, shown as "<count> <on> <off>" in the parameter "hw_blink";
// its brightnesses are in "hw_history".
//
// brightness_set runs in timer and work context: the records are kept
// under a spinlock with interrupts off.
#include <tovix/errno.h>
#include <tovix/leds.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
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

// Appends to a parameter's page (the file adds one newline after it); the
// length so far.
int put(char *buf, int len, const char *fmt, long a, long b = 0, long c = 0)
{
    if (len >= static_cast<int>(SHOW_ROOM) - 1)
        return len;
    int n = snprintf(buf + len, SHOW_ROOM - static_cast<size_t>(len), fmt, a, b, c);
    len += n;
    return len < static_cast<int>(SHOW_ROOM) - 1 ? len : static_cast<int>(SHOW_ROOM) - 1;
}

int history_get(char *buf, const struct kernel_param *kp)
{
    test_led *t = static_cast<test_led *>(kp->arg);
    int len = 0;
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    int n = t->count < HISTORY ? t->count : HISTORY;
    for (int i = 0; i < n; i++)
        len = put(buf, len, "%ld ", t->history[i]);
    spin_unlock_irqrestore(&record_lock, flags);
    return len; // the parameter file adds the newline
}

// Any write empties the history.
int history_set(const char *, const struct kernel_param *kp)
{
    test_led *t = static_cast<test_led *>(kp->arg);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    t->count = 0;
    spin_unlock_irqrestore(&record_lock, flags);
    return 0;
}

int hw_blink_get(char *buf, const struct kernel_param *kp)
{
    test_led *t = static_cast<test_led *>(kp->arg);
    unsigned long flags;
    spin_lock_irqsave(&record_lock, flags);
    long calls = t->blink_calls;
    long on = static_cast<long>(t->blink_on), off = static_cast<long>(t->blink_off);
    spin_unlock_irqrestore(&record_lock, flags);
    return put(buf, 0, "%ld %ld %ld", calls, on, off);
}

int refuse(const char *, const struct kernel_param *) { return -EPERM; }

const struct kernel_param_ops history_ops = {.flags = 0, .set = history_set, .get = history_get, .free = nullptr};
const struct kernel_param_ops hw_blink_ops = {.flags = 0, .set = refuse, .get = hw_blink_get, .free = nullptr};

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
    return 0;
}

void led_test_exit(void)
{
    led_classdev_unregister(&hw_led.cdev);
    led_classdev_unregister(&rec_led.cdev);
}

} // namespace

module_param_cb(rec_history, &history_ops, &rec_led, 0644);
module_param_cb(hw_history, &history_ops, &hw_led, 0644);
module_param_cb(hw_blink, &hw_blink_ops, &hw_led, 0444);

module_init(led_test_init);
module_exit(led_test_exit);
