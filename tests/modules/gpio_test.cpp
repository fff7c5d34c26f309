// A test GPIO controller (test builds only): three 32-line chips over
// plain memory, "gpio_test" (never sleeps, base 0) bound to the firmware's
// test controller TVXG0001 as its ACPI companion, "gpio_test_sleep" (may
// sleep, base 32) with no device, and "gpio_test_plain" (base 64) bound to
// TVXG0002, whose interrupts are ordinary ones that want a handler thread
// of their own.  Each line keeps a direction and an
// output latch; an input reads the line itself when it is an output, or,
// for lines 16-31, the latch of its partner line 16 below when that one
// is an output, else low.  So a consumer driving line n (n < 16) drives
// line n + 16 as an outside signal would, and every line has an interrupt
// (nested-thread lines, fired from the caller's context when a partner's
// change meets the line's trigger; gpio_test_plain's only by a test, as
// the pipeline would).
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/gpio/driver.h>
#include <tovix/irq.h>
#include <tovix/irqnr.h>
#include <tovix/module.h>
#include <tovix/platform_device.h>
#include <tovix/spinlock.h>

namespace {

constexpr unsigned NLINES = 32;
constexpr unsigned PARTNER = 16;

struct test_chip {
    struct gpio_chip gc;
    spinlock_t lock;
    u32 output; // bit set: the line drives
    u32 latch;  // output levels
    u32 enabled; // interrupts unmasked
    unsigned type[NLINES];
    int irq_base;
};

test_chip acpi_chip;
test_chip sleep_chip;
test_chip plain_chip;

test_chip *of(struct gpio_chip *gc) { return container_of(gc, test_chip, gc); }

// Called with the chip's lock held.
int level_locked(const test_chip *c, unsigned i)
{
    if (c->output & (1u << i))
        return (c->latch >> i) & 1;
    if (i >= PARTNER && (c->output & (1u << (i - PARTNER))))
        return (c->latch >> (i - PARTNER)) & 1;
    return 0;
}

bool fires(unsigned type, int before, int after)
{
    if (before == after)
        return false;
    if (after)
        return type & (IRQ_TYPE_EDGE_RISING | IRQ_TYPE_LEVEL_HIGH);
    return type & (IRQ_TYPE_EDGE_FALLING | IRQ_TYPE_LEVEL_LOW);
}

// Changes line `i` (direction and latch) and fires the interrupts of the
// lines whose level that changed: its own and its partner's.
void change(test_chip *c, unsigned i, bool out, int value)
{
    unsigned watch[2] = {i, i < PARTNER ? i + PARTNER : i};
    int before[2], after[2];
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    for (int k = 0; k < 2; k++)
        before[k] = level_locked(c, watch[k]);
    if (out)
        c->output |= 1u << i;
    else
        c->output &= ~(1u << i);
    if (value >= 0)
        c->latch = value ? (c->latch | 1u << i) : (c->latch & ~(1u << i));
    bool fire[2];
    for (int k = 0; k < 2; k++) {
        after[k] = level_locked(c, watch[k]);
        unsigned w = watch[k];
        fire[k] = (k == 0 || watch[1] != watch[0]) && (c->enabled & (1u << w)) && fires(c->type[w], before[k], after[k]);
    }
    spin_unlock_irqrestore(&c->lock, flags);
    for (int k = 0; k < 2; k++)
        if (fire[k])
            handle_nested_irq((unsigned)c->irq_base + watch[k]);
}

int t_get_direction(struct gpio_chip *gc, unsigned offset)
{
    return (of(gc)->output & (1u << offset)) ? 0 : 1;
}
int t_direction_input(struct gpio_chip *gc, unsigned offset)
{
    change(of(gc), offset, false, -1);
    return 0;
}
int t_direction_output(struct gpio_chip *gc, unsigned offset, int value)
{
    change(of(gc), offset, true, value);
    return 0;
}
int t_get(struct gpio_chip *gc, unsigned offset)
{
    test_chip *c = of(gc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    int v = level_locked(c, offset);
    spin_unlock_irqrestore(&c->lock, flags);
    return v;
}
void t_set(struct gpio_chip *gc, unsigned offset, int value)
{
    test_chip *c = of(gc);
    change(c, offset, (c->output >> offset) & 1, value);
}
int t_to_irq(struct gpio_chip *gc, unsigned offset) { return of(gc)->irq_base + (int)offset; }

void t_irq_mask(struct irq_data *d)
{
    auto *c = static_cast<test_chip *>(d->chip_data);
    c->enabled &= ~(1u << (d->irq - (unsigned)c->irq_base));
}
void t_irq_unmask(struct irq_data *d)
{
    auto *c = static_cast<test_chip *>(d->chip_data);
    c->enabled |= 1u << (d->irq - (unsigned)c->irq_base);
}
int t_irq_set_type(struct irq_data *d, unsigned int type)
{
    auto *c = static_cast<test_chip *>(d->chip_data);
    c->type[d->irq - (unsigned)c->irq_base] = type & IRQ_TYPE_SENSE_MASK;
    return 0;
}

constexpr struct irq_chip make_irq_chip()
{
    struct irq_chip c = {};
    c.name = "gpio_test";
    c.irq_mask = t_irq_mask;
    c.irq_unmask = t_irq_unmask;
    c.irq_set_type = t_irq_set_type;
    return c;
}
constinit struct irq_chip test_irq_chip = make_irq_chip();

int setup(test_chip *c, const char *label, int base, bool can_sleep, struct device *dev, bool nested = true)
{
    spin_lock_init(&c->lock);
    c->output = c->latch = c->enabled = 0;
    for (unsigned i = 0; i < NLINES; i++)
        c->type[i] = 0;
    c->irq_base = irq_alloc_descs(-1, NR_IRQS_LEGACY, NLINES, 0);
    if (c->irq_base < 0)
        return c->irq_base;
    for (unsigned i = 0; i < NLINES; i++) {
        unsigned irq = (unsigned)c->irq_base + i;
        irq_set_chip_and_handler_name(irq, &test_irq_chip, handle_simple_irq, nullptr);
        irq_set_chip_data(irq, c);
        irq_modify_status(irq, IRQ_NOREQUEST | IRQ_NOAUTOEN, (nested ? IRQ_NESTED_THREAD : 0) | IRQ_NOPROBE);
    }
    struct gpio_chip *gc = &c->gc;
    *gc = {};
    gc->label = label;
    gc->dev = dev;
    gc->owner = THIS_MODULE;
    gc->get_direction = t_get_direction;
    gc->direction_input = t_direction_input;
    gc->direction_output = t_direction_output;
    gc->get = t_get;
    gc->set = t_set;
    gc->to_irq = t_to_irq;
    gc->base = base;
    gc->ngpio = NLINES;
    gc->can_sleep = can_sleep;
    int ret = gpiochip_add(gc);
    if (ret) {
        irq_free_descs((unsigned)c->irq_base, NLINES);
        return ret;
    }
    return 0;
}

void teardown(test_chip *c)
{
    gpiochip_remove(&c->gc);
    irq_free_descs((unsigned)c->irq_base, NLINES);
}

int acpi_probe(struct platform_device *pdev) { return setup(&acpi_chip, "gpio_test", 0, false, &pdev->dev); }
int acpi_remove(struct platform_device *)
{
    teardown(&acpi_chip);
    return 0;
}

int plain_probe(struct platform_device *pdev)
{
    return setup(&plain_chip, "gpio_test_plain", 64, false, &pdev->dev, false);
}
int plain_remove(struct platform_device *)
{
    teardown(&plain_chip);
    return 0;
}

constexpr struct platform_driver make_driver(const char *name, int (*probe)(struct platform_device *),
                                             int (*remove)(struct platform_device *))
{
    struct platform_driver d = {};
    d.probe = probe;
    d.remove = remove;
    d.driver.name = name;
    return d;
}
constinit struct platform_driver acpi_driver = make_driver("TVXG0001:00", acpi_probe, acpi_remove);
constinit struct platform_driver plain_driver = make_driver("TVXG0002:00", plain_probe, plain_remove);

int __init gpio_test_init(void)
{
    int ret = setup(&sleep_chip, "gpio_test_sleep", 32, true, nullptr);
    if (ret)
        return ret;
    ret = __platform_driver_register(&acpi_driver, THIS_MODULE);
    if (ret) {
        teardown(&sleep_chip);
        return ret;
    }
    ret = __platform_driver_register(&plain_driver, THIS_MODULE);
    if (ret) {
        platform_driver_unregister(&acpi_driver);
        teardown(&sleep_chip);
    }
    return ret;
}

void gpio_test_exit(void)
{
    platform_driver_unregister(&plain_driver);
    platform_driver_unregister(&acpi_driver);
    teardown(&sleep_chip);
}

} // namespace

module_init(gpio_test_init);
module_exit(gpio_test_exit);
