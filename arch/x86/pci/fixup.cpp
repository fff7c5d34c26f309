// The PC chipset repairs among the PCI fix-ups: host bridges with buses
// the legacy scan cannot see, south bridges with wrong headers, write
// queues that corrupt data, boards known by their DMI strings.  Their rows
// are in the fix-up table of drivers/pci/quirks.cpp.
#include "../../../drivers/pci/quirks.h"

#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/ioport.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/vgaarb.h>
#include <tovix/x86/hpet.h>
#include <tovix/x86/io.h>
#include <tovix/x86/pci.h>

extern "C" {

u16 toshiba_line_size;
int quirk_aspm_offset[48];

// ---- early phase

// SB600 revisions up to A21 decode the HPET through a BAR the resource
// code would move; turn that decode off in the power-management space.
void sb600_disable_hpet_bar(struct pci_dev *dev)
{
    if (dev->revision > 0x2e)
        return;
    outb(0x55, 0xcd6);
    u8 val = inb(0xcd7);
    outb(0x55, 0xcd6);
    outb(val | 0x80, 0xcd7);
}

void pci_early_fixup_cyrix_5530(struct pci_dev *dev)
{
    u8 r;
    pci_read_config_byte(dev, 0x42, &r);
    r &= 0xfd;
    pci_write_config_byte(dev, 0x42, r);
}

// ---- header phase

void pci_fixup_i450nx(struct pci_dev *d)
{
    dev_warn(&d->dev, "Searching for i450NX host bridges\n");
    for (int pxb = 0; pxb < 2; pxb++) {
        int reg = 0xd0 + pxb * 3;
        u8 busno, suba, subb;
        pci_read_config_byte(d, reg, &busno);
        pci_read_config_byte(d, reg + 1, &suba);
        pci_read_config_byte(d, reg + 2, &subb);
        dev_dbg(&d->dev, "i450NX PXB %d: %02x/%02x/%02x\n", pxb, busno, suba, subb);
        if (busno)
            pcibios_scan_root(busno);
        if (suba < subb)
            pcibios_scan_root(suba + 1);
    }
    pcibios_last_bus = -1;
}

void pci_fixup_i450gx(struct pci_dev *d)
{
    u8 busno;
    pci_read_config_byte(d, 0x4a, &busno);
    dev_info(&d->dev, "i440KX/GX host bridge; secondary bus %02x\n", busno);
    pcibios_scan_root(busno);
    pcibios_last_bus = -1;
}

void pci_fixup_umc_ide(struct pci_dev *d)
{
    dev_warn(&d->dev, "Fixing base address flags\n");
    for (int i = 0; i < 4; i++)
        d->resource[i].flags |= PCI_BASE_ADDRESS_SPACE_IO;
}

void pci_fixup_ncr53c810(struct pci_dev *d)
{
    if ((d->class_ >> 8) == 0) {
        dev_warn(&d->dev, "Fixing NCR 53C810 class code\n");
        d->class_ = PCI_CLASS_STORAGE_SCSI << 8;
    }
}

void pci_fixup_latency([[maybe_unused]] struct pci_dev *d)
{
    dev_dbg(&d->dev, "Setting max latency to 32\n");
    pcibios_max_latency = 32;
}

void pci_fixup_piix4_acpi(struct pci_dev *d) { d->irq = 9; }

// VIA north bridges whose memory write queue corrupts data under load.
void pci_fixup_via_northbridge_bug(struct pci_dev *d)
{
    u8 v;
    int where = 0x55;
    int mask = 0x1f;

    if (d->device == 0x3099) {
        pci_write_config_byte(d, PCI_LATENCY_TIMER, 0);
        where = 0x95;
    }
    if (d->device == 0x0305 && (d->revision == 0x81 || d->revision == 0x84))
        mask = 0x3f;
    pci_read_config_byte(d, where, &v);
    if (v & ~mask) {
        dev_warn(&d->dev, "Disabling VIA memory write queue (PCI ID %04x, rev %02x): [%02x] %02x & %02x -> %02x\n",
                 d->device, d->revision, where, v, mask, v & mask);
        v &= mask;
        pci_write_config_byte(d, where, v);
    }
}

void pci_fixup_transparent_bridge(struct pci_dev *dev)
{
    if ((dev->device & 0xff00) == 0x2400)
        dev->transparent = 1;
}

void pci_fixup_nforce2(struct pci_dev *dev)
{
    u32 val;
    pci_read_config_dword(dev, 0x6c, &val);
    if ((val & 0x00ff0000) != 0x00010000) {
        dev_warn(&dev->dev, "nForce2 C1 Halt Disconnect fixup\n");
        pci_write_config_dword(dev, 0x6c, (val & 0xff00ffff) | 0x00010000);
    }
}

namespace {

const struct dmi_system_id msi_k8t_dmi_table[] = {
    {nullptr, "MSI K8T Neo2-FIR",
     {DMI_MATCH(DMI_SYS_VENDOR, "MSI"), DMI_MATCH(DMI_PRODUCT_NAME, "MS-6702E")}, nullptr},
    {},
};

const struct dmi_system_id toshiba_ohci1394_dmi_table[] = {
    {nullptr, "Toshiba PS5 based laptop",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PS5")}, nullptr},
    {nullptr, "Toshiba PSM4 based laptop",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSM4")}, nullptr},
    {nullptr, "Toshiba A40 based laptop",
     {DMI_MATCH(DMI_SYS_VENDOR, "TOSHIBA"), DMI_MATCH(DMI_PRODUCT_VERSION, "PSA40U")}, nullptr},
    {},
};

} // namespace

// Firmware on this board hides the on-board sound function.
void pci_fixup_msi_k8t_onboard_sound(struct pci_dev *dev)
{
    u8 val;
    if (!dmi_check_system(msi_k8t_dmi_table))
        return;
    pci_read_config_byte(dev, 0x50, &val);
    if (val & 0x40) {
        pci_write_config_byte(dev, 0x50, val & ~0x40);
        pci_read_config_byte(dev, 0x50, &val);
        if (val & 0x40)
            dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; can't enable onboard soundcard!\n");
        else
            dev_info(&dev->dev, "Detected MSI K8T Neo2-FIR; enabled onboard soundcard\n");
    }
}

// The OHCI1394 of these laptops loses its configuration when powered
// up; it is kept until the function is enabled.
void pci_pre_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
    if (!dmi_check_system(toshiba_ohci1394_dmi_table))
        return;
    dev->current_state = PCI_D3cold;
    pci_read_config_word(dev, PCI_CACHE_LINE_SIZE, &toshiba_line_size);
}

void pci_post_fixup_toshiba_ohci1394(struct pci_dev *dev)
{
    if (!dmi_check_system(toshiba_ohci1394_dmi_table))
        return;
    pci_write_config_word(dev, PCI_CACHE_LINE_SIZE, toshiba_line_size);
    u8 line;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &line);
    dev->irq = line;
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_0, (u32)pci_resource_start(dev, 0));
    pci_write_config_dword(dev, PCI_BASE_ADDRESS_1, (u32)pci_resource_start(dev, 1));
}

void pci_siemens_interrupt_controller(struct pci_dev *dev) { dev->resource[0].flags |= IORESOURCE_PCI_FIXED; }

void sb600_hpet_quirk(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[1];
    if ((r->flags & IORESOURCE_MEM) && r->start == hpet_address) {
        r->flags |= IORESOURCE_PCI_FIXED;
        dev_info(&dev->dev, "reg 0x14 contains HPET; making it immovable\n");
    }
}

void twinhead_reserve_killing_zone(struct pci_dev *dev)
{
    if (dev->subsystem_vendor == 0x14ff && dev->subsystem_device == 0xa003) {
        dev_info(&dev->dev, "Reserving memory on Twinhead H12Y\n");
        request_mem_region(0xffb00000, 0x100000, "twinhead");
    }
}

// ---- final phase

namespace {

// Slot of a function behind one of the six root ports: port x 8 + function.
int aspm_index(u16 port_device, unsigned int devfn) { return (port_device - 0x3595) * 8 + PCI_FUNC(devfn); }

int quirk_pcie_aspm_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
    return raw_pci_read(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

// Firmware of these boards cannot take ASPM on the links below the ports:
// writes of the two ASPM control bits are dropped.
int quirk_pcie_aspm_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
    int offset = quirk_aspm_offset[aspm_index(bus->self->device, devfn)];
    if (offset && where == offset)
        value &= ~3u;
    return raw_pci_write(pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

} // namespace

struct pci_ops quirk_pcie_aspm_ops = {
    .read = quirk_pcie_aspm_read,
    .write = quirk_pcie_aspm_write,
};

void pcie_rootport_aspm_quirk(struct pci_dev *pdev)
{
    struct pci_bus *pbus = pdev->subordinate;
    if (!pbus)
        return;
    if (list_empty(&pbus->devices)) {
        for (int i = 0; i < 8; i++)
            quirk_aspm_offset[aspm_index(pdev->device, i)] = 0;
        pci_bus_set_ops(pbus, pbus->parent->ops);
        return;
    }
    struct pci_dev *dev;
    list_for_each_entry(dev, &pbus->devices, bus_list)
        quirk_aspm_offset[aspm_index(pdev->device, dev->devfn)] = dev->pcie_cap + PCI_EXP_LNKCTL;
    pci_bus_set_ops(pbus, &quirk_pcie_aspm_ops);
    dev_info(&pbus->dev, "writes to ASPM control bits will be ignored\n");
}

// The VGA device that decodes the legacy ranges has its ROM image at
// 0xc0000, where the BIOS copied it.
void pci_fixup_video(struct pci_dev *pdev)
{
    u16 config;

    for (struct pci_bus *bus = pdev->bus; bus; bus = bus->parent) {
        struct pci_dev *bridge = bus->self;
        if (!bridge || !pci_is_bridge(bridge))
            continue;
        pci_read_config_word(bridge, PCI_BRIDGE_CONTROL, &config);
        if (!(config & PCI_BRIDGE_CTL_VGA))
            return;
    }
    struct pci_dev *vga = vga_default_device();
    if (!vga || vga == pdev) {
        pci_read_config_word(pdev, PCI_COMMAND, &config);
        if (config & (PCI_COMMAND_IO | PCI_COMMAND_MEMORY)) {
            pdev->resource[PCI_ROM_RESOURCE].flags |= IORESOURCE_ROM_SHADOW;
            dev_dbg(&pdev->dev, "Video device with shadowed ROM\n");
        }
    }
}

} // extern "C"
