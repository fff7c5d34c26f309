// LED triggers: the registry of named event sources and the attaching of
// LEDs to them.  The trigger list and each LED's trigger_lock are
// semaphores (process context); firing a trigger takes only its read
// spinlock, so triggers fire from any context.
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/kobject.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "leds.h"

extern "C" {

DECLARE_RWSEM(triggers_list_lock);
EXPORT_SYMBOL_GPL(triggers_list_lock);
LIST_HEAD(trigger_list);

void led_trigger_set(struct led_classdev *led_cdev, struct led_trigger *trig)
{
    char *event = kasprintf(GFP_KERNEL_CTX, "TRIGGER=%s", trig ? trig->name : "none");

    if (led_cdev->trigger) {
        unsigned long flags;
        write_lock_irqsave(&led_cdev->trigger->leddev_list_lock, flags);
        list_del(&led_cdev->trig_list);
        write_unlock_irqrestore(&led_cdev->trigger->leddev_list_lock, flags);
        cancel_work_sync(&led_cdev->set_brightness_work);
        led_stop_software_blink(led_cdev);
        if (led_cdev->trigger->deactivate)
            led_cdev->trigger->deactivate(led_cdev);
        led_cdev->trigger = nullptr;
        led_set_brightness(led_cdev, LED_OFF);
    }
    if (trig) {
        unsigned long flags;
        write_lock_irqsave(&trig->leddev_list_lock, flags);
        list_add_tail(&led_cdev->trig_list, &trig->led_cdevs);
        write_unlock_irqrestore(&trig->leddev_list_lock, flags);
        led_cdev->trigger = trig;
        if (trig->activate)
            trig->activate(led_cdev);
    }
    if (event) {
        char *envp[] = {event, nullptr};
        kobject_uevent_env(&led_cdev->dev->kobj, KOBJ_CHANGE, envp);
        kfree(event);
    }
}
EXPORT_SYMBOL_GPL(led_trigger_set);

void led_trigger_remove(struct led_classdev *led_cdev)
{
    down_write(&led_cdev->trigger_lock);
    led_trigger_set(led_cdev, nullptr);
    up_write(&led_cdev->trigger_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_remove);

void led_trigger_set_default(struct led_classdev *led_cdev)
{
    if (!led_cdev->default_trigger)
        return;
    down_read(&triggers_list_lock);
    down_write(&led_cdev->trigger_lock);
    struct led_trigger *trig;
    list_for_each_entry(trig, &trigger_list, next_trig)
    {
        if (!strcmp(led_cdev->default_trigger, trig->name))
            led_trigger_set(led_cdev, trig);
    }
    up_write(&led_cdev->trigger_lock);
    up_read(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_set_default);

void led_trigger_rename_static(const char *name, struct led_trigger *trig)
{
    down_write(&triggers_list_lock);
    strcpy(const_cast<char *>(trig->name), name);
    up_write(&triggers_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_rename_static);

int led_trigger_register(struct led_trigger *trig)
{
    rwlock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);

    down_write(&triggers_list_lock);
    struct led_trigger *other;
    list_for_each_entry(other, &trigger_list, next_trig)
    {
        if (!strcmp(other->name, trig->name)) {
            up_write(&triggers_list_lock);
            return -EEXIST;
        }
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);

    // LEDs registered before their default trigger get it now.
    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node)
    {
        down_write(&led->trigger_lock);
        if (!led->trigger && led->default_trigger && !strcmp(led->default_trigger, trig->name))
            led_trigger_set(led, trig);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
    return 0;
}
EXPORT_SYMBOL_GPL(led_trigger_register);

void led_trigger_unregister(struct led_trigger *trig)
{
    bool listed = false;
    down_write(&triggers_list_lock);
    struct led_trigger *pos;
    list_for_each_entry(pos, &trigger_list, next_trig)
    {
        if (pos == trig) {
            listed = true;
            break;
        }
    }
    if (listed)
        list_del(&trig->next_trig);
    up_write(&triggers_list_lock);
    if (!listed)
        return;

    down_read(&leds_list_lock);
    struct led_classdev *led;
    list_for_each_entry(led, &leds_list, node)
    {
        down_write(&led->trigger_lock);
        if (led->trigger == trig)
            led_trigger_set(led, nullptr);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister);

void led_trigger_event(struct led_trigger *trig, enum led_brightness brightness)
{
    if (!trig)
        return;
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_set_brightness(led, brightness);
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}
EXPORT_SYMBOL_GPL(led_trigger_event);

void led_trigger_blink(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off)
{
    if (!trig)
        return;
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_blink_set(led, delay_on, delay_off);
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}
EXPORT_SYMBOL_GPL(led_trigger_blink);

void led_trigger_blink_oneshot(struct led_trigger *trig, unsigned long *delay_on, unsigned long *delay_off,
                               int invert)
{
    if (!trig)
        return;
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    struct led_classdev *led;
    list_for_each_entry(led, &trig->led_cdevs, trig_list) led_blink_set_oneshot(led, delay_on, delay_off, invert);
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}
EXPORT_SYMBOL_GPL(led_trigger_blink_oneshot);

void led_trigger_register_simple(const char *name, struct led_trigger **tp)
{
    auto *trig = static_cast<struct led_trigger *>(kzalloc(sizeof(struct led_trigger), GFP_KERNEL_CTX));
    if (trig) {
        trig->name = name;
        int err = led_trigger_register(trig);
        if (err < 0) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}
EXPORT_SYMBOL_GPL(led_trigger_register_simple);

void led_trigger_unregister_simple(struct led_trigger *trig)
{
    if (trig)
        led_trigger_unregister(trig);
    kfree(trig);
}
EXPORT_SYMBOL_GPL(led_trigger_unregister_simple);

} // extern "C"
