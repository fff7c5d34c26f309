// The GPIO library and its ACPI binding in the running kernel.  The
// library cases use chips of their own over plain memory (registered and
// removed in each case); the ACPI cases load the gpio_test module, whose
// chip is the firmware's test controller, and watch the methods of the
// test SSDT run.
#include <tovix/acpi.h>
#include <tovix/atomic.h>
#include <tovix/acpi_bus.h>
#include <tovix/acpi/kit.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/gpio.h>
#include <tovix/gpio/consumer.h>
#include <tovix/gpio/driver.h>
#include <tovix/kmod.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pinctrl/consumer.h>
#include <tovix/pinctrl/pinctrl.h>
#include <tovix/platform_device.h>
#include <tovix/sched_task.h>
#include <tovix/smp.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/fs_fixture.h"
#include "../irq/irq_ktest_util.h"

extern "C" long sys_delete_module(const char __user *name_user, unsigned int flags);

namespace {

// A chip over plain memory: each line a direction, an output latch and an
// outside level that inputs read.
struct kt_chip {
    struct gpio_chip gc;
    u32 output;
    u32 latch;
    u32 outside;
    int requests;
    int frees;
};

kt_chip *of(struct gpio_chip *gc) { return container_of(gc, kt_chip, gc); }
int c_request(struct gpio_chip *gc, unsigned) { return of(gc)->requests++, 0; }
void c_free(struct gpio_chip *gc, unsigned) { of(gc)->frees++; }
int c_get_direction(struct gpio_chip *gc, unsigned o) { return (of(gc)->output >> o) & 1 ? 0 : 1; }
int c_direction_input(struct gpio_chip *gc, unsigned o)
{
    of(gc)->output &= ~(1u << o);
    return 0;
}
int c_direction_output(struct gpio_chip *gc, unsigned o, int v)
{
    kt_chip *c = of(gc);
    c->output |= 1u << o;
    c->latch = v ? c->latch | 1u << o : c->latch & ~(1u << o);
    return 0;
}
int c_get(struct gpio_chip *gc, unsigned o)
{
    kt_chip *c = of(gc);
    return (int)((((c->output >> o) & 1) ? c->latch : c->outside) >> o) & 1;
}
void c_set(struct gpio_chip *gc, unsigned o, int v)
{
    kt_chip *c = of(gc);
    c->latch = v ? c->latch | 1u << o : c->latch & ~(1u << o);
}

void kt_chip_init(kt_chip *c, const char *label, int base, u16 ngpio, bool can_sleep = false,
                  struct device *dev = nullptr)
{
    *c = {};
    c->gc.label = label;
    c->gc.dev = dev;
    c->gc.request = c_request;
    c->gc.free = c_free;
    c->gc.get_direction = c_get_direction;
    c->gc.direction_input = c_direction_input;
    c->gc.direction_output = c_direction_output;
    c->gc.get = c_get;
    c->gc.set = c_set;
    c->gc.base = base;
    c->gc.ngpio = ngpio;
    c->gc.can_sleep = can_sleep;
}

// The case's devices are static: nothing to free.
void no_release(struct device *) {}

void gpio_bases(ktest *t)
{
    kt_chip a, b;
    kt_chip_init(&a, "kt-a", -1, 16);
    kt_chip_init(&b, "kt-b", -1, 8);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_add(&b.gc), 0);
    KT_EXPECT_EQ(t, a.gc.base, 240);
    KT_EXPECT_EQ(t, b.gc.base, 232);
    KT_EXPECT(t, gpio_to_desc(240) == a.gc.desc && gpiod_to_chip(gpio_to_desc(255)) == &a.gc);
    KT_EXPECT_EQ(t, desc_to_gpio(gpiochip_get_desc(&b.gc, 7)), 239);
    KT_EXPECT(t, gpiochip_get_desc(&b.gc, 8) == ERR_PTR(-EINVAL));

    struct {
        int base;
        u16 ngpio;
        int err;
    } refused[] = {
        {250, 8, -EINVAL},  // runs past 255
        {256, 1, -EINVAL},
        {244, 4, -EBUSY},   // inside the highest chip
        {228, 8, -EBUSY},   // runs into kt-b
        {236, 8, -EBUSY},   // ends inside kt-a
    };
    for (auto &r : refused) {
        kt_chip c;
        kt_chip_init(&c, "kt-refused", r.base, r.ngpio);
        KT_EXPECT_EQ(t, gpiochip_add(&c.gc), r.err);
    }
    // The space right below kt-b is still free for an exact fit.
    kt_chip fit;
    kt_chip_init(&fit, "kt-fit", 224, 8);
    KT_EXPECT_EQ(t, gpiochip_add(&fit.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_remove(&fit.gc), 0);

    // A freed block is found again from the top.
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
    kt_chip c;
    kt_chip_init(&c, "kt-c", -1, 4);
    KT_EXPECT_EQ(t, gpiochip_add(&c.gc), 0);
    KT_EXPECT_EQ(t, c.gc.base, 252);
    KT_EXPECT_EQ(t, gpiochip_remove(&c.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_remove(&b.gc), 0);
}

void gpio_requests(ktest *t)
{
    kt_chip a;
    kt_chip_init(&a, "kt-req", -1, 16);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    int base = a.gc.base;
    KT_EXPECT_EQ(t, gpio_request((unsigned)base + 3, "first"), 0);
    KT_EXPECT_EQ(t, gpio_request((unsigned)base + 3, "second"), -EBUSY);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(&a.gc, 3), "first");
    KT_EXPECT_EQ(t, a.requests, 1);

    // Export is not offered: the request fails and the line is free again.
    KT_EXPECT_EQ(t, gpio_request_one((unsigned)base + 4, GPIO_REQ_INPUT | GPIO_REQ_EXPORT, "export"), -ENOSYS);
    KT_EXPECT(t, gpiochip_is_requested(&a.gc, 4) == nullptr);

    // An array request undoes its own requests when one fails.
    const struct gpio array[] = {
        {(unsigned)base + 5, GPIO_REQ_INPUT, "a5"},
        {(unsigned)base + 6, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "a6"},
        {(unsigned)base + 3, GPIO_REQ_INPUT, "a3"},
    };
    KT_EXPECT_EQ(t, gpio_request_array(array, 3), -EBUSY);
    KT_EXPECT(t, !gpiochip_is_requested(&a.gc, 5) && !gpiochip_is_requested(&a.gc, 6));
    KT_EXPECT_EQ(t, gpio_request_array(array, 2), 0);
    KT_EXPECT_EQ(t, (a.output >> 6) & 1, 1u);
    KT_EXPECT_EQ(t, (a.latch >> 6) & 1, 1u);
    gpio_free_array(array, 2);

    // A chip with a requested line stays, numbers and all.
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), -EBUSY);
    kt_chip b;
    kt_chip_init(&b, "kt-over", base, 16);
    KT_EXPECT_EQ(t, gpiochip_add(&b.gc), -EBUSY);
    gpio_free((unsigned)base + 3);
    KT_EXPECT(t, gpiochip_is_requested(&a.gc, 3) == nullptr);
    KT_EXPECT_EQ(t, a.frees, a.requests);
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);

    // A line whose chip is gone waits for it, and is refused everything
    // else without a chip to call.
    KT_EXPECT_EQ(t, gpio_request((unsigned)base + 3, "late"), -EPROBE_DEFER);
    struct gpio_desc *gone = gpio_to_desc((unsigned)base + 3);
    u32 output = a.output, latch = a.latch;
    KT_EXPECT_EQ(t, gpiod_direction_output(gone, 1), -EINVAL);
    KT_EXPECT_EQ(t, gpiod_direction_input(gone), -EINVAL);
    KT_EXPECT_EQ(t, gpiod_to_irq(gone), -EINVAL);
    KT_EXPECT_EQ(t, gpiod_get_direction(gone), -EINVAL);
    gpiod_set_value(gone, 1);
    gpiod_set_raw_value_cansleep(gone, 1);
    KT_EXPECT_EQ(t, gpiod_get_value(gone), 0);
    KT_EXPECT_EQ(t, gpiod_get_raw_value_cansleep(gone), 0);
    KT_EXPECT_EQ(t, gpiod_cansleep(gone), 0);
    KT_EXPECT(t, a.output == output && a.latch == latch);
    KT_EXPECT_EQ(t, gpiod_request(nullptr, "none"), -EINVAL);
    KT_EXPECT(t, gpio_to_desc(256) == nullptr);
    KT_EXPECT_EQ(t, gpio_request(256, "none"), -EINVAL);
}

void gpio_drive_modes(ktest *t)
{
    kt_chip a;
    kt_chip_init(&a, "kt-drive", -1, 16);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    unsigned base = (unsigned)a.gc.base;
    // Each row: the request flags, then the raw value written; where the
    // line ends up (driving or released) and at what latched level.
    struct {
        unsigned long flags;
        int value;
        bool driving;
        int latch;
    } rows[] = {
        {GPIO_REQ_OPEN_DRAIN | GPIO_REQ_START_LOW, 1, false, 0}, // drain released for high
        {GPIO_REQ_OPEN_DRAIN | GPIO_REQ_START_HIGH, 0, true, 0},
        {GPIO_REQ_OPEN_SOURCE | GPIO_REQ_START_HIGH, 0, false, 1}, // source released for low
        {GPIO_REQ_OPEN_SOURCE | GPIO_REQ_START_LOW, 1, true, 1},
        {GPIO_REQ_START_LOW, 1, true, 1},
        {GPIO_REQ_START_HIGH, 0, true, 0},
    };
    unsigned line = 0;
    for (auto &r : rows) {
        KT_EXPECT_EQ(t, gpio_request_one(base + line, r.flags, "drive"), 0);
        struct gpio_desc *desc = gpio_to_desc(base + line);
        gpiod_set_raw_value(desc, r.value);
        KT_EXPECT_EQ(t, (a.output >> line) & 1, r.driving ? 1u : 0u);
        KT_EXPECT_EQ(t, gpiod_get_direction(desc), r.driving ? 0 : 1);
        if (r.driving)
            KT_EXPECT_EQ(t, (int)((a.latch >> line) & 1), r.latch);
        gpio_free(base + line);
        line++;
    }
    // Asking an open-drain line to drive high releases it too.
    KT_EXPECT_EQ(t, gpio_request_one(base + 8, GPIO_REQ_OPEN_DRAIN | GPIO_REQ_START_HIGH, "od"), 0);
    KT_EXPECT_EQ(t, (a.output >> 8) & 1, 0u);
    gpio_free(base + 8);

    // Active low, through a lookup table naming the device.
    static struct device dev;
    dev = {};
    device_initialize(&dev);
    dev.release = no_release;
    dev_set_name(&dev, "gpio-kt-consumer");
    static struct gpiod_lookup_table table = {
        .list = {},
        .dev_id = "gpio-kt-consumer",
        .table = {
            GPIO_LOOKUP_IDX("kt-drive", 9, "enable", 0, GPIO_ACTIVE_LOW),
            GPIO_LOOKUP_IDX("kt-drive", 10, "enable", 1, GPIO_OPEN_DRAIN),
            GPIO_LOOKUP_IDX("kt-drive", 16, "wide", 0, GPIO_ACTIVE_HIGH),
            GPIO_LOOKUP_IDX("kt-absent", 0, "gone", 0, GPIO_ACTIVE_HIGH),
            {},
        },
    };
    // An entry without a connection name answers every name; one with a
    // name never answers a request without one.
    static struct device any;
    any = {};
    device_initialize(&any);
    any.release = no_release;
    dev_set_name(&any, "gpio-kt-any");
    static struct gpiod_lookup_table any_table = {
        .list = {},
        .dev_id = "gpio-kt-any",
        .table = {
            GPIO_LOOKUP_IDX("kt-drive", 11, nullptr, 0, GPIO_ACTIVE_HIGH),
            GPIO_LOOKUP_IDX("kt-drive", 12, "named", 1, GPIO_ACTIVE_HIGH),
            {},
        },
    };
    static bool added;
    if (!added) {
        gpiod_add_lookup_table(&table);
        gpiod_add_lookup_table(&any_table);
        added = true;
    }
    struct gpio_desc *en = gpiod_get(&dev, "enable");
    KT_EXPECT(t, en == gpio_to_desc(base + 9));
    if (!IS_ERR(en)) {
        KT_EXPECT_STREQ(t, gpiochip_is_requested(&a.gc, 9), "enable");
        KT_EXPECT_EQ(t, gpiod_is_active_low(en), 1);
        KT_EXPECT_EQ(t, gpiod_direction_input(en), 0);
        a.outside = 1u << 9;
        KT_EXPECT_EQ(t, gpiod_get_value(en), 0);
        KT_EXPECT_EQ(t, gpiod_get_raw_value(en), 1);
        a.outside = 0;
        KT_EXPECT_EQ(t, gpiod_get_value(en), 1);
        KT_EXPECT_EQ(t, gpiod_direction_output(en, 1), 0);
        KT_EXPECT_EQ(t, (a.latch >> 9) & 1, 0u);
        gpiod_set_value(en, 0);
        KT_EXPECT_EQ(t, (a.latch >> 9) & 1, 1u);
        gpiod_put(en);
        KT_EXPECT_EQ(t, gpiod_is_active_low(en), 0);
    }
    struct gpio_desc *od = gpiod_get_index(&dev, "enable", 1);
    KT_EXPECT(t, od == gpio_to_desc(base + 10));
    if (!IS_ERR(od)) {
        KT_EXPECT_EQ(t, gpiod_direction_output(od, 1), 0);
        KT_EXPECT_EQ(t, (a.output >> 10) & 1, 0u);
        gpiod_put(od);
    }
    KT_EXPECT(t, gpiod_get(&dev, "wide") == ERR_PTR(-EINVAL));
    KT_EXPECT(t, gpiod_get(&dev, "gone") == ERR_PTR(-ENODEV));
    KT_EXPECT(t, gpiod_get(&dev, "nothing") == ERR_PTR(-ENOENT));
    KT_EXPECT(t, gpiod_get_optional(&dev, "nothing") == nullptr);
    struct gpio_desc *un = gpiod_get(&any, "whatever");
    KT_EXPECT(t, un == gpio_to_desc(base + 11));
    if (!IS_ERR(un))
        gpiod_put(un);
    KT_EXPECT(t, gpiod_get_index(&any, nullptr, 1) == ERR_PTR(-ENOENT));
    struct gpio_desc *named = gpiod_get_index(&any, "named", 1);
    KT_EXPECT(t, named == gpio_to_desc(base + 12));
    if (!IS_ERR(named))
        gpiod_put(named);
    put_device(&any);
    put_device(&dev);
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
}

void gpio_irq_lock(ktest *t)
{
    kt_chip a;
    kt_chip_init(&a, "kt-irq", -1, 16);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    unsigned base = (unsigned)a.gc.base;
    KT_EXPECT_EQ(t, gpio_request_one(base + 2, GPIO_REQ_INPUT, "irq"), 0);
    struct gpio_desc *desc = gpio_to_desc(base + 2);
    KT_EXPECT_EQ(t, gpio_lock_as_irq(&a.gc, 2), 0);
    KT_EXPECT_EQ(t, gpiod_direction_output(desc, 1), -EIO);
    KT_EXPECT_EQ(t, gpiod_direction_output_raw(desc, 0), -EIO);
    KT_EXPECT_EQ(t, a.output, 0u);
    gpio_unlock_as_irq(&a.gc, 2);
    KT_EXPECT_EQ(t, gpiod_direction_output_raw(desc, 1), 0);
    // An output cannot become an interrupt line.
    KT_EXPECT_EQ(t, gpiod_lock_as_irq(desc), -EIO);
    KT_EXPECT_EQ(t, gpio_lock_as_irq(&a.gc, 16), -EINVAL);
    KT_EXPECT_EQ(t, gpiod_lock_as_irq(nullptr), -EINVAL);
    // The chip has no to_irq.
    KT_EXPECT_EQ(t, gpiod_to_irq(desc), -ENXIO);
    gpio_free(base + 2);
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
}

// Every CPU at once (from its call-function interrupt) asks for each line
// of one chip: each line goes to exactly one of them.
struct race {
    unsigned base;
    atomic_t won[16];
    atomic_t by_cpu[NR_CPUS];
};
race the_race;
const char *const cpu_labels[] = {"cpu0", "cpu1", "cpu2", "cpu3", "cpu4", "cpu5", "cpu6", "cpu7"};
static_assert(sizeof cpu_labels / sizeof cpu_labels[0] >= NR_CPUS);

void request_every_line(void *)
{
    int cpu = raw_smp_processor_id();
    for (unsigned i = 0; i < 16; i++) {
        if (gpio_request(the_race.base + i, cpu_labels[cpu]) == 0) {
            atomic_inc(&the_race.won[i]);
            atomic_inc(&the_race.by_cpu[cpu]);
        }
    }
}

void gpio_request_race(ktest *t)
{
    kt_chip a;
    kt_chip_init(&a, "kt-race", -1, 16);
    a.gc.request = nullptr; // its counter is no atomic: keep the race in the library
    a.gc.free = nullptr;
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    the_race.base = (unsigned)a.gc.base;
    for (auto &w : the_race.won)
        atomic_set(&w, 0);
    for (auto &c : the_race.by_cpu)
        atomic_set(&c, 0);
    for (int round = 0; round < 8; round++) {
        KT_EXPECT_EQ(t, on_each_cpu(request_every_line, nullptr, 1), 0);
        int total = 0;
        for (unsigned i = 0; i < 16; i++) {
            KT_EXPECT_EQ(t, atomic_read(&the_race.won[i]), round + 1);
            const char *label = gpiochip_is_requested(&a.gc, i);
            KT_EXPECT(t, label != nullptr && !strncmp(label, "cpu", 3));
        }
        for (auto &c : the_race.by_cpu)
            total += atomic_read(&c);
        KT_EXPECT_EQ(t, total, 16 * (round + 1));
        for (unsigned i = 0; i < 16; i++)
            gpio_free(the_race.base + i);
    }
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
}

// A pin controller of eight pins and one group (pins 3, 5, 7) for the
// chip's ranges.
const unsigned kt_group_list[] = {3, 5, 7};
int kt_groups_count(struct pinctrl_dev *) { return 1; }
const char *kt_group_name(struct pinctrl_dev *, unsigned) { return "kt-group"; }
int kt_group_pins(struct pinctrl_dev *, unsigned, const unsigned **pins, unsigned *num_pins)
{
    *pins = kt_group_list;
    *num_pins = 3;
    return 0;
}

void gpio_pin_ranges(ktest *t)
{
    static const struct pinctrl_ops ops = {kt_groups_count, kt_group_name, kt_group_pins, nullptr, nullptr,
                                           nullptr};
    static const struct pinctrl_pin_desc pins[] = {{0, nullptr, nullptr}, {1, nullptr, nullptr},
                                                   {2, nullptr, nullptr}, {3, nullptr, nullptr},
                                                   {4, nullptr, nullptr}, {5, nullptr, nullptr},
                                                   {6, nullptr, nullptr}, {7, nullptr, nullptr}};
    static struct pinctrl_desc desc = {"kt-pctl", pins, 8, &ops, nullptr, nullptr, nullptr};
    static struct device dev;
    dev = {};
    device_initialize(&dev);
    dev.release = no_release;
    dev_set_name(&dev, "gpio-kt-pctl");
    struct pinctrl_dev *pctl = pinctrl_register(&desc, &dev, nullptr);
    KT_EXPECT(t, !IS_ERR_OR_NULL(pctl));
    if (IS_ERR_OR_NULL(pctl)) {
        put_device(&dev);
        return;
    }
    kt_chip a, b;
    kt_chip_init(&a, "kt-range", -1, 16);
    kt_chip_init(&b, "kt-norange", -1, 8);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_add(&b.gc), 0);
    unsigned base = (unsigned)a.gc.base;

    // Lines 2-4 are pins 4-6; lines 8-10 the group's pins.
    KT_EXPECT_EQ(t, gpiochip_add_pin_range(&a.gc, "gpio-kt-pctl", 2, 4, 3), 0);
    KT_EXPECT_EQ(t, gpiochip_add_pingroup_range(&a.gc, pctl, 8, "kt-group"), 0);
    struct pinctrl_gpio_range *r = pinctrl_find_gpio_range_from_pin(pctl, 6);
    KT_EXPECT(t, r != nullptr);
    if (r) {
        KT_EXPECT(t, r->gc == &a.gc && r->pins == nullptr);
        KT_EXPECT_STREQ(t, r->name, "kt-range");
        KT_EXPECT_EQ(t, r->id, 2);
        KT_EXPECT_EQ(t, r->base, base + 2);
        KT_EXPECT_EQ(t, r->pin_base, 4);
        KT_EXPECT_EQ(t, r->npins, 3);
    }
    r = pinctrl_find_gpio_range_from_pin(pctl, 7);
    KT_EXPECT(t, r != nullptr);
    if (r) {
        KT_EXPECT(t, r->gc == &a.gc && r->pins == kt_group_list);
        KT_EXPECT_EQ(t, r->base, base + 8);
        KT_EXPECT_EQ(t, r->npins, 3);
    }
    KT_EXPECT(t, pinctrl_find_gpio_range_from_pin(pctl, 2) == nullptr);
    // Refusals come back, and add nothing.
    KT_EXPECT_EQ(t, gpiochip_add_pin_range(&a.gc, "no-such-controller", 0, 0, 1), -EPROBE_DEFER);
    KT_EXPECT_EQ(t, gpiochip_add_pingroup_range(&a.gc, pctl, 0, "no-such-group"), -EINVAL);
    KT_EXPECT(t, pinctrl_find_gpio_range_from_pin(pctl, 0) == nullptr);

    // The controller answers for lines in a range, and for the chip whose
    // block a range touches; a chip without any waits.
    KT_EXPECT_EQ(t, pinctrl_request_gpio(base + 3), 0);
    KT_EXPECT_EQ(t, pinctrl_request_gpio(base + 14), 0);
    KT_EXPECT_EQ(t, pinctrl_request_gpio((unsigned)b.gc.base + 1), -EPROBE_DEFER);

    // Removing the chip takes its ranges off the controller.
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
    KT_EXPECT(t, pinctrl_find_gpio_range_from_pin(pctl, 5) == nullptr);
    KT_EXPECT(t, pinctrl_find_gpio_range_from_pin(pctl, 7) == nullptr);
    KT_EXPECT_EQ(t, gpiochip_remove(&b.gc), 0);
    pinctrl_unregister(pctl);
    put_device(&dev);
}

// debugfs through a mount of our own.
struct debugfs_mount {
    struct vfsmount *mnt = nullptr;
    debugfs_mount()
    {
        struct file_system_type *type = get_fs_type("debugfs");
        if (type) {
            mnt = kern_mount(type);
            put_filesystem(type);
            if (IS_ERR(mnt))
                mnt = nullptr;
        }
    }
    ~debugfs_mount()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    // The whole file into buf, or "" when it cannot be read.
    const char *read(const char *name, char *buf, size_t size)
    {
        buf[0] = '\0';
        struct path path;
        if (!mnt || vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
            return buf;
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, O_RDONLY);
        path_put(&path);
        if (IS_ERR(file))
            return buf;
        ssize_t n = fsfix_read_all(file, buf, size - 1, 64);
        fsfix_close(file);
        buf[n > 0 ? n : 0] = '\0';
        return buf;
    }
};

void gpio_debugfs(ktest *t)
{
    static struct device dev;
    dev = {};
    device_initialize(&dev);
    dev.release = no_release;
    dev_set_name(&dev, "gpio-kt-dev");
    kt_chip a, b;
    kt_chip_init(&a, "kt-dbg-a", -1, 16, true, &dev);
    kt_chip_init(&b, nullptr, -1, 8);
    KT_EXPECT_EQ(t, gpiochip_add(&a.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_add(&b.gc), 0);
    KT_EXPECT_EQ(t, gpio_request_one(240, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "reset"), 0);
    KT_EXPECT_EQ(t, gpio_request_one(243, GPIO_REQ_INPUT, "a-label-longer-than-twenty"), 0);
    KT_EXPECT_EQ(t, gpio_lock_as_irq(&a.gc, 3), 0);
    KT_EXPECT_EQ(t, gpio_request_one(233, GPIO_REQ_INPUT, "b1"), 0);
    b.outside = 1u << 1;
    // The cached direction is refreshed from the chip when shown.
    a.output |= 1u << 0;

    static char text[2048];
    debugfs_mount m;
    m.read("gpio", text, sizeof text);
    static const char expect[] = "GPIOs 232-239:\n"
                                 " gpio-233 (b1                  ) in  hi    \n"
                                 "\n"
                                 "GPIOs 240-255, no-bus/gpio-kt-dev, kt-dbg-a, can sleep:\n"
                                 " gpio-240 (reset               ) out hi    \n"
                                 " gpio-243 (a-label-longer-than-) in  lo IRQ\n";
    const char *at = strstr(text, "GPIOs 232-239");
    KT_EXPECT(t, at != nullptr);
    if (at) {
        KT_EXPECT_EQ(t, strncmp(at, expect, sizeof expect - 1), 0);
        // Our chips are the highest: nothing follows them.
        KT_EXPECT_EQ(t, strlen(at), sizeof expect - 1);
        // Blocks after the first begin with an empty line, the first not.
        KT_EXPECT(t, at == text || (at > text + 1 && at[-1] == '\n' && at[-2] == '\n'));
    }
    KT_EXPECT_EQ(t, strncmp(text, "GPIOs ", 6), 0);
    gpio_unlock_as_irq(&a.gc, 3);
    gpio_free(240);
    gpio_free(243);
    gpio_free(233);
    KT_EXPECT_EQ(t, gpiochip_remove(&b.gc), 0);
    KT_EXPECT_EQ(t, gpiochip_remove(&a.gc), 0);
    put_device(&dev);
}

// ---- ACPI: the gpio_test module's chip is the firmware's \_SB.GPO0.

int match_label(struct gpio_chip *gc, void *data)
{
    return gc->label && !strcmp(gc->label, static_cast<const char *>(data));
}

// Loads gpio_test for one case and unloads it at the end.
struct test_module {
    ktest *t;
    struct gpio_chip *chip = nullptr;
    explicit test_module(ktest *kt) : t(kt)
    {
        request_module("gpio_test");
        chip = gpiochip_find(const_cast<char *>("gpio_test"), match_label);
        KT_EXPECT(t, chip != nullptr);
    }
    ~test_module()
    {
        mm_segment_t old = get_fs();
        set_fs(KERNEL_DS);
        KT_EXPECT_EQ(t, sys_delete_module("gpio_test", O_NONBLOCK), 0);
        set_fs(old);
        // Unbinding gave back every line the binding held: the chip is gone.
        KT_EXPECT(t, gpiochip_find(const_cast<char *>("gpio_test"), match_label) == nullptr);
    }
};

unsigned long long root_integer(const char *name)
{
    unsigned long long v = ~0ull;
    acpi_evaluate_integer(nullptr, name, nullptr, &v);
    return v;
}

void gpio_acpi_events(ktest *t)
{
    test_module m(t);
    if (!m.chip)
        return;
    KT_EXPECT_EQ(t, m.chip->base, 0);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 0x1A), "ACPI:Event");
    KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 0x1B), "ACPI:Event");
    KT_EXPECT_EQ(t, gpiod_direction_output(gpio_to_desc(0x1A), 1), -EIO);
    unsigned long long e1a = root_integer("\\GE1A"), evc = root_integer("\\GEVC");

    // Line 10 drives line 0x1A (edge, rising): _E1A runs on each rise only.
    KT_EXPECT_EQ(t, gpio_request_one(10, GPIO_REQ_OUTPUT | GPIO_REQ_START_LOW, "drive-1a"), 0);
    struct gpio_desc *d10 = gpio_to_desc(10);
    gpiod_set_value(d10, 1);
    KT_EXPECT_EQ(t, root_integer("\\GE1A"), e1a + 1);
    gpiod_set_value(d10, 0);
    KT_EXPECT_EQ(t, root_integer("\\GE1A"), e1a + 1);
    gpiod_set_value(d10, 1);
    KT_EXPECT_EQ(t, root_integer("\\GE1A"), e1a + 2);
    KT_EXPECT_EQ(t, root_integer("\\GEVC"), evc);
    gpiod_set_value(d10, 0);
    gpio_free(10);

    // Line 11 drives 0x1B (level high), which has no _L1B: _EVT gets 27.
    KT_EXPECT_EQ(t, gpio_request_one(11, GPIO_REQ_OUTPUT | GPIO_REQ_START_LOW, "drive-1b"), 0);
    gpiod_set_value(gpio_to_desc(11), 1);
    KT_EXPECT_EQ(t, root_integer("\\GEVC"), evc + 1);
    KT_EXPECT_EQ(t, root_integer("\\GEVA"), 27);
    KT_EXPECT_EQ(t, root_integer("\\GE1A"), e1a + 2);
    gpiod_set_value(gpio_to_desc(11), 0);
    gpio_free(11);
}

acpi_status call1(const char *method, u64 arg, unsigned long long *out)
{
    union acpi_object a = {};
    a.type = ACPI_TYPE_INTEGER;
    a.integer.value = arg;
    struct acpi_object_list args = {1, &a};
    acpi_handle h;
    acpi_status st = acpi_get_handle(nullptr, "\\_SB.GPO0", &h);
    if (ACPI_FAILURE(st))
        return st;
    if (out)
        return acpi_evaluate_integer(h, method, nullptr, out);
    return acpi_evaluate_object(h, method, &args, nullptr);
}

void gpio_acpi_region(ktest *t)
{
    test_module m(t);
    if (!m.chip)
        return;
    // Lines 1 and 2 left driving high and low by an earlier user.
    KT_EXPECT_EQ(t, gpio_request_one(1, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "pre"), 0);
    KT_EXPECT_EQ(t, gpio_request_one(2, GPIO_REQ_OUTPUT | GPIO_REQ_START_LOW, "pre"), 0);
    KT_EXPECT_EQ(t, gpio_request_one(0, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "pre"), 0);
    KT_EXPECT_EQ(t, gpio_request_one(3, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "pre"), 0);
    gpio_free(0);
    gpio_free(1);
    gpio_free(2);
    gpio_free(3);

    // PN12 is pins 1-2 of its connection: bits 1 and 2, the others clear.
    unsigned long long v = ~0ull;
    KT_EXPECT_EQ(t, call1("RP12", 0, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 0x2);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 1), "ACPI:OpRegion");
    KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 2), "ACPI:OpRegion");
    KT_EXPECT(t, gpiochip_is_requested(m.chip, 0) == nullptr && gpiochip_is_requested(m.chip, 3) == nullptr);
    // The second access reuses the lines it holds (a new request would
    // be refused as busy).
    gpiod_set_raw_value(gpio_to_desc(2), 1);
    KT_EXPECT_EQ(t, call1("RP12", 0, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 0x6);

    // An input-only connection refuses writes and touches no line.
    KT_EXPECT_EQ(t, call1("WIN4", 1, nullptr), AE_BAD_PARAMETER);
    KT_EXPECT(t, gpiochip_is_requested(m.chip, 4) == nullptr);
    // An output-only one drives its line.
    KT_EXPECT_EQ(t, call1("WOU7", 1, nullptr), AE_OK);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 7), "ACPI:OpRegion");
    KT_EXPECT_EQ(t, gpiod_get_direction(gpio_to_desc(7)), 0);
    KT_EXPECT_EQ(t, gpiod_get_raw_value(gpio_to_desc(7)), 1);
}

void gpio_acpi_lookup(ktest *t)
{
    test_module m(t);
    if (!m.chip)
        return;
    struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "TVXC0001:00");
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    // _CRS: GpioIo pin 5, then an active-low GpioInt pin 6.  The
    // connection name plays no part.
    struct gpio_desc *io = gpiod_get_index(dev, "anything", 0);
    KT_EXPECT(t, io == gpio_to_desc(5));
    if (!IS_ERR(io)) {
        KT_EXPECT_EQ(t, gpiod_is_active_low(io), 0);
        KT_EXPECT_STREQ(t, gpiochip_is_requested(m.chip, 5), "anything");
        gpiod_put(io);
    }
    struct gpio_desc *irq = gpiod_get_index(dev, nullptr, 1);
    KT_EXPECT(t, irq == gpio_to_desc(6));
    if (!IS_ERR(irq)) {
        KT_EXPECT_EQ(t, gpiod_is_active_low(irq), 1);
        gpiod_put(irq);
    }
    KT_EXPECT(t, gpiod_get_index(dev, "x", 2) == ERR_PTR(-ENOENT));
    KT_EXPECT(t, gpiod_get_index_optional(dev, "x", 2) == nullptr);
    put_device(dev);
}

// Lines tied to a device go with it; the sleeping chip is used through
// the calls that may sleep.
void gpio_managed_sleeping(ktest *t)
{
    test_module m(t);
    struct gpio_chip *sl = gpiochip_find(const_cast<char *>("gpio_test_sleep"), match_label);
    KT_EXPECT(t, sl != nullptr);
    if (!sl)
        return;
    KT_EXPECT_EQ(t, sl->base, 32);
    KT_EXPECT(t, sl->can_sleep);
    static struct device dev;
    dev = {};
    device_initialize(&dev);
    dev.release = no_release;
    dev_set_name(&dev, "gpio-kt-managed");
    KT_EXPECT_EQ(t, devm_gpio_request_one(&dev, 33, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "managed"), 0);
    KT_EXPECT_EQ(t, devm_gpio_request(&dev, 34, "managed-2"), 0);
    KT_EXPECT_EQ(t, devm_gpio_request(&dev, 33, "again"), -EBUSY);
    struct gpio_desc *d33 = gpio_to_desc(33);
    KT_EXPECT_EQ(t, gpiod_cansleep(d33), 1);
    KT_EXPECT_EQ(t, gpiod_get_raw_value_cansleep(d33), 1);
    gpiod_set_value_cansleep(d33, 0);
    KT_EXPECT_EQ(t, gpiod_get_value_cansleep(d33), 0);
    // Line 33 drives line 49 of the same chip.
    KT_EXPECT_EQ(t, gpiod_direction_input(gpio_to_desc(49)), 0);
    gpiod_set_raw_value_cansleep(d33, 1);
    KT_EXPECT_EQ(t, gpiod_get_raw_value_cansleep(gpio_to_desc(49)), 1);
    gpio_free(49); // taken as "[auto]" by the direction call
    // Descriptors through the device's lookup table, managed the same way.
    static struct gpiod_lookup_table table = {
        .list = {},
        .dev_id = "gpio-kt-managed",
        .table = {GPIO_LOOKUP_IDX("gpio_test_sleep", 5, "led", 0, GPIO_ACTIVE_LOW), {}},
    };
    static bool added;
    if (!added) {
        gpiod_add_lookup_table(&table);
        added = true;
    }
    struct gpio_desc *led = devm_gpiod_get(&dev, "led");
    KT_EXPECT(t, led == gpio_to_desc(37));
    if (!IS_ERR(led)) {
        KT_EXPECT_EQ(t, gpiod_is_active_low(led), 1);
        devm_gpiod_put(&dev, led);
        KT_EXPECT(t, gpiochip_is_requested(sl, 5) == nullptr);
    }
    KT_EXPECT(t, devm_gpiod_get_optional(&dev, "none") == nullptr);
    KT_EXPECT(t, devm_gpiod_get_index(&dev, "led", 1) == ERR_PTR(-ENOENT));
    led = devm_gpiod_get(&dev, "led");
    KT_EXPECT(t, led == gpio_to_desc(37));
    // Freed at once by its own call, the others by the device's end.
    devm_gpio_free(&dev, 34);
    KT_EXPECT(t, gpiochip_is_requested(sl, 2) == nullptr);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(sl, 1), "managed");
    KT_EXPECT_STREQ(t, gpiochip_is_requested(sl, 5), "led");
    put_device(&dev);
    KT_EXPECT(t, gpiochip_is_requested(sl, 1) == nullptr);
    KT_EXPECT(t, gpiochip_is_requested(sl, 5) == nullptr);
}

// TVXG0002's chip has ordinary interrupts, whose handler threads the
// kernel cannot run yet: its _AEI entry is dropped with its line given
// back, and the binding goes on to serve its region.
// The plain chip's lines are not nested in a parent's thread, so its
// _AEI event gets a handler thread of its own: one interrupt on the line
// (as the pipeline delivers it) wakes "irq/N-ACPI:Event", which runs _E03.
void gpio_acpi_threaded(ktest *t)
{
    test_module m(t);
    struct gpio_chip *plain = gpiochip_find(const_cast<char *>("gpio_test_plain"), match_label);
    KT_EXPECT(t, plain != nullptr);
    if (!plain)
        return;
    KT_EXPECT_EQ(t, plain->base, 64);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(plain, 3), "ACPI:Event");
    // Held by the event: nobody else may take or drive it.  (Freeing a line
    // one did not get would drop the chip module's count: not done here.)
    KT_EXPECT_EQ(t, gpio_request_one(67, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "after"), -EBUSY);
    KT_EXPECT_EQ(t, gpiod_direction_output(gpio_to_desc(67), 1), -EIO);

    int irq = gpiod_to_irq(gpio_to_desc(67));
    KT_EXPECT(t, irq > 0);
    struct irq_desc *d = irq > 0 ? irq_to_desc((unsigned)irq) : nullptr;
    KT_EXPECT(t, d && d->action && d->action->thread);
    if (d && d->action && d->action->thread) {
        struct task_struct *task = d->action->thread;
        char name[TASK_COMM_LEN];
        snprintf(name, sizeof name, "irq/%d-ACPI:Event", irq);
        KT_EXPECT_STREQ(t, task->comm, name);
        KT_EXPECT_EQ(t, task->policy, (unsigned int)SCHED_FIFO);
        KT_EXPECT_EQ(t, task->rt_priority, 50u);
        KT_EXPECT(t, d->action->flags & IRQ_REQ_ONESHOT);

        unsigned long long before = root_integer("\\GE03");
        unsigned long f = hard_local_irq_save();
        d->oflux_ack((unsigned)irq, d);
        hard_local_irq_restore(f);
        {
            irqtest::root_stalled stalled;
            d->handle_irq((unsigned)irq, d);
        }
        // Returns once the woken thread has finished, oneshot end included.
        synchronize_irq((unsigned)irq);
        KT_EXPECT_EQ(t, root_integer("\\GE03"), before + 1);
        KT_EXPECT(t, !irqd_irq_masked(&d->irq_data));
    }

    KT_EXPECT_EQ(t, gpio_request_one(69, GPIO_REQ_OUTPUT | GPIO_REQ_START_HIGH, "pre"), 0);
    gpio_free(69);
    acpi_handle h;
    unsigned long long v = ~0ull;
    KT_EXPECT_EQ(t, acpi_get_handle(nullptr, "\\_SB.GPO1", &h), AE_OK);
    KT_EXPECT_EQ(t, acpi_evaluate_integer(h, "RP05", nullptr, &v), AE_OK);
    KT_EXPECT_EQ(t, v, 1);
    KT_EXPECT_STREQ(t, gpiochip_is_requested(plain, 5), "ACPI:OpRegion");
}

} // namespace

KTEST_SUITE(plat_gpio, KTEST_CASE(gpio_bases), KTEST_CASE(gpio_requests), KTEST_CASE(gpio_drive_modes),
            KTEST_CASE(gpio_irq_lock), KTEST_CASE(gpio_request_race), KTEST_CASE(gpio_pin_ranges), KTEST_CASE(gpio_debugfs), KTEST_CASE(gpio_acpi_events),
            KTEST_CASE(gpio_acpi_region), KTEST_CASE(gpio_acpi_lookup), KTEST_CASE(gpio_managed_sleeping),
            KTEST_CASE(gpio_acpi_threaded));
