// SiS host bridges ("agpgart-sis"): a flat translation table programmed
// through bytes 0x94-0x98 in AGP 2 form, or the AGP 3 registers of the
// capability once the bridge is AGP 3.5 (or the option says so).  Two
// bridges need their enable written device by device with a pause after
// the bridge's own.  The table is switched at probe, so only one SiS
// bridge per system is foreseen.
#define MODULE_PARAM_PREFIX "sis_agp."

#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/timer.h>

namespace {

constexpr int SIS_ATTBASE = 0x90;
constexpr int SIS_APSIZE = 0x94;
constexpr int SIS_TLBCNTRL = 0x97;
constexpr int SIS_TLBFLUSH = 0x98;

constinit bool agp_sis_force_delay = false;
constinit int agp_sis_agp_spec = -1;

constexpr struct aper_size_info_8 sis_generic_sizes[7] = {
    {256, 65536, 6, 99}, {128, 32768, 5, 83}, {64, 16384, 4, 67}, {32, 8192, 3, 51},
    {16, 4096, 2, 35},   {8, 2048, 1, 19},    {4, 1024, 0, 3},
};

// The size register's low bits vary from part to part: bits 3-7 decide.
int sis_fetch_size(void)
{
    u8 temp;
    pci_read_config_byte(agp_bridge->dev, SIS_APSIZE, &temp);
    const auto *sizes = agp_size_as<aper_size_info_8>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp == sizes[i].size_value || (temp & 0xf8) == (sizes[i].size_value & 0xf8)) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

void sis_tlbflush(struct agp_memory *) { pci_write_config_byte(agp_bridge->dev, SIS_TLBFLUSH, 0x02); }

int sis_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    pci_write_config_byte(dev, SIS_TLBCNTRL, 0x05);
    agp_bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    pci_write_config_dword(dev, SIS_ATTBASE, (u32)agp_bridge->gatt_bus_addr);
    pci_write_config_byte(dev, SIS_APSIZE, agp_size_as<aper_size_info_8>(agp_bridge->current_size)->size_value);
    return 0;
}

void sis_cleanup(void)
{
    pci_write_config_byte(agp_bridge->dev, SIS_APSIZE,
                          (u8)(agp_size_as<aper_size_info_8>(agp_bridge->previous_size)->size_value & ~0x03));
}

// The generic enable, but the command goes to each AGP device in turn,
// and the bridge gets time to recover after its own.
void sis_delayed_enable(struct agp_bridge_data *bridge, u32 mode)
{
    dev_info(&agp_bridge->dev->dev, "AGP %d.%d bridge\n", agp_bridge->major_version, agp_bridge->minor_version);
    u32 command;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + PCI_AGP_STATUS, &command);
    command = agp_collect_device_status(bridge, mode, command);
    if (!command)
        return;
    command |= 1u << 8;

    struct pci_dev *device = nullptr;
    while ((device = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, device)) != nullptr) {
        int agp = pci_find_capability(device, PCI_CAP_ID_AGP);
        if (!agp)
            continue;
        dev_info(&agp_bridge->dev->dev, "putting AGP V3 device at %s into %dx mode\n", pci_name(device),
                 (int)((command & 7) << 2));
        pci_write_config_dword(device, agp + PCI_AGP_COMMAND, command);
        if (device->device == bridge->dev->device) {
            dev_info(&agp_bridge->dev->dev, "SiS delay workaround: giving bridge time to recover\n");
            msleep(10);
        }
    }
}

// What the table holds before a probe switches it.
constexpr struct agp_bridge_driver sis_driver_defaults = {
    .owner = THIS_MODULE,
    .aperture_sizes = sis_generic_sizes,
    .num_aperture_sizes = 7,
    .size_type = U8_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nullptr,
    .fetch_size = sis_fetch_size,
    .configure = sis_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = sis_cleanup,
    .tlb_flush = sis_tlbflush,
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

// Writable: the probe may switch it to the delayed enable or to AGP 3.
constinit struct agp_bridge_driver sis_driver = sis_driver_defaults;

// Each probe starts from the table's defaults, so that a bridge bound
// again is switched by what it reports now, not by an earlier probe.
void sis_get_driver(struct agp_bridge_data *bridge)
{
    sis_driver = sis_driver_defaults;
    if (bridge->dev->device == 0x0648 || bridge->dev->device == 0x0746 || agp_sis_force_delay)
        sis_driver.agp_enable = sis_delayed_enable;

    bool agp35 = bridge->major_version > 3 || (bridge->major_version == 3 && bridge->minor_version >= 5);
    if ((agp35 && agp_sis_agp_spec != 0) || agp_sis_agp_spec == 1) {
        sis_driver.aperture_sizes = agp3_generic_sizes;
        sis_driver.size_type = U16_APER_SIZE;
        sis_driver.num_aperture_sizes = 11;
        sis_driver.configure = agp3_generic_configure;
        sis_driver.fetch_size = agp3_generic_fetch_size;
        sis_driver.cleanup = agp3_generic_cleanup;
        sis_driver.tlb_flush = agp3_generic_tlbflush;
    }
}

int agp_sis_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    dev_info(&pdev->dev, "SiS chipset [%04x/%04x]\n", pdev->vendor, pdev->device);

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->driver = &sis_driver;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    get_agp_version(bridge);
    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    sis_get_driver(bridge);

    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_sis_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

int agp_sis_suspend(struct pci_dev *pdev, pm_message_t state)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, pci_choose_state(pdev, state));
    return 0;
}

int agp_sis_resume(struct pci_dev *pdev) { return agp_chipset_resume(pdev); }

#define SIS_ID(dev) AGP_HOST_BRIDGE(0x1039, dev)

constinit const struct pci_device_id agp_sis_pci_table[] = {
    SIS_ID(0x5591), SIS_ID(0x0530), SIS_ID(0x0540), SIS_ID(0x0550), SIS_ID(0x0620), SIS_ID(0x0630),
    SIS_ID(0x0635), SIS_ID(0x0645), SIS_ID(0x0646), SIS_ID(0x0648), SIS_ID(0x0650), SIS_ID(0x0651),
    SIS_ID(0x0655), SIS_ID(0x0661), SIS_ID(0x0662), SIS_ID(0x0671), SIS_ID(0x0730), SIS_ID(0x0735),
    SIS_ID(0x0740), SIS_ID(0x0741), SIS_ID(0x0745), SIS_ID(0x0746), {},
};


} // namespace

constinit struct pci_driver agp_sis_pci_driver =
    agp_pci_driver("agpgart-sis", agp_sis_pci_table, agp_sis_probe, agp_sis_remove, agp_sis_suspend, agp_sis_resume);

namespace {
int agp_sis_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_sis_pci_driver);
}
device_initcall(agp_sis_init);

} // namespace

module_param(agp_sis_force_delay, bool, 0);
module_param(agp_sis_agp_spec, int, 0);
