// ACPI PCI hot plug on pc: the firmware's slot objects below PCI0 become
// hot-plug slots named by _SUN; a card QEMU adds raises GPE 1, whose _E01
// notifies the slot, and the card is scanned, given resources and bound.
// The suite asks the runner (console lines, QMP; see
// cmake/acpiphp_tests.cmake) for an edu, takes it away again through the
// slot's "power" file (which runs the slot's _EJ0), asks for a second edu
// and has QEMU take that one away (device_del: an eject request).
//
// Suite "acpiphp".
#include <tovix/acpi_bus.h>
#include <tovix/delay.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/kstrtox.h>
#include <tovix/pci.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci_hotplug.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../fs/sysfs_mount.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234;
constexpr u16 EDU_DEVICE = 0x11e8;
// Only ends a run the kernel would never finish: GPE, deferred method and
// hot-plug work on a loaded host.
constexpr unsigned int WAIT_SECONDS = 240;

int probes;
int removes;

int edu_probe(struct pci_dev *, const struct pci_device_id *)
{
    probes++;
    return 0;
}

void edu_remove(struct pci_dev *) { removes++; }

const struct pci_device_id edu_ids[] = {
    {PCI_DEVICE(EDU_VENDOR, EDU_DEVICE), .class_ = 0, .class_mask = 0, .driver_data = 0},
    {0, 0, 0, 0, 0, 0, 0},
};

struct pci_driver edu_driver = {};

// The edu on the root bus (referenced), or none; `added`: bound into the
// device model, not just scanned.
struct pci_dev *find_edu(bool added)
{
    struct pci_dev *found = nullptr;
    pci_lock_rescan_remove();
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (dev->vendor == EDU_VENDOR && dev->device == EDU_DEVICE && (!added || dev->is_added)) {
            found = pci_dev_get(dev);
            pci_dev_put(dev);
            break;
        }
    }
    pci_unlock_rescan_remove();
    return found;
}

// Waits, bounded, for an edu to be there (referenced) or gone (null).
struct pci_dev *wait_edu(bool present)
{
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    for (;;) {
        struct pci_dev *dev = find_edu(present);
        if (present ? dev != nullptr : dev == nullptr)
            return dev;
        if (dev)
            pci_dev_put(dev);
        if (time_after(jiffies, deadline))
            return nullptr;
        msleep(100);
    }
}

long read_number(sysfs_mount &sys, const char *path)
{
    char buf[32];
    if (sys.read(path, buf, sizeof(buf)) <= 0)
        return -1;
    return (long)simple_strtoul(buf, nullptr, 10);
}

// The hot-plug slot of a device number on the root bus, or none.
struct pci_slot *root_slot(int device)
{
    struct pci_dev *dev = nullptr;
    struct pci_bus *bus = nullptr;
    for_each_pci_dev(dev) {
        bus = dev->bus;
        while (bus->parent)
            bus = bus->parent;
        pci_dev_put(dev);
        break;
    }
    if (!bus)
        return nullptr;
    struct pci_slot *slot;
    list_for_each_entry(slot, &bus->slots, list) {
        if (slot->hotplug && slot->number == device)
            return slot;
    }
    return nullptr;
}

// The firmware's empty slots are registered under their _SUN (the device
// number on QEMU), with their address and the ACPI driver's files; an
// empty slot is powered off, has no adapter, and its latch is closed.
void slots_registered(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    int found = 0;
    for (int device = 3; device < 32; device++) {
        struct pci_slot *slot = root_slot(device);
        if (!slot)
            continue;
        found++;
        char path[64], buf[32], want[32];
        snprintf(want, sizeof(want), "%d", device);
        KT_EXPECT_STREQ(t, pci_slot_name(slot), want);
        snprintf(path, sizeof(path), "bus/pci/slots/%d/address", device);
        KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) > 0);
        snprintf(want, sizeof(want), "0000:00:%02x\n", device);
        KT_EXPECT_STREQ(t, buf, want);
        snprintf(path, sizeof(path), "bus/pci/slots/%d/power", device);
        KT_EXPECT_EQ(t, read_number(sys, path), 0);
        snprintf(path, sizeof(path), "bus/pci/slots/%d/adapter", device);
        KT_EXPECT_EQ(t, read_number(sys, path), 0);
        snprintf(path, sizeof(path), "bus/pci/slots/%d/latch", device);
        KT_EXPECT_EQ(t, read_number(sys, path), 1);
        // No attention-indicator provider: the file says so.
        snprintf(path, sizeof(path), "bus/pci/slots/%d/attention", device);
        KT_EXPECT(t, sys.read(path, buf, sizeof(buf)) < 0);
    }
    // QEMU's pc leaves most of its 32 slots free for hot plug.
    KT_EXPECT(t, found >= 20);
    // The host bridge and the ISA bridge are not the firmware's to eject.
    KT_EXPECT(t, root_slot(0) == nullptr);
    KT_EXPECT(t, root_slot(1) == nullptr);
}

int count_pci_devs(void)
{
    int n = 0;
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev)
        n++;
    return n;
}

// A bus check on the root (its scan handler's rescan) goes over every slot:
// the functions present stay with their drivers, the empty slots stay
// empty and powered off.
void root_bus_check_keeps_devices(ktest *t)
{
    struct pci_slot *slot = root_slot(5);
    KT_EXPECT(t, slot != nullptr);
    if (!slot)
        return;
    struct acpi_device *root = ACPI_COMPANION(slot->bus->bridge);
    KT_EXPECT(t, root != nullptr);
    if (!root)
        return;
    int before = count_pci_devs();
    struct pci_dev *isa = pci_get_slot(slot->bus, PCI_DEVFN(1, 0));
    KT_EXPECT(t, isa != nullptr);
    acpi_scan_lock_acquire();
    acpiphp_check_host_bridge(root);
    acpi_scan_lock_release();
    KT_EXPECT_EQ(t, count_pci_devs(), before);
    if (isa) {
        KT_EXPECT(t, isa->is_added);
        KT_EXPECT(t, !list_empty(&isa->bus_list));
        pci_dev_put(isa);
    }
    u8 power = 1;
    slot->hotplug->ops->get_power_status(slot->hotplug, &power);
    KT_EXPECT_EQ(t, power, 0);
}

// One card arriving: scanned, enabled, bound to the driver; its slot says
// powered with an adapter.  The slot's number, or -1.
int card_arrives(ktest *t, sysfs_mount &sys, const char *request, int probes_before)
{
    pr_info("ktest acpiphp: ready for %s\n", request);
    struct pci_dev *dev = wait_edu(true);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return -1;
    int device = PCI_SLOT(dev->devfn);
    KT_EXPECT(t, dev->bus->parent == nullptr);
    KT_EXPECT(t, dev->driver == &edu_driver);
    KT_EXPECT_EQ(t, probes, probes_before + 1);
    // It got its memory BAR from the root's windows.
    KT_EXPECT(t, dev->resource[0].start != 0);
    KT_EXPECT(t, dev->resource[0].parent != nullptr);
    pci_dev_put(dev);
    char path[64];
    snprintf(path, sizeof(path), "bus/pci/slots/%d/power", device);
    KT_EXPECT_EQ(t, read_number(sys, path), 1);
    snprintf(path, sizeof(path), "bus/pci/slots/%d/adapter", device);
    KT_EXPECT_EQ(t, read_number(sys, path), 1);
    return device;
}

void add_and_remove(ktest *t)
{
    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt != nullptr);
    if (!sys.mnt)
        return;
    edu_driver.name = "acpiphp_edu";
    edu_driver.id_table = edu_ids;
    edu_driver.probe = edu_probe;
    edu_driver.remove = edu_remove;
    KT_EXPECT_EQ(t, pci_register_driver(&edu_driver), 0);
    KT_EXPECT(t, find_edu(false) == nullptr);

    // First card: removed through its slot's power file.
    int device = card_arrives(t, sys, "device_add", 0);
    if (device >= 0) {
        char path[64];
        snprintf(path, sizeof(path), "bus/pci/slots/%d/power", device);
        KT_EXPECT_EQ(t, sys.write(path, "0"), 1);
        // Synchronous: the function is gone when the write returns.
        struct pci_dev *dev = find_edu(false);
        KT_EXPECT(t, dev == nullptr);
        if (dev)
            pci_dev_put(dev);
        KT_EXPECT_EQ(t, removes, 1);
        KT_EXPECT_EQ(t, read_number(sys, path), 0);
        // The firmware's _EJ0 took the card out of the machine too.
        u32 id = 0;
        pci_lock_rescan_remove();
        struct pci_slot *slot = root_slot(device);
        if (slot)
            pci_bus_read_config_dword(slot->bus, PCI_DEVFN(device, 0), PCI_VENDOR_ID, &id);
        pci_unlock_rescan_remove();
        KT_EXPECT_EQ(t, id, 0xffffffffu);
        snprintf(path, sizeof(path), "bus/pci/slots/%d/adapter", device);
        KT_EXPECT_EQ(t, read_number(sys, path), 0);
    }

    // Second card: QEMU asks for it back (eject request).
    device = card_arrives(t, sys, "second device_add", 1);
    if (device >= 0) {
        pr_info("ktest acpiphp: ready for device_del\n");
        struct pci_dev *dev = wait_edu(false);
        KT_EXPECT(t, dev == nullptr);
        if (dev)
            pci_dev_put(dev);
        KT_EXPECT_EQ(t, removes, 2);
        char path[64];
        snprintf(path, sizeof(path), "bus/pci/slots/%d/power", device);
        KT_EXPECT_EQ(t, read_number(sys, path), 0);
    }
    pci_unregister_driver(&edu_driver);
}

} // namespace

KTEST_SUITE(acpiphp, KTEST_CASE(slots_registered),
            KTEST_CASE(root_bus_check_keeps_devices), KTEST_CASE(add_and_remove));
