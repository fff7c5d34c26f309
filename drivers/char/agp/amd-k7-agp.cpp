// AMD K7 host bridges, Irongate and its successors ("agpgart-amdk7"): the
// two-level translation table of the ATI IGPs, with the directory address
// and cache control in a register window behind BAR 1 and the aperture
// size and enable in configuration dword 0xAC.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

namespace {

constexpr int AMD_APSIZE = 0xac;
constexpr int AMD_MODECNTL = 0xb0;
constexpr int AMD_MODECNTL2 = 0xb2;
constexpr int AMD_GARTENABLE = 0x02; // 16-bit, in the register window
constexpr int AMD_ATTBASE = 0x04;
constexpr int AMD_TLBFLUSH = 0x0c;

using amd_page_map = agp_lvl2_page_map;

struct amd_irongate_private : agp_lvl2_tables {
    volatile u8 __iomem *registers;
};

constinit amd_irongate_private amd_irongate_private_data = {};
constinit amd_page_map amd_directory = {};

constexpr struct aper_size_info_lvl2 amd_irongate_sizes[7] = {
    {2048, 524288, 0x0c}, {1024, 262144, 0x0a}, {512, 131072, 0x08}, {256, 65536, 0x06},
    {128, 32768, 0x04},   {64, 16384, 0x02},    {32, 8192, 0x00},
};

constexpr struct gatt_mask amd_irongate_masks[] = {{.mask = 1, .type = 0}};

int amd_irongate_fetch_size(void)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, AMD_APSIZE, &temp);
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

int amd_irongate_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    // Mapped once: a resume configures again over the same window.
    if (!amd_irongate_private_data.registers) {
        amd_irongate_private_data.registers =
            static_cast<volatile u8 __iomem *>(ioremap_nocache(pci_resource_start(dev, 1), 4096));
        if (!amd_irongate_private_data.registers)
            return -ENOMEM;
    }
    volatile u8 __iomem *regs = amd_irongate_private_data.registers;
    writel((u32)agp_bridge->gatt_bus_addr, regs + AMD_ATTBASE);
    (void)readl(regs + AMD_ATTBASE);

    pci_write_config_byte(dev, AMD_MODECNTL, 0x80);
    pci_write_config_byte(dev, AMD_MODECNTL2, 0x00);

    u16 enable = readw(regs + AMD_GARTENABLE);
    writew((u16)(enable | 0x0004), regs + AMD_GARTENABLE);
    (void)readw(regs + AMD_GARTENABLE);

    u32 temp;
    pci_read_config_dword(dev, AMD_APSIZE, &temp);
    temp = (temp & ~0xeu) | agp_size_as<aper_size_info_lvl2>(agp_bridge->current_size)->size_value | 1;
    pci_write_config_dword(dev, AMD_APSIZE, temp);

    writel(1, regs + AMD_TLBFLUSH);
    (void)readl(regs + AMD_TLBFLUSH);
    return 0;
}

void amd_irongate_cleanup(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    volatile u8 __iomem *regs = amd_irongate_private_data.registers;
    if (regs) {
        u16 enable = readw(regs + AMD_GARTENABLE);
        writew((u16)(enable & ~0x0004), regs + AMD_GARTENABLE);
        (void)readw(regs + AMD_GARTENABLE);
    }
    u32 temp;
    pci_read_config_dword(dev, AMD_APSIZE, &temp);
    temp = (temp & ~0xfu) | agp_size_as<aper_size_info_lvl2>(agp_bridge->previous_size)->size_value;
    pci_write_config_dword(dev, AMD_APSIZE, temp);
    if (regs) {
        iounmap(regs);
        amd_irongate_private_data.registers = nullptr;
    }
}

void amd_irongate_tlbflush(struct agp_memory *)
{
    writel(1, amd_irongate_private_data.registers + AMD_TLBFLUSH);
    (void)readl(amd_irongate_private_data.registers + AMD_TLBFLUSH);
}

int amd_free_gatt_table(struct agp_bridge_data *bridge)
{
    agp_lvl2_free_tables(&amd_irongate_private_data);
    agp_lvl2_free_directory(bridge, &amd_directory);
    return 0;
}

int amd_create_gatt_table(struct agp_bridge_data *bridge)
{
    const auto *size = agp_size_as<aper_size_info_lvl2>(bridge->current_size);
    if (agp_lvl2_create_directory(bridge, &amd_directory, (u32)bridge->scratch_page))
        return -ENOMEM;
    if (agp_lvl2_create_tables(bridge, &amd_irongate_private_data, size->num_entries)) {
        agp_lvl2_free_directory(bridge, &amd_directory);
        return -ENOMEM;
    }
    struct pci_dev *dev = bridge->dev;
    u32 temp;
    pci_read_config_dword(dev, AMD_APSIZE, &temp);
    pci_write_config_dword(dev, AMD_APSIZE, (temp & ~0xfu) | (size->size_value & 0xe) | 1);

    bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    agp_lvl2_point_directory(bridge, &amd_irongate_private_data);
    return 0;
}

int amd_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_insert(mem->bridge, &amd_irongate_private_data, mem, pg_start, agp_lvl2_types_ok(mem, type), false);
}

int amd_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    return agp_lvl2_remove(mem->bridge, &amd_irongate_private_data, mem, pg_start, agp_lvl2_types_ok(mem, type), false);
}

constinit const struct agp_bridge_driver amd_irongate_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = amd_irongate_sizes,
    .num_aperture_sizes = 7,
    .size_type = LVL2_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = amd_irongate_masks,
    .fetch_size = amd_irongate_fetch_size,
    .configure = amd_irongate_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = amd_irongate_cleanup,
    .tlb_flush = amd_irongate_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = amd_create_gatt_table,
    .free_gatt_table = amd_free_gatt_table,
    .insert_memory = amd_insert_memory,
    .remove_memory = amd_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

// The first display function with an AGP capability, referenced; null if none.
struct pci_dev *find_agp_display(void)
{
    struct pci_dev *gfx = nullptr;
    while ((gfx = pci_get_class(PCI_CLASS_DISPLAY_VGA << 8, gfx)) != nullptr)
        if (pci_find_capability(gfx, PCI_CAP_ID_AGP))
            return gfx;
    return nullptr;
}

int agp_amdk7_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    const char *name = ent->device == 0x7006 ? "Irongate" : ent->device == 0x700e ? "761" : "760MP";
    dev_info(&pdev->dev, "AMD %s chipset\n", name);

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->driver = &amd_irongate_driver;
    bridge->dev_private_data = &amd_irongate_private_data;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;

    // The 751 cannot run an NVIDIA card faster than 1x.
    if (pdev->device == 0x7006) {
        struct pci_dev *gfx = find_agp_display();
        if (!gfx) {
            dev_info(&pdev->dev, "no AGP VGA controller\n");
            agp_put_bridge(bridge);
            return -ENODEV;
        }
        if (gfx->vendor == 0x10de) {
            dev_info(&pdev->dev, "AMD 751 chipset with NVidia GeForce; forcing 1X due to errata\n");
            bridge->flags |= AGP_ERRATA_1X;
        }
        pci_dev_put(gfx);
    }
    // Early 761 steppings lose fast writes and side-band addressing too.
    if (pdev->device == 0x700e && (pdev->revision == 0x10 || pdev->revision == 0x11)) {
        dev_info(&pdev->dev, "AMD 761 chipset with errata; disabling AGP fast writes & SBA and forcing to 1X\n");
        bridge->flags |= AGP_ERRATA_FASTWRITES | AGP_ERRATA_SBA | AGP_ERRATA_1X;
    }

    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_amdk7_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

int agp_amdk7_suspend(struct pci_dev *pdev, pm_message_t state)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, pci_choose_state(pdev, state));
    return 0;
}

int agp_amdk7_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return amd_irongate_configure();
}

constinit const struct pci_device_id agp_amdk7_pci_table[] = {
    AGP_HOST_BRIDGE(0x1022, 0x7006),
    AGP_HOST_BRIDGE(0x1022, 0x700e),
    AGP_HOST_BRIDGE(0x1022, 0x700c),
    {},
};


} // namespace

constinit struct pci_driver agp_amdk7_pci_driver = agp_pci_driver(
    "agpgart-amdk7", agp_amdk7_pci_table, agp_amdk7_probe, agp_amdk7_remove, agp_amdk7_suspend, agp_amdk7_resume);

namespace {
int agp_amdk7_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_amdk7_pci_driver);
}
device_initcall(agp_amdk7_init);

} // namespace
