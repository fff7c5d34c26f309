// ATI IGP host bridges ("agpgart-ati"): a two-level translation table
// whose directory address goes into a register window behind BAR 1; the
// aperture size and enable sit in configuration space, at 0xAC on the
// older IGPs and at 0xF8 on the rest.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

namespace {

constexpr int ATI_GART_FEATURE_ID = 0x00;
constexpr int ATI_GART_BASE = 0x04;
constexpr int ATI_GART_CACHE_CNTRL = 0x0c;

constexpr int ATI_RS100_APSIZE = 0xac;
constexpr int ATI_RS100_IG_AGPMODE = 0xb0;
constexpr int ATI_RS300_APSIZE = 0xf8;
constexpr int ATI_RS300_IG_AGPMODE = 0xfc;

using ati_page_map = agp_lvl2_page_map;

struct ati_generic_private : agp_lvl2_tables {
    volatile u8 __iomem *registers;
};

constinit ati_generic_private ati_generic_private_data = {};
constinit ati_page_map ati_directory = {};

constexpr struct aper_size_info_lvl2 ati_generic_sizes[7] = {
    {2048, 524288, 0x0c}, {1024, 262144, 0x0a}, {512, 131072, 0x08}, {256, 65536, 0x06},
    {128, 32768, 0x04},   {64, 16384, 0x02},    {32, 8192, 0x00},
};

constexpr struct gatt_mask ati_generic_masks[] = {{.mask = 1, .type = 0}};

// The older IGPs keep the size and mode registers at 0xAC and 0xB0.
bool is_r200(const struct pci_dev *dev)
{
    return dev->device == 0xcab0 || dev->device == 0xcab2 || dev->device == 0xcab3 || dev->device == 0xcbb2;
}

int ati_apsize_reg(const struct pci_dev *dev) { return is_r200(dev) ? ATI_RS100_APSIZE : ATI_RS300_APSIZE; }

int ati_fetch_size(void)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, ati_apsize_reg(agp_bridge->dev), &temp);
    temp &= 0x0000000e;
    const auto *sizes = agp_size_as<aper_size_info_lvl2>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

void ati_tlbflush(struct agp_memory *)
{
    writel(1, ati_generic_private_data.registers + ATI_GART_CACHE_CNTRL);
    (void)readl(ati_generic_private_data.registers + ATI_GART_CACHE_CNTRL);
}

void ati_cleanup(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    int reg = ati_apsize_reg(dev);
    u32 temp;
    pci_read_config_dword(dev, reg, &temp);
    temp = (temp & ~0xfu) | agp_size_as<aper_size_info_lvl2>(agp_bridge->previous_size)->size_value;
    pci_write_config_dword(dev, reg, temp);
    if (ati_generic_private_data.registers) {
        iounmap(ati_generic_private_data.registers);
        ati_generic_private_data.registers = nullptr;
    }
}

int ati_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    // A resume configures again: the window of the first configure goes.
    if (ati_generic_private_data.registers) {
        iounmap(ati_generic_private_data.registers);
        ati_generic_private_data.registers = nullptr;
    }
    auto *regs = static_cast<volatile u8 __iomem *>(ioremap_nocache(pci_resource_start(dev, 1), 4096));
    if (!regs)
        return -ENOMEM;
    ati_generic_private_data.registers = regs;

    pci_write_config_dword(dev, is_r200(dev) ? ATI_RS100_IG_AGPMODE : ATI_RS300_IG_AGPMODE, 0x20000);
    writel(0x60000, regs + ATI_GART_FEATURE_ID);

    u32 temp;
    pci_read_config_dword(dev, PCI_COMMAND, &temp);
    pci_write_config_dword(dev, PCI_COMMAND, temp | (1u << 14));

    writel((u32)agp_bridge->gatt_bus_addr, regs + ATI_GART_BASE);
    return 0;
}

int ati_free_gatt_table(struct agp_bridge_data *bridge)
{
    agp_lvl2_free_tables(&ati_generic_private_data);
    agp_lvl2_free_directory(bridge, &ati_directory);
    return 0;
}

int ati_create_gatt_table(struct agp_bridge_data *bridge)
{
    const auto *size = agp_size_as<aper_size_info_lvl2>(bridge->current_size);
    if (agp_lvl2_create_directory(bridge, &ati_directory, (u32)bridge->scratch_page))
        return -ENOMEM;
    if (agp_lvl2_create_tables(bridge, &ati_generic_private_data, size->num_entries)) {
        agp_lvl2_free_directory(bridge, &ati_directory);
        return -ENOMEM;
    }

    // Size in bits 1-3, the aperture enabled by bit 0.
    struct pci_dev *dev = bridge->dev;
    int reg = ati_apsize_reg(dev);
    u32 temp;
    pci_read_config_dword(dev, reg, &temp);
    pci_write_config_dword(dev, reg, (temp & ~0xfu) | (size->size_value & 0xe) | 1);

    bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    agp_lvl2_point_directory(bridge, &ati_generic_private_data);
    return 0;
}

int ati_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_insert(mem->bridge, &ati_generic_private_data, mem, pg_start, agp_lvl2_types_ok(mem, type), false);
}

int ati_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_remove(mem->bridge, &ati_generic_private_data, mem, pg_start, agp_lvl2_types_ok(mem, type), false);
}

constinit const struct agp_bridge_driver ati_generic_bridge = {
    .owner = THIS_MODULE,
    .aperture_sizes = ati_generic_sizes,
    .num_aperture_sizes = 7,
    .size_type = LVL2_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = ati_generic_masks,
    .fetch_size = ati_fetch_size,
    .configure = ati_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = ati_cleanup,
    .tlb_flush = ati_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = ati_create_gatt_table,
    .free_gatt_table = ati_free_gatt_table,
    .insert_memory = ati_insert_memory,
    .remove_memory = ati_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

struct ati_chipset {
    u16 device;
    const char *name;
};

constexpr struct ati_chipset ati_agp_device_ids[] = {
    {0xcab0, "IGP320/M"},  {0xcab2, "IGP330/340/345/350/M"}, {0xcbb2, "IGP345M"},  {0xcab3, "IGP7000/M"},
    {0x5830, "IGP9100/M"}, {0x5831, "IGP9100/M"},            {0x5832, "IGP9100/M"}, {0x5833, "IGP9100/M"},
    {0x7831, "IGP9000/M"}, {0x7833, "IGP9100/M"},
};

int agp_ati_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    const char *name = nullptr;
    for (const auto &c : ati_agp_device_ids)
        if (c.device == pdev->device)
            name = c.name;
    if (!name) {
        dev_err(&pdev->dev, "unsupported Ati chipset [%04x/%04x])\n", pdev->vendor, pdev->device);
        return -ENODEV;
    }
    dev_info(&pdev->dev, "Ati %s chipset\n", name);

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    bridge->driver = &ati_generic_bridge;
    bridge->dev_private_data = &ati_generic_private_data;
    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_ati_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

int agp_ati_suspend(struct pci_dev *pdev, pm_message_t)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, PCI_D3hot);
    return 0;
}

int agp_ati_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return ati_configure();
}

constinit const struct pci_device_id agp_ati_pci_table[] = {AGP_HOST_BRIDGE(0x1002, PCI_ANY_ID), {}};


} // namespace

constinit struct pci_driver agp_ati_pci_driver =
    agp_pci_driver("agpgart-ati", agp_ati_pci_table, agp_ati_probe, agp_ati_remove, agp_ati_suspend, agp_ati_resume);

namespace {
int agp_ati_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_ati_pci_driver);
}
device_initcall(agp_ati_init);

} // namespace
