// What the chipset drivers of this directory share beyond the core's
// interface: the bus address of a BAR, typed views of a size-table entry,
// and the two-level translation table three of them build (a directory of
// 1024 entries indexed by bus-address bits 22-31, each pointing at a page
// table of 1024 entries covering 4 MB).
//
// The two-level helpers allocate and free pages and so may sleep; callers
// run them where the core runs create and free, never under a spinlock.
#pragma once

#include "agp.h"

#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/types.h>

// A host bridge (class 0x060000) of `vendor`:`device` in a match table.
#define AGP_HOST_BRIDGE(vend, dev)                                                                           \
    {                                                                                                        \
        .vendor = (vend), .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,                 \
        .class_ = PCI_CLASS_BRIDGE_HOST << 8, .class_mask = ~0u, .driver_data = 0,                           \
    }

// A PCI driver record with its name, table and entry points; the rest zero.
constexpr struct pci_driver agp_pci_driver(const char *name, const struct pci_device_id *ids,
                                           int (*probe)(struct pci_dev *, const struct pci_device_id *),
                                           void (*remove)(struct pci_dev *),
                                           int (*suspend)(struct pci_dev *, pm_message_t) = nullptr,
                                           int (*resume)(struct pci_dev *) = nullptr)
{
    struct pci_driver d{};
    d.name = name;
    d.id_table = ids;
    d.probe = probe;
    d.remove = remove;
    d.suspend = suspend;
    d.resume = resume;
    return d;
}

// A typed view of a size-table entry the core keeps as an untyped pointer.
template <class T> inline const T *agp_size_as(const void *entry) { return static_cast<const T *>(entry); }

// The value an aperture register holds for BAR `bar`: its bus address.
unsigned long agp_bar_bus_addr(struct pci_dev *dev, int bar);

// One page of translation entries: `real` is the page as allocated,
// `remapped` the address entries are written through (the same page,
// switched to uncached).
struct agp_lvl2_page_map {
    u32 *real;
    u32 *remapped;
};

// The two-level table of one bridge: the page tables, `num_tables` of
// them, each covering 4 MB of the aperture.
struct agp_lvl2_tables {
    struct agp_lvl2_page_map **gatt_pages;
    int num_tables;
};

// One page switched to uncached, every entry set to `fill` and read back:
// 0 or -ENOMEM.
int agp_lvl2_create_page_map(struct agp_lvl2_page_map *map, u32 fill);
// The page back to write-back caching, then freed.  An empty map is ignored.
void agp_lvl2_free_page_map(struct agp_lvl2_page_map *map);

// The page tables of `num_entries` entries, each filled with the bridge's
// scratch value; 0, or -ENOMEM with nothing left allocated.
int agp_lvl2_create_tables(struct agp_bridge_data *bridge, struct agp_lvl2_tables *t, int num_entries);
void agp_lvl2_free_tables(struct agp_lvl2_tables *t);

// The directory page: made, described in the bridge (`gatt_table_real`,
// `gatt_table`, `gatt_bus_addr`) and filled with `fill`; 0 or -ENOMEM.
int agp_lvl2_create_directory(struct agp_bridge_data *bridge, struct agp_lvl2_page_map *dir, u32 fill);
void agp_lvl2_free_directory(struct agp_bridge_data *bridge, struct agp_lvl2_page_map *dir);

// Points the directory entries of the aperture at `gart_bus_addr` to the
// tables (physical address | 1), each read back.
void agp_lvl2_point_directory(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t);

// The entry of aperture page `pg` (relative to `gart_bus_addr`).
u32 *agp_lvl2_entry(const struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, unsigned long pg);

// Back from a sleep: the bridge powered and its configuration space as
// saved, then its own configure again.
inline int agp_chipset_resume(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return bridge->driver->configure();
}

// The types a two-level insert or remove takes: the call's type must be the
// block's own, and one the chipset maps as plain memory.
bool agp_lvl2_types_ok(struct agp_memory *mem, int type);

// Insert and remove over the two-level table.  `type_ok` is the driver's
// verdict on the block and call types; `range_first` orders the range check
// before the empty-block return (one chipset does so).
int agp_lvl2_insert(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, struct agp_memory *mem,
                    off_t pg_start, bool type_ok, bool range_first);
// `flush_first` flushes the caches and the chipset's cache before the
// entries change (one chipset needs it).
int agp_lvl2_remove(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, struct agp_memory *mem,
                    off_t pg_start, bool type_ok, bool flush_first);

// The chipset drivers' PCI driver records, registered at start-up.
extern "C" {
extern struct pci_driver agp_ali_pci_driver;
extern struct pci_driver agp_ati_pci_driver;
extern struct pci_driver agp_amdk7_pci_driver;
extern struct pci_driver agp_amd64_pci_driver;
extern struct pci_driver agp_efficeon_pci_driver;
extern struct pci_driver agp_nvidia_pci_driver;
extern struct pci_driver agp_sis_pci_driver;
extern struct pci_driver agp_serverworks_pci_driver;
extern struct pci_driver agp_via_pci_driver;
}
