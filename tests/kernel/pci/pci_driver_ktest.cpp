// PCI drivers on QEMU's functions: a test driver that binds the edu device
// (1234:11e8) by its ID table, enables it, claims its regions, maps BAR 0
// and talks to it, and gives all of that back when unbound; the binding
// moved between two test drivers by driver_override, new_id and remove_id
// (through the sysfs files, as user space writes and reads them); a configuration
// save and restore round trip; D-state changes of a function with a PM
// capability; and a secondary bus reset of an edu behind a bridge, after
// which the saved configuration is back.
//
// Suites: "pci_driver" (an edu on the root bus), "pci_pm" (q35 with an
// e1000e), "pci_reset" (an edu alone behind a pci-bridge, another on the
// root bus).
#include <tovix/acpi.h>
#include <tovix/acpi_bus.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/io.h>
#include <tovix/kobject.h>
#include <tovix/ioport.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "../capture.h"
#include "../fs/fs_fixture.h"
#include "../fs/sysfs_mount.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234;
constexpr u16 EDU_DEVICE = 0x11e8;
constexpr unsigned int EDU_IDENT = 0x00;
constexpr unsigned int EDU_LIVENESS = 0x04;
constexpr u32 EDU_IDENT_VALUE = 0x010000ed;

// ---- sysfs as user space sees it


// ---- two test drivers

struct binding {
    struct pci_dev *dev;
    const struct pci_device_id *id;
    void __iomem *regs;
    int probes;
    int removes;
    u32 ident;
    u32 liveness;
    unsigned int irq_seen;
};

binding bind_a;
binding bind_b;

const struct pci_device_id edu_ids[] = {
    {.vendor = EDU_VENDOR, .device = EDU_DEVICE, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID, .class_ = 0,
     .class_mask = 0, .driver_data = 7},
    {},
};

// The whole life of a driver on edu: enable, regions, map, talk.
int edu_probe(binding *b, struct pci_dev *dev, const struct pci_device_id *id)
{
    b->probes++;
    b->dev = dev;
    b->id = id;
    b->irq_seen = dev->irq;
    int rc = pci_enable_device(dev);
    if (rc)
        return rc;
    rc = pci_request_regions(dev, "pcidev-test");
    if (rc) {
        pci_disable_device(dev);
        return rc;
    }
    b->regs = pci_ioremap_bar(dev, 0);
    if (!b->regs) {
        pci_release_regions(dev);
        pci_disable_device(dev);
        return -ENOMEM;
    }
    b->ident = readl(static_cast<u8 __iomem *>(b->regs) + EDU_IDENT);
    writel(0x12345678, static_cast<u8 __iomem *>(b->regs) + EDU_LIVENESS);
    b->liveness = readl(static_cast<u8 __iomem *>(b->regs) + EDU_LIVENESS);
    return 0;
}

void edu_remove(binding *b, struct pci_dev *dev)
{
    b->removes++;
    iounmap(b->regs);
    b->regs = nullptr;
    pci_release_regions(dev);
    pci_disable_device(dev);
}

int probe_a(struct pci_dev *dev, const struct pci_device_id *id) { return edu_probe(&bind_a, dev, id); }
void remove_a(struct pci_dev *dev) { edu_remove(&bind_a, dev); }
int probe_b(struct pci_dev *dev, const struct pci_device_id *id) { return edu_probe(&bind_b, dev, id); }
void remove_b(struct pci_dev *dev) { edu_remove(&bind_b, dev); }

// A driver record with only these four fields set.
constexpr struct pci_driver make_driver(const char *name, const struct pci_device_id *ids,
                                        int (*probe)(struct pci_dev *, const struct pci_device_id *),
                                        void (*remove)(struct pci_dev *))
{
    struct pci_driver d{};
    d.name = name;
    d.id_table = ids;
    d.probe = probe;
    d.remove = remove;
    return d;
}

constinit struct pci_driver drv_a = make_driver("pcidev_test_a", edu_ids, probe_a, remove_a);
// No static table: it binds only through new_id or driver_override.
constinit struct pci_driver drv_b = make_driver("pcidev_test_b", nullptr, probe_b, remove_b);

struct pci_dev *find_edu(ktest *t)
{
    struct pci_dev *dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, nullptr);
    if (!dev)
        ktest_fail(t, __FILE__, __LINE__, "no edu function found (boot with -device edu)");
    return dev;
}

// Whether somebody holds the range of a BAR in the memory tree.
bool bar_claimed(struct pci_dev *dev, int bar)
{
    struct resource *r = request_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar), "probe");
    if (!r)
        return true;
    release_mem_region(pci_resource_start(dev, bar), pci_resource_len(dev, bar));
    return false;
}

// ---- binding by ID table, and what unbinding gives back

void edu_bind_unbind(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    u8 line;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    bind_a = {};

    KT_EXPECT_EQ(t, pci_register_driver(&drv_a), 0);
    KT_EXPECT_EQ(t, bind_a.probes, 1);
    KT_EXPECT(t, bind_a.dev == dev);
    KT_EXPECT(t, dev->driver == &drv_a);
    KT_EXPECT(t, bind_a.id == &edu_ids[0]);
    KT_EXPECT_EQ(t, bind_a.ident, EDU_IDENT_VALUE);
    KT_EXPECT_EQ(t, bind_a.liveness, ~0x12345678u);
    // The driver sees the line the scan left; routing comes later.
    KT_EXPECT_EQ(t, bind_a.irq_seen, (unsigned int)line);
    KT_EXPECT(t, pci_is_enabled(dev));
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_MEMORY);
    // The regions are the driver's: nobody else gets them.
    KT_EXPECT(t, bar_claimed(dev, 0));
    KT_EXPECT(t, pci_dev_driver(dev) == &drv_a);

    pci_unregister_driver(&drv_a);
    KT_EXPECT_EQ(t, bind_a.removes, 1);
    KT_EXPECT(t, dev->driver == nullptr);
    KT_EXPECT(t, !pci_is_enabled(dev));
    KT_EXPECT(t, !bar_claimed(dev, 0));
    KT_EXPECT(t, pci_dev_driver(dev) == nullptr);
    pci_dev_put(dev);
}

// ---- moving the binding: new_id, remove_id, driver_override

void binding_moves(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt) {
        pci_dev_put(dev);
        return;
    }
    bind_a = {};
    bind_b = {};

    KT_EXPECT_EQ(t, pci_register_driver(&drv_a), 0);
    KT_EXPECT_EQ(t, pci_register_driver(&drv_b), 0);
    KT_EXPECT(t, dev->driver == &drv_a);
    KT_EXPECT_EQ(t, bind_b.probes, 0);

    // The IDs alone repeat what A's table holds; with all seven fields the
    // check is skipped, but A's table knows no driver data 9.
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_a/new_id", "1234 11e8"), -EEXIST);
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_a/new_id", "1234 11e8 ffffffff ffffffff 0 0 9"),
                 -EINVAL);
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_a/new_id", "1234"), -EINVAL);
    // B has no table: the ID is taken, but a bound device stays put.
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_b/new_id", "1234 11e8"), 9);
    KT_EXPECT(t, dev->driver == &drv_a);

    // Unbound from A (A goes away), the device finds B by the new ID.
    pci_unregister_driver(&drv_a);
    KT_EXPECT(t, dev->driver == nullptr);
    device_attach(&dev->dev);
    KT_EXPECT(t, dev->driver == &drv_b);
    KT_EXPECT_EQ(t, bind_b.probes, 1);
    KT_EXPECT(t, bind_b.id && bind_b.id->vendor == EDU_VENDOR && bind_b.id->device == EDU_DEVICE &&
                     bind_b.id->subvendor == PCI_ANY_ID && bind_b.id->class_mask == 0);
    KT_EXPECT_EQ(t, bind_b.ident, EDU_IDENT_VALUE);

    // Removing the ID leaves the binding, but a new attach finds nothing.
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_b/remove_id", "1234 11e9"), -ENODEV);
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_b/remove_id", "1234 11e8"), 9);
    KT_EXPECT_EQ(t, sys.write("bus/pci/drivers/pcidev_test_b/remove_id", "1234 11e8"), -ENODEV);
    KT_EXPECT(t, dev->driver == &drv_b);
    device_release_driver(&dev->dev);
    KT_EXPECT_EQ(t, bind_b.removes, 1);
    device_attach(&dev->dev);
    KT_EXPECT(t, dev->driver == nullptr);

    // A is back and takes the device by its table; an override naming B
    // moves it to B, which matches nothing and gets the catch-all ID.
    KT_EXPECT_EQ(t, pci_register_driver(&drv_a), 0);
    KT_EXPECT(t, dev->driver == &drv_a);
    char path[96], text[64];
    snprintf(path, sizeof(path), "bus/pci/devices/%s/driver_override", pci_name(dev));
    KT_EXPECT_EQ(t, sys.read(path, text, sizeof(text)), 7);
    KT_EXPECT_STREQ(t, text, "(null)\n");
    KT_EXPECT_EQ(t, sys.write(path, "pcidev_test_b\n"), 14);
    KT_EXPECT_EQ(t, sys.read(path, text, sizeof(text)), 14);
    KT_EXPECT_STREQ(t, text, "pcidev_test_b\n");
    // Setting the name does not move a bound device by itself.
    KT_EXPECT(t, dev->driver == &drv_a);
    device_release_driver(&dev->dev);
    device_attach(&dev->dev);
    KT_EXPECT(t, dev->driver == &drv_b);
    KT_EXPECT_EQ(t, bind_b.probes, 2);
    KT_EXPECT(t, bind_b.id && bind_b.id->vendor == PCI_ANY_ID && bind_b.id->device == PCI_ANY_ID);
    KT_EXPECT_EQ(t, bind_b.ident, EDU_IDENT_VALUE);
    // While the override stands, A's table does not count: with B gone
    // the device stays unbound.
    pci_unregister_driver(&drv_b);
    KT_EXPECT(t, dev->driver == nullptr);
    KT_EXPECT_EQ(t, bind_b.removes, 2);
    device_attach(&dev->dev);
    KT_EXPECT(t, dev->driver == nullptr);
    KT_EXPECT_EQ(t, bind_a.probes, 2);
    // A write of only a newline clears the name.
    KT_EXPECT_EQ(t, sys.write(path, "\n"), 1);
    KT_EXPECT_EQ(t, sys.read(path, text, sizeof(text)), 7);
    KT_EXPECT_STREQ(t, text, "(null)\n");
    KT_EXPECT(t, dev->driver_override == nullptr);
    device_attach(&dev->dev);
    KT_EXPECT(t, dev->driver == &drv_a);
    KT_EXPECT_EQ(t, bind_a.probes, 3);

    pci_unregister_driver(&drv_a);
    KT_EXPECT(t, dev->driver == nullptr);
    KT_EXPECT(t, !pci_is_enabled(dev));
    KT_EXPECT(t, !bar_claimed(dev, 0));
    pci_dev_put(dev);
}

// ---- configuration save and restore

// The first 64 bytes as the device answers now.
void read_header(struct pci_dev *dev, u32 out[16])
{
    for (int i = 0; i < 16; i++)
        pci_read_config_dword(dev, i * 4, &out[i]);
}

void save_restore(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    u32 before[16], now[16];
    read_header(dev, before);

    // Without a saved state, restoring writes nothing.
    dev->state_saved = false;
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x05);
    pci_restore_state(dev);
    u8 line;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    KT_EXPECT_EQ(t, line, 0x05);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, before[15] & 0xff);

    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    KT_EXPECT(t, dev->state_saved);
    KT_EXPECT_EQ(t, memcmp(dev->saved_config_space, before, sizeof(before)), 0);

    // Scribble over what the device lets us change: decoding, BAR 0 and the
    // line.
    pci_write_config_word(dev, PCI_COMMAND, 0);
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x0e);
    read_header(dev, now);
    KT_EXPECT(t, memcmp(now, before, sizeof(now)) != 0);

    pci_restore_state(dev);
    KT_EXPECT(t, !dev->state_saved);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);

    // A detached copy outlives a later save and loads back.
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    struct pci_saved_state *copy = pci_store_saved_state(dev);
    KT_EXPECT(t, copy != nullptr);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x0e);
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    KT_EXPECT_EQ(t, dev->saved_config_space[15] & 0xff, 0x0eu);
    KT_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &copy), 0);
    KT_EXPECT(t, copy == nullptr);
    KT_EXPECT(t, dev->state_saved);
    pci_restore_state(dev);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);
    // Loading nothing clears the saved state and succeeds.
    KT_EXPECT_EQ(t, pci_load_and_free_saved_state(dev, &copy), 0);
    KT_EXPECT(t, !dev->state_saved);
    pci_dev_put(dev);
}

// ---- enabling counts, managed enabling

int probe_managed(struct pci_dev *dev, const struct pci_device_id *)
{
    bind_a.probes++;
    int rc = pcim_enable_device(dev);
    if (rc)
        return rc;
    rc = pci_request_region(dev, 0, "pcidev-test");
    if (rc)
        return rc;
    // INTx off now; the release must turn it back on.
    pci_intx(dev, 0);
    return 0;
}

constinit struct pci_driver drv_managed = make_driver("pcidev_test_m", edu_ids, probe_managed, nullptr);

void enable_counts_and_managed(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    // Two enables touch the hardware once; the second disable turns the
    // device off.
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    KT_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 2);
    pci_set_master(dev);
    u16 cmd;
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_MASTER);
    pci_disable_device(dev);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_MASTER);
    pci_disable_device(dev);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, !(cmd & PCI_COMMAND_MASTER));
    KT_EXPECT(t, !dev->is_busmaster);
    KT_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
    // One disable too many is reported and leaves the count at 0, so that
    // the next enable really turns the device on.
    {
        ktest_util::capture cap;
        pci_disable_device(dev);
        KT_EXPECT(t, strstr(cap.finish(), "disabling already-disabled device") != nullptr);
    }
    KT_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    KT_EXPECT(t, pci_is_enabled(dev));
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_MEMORY);
    pci_disable_device(dev);
    KT_EXPECT_EQ(t, atomic_read(&dev->enable_cnt), 0);

    // A managed driver without a remove gets everything back on unbind.
    bind_a = {};
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, !(cmd & PCI_COMMAND_INTX_DISABLE));
    KT_EXPECT_EQ(t, pci_register_driver(&drv_managed), 0);
    KT_EXPECT(t, dev->driver == &drv_managed);
    KT_EXPECT(t, pci_is_enabled(dev) && dev->is_managed);
    KT_EXPECT(t, bar_claimed(dev, 0));
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_INTX_DISABLE);
    pci_unregister_driver(&drv_managed);
    KT_EXPECT(t, !pci_is_enabled(dev));
    KT_EXPECT(t, !bar_claimed(dev, 0));
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, !(cmd & PCI_COMMAND_INTX_DISABLE));
    dev->is_managed = 0;
    pci_dev_put(dev);
}

// ---- capabilities as QEMU lays them out

void edu_capabilities(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), 0x40);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0);
    KT_EXPECT_EQ(t, pci_find_next_capability(dev, 0x40, PCI_CAP_ID_MSI), 0);
    KT_EXPECT_EQ(t, pci_bus_find_capability(dev->bus, dev->devfn, PCI_CAP_ID_MSI), 0x40);
    KT_EXPECT_EQ(t, pci_find_ext_capability(dev, 1), 0);
    KT_EXPECT_EQ(t, pci_select_bars(dev, IORESOURCE_MEM), 1);
    pci_dev_put(dev);
}

// ---- what a module loader is told

bool env_has(const struct kobj_uevent_env *env, const char *var)
{
    for (int i = 0; i < env->envp_idx; i++)
        if (!strcmp(env->envp[i], var))
            return true;
    return false;
}

void edu_uevent(ktest *t)
{
    struct pci_dev *dev = find_edu(t);
    if (!dev)
        return;
    auto *env = static_cast<struct kobj_uevent_env *>(kzalloc(sizeof(struct kobj_uevent_env), GFP_KERNEL_CTX));
    KT_EXPECT(t, env != nullptr);
    if (env) {
        u16 sv, sd;
        u32 cls;
        pci_read_config_word(dev, PCI_SUBSYSTEM_VENDOR_ID, &sv);
        pci_read_config_word(dev, PCI_SUBSYSTEM_ID, &sd);
        pci_read_config_dword(dev, PCI_CLASS_REVISION, &cls);
        cls >>= 8;
        KT_EXPECT_EQ(t, pci_bus_type.uevent(&dev->dev, env), 0);
        char want[96];
        KT_EXPECT(t, env_has(env, "PCI_ID=1234:11E8"));
        snprintf(want, sizeof(want), "PCI_SUBSYS_ID=%04X:%04X", sv, sd);
        KT_EXPECT(t, env_has(env, want));
        snprintf(want, sizeof(want), "PCI_CLASS=%04X", cls);
        KT_EXPECT(t, env_has(env, want));
        snprintf(want, sizeof(want), "PCI_SLOT_NAME=%s", pci_name(dev));
        KT_EXPECT(t, env_has(env, want));
        snprintf(want, sizeof(want), "MODALIAS=pci:v00001234d000011E8sv%08Xsd%08Xbc%02Xsc%02Xi%02x", sv, sd,
                 cls >> 16, (cls >> 8) & 0xff, cls & 0xff);
        KT_EXPECT(t, env_has(env, want));
        KT_EXPECT_EQ(t, pci_bus_type.uevent(nullptr, env), -ENODEV);
        kfree(env);
    }
    pci_dev_put(dev);
}

KTEST_SUITE(pci_driver, KTEST_CASE(edu_bind_unbind), KTEST_CASE(binding_moves), KTEST_CASE(save_restore),
            KTEST_CASE(enable_counts_and_managed), KTEST_CASE(edu_capabilities), KTEST_CASE(edu_uevent));

// ---- D-states (q35 with an e1000e)

constexpr u16 E1000E_VENDOR = 0x8086;
constexpr u16 E1000E_DEVICE = 0x10d3;

u16 pmcsr(struct pci_dev *dev)
{
    u16 v;
    pci_read_config_word(dev, dev->pm_cap + PCI_PM_CTRL, &v);
    return v;
}

void d_states(ktest *t)
{
    struct pci_dev *dev = pci_get_device(E1000E_VENDOR, E1000E_DEVICE, nullptr);
    if (!dev) {
        ktest_fail(t, __FILE__, __LINE__, "no e1000e found (boot q35 with -device e1000e)");
        return;
    }
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_PM), 0xc8);
    KT_EXPECT_EQ(t, dev->pm_cap, 0xc8);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_EXP), 0xe0);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSI), 0xd0);
    KT_EXPECT_EQ(t, pci_find_capability(dev, PCI_CAP_ID_MSIX), 0xa0);

    u32 bar0_before;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0_before);
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);

    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D3hot), 0);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D3hot);
    KT_EXPECT_EQ(t, pmcsr(dev) & PCI_PM_CTRL_STATE_MASK, 3);
    // Deeper to shallower only through D0.
    if (dev->d1_support)
        KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), -EINVAL);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D3hot);

    KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D0), 0);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    KT_EXPECT_EQ(t, pmcsr(dev) & PCI_PM_CTRL_STATE_MASK, 0);
    // Whatever D3hot did to the BAR, the address is the assigned one.
    u32 bar0_after;
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0_after);
    KT_EXPECT_EQ(t, bar0_after, bar0_before);

    // States the function does not offer are refused.
    if (!dev->d2_support)
        KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D2), -EIO);
    if (!dev->d1_support)
        KT_EXPECT_EQ(t, pci_set_power_state(dev, PCI_D1), -EIO);
    KT_EXPECT_EQ(t, dev->current_state, PCI_D0);
    // With no way to wake, sleep means D3hot.
    KT_EXPECT_EQ(t, pci_target_state(dev), PCI_D3hot);
    // A suspend's state is the firmware's choice when the function has an
    // ACPI companion (QEMU's q35 describes every root-bus slot): nothing
    // asks for wake-up, so D3cold; where D3cold is ruled out, never it (the
    // deepest state the firmware offers, D0 when it offers none).  Without
    // ACPI it is D3hot.
    const pm_message_t suspend{PM_EVENT_SUSPEND};
    bool companion = ACPI_HANDLE(&dev->dev) != nullptr;
    KT_EXPECT_EQ(t, companion, !acpi_disabled);
    KT_EXPECT_EQ(t, pci_choose_state(dev, suspend), companion ? PCI_D3cold : PCI_D3hot);
    bool no_d3cold = dev->no_d3cold;
    dev->no_d3cold = 1;
    pci_power_t limited = pci_choose_state(dev, suspend);
    KT_EXPECT(t, limited >= PCI_D0 && limited <= PCI_D3hot);
    if (!companion)
        KT_EXPECT_EQ(t, limited, PCI_D3hot);
    dev->no_d3cold = no_d3cold;

    pci_disable_device(dev);
    pci_dev_put(dev);
}

KTEST_SUITE(pci_pm, KTEST_CASE(d_states));

// ---- resets (an edu behind a pci-bridge, another on the root bus)

// The edu whose bus is (or is not) a root bus.
struct pci_dev *find_edu_where(bool behind_bridge)
{
    struct pci_dev *dev = nullptr;
    while ((dev = pci_get_device(EDU_VENDOR, EDU_DEVICE, dev)) != nullptr)
        if (pci_is_root_bus(dev->bus) != behind_bridge)
            return dev;
    return nullptr;
}

void reset_behind_bridge(ktest *t)
{
    struct pci_dev *root_edu = find_edu_where(false);
    struct pci_dev *dev = find_edu_where(true);
    KT_EXPECT(t, root_edu != nullptr && dev != nullptr);
    if (!root_edu || !dev) {
        pci_dev_put(root_edu);
        pci_dev_put(dev);
        return;
    }
    // On the root bus edu has no method: no FLR, no PM, no bridge above.
    KT_EXPECT_EQ(t, pci_probe_reset_function(root_edu), -ENOTTY);
    KT_EXPECT_EQ(t, pci_probe_reset_function(dev), 0);
    KT_EXPECT_EQ(t, pci_probe_reset_bus(dev->bus), 0);
    KT_EXPECT_EQ(t, pci_probe_reset_bus(root_edu->bus), -ENOTTY);

    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    pci_set_master(dev);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0x0b);
    u32 before[16], now[16];
    read_header(dev, before);
    KT_EXPECT(t, before[1] & PCI_COMMAND_MEMORY);

    // The bare reset shows it happened: decoding off, BAR 0 cleared.
    KT_EXPECT_EQ(t, pci_save_state(dev), 0);
    KT_EXPECT_EQ(t, __pci_reset_function(dev), 0);
    read_header(dev, now);
    KT_EXPECT_EQ(t, now[1] & (PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER), 0u);
    KT_EXPECT_EQ(t, now[4] & PCI_BASE_ADDRESS_MEM_MASK, 0u);
    pci_restore_state(dev);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);

    // The full reset saves and restores around itself.
    KT_EXPECT_EQ(t, pci_reset_function(dev), 0);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);
    // The device answers at its address again.
    void __iomem *regs = pci_ioremap_bar(dev, 0);
    KT_EXPECT(t, regs != nullptr);
    if (regs) {
        KT_EXPECT_EQ(t, readl(regs), EDU_IDENT_VALUE);
        iounmap(regs);
    }

    // The same through the bus: every function below comes back.
    KT_EXPECT_EQ(t, pci_reset_bus(dev->bus), 0);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);

    // A held device lock makes the try form give up, with the device
    // restored all the same.
    device_lock(&dev->dev);
    KT_EXPECT_EQ(t, pci_try_reset_function(dev), -EAGAIN);
    device_unlock(&dev->dev);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);
    device_lock(&dev->dev);
    KT_EXPECT_EQ(t, pci_try_reset_bus(dev->bus), -EAGAIN);
    device_unlock(&dev->dev);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);

    pci_disable_device(dev);
    pci_dev_put(dev);
    pci_dev_put(root_edu);
}

KTEST_SUITE(pci_reset, KTEST_CASE(reset_behind_bridge));

// ---- sleep phases around a driver

struct sleep_log {
    int suspends, suspend_noirqs, resume_noirqs, resumes, legacy_suspends, legacy_resumes;
} slog;

int pm_suspend_cb(struct device *) { slog.suspends++; return 0; }
int pm_suspend_noirq_cb(struct device *) { slog.suspend_noirqs++; return 0; }
int pm_resume_noirq_cb(struct device *) { slog.resume_noirqs++; return 0; }
int pm_resume_cb(struct device *) { slog.resumes++; return 0; }

constexpr struct dev_pm_ops sleep_pm_ops = [] {
    struct dev_pm_ops o{};
    o.suspend = pm_suspend_cb;
    o.suspend_noirq = pm_suspend_noirq_cb;
    o.resume_noirq = pm_resume_noirq_cb;
    o.resume = pm_resume_cb;
    return o;
}();

int probe_plain(struct pci_dev *dev, const struct pci_device_id *)
{
    int rc = pci_enable_device(dev);
    if (!rc)
        pci_set_master(dev);
    return rc;
}
void remove_plain(struct pci_dev *dev) { pci_disable_device(dev); }
int legacy_suspend(struct pci_dev *, pm_message_t state)
{
    slog.legacy_suspends += state.event == PM_EVENT_SUSPEND;
    return 0;
}
int legacy_resume(struct pci_dev *)
{
    slog.legacy_resumes++;
    return 0;
}

constinit struct pci_driver drv_sleep = [] {
    struct pci_driver d = make_driver("pcidev_test_s", edu_ids, probe_plain, remove_plain);
    d.driver.pm = &sleep_pm_ops;
    return d;
}();
constinit struct pci_driver drv_legacy = [] {
    struct pci_driver d = make_driver("pcidev_test_l", edu_ids, probe_plain, remove_plain);
    d.suspend = legacy_suspend;
    d.resume = legacy_resume;
    return d;
}();

// One suspend-to-RAM round through the bus's phases.
int sleep_round(struct pci_dev *dev, void (*between)(struct pci_dev *))
{
    const struct dev_pm_ops *pm = pci_bus_type.pm;
    int rc = pm->prepare(&dev->dev);
    rc = rc ?: pm->suspend(&dev->dev);
    rc = rc ?: pm->suspend_noirq(&dev->dev);
    if (!rc && between)
        between(dev);
    rc = rc ?: pm->resume_noirq(&dev->dev);
    rc = rc ?: pm->resume(&dev->dev);
    return rc;
}

// What a power loss does to a function: decoding, BARs and line gone.
void lose_config(struct pci_dev *dev)
{
    pci_write_config_word(dev, PCI_COMMAND, 0);
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, 0);
    pci_write_config_byte(dev, PCI_INTERRUPT_LINE, 0);
}

void sleep_phases(ktest *t)
{
    struct pci_dev *dev = find_edu_where(false);
    struct pci_dev *bridge = pci_get_device(PCI_VENDOR_ID_REDHAT, 0x0001, nullptr);
    KT_EXPECT(t, dev != nullptr && bridge != nullptr);
    if (!dev || !bridge) {
        pci_dev_put(dev);
        pci_dev_put(bridge);
        return;
    }
    u32 before[16], now[16];

    // A driver with power callbacks: they are called, and the PCI work
    // around them saves the configuration and puts it back.
    slog = {};
    KT_EXPECT_EQ(t, pci_register_driver(&drv_sleep), 0);
    KT_EXPECT(t, dev->driver == &drv_sleep);
    read_header(dev, before);
    KT_EXPECT_EQ(t, sleep_round(dev, lose_config), 0);
    KT_EXPECT_EQ(t, slog.suspends, 1);
    KT_EXPECT_EQ(t, slog.suspend_noirqs, 1);
    KT_EXPECT_EQ(t, slog.resume_noirqs, 1);
    KT_EXPECT_EQ(t, slog.resumes, 1);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);
    pci_unregister_driver(&drv_sleep);

    // A legacy driver gets its own two calls, with the suspend message.
    slog = {};
    KT_EXPECT_EQ(t, pci_register_driver(&drv_legacy), 0);
    read_header(dev, before);
    KT_EXPECT_EQ(t, sleep_round(dev, lose_config), 0);
    KT_EXPECT_EQ(t, slog.legacy_suspends, 1);
    KT_EXPECT_EQ(t, slog.legacy_resumes, 1);
    read_header(dev, now);
    KT_EXPECT_EQ(t, memcmp(now, before, sizeof(now)), 0);
    pci_unregister_driver(&drv_legacy);

    // Without a driver: a function stops mastering, a bridge keeps on.
    KT_EXPECT_EQ(t, pci_enable_device(dev), 0);
    pci_set_master(dev);
    u16 bcmd, cmd;
    pci_read_config_word(bridge, PCI_COMMAND, &bcmd);
    KT_EXPECT(t, bcmd & PCI_COMMAND_MASTER);
    const struct dev_pm_ops *pm = pci_bus_type.pm;
    KT_EXPECT_EQ(t, pm->suspend(&dev->dev), 0);
    KT_EXPECT_EQ(t, pm->suspend(&bridge->dev), 0);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, !(cmd & PCI_COMMAND_MASTER));
    pci_read_config_word(bridge, PCI_COMMAND, &cmd);
    KT_EXPECT_EQ(t, cmd, bcmd);
    // ...and the resume turns mastering back on for the enabled function.
    KT_EXPECT_EQ(t, pm->suspend_noirq(&dev->dev), 0);
    KT_EXPECT_EQ(t, pm->resume_noirq(&dev->dev), 0);
    KT_EXPECT_EQ(t, pm->resume(&dev->dev), 0);
    pci_read_config_word(dev, PCI_COMMAND, &cmd);
    KT_EXPECT(t, cmd & PCI_COMMAND_MASTER);
    pci_disable_device(dev);
    pci_dev_put(bridge);
    pci_dev_put(dev);
}

KTEST_SUITE(pci_sleep, KTEST_CASE(sleep_phases));

} // namespace
