// An AGP 3.0 host bridge on the software PCI bus, driven by the core's
// generic operations: the AGP suite and the device file's test module put
// it on the bus and register it, and take it off again.
//
// The function has one AGP capability at 0x40 (revision 3.0, AGP 3.0 mode,
// request queue 32) and a 4 MiB aperture in BAR 0; APSIZE selects 4 MiB,
// so the GATT has 1024 entries in one page.  A bound page's entry is its
// physical address with the valid bit (bit 0).  The enable operation
// writes the requested mode into AGPCMD, where a test can read it back.
#pragma once

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/pci_swbus.h>

#include "../../drivers/char/agp/agp.h"

namespace agp_swb {

constexpr unsigned int DEVFN = PCI_DEVFN(0x18, 0);
constexpr u16 VENDOR = 0x1b36;
constexpr u16 DEVICE = 0x00a9;
constexpr int CAP = 0x40;
constexpr u32 APERTURE = 4u << 20;
constexpr u16 APSIZE_4M = 0xf3f;
constexpr int ENTRIES = 1024;
constexpr u32 STATUS = 0x1f000000u | AGPSTAT_MODE_3_0 | (1u << 9) | 0x3u; // RQ 32, AGP 3, SBA, 4x/8x
constexpr unsigned long VALID = 0x1;

inline void enable(struct agp_bridge_data *bridge, u32 mode)
{
    pci_write_config_dword(bridge->dev, bridge->capndx + AGPCMD, mode);
}

inline constexpr struct gatt_mask masks[] = {{.mask = VALID, .type = 0}};

inline constexpr struct agp_bridge_driver driver = {
    .owner = nullptr,
    .aperture_sizes = agp3_generic_sizes,
    .num_aperture_sizes = 11,
    .size_type = U16_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = masks,
    .fetch_size = agp3_generic_fetch_size,
    .configure = agp3_generic_configure,
    .agp_enable = enable,
    .cleanup = agp3_generic_cleanup,
    .tlb_flush = agp3_generic_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = agp_generic_insert_memory,
    .remove_memory = agp_generic_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

// The function's configuration space, with `apsize` in APSIZE.
inline void config(u8 *cfg, u16 apsize)
{
    pci_swbus_cfg_put(cfg, PCI_VENDOR_ID, 2, VENDOR);
    pci_swbus_cfg_put(cfg, PCI_DEVICE_ID, 2, DEVICE);
    pci_swbus_cfg_put(cfg, PCI_STATUS, 2, PCI_STATUS_CAP_LIST);
    pci_swbus_cfg_put(cfg, PCI_CLASS_REVISION, 4, 0x06800001); // other bridge, revision 1
    pci_swbus_cfg_put(cfg, PCI_BASE_ADDRESS_0, 4, PCI_SWBUS_BAR_MEM32_PREF(APERTURE));
    pci_swbus_cfg_put(cfg, PCI_CAPABILITY_LIST, 1, CAP);
    pci_swbus_cfg_put(cfg, CAP, 1, PCI_CAP_ID_AGP);
    pci_swbus_cfg_put(cfg, CAP + 2, 1, 0x30); // revision 3.0
    pci_swbus_cfg_put(cfg, CAP + AGPSTAT, 4, STATUS);
    pci_swbus_cfg_put(cfg, CAP + AGPAPSIZE, 2, apsize);
}

struct fixture {
    struct pci_dev *pdev;
    struct agp_bridge_data *bridge;
};

// Puts the function on the bus and registers a bridge for it with `drv`;
// 0 or the registration's error (then the function is off the bus again
// and `bridge` null).
inline int add(struct fixture *f, const struct agp_bridge_driver *drv = &driver, u16 apsize = APSIZE_4M)
{
    u8 cfg[256] = {};
    config(cfg, apsize);
    f->bridge = nullptr;
    f->pdev = pci_swbus_add_function(DEVFN, cfg, sizeof(cfg));
    if (IS_ERR_OR_NULL(f->pdev)) {
        int err = f->pdev ? static_cast<int>(PTR_ERR(f->pdev)) : -ENODEV;
        f->pdev = nullptr;
        return err;
    }
    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge) {
        pci_swbus_remove_function(DEVFN);
        f->pdev = nullptr;
        return -ENOMEM;
    }
    bridge->driver = drv;
    bridge->dev = f->pdev;
    bridge->capndx = pci_find_capability(f->pdev, PCI_CAP_ID_AGP);
    pci_read_config_dword(f->pdev, bridge->capndx + AGPSTAT, &bridge->mode);
    int err = agp_add_bridge(bridge); // frees the record on failure
    if (err) {
        pci_swbus_remove_function(DEVFN);
        f->pdev = nullptr;
        return err;
    }
    f->bridge = bridge;
    return 0;
}

inline void remove(struct fixture *f)
{
    if (f->bridge) {
        agp_remove_bridge(f->bridge);
        agp_put_bridge(f->bridge);
        f->bridge = nullptr;
    }
    if (f->pdev) {
        pci_swbus_remove_function(DEVFN);
        f->pdev = nullptr;
    }
}

} // namespace agp_swb
