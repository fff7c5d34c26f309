// A GPIO line's value path, run in the kernel by "ktest=bench_gpio"
// (`make bench` boots the test image under -icount shift=0, where the
// time-stamp counter counts guest instructions).
//
// gpiod_get_value then gpiod_set_value of the value read, inverted, on a
// chip that never sleeps, against the same chip's own get and set called
// directly: the floor is the chip's work, the figure adds what the library
// puts around it (descriptor checks, the active-low and open-drain/source
// tests).  The chip keeps its levels under a spinlock, as a controller
// whose register is shared by its lines would.
//
// Nothing here passes or fails on the numbers; the case fails only when
// the line does not follow what was written.
#include "kernel_bench.h"

#include <tovix/errno.h>
#include <tovix/gpio.h>
#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>
#include <tovix/ktest.h>
#include <tovix/spinlock.h>

namespace {

using bench::per_op;
using bench::report;

struct bench_chip {
    struct gpio_chip gc;
    spinlock_t lock;
    u32 latch;
};

bench_chip *of(struct gpio_chip *gc) { return container_of(gc, bench_chip, gc); }

int b_get(struct gpio_chip *gc, unsigned offset)
{
    bench_chip *c = of(gc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    int v = (int)(c->latch >> offset) & 1;
    spin_unlock_irqrestore(&c->lock, flags);
    return v;
}

void b_set(struct gpio_chip *gc, unsigned offset, int value)
{
    bench_chip *c = of(gc);
    unsigned long flags;
    spin_lock_irqsave(&c->lock, flags);
    c->latch = value ? c->latch | 1u << offset : c->latch & ~(1u << offset);
    spin_unlock_irqrestore(&c->lock, flags);
}

int b_direction_input(struct gpio_chip *, unsigned) { return 0; }
int b_direction_output(struct gpio_chip *gc, unsigned offset, int value)
{
    b_set(gc, offset, value);
    return 0;
}

void gpio_get_set(ktest *t)
{
    static bench_chip c;
    c = {};
    spin_lock_init(&c.lock);
    c.gc.label = "bench";
    c.gc.get = b_get;
    c.gc.set = b_set;
    c.gc.direction_input = b_direction_input;
    c.gc.direction_output = b_direction_output;
    c.gc.base = -1;
    c.gc.ngpio = 8;
    KT_EXPECT_EQ(t, gpiochip_add(&c.gc), 0);
    if (c.gc.base < 0)
        return;
    unsigned gpio = (unsigned)c.gc.base + 3;
    KT_EXPECT_EQ(t, gpio_request_one(gpio, GPIO_REQ_OUTPUT | GPIO_REQ_START_LOW, "bench"), 0);
    struct gpio_desc *desc = gpio_to_desc(gpio);

    struct gpio_chip *gc = &c.gc;
    unsigned long floor = per_op([&] {
        int v = gc->get(gc, 3);
        gc->set(gc, 3, !v);
    });
    unsigned flips_before = c.latch;
    unsigned long ticks = per_op([&] {
        int v = gpiod_get_value(desc);
        gpiod_set_value(desc, !v);
    }, "gpio_get_set");
    // An even number of flips each time: the line is back where it began,
    // and one more flip shows the library really wrote it.
    KT_EXPECT_EQ(t, c.latch, flips_before);
    gpiod_set_value(desc, !gpiod_get_value(desc));
    KT_EXPECT(t, c.latch != flips_before);
    report("gpiod_get_value+gpiod_set_value", "gpio_get_set", ticks, floor);

    gpio_free(gpio);
    KT_EXPECT_EQ(t, gpiochip_remove(&c.gc), 0);
}

} // namespace

KTEST_SUITE(bench_gpio, KTEST_CASE(gpio_get_set));
