// What firmware assigned is claimed before anything new is placed: bridge
// windows first (depth first), then BARs whose decoding is on, then the
// rest.  A BAR that cannot be claimed keeps its size and loses its address,
// its firmware address remembered so that a later assignment offers it
// first.  Also the start-up tail of the subsystem and the allocator's
// alignment rule for the PC's ISA aliases.
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/pci.h>
#include <tovix/gfp.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/x86/pci.h>
#include <tovix/x86/processor.h>


extern "C" {
int pcibios_fw_addr_done;
}

namespace {

struct pcibios_fwaddrmap {
    struct list_head list;
    struct pci_dev *dev;
    resource_size_t fw_addr[DEVICE_COUNT_RESOURCE];
};

LIST_HEAD(pcibios_fwaddrmappings);
DEFINE_SPINLOCK(pcibios_fwaddrmap_lock);

// Must be called with pcibios_fwaddrmap_lock held.
struct pcibios_fwaddrmap *pcibios_fwaddrmap_lookup(struct pci_dev *dev)
{
    struct pcibios_fwaddrmap *map;
    list_for_each_entry(map, &pcibios_fwaddrmappings, list) {
        if (map->dev == dev)
            return map;
    }
    return nullptr;
}

void pcibios_save_fw_addr(struct pci_dev *dev, int idx, resource_size_t fw_addr)
{
    if (pcibios_fw_addr_done)
        return;
    unsigned long flags;
    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup(dev);
    if (!map) {
        spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
        map = static_cast<struct pcibios_fwaddrmap *>(kzalloc(sizeof(*map), GFP_KERNEL_CTX));
        if (!map)
            return;
        map->dev = dev;
        get_device(&dev->dev);
        INIT_LIST_HEAD(&map->list);
        spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
        list_add_tail(&map->list, &pcibios_fwaddrmappings);
    }
    map->fw_addr[idx] = fw_addr;
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

void pcibios_fw_addr_list_del(void)
{
    unsigned long flags;
    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    struct pcibios_fwaddrmap *entry, *next;
    list_for_each_entry_safe(entry, next, &pcibios_fwaddrmappings, list) {
        list_del(&entry->list);
        put_device(&entry->dev->dev);
        kfree(entry);
    }
    pcibios_fw_addr_done = 1;
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
}

// Records a firmware-placed resource in the tree under its window; a ROM
// served from its legacy shadow copy has nothing to claim.
int claim_resource(struct pci_dev *dev, int resno)
{
    if (dev->resource[resno].flags & IORESOURCE_ROM_SHADOW)
        return 0;
    return pci_claim_resource(dev, resno);
}

void pcibios_allocate_bridge_resources(struct pci_dev *dev)
{
    for (int idx = PCI_BRIDGE_RESOURCES; idx < PCI_NUM_RESOURCES; idx++) {
        struct resource *r = &dev->resource[idx];
        if (!r->flags)
            continue;
        if (r->parent)
            continue;
        if (!r->start || claim_resource(dev, idx) < 0) {
            // Nothing below may be placed into a window that is not there.
            r->start = r->end = 0;
            r->flags = 0;
        }
    }
}

void pcibios_allocate_bus_resources(struct pci_bus *bus)
{
    if (bus->self)
        pcibios_allocate_bridge_resources(bus->self);
    struct pci_bus *child;
    list_for_each_entry(child, &bus->children, node)
        pcibios_allocate_bus_resources(child);
}

void pcibios_allocate_dev_resources(struct pci_dev *dev, int pass)
{
    u16 command;
    pci_read_config_word(dev, PCI_COMMAND, &command);
    for (int idx = 0; idx < PCI_BRIDGE_RESOURCES; idx++) {
        struct resource *r = &dev->resource[idx];
        if (r->parent)
            continue;
        if (!r->start || (r->flags & IORESOURCE_UNSET))
            continue;
        if (idx == PCI_ROM_RESOURCE)
            continue;
        int disabled;
        if (r->flags & IORESOURCE_IO)
            disabled = !(command & PCI_COMMAND_IO);
        else
            disabled = !(command & PCI_COMMAND_MEMORY);
        if (pass != disabled)
            continue;
        dev_dbg(&dev->dev, "BAR %d: reserving %pr (d=%d, p=%d)\n", idx, r, disabled, pass);
        if (claim_resource(dev, idx) < 0) {
            if (r->flags & IORESOURCE_PCI_FIXED) {
                dev_info(&dev->dev, "BAR %d %pR is immovable\n", idx, r);
            } else {
                pcibios_save_fw_addr(dev, idx, r->start);
                r->end -= r->start;
                r->start = 0;
            }
        }
    }
    if (!pass) {
        struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
        if (r->flags & IORESOURCE_ROM_ENABLE) {
            // Turn the ROM off, but keep its address in case it is wanted.
            u32 reg;
            r->flags &= ~IORESOURCE_ROM_ENABLE;
            pci_read_config_dword(dev, dev->rom_base_reg, &reg);
            pci_write_config_dword(dev, dev->rom_base_reg, reg & ~PCI_ROM_ADDRESS_ENABLE);
            dev_dbg(&dev->dev, "disabling ROM %pR\n", r);
        }
    }
}

void pcibios_allocate_resources(struct pci_bus *bus, int pass)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pcibios_allocate_dev_resources(dev, pass);
        struct pci_bus *child = dev->subordinate;
        if (child)
            pcibios_allocate_resources(child, pass);
    }
}

void pcibios_allocate_dev_rom_resource(struct pci_dev *dev)
{
    struct resource *r = &dev->resource[PCI_ROM_RESOURCE];
    if (!r->flags || !r->start)
        return;
    if (r->parent)
        return;
    if (claim_resource(dev, PCI_ROM_RESOURCE) < 0) {
        r->end -= r->start;
        r->start = 0;
    }
}

void pcibios_allocate_rom_resources(struct pci_bus *bus)
{
    struct pci_dev *dev;
    list_for_each_entry(dev, &bus->devices, bus_list) {
        pcibios_allocate_dev_rom_resource(dev);
        struct pci_bus *child = dev->subordinate;
        if (child)
            pcibios_allocate_rom_resources(child);
    }
}

int pci_sort_bf_cmp(const struct device *d_a, const struct device *d_b)
{
    const struct pci_dev *a = to_pci_dev(d_a);
    const struct pci_dev *b = to_pci_dev(d_b);
    int da = pci_domain_nr(a->bus), db = pci_domain_nr(b->bus);
    if (da != db)
        return da < db ? -1 : 1;
    if (a->bus->number != b->bus->number)
        return a->bus->number < b->bus->number ? -1 : 1;
    if (a->devfn != b->devfn)
        return a->devfn < b->devfn ? -1 : 1;
    return 0;
}

} // namespace

extern "C" {

resource_size_t pcibios_retrieve_fw_addr(struct pci_dev *dev, int idx)
{
    resource_size_t fw_addr = 0;
    if (pcibios_fw_addr_done)
        return 0;
    unsigned long flags;
    spin_lock_irqsave(&pcibios_fwaddrmap_lock, flags);
    struct pcibios_fwaddrmap *map = pcibios_fwaddrmap_lookup(dev);
    if (map)
        fw_addr = map->fw_addr[idx];
    spin_unlock_irqrestore(&pcibios_fwaddrmap_lock, flags);
    return fw_addr;
}

resource_size_t pcibios_align_resource(void *data, const struct resource *res, resource_size_t size,
                                       resource_size_t)
{
    auto *dev = static_cast<struct pci_dev *>(data);
    resource_size_t start = res->start;
    if (res->flags & IORESOURCE_IO) {
        bool skip_isa = (pci_probe & PCI_CAN_SKIP_ISA_ALIGN) && !(dev->bus->bridge_ctl & PCI_BRIDGE_CTL_ISA);
        if (skip_isa)
            return start;
        // Stay clear of the ten-bit ISA aliases at 0x100-0x3ff of each 1 KiB.
        if (start & 0x300)
            start = (start + 0x3ff) & ~(resource_size_t)0x3ff;
    } else if (res->flags & IORESOURCE_MEM) {
        if (start < (1ull << 20))
            start = 1ull << 20;
    }
    (void)size;
    return start;
}

void pcibios_resource_survey_bus(struct pci_bus *bus)
{
    dev_dbg(&bus->dev, "Allocating resources\n");
    pcibios_allocate_bus_resources(bus);
    pcibios_allocate_resources(bus, 0);
    pcibios_allocate_resources(bus, 1);
    if (!(pci_probe & PCI_ASSIGN_ROMS))
        pcibios_allocate_rom_resources(bus);
}

void pcibios_resource_survey(void)
{
    struct pci_bus *bus;
    pr_debug("PCI: Allocating resources\n");
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_bus_resources(bus);
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_resources(bus, 0);
    list_for_each_entry(bus, &pci_root_buses, node)
        pcibios_allocate_resources(bus, 1);
}

int pcibios_assign_resources(void)
{
    if (!(pci_probe & PCI_ASSIGN_ROMS)) {
        struct pci_bus *bus;
        list_for_each_entry(bus, &pci_root_buses, node)
            pcibios_allocate_rom_resources(bus);
    }
    pci_assign_unassigned_resources();
    pcibios_fw_addr_list_del();
    return 0;
}
fs_initcall(pcibios_assign_resources);

void pcibios_set_cache_line_size(void)
{
    if (boot_cpu_data.x86_clflush_size > 0) {
        pci_dfl_cache_line_size = (unsigned char)(boot_cpu_data.x86_clflush_size >> 2);
        pr_debug("PCI: pci_cache_line_size set to %d bytes\n", boot_cpu_data.x86_clflush_size);
    } else {
        pci_dfl_cache_line_size = 32 >> 2;
        pr_debug("PCI: Unknown cacheline size. Setting to 32 bytes\n");
    }
}

int pcibios_init(void)
{
    if (!raw_pci_ops && !raw_pci_ext_ops) {
        pr_warn("PCI: System does not support PCI\n");
        return 0;
    }
    pcibios_set_cache_line_size();
    pcibios_resource_survey();
    if (pci_bf_sort >= 2)
        bus_sort_breadthfirst(&pci_bus_type, pci_sort_bf_cmp);
    return 0;
}

} // extern "C"
