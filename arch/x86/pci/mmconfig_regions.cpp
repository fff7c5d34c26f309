// The list and range rules of memory-mapped configuration regions.  No
// locking here: the callers hold `pci_mmcfg_lock` or run single-threaded at
// boot; a region is published whole, for the accessors that walk the list
// under RCU.  Portable: the host tests build this file too.
#include <tovix/kernel.h>
#include <tovix/rculist.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <tovix/x86/pci_mmcfg.h>

extern "C" {

void pci_mmcfg_list_insert(struct list_head *list, struct pci_mmcfg_region *region)
{
    struct pci_mmcfg_region *pos;
    list_for_each_entry(pos, list, list) {
        if (pos->segment > region->segment ||
            (pos->segment == region->segment && pos->start_bus >= region->start_bus)) {
            list_add_tail_rcu(&region->list, &pos->list);
            return;
        }
    }
    list_add_tail_rcu(&region->list, list);
}

void pci_mmcfg_repair(struct list_head *list)
{
    struct pci_mmcfg_region *cfg;
    list_for_each_entry(cfg, list, list) {
        if (cfg->end_bus < cfg->start_bus)
            cfg->end_bus = 255;
        if (cfg->list.next == list)
            break;
        struct pci_mmcfg_region *next = list_entry(cfg->list.next, struct pci_mmcfg_region, list);
        if (cfg->end_bus >= next->start_bus)
            cfg->end_bus = (u8)(next->start_bus - 1);
    }
}

u64 pci_mmcfg_reserved_size(u64 addr, u64 size, bool (*covered)(u64 start, u64 end, void *data), void *data)
{
    u64 old_size = size;
    while (!covered(addr, addr + size, data)) {
        size >>= 1;
        if (size < PCI_MMCFG_MIN_RESERVED_SIZE)
            break;
    }
    if (size < PCI_MMCFG_MIN_RESERVED_SIZE && size != old_size)
        return 0;
    return size;
}

void pci_mmcfg_region_describe(struct pci_mmcfg_region *region)
{
    region->res.start = region->address + PCI_MMCFG_BUS_OFFSET(region->start_bus);
    region->res.end = region->address + PCI_MMCFG_BUS_OFFSET(region->end_bus + 1) - 1;
    region->res.flags = IORESOURCE_MEM | IORESOURCE_BUSY;
    snprintf(region->name, sizeof(region->name), "PCI MMCONFIG %04x [bus %02x-%02x]", region->segment,
             region->start_bus, region->end_bus);
    region->res.name = region->name;
}

void pci_mmcfg_region_shrink(struct pci_mmcfg_region *region, u64 size)
{
    region->end_bus = (u8)(region->start_bus + (size >> 20) - 1);
    pci_mmcfg_region_describe(region);
}

} // extern "C"
