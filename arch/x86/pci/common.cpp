// The PC glue between the PCI core and the machine: the raw dispatch to the
// chosen mechanisms, the root buses' `pci_root_ops`, the "pci=" words that
// steer probing, the architecture hooks the core calls while it scans, and
// the legacy creation of a root bus.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/kernel.h>
#include <tovix/kstrtox.h>
#include <tovix/pci-acpi.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/pci_irq.h>
#include <tovix/x86/setup.h>

extern "C" {
unsigned int pci_probe = PCI_PROBE_BIOS | PCI_PROBE_CONF1 | PCI_PROBE_CONF2 | PCI_PROBE_MMCONF;
int pcibios_last_bus = -1;
const struct pci_raw_ops *raw_pci_ops;
const struct pci_raw_ops *raw_pci_ext_ops;
int pci_bf_sort;
int pci_early_dump_regs;
bool pci_use_crs = true;
bool pci_ignore_seg;
int pci_routeirq;
int pci_noacpi;
unsigned long pirq_table_addr;
}

namespace {

// A setup-data record carrying a PCI option ROM.
constexpr u32 SETUP_PCI = 3;

// A "pci=" number: 0x prefix hexadecimal, leading 0 octal.
unsigned long simple_number(const char *s)
{
    unsigned long v = 0;
    if (kstrtoul(s, 0, &v))
        return 0;
    return v;
}

bool word_is(const char *str, const char *word) { return strcmp(str, word) == 0; }

bool word_has_prefix(const char *str, const char *prefix) { return strncmp(str, prefix, strlen(prefix)) == 0; }


} // namespace

extern "C" {

int raw_pci_read(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 *val)
{
    if (domain == 0 && reg < 256 && raw_pci_ops)
        return raw_pci_ops->read(0, bus, devfn, reg, len, val);
    if (raw_pci_ext_ops)
        return raw_pci_ext_ops->read(domain, bus, devfn, reg, len, val);
    return -EINVAL;
}

int raw_pci_write(unsigned int domain, unsigned int bus, unsigned int devfn, int reg, int len, u32 val)
{
    if (domain == 0 && reg < 256 && raw_pci_ops)
        return raw_pci_ops->write(0, bus, devfn, reg, len, val);
    if (raw_pci_ext_ops)
        return raw_pci_ext_ops->write(domain, bus, devfn, reg, len, val);
    return -EINVAL;
}

int pci_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *value)
{
    return raw_pci_read((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

int pci_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 value)
{
    return raw_pci_write((unsigned int)pci_domain_nr(bus), bus->number, devfn, where, size, value);
}

struct pci_ops pci_root_ops = {
    .read = pci_read,
    .write = pci_write,
};

bool pci_ext_cfg_avail(void) { return raw_pci_ext_ops != nullptr; }

int pci_domain_nr(struct pci_bus *bus) { return pci_sysdata_domain(bus->sysdata); }

int pci_proc_domain(struct pci_bus *bus) { return pci_domain_nr(bus); }

char *pcibios_setup(char *str)
{
    if (word_is(str, "off")) {
        pci_probe = 0;
        return nullptr;
    } else if (word_is(str, "bfsort")) {
        pci_bf_sort = 2;
        return nullptr;
    } else if (word_is(str, "nobfsort")) {
        pci_bf_sort = 1;
        return nullptr;
    } else if (word_is(str, "bios")) {
        pci_probe = PCI_PROBE_BIOS;
        return nullptr;
    } else if (word_is(str, "nobios")) {
        pci_probe &= ~PCI_PROBE_BIOS;
        return nullptr;
    } else if (word_is(str, "biosirq")) {
        pci_probe |= PCI_BIOS_IRQ_SCAN;
        return nullptr;
    } else if (word_has_prefix(str, "pirqaddr=")) {
        pirq_table_addr = simple_number(str + 9);
        return nullptr;
    } else if (word_is(str, "conf1")) {
        pci_probe = PCI_PROBE_CONF1 | PCI_NO_CHECKS;
        return nullptr;
    } else if (word_is(str, "conf2")) {
        pci_probe = PCI_PROBE_CONF2 | PCI_NO_CHECKS;
        return nullptr;
    } else if (word_is(str, "nommconf")) {
        pci_probe &= ~PCI_PROBE_MMCONF;
        return nullptr;
    } else if (word_is(str, "check_enable_amd_mmconf")) {
        pci_probe |= PCI_CHECK_ENABLE_AMD_MMCONF;
        return nullptr;
    } else if (word_is(str, "noacpi")) {
        acpi_noirq = 1;
        pci_noacpi = 1;
        return nullptr;
    } else if (word_is(str, "noearly")) {
        pci_probe |= PCI_PROBE_NOEARLY;
        return nullptr;
    } else if (word_is(str, "usepirqmask")) {
        pci_probe |= PCI_USE_PIRQ_MASK;
        return nullptr;
    } else if (word_has_prefix(str, "irqmask=")) {
        pcibios_irq_mask = (unsigned int)simple_number(str + 8);
        return nullptr;
    } else if (word_has_prefix(str, "lastbus=")) {
        pcibios_last_bus = (int)simple_number(str + 8);
        return nullptr;
    } else if (word_is(str, "rom")) {
        pci_probe |= PCI_ASSIGN_ROMS;
        return nullptr;
    } else if (word_is(str, "norom")) {
        pci_probe |= PCI_NOASSIGN_ROMS;
        return nullptr;
    } else if (word_is(str, "nobar")) {
        pci_probe |= PCI_NOASSIGN_BARS;
        return nullptr;
    } else if (word_is(str, "assign-busses")) {
        pci_probe |= PCI_ASSIGN_ALL_BUSSES;
        return nullptr;
    } else if (word_is(str, "use_crs")) {
        pci_probe |= PCI_USE__CRS;
        return nullptr;
    } else if (word_is(str, "nocrs")) {
        pci_probe |= PCI_ROOT_NO_CRS;
        return nullptr;
    } else if (word_is(str, "earlydump")) {
        pci_early_dump_regs = 1;
        return nullptr;
    } else if (word_is(str, "routeirq")) {
        pci_routeirq = 1;
        return nullptr;
    } else if (word_is(str, "skip_isa_align")) {
        pci_probe |= PCI_CAN_SKIP_ISA_ALIGN;
        return nullptr;
    } else if (word_is(str, "noioapicquirk")) {
        noioapicquirk = 1;
        return nullptr;
    } else if (word_is(str, "ioapicreroute")) {
        if (noioapicreroute != -1)
            noioapicreroute = 0;
        return nullptr;
    } else if (word_is(str, "noioapicreroute")) {
        if (noioapicreroute != -1)
            noioapicreroute = 1;
        return nullptr;
    }
    return str;
}

int pcibios_assign_all_busses(void) { return (pci_probe & PCI_ASSIGN_ALL_BUSSES) ? 1 : 0; }

int pcibios_root_bridge_prepare(struct pci_host_bridge *bridge)
{
    auto *sd = static_cast<struct pci_sysdata *>(bridge->bus->sysdata);
    if (sd)
        bridge->dev.acpi_node.companion = sd->companion;
    return 0;
}

// A bus's ACPI slots and hot-plug slots come and go with it.
void pcibios_add_bus(struct pci_bus *bus) { acpi_pci_add_bus(bus); }
void pcibios_remove_bus(struct pci_bus *bus) { acpi_pci_remove_bus(bus); }

void pcibios_fixup_bus(struct pci_bus *b)
{
    pci_read_bridge_bases(b);
    struct pci_dev *dev;
    list_for_each_entry(dev, &b->devices, bus_list) {
        for (int i = 0; i < PCI_NUM_RESOURCES; i++) {
            struct resource *r = &dev->resource[i];
            // "nobar": a BAR firmware left without an address stays so.
            if ((pci_probe & PCI_NOASSIGN_BARS) && i < PCI_ROM_RESOURCE && r->start == 0 && r->end) {
                r->flags = 0;
                r->end = 0;
            }
            // "norom": an unplaced, unclaimed ROM is not placed either.
            if ((pci_probe & PCI_NOASSIGN_ROMS) && i == PCI_ROM_RESOURCE && !r->parent && r->start == 0) {
                r->flags = 0;
                r->end = 0;
                r->start = 0;
            }
        }
    }
}

int pcibios_add_device(struct pci_dev *dev)
{
    // ROM images the boot loader handed over, in the setup-data chain.
    u64 pa_data = boot_params.hdr.setup_data;
    while (pa_data) {
        auto *data = static_cast<u8 *>(ioremap_nocache(pa_data, 44));
        if (!data)
            return -ENOMEM;
        u64 next;
        u32 type;
        memcpy(&next, data, 8);
        memcpy(&type, data + 8, 4);
        if (type == SETUP_PCI) {
            u16 vendor, devid;
            u64 pcilen;
            u32 segment, bus, device, function;
            memcpy(&vendor, data + 16, 2);
            memcpy(&devid, data + 18, 2);
            memcpy(&pcilen, data + 20, 8);
            memcpy(&segment, data + 28, 4);
            memcpy(&bus, data + 32, 4);
            memcpy(&device, data + 36, 4);
            memcpy(&function, data + 40, 4);
            if (segment == (u32)pci_domain_nr(dev->bus) && bus == dev->bus->number &&
                device == PCI_SLOT(dev->devfn) && function == PCI_FUNC(dev->devfn) && vendor == dev->vendor &&
                devid == dev->device) {
                dev->rom = pa_data + 44;
                dev->romlen = (size_t)pcilen;
            }
        }
        iounmap(data);
        pa_data = next;
    }
    return 0;
}

void pcibios_release_device(struct pci_dev *) {}

int x86_pci_root_bus_node(int) { return -1; }

void x86_pci_root_bus_resources(int bus, struct list_head *resources)
{
    // No northbridge described the root's windows: it forwards everything.
    pr_debug("PCI: root bus %02x: using default resources\n", bus);
    pci_add_resource(resources, &ioport_resource);
    pci_add_resource(resources, &iomem_resource);
}

struct pci_bus *pcibios_scan_root(int busnum)
{
    // A bus the ACPI root bridges created already is not scanned twice.
    struct pci_bus *found = pci_find_bus(0, busnum);
    if (found)
        return found;
    auto *sd = static_cast<struct pci_sysdata *>(kzalloc(sizeof(struct pci_sysdata), GFP_KERNEL_CTX));
    if (!sd) {
        pr_err("PCI: OOM, skipping PCI bus %02x\n", busnum);
        return nullptr;
    }
    sd->node = x86_pci_root_bus_node(busnum);
    LIST_HEAD(resources);
    x86_pci_root_bus_resources(busnum, &resources);
    pr_debug("PCI: Probing PCI hardware (bus %02x)\n", busnum);
    struct pci_bus *bus = pci_scan_root_bus(nullptr, busnum, &pci_root_ops, sd, &resources);
    if (!bus) {
        pci_free_resource_list(&resources);
        kfree(sd);
    }
    return bus;
}

} // extern "C"

namespace {

// Turns on I/O and memory decoding for the resources in `mask`; each must
// have an address and be claimed in the resource tree.
int enable_decoding(struct pci_dev *dev, int mask) { return pci_enable_resources(dev, mask); }

} // namespace

extern "C" {

int pcibios_enable_device(struct pci_dev *dev, int mask)
{
    int err = enable_decoding(dev, mask);
    if (err < 0)
        return err;
    if (pcibios_enable_irq)
        return pcibios_enable_irq(dev);
    return 0;
}

void pcibios_disable_device(struct pci_dev *dev)
{
    if (pcibios_disable_irq)
        pcibios_disable_irq(dev);
}

} // extern "C"
