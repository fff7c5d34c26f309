// Native PCI Express hot plug on q35: an empty pcie-root-port (slot 5,
// "rp5") driven by pciehp.  The suite asks the runner, through console
// lines, to add an edu to that port and later to remove it (QMP device_add
// and device_del, see cmake/pci_pcihp_tests.cmake); QEMU presses the slot's
// attention button each time, and the driver's button sequence brings the
// card up (power, link, scan, resources) and takes it away (removal, power
// off).  The slot's control files are read and written as user space does.
//
// Suite "pci_hotplug".
#include <tovix/delay.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mount.h>
#include <tovix/namei.h>
#include <tovix/pci.h>
#include <tovix/pci_hotplug.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/kstrtox.h>
#include <tovix/timer.h>
#include <tovix/vsprintf.h>

#include "../fs/fs_fixture.h"

namespace {

constexpr u16 EDU_VENDOR = 0x1234;
constexpr u16 EDU_DEVICE = 0x11e8;
constexpr int SLOT_NR = 5;
// The card's arrival and departure take the button's 5 s, the link's
// second and the power-off's second; a loaded host stretches all of it.
// These bounds only end a run the kernel would never finish.
constexpr unsigned int WAIT_SECONDS = 240;

struct sysfs_mount {
    struct vfsmount *mnt = nullptr;
    sysfs_mount()
    {
        struct file_system_type *type = get_fs_type("sysfs");
        if (type) {
            mnt = kern_mount(type);
            put_filesystem(type);
            if (IS_ERR(mnt))
                mnt = nullptr;
        }
    }
    ~sysfs_mount()
    {
        if (mnt)
            kern_unmount(mnt);
    }
    ssize_t read(const char *name, char *buf, size_t size)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return err;
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, O_RDONLY);
        path_put(&path);
        if (IS_ERR(file))
            return PTR_ERR(file);
        ssize_t n = fsfix_read_all(file, buf, size - 1, 4096);
        fsfix_close(file);
        buf[n > 0 ? n : 0] = 0;
        return n;
    }
    ssize_t write(const char *name, const char *text)
    {
        struct path path;
        int err = vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path);
        if (err)
            return err;
        struct fs_fixture f = {mnt, mnt->mnt_root, mnt->mnt_sb};
        struct file *file = fsfix_open(&f, path.dentry, O_WRONLY);
        path_put(&path);
        if (IS_ERR(file))
            return PTR_ERR(file);
        loff_t pos = 0;
        ssize_t n = fsfix_write(file, text, strlen(text), &pos);
        fsfix_close(file);
        return n;
    }
    bool exists(const char *name)
    {
        struct path path;
        if (vfs_path_lookup(mnt->mnt_root, mnt, name, 0, &path))
            return false;
        path_put(&path);
        return true;
    }
};

// The root port whose slot carries the number, with its hot-plug slot.
struct pci_dev *find_port(ktest *t, struct pci_slot **slotp)
{
    struct pci_dev *dev = nullptr;
    for_each_pci_dev(dev) {
        if (!dev->subordinate)
            continue;
        struct pci_slot *slot;
        list_for_each_entry(slot, &dev->subordinate->slots, list) {
            if (slot->hotplug && slot->number == 0 && !strcmp(pci_slot_name(slot), "5")) {
                *slotp = slot;
                return dev;
            }
        }
    }
    ktest_fail(t, __FILE__, __LINE__, "no hot-plug slot %d (q35, pcie_ports=native, pcie-root-port slot=5)", SLOT_NR);
    return nullptr;
}

// Waits, bounded, for the card at device 0 below the port to be present
// (or gone); the device, referenced, when present.
struct pci_dev *wait_card(struct pci_dev *port, bool present)
{
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    for (;;) {
        pci_lock_rescan_remove();
        struct pci_dev *dev = pci_get_slot(port->subordinate, PCI_DEVFN(0, 0));
        bool added = dev && dev->is_added;
        pci_unlock_rescan_remove();
        if (present ? added : !dev)
            return dev;
        if (dev)
            pci_dev_put(dev);
        if (time_after(jiffies, deadline))
            return nullptr;
        msleep(100);
    }
}

// Reads a control file as a number; -1 on failure.
long read_number(sysfs_mount &sys, const char *file)
{
    char path[64], buf[32];
    snprintf(path, sizeof(path), "bus/pci/slots/%d/%s", SLOT_NR, file);
    if (sys.read(path, buf, sizeof(buf)) <= 0)
        return -1;
    return (long)simple_strtoul(buf, nullptr, 10);
}

void add_and_remove(ktest *t)
{
    sysfs_mount sys;
    struct pci_slot *slot = nullptr;
    struct pci_dev *port = find_port(t, &slot);
    if (!port || !sys.mnt)
        return;

    // The slot's directory: the address of the port's secondary bus, and
    // the control files this controller serves (no MRL sensor: no latch).
    char buf[64], want[32];
    KT_EXPECT(t, sys.read("bus/pci/slots/5/address", buf, sizeof(buf)) > 0);
    snprintf(want, sizeof(want), "0000:%02x:00\n", port->subordinate->number);
    KT_EXPECT_STREQ(t, buf, want);
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/power"));
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/adapter"));
    KT_EXPECT(t, sys.exists("bus/pci/slots/5/attention"));
    KT_EXPECT(t, !sys.exists("bus/pci/slots/5/latch"));
    KT_EXPECT(t, !sys.exists("bus/pci/slots/5/test"));

    // Empty and powered off; nothing to enable, and "2" is no power state.
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 0);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "2"), -EINVAL);
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "1"), -ENODEV);
    // 257 is 1 in the low byte: an enable, refused for the empty slot.
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "257"), -ENODEV);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);

    pr_info("pcihp: slot %d empty, ready for device_add\n", SLOT_NR);
    struct pci_dev *card = wait_card(port, true);
    if (!card) {
        ktest_fail(t, __FILE__, __LINE__, "no card below %s within %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    KT_EXPECT_EQ(t, card->vendor, EDU_VENDOR);
    KT_EXPECT_EQ(t, card->device, EDU_DEVICE);
    KT_EXPECT(t, card->bus == port->subordinate);
    KT_EXPECT(t, card->slot == slot);
    // Its BAR was placed inside the port's window and written to the card.
    struct resource *bar = &card->resource[0];
    KT_EXPECT(t, bar->parent != nullptr);
    KT_EXPECT_EQ(t, resource_size(bar), 1u << 20);
    u32 bar0 = 0;
    pci_read_config_dword(card, PCI_BASE_ADDRESS_0, &bar0);
    KT_EXPECT_EQ(t, (resource_size_t)(bar0 & PCI_BASE_ADDRESS_MEM_MASK), bar->start);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 1);
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 1);
    // Powered and present: an enable is refused without touching the card.
    KT_EXPECT_EQ(t, sys.write("bus/pci/slots/5/power", "1"), -EINVAL);
    pci_dev_put(card);

    // The button's sequence has ended with the power indicator on.
    u16 sltctl = 0;
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_ON);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PCC, PCI_EXP_SLTCTL_PWR_ON);

    pr_info("pcihp: card up in slot %d, ready for device_del\n", SLOT_NR);
    if (wait_card(port, false)) {
        ktest_fail(t, __FILE__, __LINE__, "card below %s still there after %u s", pci_name(port), WAIT_SECONDS);
        return;
    }
    // Off, and the indicator with it.  QEMU finishes the removal once the
    // slot is off; the presence bit follows.
    unsigned long deadline = jiffies + WAIT_SECONDS * HZ;
    while (read_number(sys, "adapter") != 0 && !time_after(jiffies, deadline))
        msleep(100);
    KT_EXPECT_EQ(t, read_number(sys, "adapter"), 0);
    KT_EXPECT_EQ(t, read_number(sys, "power"), 0);
    pcie_capability_read_word(port, PCI_EXP_SLTCTL, &sltctl);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PIC, PCI_EXP_SLTCTL_PWR_IND_OFF);
    KT_EXPECT_EQ(t, sltctl & PCI_EXP_SLTCTL_PCC, PCI_EXP_SLTCTL_PWR_OFF);
    pci_dev_put(port);
}

} // namespace

KTEST_SUITE(pci_hotplug, KTEST_CASE(add_and_remove));
