// The AT and PS/2 keyboard driver: the serio driver that identifies the
// keyboard, selects its scan-code set, owns its input device, sends the
// LED and repeat-rate commands from a work item, recovers from keyboard
// resets, and offers its modes in sysfs.  Decoding is atkbd_decode.cpp.
//
// PS/2 commands are sent only from process context (connect, reconnect,
// attribute writes, the work item), serialised by the keyboard's mutex;
// the input device's `event` runs under the input event lock with
// interrupts off, so it only marks work.
#define MODULE_PARAM_PREFIX "atkbd."

#include "atkbd_internal.h"

#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/kstrtox.h>
#include <tovix/moduleparam.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sysfs.h>
#include <tovix/time.h>
#include <tovix/vsprintf.h>

namespace {

int atkbd_set = 2;
bool atkbd_softrepeat;
bool atkbd_softraw = true;
bool atkbd_scroll;
bool atkbd_extra;

} // namespace

module_param_named(set, atkbd_set, int, 0);
module_param_named(reset, atkbd_reset, bool, 0);
module_param_named(softrepeat, atkbd_softrepeat, bool, 0);
module_param_named(softraw, atkbd_softraw, bool, 0);
module_param_named(scroll, atkbd_scroll, bool, 0);
module_param_named(extra, atkbd_extra, bool, 0);
module_param_named(terminal, atkbd_terminal, bool, 0);

extern "C" unsigned long atkbd_ticks(void) { return jiffies; }
extern "C" unsigned long atkbd_msecs_to_ticks(unsigned int ms) { return msecs_to_jiffies(ms); }

namespace {

// Decoding is switched under the port lock so the interrupt path sees it
// change between bytes, never within one.
void atkbd_enable(struct atkbd *atkbd)
{
    serio_pause_rx(atkbd->ps2dev.serio);
    atkbd->enabled = true;
    serio_continue_rx(atkbd->ps2dev.serio);
}

void atkbd_disable(struct atkbd *atkbd)
{
    serio_pause_rx(atkbd->ps2dev.serio);
    atkbd->enabled = false;
    serio_continue_rx(atkbd->ps2dev.serio);
}

void atkbd_event_work(struct work_struct *work)
{
    struct atkbd *atkbd = container_of(work, struct atkbd, event_work.work);
    mutex_lock(&atkbd->mutex);
    if (!atkbd->enabled) {
        // A reconnect is running; the request waits for it.
        schedule_delayed_work(&atkbd->event_work, msecs_to_jiffies(100));
    } else {
        if (test_and_clear_bit(ATKBD_LED_EVENT_BIT, &atkbd->event_mask))
            atkbd_set_leds(atkbd);
        if (test_and_clear_bit(ATKBD_REP_EVENT_BIT, &atkbd->event_mask))
            atkbd_set_repeat_rate(atkbd);
    }
    mutex_unlock(&atkbd->mutex);
}

void atkbd_schedule_event_work(struct atkbd *atkbd, int event_bit)
{
    unsigned long delay = msecs_to_jiffies(50);
    if (time_after(jiffies, atkbd->event_jiffies + delay))
        delay = 0;
    atkbd->event_jiffies = jiffies;
    set_bit(event_bit, &atkbd->event_mask);
    schedule_delayed_work(&atkbd->event_work, delay);
}

int atkbd_event(struct input_dev *dev, unsigned int type, unsigned int, int)
{
    auto *atkbd = static_cast<struct atkbd *>(input_get_drvdata(dev));
    if (!atkbd->write)
        return -1;
    switch (type) {
    case EV_LED:
        atkbd_schedule_event_work(atkbd, ATKBD_LED_EVENT_BIT);
        return 0;
    case EV_REP:
        if (!atkbd->softrepeat)
            atkbd_schedule_event_work(atkbd, ATKBD_REP_EVENT_BIT);
        return 0;
    default:
        return -1;
    }
}

void atkbd_set_device_attrs(struct atkbd *atkbd)
{
    struct input_dev *input_dev = atkbd->dev;

    if (atkbd->extra)
        snprintf(atkbd->name, sizeof(atkbd->name), "AT Set 2 Extra keyboard");
    else
        snprintf(atkbd->name, sizeof(atkbd->name), "AT %s Set %d keyboard",
                 atkbd->translated ? "Translated" : "Raw", atkbd->set);
    snprintf(atkbd->phys, sizeof(atkbd->phys), "%s/input0", atkbd->ps2dev.serio->phys);

    input_dev->name = atkbd->name;
    input_dev->phys = atkbd->phys;
    input_dev->id.bustype = BUS_I8042;
    input_dev->id.vendor = 0x0001;
    input_dev->id.product = atkbd->translated ? 1 : atkbd->set;
    input_dev->id.version = atkbd->id;
    input_dev->event = atkbd_event;
    input_dev->dev.parent = &atkbd->ps2dev.serio->dev;
    input_set_drvdata(input_dev, atkbd);

    __set_bit(EV_KEY, input_dev->evbit);
    __set_bit(EV_REP, input_dev->evbit);
    __set_bit(EV_MSC, input_dev->evbit);
    if (atkbd->write) {
        __set_bit(EV_LED, input_dev->evbit);
        __set_bit(LED_NUML, input_dev->ledbit);
        __set_bit(LED_CAPSL, input_dev->ledbit);
        __set_bit(LED_SCROLLL, input_dev->ledbit);
    }
    if (atkbd->extra) {
        __set_bit(LED_COMPOSE, input_dev->ledbit);
        __set_bit(LED_SUSPEND, input_dev->ledbit);
        __set_bit(LED_SLEEP, input_dev->ledbit);
        __set_bit(LED_MUTE, input_dev->ledbit);
        __set_bit(LED_MISC, input_dev->ledbit);
    }
    if (!atkbd->softrepeat) {
        // The keyboard repeats by itself; the input core leaves it alone.
        input_dev->rep[REP_DELAY] = 250;
        input_dev->rep[REP_PERIOD] = 33;
    }
    __set_bit(MSC_SCAN, input_dev->mscbit);
    if (!atkbd->softraw)
        __set_bit(MSC_RAW, input_dev->mscbit);
    if (atkbd->scroll) {
        __set_bit(EV_REL, input_dev->evbit);
        __set_bit(REL_WHEEL, input_dev->relbit);
        __set_bit(REL_HWHEEL, input_dev->relbit);
        __set_bit(274, input_dev->keybit);
    }
    input_dev->keycode = atkbd->keycode;
    input_dev->keycodesize = sizeof(unsigned short);
    input_dev->keycodemax = ATKBD_KEYMAP_SIZE;
    for (int i = 0; i < ATKBD_KEYMAP_SIZE; i++)
        if (atkbd->keycode[i] != ATKBD_KEY_UNKNOWN && atkbd->keycode[i] != ATKBD_KEY_NULL &&
            atkbd->keycode[i] < ATKBD_SPECIAL)
            __set_bit(atkbd->keycode[i], input_dev->keybit);
}

// ---- sysfs (in the port's directory)

struct atkbd *atkbd_of(struct device *dev)
{
    return static_cast<struct atkbd *>(serio_get_drvdata(to_serio_port(dev)));
}

// Runs a change with decoding off and the keyboard mutex held.
template <typename Fn> ssize_t atkbd_attr_set_helper(struct device *dev, const char *buf, size_t count, Fn handler)
{
    struct atkbd *atkbd = atkbd_of(dev);
    int retval = mutex_lock_interruptible(&atkbd->mutex);
    if (retval)
        return retval;
    atkbd_disable(atkbd);
    ssize_t r = handler(atkbd, buf, count);
    atkbd_enable(atkbd);
    mutex_unlock(&atkbd->mutex);
    return r;
}

// Which mode a write changes; the common replace-the-device path below.
enum class atkbd_mode { set, extra, scroll, softrepeat, softraw };

ssize_t atkbd_change_mode(struct atkbd *atkbd, atkbd_mode mode, unsigned int value, size_t count)
{
    struct input_dev *old_dev = atkbd->dev;
    unsigned char old_set = atkbd->set;
    bool old_extra = atkbd->extra, old_scroll = atkbd->scroll;
    bool old_softrepeat = atkbd->softrepeat, old_softraw = atkbd->softraw;

    struct input_dev *new_dev = input_allocate_device();
    if (!new_dev)
        return -ENOMEM;
    atkbd->dev = new_dev;
    switch (mode) {
    case atkbd_mode::set:
        atkbd->set = atkbd_select_set(atkbd, value, atkbd->extra);
        atkbd_reset_state(atkbd);
        atkbd_activate(atkbd);
        atkbd_set_keycode_table(atkbd);
        break;
    case atkbd_mode::extra:
        atkbd->set = atkbd_select_set(atkbd, atkbd->set, value);
        atkbd_reset_state(atkbd);
        atkbd_activate(atkbd);
        atkbd_set_keycode_table(atkbd);
        break;
    case atkbd_mode::scroll:
        atkbd->scroll = value;
        atkbd_set_keycode_table(atkbd);
        break;
    case atkbd_mode::softrepeat:
        atkbd->softrepeat = value;
        if (atkbd->softrepeat)
            atkbd->softraw = true;
        break;
    case atkbd_mode::softraw:
        atkbd->softraw = value;
        break;
    }
    atkbd_set_device_attrs(atkbd);
    int err = input_register_device(atkbd->dev);
    if (err) {
        input_free_device(new_dev);
        atkbd->dev = old_dev;
        atkbd->set = old_set;
        atkbd->extra = old_extra;
        atkbd->scroll = old_scroll;
        atkbd->softrepeat = old_softrepeat;
        atkbd->softraw = old_softraw;
        if (mode == atkbd_mode::set || mode == atkbd_mode::extra)
            atkbd->set = atkbd_select_set(atkbd, old_set, old_extra);
        atkbd_set_keycode_table(atkbd);
        atkbd_set_device_attrs(atkbd);
        return err;
    }
    input_unregister_device(old_dev);
    return count;
}

ssize_t atkbd_store_mode(struct device *dev, const char *buf, size_t count, atkbd_mode mode)
{
    return atkbd_attr_set_helper(dev, buf, count, [mode](struct atkbd *atkbd, const char *b, size_t n) -> ssize_t {
        unsigned int value;
        int err = kstrtouint(b, 10, &value);
        if (err)
            return err;
        bool needs_write = mode == atkbd_mode::set || mode == atkbd_mode::extra || mode == atkbd_mode::softrepeat;
        if (needs_write && !atkbd->write)
            return -EIO;
        unsigned int current_value = 0;
        switch (mode) {
        case atkbd_mode::set:
            if (value != 2 && value != 3)
                return -EINVAL;
            current_value = atkbd->set;
            break;
        case atkbd_mode::extra:
            current_value = atkbd->extra;
            break;
        case atkbd_mode::scroll:
            current_value = atkbd->scroll;
            break;
        case atkbd_mode::softrepeat:
            current_value = atkbd->softrepeat;
            break;
        case atkbd_mode::softraw:
            current_value = atkbd->softraw;
            break;
        }
        if (mode != atkbd_mode::set && value > 1)
            return -EINVAL;
        if (value == current_value)
            return n;
        return atkbd_change_mode(atkbd, mode, value, n);
    });
}

#define ATKBD_MODE_ATTR(field, show_expr)                                                                  \
    ssize_t atkbd_show_##field(struct device *dev, struct device_attribute *, char *buf)                  \
    {                                                                                                      \
        return sprintf(buf, "%d\n", (int)(show_expr));                                                     \
    }                                                                                                      \
    ssize_t atkbd_set_##field(struct device *dev, struct device_attribute *, const char *buf, size_t count) \
    {                                                                                                      \
        return atkbd_store_mode(dev, buf, count, atkbd_mode::field);                                       \
    }                                                                                                      \
    struct device_attribute atkbd_attr_##field = {                                                         \
        .attr = {.name = #field, .mode = 0644}, .show = atkbd_show_##field, .store = atkbd_set_##field};
ATKBD_MODE_ATTR(set, atkbd_of(dev)->set)
ATKBD_MODE_ATTR(extra, atkbd_of(dev)->extra)
ATKBD_MODE_ATTR(scroll, atkbd_of(dev)->scroll)
ATKBD_MODE_ATTR(softrepeat, atkbd_of(dev)->softrepeat)
ATKBD_MODE_ATTR(softraw, atkbd_of(dev)->softraw)
#undef ATKBD_MODE_ATTR

ssize_t atkbd_show_force_release(struct device *dev, struct device_attribute *, char *buf)
{
    int len = bitmap_scnlistprintf(buf, PAGE_SIZE - 2, atkbd_of(dev)->force_release_mask, ATKBD_KEYMAP_SIZE);
    buf[len++] = '\n';
    buf[len] = 0;
    return len;
}

ssize_t atkbd_set_force_release(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
    return atkbd_attr_set_helper(dev, buf, count, [](struct atkbd *atkbd, const char *b, size_t n) -> ssize_t {
        DECLARE_BITMAP(new_mask, ATKBD_KEYMAP_SIZE);
        int err = bitmap_parselist(b, new_mask, ATKBD_KEYMAP_SIZE);
        if (err)
            return err;
        memcpy(atkbd->force_release_mask, new_mask, sizeof(atkbd->force_release_mask));
        return n;
    });
}

ssize_t atkbd_show_err_count(struct device *dev, struct device_attribute *, char *buf)
{
    return sprintf(buf, "%lu\n", atkbd_of(dev)->err_count);
}

struct device_attribute atkbd_attr_force_release = {
    .attr = {.name = "force_release", .mode = 0644}, .show = atkbd_show_force_release, .store = atkbd_set_force_release};
struct device_attribute atkbd_attr_err_count = {
    .attr = {.name = "err_count", .mode = 0444}, .show = atkbd_show_err_count, .store = nullptr};

struct attribute *atkbd_attributes[] = {
    &atkbd_attr_extra.attr, &atkbd_attr_force_release.attr, &atkbd_attr_scroll.attr, &atkbd_attr_set.attr,
    &atkbd_attr_softrepeat.attr, &atkbd_attr_softraw.attr, &atkbd_attr_err_count.attr, nullptr,
};
const struct attribute_group atkbd_attribute_group = {
    .name = nullptr, .is_visible = nullptr, .attrs = atkbd_attributes, .bin_attrs = nullptr};

// ---- serio driver operations

void atkbd_cleanup(struct serio *serio)
{
    auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
    atkbd_disable(atkbd);
    ps2_command(&atkbd->ps2dev, nullptr, ATKBD_CMD_RESET_DEF);
}

void atkbd_disconnect(struct serio *serio)
{
    auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
    sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
    atkbd_disable(atkbd);
    input_unregister_device(atkbd->dev);
    cancel_delayed_work_sync(&atkbd->event_work);
    serio_close(serio);
    serio_set_drvdata(serio, nullptr);
    kfree(atkbd);
}

int atkbd_connect(struct serio *serio, struct serio_driver *drv)
{
    auto *atkbd = static_cast<struct atkbd *>(kzalloc(sizeof(struct atkbd), GFP_KERNEL_CTX));
    struct input_dev *dev = input_allocate_device();
    int err = -ENOMEM;
    if (!atkbd || !dev)
        goto fail1;

    atkbd->dev = dev;
    ps2_init(&atkbd->ps2dev, serio);
    INIT_DELAYED_WORK(&atkbd->event_work, atkbd_event_work);
    mutex_init(&atkbd->mutex);

    switch (serio->id.type) {
    case SERIO_8042_XL:
        atkbd->translated = true;
        [[fallthrough]];
    case SERIO_8042:
        if (serio->write)
            atkbd->write = true;
        break;
    }
    atkbd->softraw = atkbd_softraw;
    atkbd->softrepeat = atkbd_softrepeat;
    atkbd->scroll = atkbd_scroll;
    if (atkbd->softrepeat)
        atkbd->softraw = true;

    serio_set_drvdata(serio, atkbd);
    err = serio_open(serio, drv);
    if (err)
        goto fail2;

    if (atkbd->write) {
        if (atkbd_probe(atkbd)) {
            err = -ENODEV;
            goto fail3;
        }
        atkbd->set = atkbd_select_set(atkbd, atkbd_set, atkbd_extra);
        atkbd_reset_state(atkbd);
    } else {
        atkbd->set = 2;
        atkbd->id = 0xab00;
    }

    atkbd_set_keycode_table(atkbd);
    atkbd_set_device_attrs(atkbd);

    err = sysfs_create_group(&serio->dev.kobj, &atkbd_attribute_group);
    if (err)
        goto fail3;
    atkbd_enable(atkbd);
    if (serio->write)
        atkbd_activate(atkbd);
    err = input_register_device(atkbd->dev);
    if (err)
        goto fail4;
    return 0;

fail4:
    sysfs_remove_group(&serio->dev.kobj, &atkbd_attribute_group);
fail3:
    serio_close(serio);
fail2:
    serio_set_drvdata(serio, nullptr);
fail1:
    input_free_device(dev);
    kfree(atkbd);
    return err;
}

int atkbd_reconnect(struct serio *serio)
{
    auto *atkbd = static_cast<struct atkbd *>(serio_get_drvdata(serio));
    struct serio_driver *drv = serio->drv;
    if (!atkbd || !drv) {
        dev_dbg(&serio->dev, "reconnect request, but serio is disconnected, ignoring...\n");
        return -1;
    }
    int retval = -1;
    mutex_lock(&atkbd->mutex);
    atkbd_disable(atkbd);
    if (atkbd->write) {
        if (atkbd_probe(atkbd))
            goto out;
        if (atkbd->set != atkbd_select_set(atkbd, atkbd->set, atkbd->extra))
            goto out;
        atkbd_set_leds(atkbd);
        if (!atkbd->softrepeat)
            atkbd_set_repeat_rate(atkbd);
    }
    // The keyboard forgot its prefix and translation state in the reset.
    atkbd->xl_bit = 0;
    atkbd->emul = 0;
    atkbd_enable(atkbd);
    if (atkbd->write)
        atkbd_activate(atkbd);
    retval = 0;
out:
    mutex_unlock(&atkbd->mutex);
    return retval;
}

const struct serio_device_id atkbd_serio_ids[] = {
    {SERIO_8042, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_8042_XL, SERIO_ANY, SERIO_ANY, SERIO_ANY},
    {SERIO_RS232, SERIO_ANY, SERIO_ANY, SERIO_PS2SER},
    {0, 0, 0, 0},
};

struct serio_driver atkbd_drv = {
    .description = "AT and PS/2 keyboard driver",
    .id_table = atkbd_serio_ids,
    .manual_bind = false,
    .write_wakeup = nullptr,
    .interrupt = atkbd_interrupt,
    .connect = atkbd_connect,
    .reconnect = atkbd_reconnect,
    .disconnect = atkbd_disconnect,
    .cleanup = atkbd_cleanup,
    .driver = {.name = "atkbd", .bus = nullptr, .owner = nullptr, .mod_name = nullptr,
               .suppress_bind_attrs = false, .of_match_table = nullptr, .acpi_match_table = nullptr,
               .probe = nullptr, .remove = nullptr, .shutdown = nullptr, .suspend = nullptr, .resume = nullptr,
               .groups = nullptr, .pm = nullptr, .p = nullptr},
};

// ---- machine quirks: the first matching row installs its fix-up

const int atkbd_dell_laptop_forced_release_keys[] = {0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x8b, 0x8f, 0x93, -1};
const int atkbd_hp_forced_release_keys[] = {0x94, -1};
const int atkbd_volume_forced_release_keys[] = {0xae, 0xb0, -1};
const int atkbd_samsung_forced_release_keys[] = {0x82, 0x83, 0x84, 0x86, 0x88, 0x89, 0xb3, 0xf7, 0xf9, -1};
const int atkbd_amilo_pi3525_forced_release_keys[] = {0x20, 0xa0, 0x2e, 0xae, 0x30, 0xb0, -1};
const int atkbd_amilo_xi3650_forced_release_keys[] = {0x67, 0xed, 0x90, 0xa2, 0x99, 0xa4, 0xae, 0xb0, -1};
const int atkdb_soltech_ta12_forced_release_keys[] = {0xa0, 0xae, 0xb0, -1};

int atkbd_setup_forced_release(const struct dmi_system_id *id)
{
    atkbd_platform_fixup = atkbd_apply_forced_release_keylist;
    atkbd_platform_fixup_data = id->driver_data;
    return 1;
}

int atkbd_setup_scancode_fixup(const struct dmi_system_id *)
{
    atkbd_platform_scancode_fixup = atkbd_oqo_01plus_scancode_fixup;
    return 1;
}

int atkbd_deactivate_fixup(const struct dmi_system_id *)
{
    atkbd_skip_deactivate = true;
    return 1;
}

#define SYS(v, p) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_MATCH(DMI_PRODUCT_NAME, p)}
#define RELEASE(m, keys) {atkbd_setup_forced_release, nullptr, m, const_cast<int *>(keys)}
#define DELL(v) {DMI_MATCH(DMI_SYS_VENDOR, v), DMI_EXACT_MATCH(DMI_CHASSIS_TYPE, "8")}

const struct dmi_system_id atkbd_dmi_quirk_table[] = {
    RELEASE(DELL("Dell Inc."), atkbd_dell_laptop_forced_release_keys),
    RELEASE(DELL("Dell Computer Corporation"), atkbd_dell_laptop_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "HP 2133"), atkbd_hp_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Pavilion ZV6100"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4000"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4100"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("Hewlett-Packard", "Presario R4200"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("INVENTEC", "SYMPHONY 6.0/7.0"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Pa 1510"), atkbd_volume_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC10"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "NC20"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("SAMSUNG ELECTRONICS CO., LTD.", "SQ45S70S"), atkbd_samsung_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Pi 3525"), atkbd_amilo_pi3525_forced_release_keys),
    RELEASE(SYS("FUJITSU SIEMENS", "AMILO Xi 3650"), atkbd_amilo_xi3650_forced_release_keys),
    RELEASE(SYS("Soltech Corporation", "TA12"), atkdb_soltech_ta12_forced_release_keys),
    {atkbd_setup_scancode_fixup, nullptr, SYS("OQO", "ZEPTO"), nullptr},
    {atkbd_deactivate_fixup, nullptr, {DMI_MATCH(DMI_SYS_VENDOR, "LG Electronics")}, nullptr},
    {},
};

#undef SYS
#undef RELEASE
#undef DELL

int __init atkbd_init(void)
{
    // The callbacks return 1: the first matching row is the only one.
    dmi_check_system(atkbd_dmi_quirk_table);
    return serio_register_driver(&atkbd_drv);
}

} // namespace
device_initcall(atkbd_init);
