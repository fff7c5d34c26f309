// Device-specific repairs: the fix-up table, whose rows bind a vendor,
// device and class pattern to a hook, run phase by phase over a function's
// life; the device-specific reset, DMA-source and ACS methods the core
// consults; and the start-up step that runs the final fix-ups over every
// function found at boot and settles the system cache-line size.
//
// Each phase's rows sit in that phase's linker section.  This file places
// its rows as one array per phase, so their order is the order written
// here; rows other files place come before or after by link order.
//
// Hooks never fail their caller: a configuration read that fails leaves
// the device as it was, a mapping that fails is reported and changes
// nothing.  The global flags are only ever set, so racing writers agree.
#include "quirks.h"

#include <tovix/acpi/acpi_tables.h>
#include <tovix/bug.h>
#include <tovix/delay.h>
#include <tovix/device.h>
#include <tovix/dmi.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/ioport.h>
#include <tovix/pci-aspm.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/timekeeping.h>
#include <tovix/timer.h>
#include <tovix/x86/io.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/pci.h>

// Services of other parts of the system that may not be linked yet: the
// quirks reach them only when they are.
extern "C" {
int pci_claim_resource(struct pci_dev *dev, int resource);
void pci_disable_link_state(struct pci_dev *pdev, int state);
}
#pragma weak pci_claim_resource
#pragma weak pci_disable_link_state

extern "C" {
extern const struct pci_fixup __start_pci_fixups_early[], __end_pci_fixups_early[];
extern const struct pci_fixup __start_pci_fixups_header[], __end_pci_fixups_header[];
extern const struct pci_fixup __start_pci_fixups_final[], __end_pci_fixups_final[];
extern const struct pci_fixup __start_pci_fixups_enable[], __end_pci_fixups_enable[];
extern const struct pci_fixup __start_pci_fixups_resume[], __end_pci_fixups_resume[];
extern const struct pci_fixup __start_pci_fixups_resume_early[], __end_pci_fixups_resume_early[];
extern const struct pci_fixup __start_pci_fixups_suspend[], __end_pci_fixups_suspend[];

unsigned int pci_pci_problems;
int isa_dma_bridge_buggy;
bool pci_apply_fixup_final_quirks;
int asus_hides_smbus;
void __iomem *asus_rcba_base;
int via_vlink_dev_lo = -1;
int via_vlink_dev_hi = 18;
}

namespace {

void do_one_fixup(const struct pci_fixup *f, struct pci_dev *dev)
{
    dev_dbg(&dev->dev, "calling %pF\n", f->hook);
    if (!initcall_debug) {
        f->hook(dev);
        return;
    }
    dev_printk(KERN_DEBUG, &dev->dev, "calling  %pF @ %i for %s\n", f->hook, get_current()->pid, pci_name(dev));
    ktime_t start = ktime_get();
    f->hook(dev);
    s64 ns = ktime_to_ns(ktime_get()) - ktime_to_ns(start);
    dev_printk(KERN_DEBUG, &dev->dev, "pci fixup %pF returned after %lld usecs for %s\n", f->hook,
               (long long)(ns >> 10), pci_name(dev));
}

void pci_do_fixups(struct pci_dev *dev, const struct pci_fixup *f, const struct pci_fixup *end)
{
    for (; f < end; f++)
        if (pci_fixup_match(f, dev))
            do_one_fixup(f, dev);
}

// A BAR left with no address, to be placed anew: [0, end].
void unset_resource(struct resource *r, resource_size_t end)
{
    r->flags |= IORESOURCE_UNSET;
    r->start = 0;
    r->end = end;
}


// Firmware that hides a function behind bits of a config register of
// another: clear them, read back, and say whether the function shows now.
// `size` is the register's width in bytes (1 or 2); `still_hidden` takes
// the value read back.
void unhide_config_bits(struct pci_dev *dev, int where, int size, u32 mask, const char *still_hidden,
                        const char *enabled)
{
    auto read = [&]() -> u32 {
        if (size == 1) {
            u8 v = 0;
            pci_read_config_byte(dev, where, &v);
            return v;
        }
        u16 v = 0;
        pci_read_config_word(dev, where, &v);
        return v;
    };
    u32 val = read();
    if (!(val & mask))
        return;
    if (size == 1)
        pci_write_config_byte(dev, where, (u8)(val & ~mask));
    else
        pci_write_config_word(dev, where, (u16)(val & ~mask));
    val = read();
    if (val & mask)
        dev_info(&dev->dev, still_hidden, val);
    else
        dev_info(&dev->dev, enabled);
}

} // namespace

extern "C" {

bool pci_fixup_match(const struct pci_fixup *f, const struct pci_dev *dev)
{
    return (f->class_ == (u32)(dev->class_ >> f->class_shift) || f->class_ == PCI_ANY_ID) &&
           (f->vendor == dev->vendor || f->vendor == (u16)PCI_ANY_ID) &&
           (f->device == dev->device || f->device == (u16)PCI_ANY_ID);
}

struct pci_fixup_range pci_fixup_section(enum pci_fixup_pass pass)
{
    switch (pass) {
    case pci_fixup_early:
        return {__start_pci_fixups_early, __end_pci_fixups_early};
    case pci_fixup_header:
        return {__start_pci_fixups_header, __end_pci_fixups_header};
    case pci_fixup_final:
        return {__start_pci_fixups_final, __end_pci_fixups_final};
    case pci_fixup_enable:
        return {__start_pci_fixups_enable, __end_pci_fixups_enable};
    case pci_fixup_resume:
        return {__start_pci_fixups_resume, __end_pci_fixups_resume};
    case pci_fixup_resume_early:
        return {__start_pci_fixups_resume_early, __end_pci_fixups_resume_early};
    case pci_fixup_suspend:
        return {__start_pci_fixups_suspend, __end_pci_fixups_suspend};
    default:
        return {nullptr, nullptr};
    }
}

void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
    if (pass == pci_fixup_final && !pci_apply_fixup_final_quirks)
        return;
    struct pci_fixup_range r = pci_fixup_section(pass);
    pci_do_fixups(dev, r.start, r.end);
}

// The final fix-ups of every function found at boot, once; and the cache-
// line size drivers program, from what firmware left in the functions
// unless the architecture already chose one.
int pci_apply_final_quirks(void)
{
    struct pci_dev *dev = nullptr;
    u8 cls = 0;
    u8 tmp;

    if (pci_cache_line_size)
        pr_debug("PCI: CLS %u bytes\n", pci_cache_line_size << 2);

    pci_apply_fixup_final_quirks = true;
    for_each_pci_dev(dev) {
        pci_fixup_device(pci_fixup_final, dev);
        if (!pci_cache_line_size) {
            pci_read_config_byte(dev, PCI_CACHE_LINE_SIZE, &tmp);
            if (!cls)
                cls = tmp;
            if (!tmp || cls == tmp)
                continue;
            pr_debug("PCI: CLS mismatch (%u != %u), using %u bytes\n", cls << 2, tmp << 2,
                     pci_dfl_cache_line_size << 2);
            pci_cache_line_size = pci_dfl_cache_line_size;
        }
    }
    if (!pci_cache_line_size) {
        pr_debug("PCI: CLS %u bytes, default %u\n", cls << 2, pci_dfl_cache_line_size << 2);
        pci_cache_line_size = cls ? cls : pci_dfl_cache_line_size;
    }
    return 0;
}

void quirk_io_region(struct pci_dev *dev, int port, unsigned int size, int nr, const char *name)
{
    u16 region;
    struct pci_bus_region bus_region;
    struct resource *res = dev->resource + nr;

    pci_read_config_word(dev, port, &region);
    region &= ~(size - 1);
    if (!region)
        return;
    res->name = pci_name(dev);
    res->flags = IORESOURCE_IO;
    bus_region.start = region;
    bus_region.end = region + size - 1;
    pcibios_bus_to_resource(dev->bus, res, &bus_region);
    if (!pci_claim_resource(dev, nr))
        dev_info(&dev->dev, "quirk: %pR claimed by %s\n", res, name);
}

} // extern "C"

extern "C" {

// ---- early phase

void fixup_ti816x_class(struct pci_dev *dev)
{
    dev_info(&dev->dev, "Setting PCI class for 816x PCIe device\n");
    dev->class_ = PCI_CLASS_MULTIMEDIA_VIDEO << 8;
}

// The Ricoh card readers hide an MMC controller the standard SDHCI
// function serves better; a vendor register behind a key turns it off.
void ricoh_mmc_fixup_r5c832(struct pci_dev *dev)
{
    u8 write_enable, disable;

    if (PCI_FUNC(dev->devfn))
        return;
    if (dev->device == 0xe822 || dev->device == 0xe823) {
        pci_write_config_byte(dev, 0xf9, 0xfc);
        pci_write_config_byte(dev, 0x150, 0x10);
        pci_write_config_byte(dev, 0xf9, 0x00);
        pci_write_config_byte(dev, 0xfc, 0x01);
        pci_write_config_byte(dev, 0xe1, 0x32);
        pci_write_config_byte(dev, 0xfc, 0x00);
        dev_notice(&dev->dev, "MMC controller base frequency changed to 50Mhz.\n");
    }
    pci_read_config_byte(dev, 0xcb, &disable);
    if (disable & 0x02)
        return;
    pci_read_config_byte(dev, 0xca, &write_enable);
    pci_write_config_byte(dev, 0xca, 0x57);
    pci_write_config_byte(dev, 0xcb, disable | 0x02);
    pci_write_config_byte(dev, 0xca, write_enable);
    dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via firewire function)\n");
    dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

void ricoh_mmc_fixup_rl5c476(struct pci_dev *dev)
{
    u8 write_enable, write_target, disable;

    if (PCI_FUNC(dev->devfn))
        return;
    pci_read_config_byte(dev, 0xb7, &disable);
    if (disable & 0x02)
        return;
    pci_read_config_byte(dev, 0x8e, &write_enable);
    pci_read_config_byte(dev, 0x8d, &write_target);
    pci_write_config_byte(dev, 0x8e, 0xaa);
    pci_write_config_byte(dev, 0x8d, 0xb7);
    pci_write_config_byte(dev, 0xb7, disable | 0x02);
    pci_write_config_byte(dev, 0x8e, write_enable);
    pci_write_config_byte(dev, 0x8d, write_target);
    dev_notice(&dev->dev, "proprietary Ricoh MMC controller disabled (via cardbus function)\n");
    dev_notice(&dev->dev, "MMC cards are now supported by standard SDHCI controller\n");
}

void quirk_unhide_mch_dev6(struct pci_dev *dev)
{
    u8 reg;
    if (pci_read_config_byte(dev, 0xf4, &reg) == 0 && !(reg & 0x02)) {
        dev_info(&dev->dev, "Enabling MCH 'Overflow' Device\n");
        pci_write_config_byte(dev, 0xf4, reg | 0x02);
    }
}

void quirk_pcie_pxh(struct pci_dev *dev)
{
    pci_msi_off(dev);
    dev->no_msi = 1;
    dev_warn(&dev->dev, "PXH quirk detected; SHPC device MSI disabled\n");
}

// JMicron's combined SATA/PATA parts come up in a mode firmware chose; the
// function-0 registers put each part where its driver expects it, after
// which the header type and class read differently.
void quirk_jmicron_ata(struct pci_dev *pdev)
{
    u32 conf1, conf5, cls;
    u8 hdr;

    if (PCI_FUNC(pdev->devfn))
        return;
    pci_read_config_dword(pdev, 0x40, &conf1);
    pci_read_config_dword(pdev, 0x80, &conf5);
    conf1 &= ~0x00cff302u;
    conf5 &= ~(1u << 24);
    switch (pdev->device) {
    case 0x2360:
    case 0x2362:
    case 0x2364:
        conf1 |= 0x0002a100;
        break;
    case 0x2365:
    case 0x2366:
        conf5 |= 1u << 24;
        [[fallthrough]];
    case 0x2361:
    case 0x2363:
    case 0x2369:
        conf1 |= 0x00c2a1b3;
        break;
    case 0x2368:
        conf1 |= 0x00c00000;
        break;
    default:
        break;
    }
    pci_write_config_dword(pdev, 0x40, conf1);
    pci_write_config_dword(pdev, 0x80, conf5);

    pci_read_config_byte(pdev, PCI_HEADER_TYPE, &hdr);
    pdev->hdr_type = hdr & 0x7f;
    pdev->multifunction = !!(hdr & 0x80);
    pci_read_config_dword(pdev, PCI_CLASS_REVISION, &cls);
    pdev->class_ = cls >> 8;
}

void quirk_no_ata_d3(struct pci_dev *pdev) { pdev->dev_flags |= PCI_DEV_FLAGS_NO_D3; }

void quirk_ide_samemode(struct pci_dev *pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    if (((prog & 1) && !(prog & 4)) || ((prog & 4) && !(prog & 1))) {
        dev_info(&pdev->dev, "IDE mode mismatch; forcing legacy mode\n");
        prog &= ~5;
        pdev->class_ &= ~5u;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_svwks_csb5ide(struct pci_dev *pdev)
{
    u8 prog;
    pci_read_config_byte(pdev, PCI_CLASS_PROG, &prog);
    if (prog & 5) {
        prog &= ~5;
        pdev->class_ &= ~5u;
        pci_write_config_byte(pdev, PCI_CLASS_PROG, prog);
    }
}

void quirk_mmio_always_on(struct pci_dev *dev) { dev->mmio_always_on = 1; }

// ---- header phase

void quirk_use_pcie_bridge_dma_alias(struct pci_dev *pdev)
{
    if (!pci_is_root_bus(pdev->bus) && pdev->hdr_type == PCI_HEADER_TYPE_BRIDGE && !pci_is_pcie(pdev) &&
        pdev->bus->self && pci_is_pcie(pdev->bus->self) &&
        pci_pcie_type(pdev->bus->self) != PCI_EXP_TYPE_PCI_BRIDGE)
        pdev->dev_flags |= PCI_DEV_FLAG_PCIE_BRIDGE_ALIAS;
}

void quirk_dma_func1_alias(struct pci_dev *dev)
{
    if (PCI_FUNC(dev->devfn) != 1) {
        dev->dma_alias_devfn = PCI_DEVFN(PCI_SLOT(dev->devfn), 1);
        dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
    }
}

void quirk_dma_func0_alias(struct pci_dev *dev)
{
    if (PCI_FUNC(dev->devfn) != 0) {
        dev->dma_alias_devfn = PCI_DEVFN(PCI_SLOT(dev->devfn), 0);
        dev->dev_flags |= PCI_DEV_FLAGS_DMA_ALIAS_DEVFN;
    }
}

void quirk_broken_intx_masking(struct pci_dev *dev) { dev->broken_intx_masking = 1; }

// The NTB's BAR sizes are what firmware programmed in two size registers,
// not what the BARs answer when sized.
void quirk_intel_ntb(struct pci_dev *dev)
{
    u8 val;
    if (pci_read_config_byte(dev, 0x00d0, &val) == 0 && val < 64)
        dev->resource[2].end = dev->resource[2].start + ((u64)1 << val) - 1;
    if (pci_read_config_byte(dev, 0x00d1, &val) == 0 && val < 64)
        dev->resource[4].end = dev->resource[4].start + ((u64)1 << val) - 1;
}

void quirk_intel_mc_errata(struct pci_dev *dev)
{
    static bool reported;
    u16 rcc;

    if (pcie_bus_config == PCIE_BUS_TUNE_OFF)
        return;
    if (pci_read_config_word(dev, 0x48, &rcc)) {
        dev_err(&dev->dev, "Error attempting to read the read completion coalescing register\n");
        return;
    }
    if (!(rcc & (1 << 10)))
        return;
    rcc &= ~(1 << 10);
    if (pci_write_config_word(dev, 0x48, rcc)) {
        dev_err(&dev->dev, "Error attempting to write the read completion coalescing register\n");
        return;
    }
    if (!reported) {
        reported = true;
        dev_info(&dev->dev, "Read completion coalescing disabled due to hardware errata relating to 256B MPS\n");
    }
}

void fixup_mpss_256(struct pci_dev *dev) { dev->pcie_mpss = 1; }

void quirk_hotplug_bridge(struct pci_dev *dev) { dev->is_hotplug_bridge = 1; }

void quirk_p64h2_1k_io(struct pci_dev *dev)
{
    u16 en1k;
    pci_read_config_word(dev, 0x40, &en1k);
    if (en1k & 0x200) {
        dev_info(&dev->dev, "Enable I/O Space to 1KB granularity\n");
        dev->io_window_1k = 1;
    }
}

void fixup_rev1_53c810(struct pci_dev *dev)
{
    if ((dev->class_ >> 8) == 0) {
        dev_info(&dev->dev, "NCR 53c810 rev 1 detected; setting PCI class\n");
        dev->class_ = PCI_CLASS_STORAGE_SCSI << 8;
    }
}

// Netmos multi-I/O boards with parallel ports are served by the combined
// parallel/serial driver, which looks for the "other" class.
void quirk_netmos(struct pci_dev *dev)
{
    unsigned int num_parallel = (dev->subsystem_device & 0xf0) >> 4;
    unsigned int num_serial = dev->subsystem_device & 0xf;

    switch (dev->device) {
    case 0x9835:
        if (dev->subsystem_vendor == 0x1014 && dev->subsystem_device == 0x0299)
            return;
        [[fallthrough]];
    case 0x9735:
    case 0x9745:
    case 0x9845:
    case 0x9855:
        if (num_parallel) {
            dev_info(&dev->dev, "Netmos %04x (%u parallel, %u serial); changing class SERIAL to OTHER (use parport_serial)\n",
                     dev->device, num_parallel, num_serial);
            dev->class_ = (PCI_CLASS_COMMUNICATION_OTHER << 8) | (dev->class_ & 0xff);
        }
        break;
    default:
        break;
    }
}

// Early PLX 9050 revisions cannot use a BAR whose bit 7 is set: grow such
// a 128-byte BAR to 256 bytes so that placement keeps the bit clear.
void quirk_plx_pci9050(struct pci_dev *dev)
{
    if (dev->revision >= 2)
        return;
    for (unsigned int bar = 0; bar <= 1; bar++) {
        if (pci_resource_len(dev, bar) == 0x80 && (pci_resource_start(dev, bar) & 0x80)) {
            dev_info(&dev->dev, "Re-allocating PLX PCI 9050 BAR %u to length 256 to avoid bit 7 bug\n", bar);
            unset_resource(&dev->resource[bar], 0xff);
        }
    }
}

void quirk_tc86c001_ide(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[0];
    if (r->start & 0x8)
        unset_resource(r, 0xf);
}

// The Alder I/O APIC answers for BAR 0 but decodes nothing behind BARs 1-5.
void quirk_alder_ioapic(struct pci_dev *pdev)
{
    if ((pdev->class_ >> 8) != 0xff00)
        return;
    if (pci_resource_start(pdev, 0) && pci_resource_len(pdev, 0))
        insert_resource(&iomem_resource, &pdev->resource[0]);
    for (int i = 1; i < 6; i++)
        pdev->resource[i] = resource{};
}

void asus_hides_ac97_lpc(struct pci_dev *dev)
{
    if (dev->subsystem_vendor != 0x1043 || dev->device != 0x3227)
        return;
    unhide_config_bits(dev, 0x50, 1, 0xc0, "Onboard AC97/MC97 devices continue to play 'hide and seek'! 0x%x\n",
                       "Enabled onboard AC97/MC97 devices\n");
}

void quirk_sis_96x_smbus(struct pci_dev *dev)
{
    u8 val = 0;
    pci_read_config_byte(dev, 0x77, &val);
    if (val & 0x10) {
        dev_info(&dev->dev, "Enabling SiS 96x SMBus\n");
        pci_write_config_byte(dev, 0x77, val & ~0x10);
    }
}

// A SiS 503 ID may be a 96x south bridge with its real ID hidden behind a
// detect bit.
void quirk_sis_503(struct pci_dev *dev)
{
    u8 reg;
    u16 devid;

    pci_read_config_byte(dev, 0x40, &reg);
    pci_write_config_byte(dev, 0x40, reg | 0x40);
    pci_read_config_word(dev, PCI_DEVICE_ID, &devid);
    if ((devid & 0xfff0) != 0x0960 && devid != 0x0018) {
        pci_write_config_byte(dev, 0x40, reg);
        return;
    }
    dev->device = devid;
    quirk_sis_96x_smbus(dev);
}

// ---- boards whose firmware hides the i801 SMBus function
namespace {

struct asus_hostbridge {
    u16 subvendor;
    u16 bridge;
    u16 subdevice;
};

const asus_hostbridge asus_hostbridges[] = {
    {0x1043, 0x1a30, 0x8025}, {0x1043, 0x1a30, 0x8070}, {0x1043, 0x1a30, 0x8088}, {0x1043, 0x1a30, 0x1626},
    {0x1043, 0x2530, 0x8030}, {0x1043, 0x254c, 0x80c9}, {0x1043, 0x255d, 0x8070}, {0x1043, 0x2560, 0x80b1},
    {0x1043, 0x2560, 0x80b2}, {0x1043, 0x2560, 0x8093}, {0x1043, 0x2570, 0x80f2}, {0x1043, 0x2590, 0x1882},
    {0x1043, 0x2590, 0x1977}, {0x1043, 0x3340, 0x184b}, {0x1043, 0x3340, 0x186a}, {0x1043, 0x3580, 0x1751},
    {0x1043, 0x3580, 0x1821}, {0x1043, 0x3580, 0x1897},
    {0x103c, 0x3340, 0x088c}, {0x103c, 0x3340, 0x0890}, {0x103c, 0x2570, 0x006a}, {0x103c, 0x2570, 0x12bc},
    {0x103c, 0x2570, 0x12bd}, {0x103c, 0x2578, 0x12bf},
    {0x144d, 0x3340, 0xc00c},
    {0x0e11, 0x3340, 0x0058}, {0x0e11, 0x7123, 0xb16c}, {0x0e11, 0x24c2, 0x00b8}, {0x0e11, 0x24c2, 0x00b9},
    {0x0e11, 0x24c2, 0x00ba}, {0x0e11, 0x1132, 0x001a},
};

} // namespace

void asus_hides_smbus_hostbridge(struct pci_dev *dev)
{
    if (dev->vendor != PCI_VENDOR_ID_INTEL)
        return;
    for (const auto &e : asus_hostbridges)
        if (e.subvendor == dev->subsystem_vendor && e.bridge == dev->device &&
            e.subdevice == dev->subsystem_device)
            asus_hides_smbus = 1;
}

void asus_hides_smbus_lpc(struct pci_dev *dev)
{
    if (!asus_hides_smbus)
        return;
    unhide_config_bits(dev, 0xf2, 2, 0x8, "i801 SMBus device continues to play 'hide and seek'! 0x%x\n",
                       "Enabled i801 SMBus device\n");
}

// On ICH6 the SMBus function is disabled in the root complex registers,
// which stay mapped from suspend until resume.
void asus_hides_smbus_lpc_ich6_suspend(struct pci_dev *dev)
{
    u32 rcba;
    if (!asus_hides_smbus)
        return;
    WARN_ON(asus_rcba_base);
    pci_read_config_dword(dev, 0xf0, &rcba);
    asus_rcba_base = ioremap_nocache(rcba & 0xffffc000u, 0x4000);
}

void asus_hides_smbus_lpc_ich6_resume_early(struct pci_dev *)
{
    if (!asus_rcba_base)
        return;
    u32 val = readl((u8 __iomem *)asus_rcba_base + 0x3418);
    writel(val & 0xfffffff7u, (u8 __iomem *)asus_rcba_base + 0x3418);
}

void asus_hides_smbus_lpc_ich6_resume(struct pci_dev *dev)
{
    if (!asus_rcba_base)
        return;
    iounmap(asus_rcba_base);
    asus_rcba_base = nullptr;
    dev_info(&dev->dev, "Enabled ICH6/i801 SMBus device\n");
}

void asus_hides_smbus_lpc_ich6(struct pci_dev *dev)
{
    asus_hides_smbus_lpc_ich6_suspend(dev);
    asus_hides_smbus_lpc_ich6_resume_early(dev);
    asus_hides_smbus_lpc_ich6_resume(dev);
}

void quirk_eisa_bridge(struct pci_dev *dev) { dev->class_ = PCI_CLASS_BRIDGE_EISA << 8; }

// SB600/SB700 SATA left in IDE mode by firmware is switched to AHCI.
void quirk_amd_ide_mode(struct pci_dev *pdev)
{
    u8 tmp;
    pci_read_config_byte(pdev, PCI_CLASS_DEVICE, &tmp);
    if (tmp == 0x01) {
        pci_read_config_byte(pdev, 0x40, &tmp);
        pci_write_config_byte(pdev, 0x40, tmp | 1);
        pci_write_config_byte(pdev, PCI_CLASS_PROG, 0x01);
        pci_write_config_byte(pdev, PCI_CLASS_DEVICE, 0x06);
        pci_write_config_byte(pdev, 0x40, tmp);
        pdev->class_ = PCI_CLASS_STORAGE_SATA_AHCI;
        dev_info(&pdev->dev, "set SATA to AHCI mode\n");
    }
}

void quirk_transparent_bridge(struct pci_dev *dev) { dev->transparent = 1; }

void quirk_dunord(struct pci_dev *dev) { unset_resource(&dev->resource[1], 0xffffff); }

void quirk_vt82c598_id(struct pci_dev *dev)
{
    pci_write_config_byte(dev, 0xfc, 0);
    pci_read_config_word(dev, PCI_DEVICE_ID, &dev->device);
}

// The device numbers of the functions inside a VIA south bridge, whose
// interrupt lines must be written back by the enable-phase hook.
void quirk_via_bridge(struct pci_dev *dev)
{
    switch (dev->device) {
    case 0x0686:
        via_vlink_dev_lo = PCI_SLOT(dev->devfn);
        via_vlink_dev_hi = PCI_SLOT(dev->devfn);
        break;
    case 0x8231:
    case 0x3074:
    case 0x3109:
    case 0x3147:
        via_vlink_dev_lo = 17;
        break;
    case 0x3177:
        via_vlink_dev_lo = 16;
        break;
    case 0x3227:
    case 0x3337:
        via_vlink_dev_lo = 15;
        break;
    default:
        break;
    }
}

void quirk_via_acpi(struct pci_dev *d)
{
    u8 irq;
    pci_read_config_byte(d, 0x42, &irq);
    irq &= 0xf;
    if (irq && irq != 2)
        d->irq = irq;
}

void quirk_vt82c586_acpi(struct pci_dev *dev)
{
    if (dev->revision & 0x10)
        quirk_io_region(dev, 0x48, 256, PCI_BRIDGE_RESOURCES, "vt82c586 ACPI");
}

void quirk_vt82c686_acpi(struct pci_dev *dev)
{
    quirk_vt82c586_acpi(dev);
    quirk_io_region(dev, 0x70, 128, PCI_BRIDGE_RESOURCES + 1, "vt82c686 HW-mon");
    quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 2, "vt82c686 SMB");
}

void quirk_vt8235_acpi(struct pci_dev *dev)
{
    quirk_io_region(dev, 0x88, 128, PCI_BRIDGE_RESOURCES, "vt8235 PM");
    quirk_io_region(dev, 0xd0, 16, PCI_BRIDGE_RESOURCES + 1, "vt8235 SMB");
}

// ---- the ACPI, GPIO and generic decodes of Intel LPC bridges
namespace {

void ich_acpi_gpio(struct pci_dev *dev, u8 acpi_enable, u8 gpio_ctrl, const char *acpi_name, const char *gpio_name)
{
    u8 enable;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & acpi_enable)
        quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, acpi_name);
    pci_read_config_byte(dev, gpio_ctrl, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, gpio_ctrl - 4, 64, PCI_BRIDGE_RESOURCES + 1, gpio_name);
}

void ich6_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name, unsigned int size)
{
    u32 val;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    u32 base = val & 0xfffc;
    base &= ~(size - 1);
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void ich7_lpc_generic_decode(struct pci_dev *dev, unsigned int reg, const char *name)
{
    u32 val;
    pci_read_config_dword(dev, reg, &val);
    if (!(val & 1))
        return;
    u32 base = val & 0xfffc;
    u32 mask = ((val >> 16) & 0xfc) | 3;
    dev_info(&dev->dev, "%s PIO at %04x (mask %04x)\n", name, base, mask);
}

} // namespace

void quirk_ich4_lpc_acpi(struct pci_dev *dev)
{
    u8 enable;
    pci_read_config_byte(dev, 0x44, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x40, 128, PCI_BRIDGE_RESOURCES, "ICH4 ACPI/GPIO/TCO");
    pci_read_config_byte(dev, 0x5c, &enable);
    if (enable & 0x10)
        quirk_io_region(dev, 0x58, 64, PCI_BRIDGE_RESOURCES + 1, "ICH4 GPIO");
}

void quirk_ich6_lpc(struct pci_dev *dev)
{
    ich_acpi_gpio(dev, 0x80, 0x4c, "ICH6 ACPI/GPIO/TCO", "ICH6 GPIO");
    ich6_lpc_generic_decode(dev, 0x84, "LPC Generic IO decode 1", 128);
    ich6_lpc_generic_decode(dev, 0x88, "LPC Generic IO decode 2", 16);
}

void quirk_ich7_lpc(struct pci_dev *dev)
{
    ich_acpi_gpio(dev, 0x80, 0x4c, "ICH6 ACPI/GPIO/TCO", "ICH6 GPIO");
    ich7_lpc_generic_decode(dev, 0x84, "ICH7 LPC Generic IO decode 1");
    ich7_lpc_generic_decode(dev, 0x88, "ICH7 LPC Generic IO decode 2");
    ich7_lpc_generic_decode(dev, 0x8c, "ICH7 LPC Generic IO decode 3");
    ich7_lpc_generic_decode(dev, 0x90, "ICH7 LPC Generic IO decode 4");
}

// ---- PIIX4 power management: its ACPI and SMBus ranges, and the device
// resource decodes firmware may have opened (reported, not reserved)
namespace {

void piix4_io_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
    u32 devres;
    pci_read_config_dword(dev, port, &devres);
    if ((devres & enable) != enable)
        return;
    u32 mask = (devres >> 16) & 15;
    u32 base = devres & 0xffff;
    u32 size = 16;
    for (;;) {
        u32 bit = size >> 1;
        if ((bit & mask) == bit)
            break;
        size = bit;
    }
    base &= -size;
    dev_info(&dev->dev, "%s PIO at %04x-%04x\n", name, base, base + size - 1);
}

void piix4_mem_quirk(struct pci_dev *dev, const char *name, unsigned int port, unsigned int enable)
{
    u32 devres;
    pci_read_config_dword(dev, port, &devres);
    if ((devres & enable) != enable)
        return;
    u32 mask = (devres & 0x3f) << 16;
    u32 base = devres & 0xffff0000u;
    u32 size = 0x800000;
    for (;;) {
        u32 bit = size >> 1;
        if ((bit & mask) == bit)
            break;
        size = bit;
    }
    base &= -size;
    dev_info(&dev->dev, "%s MMIO at %04x-%04x\n", name, base, base + size - 1);
}

} // namespace

void quirk_piix4_acpi(struct pci_dev *dev)
{
    u32 res_a;

    quirk_io_region(dev, 0x40, 64, PCI_BRIDGE_RESOURCES, "PIIX4 ACPI");
    quirk_io_region(dev, 0x90, 16, PCI_BRIDGE_RESOURCES + 1, "PIIX4 SMB");

    pci_read_config_dword(dev, 0x5c, &res_a);
    piix4_io_quirk(dev, "PIIX4 devres B", 0x60, 3 << 21);
    piix4_io_quirk(dev, "PIIX4 devres C", 0x64, 3 << 21);
    if (res_a & (1u << 29)) {
        piix4_io_quirk(dev, "PIIX4 devres E", 0x68, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres F", 0x6c, 1 << 7);
    }
    if (res_a & (1u << 30)) {
        piix4_io_quirk(dev, "PIIX4 devres G", 0x70, 1 << 20);
        piix4_mem_quirk(dev, "PIIX4 devres H", 0x74, 1 << 7);
    }
    piix4_io_quirk(dev, "PIIX4 devres I", 0x78, 1 << 20);
    piix4_io_quirk(dev, "PIIX4 devres J", 0x7c, 1 << 20);
}

void quirk_ali7101_acpi(struct pci_dev *dev)
{
    quirk_io_region(dev, 0xe0, 64, PCI_BRIDGE_RESOURCES, "ali7101 ACPI");
    quirk_io_region(dev, 0xe2, 32, PCI_BRIDGE_RESOURCES + 1, "ali7101 SMB");
}

void quirk_cs5536_vsa(struct pci_dev *dev)
{
    struct resource *res = &dev->resource[0];
    if (pci_resource_len(dev, 0) != 8) {
        res->end = res->start + 8 - 1;
        dev_info(&dev->dev, "CS5536 ISA bridge bug detected (incorrect header); workaround applied\n");
    }
}

void quirk_s3_64M(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[0];
    if ((r->start & 0x3ffffff) || r->end != r->start + 0x3ffffff)
        unset_resource(r, 0x3ffffff);
}

void quirk_extend_bar_to_page(struct pci_dev *dev)
{
    for (int i = 0; i <= PCI_STD_RESOURCE_END - 1; i++) {
        struct resource *r = &dev->resource[i];
        if ((r->flags & IORESOURCE_MEM) && resource_size(r) < 4096) {
            r->end = 4096 - 1;
            r->start = 0;
            r->flags |= IORESOURCE_UNSET;
            dev_info(&dev->dev, "expanded BAR %d to page size: %pR\n", i, r);
        }
    }
}

void quirk_citrine(struct pci_dev *dev) { dev->cfg_size = 0xa0; }

void quirk_tigerpoint_bm_sts(struct pci_dev *dev)
{
    u32 pmbase;
    pci_read_config_dword(dev, 0x40, &pmbase);
    pmbase &= 0xff80;
    u16 pm1a = inw((u16)pmbase);
    if (pm1a & 0x10) {
        dev_info(&dev->dev, "[Firmware Bug]: TigerPoint LPC.BM_STS cleared\n");
        outw(0x10, (u16)pmbase);
    }
}

// ---- final phase

void quirk_remove_d3_delay(struct pci_dev *dev) { dev->d3_delay = 0; }

void disable_igfx_irq(struct pci_dev *dev)
{
    void __iomem *regs = pci_ioremap_bar(dev, 0);
    if (!regs) {
        dev_warn(&dev->dev, "igfx quirk: Can't iomap PCI device\n");
        return;
    }
    if (readl((u8 __iomem *)regs + 0x4400c)) {
        dev_warn(&dev->dev, "BIOS left Intel GPU interrupts enabled; disabling\n");
        writel(0, (u8 __iomem *)regs + 0x4400c);
    }
    iounmap(regs);
}

// Reading VPD past 128 bytes hangs these Broadcom parts.
void quirk_brcm_570x_limit_vpd(struct pci_dev *dev)
{
    bool limit = dev->device == 0x164a || dev->device == 0x16aa || dev->device == 0x164c ||
                 dev->device == 0x16ac || (dev->device == 0x1639 && dev->revision < 0x10);
    if (limit && dev->vpd)
        dev->vpd->len = 0x80;
}

void quirk_via_cx700_pci_parking_caching(struct pci_dev *dev)
{
    struct pci_dev *p = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, nullptr);
    if (!p)
        return;
    struct pci_dev *second = pci_get_device(PCI_VENDOR_ID_VIA, 0x3104, p);
    if (!second)
        return;
    pci_dev_put(second);

    u8 b;
    if (pci_read_config_byte(dev, 0x76, &b) == 0 && (b & 0x40)) {
        pci_write_config_byte(dev, 0x76, b ^ 0x40);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI parking\n");
    }
    if (pci_read_config_byte(dev, 0x72, &b) == 0 && b != 0) {
        pci_write_config_byte(dev, 0x72, 0x0);
        pci_write_config_byte(dev, 0x75, 0x1);
        pci_write_config_byte(dev, 0x77, 0x0);
        dev_info(&dev->dev, "Disabling VIA CX700 PCI caching\n");
    }
}

void quirk_nvidia_ck804_pcie_aer_ext_cap(struct pci_dev *dev)
{
    u8 b;
    if (pci_read_config_byte(dev, 0xf41, &b) == 0 && !(b & 0x20)) {
        pci_write_config_byte(dev, 0xf41, b | 0x20);
        dev_info(&dev->dev, "Linking AER extended capability\n");
    }
}

void quirk_disable_aspm_l0s(struct pci_dev *dev)
{
    dev_info(&dev->dev, "Disabling L0s\n");
    // The host tests of the fix-up table link no link power management.
    if (pci_disable_link_state)
        pci_disable_link_state(dev, PCIE_LINK_STATE_L0S);
}

// Firmware may leave an e100 interrupting with no driver to take it.
void quirk_e100_interrupt(struct pci_dev *dev)
{
    static const u16 ids[][2] = {
        {0x1029, 0x1029}, {0x1030, 0x1034}, {0x1038, 0x103e}, {0x1050, 0x1057}, {0x1059, 0x1059},
        {0x1064, 0x106b}, {0x1091, 0x1095}, {0x1209, 0x1209}, {0x1229, 0x1229}, {0x2449, 0x2449},
        {0x2459, 0x2459}, {0x245d, 0x245d}, {0x27dc, 0x27dc},
    };
    bool known = false;
    for (const auto &r : ids)
        if (dev->device >= r[0] && dev->device <= r[1])
            known = true;
    if (!known)
        return;

    u16 command, pmcsr;
    u32 bar0;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    pci_read_config_dword(dev, PCI_BASE_ADDRESS_0, &bar0);
    if (!(command & PCI_COMMAND_MEMORY) || !bar0)
        return;
    int pm = pci_find_capability(dev, PCI_CAP_ID_PM);
    if (pm) {
        pci_read_config_word(dev, pm + PCI_PM_CTRL, &pmcsr);
        if ((pmcsr & PCI_PM_CTRL_STATE_MASK) != PCI_D0)
            return;
    }
    u8 __iomem *csr = (u8 __iomem *)ioremap_nocache(pci_resource_start(dev, 0), 8);
    if (!csr) {
        dev_warn(&dev->dev, "Can't map e100 registers\n");
        return;
    }
    if (readb(csr + 3) == 0) {
        dev_warn(&dev->dev, "Firmware left e100 interrupts enabled; disabling\n");
        writeb(1, csr + 3);
    }
    iounmap(csr);
}

// ---- boot interrupts: chipsets that mirror an I/O APIC interrupt on the
// legacy line once the I/O APIC masks it
namespace {

void boot_interrupts_disabled(struct pci_dev *dev)
{
    dev_info(&dev->dev, "disabled boot interrupts on device [%04x:%04x]\n", dev->vendor, dev->device);
}

} // namespace

void quirk_disable_amd_8111_boot_interrupt(struct pci_dev *dev)
{
    u16 pci_config_word;
    if (noioapicquirk)
        return;
    pci_read_config_word(dev, 0x56, &pci_config_word);
    if (!pci_config_word) {
        dev_info(&dev->dev, "boot interrupts on device [%04x:%04x] already disabled\n", dev->vendor, dev->device);
        return;
    }
    pci_write_config_word(dev, 0x56, 0);
    boot_interrupts_disabled(dev);
}

void quirk_disable_amd_813x_boot_interrupt(struct pci_dev *dev)
{
    u32 pci_config_dword;
    if (noioapicquirk)
        return;
    if (dev->revision == 0x12 || dev->revision == 0x13)
        return;
    pci_read_config_dword(dev, 0x40, &pci_config_dword);
    pci_write_config_dword(dev, 0x40, pci_config_dword & ~1u);
    boot_interrupts_disabled(dev);
}

void quirk_disable_broadcom_boot_interrupt(struct pci_dev *dev)
{
    u32 pci_config_dword;
    if (noioapicquirk)
        return;
    pci_read_config_dword(dev, 0x64, &pci_config_dword);
    pci_write_config_dword(dev, 0x64, pci_config_dword | 1);
    for (u8 irq = 0x10; irq < 0x10 + 32; irq++) {
        outb(irq, 0xc00);
        outb(0, 0xc01);
    }
    pci_write_config_dword(dev, 0x64, pci_config_dword);
    boot_interrupts_disabled(dev);
}

void quirk_disable_intel_boot_interrupt(struct pci_dev *dev)
{
    u16 pci_config_word;
    if (noioapicquirk)
        return;
    pci_read_config_word(dev, 0x40, &pci_config_word);
    pci_write_config_word(dev, 0x40, pci_config_word | 0x4000);
    boot_interrupts_disabled(dev);
}

void quirk_reroute_to_boot_interrupts_intel(struct pci_dev *dev)
{
    if (noioapicquirk || noioapicreroute)
        return;
    dev->irq_reroute_variant = 1; // the Intel variant
    dev_info(&dev->dev, "rerouting interrupts for [%04x:%04x]\n", dev->vendor, dev->device);
}

void quirk_intel_pcie_pm(struct pci_dev *dev)
{
    pci_pm_d3_delay = 120;
    dev->no_d1d2 = 1;
}

void quirk_pcie_mch(struct pci_dev *pdev)
{
    pci_msi_off(pdev);
    pdev->no_msi = 1;
}

void quirk_disable_pxb(struct pci_dev *pdev)
{
    u16 config;
    if (pdev->revision != 0x04)
        return;
    pci_read_config_word(pdev, 0x40, &config);
    if (config & (1 << 6)) {
        config &= ~(1 << 6);
        pci_write_config_word(pdev, 0x40, config);
        dev_info(&pdev->dev, "C0 revision 450NX. Disabling PCI restreaming\n");
    }
}

void quirk_mediagx_master(struct pci_dev *dev)
{
    u8 reg;
    pci_read_config_byte(dev, 0x41, &reg);
    if (reg & 2) {
        reg &= ~2;
        dev_info(&dev->dev, "Fixup for MediaGX/Geode Slave Disconnect Boundary (0x41=0x%02x)\n", reg);
        pci_write_config_byte(dev, 0x41, reg);
    }
}

void quirk_amd_ordering(struct pci_dev *dev)
{
    u32 pcic;
    pci_read_config_dword(dev, 0x4c, &pcic);
    if ((pcic & 6) != 6) {
        pcic |= 6;
        dev_warn(&dev->dev, "BIOS failed to enable PCI standards compliance; fixing this error\n");
        pci_write_config_dword(dev, 0x4c, pcic);
        pci_read_config_dword(dev, 0x84, &pcic);
        pcic |= 1u << 23;
        pci_write_config_dword(dev, 0x84, pcic);
    }
}

void quirk_cardbus_legacy(struct pci_dev *dev) { pci_write_config_dword(dev, 0x44, 0); }

void quirk_amd_8131_mmrbc(struct pci_dev *dev)
{
    if (dev->subordinate && dev->revision <= 0x12) {
        dev_info(&dev->dev, "AMD8131 rev %x detected; disabling PCI-X MMRBC\n", dev->revision);
        dev->subordinate->bus_flags |= PCI_BUS_FLAGS_NO_MMRBC;
    }
}

void quirk_ioapic_rmw(struct pci_dev *dev)
{
    if (PCI_SLOT(dev->devfn) == 0 && dev->bus->number == 0)
        sis_apic_bug = 1;
}

void quirk_amd_ioapic(struct pci_dev *dev)
{
    if (dev->revision >= 0x02) {
        dev_warn(&dev->dev, "I/O APIC: AMD Erratum #22 may be present. In the event of instability try\n");
        dev_warn(&dev->dev, "        : booting with the \"noapic\" option\n");
    }
}

void quirk_via_vt8237_bypass_apic_deassert(struct pci_dev *dev)
{
    u8 misc_control2;
    pci_read_config_byte(dev, 0x5b, &misc_control2);
    if (!(misc_control2 & 0x08)) {
        dev_info(&dev->dev, "Bypassing VIA 8237 APIC De-Assert Message\n");
        pci_write_config_byte(dev, 0x5b, misc_control2 | 0x08);
    }
}

void quirk_via_ioapic(struct pci_dev *dev)
{
    u8 tmp = nr_ioapics < 1 ? 0 : 0x1f;
    dev_info(&dev->dev, "%sbling VIA external APIC routing\n", tmp == 0 ? "Disa" : "Ena");
    pci_write_config_byte(dev, 0x58, tmp);
}

void quirk_xio2000a(struct pci_dev *dev)
{
    struct pci_dev *pdev;
    u16 command;

    dev_warn(&dev->dev, "TI XIO2000a quirk detected; secondary bus fast back-to-back transfers disabled\n");
    if (!dev->subordinate)
        return;
    list_for_each_entry(pdev, &dev->subordinate->devices, bus_list) {
        pci_read_config_word(pdev, PCI_COMMAND, &command);
        if (command & PCI_COMMAND_FAST_BACK)
            pci_write_config_word(pdev, PCI_COMMAND, command & ~PCI_COMMAND_FAST_BACK);
    }
}

void quirk_ati_exploding_mce(struct pci_dev *dev)
{
    dev_info(&dev->dev, "ATI Northbridge, reserving I/O ports 0x3b0 to 0x3bb\n");
    request_region(0x3b0, 0x0c, "RadeonIGP");
    request_region(0x3d3, 0x01, "RadeonIGP");
}

// ---- chipsets whose direct PCI-to-PCI transfers fail in one way or another
namespace {

void limit_pci_pci(struct pci_dev *dev, unsigned int bits, unsigned int also)
{
    if (!(pci_pci_problems & bits)) {
        dev_info(&dev->dev, "Limiting direct PCI/PCI transfers\n");
        pci_pci_problems |= bits | also;
    }
}

} // namespace

void quirk_natoma(struct pci_dev *dev) { limit_pci_pci(dev, PCIPCI_NATOMA, 0); }
void quirk_triton(struct pci_dev *dev) { limit_pci_pci(dev, PCIPCI_TRITON, 0); }
void quirk_viaetbf(struct pci_dev *dev) { limit_pci_pci(dev, PCIPCI_VIAETBF, 0); }
void quirk_vsfx(struct pci_dev *dev) { limit_pci_pci(dev, PCIPCI_VSFX, 0); }
void quirk_alimagik(struct pci_dev *dev) { limit_pci_pci(dev, PCIPCI_ALIMAGIK, PCIPCI_TRITON); }

void quirk_nopcipci(struct pci_dev *dev)
{
    if (!(pci_pci_problems & PCIPCI_FAIL)) {
        dev_info(&dev->dev, "Disabling direct PCI/PCI transfers\n");
        pci_pci_problems |= PCIPCI_FAIL;
    }
}

void quirk_nopciamd(struct pci_dev *dev)
{
    if (dev->revision == 0x13) {
        dev_info(&dev->dev, "Chipset erratum: Disabling direct PCI/AGP transfers\n");
        pci_pci_problems |= PCIAGP_FAIL;
    }
}

// Some VIA north bridges corrupt data when a south bridge of the
// affected revisions is attached.
void quirk_vialatency(struct pci_dev *dev)
{
    struct pci_dev *p = pci_get_device(PCI_VENDOR_ID_VIA, 0x0686, nullptr);
    if (p) {
        bool affected = p->revision >= 0x40 && p->revision <= 0x42;
        pci_dev_put(p);
        if (!affected)
            return;
    } else {
        p = pci_get_device(PCI_VENDOR_ID_VIA, 0x8231, nullptr);
        if (!p)
            return;
        bool affected = p->revision >= 0x10 && p->revision <= 0x12;
        pci_dev_put(p);
        if (!affected)
            return;
    }
    u8 busarb;
    pci_read_config_byte(dev, 0x76, &busarb);
    busarb &= ~(1 << 5);
    busarb |= 1 << 4;
    pci_write_config_byte(dev, 0x76, busarb);
    dev_info(&dev->dev, "Applying VIA southbridge workaround\n");
}

void quirk_isa_dma_hangs(struct pci_dev *dev)
{
    if (!isa_dma_bridge_buggy) {
        isa_dma_bridge_buggy = 1;
        dev_info(&dev->dev, "Activating ISA DMA hang workarounds\n");
    }
}

// The 440FX with a PIIX3 needs the south bridge's passive release on, or
// ISA DMA and PCI masters deadlock.
void quirk_passive_release(struct pci_dev *dev)
{
    struct pci_dev *d = nullptr;
    u8 dlc;
    while ((d = pci_get_device(PCI_VENDOR_ID_INTEL, PCI_DEVICE_ID_INTEL_82371SB_0, d)) != nullptr) {
        pci_read_config_byte(d, 0x82, &dlc);
        if (!(dlc & 1 << 1)) {
            dev_info(&d->dev, "PIIX3: Enabling Passive Release\n");
            dlc |= 1 << 1;
            pci_write_config_byte(d, 0x82, dlc);
        }
    }
    (void)dev;
}

void quirk_mellanox_tavor(struct pci_dev *dev) { dev->broken_parity_status = 1; }

// ---- enable phase

void quirk_brcm_5719_limit_mrrs(struct pci_dev *dev)
{
    u32 rev;
    pci_read_config_dword(dev, 0xf4, &rev);
    if (rev == 0x05719000) {
        int readrq = pcie_get_readrq(dev);
        if (readrq > 2048)
            pcie_set_readrq(dev, 2048);
    }
}

void quirk_via_vlink(struct pci_dev *dev)
{
    u8 irq, new_irq;

    if (via_vlink_dev_lo == -1)
        return;
    new_irq = (u8)dev->irq;
    if (!new_irq || new_irq > 15)
        return;
    int slot = PCI_SLOT(dev->devfn);
    if (dev->bus->number != 0 || slot > via_vlink_dev_hi || slot < via_vlink_dev_lo)
        return;
    pci_read_config_byte(dev, PCI_INTERRUPT_LINE, &irq);
    if (new_irq != irq) {
        dev_info(&dev->dev, "VIA VLink IRQ fixup, from %d to %d\n", irq, new_irq);
        udelay(15);
        pci_write_config_byte(dev, PCI_INTERRUPT_LINE, new_irq);
    }
}

} // extern "C"

// ---- device-specific methods: resets, DMA sources, ACS
namespace {

constexpr int kFlrSettleMs = 100;

int reset_intel_82599_sfp_virtfn(struct pci_dev *dev, int probe)
{
    // The virtual function has function-level reset but does not say so.
    if (probe)
        return 0;
    if (!pci_wait_for_pending_transaction(dev))
        dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
    msleep(kFlrSettleMs);
    return 0;
}

int reset_ivb_igd(struct pci_dev *dev, int probe)
{
    if (probe)
        return 0;
    u8 __iomem *mmio = (u8 __iomem *)pci_ioremap_bar(dev, 0);
    if (!mmio)
        return -ENOMEM;
    writel(2, mmio + 0x45010);     // the graphics reset request
    writel(5, mmio + 0xc2004);     // flush
    writel(readl(mmio + 0xc7204) & ~1u, mmio + 0xc7204); // panel power off
    // Wait up to 10 s for the panel power cycle to finish.
    bool done = false;
    for (int i = 0; i < 1000; i++) {
        if (!(readl(mmio + 0xc7200) & 0xb0000000u)) {
            done = true;
            break;
        }
        msleep(10);
    }
    if (!done)
        dev_warn(&dev->dev, "timeout during reset\n");
    writel(2, mmio + 0xd0100);
    iounmap(mmio);
    return 0;
}

int reset_intel_generic_dev(struct pci_dev *dev, int probe)
{
    // Intel USB controllers reset through a vendor-specific capability.
    if ((dev->class_ >> 8) != PCI_CLASS_SERIAL_USB)
        return -ENOTTY;
    int pos = pci_find_capability(dev, PCI_CAP_ID_VNDR);
    if (!pos)
        return -ENOTTY;
    if (probe)
        return 0;
    pci_write_config_byte(dev, pos + 0x4, 1);
    msleep(kFlrSettleMs);
    return 0;
}

int reset_chelsio_generic_dev(struct pci_dev *dev, int probe)
{
    u16 old_command, msix_flags;

    if ((dev->device & 0xf000) != 0x4000)
        return -ENOTTY;
    if (probe)
        return 0;
    // The T4 loses pending transactions unless it can complete them: keep
    // it mastering and its MSI-X vectors masked across the reset.
    pci_read_config_word(dev, PCI_COMMAND, &old_command);
    pci_write_config_word(dev, PCI_COMMAND, old_command | PCI_COMMAND_MASTER);
    pci_save_state(dev);
    if (dev->msix_cap) {
        pci_read_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS, &msix_flags);
        if (!(msix_flags & PCI_MSIX_FLAGS_ENABLE))
            pci_write_config_word(dev, dev->msix_cap + PCI_MSIX_FLAGS,
                                  msix_flags | PCI_MSIX_FLAGS_ENABLE | PCI_MSIX_FLAGS_MASKALL);
    }
    if (!pci_wait_for_pending_transaction(dev))
        dev_err(&dev->dev, "transaction is not cleared; proceeding with reset anyway\n");
    pcie_capability_set_word(dev, PCI_EXP_DEVCTL, PCI_EXP_DEVCTL_BCR_FLR);
    msleep(kFlrSettleMs);
    pci_restore_state(dev);
    pci_write_config_word(dev, PCI_COMMAND, old_command);
    return 0;
}

struct pci_dev_reset_method {
    u16 vendor;
    u16 device;
    int (*reset)(struct pci_dev *dev, int probe);
};

const pci_dev_reset_method pci_dev_reset_methods[] = {
    {PCI_VENDOR_ID_INTEL, 0x10ed, reset_intel_82599_sfp_virtfn},
    {PCI_VENDOR_ID_INTEL, 0x0156, reset_ivb_igd},
    {PCI_VENDOR_ID_INTEL, 0x0166, reset_ivb_igd},
    {PCI_VENDOR_ID_INTEL, (u16)PCI_ANY_ID, reset_intel_generic_dev},
    {0x1425, (u16)PCI_ANY_ID, reset_chelsio_generic_dev},
    {0, 0, nullptr},
};

template <typename Row>
bool method_matches(const Row &r, const struct pci_dev *dev)
{
    return (r.vendor == dev->vendor || r.vendor == (u16)PCI_ANY_ID) &&
           (r.device == dev->device || r.device == (u16)PCI_ANY_ID);
}

// Some Ricoh functions issue their DMA with function 0's requester ID.
struct pci_dev *pci_func_0_dma_source(struct pci_dev *dev)
{
    if (!PCI_FUNC(dev->devfn))
        return pci_dev_get(dev);
    struct pci_dev *f0 = pci_get_slot(dev->bus, PCI_DEVFN(PCI_SLOT(dev->devfn), 0));
    return f0 ? f0 : pci_dev_get(dev);
}

struct pci_dev_dma_source_row {
    u16 vendor;
    u16 device;
    struct pci_dev *(*dma_source)(struct pci_dev *dev);
};

const pci_dev_dma_source_row pci_dev_dma_source[] = {
    {PCI_VENDOR_ID_RICOH, 0xe822, pci_func_0_dma_source},
    {PCI_VENDOR_ID_RICOH, 0xe230, pci_func_0_dma_source},
    {PCI_VENDOR_ID_RICOH, 0xe832, pci_func_0_dma_source},
    {PCI_VENDOR_ID_RICOH, 0xe476, pci_func_0_dma_source},
    {0, 0, nullptr},
};

// AMD south-bridge functions with an IOMMU (announced by the IVRS table)
// cannot talk to each other around it.
int pci_quirk_amd_sb_acs(struct pci_dev *dev, u16 acs_flags)
{
    acpi_table_header *header = nullptr;
    if (!dev->multifunction || !pci_is_root_bus(dev->bus))
        return -ENODEV;
    if (ACPI_FAILURE(acpi_get_table("IVRS", 0, &header)) || !header)
        return -ENODEV;
    // Egress control and direct translated P2P are not provided.
    return acs_flags & (PCI_ACS_EC | PCI_ACS_DT) ? 0 : 1;
}

// Root ports of these PCHs isolate their devices once the enable method
// below has run, without announcing ACS.
const u16 pci_quirk_intel_pch_acs_ids[] = {
    0x3b42, 0x3b43, 0x3b44, 0x3b45, 0x3b46, 0x3b47, 0x3b48, 0x3b49, 0x3b4a, 0x3b4b, 0x3b4c, 0x3b4d, 0x3b4e,
    0x3b4f, 0x3b50, 0x3b51,
    0x1c10, 0x1c11, 0x1c12, 0x1c13, 0x1c14, 0x1c15, 0x1c16, 0x1c17, 0x1c18, 0x1c19, 0x1c1a, 0x1c1b, 0x1c1c,
    0x1c1d, 0x1c1e, 0x1c1f,
    0x1e10, 0x1e11, 0x1e12, 0x1e13, 0x1e14, 0x1e15, 0x1e16, 0x1e17, 0x1e18, 0x1e19, 0x1e1a, 0x1e1b, 0x1e1c,
    0x1e1d, 0x1e1e, 0x1e1f,
    0x8c10, 0x8c11, 0x8c12, 0x8c13, 0x8c14, 0x8c15, 0x8c16, 0x8c17, 0x8c18, 0x8c19, 0x8c1a, 0x8c1b, 0x8c1c,
    0x8c1d, 0x8c1e, 0x8c1f,
    0x9c10, 0x9c11, 0x9c12, 0x9c13, 0x9c14, 0x9c15, 0x9c16, 0x9c17, 0x9c18, 0x9c19, 0x9c1a, 0x9c1b,
    0x9c90, 0x9c91, 0x9c92, 0x9c93, 0x9c94, 0x9c95, 0x9c96, 0x9c97, 0x9c98, 0x9c99, 0x9c9a, 0x9c9b,
    0x1d10, 0x1d12, 0x1d14, 0x1d16, 0x1d18, 0x1d1a, 0x1d1c, 0x1d1e,
};
static_assert(sizeof(pci_quirk_intel_pch_acs_ids) / sizeof(pci_quirk_intel_pch_acs_ids[0]) == 96);

bool pci_quirk_intel_pch_acs_match(struct pci_dev *dev)
{
    if (!pci_is_pcie(dev) || pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT)
        return false;
    if (dev->device == 0x3b42)
        return true;
    for (u16 id : pci_quirk_intel_pch_acs_ids)
        if (id == dev->device)
            return true;
    return false;
}

constexpr u16 kIntelPchAcsFlags = PCI_ACS_RR | PCI_ACS_CR | PCI_ACS_UF | PCI_ACS_SV;

int pci_quirk_intel_pch_acs(struct pci_dev *dev, u16 acs_flags)
{
    if (!pci_quirk_intel_pch_acs_match(dev))
        return -ENOTTY;
    u16 flags = (dev->dev_flags & PCI_DEV_FLAGS_ACS_ENABLED_QUIRK) ? kIntelPchAcsFlags : 0;
    return acs_flags & ~flags ? 0 : 1;
}

struct pci_dev_acs_enabled_row {
    u16 vendor;
    u16 device;
    int (*acs_enabled)(struct pci_dev *dev, u16 acs_flags);
};

const pci_dev_acs_enabled_row pci_dev_acs_enabled[] = {
    {PCI_VENDOR_ID_ATI, 0x4385, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_ATI, 0x439c, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_ATI, 0x4383, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_ATI, 0x439d, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_ATI, 0x4384, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_ATI, 0x4399, pci_quirk_amd_sb_acs},
    {PCI_VENDOR_ID_INTEL, (u16)PCI_ANY_ID, pci_quirk_intel_pch_acs},
    {0, 0, nullptr},
};

// Clearing the peer decodes in the root complex registers and turning on
// MPC IRBNCE gives the PCH root ports the isolation ACS would describe.
int pci_quirk_enable_intel_pch_acs(struct pci_dev *dev)
{
    u32 rcba, bspr, updcr, mpc;

    if (!pci_quirk_intel_pch_acs_match(dev))
        return -ENOTTY;
    pci_bus_read_config_dword(dev->bus, PCI_DEVFN(31, 0), 0xf0, &rcba);
    if (!(rcba & 1)) {
        dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
        return 0;
    }
    u8 __iomem *rcba_mem = (u8 __iomem *)ioremap_nocache(rcba & 0xffffc000u, 0x2000);
    if (!rcba_mem) {
        dev_warn(&dev->dev, "Failed to enable Intel PCH ACS quirk\n");
        return 0;
    }
    bspr = readl(rcba_mem + 0x1104) & 0x300;
    if (bspr != 0x300) {
        updcr = readl(rcba_mem + 0x1114);
        if (updcr & 0x3f) {
            dev_info(&dev->dev, "Disabling UPDCR peer decodes\n");
            writel(updcr & ~0x3fu, rcba_mem + 0x1114);
        }
    }
    iounmap(rcba_mem);

    pci_read_config_dword(dev, 0xd8, &mpc);
    if (!(mpc & (1u << 26))) {
        dev_info(&dev->dev, "Enabling MPC IRBNCE\n");
        pci_write_config_dword(dev, 0xd8, mpc | (1u << 26));
    }
    dev->dev_flags |= PCI_DEV_FLAGS_ACS_ENABLED_QUIRK;
    dev_info(&dev->dev, "Intel PCH root port ACS workaround enabled\n");
    return 0;
}

struct pci_dev_enable_acs_row {
    u16 vendor;
    u16 device;
    int (*enable_acs)(struct pci_dev *dev);
};

const pci_dev_enable_acs_row pci_dev_enable_acs[] = {
    {PCI_VENDOR_ID_INTEL, (u16)PCI_ANY_ID, pci_quirk_enable_intel_pch_acs},
    {0, 0, nullptr},
};

} // namespace

extern "C" {

int pci_dev_specific_reset(struct pci_dev *dev, int probe)
{
    for (const auto *i = pci_dev_reset_methods; i->reset; i++)
        if (method_matches(*i, dev))
            return i->reset(dev, probe);
    return -ENOTTY;
}

struct pci_dev *pci_get_dma_source(struct pci_dev *dev)
{
    for (const auto *i = pci_dev_dma_source; i->dma_source; i++)
        if (method_matches(*i, dev))
            return i->dma_source(dev);
    return pci_dev_get(dev);
}

int pci_dev_specific_acs_enabled(struct pci_dev *dev, u16 acs_flags)
{
    for (const auto *i = pci_dev_acs_enabled; i->acs_enabled; i++) {
        if (!method_matches(*i, dev))
            continue;
        int ret = i->acs_enabled(dev, acs_flags);
        if (ret >= 0)
            return ret;
    }
    return -ENOTTY;
}

void pci_dev_specific_enable_acs(struct pci_dev *dev)
{
    for (const auto *i = pci_dev_enable_acs; i->enable_acs; i++) {
        if (!method_matches(*i, dev))
            continue;
        if (i->enable_acs(dev) >= 0)
            return;
    }
}

} // extern "C"

// ---- the table, phase by phase
// Each array keeps the row alignment: the compiler would otherwise align a
// large array further, and the gap would read as a row between phases.
#define ROW(vendor, device, hook) {(u16)(vendor), (u16)(device), PCI_ANY_ID, 0, hook}
#define CLASS_ROW(vendor, device, class_, shift, hook) {(u16)(vendor), (u16)(device), (class_), (shift), hook}

extern "C" {

[[gnu::used, gnu::section(".pci_fixup_early"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_early[] = {
    CLASS_ROW(0x104c, 0xb800, 0x0000, 0, fixup_ti816x_class),
    ROW(0x1180, 0xe823, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0xe822, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0x0832, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476),
    ROW(0x8086, 0x2578, quirk_unhide_mch_dev6),
    ROW(0x8086, 0x2570, quirk_unhide_mch_dev6),
    ROW(0x8086, 0x032c, quirk_pcie_pxh),
    ROW(0x8086, 0x032a, quirk_pcie_pxh),
    ROW(0x8086, 0x0329, quirk_pcie_pxh),
    ROW(0x8086, 0x0321, quirk_pcie_pxh),
    ROW(0x8086, 0x0320, quirk_pcie_pxh),
    ROW(0x197b, 0x2369, quirk_jmicron_ata),
    ROW(0x197b, 0x2368, quirk_jmicron_ata),
    ROW(0x197b, 0x2366, quirk_jmicron_ata),
    ROW(0x197b, 0x2365, quirk_jmicron_ata),
    ROW(0x197b, 0x2364, quirk_jmicron_ata),
    ROW(0x197b, 0x2363, quirk_jmicron_ata),
    ROW(0x197b, 0x2362, quirk_jmicron_ata),
    ROW(0x197b, 0x2361, quirk_jmicron_ata),
    ROW(0x197b, 0x2360, quirk_jmicron_ata),
    CLASS_ROW(0x1106, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3),
    CLASS_ROW(0x10b9, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3),
    CLASS_ROW(0x1002, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3),
    CLASS_ROW(0x1166, PCI_ANY_ID, 0x0101, 8, quirk_no_ata_d3),
    ROW(0x8086, 0x248a, quirk_ide_samemode),
    ROW(0x1166, 0x0212, quirk_svwks_csb5ide),
    CLASS_ROW(PCI_ANY_ID, PCI_ANY_ID, 0x0600, 8, quirk_mmio_always_on),
    ROW(0x1166, 0x0009, acpi_pm_check_graylist),
    ROW(0x8086, 0x24c0, acpi_pm_check_graylist),
    ROW(0x8086, 0x7113, acpi_pm_check_blacklist),
    ROW(0x1002, 0x4385, sb600_disable_hpet_bar),
    ROW(0x1078, 0x0100, pci_early_fixup_cyrix_5530),
};

[[gnu::used, gnu::section(".pci_fixup_header"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_header[] = {
    ROW(0x1002, 0x4385, force_disable_hpet_msi),
    ROW(0x10de, 0x0367, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0366, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0365, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0364, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0363, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0362, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0361, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0360, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0260, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0051, nvidia_force_enable_hpet),
    ROW(0x10de, 0x0050, nvidia_force_enable_hpet),
    ROW(0x1002, 0x4372, ati_force_enable_hpet),
    ROW(0x1106, 0x8324, vt8237_force_enable_hpet),
    ROW(0x1106, 0x3227, vt8237_force_enable_hpet),
    ROW(0x1106, 0x3177, vt8237_force_enable_hpet),
    ROW(0x8086, 0x24dc, old_ich_force_enable_hpet),
    ROW(0x8086, 0x24d0, old_ich_force_enable_hpet),
    ROW(0x8086, 0x24cc, old_ich_force_enable_hpet_user),
    ROW(0x8086, 0x24c0, old_ich_force_enable_hpet_user),
    ROW(0x8086, 0x248c, old_ich_force_enable_hpet_user),
    ROW(0x8086, 0x2480, old_ich_force_enable_hpet_user),
    ROW(0x8086, 0x25a1, old_ich_force_enable_hpet_user),
    ROW(0x8086, 0x3a16, ich_force_enable_hpet),
    ROW(0x8086, 0x2916, ich_force_enable_hpet),
    ROW(0x8086, 0x2815, ich_force_enable_hpet),
    ROW(0x8086, 0x2811, ich_force_enable_hpet),
    ROW(0x8086, 0x27bd, ich_force_enable_hpet),
    ROW(0x8086, 0x27b9, ich_force_enable_hpet),
    ROW(0x8086, 0x27b8, ich_force_enable_hpet),
    ROW(0x8086, 0x2641, ich_force_enable_hpet),
    ROW(0x8086, 0x2640, ich_force_enable_hpet),
    ROW(0x8086, 0x2670, ich_force_enable_hpet),
    ROW(0x1283, 0x8892, quirk_use_pcie_bridge_dma_alias),
    ROW(0x10e3, 0x8113, quirk_use_pcie_bridge_dma_alias),
    ROW(0x1b21, 0x1080, quirk_use_pcie_bridge_dma_alias),
    ROW(0x197b, 0x2392, quirk_dma_func1_alias),
    ROW(0x1103, 0x0642, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x9230, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x91a0, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x917a, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x9172, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x9130, quirk_dma_func1_alias),
    ROW(0x1b4b, 0x9123, quirk_dma_func1_alias),
    ROW(0x1180, 0xe476, quirk_dma_func0_alias),
    ROW(0x1180, 0xe832, quirk_dma_func0_alias),
    ROW(0x10ec, 0x8169, quirk_broken_intx_masking),
    ROW(0x1814, 0x0601, quirk_broken_intx_masking),
    ROW(0x1425, 0x0030, quirk_broken_intx_masking),
    ROW(0x8086, 0x0e0d, quirk_intel_ntb),
    ROW(0x8086, 0x0e08, quirk_intel_ntb),
    ROW(0x8086, 0x65fa, quirk_intel_mc_errata),
    ROW(0x8086, 0x65f9, quirk_intel_mc_errata),
    ROW(0x8086, 0x65f8, quirk_intel_mc_errata),
    ROW(0x8086, 0x65f7, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e7, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e6, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e5, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e4, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e3, quirk_intel_mc_errata),
    ROW(0x8086, 0x65e2, quirk_intel_mc_errata),
    ROW(0x8086, 0x65c0, quirk_intel_mc_errata),
    ROW(0x8086, 0x25fa, quirk_intel_mc_errata),
    ROW(0x8086, 0x25f9, quirk_intel_mc_errata),
    ROW(0x8086, 0x25f8, quirk_intel_mc_errata),
    ROW(0x8086, 0x25f7, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e7, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e6, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e5, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e4, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e3, quirk_intel_mc_errata),
    ROW(0x8086, 0x25e2, quirk_intel_mc_errata),
    ROW(0x8086, 0x25d8, quirk_intel_mc_errata),
    ROW(0x8086, 0x25d4, quirk_intel_mc_errata),
    ROW(0x8086, 0x25d0, quirk_intel_mc_errata),
    ROW(0x8086, 0x25c0, quirk_intel_mc_errata),
    ROW(0x1924, 0x0710, fixup_mpss_256),
    ROW(0x1924, 0x6703, fixup_mpss_256),
    ROW(0x1924, 0x0703, fixup_mpss_256),
    ROW(0x3388, 0x0020, quirk_hotplug_bridge),
    ROW(0x8086, 0x1460, quirk_p64h2_1k_io),
    ROW(0x1000, 0x0001, fixup_rev1_53c810),
    CLASS_ROW(0x9710, PCI_ANY_ID, 0x0700, 8, quirk_netmos),
    ROW(0x1402, 0x2600, quirk_plx_pci9050),
    ROW(0x1402, 0x2000, quirk_plx_pci9050),
    ROW(0x10b5, 0x9050, quirk_plx_pci9050),
    ROW(0x102f, 0x0105, quirk_tc86c001_ide),
    ROW(0x8086, 0x0008, quirk_alder_ioapic),
    ROW(0x1106, 0x3227, asus_hides_ac97_lpc),
    ROW(0x1039, 0x0008, quirk_sis_503),
    ROW(0x1039, 0x0018, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0963, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0962, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0961, quirk_sis_96x_smbus),
    ROW(0x8086, 0x2641, asus_hides_smbus_lpc_ich6),
    ROW(0x8086, 0x24d0, asus_hides_smbus_lpc),
    ROW(0x8086, 0x24cc, asus_hides_smbus_lpc),
    ROW(0x8086, 0x248c, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2480, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2440, asus_hides_smbus_lpc),
    ROW(0x8086, 0x24c0, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2410, asus_hides_smbus_lpc),
    ROW(0x8086, 0x1132, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x24c2, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x7123, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x2590, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x3580, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x3340, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x254c, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x255d, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x2578, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x2570, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x2530, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x2560, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x1a30, asus_hides_smbus_hostbridge),
    ROW(0x8086, 0x0482, quirk_eisa_bridge),
    ROW(0x1022, 0x7900, quirk_amd_ide_mode),
    ROW(0x1022, 0x7800, quirk_amd_ide_mode),
    ROW(0x1002, 0x4390, quirk_amd_ide_mode),
    ROW(0x1002, 0x4380, quirk_amd_ide_mode),
    ROW(0x1179, 0x0605, quirk_transparent_bridge),
    ROW(0x8086, 0x124b, quirk_transparent_bridge),
    ROW(0x5544, 0x0001, quirk_dunord),
    ROW(0x1106, 0x0597, quirk_vt82c598_id),
    ROW(0x1106, 0x3337, quirk_via_bridge),
    ROW(0x1106, 0x3227, quirk_via_bridge),
    ROW(0x1106, 0x3177, quirk_via_bridge),
    ROW(0x1106, 0x3109, quirk_via_bridge),
    ROW(0x1106, 0x3147, quirk_via_bridge),
    ROW(0x1106, 0x3074, quirk_via_bridge),
    ROW(0x1106, 0x8231, quirk_via_bridge),
    ROW(0x1106, 0x0686, quirk_via_bridge),
    ROW(0x1106, 0x3057, quirk_via_acpi),
    ROW(0x1106, 0x3040, quirk_via_acpi),
    ROW(0x1106, 0x3177, quirk_vt8235_acpi),
    ROW(0x1106, 0x3057, quirk_vt82c686_acpi),
    ROW(0x1106, 0x3040, quirk_vt82c586_acpi),
    ROW(0x8086, 0x3a16, quirk_ich7_lpc),
    ROW(0x8086, 0x2918, quirk_ich7_lpc),
    ROW(0x8086, 0x2916, quirk_ich7_lpc),
    ROW(0x8086, 0x2914, quirk_ich7_lpc),
    ROW(0x8086, 0x2912, quirk_ich7_lpc),
    ROW(0x8086, 0x2815, quirk_ich7_lpc),
    ROW(0x8086, 0x2811, quirk_ich7_lpc),
    ROW(0x8086, 0x2814, quirk_ich7_lpc),
    ROW(0x8086, 0x2812, quirk_ich7_lpc),
    ROW(0x8086, 0x2810, quirk_ich7_lpc),
    ROW(0x8086, 0x27bd, quirk_ich7_lpc),
    ROW(0x8086, 0x27b9, quirk_ich7_lpc),
    ROW(0x8086, 0x27b8, quirk_ich7_lpc),
    ROW(0x8086, 0x2641, quirk_ich6_lpc),
    ROW(0x8086, 0x2640, quirk_ich6_lpc),
    ROW(0x8086, 0x25a1, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x24d0, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x24cc, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x24c0, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x248c, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x2480, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x244c, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x2440, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x2420, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x2410, quirk_ich4_lpc_acpi),
    ROW(0x8086, 0x719b, quirk_piix4_acpi),
    ROW(0x8086, 0x7113, quirk_piix4_acpi),
    ROW(0x10b9, 0x7101, quirk_ali7101_acpi),
    ROW(0x1022, 0x2090, quirk_cs5536_vsa),
    ROW(0x5333, 0x88f0, quirk_s3_64M),
    ROW(0x5333, 0x8880, quirk_s3_64M),
    ROW(0x1014, 0x034a, quirk_extend_bar_to_page),
    ROW(0x1014, 0x028c, quirk_citrine),
    ROW(0x8086, 0x27bc, quirk_tigerpoint_bm_sts),
    ROW(0x8086, 0x27b9, twinhead_reserve_killing_zone),
    ROW(0x1002, 0x4385, sb600_hpet_quirk),
    ROW(0x110a, 0x0015, pci_siemens_interrupt_controller),
    ROW(0x104c, 0x8032, pci_pre_fixup_toshiba_ohci1394),
    ROW(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound),
    ROW(0x10de, 0x01e0, pci_fixup_nforce2),
    CLASS_ROW(0x8086, PCI_ANY_ID, 0x0604, 8, pci_fixup_transparent_bridge),
    ROW(0x1106, 0x3099, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x3112, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x3102, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x0305, pci_fixup_via_northbridge_bug),
    ROW(0x8086, 0x7113, pci_fixup_piix4_acpi),
    ROW(0x1039, 0x5598, pci_fixup_latency),
    ROW(0x1039, 0x5597, pci_fixup_latency),
    ROW(0x1000, 0x0001, pci_fixup_ncr53c810),
    ROW(0x1060, 0x673a, pci_fixup_umc_ide),
    ROW(0x8086, 0x84c4, pci_fixup_i450gx),
    ROW(0x8086, 0x84ca, pci_fixup_i450nx),
};

[[gnu::used, gnu::section(".pci_fixup_final"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_final[] = {
    CLASS_ROW(0x1106, PCI_ANY_ID, 0x0604, 8, via_no_dac),
    ROW(0x1022, 0x1533, amd_disable_seq_and_redirect_scrub),
    ROW(0x8086, 0x3590, quirk_intel_irqbalance),
    ROW(0x8086, 0x359e, quirk_intel_irqbalance),
    ROW(0x8086, 0x3592, quirk_intel_irqbalance),
    ROW(0x8086, 0x8c22, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c02, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c4e, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c26, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c1c, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c18, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c20, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c2d, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c3d, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c3a, quirk_remove_d3_delay),
    ROW(0x8086, 0x8c31, quirk_remove_d3_delay),
    ROW(0x8086, 0x0c0c, quirk_remove_d3_delay),
    ROW(0x8086, 0x0412, quirk_remove_d3_delay),
    ROW(0x8086, 0x0c00, quirk_remove_d3_delay),
    ROW(0x8086, 0x0152, disable_igfx_irq),
    ROW(0x8086, 0x010a, disable_igfx_irq),
    ROW(0x8086, 0x0102, disable_igfx_irq),
    ROW(0x14e4, 0x163a, quirk_brcm_570x_limit_vpd),
    ROW(0x14e4, 0x1639, quirk_brcm_570x_limit_vpd),
    ROW(0x14e4, 0x16ac, quirk_brcm_570x_limit_vpd),
    ROW(0x14e4, 0x164c, quirk_brcm_570x_limit_vpd),
    ROW(0x14e4, 0x16aa, quirk_brcm_570x_limit_vpd),
    ROW(0x14e4, 0x164a, quirk_brcm_570x_limit_vpd),
    ROW(0x1106, 0x324e, quirk_via_cx700_pci_parking_caching),
    ROW(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
    ROW(0x8086, 0x1508, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10f4, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10f1, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10ec, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10e1, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10dd, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10db, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10d6, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10c8, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10c7, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10c6, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10b6, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10a9, quirk_disable_aspm_l0s),
    ROW(0x8086, 0x10a7, quirk_disable_aspm_l0s),
    CLASS_ROW(0x8086, PCI_ANY_ID, 0x0200, 8, quirk_e100_interrupt),
    ROW(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt),
    ROW(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt),
    ROW(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt),
    ROW(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt),
    ROW(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt),
    ROW(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x260b, quirk_intel_pcie_pm),
    ROW(0x8086, 0x260a, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2609, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2608, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2607, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2606, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2605, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2604, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2603, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2602, quirk_intel_pcie_pm),
    ROW(0x8086, 0x2601, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25fa, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25f9, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25f8, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25f7, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e7, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e6, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e5, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e4, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e3, quirk_intel_pcie_pm),
    ROW(0x8086, 0x25e2, quirk_intel_pcie_pm),
    ROW(0x8086, 0x359e, quirk_pcie_mch),
    ROW(0x8086, 0x3592, quirk_pcie_mch),
    ROW(0x8086, 0x3590, quirk_pcie_mch),
    ROW(0x8086, 0x84cb, quirk_disable_pxb),
    ROW(0x1078, 0x0001, quirk_mediagx_master),
    ROW(0x1022, 0x700c, quirk_amd_ordering),
    CLASS_ROW(PCI_ANY_ID, PCI_ANY_ID, 0x0607, 8, quirk_cardbus_legacy),
    ROW(0x1022, 0x7450, quirk_amd_8131_mmrbc),
    ROW(0x1039, PCI_ANY_ID, quirk_ioapic_rmw),
    ROW(0x1022, 0x7410, quirk_amd_ioapic),
    ROW(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert),
    ROW(0x1106, 0x0686, quirk_via_ioapic),
    ROW(0x104c, 0x8231, quirk_xio2000a),
    ROW(0x1002, 0xcab0, quirk_ati_exploding_mce),
    ROW(0x8086, 0x7192, quirk_natoma),
    ROW(0x8086, 0x7191, quirk_natoma),
    ROW(0x8086, 0x7190, quirk_natoma),
    ROW(0x8086, 0x7181, quirk_natoma),
    ROW(0x8086, 0x7180, quirk_natoma),
    ROW(0x8086, 0x1237, quirk_natoma),
    ROW(0x10b9, 0x1651, quirk_alimagik),
    ROW(0x10b9, 0x1647, quirk_alimagik),
    ROW(0x1106, 0x0576, quirk_vsfx),
    ROW(0x1106, 0x0597, quirk_viaetbf),
    ROW(0x1106, 0x3112, quirk_vialatency),
    ROW(0x1106, 0x8391, quirk_vialatency),
    ROW(0x1106, 0x0305, quirk_vialatency),
    ROW(0x8086, 0x7100, quirk_triton),
    ROW(0x8086, 0x1250, quirk_triton),
    ROW(0x8086, 0x7030, quirk_triton),
    ROW(0x8086, 0x122d, quirk_triton),
    ROW(0x1022, 0x7454, quirk_nopciamd),
    ROW(0x1039, 0x0496, quirk_nopcipci),
    ROW(0x1039, 0x5597, quirk_nopcipci),
    ROW(0x1033, 0x003b, quirk_isa_dma_hangs),
    ROW(0x1033, 0x002d, quirk_isa_dma_hangs),
    ROW(0x1033, 0x0001, quirk_isa_dma_hangs),
    ROW(0x10b9, 0x1533, quirk_isa_dma_hangs),
    ROW(0x8086, 0x7000, quirk_isa_dma_hangs),
    ROW(0x1106, 0x0596, quirk_isa_dma_hangs),
    ROW(0x1106, 0x0586, quirk_isa_dma_hangs),
    ROW(0x8086, 0x1237, quirk_passive_release),
    ROW(0x15b3, 0x5a46, quirk_mellanox_tavor),
    ROW(0x15b3, 0x5a44, quirk_mellanox_tavor),
    CLASS_ROW(PCI_ANY_ID, PCI_ANY_ID, 0x0c03, 8, quirk_usb_early_handoff),
    CLASS_ROW(PCI_ANY_ID, PCI_ANY_ID, 0x0300, 8, pci_fixup_video),
    ROW(0x8086, 0x359a, pcie_rootport_aspm_quirk),
    ROW(0x8086, 0x3599, pcie_rootport_aspm_quirk),
    ROW(0x8086, 0x3598, pcie_rootport_aspm_quirk),
    ROW(0x8086, 0x3597, pcie_rootport_aspm_quirk),
    ROW(0x8086, 0x3596, pcie_rootport_aspm_quirk),
    ROW(0x8086, 0x3595, pcie_rootport_aspm_quirk),
};

[[gnu::used, gnu::section(".pci_fixup_enable"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_enable[] = {
    ROW(0x14e4, 0x1657, quirk_brcm_5719_limit_mrrs),
    ROW(0x1106, PCI_ANY_ID, quirk_via_vlink),
    ROW(0x104c, 0x8032, pci_post_fixup_toshiba_ohci1394),
};

[[gnu::used, gnu::section(".pci_fixup_resume"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_resume[] = {
    ROW(0x1022, 0x746b, quirk_disable_amd_8111_boot_interrupt),
    ROW(0x1022, 0x7458, quirk_disable_amd_813x_boot_interrupt),
    ROW(0x1022, 0x7450, quirk_disable_amd_813x_boot_interrupt),
    ROW(0x1166, 0x0205, quirk_disable_broadcom_boot_interrupt),
    ROW(0x8086, 0x25ac, quirk_disable_intel_boot_interrupt),
    ROW(0x8086, 0x0332, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0330, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x032c, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x032a, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0329, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x2670, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0372, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x0370, quirk_reroute_to_boot_interrupts_intel),
    ROW(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume),
    ROW(0x1078, 0x0001, quirk_mediagx_master),
    ROW(0x1106, 0x3112, quirk_vialatency),
    ROW(0x1106, 0x8391, quirk_vialatency),
    ROW(0x1106, 0x0305, quirk_vialatency),
    ROW(0x8086, 0x1237, quirk_passive_release),
    ROW(0x1078, 0x0100, pci_early_fixup_cyrix_5530),
    ROW(0x1106, 0x3227, pci_fixup_msi_k8t_onboard_sound),
    ROW(0x10de, 0x01e0, pci_fixup_nforce2),
    ROW(0x1106, 0x3099, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x3112, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x3102, pci_fixup_via_northbridge_bug),
    ROW(0x1106, 0x0305, pci_fixup_via_northbridge_bug),
};

[[gnu::used, gnu::section(".pci_fixup_resume_early"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_resume_early[] = {
    ROW(0x1180, 0xe823, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0xe822, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0x0832, ricoh_mmc_fixup_r5c832),
    ROW(0x1180, 0x0476, ricoh_mmc_fixup_rl5c476),
    ROW(0x10de, 0x005d, quirk_nvidia_ck804_pcie_aer_ext_cap),
    ROW(0x197b, 0x2369, quirk_jmicron_ata),
    ROW(0x197b, 0x2368, quirk_jmicron_ata),
    ROW(0x197b, 0x2366, quirk_jmicron_ata),
    ROW(0x197b, 0x2365, quirk_jmicron_ata),
    ROW(0x197b, 0x2364, quirk_jmicron_ata),
    ROW(0x197b, 0x2363, quirk_jmicron_ata),
    ROW(0x197b, 0x2362, quirk_jmicron_ata),
    ROW(0x197b, 0x2361, quirk_jmicron_ata),
    ROW(0x197b, 0x2360, quirk_jmicron_ata),
    ROW(0x1106, 0x3227, asus_hides_ac97_lpc),
    ROW(0x1039, 0x0008, quirk_sis_503),
    ROW(0x1039, 0x0018, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0963, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0962, quirk_sis_96x_smbus),
    ROW(0x1039, 0x0961, quirk_sis_96x_smbus),
    ROW(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_resume_early),
    ROW(0x8086, 0x24d0, asus_hides_smbus_lpc),
    ROW(0x8086, 0x24cc, asus_hides_smbus_lpc),
    ROW(0x8086, 0x248c, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2480, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2440, asus_hides_smbus_lpc),
    ROW(0x8086, 0x24c0, asus_hides_smbus_lpc),
    ROW(0x8086, 0x2410, asus_hides_smbus_lpc),
    ROW(0x1022, 0x7900, quirk_amd_ide_mode),
    ROW(0x1022, 0x7800, quirk_amd_ide_mode),
    ROW(0x1002, 0x4390, quirk_amd_ide_mode),
    ROW(0x1002, 0x4380, quirk_amd_ide_mode),
    ROW(0x8086, 0x84cb, quirk_disable_pxb),
    ROW(0x1022, 0x700c, quirk_amd_ordering),
    CLASS_ROW(PCI_ANY_ID, PCI_ANY_ID, 0x0607, 8, quirk_cardbus_legacy),
    ROW(0x1106, 0x3227, quirk_via_vt8237_bypass_apic_deassert),
    ROW(0x1106, 0x0686, quirk_via_ioapic),
};

[[gnu::used, gnu::section(".pci_fixup_suspend"), gnu::aligned(alignof(struct pci_fixup))]] const struct pci_fixup quirk_rows_suspend[] = {
    ROW(0x8086, 0x2641, asus_hides_smbus_lpc_ich6_suspend),
};

} // extern "C"

fs_initcall_sync(pci_apply_final_quirks);
