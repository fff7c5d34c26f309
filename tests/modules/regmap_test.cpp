// The register-map test bus: a device "regmap-test" whose registers are a
// 64-byte file in memory, reached over a bus of 8-bit addresses and 8-bit
// values.  Every transfer is logged as the bytes on the wire; asynchronous
// writes land in the file at once but are completed later, from a tasklet
// (softirq context, as a controller's interrupt would), with the result
// the suite sets.  The device carries one map of its own ("cached": an
// rbtree cache with defaults, register 0x0c precious, 0x3f volatile), so
// that its debugfs directory exists while the module is loaded.
#include "regmap_test.h"

#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/interrupt.h>
#include <tovix/list.h>
#include <tovix/module.h>
#include <tovix/preempt.h>
#include <tovix/slab.h>
#include <tovix/string.h>

struct regmap_test_hw regmap_test_hw;
EXPORT_SYMBOL_GPL(regmap_test_hw);

namespace {

struct regmap_test_async {
    struct regmap_async core; // first: the map frees the record by it
    struct list_head link;
};

LIST_HEAD(pending);
struct tasklet_struct completer;
struct class_ *test_class;

void log_xfer(struct regmap_test_hw *hw, char kind, const u8 *a, size_t alen, const u8 *b, size_t blen,
              size_t val_len)
{
    if (hw->nlog < REGMAP_TEST_LOG) {
        struct regmap_test_xfer *x = &hw->log[hw->nlog];
        size_t n = 0;
        for (size_t i = 0; i < alen && n < sizeof(x->bytes); i++)
            x->bytes[n++] = a[i];
        for (size_t i = 0; i < blen && n < sizeof(x->bytes); i++)
            x->bytes[n++] = b[i];
        x->kind = kind;
        x->len = (u8)n;
        x->val_len = (u8)val_len;
    }
    hw->nlog++;
}

// Header byte, then values to consecutive registers.
void store(struct regmap_test_hw *hw, const u8 *a, size_t alen, const u8 *b, size_t blen)
{
    if (!alen)
        return;
    unsigned int reg = a[0];
    for (size_t i = 1; i < alen; i++, reg++)
        if (reg < REGMAP_TEST_REGS)
            hw->regs[reg] = a[i];
    for (size_t i = 0; i < blen; i++, reg++)
        if (reg < REGMAP_TEST_REGS)
            hw->regs[reg] = b[i];
}

int bus_write(void *ctx, const void *data, size_t count)
{
    struct regmap_test_hw *hw = (struct regmap_test_hw *)ctx;
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    log_xfer(hw, 'W', (const u8 *)data, count, nullptr, 0, 0);
    store(hw, (const u8 *)data, count, nullptr, 0);
    spin_unlock_irqrestore(&hw->lock, flags);
    return 0;
}

int bus_gather_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len)
{
    struct regmap_test_hw *hw = (struct regmap_test_hw *)ctx;
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    log_xfer(hw, 'W', (const u8 *)reg, reg_len, (const u8 *)val, val_len, 0);
    store(hw, (const u8 *)reg, reg_len, (const u8 *)val, val_len);
    spin_unlock_irqrestore(&hw->lock, flags);
    return 0;
}

int bus_read(void *ctx, const void *reg_buf, size_t reg_size, void *val_buf, size_t val_size)
{
    struct regmap_test_hw *hw = (struct regmap_test_hw *)ctx;
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    log_xfer(hw, 'R', (const u8 *)reg_buf, reg_size, nullptr, 0, val_size);
    unsigned int reg = ((const u8 *)reg_buf)[0];
    for (size_t i = 0; i < val_size; i++)
        ((u8 *)val_buf)[i] = reg + i < REGMAP_TEST_REGS ? hw->regs[reg + i] : 0xff;
    spin_unlock_irqrestore(&hw->lock, flags);
    return 0;
}

int bus_async_write(void *ctx, const void *reg, size_t reg_len, const void *val, size_t val_len,
                    struct regmap_async *async)
{
    struct regmap_test_hw *hw = (struct regmap_test_hw *)ctx;
    struct regmap_test_async *a = container_of(async, struct regmap_test_async, core);
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    log_xfer(hw, 'A', (const u8 *)reg, reg_len, (const u8 *)val, val_len, 0);
    store(hw, (const u8 *)reg, reg_len, (const u8 *)val, val_len);
    list_add_tail(&a->link, &pending);
    spin_unlock_irqrestore(&hw->lock, flags);
    tasklet_schedule(&completer);
    return 0;
}

struct regmap_async *bus_async_alloc()
{
    struct regmap_test_async *a = (struct regmap_test_async *)kzalloc(sizeof(*a), GFP_KERNEL_CTX);
    return a ? &a->core : nullptr;
}

void complete_pending(unsigned long data)
{
    struct regmap_test_hw *hw = (struct regmap_test_hw *)data;
    for (;;) {
        unsigned long flags;
        spin_lock_irqsave(&hw->lock, flags);
        struct regmap_test_async *a = list_first_entry_or_null(&pending, struct regmap_test_async, link);
        if (a)
            list_del(&a->link);
        int result = hw->async_result;
        if (a) {
            hw->async_done++;
            if (in_softirq())
                hw->async_in_softirq++;
        }
        spin_unlock_irqrestore(&hw->lock, flags);
        if (!a)
            break;
        regmap_async_complete_cb(&a->core, result);
    }
}

constexpr struct regmap_bus make_bus()
{
    struct regmap_bus b{};
    b.write = bus_write;
    b.gather_write = bus_gather_write;
    b.async_write = bus_async_write;
    b.read = bus_read;
    b.async_alloc = bus_async_alloc;
    return b;
}

constinit const struct regmap_bus test_bus = make_bus();

bool cached_volatile(struct device *, unsigned int reg) { return reg == 0x3f; }
bool cached_precious(struct device *, unsigned int reg) { return reg == 0x0c; }

const struct reg_default cached_defaults[] = {{0x00, 0x10}, {0x01, 0x11}, {0x02, 0x12}, {0x03, 0x13}};

struct regmap_config cached_config()
{
    struct regmap_config c{};
    c.name = "cached";
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = REGMAP_TEST_REGS - 1;
    c.volatile_reg = cached_volatile;
    c.precious_reg = cached_precious;
    c.reg_defaults = cached_defaults;
    c.num_reg_defaults = sizeof(cached_defaults) / sizeof(cached_defaults[0]);
    c.cache_type = REGCACHE_RBTREE;
    return c;
}

} // namespace

static int __init regmap_test_init(void)
{
    struct regmap_test_hw *hw = &regmap_test_hw;
    spin_lock_init(&hw->lock);
    for (unsigned int i = 0; i < REGMAP_TEST_REGS; i++)
        hw->regs[i] = (u8)(0x10 + i);
    hw->bus = &test_bus;
    tasklet_init(&completer, complete_pending, (unsigned long)hw);

    test_class = class_create(THIS_MODULE, "regmap_test");
    if (IS_ERR(test_class))
        return (int)PTR_ERR(test_class);
    hw->dev = device_create(test_class, nullptr, 0, hw, "regmap-test");
    if (IS_ERR(hw->dev)) {
        class_destroy(test_class);
        return (int)PTR_ERR(hw->dev);
    }
    struct regmap_config c = cached_config();
    hw->map = regmap_init(hw->dev, &test_bus, hw, &c);
    if (IS_ERR(hw->map)) {
        int ret = (int)PTR_ERR(hw->map);
        device_unregister(hw->dev);
        class_destroy(test_class);
        return ret;
    }
    return 0;
}

static void regmap_test_exit(void)
{
    regmap_exit(regmap_test_hw.map);
    tasklet_kill(&completer);
    device_unregister(regmap_test_hw.dev);
    class_destroy(test_class);
}

module_init(regmap_test_init);
module_exit(regmap_test_exit);
