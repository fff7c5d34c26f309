// VIA host bridges ("agpgart-via"): a flat translation table whose base,
// aperture size and cache control sit in the bridge's configuration space,
// at one set of registers in AGP 2 form and another once the bridge runs
// in AGP 3 mode (byte 0xFD bit 1 clear), which the probe detects and for
// which it switches tables.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

namespace {

constexpr int VIA_GARTCTRL = 0x80;
constexpr int VIA_APSIZE = 0x84;
constexpr int VIA_ATTBASE = 0x88;
constexpr int VIA_AGP3_GARTCTRL = 0x90;
constexpr int VIA_AGP3_APSIZE = 0x94;
constexpr int VIA_AGP3_ATTBASE = 0x98;
constexpr int VIA_AGPSEL = 0xfd;

constexpr u32 VIA_TLB_FLUSH_BIT = 1u << 7;
constexpr u32 VIA_AGP3_ENABLES = (1u << 7) | (1u << 8);

constexpr struct aper_size_info_8 via_generic_sizes[9] = {
    {256, 65536, 6, 0},   {128, 32768, 5, 128}, {64, 16384, 4, 192}, {32, 8192, 3, 224}, {16, 4096, 2, 240},
    {8, 2048, 1, 248},    {4, 1024, 0, 252},    {2, 512, 0, 254},    {1, 256, 0, 255},
};

int via_fetch_size(void)
{
    u8 temp;
    pci_read_config_byte(agp_bridge->dev, VIA_APSIZE, &temp);
    const auto *sizes = agp_size_as<aper_size_info_8>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    printk(KERN_ERR "agpgart: Unknown aperture size from AGP bridge (0x%x)\n", temp);
    return 0;
}

int via_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    pci_write_config_byte(dev, VIA_APSIZE, agp_size_as<aper_size_info_8>(agp_bridge->current_size)->size_value);
    agp_bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    pci_write_config_dword(dev, VIA_GARTCTRL, 0x0f);
    pci_write_config_dword(dev, VIA_ATTBASE, (u32)((agp_bridge->gatt_bus_addr & 0xfffff000) | 3));
    return 0;
}

void via_cleanup(void)
{
    pci_write_config_byte(agp_bridge->dev, VIA_APSIZE,
                          agp_size_as<aper_size_info_8>(agp_bridge->previous_size)->size_value);
}

void via_tlbflush(struct agp_memory *)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, VIA_GARTCTRL, &temp);
    pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp | VIA_TLB_FLUSH_BIT);
    pci_write_config_dword(agp_bridge->dev, VIA_GARTCTRL, temp & ~VIA_TLB_FLUSH_BIT);
}

// The size field of word 0x94 is its low 12 bits, in the AGP 3 encoding.
int via_fetch_size_agp3(void)
{
    u16 temp;
    pci_read_config_word(agp_bridge->dev, VIA_AGP3_APSIZE, &temp);
    temp &= 0xfff;
    const auto *sizes = agp_size_as<aper_size_info_16>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

int via_configure_agp3(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    agp_bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    pci_write_config_dword(dev, VIA_AGP3_ATTBASE, (u32)(agp_bridge->gatt_bus_addr & 0xfffff000));
    u32 temp;
    pci_read_config_dword(dev, VIA_AGP3_GARTCTRL, &temp);
    pci_write_config_dword(dev, VIA_AGP3_GARTCTRL, temp | VIA_AGP3_ENABLES);
    return 0;
}

// Gives word 0x94 back the size bits its fetch found there, keeping the
// word's other bits as they are now.
void via_cleanup_agp3(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    u16 temp;
    pci_read_config_word(dev, VIA_AGP3_APSIZE, &temp);
    u16 size = agp_size_as<aper_size_info_16>(agp_bridge->previous_size)->size_value & 0xfff;
    pci_write_config_word(dev, VIA_AGP3_APSIZE, (u16)((temp & ~0xfffu) | size));
}

void via_tlbflush_agp3(struct agp_memory *)
{
    u32 temp;
    pci_read_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, &temp);
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp & ~VIA_TLB_FLUSH_BIT);
    pci_write_config_dword(agp_bridge->dev, VIA_AGP3_GARTCTRL, temp);
}

constinit const struct agp_bridge_driver via_agp3_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = agp3_generic_sizes,
    .num_aperture_sizes = 10,
    .size_type = U16_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nullptr,
    .fetch_size = via_fetch_size_agp3,
    .configure = via_configure_agp3,
    .agp_enable = agp_generic_enable,
    .cleanup = via_cleanup_agp3,
    .tlb_flush = via_tlbflush_agp3,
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

constinit const struct agp_bridge_driver via_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = via_generic_sizes,
    .num_aperture_sizes = 9,
    .size_type = U8_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nullptr,
    .fetch_size = via_fetch_size,
    .configure = via_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = via_cleanup,
    .tlb_flush = via_tlbflush,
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

struct via_chipset {
    u16 device;
    const char *name;
};

constexpr struct via_chipset via_chipsets[32] = {
    {0x0597, "Apollo VP3"},
    {0x0598, "Apollo MVP3"},
    {0x0501, "Apollo MVP4"},
    {0x0601, "Apollo ProMedia/PLE133Ta"},
    {0x0691, "Apollo Pro 133"},
    {0x0391, "KX133"},
    {0x3091, "Pro 266"},
    {0x3156, "Apollo Pro266"},
    {0x3112, "KLE133"},
    {0x0305, "Twister-K/KT133x/KM133"},
    {0x3128, "P4X266"},
    {0x3099, "KT266/KY266x/KT333"},
    {0x3101, "Pro266T"},
    {0x3116, "PM266/KM266"},
    {0x3123, "CLE266"},
    {0x3189, "KT400/KT400A/KT600"},
    {0x0605, "ProSavage PM133/PL133/PN133"},
    {0x3148, "P4M266x/P4N266"},
    {0x3168, "PT800"},
    {0x0198, "P4X600"},
    {0x3205, "KM400/KM400A"},
    {0x0258, "PT880"},
    {0x0308, "PT880 Ultra"},
    {0x3208, "PT890"},
    {0x0259, "PM800/PN800/PM880/PN880"},
    {0x0269, "KT880"},
    {0xb198, "VT83xx/VT87xx/KTxxx/Px8xx"},
    {0x0296, "P4M800"},
    {0x0314, "VT3314"},
    {0x0324, "CX700"},
    {0x0327, "P4M890"},
    {0x0364, "P4M900"},
};

// A bridge in AGP 3 mode answers with bit 1 of byte 0xFD clear.
void check_via_agp3(struct agp_bridge_data *bridge)
{
    u8 reg;
    pci_read_config_byte(bridge->dev, VIA_AGPSEL, &reg);
    if (!(reg & (1 << 1)))
        bridge->driver = &via_agp3_driver;
}

int agp_via_probe(struct pci_dev *pdev, const struct pci_device_id *ent)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    const char *name = "";
    for (const auto &c : via_chipsets)
        if (c.device == ent->device)
            name = c.name;
    printk(KERN_INFO "agpgart: Detected VIA %s chipset\n", name);

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    bridge->driver = &via_driver;

    if (pdev->device == 0x3099 && pdev->subsystem_device == 0x3189) {
        printk(KERN_INFO "agpgart: Found KT400 in disguise as a KT266.\n");
        check_via_agp3(bridge);
    }
    get_agp_version(bridge);
    if (bridge->major_version >= 3)
        check_via_agp3(bridge);

    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_via_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

int agp_via_suspend(struct pci_dev *pdev, pm_message_t)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, PCI_D3hot);
    return 0;
}

int agp_via_resume(struct pci_dev *pdev) { return agp_chipset_resume(pdev); }

#define VIA_ID(dev) AGP_HOST_BRIDGE(0x1106, dev)

constinit const struct pci_device_id agp_via_pci_table[] = {
    VIA_ID(0x0597), VIA_ID(0x0598), VIA_ID(0x0501), VIA_ID(0x0601), VIA_ID(0x0691), VIA_ID(0x0391),
    VIA_ID(0x3091), VIA_ID(0x3156), VIA_ID(0x3112), VIA_ID(0x0305), VIA_ID(0x3128), VIA_ID(0x3099),
    VIA_ID(0x3101), VIA_ID(0x3116), VIA_ID(0x3123), VIA_ID(0x3189), VIA_ID(0x0605), VIA_ID(0x3148),
    VIA_ID(0x3168), VIA_ID(0x0198), VIA_ID(0x3205), VIA_ID(0x0258), VIA_ID(0x0308), VIA_ID(0x3208),
    VIA_ID(0x0259), VIA_ID(0x0269), VIA_ID(0xb198), VIA_ID(0x0296), VIA_ID(0x0314), VIA_ID(0x0324),
    VIA_ID(0x0327), VIA_ID(0x0364), {},
};


} // namespace

constinit struct pci_driver agp_via_pci_driver =
    agp_pci_driver("agpgart-via", agp_via_pci_table, agp_via_probe, agp_via_remove, agp_via_suspend, agp_via_resume);

namespace {
int agp_via_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_via_pci_driver);
}
device_initcall(agp_via_init);

} // namespace
