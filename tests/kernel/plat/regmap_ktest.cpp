// Register maps on the test bus of module regmap_test: asynchronous
// writes completed from softirq context with an error, the registered
// patch sent again by a cache sync, cache-only mode holding writes until
// the sync, and the debugfs files of a map in their exact texts.  Each
// case makes its own map on the module's device and exits it again; the
// module's own map ("regmap-test-cached") is only read.
#include <initializer_list>

#include <tovix/debugfs.h>
#include <tovix/dcache.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/init.h>
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/kmod.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/module.h>
#include <tovix/mount.h>
#include <tovix/platform_device.h>
#include <tovix/regmap.h>
#include <tovix/spinlock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/fcntl.h>

#include "../fs/path_ops.h"
#include "../../modules/regmap_test.h"

extern "C" long sys_delete_module(const char __user *name_user, unsigned int flags);

namespace {

using path_ops::kernel_ds_scope;

// The module's bus, loaded on first use; nullptr (and a failure) when it
// cannot be had.
struct regmap_test_hw *get_hw(ktest *t)
{
    int ret = request_module("regmap_test");
    if (ret) {
        ktest_fail(t, __FILE__, __LINE__, "request_module: %d", ret);
        return nullptr;
    }
    struct regmap_test_hw *hw = (struct regmap_test_hw *)__symbol_get(REGMAP_TEST_HW_SYMBOL);
    if (!hw)
        ktest_fail(t, __FILE__, __LINE__, "no %s", REGMAP_TEST_HW_SYMBOL);
    return hw;
}

// Lets go of the bus and unloads the module again, so that every case
// starts from a fresh one and the machine is left as it was found.
void put_hw(ktest *t)
{
    __symbol_put(REGMAP_TEST_HW_SYMBOL);
    long err;
    {
        kernel_ds_scope ds;
        err = sys_delete_module("regmap_test", O_NONBLOCK);
    }
    KT_EXPECT_EQ(t, err, 0);
}

void clear_log(struct regmap_test_hw *hw)
{
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    hw->nlog = 0;
    spin_unlock_irqrestore(&hw->lock, flags);
}

void set_async_result(struct regmap_test_hw *hw, int result)
{
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    hw->async_result = result;
    spin_unlock_irqrestore(&hw->lock, flags);
}

// The log since the last clear, one transfer a line: "A 20 5a".
void log_text(struct regmap_test_hw *hw, char *buf, size_t size)
{
    size_t n = 0;
    buf[0] = '\0';
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    unsigned int count = hw->nlog < REGMAP_TEST_LOG ? hw->nlog : REGMAP_TEST_LOG;
    for (unsigned int i = 0; i < count && n + 8 < size; i++) {
        const struct regmap_test_xfer *x = &hw->log[i];
        n += scnprintf(buf + n, size - n, "%s%c", i ? "|" : "", x->kind);
        for (unsigned int b = 0; b < x->len; b++)
            n += scnprintf(buf + n, size - n, " %02x", x->bytes[b]);
        if (x->kind == 'R')
            n += scnprintf(buf + n, size - n, " #%u", x->val_len);
    }
    if (hw->nlog > REGMAP_TEST_LOG)
        scnprintf(buf + n, size - n, "|...");
    spin_unlock_irqrestore(&hw->lock, flags);
}

#define EXPECT_LOG(t, hw, text)                        \
    do {                                               \
        char __log[512];                               \
        log_text((hw), __log, sizeof(__log));          \
        KT_EXPECT_STREQ((t), __log, (text));           \
    } while (0)

u8 hw_reg(struct regmap_test_hw *hw, unsigned int reg)
{
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    u8 v = hw->regs[reg];
    spin_unlock_irqrestore(&hw->lock, flags);
    return v;
}

void set_hw_reg(struct regmap_test_hw *hw, unsigned int reg, u8 v)
{
    unsigned long flags;
    spin_lock_irqsave(&hw->lock, flags);
    hw->regs[reg] = v;
    spin_unlock_irqrestore(&hw->lock, flags);
}

const struct reg_default four_defaults[] = {{0x00, 0x10}, {0x01, 0x11}, {0x02, 0x12}, {0x03, 0x13}};

struct regmap_config config(const char *name, enum regcache_type cache)
{
    struct regmap_config c{};
    c.name = name;
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = REGMAP_TEST_REGS - 1;
    c.cache_type = cache;
    if (cache != REGCACHE_NONE) {
        c.reg_defaults = four_defaults;
        c.num_reg_defaults = 4;
    }
    return c;
}

// ---- debugfs, through a mount of its one instance.

struct debugfs_view {
    struct vfsmount *mnt = nullptr;
    debugfs_view()
    {
        struct file_system_type *type = get_fs_type("debugfs");
        if (!type)
            return;
        mnt = vfs_kern_mount(type, 0, "none", nullptr);
        put_filesystem(type);
        if (IS_ERR(mnt))
            mnt = nullptr;
    }
    ~debugfs_view()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    // "regmap/DIR/FILE" opened for reading, or the error.
    struct file *open(const char *dir, const char *file)
    {
        if (!mnt)
            return static_cast<struct file *>(ERR_PTR(-ENODEV));
        char path[96];
        snprintf(path, sizeof(path), "regmap/%s/%s", dir, file);
        return file_open_root(mnt->mnt_root, mnt, path, O_RDONLY);
    }
    // The whole text of "regmap/DIR/FILE" (NUL-terminated), or the error.
    long read(const char *dir, const char *file, char *buf, size_t size)
    {
        struct file *f = open(dir, file);
        if (IS_ERR(f))
            return PTR_ERR(f);
        kernel_ds_scope ds;
        loff_t pos = 0;
        long total = 0;
        for (;;) {
            ssize_t n = vfs_read(f, buf + total, size - 1 - total, &pos);
            if (n < 0) {
                total = n;
                break;
            }
            if (n == 0 || (size_t)total + n >= size - 1) {
                total += n;
                break;
            }
            total += n;
        }
        if (total >= 0)
            buf[total] = '\0';
        fput(f);
        return total;
    }
};

// ---- cases

void async_error_reaches_complete(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    static const char name[] = "async";
    struct regmap_config c = config(name, REGCACHE_NONE);
    struct regmap *map = regmap_init(hw->dev, hw->bus, hw, &c);
    if (IS_ERR(map)) {
        ktest_fail(t, __FILE__, __LINE__, "regmap_init: %ld", PTR_ERR(map));
        put_hw(t);
        return;
    }
    // The lookup finds the map by its very name pointer.
    KT_EXPECT(t, dev_get_regmap(hw->dev, name) == map);
    char other[] = "async";
    KT_EXPECT(t, dev_get_regmap(hw->dev, other) == nullptr);

    unsigned int done_before = hw->async_done, softirq_before = hw->async_in_softirq;
    clear_log(hw);
    set_async_result(hw, -EIO);
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x30, 0x01), 0);
    KT_EXPECT_EQ(t, regmap_write_async(map, 0x31, 0x02), 0);
    KT_EXPECT_EQ(t, regmap_update_bits_async(map, 0x32, 0x0f, 0x03), 0);
    KT_EXPECT_EQ(t, regmap_async_complete(map), -EIO);
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);
    set_async_result(hw, 0);
    // The update read its register synchronously; 0x32 held 0x42.
    EXPECT_LOG(t, hw, "A 30 01|A 31 02|R 32 #1|A 32 43");
    KT_EXPECT_EQ(t, hw->async_done - done_before, 3);
    KT_EXPECT_EQ(t, hw->async_in_softirq - softirq_before, 3);
    KT_EXPECT_EQ(t, hw_reg(hw, 0x31), 0x02);

    // A raw block goes out as one asynchronous write.
    clear_log(hw);
    u8 raw[2] = {0x55, 0x66};
    KT_EXPECT_EQ(t, regmap_raw_write_async(map, 0x33, raw, 2), 0);
    KT_EXPECT_EQ(t, regmap_async_complete(map), 0);
    EXPECT_LOG(t, hw, "A 33 55 66");

    regmap_exit(map);
    KT_EXPECT(t, dev_get_regmap(hw->dev, name) == nullptr);
    set_hw_reg(hw, 0x30, 0x40);
    set_hw_reg(hw, 0x31, 0x41);
    set_hw_reg(hw, 0x32, 0x42);
    set_hw_reg(hw, 0x33, 0x43);
    set_hw_reg(hw, 0x34, 0x44);
    put_hw(t);
}

void patch_reapplied_on_sync(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    struct regmap_config c = config("patch", REGCACHE_RBTREE);
    struct regmap *map = regmap_init(hw->dev, hw->bus, hw, &c);
    if (IS_ERR(map)) {
        ktest_fail(t, __FILE__, __LINE__, "regmap_init: %ld", PTR_ERR(map));
        put_hw(t);
        return;
    }
    clear_log(hw);
    static const struct reg_default patch[] = {{0x20, 0x5a}, {0x21, 0xa5}};
    KT_EXPECT_EQ(t, regmap_register_patch(map, patch, 2), 0);
    KT_EXPECT_EQ(t, regmap_write(map, 0x02, 0x99), 0);
    EXPECT_LOG(t, hw, "A 20 5a|A 21 a5|W 02 99");

    // The device is reset: everything back to its power-on values.
    set_hw_reg(hw, 0x20, 0x30);
    set_hw_reg(hw, 0x21, 0x31);
    set_hw_reg(hw, 0x02, 0x12);
    clear_log(hw);
    regcache_mark_dirty(map);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    // The patch first, then only the register unlike its default.
    EXPECT_LOG(t, hw, "A 20 5a|A 21 a5|A 02 99");
    KT_EXPECT_EQ(t, hw_reg(hw, 0x20), 0x5a);
    KT_EXPECT_EQ(t, hw_reg(hw, 0x02), 0x99);
    // A second sync with a clean cache sends nothing.
    clear_log(hw);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    EXPECT_LOG(t, hw, "");

    regmap_exit(map);
    set_hw_reg(hw, 0x20, 0x30);
    set_hw_reg(hw, 0x21, 0x31);
    set_hw_reg(hw, 0x02, 0x12);
    put_hw(t);
}

void cache_only_holds_writes(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    struct regmap_config c = config("only", REGCACHE_RBTREE);
    struct regmap *map = regmap_init(hw->dev, hw->bus, hw, &c);
    if (IS_ERR(map)) {
        ktest_fail(t, __FILE__, __LINE__, "regmap_init: %ld", PTR_ERR(map));
        put_hw(t);
        return;
    }
    debugfs_view dbg;
    char buf[256];
    clear_log(hw);
    regcache_cache_only(map, true);
    KT_EXPECT_EQ(t, regmap_write(map, 0x01, 0x77), 0);
    unsigned int v = 0;
    KT_EXPECT_EQ(t, regmap_read(map, 0x01, &v), 0);
    KT_EXPECT_EQ(t, v, 0x77);
    KT_EXPECT_EQ(t, regmap_read(map, 0x10, &v), -EBUSY);
    EXPECT_LOG(t, hw, "");
    KT_EXPECT_EQ(t, hw_reg(hw, 0x01), 0x11);
    KT_EXPECT_EQ(t, dbg.read("regmap-test-only", "cache_only", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "Y\n");
    KT_EXPECT_EQ(t, dbg.read("regmap-test-only", "cache_dirty", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "Y\n");
    // The defaults and the held write, in one block.
    KT_EXPECT(t, dbg.read("regmap-test-only", "rbtree", buf, sizeof(buf)) > 0);
    KT_EXPECT_STREQ(t, buf, "0-3 (4)\n1 nodes, 4 registers, average 4 registers, used 44 bytes\n");

    regcache_cache_only(map, false);
    KT_EXPECT_EQ(t, regcache_sync(map), 0);
    EXPECT_LOG(t, hw, "A 01 77");
    KT_EXPECT_EQ(t, hw_reg(hw, 0x01), 0x77);
    KT_EXPECT_EQ(t, dbg.read("regmap-test-only", "cache_dirty", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "N\n");

    regmap_exit(map);
    // The directory went with the map.
    KT_EXPECT_EQ(t, dbg.read("regmap-test-only", "cache_only", buf, sizeof(buf)), -ENOENT);
    set_hw_reg(hw, 0x01, 0x11);
    put_hw(t);
}

void debugfs_files_exact(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    debugfs_view dbg;
    static char buf[1024];
    const char *dir = "regmap-test-cached";

    // A device without a driver names none.
    KT_EXPECT_EQ(t, dbg.read(dir, "name", buf, sizeof(buf)), 1);
    KT_EXPECT_STREQ(t, buf, "\n");
    // Register 0x0c is precious: it splits the printable blocks.
    KT_EXPECT_EQ(t, dbg.read(dir, "range", buf, sizeof(buf)), 9);
    KT_EXPECT_STREQ(t, buf, "0-b\nd-3f\n");

    // 63 printable registers, 7 bytes a line.
    KT_EXPECT_EQ(t, dbg.read(dir, "registers", buf, sizeof(buf)), 63 * 7);
    KT_EXPECT(t, strncmp(buf, "00: 10\n01: 11\n02: 12\n03: 13\n04: 14\n", 35) == 0);
    KT_EXPECT(t, strncmp(buf + 11 * 7, "0b: 1b\n0d: 1d\n", 14) == 0);
    KT_EXPECT(t, strncmp(buf + 62 * 7, "3f: 4f\n", 7) == 0);
    KT_EXPECT(t, strstr(buf, "0c: ") == nullptr);

    // Every register listed, reg_len + 10 bytes a line.
    KT_EXPECT_EQ(t, dbg.read(dir, "access", buf, sizeof(buf)), 64 * 12);
    KT_EXPECT(t, strncmp(buf, "00: y y n n\n", 12) == 0);
    KT_EXPECT(t, strncmp(buf + 0x0c * 12, "0c: y y n y\n", 12) == 0);
    KT_EXPECT(t, strncmp(buf + 0x3f * 12, "3f: y y y n\n", 12) == 0);

    // A reader offering far more room than the text gets the text, not
    // -ENOMEM (the file builds at most a chunk per read).
    for (const char *file : {"registers", "access", "range"}) {
        struct file *f = dbg.open(dir, file);
        KT_EXPECT(t, !IS_ERR_OR_NULL(f));
        if (IS_ERR_OR_NULL(f))
            continue;
        kernel_ds_scope ds;
        loff_t pos = 0;
        ssize_t n = vfs_read(f, buf, 64u << 20, &pos);
        if (n <= 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: a 64 MiB read gave %ld", file, (long)n);
        fput(f);
    }

    KT_EXPECT_EQ(t, dbg.read(dir, "cache_only", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "N\n");
    KT_EXPECT_EQ(t, dbg.read(dir, "cache_bypass", buf, sizeof(buf)), 2);
    KT_EXPECT_STREQ(t, buf, "N\n");
    put_hw(t);
    // Unloaded: the driver's map and its directory are gone.
    KT_EXPECT_EQ(t, dbg.read(dir, "range", buf, sizeof(buf)), -ENOENT);
}

void devm_map_goes_with_its_device(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    struct device *dev = root_device_register("regmap-devm");
    if (IS_ERR(dev)) {
        ktest_fail(t, __FILE__, __LINE__, "root_device_register: %ld", PTR_ERR(dev));
        put_hw(t);
        return;
    }
    struct regmap_config c = config(nullptr, REGCACHE_NONE);
    c.fast_io = true;
    struct regmap *map = devm_regmap_init(dev, hw->bus, hw, &c);
    KT_EXPECT(t, !IS_ERR(map));
    if (!IS_ERR(map)) {
        KT_EXPECT(t, dev_get_regmap(dev, nullptr) == map);
        struct regmap_field *f = devm_regmap_field_alloc(dev, map, REG_FIELD(0x05, 4, 7));
        KT_EXPECT(t, !IS_ERR(f));
        if (!IS_ERR(f)) {
            clear_log(hw);
            KT_EXPECT_EQ(t, regmap_field_write(f, 0x9), 0);
            // 0x05 held 0x15.
            EXPECT_LOG(t, hw, "R 05 #1|W 05 95");
            unsigned int v = 0;
            KT_EXPECT_EQ(t, regmap_field_read(f, &v), 0);
            KT_EXPECT_EQ(t, v, 0x9);
        }
        debugfs_view dbg;
        char buf[64];
        // Without a name the directory is the device's.
        KT_EXPECT_EQ(t, dbg.read("regmap-devm", "range", buf, sizeof(buf)), 5);
        KT_EXPECT_STREQ(t, buf, "0-3f\n");
        root_device_unregister(dev);
        KT_EXPECT_EQ(t, dbg.read("regmap-devm", "range", buf, sizeof(buf)), -ENOENT);
    } else {
        root_device_unregister(dev);
    }
    set_hw_reg(hw, 0x05, 0x15);
    put_hw(t);
}

// ---- Maps made before debugfs's "regmap" root exists (level 1, with the
// boot word "regmap_early_maps"): two kept, which get their directories
// when the root is made at level 2, and one exited at once, whose queued
// entry must be gone by then (else the root's creation would reach a
// freed map).

u8 early_regs[8] = {0x60, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67};

int early_read(void *ctx, unsigned int reg, unsigned int *val)
{
    *val = ((u8 *)ctx)[reg];
    return 0;
}

int early_write(void *ctx, unsigned int reg, unsigned int val)
{
    ((u8 *)ctx)[reg] = (u8)val;
    return 0;
}

struct device *early_dev;
struct regmap *early_kept;
struct regmap *early_again;
bool early_gone_made;

struct regmap_config early_config(const char *name)
{
    struct regmap_config c{};
    c.name = name;
    c.reg_bits = 8;
    c.val_bits = 8;
    c.max_register = 7;
    c.reg_read = early_read;
    c.reg_write = early_write;
    return c;
}

int regmap_early_maps()
{
    if (!ktest_cmdline_has("regmap_early_maps"))
        return 0;
    early_dev = root_device_register("regmap-early");
    if (IS_ERR(early_dev)) {
        early_dev = nullptr;
        return 0;
    }
    struct regmap_config kept = early_config("kept");
    struct regmap *map = regmap_init(early_dev, nullptr, early_regs, &kept);
    early_kept = IS_ERR(map) ? nullptr : map;
    struct regmap_config gone = early_config("gone");
    map = regmap_init(early_dev, nullptr, early_regs, &gone);
    if (!IS_ERR(map)) {
        early_gone_made = true;
        regmap_exit(map);
    }
    // Most likely in the very record just freed: an entry left behind for
    // "gone" would then make a directory of that name from this live map.
    struct regmap_config again = early_config("again");
    map = regmap_init(early_dev, nullptr, early_regs, &again);
    early_again = IS_ERR(map) ? nullptr : map;
    return 0;
}

void early_maps_get_their_directory(ktest *t)
{
    if (!ktest_cmdline_has("regmap_early_maps")) {
        ktest_fail(t, __FILE__, __LINE__, "this boot lacks the word regmap_early_maps");
        return;
    }
    KT_EXPECT(t, early_kept != nullptr);
    KT_EXPECT(t, early_again != nullptr);
    KT_EXPECT(t, early_gone_made);
    debugfs_view dbg;
    static char buf[256];
    KT_EXPECT_EQ(t, dbg.read("regmap-early-kept", "registers", buf, sizeof(buf)), 8 * 6);
    KT_EXPECT(t, strncmp(buf, "0: 60\n1: 61\n", 12) == 0);
    KT_EXPECT_EQ(t, dbg.read("regmap-early-again", "registers", buf, sizeof(buf)), 8 * 6);
    KT_EXPECT_EQ(t, dbg.read("regmap-early-gone", "registers", buf, sizeof(buf)), -ENOENT);
    if (early_kept) {
        regmap_exit(early_kept);
        early_kept = nullptr;
    }
    if (early_again) {
        regmap_exit(early_again);
        early_again = nullptr;
    }
    KT_EXPECT_EQ(t, dbg.read("regmap-early-kept", "registers", buf, sizeof(buf)), -ENOENT);
    if (early_dev) {
        root_device_unregister(early_dev);
        early_dev = nullptr;
    }
}

// ---- A driver's managed map: its "name" file names the driver, and
// unbinding the driver takes the map and its directory away.

struct regmap_test_hw *bound_hw;
struct regmap *bound_map;

int bound_probe(struct platform_device *pdev)
{
    struct regmap_config c = config(nullptr, REGCACHE_FLAT);
    bound_map = devm_regmap_init(&pdev->dev, bound_hw->bus, bound_hw, &c);
    return IS_ERR(bound_map) ? (int)PTR_ERR(bound_map) : 0;
}

constexpr struct platform_driver make_bound_driver()
{
    struct platform_driver d{};
    d.probe = bound_probe;
    d.driver.name = "regmap-bound";
    return d;
}

constinit struct platform_driver bound_driver = make_bound_driver();

void driver_map_names_its_driver(ktest *t)
{
    bound_hw = get_hw(t);
    if (!bound_hw)
        return;
    bound_map = nullptr;
    struct platform_device *pdev = platform_device_register_simple("regmap-bound", -1, nullptr, 0);
    if (IS_ERR(pdev)) {
        ktest_fail(t, __FILE__, __LINE__, "platform_device_register_simple: %ld", PTR_ERR(pdev));
        put_hw(t);
        return;
    }
    KT_EXPECT_EQ(t, platform_driver_register(&bound_driver), 0);
    KT_EXPECT(t, bound_map && !IS_ERR(bound_map));
    KT_EXPECT(t, dev_get_regmap(&pdev->dev, nullptr) == bound_map);
    debugfs_view dbg;
    char buf[64];
    KT_EXPECT_EQ(t, dbg.read("regmap-bound", "name", buf, sizeof(buf)), 13);
    KT_EXPECT_STREQ(t, buf, "regmap-bound\n");
    KT_EXPECT_EQ(t, dbg.read("regmap-bound", "cache_only", buf, sizeof(buf)), 2);
    platform_driver_unregister(&bound_driver);
    KT_EXPECT_EQ(t, dbg.read("regmap-bound", "name", buf, sizeof(buf)), -ENOENT);
    KT_EXPECT(t, dev_get_regmap(&pdev->dev, nullptr) == nullptr);
    platform_device_unregister(pdev);
    put_hw(t);
}

// A paged range shows as a file of its own, each line the register's
// offset from the range's start, read page by page through the window.
void paged_range_file(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    static const struct regmap_range_cfg range = {
        .name = "bank",
        .range_min = 0x40,
        .range_max = 0x7f,
        .selector_reg = 0x3e,
        .selector_mask = 0x07,
        .selector_shift = 0,
        .window_start = 0x30,
        .window_len = 8,
    };
    struct regmap_config c = config("paged", REGCACHE_NONE);
    c.max_register = 0x7f;
    c.ranges = &range;
    c.num_ranges = 1;
    struct regmap *map = regmap_init(hw->dev, hw->bus, hw, &c);
    if (IS_ERR(map)) {
        ktest_fail(t, __FILE__, __LINE__, "regmap_init: %ld", PTR_ERR(map));
        put_hw(t);
        return;
    }
    debugfs_view dbg;
    static char buf[1024];
    // The window's eight registers hold 0x40-0x47 on every page here.
    KT_EXPECT_EQ(t, dbg.read("regmap-test-paged", "bank", buf, sizeof(buf)), 64 * 7);
    KT_EXPECT(t, strncmp(buf, "00: 40\n01: 41\n", 14) == 0);
    KT_EXPECT(t, strncmp(buf + 9 * 7, "09: 41\n", 7) == 0);
    KT_EXPECT(t, strncmp(buf + 63 * 7, "3f: 47\n", 7) == 0);
    // The last page read was 7.
    KT_EXPECT_EQ(t, hw_reg(hw, 0x3e), 0x4f);
    clear_log(hw);
    unsigned int v = 0;
    KT_EXPECT_EQ(t, regmap_write(map, 0x52, 0xaa), 0);
    KT_EXPECT_EQ(t, regmap_read(map, 0x52, &v), 0);
    KT_EXPECT_EQ(t, v, 0xaa);
    // Page 2 selected once; the selector is read before each access.
    EXPECT_LOG(t, hw, "R 3e #1|W 3e 4a|W 32 aa|R 3e #1|R 32 #1");
    regmap_exit(map);
    put_hw(t);
}

// Four writers, each setting and clearing its own bit of one register with
// update-bits: the map's lock keeps each read-modify-write whole, so no
// writer ever sees its bit lost or left set by another's stale write.  A
// mutex map straight to the bus, and a spinlocked one with a cache.
struct bit_writer {
    struct regmap *map;
    unsigned int bit;
    int lost;
    int err;
    struct completion done;
};

constexpr unsigned int SHARED_REG = 0x38;
constexpr int ROUNDS = 300;

int bit_writer_fn(void *arg)
{
    struct bit_writer *w = (struct bit_writer *)arg;
    for (int i = 0; i < ROUNDS && !w->err; i++) {
        unsigned int v = 0;
        w->err = regmap_update_bits(w->map, SHARED_REG, w->bit, w->bit);
        if (!w->err)
            w->err = regmap_read(w->map, SHARED_REG, &v);
        if (!(v & w->bit))
            w->lost++;
        if (!w->err)
            w->err = regmap_update_bits(w->map, SHARED_REG, w->bit, 0);
        if (!w->err)
            w->err = regmap_read(w->map, SHARED_REG, &v);
        if (v & w->bit)
            w->lost++;
    }
    complete(&w->done);
    return 0;
}

void concurrent_updates_stay_whole(ktest *t)
{
    struct regmap_test_hw *hw = get_hw(t);
    if (!hw)
        return;
    for (bool fast : {false, true}) {
        set_hw_reg(hw, SHARED_REG, 0);
        // The spinlocked map keeps a cache: its blocks are allocated
        // under the lock.
        struct regmap_config c = config(fast ? "spin" : "mutex", fast ? REGCACHE_RBTREE : REGCACHE_NONE);
        c.fast_io = fast;
        struct regmap *map = regmap_init(hw->dev, hw->bus, hw, &c);
        if (IS_ERR(map)) {
            ktest_fail(t, __FILE__, __LINE__, "regmap_init: %ld", PTR_ERR(map));
            break;
        }
        static struct bit_writer w[4];
        unsigned int started = 0;
        for (unsigned int i = 0; i < 4; i++) {
            w[i].map = map;
            w[i].bit = 1u << i;
            w[i].lost = 0;
            w[i].err = 0;
            init_completion(&w[i].done);
            struct task_struct *k = kthread_create(bit_writer_fn, &w[i], "regmap-w%u", i);
            if (IS_ERR(k)) {
                ktest_fail(t, __FILE__, __LINE__, "kthread_create: %ld", PTR_ERR(k));
                break;
            }
            kthread_bind(k, i % num_online_cpus());
            wake_up_process(k);
            started++;
        }
        for (unsigned int i = 0; i < started; i++) {
            wait_for_completion(&w[i].done);
            KT_EXPECT_EQ(t, w[i].err, 0);
            KT_EXPECT_EQ(t, w[i].lost, 0);
        }
        KT_EXPECT_EQ(t, hw_reg(hw, SHARED_REG), 0);
        regmap_exit(map);
    }
    set_hw_reg(hw, SHARED_REG, 0x10 + SHARED_REG);
    put_hw(t);
}

} // namespace

KTEST_SUITE(plat_regmap, KTEST_CASE(async_error_reaches_complete), KTEST_CASE(patch_reapplied_on_sync),
            KTEST_CASE(cache_only_holds_writes), KTEST_CASE(debugfs_files_exact),
            KTEST_CASE(devm_map_goes_with_its_device), KTEST_CASE(concurrent_updates_stay_whole),
            KTEST_CASE(paged_range_file), KTEST_CASE(early_maps_get_their_directory),
            KTEST_CASE(driver_map_names_its_driver));

core_initcall(regmap_early_maps);
