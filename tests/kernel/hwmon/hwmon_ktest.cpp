// The hardware-monitoring class in the kernel: which chip names it
// refuses, the "name" file only for named chips, the lowest free number
// reused, an unregistration of a device it never numbered left alone,
// the managed form and its release by hand; and the board quirk that opens the sensor chip's
// wide port, over a function whose configuration space the test makes
// up (a bus with its own pci_ops), so no QEMU device is needed.
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hwmon.h>
#include <tovix/kernfs.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "../../../drivers/hwmon/hwmon_internal.h"
#include "../capture.h"

namespace {

bool has_file(struct device *dev, const char *name)
{
    struct kernfs_node *kn = kernfs_find_and_get(dev->kobj.sd, name);
    if (!kn)
        return false;
    kernfs_put(kn);
    return true;
}

void unregister_if_ok(struct device *d)
{
    if (!IS_ERR_OR_NULL(d))
        hwmon_device_unregister(d);
}

void refused_names(ktest *t)
{
    struct row {
        const char *name;
        long want; // 0: accepted
    };
    constexpr row rows[] = {
        {"lm75", 0}, {"w83627hf", 0}, {"CHIP0", 0}, {"", -EINVAL},        {"lm-75", -EINVAL},
        {"lm*", -EINVAL}, {"lm 75", -EINVAL}, {"lm\t75", -EINVAL}, {"lm75\n", -EINVAL}, {"-", -EINVAL},
    };
    for (const row &r : rows) {
        struct device *d = hwmon_device_register_with_groups(nullptr, r.name, nullptr, nullptr);
        long got = IS_ERR(d) ? PTR_ERR(d) : 0;
        if (got != r.want)
            ktest_fail(t, __FILE__, __LINE__, "name \"%s\": %ld, want %ld", r.name, got, r.want);
        unregister_if_ok(d);
    }
}

void name_file_only_for_named_chips(ktest *t)
{
    struct device *named = hwmon_device_register_with_groups(nullptr, "lm75", nullptr, nullptr);
    struct device *bare = hwmon_device_register(nullptr);
    KT_EXPECT(t, !IS_ERR(named) && !IS_ERR(bare));
    if (!IS_ERR(named) && !IS_ERR(bare)) {
        KT_EXPECT(t, has_file(named, "name"));
        KT_EXPECT(t, !has_file(bare, "name"));
        KT_EXPECT(t, strncmp(dev_name(named), "hwmon", 5) == 0);
    }
    unregister_if_ok(named);
    unregister_if_ok(bare);
}

void lowest_free_number_reused(ktest *t)
{
    struct device *a = hwmon_device_register(nullptr);
    struct device *b = hwmon_device_register(nullptr);
    KT_EXPECT(t, !IS_ERR(a) && !IS_ERR(b));
    if (IS_ERR(a) || IS_ERR(b)) {
        unregister_if_ok(a);
        unregister_if_ok(b);
        return;
    }
    char a_name[16];
    strlcpy(a_name, dev_name(a), sizeof a_name);
    KT_EXPECT(t, strcmp(a_name, dev_name(b)) != 0);
    hwmon_device_unregister(a);
    struct device *c = hwmon_device_register(nullptr);
    KT_EXPECT(t, !IS_ERR(c));
    if (!IS_ERR(c))
        KT_EXPECT_STREQ(t, dev_name(c), a_name);
    unregister_if_ok(c);
    hwmon_device_unregister(b);
}

void free_device(struct device *dev) { kfree(dev); }

// A device whose name does not parse as one of the class's numbers is
// not the class's to remove: it stays registered and its number in use.
void unregister_of_a_stranger_changes_nothing(ktest *t)
{
    struct device *parent = root_device_register("hwmon_ktest");
    KT_EXPECT(t, !IS_ERR(parent));
    if (IS_ERR(parent))
        return;
    struct device *stranger = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    KT_EXPECT(t, stranger != nullptr);
    if (!stranger) {
        root_device_unregister(parent);
        return;
    }
    device_initialize(stranger);
    stranger->parent = parent;
    stranger->release = free_device;
    int err = dev_set_name(stranger, "sensor");
    if (!err)
        err = device_add(stranger);
    KT_EXPECT_EQ(t, err, 0);
    if (!err) {
        hwmon_device_unregister(stranger);
        KT_EXPECT(t, device_is_registered(stranger));
        device_del(stranger);
    }
    put_device(stranger);
    root_device_unregister(parent);
}

void managed_registration(ktest *t)
{
    struct device *none = devm_hwmon_device_register_with_groups(nullptr, "lm75", nullptr, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(none), (long)-EINVAL);

    struct device *parent = root_device_register("hwmon_ktest");
    KT_EXPECT(t, !IS_ERR(parent));
    if (IS_ERR(parent))
        return;
    struct device *bad = devm_hwmon_device_register_with_groups(parent, "a-b", nullptr, nullptr);
    KT_EXPECT_EQ(t, PTR_ERR(bad), (long)-EINVAL);
    struct device *hw = devm_hwmon_device_register_with_groups(parent, "lm75", &t, nullptr);
    KT_EXPECT(t, !IS_ERR(hw));
    if (!IS_ERR(hw)) {
        KT_EXPECT(t, hw->parent == parent);
        KT_EXPECT(t, dev_get_drvdata(hw) == &t);
        char name[16];
        strlcpy(name, dev_name(hw), sizeof name);
        // Releasing the parent's resources takes the class device away
        // and gives its number back.
        KT_EXPECT_EQ(t, devres_release_all(parent), 1);
        struct device *again = hwmon_device_register(nullptr);
        KT_EXPECT(t, !IS_ERR(again));
        if (!IS_ERR(again))
            KT_EXPECT_STREQ(t, dev_name(again), name);
        unregister_if_ok(again);
    }
    // Unregistered by hand, through the class device: the registration
    // leaves the parent's resources with it, and the number is free.
    hw = devm_hwmon_device_register_with_groups(parent, "lm75", nullptr, nullptr);
    KT_EXPECT(t, !IS_ERR(hw));
    if (!IS_ERR(hw)) {
        char name[16];
        strlcpy(name, dev_name(hw), sizeof name);
        devm_hwmon_device_unregister(hw);
        KT_EXPECT_EQ(t, devres_release_all(parent), 0);
        struct device *again = hwmon_device_register(nullptr);
        KT_EXPECT(t, !IS_ERR(again));
        if (!IS_ERR(again))
            KT_EXPECT_STREQ(t, dev_name(again), name);
        unregister_if_ok(again);
    }
    root_device_unregister(parent);
}

// ---- the wide-port quirk over a made-up SMBus function

struct fake_fn {
    u8 cfg[256];
    int reads, writes;
};

fake_fn *fake;

int fake_read(struct pci_bus *, unsigned int devfn, int where, int size, u32 *val)
{
    if (devfn != 0 || where < 0 || where + size > 256) {
        *val = ~0u;
        return PCIBIOS_DEVICE_NOT_FOUND;
    }
    fake->reads++;
    u32 v = 0;
    for (int i = 0; i < size; i++)
        v |= (u32)fake->cfg[where + i] << (8 * i);
    *val = v;
    return 0;
}

int fake_write(struct pci_bus *, unsigned int devfn, int where, int size, u32 val)
{
    if (devfn != 0 || where < 0 || where + size > 256)
        return PCIBIOS_DEVICE_NOT_FOUND;
    fake->writes++;
    for (int i = 0; i < size; i++)
        fake->cfg[where + i] = val >> (8 * i);
    return 0;
}

struct pci_ops fake_ops = {fake_read, fake_write};

struct rig {
    struct pci_host_bridge host;
    struct pci_bus bus;
    struct pci_dev dev;
    fake_fn fn;
};

void smbus_wide_port(ktest *t)
{
    struct row {
        const char *what;
        u16 sub_vendor, sub_device;
        u8 enables;   // byte 0x48 before
        u16 port;     // word 0x64 before
        bool opens;   // the line is logged and both registers written
    };
    constexpr row rows[] = {
        {"closed on the board", 0x1462, 0x0031, 0x11, 0x0000, true},
        {"port already set", 0x1462, 0x0031, 0x11, 0x0290, false},
        {"enable bit already set", 0x1462, 0x0031, 0x04, 0x0000, false},
        {"another board", 0x1462, 0x0032, 0x00, 0x0000, false},
        {"another vendor's board", 0x1043, 0x0031, 0x00, 0x0000, false},
    };
    rig *r = static_cast<rig *>(kzalloc(sizeof(rig), GFP_KERNEL_CTX));
    KT_EXPECT(t, r != nullptr);
    if (!r)
        return;
    INIT_LIST_HEAD(&r->bus.devices);
    INIT_LIST_HEAD(&r->bus.children);
    r->bus.ops = &fake_ops;
    INIT_LIST_HEAD(&r->host.windows);
    r->host.bus = &r->bus;
    r->bus.bridge = &r->host.dev;
    r->dev.bus = &r->bus;
    r->dev.devfn = 0;
    r->dev.vendor = 0x1002;
    r->dev.device = 0x436C;
    r->dev.dev.init_name = "fake-smbus";
    fake = &r->fn;
    for (const row &w : rows) {
        memset(&r->fn, 0, sizeof r->fn);
        r->fn.cfg[0x48] = w.enables;
        r->fn.cfg[0x64] = w.port & 0xff;
        r->fn.cfg[0x65] = w.port >> 8;
        r->dev.subsystem_vendor = w.sub_vendor;
        r->dev.subsystem_device = w.sub_device;
        ktest_util::capture cap;
        hwmon_open_wide_port(&r->dev);
        bool logged = strstr(cap.finish(), "Opening wide generic port at 0x295") != nullptr;
        u16 port = (u16)(r->fn.cfg[0x64] | r->fn.cfg[0x65] << 8);
        bool opened = port == 0x295 && r->fn.cfg[0x48] == (w.enables | 0x04);
        bool untouched = port == w.port && r->fn.cfg[0x48] == w.enables && r->fn.writes == 0;
        if (logged != w.opens || (w.opens ? !opened : !untouched))
            ktest_fail(t, __FILE__, __LINE__, "%s: logged %d, port %#x, enables %#x, %d writes", w.what, logged,
                       port, r->fn.cfg[0x48], r->fn.writes);
        // The board check comes first: another board's function is not
        // even read.
        bool same_board = w.sub_vendor == 0x1462 && w.sub_device == 0x0031;
        if (!same_board && r->fn.reads != 0)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d configuration reads", w.what, r->fn.reads);
    }
    fake = nullptr;
    kfree(r);
}

} // namespace

KTEST_SUITE(hwmon, KTEST_CASE(refused_names), KTEST_CASE(name_file_only_for_named_chips),
            KTEST_CASE(lowest_free_number_reused), KTEST_CASE(unregister_of_a_stranger_changes_nothing),
            KTEST_CASE(managed_registration), KTEST_CASE(smbus_wide_port));
