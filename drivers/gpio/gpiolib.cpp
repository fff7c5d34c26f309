// The GPIO library: the global number space, chip registration, line
// ownership, direction and value paths, lookup tables, managed lines and
// the debugfs file "gpio".
//
// `gpio_lock` (a spinlock, interrupts off) guards the chip list, every
// descriptor's `chip` link and the request bit.  Chip operations are never
// called under it: a sleeping chip may sleep in any of them.  Flag bits
// change with atomic bit operations, so the value and direction paths take
// no lock at all.
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/debugfs.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/gpio.h>
#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>
#include <tovix/init.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/pinctrl/pinctrl.h>
#include <tovix/printk.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/acpi_bus.h>

#include "gpiolib.h"

struct gpio_pin_range {
    struct list_head node;
    struct pinctrl_dev *pctldev;
    struct pinctrl_gpio_range range;
};

// One descriptor per global number (the type is named `struct gpio_desc`
// below, the array plain `gpio_desc`).
static struct gpio_desc gpio_desc[ARCH_NR_GPIOS];

namespace {

DEFINE_SPINLOCK(gpio_lock);
LIST_HEAD(gpio_chips);
DEFINE_MUTEX(gpio_lookup_lock);
LIST_HEAD(gpio_lookup_list);

class gpio_lock_guard {
public:
    gpio_lock_guard() { spin_lock_irqsave(&gpio_lock, flags_); }
    ~gpio_lock_guard() { spin_unlock_irqrestore(&gpio_lock, flags_); }
    gpio_lock_guard(const gpio_lock_guard &) = delete;
    gpio_lock_guard &operator=(const gpio_lock_guard &) = delete;

private:
    unsigned long flags_;
};

inline volatile bitmap_word *flag_word(const struct gpio_desc *desc)
{
    return reinterpret_cast<volatile bitmap_word *>(const_cast<unsigned long *>(&desc->flags));
}
inline bool flag_test(const struct gpio_desc *d, int bit) { return test_bit(bit, flag_word(d)); }
inline void flag_set(const struct gpio_desc *d, int bit) { set_bit(bit, flag_word(d)); }
inline void flag_clear(const struct gpio_desc *d, int bit) { clear_bit(bit, flag_word(d)); }

inline int gpio_chip_hwgpio(const struct gpio_desc *desc) { return (int)(desc - desc->chip->desc); }
inline const char *desc_label(const struct gpio_desc *desc) { return desc->label ? desc->label : "?"; }

#define gpiod_line_log(level, desc, fmt, ...)                                                              \
    printk(level "gpio-%d (%s): %s: " fmt, desc_to_gpio(desc), desc_label(desc), __func__, ##__VA_ARGS__)
#define gpiod_err(desc, fmt, ...) gpiod_line_log(KERN_ERR, desc, fmt, ##__VA_ARGS__)
#define gpiod_warn(desc, fmt, ...) gpiod_line_log(KERN_WARNING, desc, fmt, ##__VA_ARGS__)
#define gpiod_dbg(desc, fmt, ...) pr_debug("gpio-%d (%s): %s: " fmt, desc_to_gpio(desc), desc_label(desc), __func__, ##__VA_ARGS__)

// Allocates `ngpio` numbers below every chip from the top of the space down.
// Called with gpio_lock held.
int gpiochip_find_base(int ngpio)
{
    int base = ARCH_NR_GPIOS - ngpio;
    struct gpio_chip *chip;
    list_for_each_entry_reverse(chip, &gpio_chips, list) {
        if (chip->base + chip->ngpio <= base)
            break;
        base = chip->base - ngpio;
    }
    if (base < 0 || base >= ARCH_NR_GPIOS) {
        pr_err("%s: cannot find free range\n", __func__);
        return -ENOSPC;
    }
    pr_debug("%s: found new base at %d\n", __func__, base);
    return base;
}

// Keeps the list sorted by base.  Called with gpio_lock held.
int gpiochip_add_to_list(struct gpio_chip *chip)
{
    struct list_head *pos = &gpio_chips;
    struct gpio_chip *iter;
    list_for_each_entry(iter, &gpio_chips, list) {
        if (iter->base >= chip->base + chip->ngpio) {
            pos = &iter->list;
            break;
        }
    }
    // The chip before the insertion point must end at or below our base.
    if (pos->prev != &gpio_chips) {
        struct gpio_chip *prev = list_entry(pos->prev, struct gpio_chip, list);
        if (prev->base + prev->ngpio > chip->base) {
            dev_err(chip->dev, "GPIO integer space overlap, cannot add chip\n");
            return -EBUSY;
        }
    }
    list_add_tail(&chip->list, pos);
    return 0;
}

// The request proper: `gpio_lock` is held on entry and on return, dropped
// around the chip's callbacks.
int __gpiod_request(struct gpio_desc *desc, const char *label, unsigned long &flags)
{
    struct gpio_chip *chip = desc->chip;
    if (test_and_set_bit(DESC_REQUESTED, flag_word(desc)))
        return -EBUSY;
    desc->label = label ? label : "?";

    if (chip->request) {
        spin_unlock_irqrestore(&gpio_lock, flags);
        int status = chip->request(chip, (unsigned)gpio_chip_hwgpio(desc));
        spin_lock_irqsave(&gpio_lock, flags);
        if (status < 0) {
            desc->label = nullptr;
            flag_clear(desc, DESC_REQUESTED);
            return status;
        }
    }
    if (chip->get_direction) {
        spin_unlock_irqrestore(&gpio_lock, flags);
        gpiod_get_direction(desc);
        spin_lock_irqsave(&gpio_lock, flags);
    }
    return 0;
}

bool __gpiod_free(struct gpio_desc *desc)
{
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    struct gpio_chip *chip = desc->chip;
    bool ret = false;
    if (chip && flag_test(desc, DESC_REQUESTED)) {
        if (chip->free) {
            spin_unlock_irqrestore(&gpio_lock, flags);
            chip->free(chip, (unsigned)gpio_chip_hwgpio(desc));
            spin_lock_irqsave(&gpio_lock, flags);
        }
        desc->label = nullptr;
        flag_clear(desc, DESC_ACTIVE_LOW);
        flag_clear(desc, DESC_REQUESTED);
        flag_clear(desc, DESC_OPEN_DRAIN);
        flag_clear(desc, DESC_OPEN_SOURCE);
        ret = true;
    }
    spin_unlock_irqrestore(&gpio_lock, flags);
    return ret;
}

// A direction or debounce call on a line nobody requested takes it as
// "[auto]".  Returns 1 when the caller must still run the chip's request,
// 0 when the line was already requested, or a negative error.
int gpiod_autorequest(struct gpio_desc *desc)
{
    gpio_lock_guard guard;
    if (!desc->chip)
        return -EINVAL;
    if (test_and_set_bit(DESC_REQUESTED, flag_word(desc)))
        return 0;
    pr_warn("autorequest GPIO-%d\n", desc_to_gpio(desc));
    if (!try_module_get(desc->chip->owner)) {
        gpiod_err(desc, "module can't be gotten\n");
        flag_clear(desc, DESC_REQUESTED);
        return -EIO;
    }
    desc->label = "[auto]";
    return 1;
}

int gpiod_autorequest_dir(struct gpio_desc *desc)
{
    int status = gpiod_autorequest(desc);
    if (status <= 0)
        return status;
    struct gpio_chip *chip = desc->chip;
    if (chip->request) {
        status = chip->request(chip, (unsigned)gpio_chip_hwgpio(desc));
        if (status < 0) {
            gpiod_dbg(desc, "chip request fail, %d\n", status);
            return status;
        }
    }
    return 0;
}

int _gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    if (flag_test(desc, DESC_IRQ_LOCKED)) {
        gpiod_err(desc, "tried to set a GPIO tied to an IRQ as output\n");
        return -EIO;
    }
    // An open-drain line drives only low and an open-source line only high:
    // the other level is the released line.
    if (value && flag_test(desc, DESC_OPEN_DRAIN))
        return gpiod_direction_input(desc);
    if (!value && flag_test(desc, DESC_OPEN_SOURCE))
        return gpiod_direction_input(desc);
    if (!chip->set || !chip->direction_output) {
        gpiod_warn(desc, "missing set() or direction_output() operations\n");
        return -EIO;
    }
    int status = gpiod_autorequest_dir(desc);
    if (status < 0)
        return status;
    status = chip->direction_output(chip, (unsigned)gpio_chip_hwgpio(desc), value);
    if (status == 0)
        flag_set(desc, DESC_IS_OUTPUT);
    return status;
}

bool desc_valid(const struct gpio_desc *desc, const char *func)
{
    if (!desc || !desc->chip) {
        pr_warn("%s: invalid GPIO\n", func);
        return false;
    }
    return true;
}

int _gpiod_get_raw_value(const struct gpio_desc *desc)
{
    struct gpio_chip *chip = desc->chip;
    return chip->get ? !!chip->get(chip, (unsigned)gpio_chip_hwgpio(desc)) : 0;
}

void _gpio_set_open_drain_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    int err;
    // A chip that cannot switch a line's direction cannot release it.
    if (!chip->direction_input || !chip->direction_output)
        err = -EIO;
    else if (value) {
        err = chip->direction_input(chip, offset);
        if (!err)
            flag_clear(desc, DESC_IS_OUTPUT);
    } else {
        err = chip->direction_output(chip, offset, 0);
        if (!err)
            flag_set(desc, DESC_IS_OUTPUT);
    }
    if (err < 0)
        gpiod_err(desc, "Error in set_value for open drain err %d\n", err);
}

void _gpio_set_open_source_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    unsigned offset = (unsigned)gpio_chip_hwgpio(desc);
    int err;
    if (!chip->direction_input || !chip->direction_output)
        err = -EIO;
    else if (value) {
        err = chip->direction_output(chip, offset, 1);
        if (!err)
            flag_set(desc, DESC_IS_OUTPUT);
    } else {
        err = chip->direction_input(chip, offset);
        if (!err)
            flag_clear(desc, DESC_IS_OUTPUT);
    }
    if (err < 0)
        gpiod_err(desc, "Error in set_value for open source err %d\n", err);
}

void _gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
    struct gpio_chip *chip = desc->chip;
    if (flag_test(desc, DESC_OPEN_DRAIN))
        _gpio_set_open_drain_value(desc, value);
    else if (flag_test(desc, DESC_OPEN_SOURCE))
        _gpio_set_open_source_value(desc, value);
    else if (chip->set)
        chip->set(chip, (unsigned)gpio_chip_hwgpio(desc), value);
}

// The first table for the device: matched by name, or both unnamed.
struct gpiod_lookup_table *gpiod_find_lookup_table(struct device *dev)
{
    const char *dev_id = dev ? dev_name(dev) : nullptr;
    struct gpiod_lookup_table *table;
    mutex_lock(&gpio_lookup_lock);
    list_for_each_entry(table, &gpio_lookup_list, list) {
        if (table->dev_id && dev_id) {
            if (!strcmp(table->dev_id, dev_id))
                goto found;
        } else if (dev_id == table->dev_id) {
            goto found;
        }
    }
    table = nullptr;
found:
    mutex_unlock(&gpio_lookup_lock);
    return table;
}

int match_chip_label(struct gpio_chip *chip, void *data)
{
    return chip->label && !strcmp(chip->label, static_cast<const char *>(data));
}

struct gpio_desc *gpiod_find(struct device *dev, const char *con_id, unsigned int idx,
                             enum gpio_lookup_flags *flags)
{
    struct gpiod_lookup_table *table = gpiod_find_lookup_table(dev);
    if (!table)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
    for (struct gpiod_lookup *p = &table->table[0]; p->chip_label; p++) {
        if (p->idx != idx)
            continue;
        // An entry naming a connection never answers a request without one.
        if (p->con_id && (!con_id || strcmp(p->con_id, con_id)))
            continue;
        struct gpio_chip *chip = gpiochip_find(const_cast<char *>(p->chip_label), match_chip_label);
        if (!chip) {
            dev_err(dev, "cannot find GPIO chip %s\n", p->chip_label);
            return static_cast<struct gpio_desc *>(ERR_PTR(-ENODEV));
        }
        if (chip->ngpio <= p->chip_hwnum) {
            dev_err(dev, "requested GPIO %d is out of range [0..%d] for chip %s\n", idx, chip->ngpio - 1,
                    chip->label);
            return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
        }
        *flags = p->flags;
        return gpiochip_get_desc(chip, p->chip_hwnum);
    }
    return static_cast<struct gpio_desc *>(ERR_PTR(-ENOENT));
}

// ---- debugfs "gpio"

void gpiolib_dbg_show(struct seq_file *s, struct gpio_chip *chip)
{
    for (unsigned i = 0; i < chip->ngpio; i++) {
        struct gpio_desc *desc = &chip->desc[i];
        if (!flag_test(desc, DESC_REQUESTED))
            continue;
        gpiod_get_direction(desc);
        bool is_out = flag_test(desc, DESC_IS_OUTPUT);
        bool is_irq = flag_test(desc, DESC_IRQ_LOCKED);
        const char *level = chip->get ? (chip->get(chip, i) ? "hi" : "lo") : "?  ";
        seq_printf(s, " gpio-%-3d (%-20.20s) %s %s %s", chip->base + (int)i, desc->label ? desc->label : "",
                   is_out ? "out" : "in ", level, is_irq ? "IRQ" : "   ");
        seq_printf(s, "\n");
    }
}

int gpiolib_show(struct seq_file *s, void *)
{
    unsigned long flags;
    bool first = true;
    spin_lock_irqsave(&gpio_lock, flags);
    struct gpio_chip *chip = list_empty(&gpio_chips) ? nullptr : list_first_entry(&gpio_chips, struct gpio_chip, list);
    spin_unlock_irqrestore(&gpio_lock, flags);
    while (chip) {
        seq_printf(s, "%sGPIOs %d-%d", first ? "" : "\n", chip->base, chip->base + chip->ngpio - 1);
        first = false;
        if (struct device *dev = chip->dev)
            seq_printf(s, ", %s/%s", dev->bus ? dev->bus->name : "no-bus", dev_name(dev));
        if (chip->label)
            seq_printf(s, ", %s", chip->label);
        if (chip->can_sleep)
            seq_printf(s, ", can sleep");
        seq_printf(s, ":\n");
        if (chip->dbg_show)
            chip->dbg_show(s, chip);
        else
            gpiolib_dbg_show(s, chip);
        spin_lock_irqsave(&gpio_lock, flags);
        chip = list_is_last(&chip->list, &gpio_chips) ? nullptr : list_next_entry(chip, list);
        spin_unlock_irqrestore(&gpio_lock, flags);
    }
    return 0;
}

int gpiolib_open(struct inode *, struct file *file) { return single_open(file, gpiolib_show, nullptr); }

constexpr struct file_operations make_gpiolib_fops()
{
    struct file_operations f = {};
    f.llseek = seq_lseek;
    f.read = seq_read;
    f.open = gpiolib_open;
    f.release = single_release;
    return f;
}
constinit const struct file_operations gpiolib_operations = make_gpiolib_fops();

int __init gpiolib_debugfs_init(void)
{
    debugfs_create_file("gpio", 0444, nullptr, nullptr, &gpiolib_operations);
    return 0;
}

// ---- managed lines

void devm_gpiod_release(struct device *, void *res) { gpiod_put(*static_cast<struct gpio_desc **>(res)); }
int devm_gpiod_match(struct device *, void *res, void *data)
{
    return *static_cast<struct gpio_desc **>(res) == data;
}
void devm_gpio_release(struct device *, void *res) { gpio_free(*static_cast<unsigned *>(res)); }
int devm_gpio_match(struct device *, void *res, void *data)
{
    return *static_cast<unsigned *>(res) == *static_cast<unsigned *>(data);
}

} // namespace

fs_initcall(gpiolib_debugfs_init);

extern "C" {

struct gpio_desc *gpio_to_desc(unsigned gpio)
{
    if (gpio >= ARCH_NR_GPIOS) {
        pr_warn("invalid GPIO %d\n", gpio);
        return nullptr;
    }
    return &gpio_desc[gpio];
}
EXPORT_SYMBOL_GPL(gpio_to_desc);

int desc_to_gpio(const struct gpio_desc *desc) { return (int)(desc - &gpio_desc[0]); }
EXPORT_SYMBOL_GPL(desc_to_gpio);

struct gpio_chip *gpiod_to_chip(const struct gpio_desc *desc) { return desc ? desc->chip : nullptr; }
EXPORT_SYMBOL_GPL(gpiod_to_chip);

struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum)
{
    if (hwnum >= chip->ngpio)
        return static_cast<struct gpio_desc *>(ERR_PTR(-EINVAL));
    return &chip->desc[hwnum];
}
EXPORT_SYMBOL_GPL(gpiochip_get_desc);

int gpiochip_add(struct gpio_chip *chip)
{
    int base = chip->base;
    int status = 0;
    if (base >= 0 && (!gpio_is_valid(base) || !gpio_is_valid(base + chip->ngpio - 1))) {
        status = -EINVAL;
        goto fail;
    }
    {
        unsigned long flags;
        spin_lock_irqsave(&gpio_lock, flags);
        if (base < 0) {
            base = gpiochip_find_base(chip->ngpio);
            if (base < 0) {
                status = base;
                spin_unlock_irqrestore(&gpio_lock, flags);
                goto fail;
            }
            chip->base = base;
        }
        status = gpiochip_add_to_list(chip);
        if (status == 0) {
            chip->desc = &gpio_desc[chip->base];
            for (unsigned id = 0; id < chip->ngpio; id++) {
                struct gpio_desc *desc = &chip->desc[id];
                desc->chip = chip;
                // A chip that cannot make a line an input has outputs only.
                desc->flags = !chip->direction_input ? (1ul << DESC_IS_OUTPUT) : 0;
            }
        }
        spin_unlock_irqrestore(&gpio_lock, flags);
    }
    if (status)
        goto fail;
    INIT_LIST_HEAD(&chip->pin_ranges);
    acpi_gpiochip_add(chip);
    pr_debug("%s: registered GPIOs %d to %d on device: %s\n", __func__, chip->base, chip->base + chip->ngpio - 1,
             chip->label ? chip->label : "generic");
    return 0;
fail:
    pr_err("%s: GPIOs %d..%d (%s) failed to register\n", __func__, chip->base, chip->base + chip->ngpio - 1,
           chip->label ? chip->label : "generic");
    return status;
}
EXPORT_SYMBOL_GPL(gpiochip_add);

int gpiochip_remove(struct gpio_chip *chip)
{
    acpi_gpiochip_remove(chip);
    gpiochip_remove_pin_ranges(chip);
    gpio_lock_guard guard;
    for (unsigned id = 0; id < chip->ngpio; id++) {
        if (flag_test(&chip->desc[id], DESC_REQUESTED))
            return -EBUSY;
    }
    for (unsigned id = 0; id < chip->ngpio; id++)
        chip->desc[id].chip = nullptr;
    list_del(&chip->list);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_remove);

struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data))
{
    gpio_lock_guard guard;
    struct gpio_chip *chip;
    list_for_each_entry(chip, &gpio_chips, list) {
        if (match(chip, data))
            return chip;
    }
    return nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_find);

const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset)
{
    if (offset >= chip->ngpio)
        return nullptr;
    struct gpio_desc *desc = &chip->desc[offset];
    return flag_test(desc, DESC_REQUESTED) ? desc->label : nullptr;
}
EXPORT_SYMBOL_GPL(gpiochip_is_requested);

int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
                           unsigned int pin_offset, unsigned int npins)
{
    auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range), GFP_KERNEL_CTX));
    if (!pin_range) {
        pr_err("GPIO chip %s: failed to allocate pin ranges\n", chip->label);
        return -ENOMEM;
    }
    pin_range->range.gc = chip;
    pin_range->range.name = chip->label;
    pin_range->range.id = gpio_offset;
    pin_range->range.base = (unsigned)chip->base + gpio_offset;
    pin_range->range.pin_base = pin_offset;
    pin_range->range.npins = npins;
    pin_range->pctldev = pinctrl_find_and_add_gpio_range(pinctl_name, &pin_range->range);
    if (IS_ERR(pin_range->pctldev)) {
        int ret = (int)PTR_ERR(pin_range->pctldev);
        pr_err("GPIO chip %s: could not create pin range\n", chip->label);
        kfree(pin_range);
        return ret;
    }
    list_add_tail(&pin_range->node, &chip->pin_ranges);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pin_range);

int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
                                const char *pin_group)
{
    auto *pin_range = static_cast<struct gpio_pin_range *>(kzalloc(sizeof(struct gpio_pin_range), GFP_KERNEL_CTX));
    if (!pin_range) {
        pr_err("GPIO chip %s: failed to allocate pin ranges\n", chip->label);
        return -ENOMEM;
    }
    pin_range->range.gc = chip;
    pin_range->range.name = chip->label;
    pin_range->range.id = gpio_offset;
    pin_range->range.base = (unsigned)chip->base + gpio_offset;
    pin_range->pctldev = pctldev;
    int ret = pinctrl_get_group_pins(pctldev, pin_group, &pin_range->range.pins, &pin_range->range.npins);
    if (ret < 0) {
        kfree(pin_range);
        return ret;
    }
    pinctrl_add_gpio_range(pctldev, &pin_range->range);
    list_add_tail(&pin_range->node, &chip->pin_ranges);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiochip_add_pingroup_range);

void gpiochip_remove_pin_ranges(struct gpio_chip *chip)
{
    struct gpio_pin_range *pin_range, *tmp;
    list_for_each_entry_safe(pin_range, tmp, &chip->pin_ranges, node) {
        list_del(&pin_range->node);
        pinctrl_remove_gpio_range(pin_range->pctldev, &pin_range->range);
        kfree(pin_range);
    }
}
EXPORT_SYMBOL_GPL(gpiochip_remove_pin_ranges);

int gpiod_request(struct gpio_desc *desc, const char *label)
{
    if (!desc) {
        pr_warn("%s: invalid GPIO\n", __func__);
        return -EINVAL;
    }
    int status = -EPROBE_DEFER;
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    struct gpio_chip *chip = desc->chip;
    if (!chip)
        goto done;
    if (!try_module_get(chip->owner))
        goto done;
    status = __gpiod_request(desc, label, flags);
    if (status < 0)
        module_put(chip->owner);
done:
    if (status)
        gpiod_dbg(desc, "status %d\n", status);
    spin_unlock_irqrestore(&gpio_lock, flags);
    return status;
}
EXPORT_SYMBOL_GPL(gpiod_request);

void gpiod_free(struct gpio_desc *desc)
{
    if (desc && __gpiod_free(desc))
        module_put(desc->chip->owner);
}
EXPORT_SYMBOL_GPL(gpiod_free);

int gpiochip_request_own_desc(struct gpio_desc *desc, const char *label)
{
    if (!desc || !desc->chip)
        return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&gpio_lock, flags);
    int ret = __gpiod_request(desc, label, flags);
    spin_unlock_irqrestore(&gpio_lock, flags);
    return ret;
}
EXPORT_SYMBOL_GPL(gpiochip_request_own_desc);

void gpiochip_free_own_desc(struct gpio_desc *desc)
{
    if (desc)
        __gpiod_free(desc);
}
EXPORT_SYMBOL_GPL(gpiochip_free_own_desc);

int gpiod_get_direction(const struct gpio_desc *desc)
{
    struct gpio_chip *chip = gpiod_to_chip(desc);
    if (!chip || !chip->get_direction)
        return -EINVAL;
    int status = chip->get_direction(chip, (unsigned)gpio_chip_hwgpio(desc));
    if (status > 0) {
        status = 1;
        flag_clear(desc, DESC_IS_OUTPUT);
    } else if (status == 0) {
        flag_set(desc, DESC_IS_OUTPUT);
    }
    return status;
}
EXPORT_SYMBOL_GPL(gpiod_get_direction);

int gpiod_direction_input(struct gpio_desc *desc)
{
    if (!desc_valid(desc, __func__))
        return -EINVAL;
    struct gpio_chip *chip = desc->chip;
    if (!chip->get || !chip->direction_input) {
        gpiod_warn(desc, "missing get() or direction_input() operations\n");
        return -EIO;
    }
    int status = gpiod_autorequest_dir(desc);
    if (status < 0)
        return status;
    status = chip->direction_input(chip, (unsigned)gpio_chip_hwgpio(desc));
    if (status == 0)
        flag_clear(desc, DESC_IS_OUTPUT);
    return status;
}
EXPORT_SYMBOL_GPL(gpiod_direction_input);

int gpiod_direction_output_raw(struct gpio_desc *desc, int value)
{
    if (!desc_valid(desc, __func__))
        return -EINVAL;
    return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output_raw);

int gpiod_direction_output(struct gpio_desc *desc, int value)
{
    if (!desc_valid(desc, __func__))
        return -EINVAL;
    if (flag_test(desc, DESC_ACTIVE_LOW))
        value = !value;
    return _gpiod_direction_output_raw(desc, value);
}
EXPORT_SYMBOL_GPL(gpiod_direction_output);

int gpiod_set_debounce(struct gpio_desc *desc, unsigned debounce)
{
    if (!desc_valid(desc, __func__))
        return -EINVAL;
    struct gpio_chip *chip = desc->chip;
    if (!chip->set || !chip->set_debounce) {
        gpiod_dbg(desc, "missing set() or set_debounce() operations\n");
        return -ENOTSUPP;
    }
    int status = gpiod_autorequest(desc);
    if (status < 0)
        return status;
    return chip->set_debounce(chip, (unsigned)gpio_chip_hwgpio(desc), debounce);
}
EXPORT_SYMBOL_GPL(gpiod_set_debounce);

int gpiod_is_active_low(const struct gpio_desc *desc) { return flag_test(desc, DESC_ACTIVE_LOW); }
EXPORT_SYMBOL_GPL(gpiod_is_active_low);

// A descriptor whose chip is gone reads 0 and takes no writes, as a null
// one does: the chip's operations are not there to call.
int gpiod_get_raw_value(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    WARN_ON(desc->chip->can_sleep);
    return _gpiod_get_raw_value(desc);
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value);

int gpiod_get_value(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    WARN_ON(desc->chip->can_sleep);
    int value = _gpiod_get_raw_value(desc);
    return flag_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}
EXPORT_SYMBOL_GPL(gpiod_get_value);

void gpiod_set_raw_value(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    WARN_ON(desc->chip->can_sleep);
    _gpiod_set_raw_value(desc, !!value);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_value);

void gpiod_set_value(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    WARN_ON(desc->chip->can_sleep);
    if (flag_test(desc, DESC_ACTIVE_LOW))
        value = !value;
    _gpiod_set_raw_value(desc, !!value);
}
EXPORT_SYMBOL_GPL(gpiod_set_value);

int gpiod_get_raw_value_cansleep(const struct gpio_desc *desc)
{
    return desc && desc->chip ? _gpiod_get_raw_value(desc) : 0;
}
EXPORT_SYMBOL_GPL(gpiod_get_raw_value_cansleep);

int gpiod_get_value_cansleep(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return 0;
    int value = _gpiod_get_raw_value(desc);
    return flag_test(desc, DESC_ACTIVE_LOW) ? !value : value;
}
EXPORT_SYMBOL_GPL(gpiod_get_value_cansleep);

void gpiod_set_raw_value_cansleep(struct gpio_desc *desc, int value)
{
    if (desc && desc->chip)
        _gpiod_set_raw_value(desc, !!value);
}
EXPORT_SYMBOL_GPL(gpiod_set_raw_value_cansleep);

void gpiod_set_value_cansleep(struct gpio_desc *desc, int value)
{
    if (!desc || !desc->chip)
        return;
    if (flag_test(desc, DESC_ACTIVE_LOW))
        value = !value;
    _gpiod_set_raw_value(desc, !!value);
}
EXPORT_SYMBOL_GPL(gpiod_set_value_cansleep);

int gpiod_cansleep(const struct gpio_desc *desc) { return desc && desc->chip ? desc->chip->can_sleep : 0; }
EXPORT_SYMBOL_GPL(gpiod_cansleep);

int gpiod_to_irq(const struct gpio_desc *desc)
{
    if (!desc || !desc->chip)
        return -EINVAL;
    struct gpio_chip *chip = desc->chip;
    int offset = gpio_chip_hwgpio(desc);
    return chip->to_irq ? chip->to_irq(chip, (unsigned)offset) : -ENXIO;
}
EXPORT_SYMBOL_GPL(gpiod_to_irq);

int gpiod_lock_as_irq(struct gpio_desc *desc)
{
    if (!desc)
        return -EINVAL;
    if (flag_test(desc, DESC_IS_OUTPUT)) {
        gpiod_err(desc, "tried to flag a GPIO set as output for IRQ\n");
        return -EIO;
    }
    flag_set(desc, DESC_IRQ_LOCKED);
    return 0;
}
EXPORT_SYMBOL_GPL(gpiod_lock_as_irq);

void gpiod_unlock_as_irq(struct gpio_desc *desc)
{
    if (desc)
        flag_clear(desc, DESC_IRQ_LOCKED);
}
EXPORT_SYMBOL_GPL(gpiod_unlock_as_irq);

int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
    if (offset >= chip->ngpio)
        return -EINVAL;
    return gpiod_lock_as_irq(&chip->desc[offset]);
}
EXPORT_SYMBOL_GPL(gpio_lock_as_irq);

void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset)
{
    if (offset < chip->ngpio)
        gpiod_unlock_as_irq(&chip->desc[offset]);
}
EXPORT_SYMBOL_GPL(gpio_unlock_as_irq);

int gpio_request(unsigned gpio, const char *label) { return gpiod_request(gpio_to_desc(gpio), label); }
EXPORT_SYMBOL_GPL(gpio_request);

void gpio_free(unsigned gpio) { gpiod_free(gpio_to_desc(gpio)); }
EXPORT_SYMBOL_GPL(gpio_free);

int gpio_request_one(unsigned gpio, unsigned long flags, const char *label)
{
    struct gpio_desc *desc = gpio_to_desc(gpio);
    int err = gpiod_request(desc, label);
    if (err)
        return err;
    if (flags & GPIO_REQ_OPEN_DRAIN)
        flag_set(desc, DESC_OPEN_DRAIN);
    if (flags & GPIO_REQ_OPEN_SOURCE)
        flag_set(desc, DESC_OPEN_SOURCE);
    if (flags & GPIO_REQ_INPUT)
        err = gpiod_direction_input(desc);
    else
        err = gpiod_direction_output_raw(desc, (flags & GPIO_REQ_START_HIGH) ? 1 : 0);
    // Lines are not exported to user space here.
    if (!err && (flags & GPIO_REQ_EXPORT))
        err = -ENOSYS;
    if (err)
        gpiod_free(desc);
    return err;
}
EXPORT_SYMBOL_GPL(gpio_request_one);

int gpio_request_array(const struct gpio *array, size_t num)
{
    for (size_t i = 0; i < num; i++) {
        int err = gpio_request_one(array[i].gpio, array[i].flags, array[i].label);
        if (err) {
            while (i--)
                gpio_free(array[i].gpio);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL_GPL(gpio_request_array);

void gpio_free_array(const struct gpio *array, size_t num)
{
    for (size_t i = 0; i < num; i++)
        gpio_free(array[i].gpio);
}
EXPORT_SYMBOL_GPL(gpio_free_array);

void gpiod_add_lookup_table(struct gpiod_lookup_table *table)
{
    mutex_lock(&gpio_lookup_lock);
    list_add_tail(&table->list, &gpio_lookup_list);
    mutex_unlock(&gpio_lookup_lock);
}
EXPORT_SYMBOL_GPL(gpiod_add_lookup_table);

struct gpio_desc *gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
    struct gpio_desc *desc = nullptr;
    enum gpio_lookup_flags lookupflags = GPIO_ACTIVE_HIGH;

    if (dev && ACPI_HANDLE(dev)) {
        struct acpi_gpio_info info = {};
        desc = acpi_get_gpiod_by_index(dev, (int)idx, &info);
        if (!IS_ERR(desc) && desc && info.gpioint && info.active_low)
            lookupflags = GPIO_ACTIVE_LOW;
    }
    // Only "nothing described there" lets the lookup tables answer.
    if (!desc || desc == ERR_PTR(-ENOENT))
        desc = gpiod_find(dev, con_id, idx, &lookupflags);
    if (IS_ERR(desc))
        return desc;

    int status = gpiod_request(desc, con_id);
    if (status < 0)
        return static_cast<struct gpio_desc *>(ERR_PTR(status));
    if (lookupflags & GPIO_ACTIVE_LOW)
        flag_set(desc, DESC_ACTIVE_LOW);
    if (lookupflags & GPIO_OPEN_DRAIN)
        flag_set(desc, DESC_OPEN_DRAIN);
    if (lookupflags & GPIO_OPEN_SOURCE)
        flag_set(desc, DESC_OPEN_SOURCE);
    return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index);

struct gpio_desc *gpiod_get(struct device *dev, const char *con_id) { return gpiod_get_index(dev, con_id, 0); }
EXPORT_SYMBOL_GPL(gpiod_get);

struct gpio_desc *gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index)
{
    struct gpio_desc *desc = gpiod_get_index(dev, con_id, index);
    if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
        return nullptr;
    return desc;
}
EXPORT_SYMBOL_GPL(gpiod_get_index_optional);

struct gpio_desc *gpiod_get_optional(struct device *dev, const char *con_id)
{
    return gpiod_get_index_optional(dev, con_id, 0);
}
EXPORT_SYMBOL_GPL(gpiod_get_optional);

void gpiod_put(struct gpio_desc *desc) { gpiod_free(desc); }
EXPORT_SYMBOL_GPL(gpiod_put);

struct gpio_desc *devm_gpiod_get_index(struct device *dev, const char *con_id, unsigned int idx)
{
    auto **dr = static_cast<struct gpio_desc **>(devres_alloc(devm_gpiod_release, sizeof(struct gpio_desc *), GFP_KERNEL_CTX));
    if (!dr)
        return static_cast<struct gpio_desc *>(ERR_PTR(-ENOMEM));
    struct gpio_desc *desc = gpiod_get_index(dev, con_id, idx);
    if (IS_ERR(desc)) {
        devres_free(dr);
        return desc;
    }
    *dr = desc;
    devres_add(dev, dr);
    return desc;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index);

struct gpio_desc *devm_gpiod_get(struct device *dev, const char *con_id)
{
    return devm_gpiod_get_index(dev, con_id, 0);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get);

struct gpio_desc *devm_gpiod_get_index_optional(struct device *dev, const char *con_id, unsigned int index)
{
    struct gpio_desc *desc = devm_gpiod_get_index(dev, con_id, index);
    if (IS_ERR(desc) && PTR_ERR(desc) == -ENOENT)
        return nullptr;
    return desc;
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_index_optional);

struct gpio_desc *devm_gpiod_get_optional(struct device *dev, const char *con_id)
{
    return devm_gpiod_get_index_optional(dev, con_id, 0);
}
EXPORT_SYMBOL_GPL(devm_gpiod_get_optional);

void devm_gpiod_put(struct device *dev, struct gpio_desc *desc)
{
    WARN_ON(devres_release(dev, devm_gpiod_release, devm_gpiod_match, desc));
}
EXPORT_SYMBOL_GPL(devm_gpiod_put);

int devm_gpio_request(struct device *dev, unsigned gpio, const char *label)
{
    auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL_CTX));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request(gpio, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_gpio_request);

int devm_gpio_request_one(struct device *dev, unsigned gpio, unsigned long flags, const char *label)
{
    auto *dr = static_cast<unsigned *>(devres_alloc(devm_gpio_release, sizeof(unsigned), GFP_KERNEL_CTX));
    if (!dr)
        return -ENOMEM;
    int rc = gpio_request_one(gpio, flags, label);
    if (rc) {
        devres_free(dr);
        return rc;
    }
    *dr = gpio;
    devres_add(dev, dr);
    return 0;
}
EXPORT_SYMBOL_GPL(devm_gpio_request_one);

void devm_gpio_free(struct device *dev, unsigned int gpio)
{
    WARN_ON(devres_release(dev, devm_gpio_release, devm_gpio_match, &gpio));
}
EXPORT_SYMBOL_GPL(devm_gpio_free);

} // extern "C"
