// ALi host bridges ("agpgart-ali"): a flat translation table whose base
// and size share configuration dword 0xBC, with the translation cache
// controlled through 0xC0/0xC4.  The M1541 also keeps a chipset cache
// that must be told of every page and table line the CPU hands over.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

namespace {

constexpr int ALI_ATTBASE = 0xbc;
constexpr int ALI_TLBCTRL = 0xc0;
constexpr int ALI_TAGCTRL = 0xc4;
constexpr int ALI_CACHE_FLUSH_CTRL = 0xd0;
constexpr u32 ALI_CACHE_FLUSH_EN = 0x100;
constexpr u32 ALI_CACHE_FLUSH_ADDR_MASK = 0xfffff000;

constexpr struct aper_size_info_32 ali_generic_sizes[7] = {
    {256, 65536, 6, 10}, {128, 32768, 5, 9}, {64, 16384, 4, 8}, {32, 8192, 3, 7},
    {16, 4096, 2, 6},    {8, 2048, 1, 4},    {4, 1024, 0, 3},
};

int ali_fetch_size(void)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, ALI_ATTBASE, &temp);
    temp &= ~0xfffffff0u;
    const auto *sizes = agp_size_as<aper_size_info_32>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

void ali_tlbflush(struct agp_memory *)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, ALI_TLBCTRL, &temp);
    pci_write_config_dword(agp_bridge->dev, ALI_TAGCTRL, (temp & 0xfffffff0) | 0x00000003);
}

void ali_cleanup(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    u32 temp;
    pci_read_config_dword(dev, ALI_TLBCTRL, &temp);
    pci_write_config_dword(dev, ALI_TAGCTRL, (temp & 0xffffff00) | 0x00000003);
    pci_read_config_dword(dev, ALI_ATTBASE, &temp);
    pci_write_config_dword(dev, ALI_ATTBASE,
                           (temp & 0x00000ff0) | agp_size_as<aper_size_info_32>(agp_bridge->previous_size)->size_value);
}

int ali_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    const auto *size = agp_size_as<aper_size_info_32>(agp_bridge->current_size);
    u32 temp;
    pci_read_config_dword(dev, ALI_ATTBASE, &temp);
    temp = (temp & 0x00000ff0) | (u32)(agp_bridge->gatt_bus_addr & 0xfffff000) | (size->size_value & 0xf);
    pci_write_config_dword(dev, ALI_ATTBASE, temp);

    pci_read_config_dword(dev, ALI_TLBCTRL, &temp);
    pci_write_config_dword(dev, ALI_TLBCTRL, (temp & 0xffffff00) | 0x00000010);

    agp_bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);

    // Translation cache on.
    pci_read_config_dword(dev, ALI_TLBCTRL, &temp);
    pci_write_config_dword(dev, ALI_TLBCTRL, temp & ~(1u << 7));
    return 0;
}

// The M1541's chipset cache learns of a line the CPU has handed over.
void m1541_flush_address(u32 phys)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, ALI_CACHE_FLUSH_CTRL, &temp);
    pci_write_config_dword(agp_bridge->dev, ALI_CACHE_FLUSH_CTRL,
                           (temp & ~ALI_CACHE_FLUSH_ADDR_MASK) | ALI_CACHE_FLUSH_EN | (phys & ALI_CACHE_FLUSH_ADDR_MASK));
}

void m1541_cache_flush(void)
{
    global_cache_flush();
    int bytes = agp_current_num_entries(agp_bridge) * 4;
    for (int offset = 0; offset < bytes; offset += 4096)
        m1541_flush_address((u32)(agp_bridge->gatt_bus_addr + (unsigned long)offset));
}

struct page *m1541_alloc_page(struct agp_bridge_data *bridge)
{
    struct page *page = agp_generic_alloc_page(bridge);
    if (page)
        m1541_flush_address((u32)page_to_phys(page));
    return page;
}

void ali_destroy_page(struct page *page, int flags)
{
    if (!page)
        return;
    if (flags & AGP_PAGE_DESTROY_UNMAP)
        global_cache_flush();
    agp_generic_destroy_page(page, flags);
}

void m1541_destroy_page(struct page *page, int flags)
{
    if (!page)
        return;
    if (flags & AGP_PAGE_DESTROY_UNMAP) {
        global_cache_flush();
        m1541_flush_address((u32)page_to_phys(page));
    }
    agp_generic_destroy_page(page, flags);
}

constinit const struct agp_bridge_driver ali_generic_bridge = {
    .owner = THIS_MODULE,
    .aperture_sizes = ali_generic_sizes,
    .num_aperture_sizes = 7,
    .size_type = U32_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nullptr,
    .fetch_size = ali_fetch_size,
    .configure = ali_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = ali_cleanup,
    .tlb_flush = ali_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = agp_generic_insert_memory,
    .remove_memory = agp_generic_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = nullptr,
    .agp_destroy_page = ali_destroy_page,
    .agp_destroy_pages = nullptr,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

constinit const struct agp_bridge_driver ali_m1541_bridge = {
    .owner = THIS_MODULE,
    .aperture_sizes = ali_generic_sizes,
    .num_aperture_sizes = 7,
    .size_type = U32_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = false,
    .masks = nullptr,
    .fetch_size = ali_fetch_size,
    .configure = ali_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = ali_cleanup,
    .tlb_flush = ali_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = m1541_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = agp_generic_insert_memory,
    .remove_memory = agp_generic_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = m1541_alloc_page,
    .agp_alloc_pages = nullptr,
    .agp_destroy_page = m1541_destroy_page,
    .agp_destroy_pages = nullptr,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

struct ali_chipset {
    u16 device;
    const char *name;
};

// Writable: a 1621 names itself after the part its byte 0xFB reports.
constinit struct ali_chipset ali_agp_device_ids[] = {
    {0x1541, "M1541"}, {0x1621, "M1621"}, {0x1631, "M1631"}, {0x1632, "M1632"},
    {0x1641, "M1641"}, {0x1644, "M1644"}, {0x1647, "M1647"}, {0x1651, "M1651"},
    {0x1671, "M1671"}, {0x1681, "M1681"}, {0x1683, "M1683"},
};

int agp_ali_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    struct ali_chipset *row = nullptr;
    for (auto &c : ali_agp_device_ids)
        if (c.device == pdev->device)
            row = &c;
    if (!row) {
        dev_err(&pdev->dev, "unsupported ALi chipset [%04x/%04x])\n", pdev->vendor, pdev->device);
        return -ENODEV;
    }

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;

    if (pdev->device == 0x1541) {
        bridge->driver = &ali_m1541_bridge;
    } else {
        bridge->driver = &ali_generic_bridge;
        if (pdev->device == 0x1621) {
            u8 hidden;
            pci_read_config_byte(pdev, 0xfb, &hidden);
            switch (hidden) {
            case 0x31: row->name = "M1631"; break;
            case 0x32: row->name = "M1632"; break;
            case 0x41: row->name = "M1641"; break;
            case 0x43: row->name = "M1621"; break;
            case 0x47: row->name = "M1647"; break;
            case 0x51: row->name = "M1651"; break;
            default: break;
            }
        }
    }
    dev_info(&pdev->dev, "ALi %s chipset\n", row->name);

    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_ali_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

constinit const struct pci_device_id agp_ali_pci_table[] = {AGP_HOST_BRIDGE(0x10b9, PCI_ANY_ID), {}};


} // namespace

constinit struct pci_driver agp_ali_pci_driver =
    agp_pci_driver("agpgart-ali", agp_ali_pci_table, agp_ali_probe, agp_ali_remove);

namespace {
int agp_ali_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_ali_pci_driver);
}
device_initcall(agp_ali_init);

} // namespace

