// The class "leds": registration of LEDs, their three attributes, and the
// suspend/resume of the LEDs that ask for it.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/vsprintf.h>

#include "leds.h"

extern "C" {
DECLARE_RWSEM(leds_list_lock);
EXPORT_SYMBOL_GPL(leds_list_lock);
LIST_HEAD(leds_list);
EXPORT_SYMBOL_GPL(leds_list);
}

namespace {

constexpr size_t SHOW_ROOM = 4096; // one sysfs page

// The longest trigger name a write can name, with its terminator.
constexpr size_t TRIGGER_NAME_ROOM = 50;

struct led_classdev *to_led(struct device *dev) { return static_cast<struct led_classdev *>(dev_get_drvdata(dev)); }

ssize_t brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct led_classdev *led = to_led(dev);
    if (led->brightness_get)
        led->brightness = led->brightness_get(led);
    return scnprintf(buf, SHOW_ROOM, "%u\n", static_cast<unsigned int>(led->brightness));
}

ssize_t brightness_store(struct device *dev, struct device_attribute *, const char *buf, size_t size)
{
    struct led_classdev *led = to_led(dev);
    unsigned long state;
    int ret = kstrtoul(buf, 10, &state);
    if (ret)
        return ret;
    if (state == LED_OFF)
        led_trigger_remove(led);
    // Clamp before narrowing, so a huge value is the maximum, not negative.
    unsigned long max = static_cast<unsigned long>(led->max_brightness);
    __led_set_brightness(led, static_cast<int>(state > max ? max : state));
    return static_cast<ssize_t>(size);
}

ssize_t max_brightness_show(struct device *dev, struct device_attribute *, char *buf)
{
    return scnprintf(buf, SHOW_ROOM, "%u\n", static_cast<unsigned int>(to_led(dev)->max_brightness));
}

ssize_t trigger_show(struct device *dev, struct device_attribute *, char *buf)
{
    struct led_classdev *led = to_led(dev);
    size_t len = 0;
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    len += static_cast<size_t>(scnprintf(buf + len, SHOW_ROOM - len, led->trigger ? "none " : "[none] "));
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        const char *fmt = led->trigger == trig ? "[%s] " : "%s ";
        len += static_cast<size_t>(scnprintf(buf + len, SHOW_ROOM - len, fmt, trig->name));
    }
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    len += static_cast<size_t>(scnprintf(buf + len, SHOW_ROOM - len, "\n"));
    return static_cast<ssize_t>(len);
}

ssize_t trigger_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    struct led_classdev *led = to_led(dev);
    char name[TRIGGER_NAME_ROOM];
    size_t n = count < TRIGGER_NAME_ROOM - 1 ? count : TRIGGER_NAME_ROOM - 1;
    memcpy(name, buf, n);
    name[n] = '\0';
    if (n && name[n - 1] == '\n')
        name[n - 1] = '\0';

    if (!strcmp(name, "none")) {
        led_trigger_remove(led);
        return static_cast<ssize_t>(count);
    }
    down_read(&triggers_list_lock);
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        if (!strcmp(name, trig->name)) {
            down_write(&led->trigger_lock);
            led_trigger_set(led, trig);
            up_write(&led->trigger_lock);
            up_read(&triggers_list_lock);
            return static_cast<ssize_t>(count);
        }
    }
    up_read(&triggers_list_lock);
    return -EINVAL;
}

struct device_attribute dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
struct device_attribute dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};
struct device_attribute dev_attr_trigger = {{"trigger", 0644}, trigger_show, trigger_store};

struct attribute *led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
struct attribute *led_trigger_attrs[] = {&dev_attr_trigger.attr, nullptr};
const struct attribute_group led_group = {.name = nullptr, .is_visible = nullptr, .attrs = led_class_attrs,
                                          .bin_attrs = nullptr};
const struct attribute_group led_trigger_group = {.name = nullptr, .is_visible = nullptr,
                                                  .attrs = led_trigger_attrs, .bin_attrs = nullptr};
const struct attribute_group *led_groups[] = {&led_group, &led_trigger_group, nullptr};

int led_suspend(struct device *dev, pm_message_t)
{
    struct led_classdev *led = to_led(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME)
        led_classdev_suspend(led);
    return 0;
}

int led_resume(struct device *dev)
{
    struct led_classdev *led = to_led(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME)
        led_classdev_resume(led);
    return 0;
}

struct class_ leds_class_instance = {
    .name = "leds",
    .owner = nullptr,
    .class_attrs = nullptr,
    .dev_groups = led_groups,
    .dev_kobj = nullptr,
    .dev_uevent = nullptr,
    .devnode = nullptr,
    .class_release = nullptr,
    .dev_release = nullptr,
    .suspend = led_suspend,
    .resume = led_resume,
    .ns_type = nullptr,
    .namespace_ = nullptr,
    .pm = nullptr,
    .p = nullptr,
};

int __init leds_init(void) { return class_register(&leds_class_instance); }

} // namespace

subsys_initcall(leds_init);

extern "C" {

struct class_ *leds_class = &leds_class_instance;
EXPORT_SYMBOL_GPL(leds_class);

void led_classdev_suspend(struct led_classdev *led_cdev)
{
    led_cdev->flags |= LED_SUSPENDED;
    led_cdev->brightness_set(led_cdev, LED_OFF);
}
EXPORT_SYMBOL_GPL(led_classdev_suspend);

void led_classdev_resume(struct led_classdev *led_cdev)
{
    led_cdev->brightness_set(led_cdev, static_cast<enum led_brightness>(led_cdev->brightness));
    led_cdev->flags &= ~LED_SUSPENDED;
}
EXPORT_SYMBOL_GPL(led_classdev_resume);

int led_classdev_register(struct device *parent, struct led_classdev *led_cdev)
{
    // Everything the attributes touch is set up before they appear.
    init_rwsem(&led_cdev->trigger_lock);
    led_cdev->trigger = nullptr;
    if (!led_cdev->max_brightness)
        led_cdev->max_brightness = LED_FULL;
    INIT_WORK(&led_cdev->set_brightness_work, led_set_brightness_work);
    setup_timer(&led_cdev->blink_timer, led_blink_timer_function, reinterpret_cast<unsigned long>(led_cdev));
    if (led_cdev->brightness_get)
        led_cdev->brightness = led_cdev->brightness_get(led_cdev);

    struct device *dev = device_create(leds_class, parent, 0, led_cdev, "%s", led_cdev->name);
    if (IS_ERR(dev))
        return static_cast<int>(PTR_ERR(dev));
    led_cdev->dev = dev;

    down_write(&leds_list_lock);
    list_add_tail(&led_cdev->node, &leds_list);
    up_write(&leds_list_lock);

    led_trigger_set_default(led_cdev);
    dev_dbg(dev, "Registered led device: %s\n", led_cdev->name);
    return 0;
}
EXPORT_SYMBOL_GPL(led_classdev_register);

void led_classdev_unregister(struct led_classdev *led_cdev)
{
    down_write(&led_cdev->trigger_lock);
    if (led_cdev->trigger)
        led_trigger_set(led_cdev, nullptr);
    up_write(&led_cdev->trigger_lock);

    cancel_work_sync(&led_cdev->set_brightness_work);
    led_stop_software_blink(led_cdev);
    __led_set_brightness(led_cdev, LED_OFF);

    device_unregister(led_cdev->dev);

    down_write(&leds_list_lock);
    list_del(&led_cdev->node);
    up_write(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_classdev_unregister);

} // extern "C"
