// The VGA arbiter on the default machine's one VGA card: it is the
// default device, the PCI boot_vga file and the video ROM fix-up follow
// that answer, and the kernel calls take a NULL device as the default and
// refuse a device that is no VGA.
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/string.h>
#include <tovix/vgaarb.h>

#include "../fs/sysfs_mount.h"

namespace {

constexpr unsigned int LEGACY = VGA_RSRC_LEGACY_IO | VGA_RSRC_LEGACY_MEM;

struct pci_dev *dev_at(unsigned int slot) { return pci_get_domain_bus_and_slot(0, 0, PCI_DEVFN(slot, 0)); }

void default_is_the_boot_vga(ktest *t)
{
    struct pci_dev *vga = dev_at(2), *host = dev_at(0);
    KT_EXPECT(t, vga && host);
    if (!vga || !host)
        return;
    KT_EXPECT_EQ(t, vga->class_ >> 8, 0x0300);
    KT_EXPECT(t, vga_default_device() == vga);
    // The fix-up that asks for the default device marked its ROM.
    KT_EXPECT(t, vga->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW);
    KT_EXPECT(t, !(host->resource[PCI_ROM_RESOURCE].flags & IORESOURCE_ROM_SHADOW));

    sysfs_mount sys;
    KT_EXPECT(t, sys.mnt);
    if (sys.mnt) {
        char buf[8];
        KT_EXPECT_EQ(t, sys.read("bus/pci/devices/0000:00:02.0/boot_vga", buf, sizeof buf), 2);
        KT_EXPECT_STREQ(t, buf, "1\n");
        // The file follows the arbiter's answer, not the ROM flag.
        vga_set_default_device(host);
        KT_EXPECT(t, vga_default_device() == host);
        KT_EXPECT_EQ(t, sys.read("bus/pci/devices/0000:00:02.0/boot_vga", buf, sizeof buf), 2);
        KT_EXPECT_STREQ(t, buf, "0\n");
        vga_set_default_device(vga);
        KT_EXPECT_EQ(t, sys.read("bus/pci/devices/0000:00:02.0/boot_vga", buf, sizeof buf), 2);
        KT_EXPECT_STREQ(t, buf, "1\n");
    }
    KT_EXPECT(t, vga_default_device() == vga);
    pci_dev_put(host);
    pci_dev_put(vga);
}

void kernel_calls(ktest *t)
{
    struct pci_dev *vga = dev_at(2), *host = dev_at(0);
    KT_EXPECT(t, vga && host);
    if (!vga || !host)
        return;
    const struct {
        const char *what;
        int result, want;
    } table[] = {
        {"tryget of the default", vga_tryget(nullptr, LEGACY), 0},
        {"nested tryget", vga_tryget(vga, LEGACY), 0},
        {"get with normal memory", vga_get(vga, VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_MEM, 0), 0},
        {"interruptible get", vga_get(nullptr, LEGACY, 1), 0},
        {"tryget of no VGA", vga_tryget(host, LEGACY), -ENODEV},
        {"get of no VGA", vga_get(host, LEGACY, 0), -ENODEV},
        {"interruptible get of no VGA", vga_get(host, LEGACY, 1), -ENODEV},
        {"client of no VGA", vga_client_register(host, nullptr, nullptr, nullptr), -ENODEV},
        {"client of the VGA", vga_client_register(vga, nullptr, nullptr, nullptr), 0},
    };
    for (const auto &c : table)
        if (c.result != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", c.what, c.result, c.want);
    vga_put(nullptr, LEGACY);
    vga_put(vga, LEGACY);
    vga_put(vga, VGA_RSRC_LEGACY_IO | VGA_RSRC_NORMAL_MEM);
    vga_put(vga, LEGACY);
    // One put too many is harmless, and so is a put of no VGA.
    vga_put(vga, LEGACY);
    vga_put(host, LEGACY);
    // Every lock is gone: the ranges are free for the next taker.
    KT_EXPECT_EQ(t, vga_tryget(vga, LEGACY), 0);
    vga_put(vga, LEGACY);
    pci_dev_put(host);
    pci_dev_put(vga);
}

} // namespace

KTEST_SUITE(fb_vgaarb, KTEST_CASE(default_is_the_boot_vga), KTEST_CASE(kernel_calls));
