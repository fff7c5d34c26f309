// GPIO controllers: what a chip driver registers, and the machine's
// lookup tables that tie a device's named connection to a chip's line.
//
// Every line has one number in a single global space of 256 and one
// descriptor.  A chip covers a contiguous block of numbers; its operations
// are called with no library lock held, and each slot may be empty.  A
// chip with `can_sleep` set is used through the _cansleep consumer calls
// only (the plain calls warn).
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>

struct device;
struct module;
struct seq_file;
struct gpio_desc;
struct pinctrl_dev;

#define ARCH_NR_GPIOS 256

struct gpio_chip {
    const char *label;
    struct device *dev;
    struct module *owner;
    struct list_head list;

    int (*request)(struct gpio_chip *chip, unsigned offset);
    void (*free)(struct gpio_chip *chip, unsigned offset);
    // Positive: input, 0: output, negative: error.
    int (*get_direction)(struct gpio_chip *chip, unsigned offset);
    int (*direction_input)(struct gpio_chip *chip, unsigned offset);
    int (*direction_output)(struct gpio_chip *chip, unsigned offset, int value);
    int (*get)(struct gpio_chip *chip, unsigned offset);
    void (*set)(struct gpio_chip *chip, unsigned offset, int value);
    int (*set_debounce)(struct gpio_chip *chip, unsigned offset, unsigned debounce);
    int (*to_irq)(struct gpio_chip *chip, unsigned offset);
    void (*dbg_show)(struct seq_file *s, struct gpio_chip *chip);

    int base; // first global number; negative: allocated from the top
    u16 ngpio;
    struct gpio_desc *desc;
    const char *const *names;
    bool can_sleep;
    bool exported;
    struct list_head pin_ranges;
};

// The per-line state the library keeps.  `flags` bits change only through
// atomic bit operations; `chip` and the request bit under the library lock.
struct gpio_desc {
    struct gpio_chip *chip;
    unsigned long flags;
    const char *label;
};

enum {
    DESC_REQUESTED = 0,
    DESC_IS_OUTPUT = 1,
    DESC_ACTIVE_LOW = 6,
    DESC_OPEN_DRAIN = 7,
    DESC_OPEN_SOURCE = 8,
    DESC_IRQ_LOCKED = 9,
};

enum gpio_lookup_flags {
    GPIO_ACTIVE_HIGH = 0,
    GPIO_ACTIVE_LOW = 1 << 0,
    GPIO_OPEN_DRAIN = 1 << 1,
    GPIO_OPEN_SOURCE = 1 << 2,
};

// One line of a connection: `idx` is its index within `con_id`.
struct gpiod_lookup {
    const char *chip_label; // none ends a table
    u16 chip_hwnum;
    const char *con_id;
    unsigned int idx;
    enum gpio_lookup_flags flags;
};

struct gpiod_lookup_table {
    struct list_head list;
    const char *dev_id;
    struct gpiod_lookup table[];
};

#define GPIO_LOOKUP_IDX(_chip_label, _chip_hwnum, _con_id, _idx, _flags) \
    { .chip_label = _chip_label, .chip_hwnum = _chip_hwnum, .con_id = _con_id, .idx = _idx, .flags = _flags }
#define GPIO_LOOKUP(_chip_label, _chip_hwnum, _con_id, _flags) \
    GPIO_LOOKUP_IDX(_chip_label, _chip_hwnum, _con_id, 0, _flags)

extern "C" {

int gpiochip_add(struct gpio_chip *chip);
// -EBUSY while a line is requested: the chip stays registered.
int gpiochip_remove(struct gpio_chip *chip);
// The first chip in base order for which `match` is non-zero; `match`
// runs under the library's spinlock and must not sleep.
struct gpio_chip *gpiochip_find(void *data, int (*match)(struct gpio_chip *chip, void *data));
struct gpio_desc *gpiochip_get_desc(struct gpio_chip *chip, u16 hwnum);
const char *gpiochip_is_requested(struct gpio_chip *chip, unsigned offset);
// A chip driver taking one of its own lines: no module reference.
int gpiochip_request_own_desc(struct gpio_desc *desc, const char *label);
void gpiochip_free_own_desc(struct gpio_desc *desc);
int gpiochip_add_pin_range(struct gpio_chip *chip, const char *pinctl_name, unsigned int gpio_offset,
                           unsigned int pin_offset, unsigned int npins);
int gpiochip_add_pingroup_range(struct gpio_chip *chip, struct pinctrl_dev *pctldev, unsigned int gpio_offset,
                                const char *pin_group);
void gpiochip_remove_pin_ranges(struct gpio_chip *chip);

int gpio_lock_as_irq(struct gpio_chip *chip, unsigned int offset);
void gpio_unlock_as_irq(struct gpio_chip *chip, unsigned int offset);

void gpiod_add_lookup_table(struct gpiod_lookup_table *table);

} // extern "C"
