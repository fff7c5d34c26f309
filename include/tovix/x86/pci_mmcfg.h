// Memory-mapped configuration regions: one per (segment, bus range), kept
// sorted by segment and start bus.  The list rules here are pure logic,
// shared by the kernel and the host tests.
#pragma once

#include <tovix/ioport.h>
#include <tovix/list.h>
#include <tovix/types.h>

struct pci_mmcfg_region {
    struct list_head list;
    struct resource res;
    u64 address; // where bus 0 of the segment would be
    char *virt;
    u16 segment;
    u8 start_bus;
    u8 end_bus;
    char name[30];
};

#define PCI_MMCFG_BUS_OFFSET(bus) ((u64)(bus) << 20)
#define PCI_MMCFG_MIN_RESERVED_SIZE (16ull << 20)

extern "C" {

// Links `region` before the first one with a higher segment, or with the
// same segment and a start bus not below its own.
void pci_mmcfg_list_insert(struct list_head *list, struct pci_mmcfg_region *region);

// Repairs ranges read from host-bridge registers: an end bus below the
// start bus becomes 255; one reaching the next region's start bus stops
// just below it.
void pci_mmcfg_repair(struct list_head *list);

// The part of [addr, addr + size) that `covered` confirms, halving from the
// full size; 0 when it had to go below 16 MiB (a region smaller than that is
// accepted only whole).
u64 pci_mmcfg_reserved_size(u64 addr, u64 size, bool (*covered)(u64 start, u64 end, void *data), void *data);

// Fills the region's resource and name from its segment, buses and address.
void pci_mmcfg_region_describe(struct pci_mmcfg_region *region);
// Whether the region's range is reserved: after start-up first in the
// ACPI motherboard resources, then in the E820 map; may shrink it (not
// below 16 MiB) to what is reserved.
bool pci_mmcfg_check_reserved(struct device *dev, struct pci_mmcfg_region *cfg, bool early);

// Trims a region to `size` bytes from its start bus.
void pci_mmcfg_region_shrink(struct pci_mmcfg_region *region, u64 size);

} // extern "C"
