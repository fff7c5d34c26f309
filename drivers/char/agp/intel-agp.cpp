// "agpgart-intel": Intel host bridges.  Bridges with a real AGP port get a
// table that programs the bridge's own aperture registers over the core's
// flat GATT; bridges with integrated graphics become a fake-AGP bridge over
// the graphics device's translation table (intel-gtt.cpp).  The probe asks
// the GTT layer first, since several integrated-graphics bridge ids also
// appear among the AGP chipsets.
//
// Register writes here run at probe, resume and removal, which the PCI
// core serialises; the TLB flushes run from inserts, which the AGP core's
// callers serialise.
#include "intel-agp.h"

#include "agp.h"

#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/intel-gtt.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_ids.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>

namespace {

// Bridge configuration registers of the AGP chipsets.
constexpr int INTEL_APBASE = 0x10;
constexpr int INTEL_NBXCFG = 0x50;   // word; bit 9 enables aperture accesses
constexpr int INTEL_I820_RDCR = 0x51; // byte; bit 1 is the same enable
constexpr int INTEL_ERRSTS = 0x92;    // the 440's error status (byte written with 7)
constexpr int INTEL_I830_ERRSTS = 0x92; // word
constexpr int INTEL_AGPCTRL = 0xB0;
constexpr int INTEL_APSIZE = 0xB4;
constexpr int INTEL_ATTBASE = 0xB8;
constexpr int INTEL_8XX_ERRSTS = 0xC8; // word
constexpr u32 INTEL_I815_ATTBASE_MASK = 0xE0000000u;

constexpr u32 INTEL_AGPCTRL_TLB_OFF = 0x2200;
constexpr u32 INTEL_AGPCTRL_TLB_ON = 0x2280;

constinit const struct gatt_mask intel_generic_masks[] = {
    {.mask = 0x00000017, .type = 0},
};

constinit const struct aper_size_info_16 intel_generic_sizes[7] = {
    {256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
    {16, 4096, 2, 60},  {8, 2048, 1, 62},    {4, 1024, 0, 63},
};

constinit const struct aper_size_info_8 intel_8xx_sizes[7] = {
    {256, 65536, 6, 0}, {128, 32768, 5, 32}, {64, 16384, 4, 48}, {32, 8192, 3, 56},
    {16, 4096, 2, 60},  {8, 2048, 1, 62},    {4, 1024, 0, 63},
};

constinit const struct aper_size_info_8 intel_830mp_sizes[4] = {
    {256, 65536, 6, 0},
    {128, 32768, 5, 32},
    {64, 16384, 4, 48},
    {32, 8192, 3, 56},
};

constinit const struct aper_size_info_8 intel_815_sizes[2] = {
    {64, 16384, 4, 0},
    {32, 8192, 3, 8},
};

struct pci_dev *bridge_pdev() { return agp_bridge->dev; }

// The bus address of the bridge's aperture BAR.
unsigned long aperture_bus_addr(struct pci_dev *pdev)
{
    struct pci_bus_region region;
    pcibios_resource_to_bus(pdev->bus, &region, &pdev->resource[0]);
    return static_cast<unsigned long>(region.start);
}

template <class T> int select_size(const T *sizes, int count, u32 value)
{
    for (int i = 0; i < count; i++) {
        if (sizes[i].size_value == value) {
            agp_bridge->previous_size = agp_bridge->current_size = const_cast<T *>(&sizes[i]);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

template <class T> const T *current_entry() { return static_cast<const T *>(agp_bridge->current_size); }
template <class T> const T *previous_entry() { return static_cast<const T *>(agp_bridge->previous_size); }

int intel_fetch_size()
{
    u16 temp;
    pci_read_config_word(bridge_pdev(), INTEL_APSIZE, &temp);
    return select_size(static_cast<const struct aper_size_info_16 *>(agp_bridge->driver->aperture_sizes),
                       agp_bridge->driver->num_aperture_sizes, temp);
}

int intel_8xx_fetch_size()
{
    u8 temp;
    pci_read_config_byte(bridge_pdev(), INTEL_APSIZE, &temp);
    return select_size(static_cast<const struct aper_size_info_8 *>(agp_bridge->driver->aperture_sizes),
                       agp_bridge->driver->num_aperture_sizes, temp);
}

int intel_815_fetch_size()
{
    // Only bit 3 selects the size; the other bits of the byte are not ours.
    u8 temp;
    pci_read_config_byte(bridge_pdev(), INTEL_APSIZE, &temp);
    return select_size(intel_815_sizes, 2, temp & 8u);
}

void intel_tlbflush(struct agp_memory *)
{
    pci_write_config_dword(bridge_pdev(), INTEL_AGPCTRL, INTEL_AGPCTRL_TLB_OFF);
    pci_write_config_dword(bridge_pdev(), INTEL_AGPCTRL, INTEL_AGPCTRL_TLB_ON);
}

void intel_8xx_tlbflush(struct agp_memory *)
{
    u32 temp;
    pci_read_config_dword(bridge_pdev(), INTEL_AGPCTRL, &temp);
    pci_write_config_dword(bridge_pdev(), INTEL_AGPCTRL, temp & ~(1u << 7));
    pci_read_config_dword(bridge_pdev(), INTEL_AGPCTRL, &temp);
    pci_write_config_dword(bridge_pdev(), INTEL_AGPCTRL, temp | (1u << 7));
}

// The i820 keeps no translation cache to flush.
void intel_820_tlbflush(struct agp_memory *) {}

void intel_cleanup()
{
    u16 temp;
    pci_read_config_word(bridge_pdev(), INTEL_NBXCFG, &temp);
    pci_write_config_word(bridge_pdev(), INTEL_NBXCFG, temp & ~(1u << 9));
    pci_write_config_word(bridge_pdev(), INTEL_APSIZE, previous_entry<aper_size_info_16>()->size_value);
}

void intel_8xx_cleanup()
{
    u16 temp;
    pci_read_config_word(bridge_pdev(), INTEL_NBXCFG, &temp);
    pci_write_config_word(bridge_pdev(), INTEL_NBXCFG, temp & ~(1u << 9));
    pci_write_config_byte(bridge_pdev(), INTEL_APSIZE, previous_entry<aper_size_info_8>()->size_value);
}

void intel_820_cleanup()
{
    u8 temp;
    pci_read_config_byte(bridge_pdev(), INTEL_I820_RDCR, &temp);
    pci_write_config_byte(bridge_pdev(), INTEL_I820_RDCR, temp & ~(1u << 1));
    pci_write_config_byte(bridge_pdev(), INTEL_APSIZE, previous_entry<aper_size_info_8>()->size_value);
}

int intel_configure()
{
    struct pci_dev *pdev = bridge_pdev();
    pci_write_config_word(pdev, INTEL_APSIZE, current_entry<aper_size_info_16>()->size_value);
    agp_bridge->gart_bus_addr = aperture_bus_addr(pdev);
    pci_write_config_dword(pdev, INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
    pci_write_config_dword(pdev, INTEL_AGPCTRL, INTEL_AGPCTRL_TLB_ON);
    u16 temp;
    pci_read_config_word(pdev, INTEL_NBXCFG, &temp);
    pci_write_config_word(pdev, INTEL_NBXCFG, (temp & ~(3u << 9)) | (1u << 9));
    pci_write_config_byte(pdev, INTEL_ERRSTS, 7); // clears the error bits
    return 0;
}

int intel_815_configure()
{
    struct pci_dev *pdev = bridge_pdev();
    // The i815's table base register holds only 29 address bits.
    if (agp_bridge->gatt_bus_addr & INTEL_I815_ATTBASE_MASK) {
        dev_emerg(&pdev->dev, "gatt bus addr too high");
        return -EINVAL;
    }
    pci_write_config_byte(pdev, INTEL_APSIZE, current_entry<aper_size_info_8>()->size_value);
    agp_bridge->gart_bus_addr = aperture_bus_addr(pdev);
    u32 addr;
    pci_read_config_dword(pdev, INTEL_ATTBASE, &addr);
    addr = (addr & INTEL_I815_ATTBASE_MASK) | static_cast<u32>(agp_bridge->gatt_bus_addr);
    pci_write_config_dword(pdev, INTEL_ATTBASE, addr);
    pci_write_config_dword(pdev, INTEL_AGPCTRL, 0);
    u8 temp;
    pci_read_config_byte(pdev, INTEL_I820_RDCR, &temp);
    pci_write_config_byte(pdev, INTEL_I820_RDCR, temp | (1u << 1));
    return 0;
}

// The steps every 8xx configure shares, before its own error-status clear.
void intel_8xx_common_configure()
{
    struct pci_dev *pdev = bridge_pdev();
    pci_write_config_byte(pdev, INTEL_APSIZE, current_entry<aper_size_info_8>()->size_value);
    agp_bridge->gart_bus_addr = aperture_bus_addr(pdev);
    pci_write_config_dword(pdev, INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
    pci_write_config_dword(pdev, INTEL_AGPCTRL, 0);
    u16 temp;
    pci_read_config_word(pdev, INTEL_NBXCFG, &temp);
    pci_write_config_word(pdev, INTEL_NBXCFG, temp | (1u << 9));
}

int intel_820_configure()
{
    struct pci_dev *pdev = bridge_pdev();
    pci_write_config_byte(pdev, INTEL_APSIZE, current_entry<aper_size_info_8>()->size_value);
    agp_bridge->gart_bus_addr = aperture_bus_addr(pdev);
    pci_write_config_dword(pdev, INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
    pci_write_config_dword(pdev, INTEL_AGPCTRL, 0);
    u8 temp;
    pci_read_config_byte(pdev, INTEL_I820_RDCR, &temp);
    pci_write_config_byte(pdev, INTEL_I820_RDCR, temp | (1u << 1));
    pci_write_config_word(pdev, INTEL_8XX_ERRSTS, 0x1c);
    return 0;
}

int intel_830mp_configure()
{
    intel_8xx_common_configure();
    pci_write_config_word(bridge_pdev(), INTEL_I830_ERRSTS, 0x1c);
    return 0;
}

int intel_840_configure()
{
    intel_8xx_common_configure();
    pci_write_config_word(bridge_pdev(), INTEL_8XX_ERRSTS, 0xc000);
    return 0;
}

int intel_845_configure()
{
    struct pci_dev *pdev = bridge_pdev();
    pci_write_config_byte(pdev, INTEL_APSIZE, current_entry<aper_size_info_8>()->size_value);
    // Resume restores the aperture base the firmware gave at the first configure.
    if (agp_bridge->apbase_config != 0) {
        pci_write_config_dword(pdev, INTEL_APBASE, agp_bridge->apbase_config);
    } else {
        agp_bridge->gart_bus_addr = aperture_bus_addr(pdev);
        agp_bridge->apbase_config = static_cast<u32>(agp_bridge->gart_bus_addr);
    }
    pci_write_config_dword(pdev, INTEL_ATTBASE, static_cast<u32>(agp_bridge->gatt_bus_addr));
    pci_write_config_dword(pdev, INTEL_AGPCTRL, 0);
    u8 temp;
    pci_read_config_byte(pdev, INTEL_I820_RDCR, &temp);
    pci_write_config_byte(pdev, INTEL_I820_RDCR, temp | (1u << 1));
    pci_write_config_word(pdev, INTEL_8XX_ERRSTS, 0x1c);
    return 0;
}

int intel_850_configure()
{
    intel_8xx_common_configure();
    pci_write_config_word(bridge_pdev(), INTEL_8XX_ERRSTS, 0x1c);
    return 0;
}

int intel_860_configure()
{
    intel_8xx_common_configure();
    pci_write_config_word(bridge_pdev(), INTEL_8XX_ERRSTS, 0xf700);
    return 0;
}

int intel_7505_configure()
{
    intel_8xx_common_configure();
    return 0;
}

// Every AGP table shares the flat GATT, a scratch page and the generic
// operations; only the size table and the register programme differ.
constexpr struct agp_bridge_driver intel_table(const void *sizes, int count, enum aper_size_type type,
                                               int (*fetch)(void), int (*configure)(void), void (*cleanup)(void),
                                               void (*tlb_flush)(struct agp_memory *))
{
    struct agp_bridge_driver d{};
    d.owner = THIS_MODULE;
    d.aperture_sizes = sizes;
    d.num_aperture_sizes = count;
    d.size_type = type;
    d.needs_scratch_page = true;
    d.masks = intel_generic_masks;
    d.fetch_size = fetch;
    d.configure = configure;
    d.agp_enable = agp_generic_enable;
    d.cleanup = cleanup;
    d.tlb_flush = tlb_flush;
    d.mask_memory = agp_generic_mask_memory;
    d.cache_flush = global_cache_flush;
    d.create_gatt_table = agp_generic_create_gatt_table;
    d.free_gatt_table = agp_generic_free_gatt_table;
    d.insert_memory = agp_generic_insert_memory;
    d.remove_memory = agp_generic_remove_memory;
    d.alloc_by_type = agp_generic_alloc_by_type;
    d.free_by_type = agp_generic_free_by_type;
    d.agp_alloc_page = agp_generic_alloc_page;
    d.agp_alloc_pages = agp_generic_alloc_pages;
    d.agp_destroy_page = agp_generic_destroy_page;
    d.agp_destroy_pages = agp_generic_destroy_pages;
    d.agp_type_to_mask_type = agp_generic_type_to_mask_type;
    return d;
}

constinit const struct agp_bridge_driver intel_generic_driver = intel_table(
    intel_generic_sizes, 7, U16_APER_SIZE, intel_fetch_size, intel_configure, intel_cleanup, intel_tlbflush);
constinit const struct agp_bridge_driver intel_815_driver = intel_table(
    intel_815_sizes, 2, U8_APER_SIZE, intel_815_fetch_size, intel_815_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_820_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_820_configure, intel_820_cleanup,
    intel_820_tlbflush);
constinit const struct agp_bridge_driver intel_830mp_driver = intel_table(
    intel_830mp_sizes, 4, U8_APER_SIZE, intel_8xx_fetch_size, intel_830mp_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_840_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_840_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_845_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_845_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_850_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_850_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_860_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_860_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);
constinit const struct agp_bridge_driver intel_7505_driver = intel_table(
    intel_8xx_sizes, 7, U8_APER_SIZE, intel_8xx_fetch_size, intel_7505_configure, intel_8xx_cleanup,
    intel_8xx_tlbflush);

struct intel_agp_driver_description {
    unsigned int chip_id;
    const char *name;
    const struct agp_bridge_driver *driver;
};

constinit const struct intel_agp_driver_description intel_agp_chipsets[] = {
    {0x7180, "440LX", &intel_generic_driver},  {0x7190, "440BX", &intel_generic_driver},
    {0x71A0, "440GX", &intel_generic_driver},  {0x1130, "i815", &intel_815_driver},
    {0x2500, "i820", &intel_820_driver},       {0x2501, "i820", &intel_820_driver},
    {0x3575, "830M", &intel_830mp_driver},     {0x1A21, "i840", &intel_840_driver},
    {0x1A30, "i845", &intel_845_driver},       {0x2560, "845G", &intel_845_driver},
    {0x358C, "854", &intel_845_driver},        {0x3340, "855PM", &intel_845_driver},
    {0x3580, "855GM", &intel_845_driver},      {0x2570, "865", &intel_845_driver},
    {0x2578, "i875", &intel_845_driver},       {0x2530, "i850", &intel_850_driver},
    {0x2531, "i860", &intel_860_driver},       {0x2550, "E7505", &intel_7505_driver},
    {0x255D, "E7205", &intel_7505_driver},
};

const struct intel_agp_driver_description *find_chipset(unsigned int device)
{
    // The 440LX shares the first row; every other id is looked up past it.
    if (device == 0x7180)
        return &intel_agp_chipsets[0];
    for (const auto &c : intel_agp_chipsets)
        if (&c != &intel_agp_chipsets[0] && c.chip_id == device)
            return &c;
    return nullptr;
}

} // namespace

extern "C" {

int agp_intel_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->capndx = cap_ptr;

    if (intel_gmch_probe(pdev, nullptr, bridge)) {
        pci_set_drvdata(pdev, bridge);
        int err = agp_add_bridge(bridge);
        if (err) {
            // The core has freed the record; the GTT layer's hold goes with it.
            pci_set_drvdata(pdev, nullptr);
            intel_gmch_remove();
        }
        return err;
    }

    const struct intel_agp_driver_description *row = find_chipset(pdev->device);
    if (!row) {
        if (cap_ptr)
            dev_warn(&pdev->dev, "unsupported Intel chipset [%04x/%04x]\n", pdev->vendor, pdev->device);
        agp_put_bridge(bridge);
        return -ENODEV;
    }

    bridge->driver = row->driver;
    bridge->dev = pdev;
    bridge->dev_private_data = nullptr;
    dev_info(&pdev->dev, "Intel %s Chipset\n", row->name);

    // A firmware that left the aperture unplaced still decoded its size.
    struct resource *r = &pdev->resource[0];
    if (!r->start && r->end) {
        if (pci_assign_resource(pdev, 0)) {
            dev_err(&pdev->dev, "can't assign resource 0\n");
            agp_put_bridge(bridge);
            return -ENODEV;
        }
    }
    if (pci_enable_device(pdev)) {
        dev_err(&pdev->dev, "can't enable PCI device\n");
        agp_put_bridge(bridge);
        return -ENODEV;
    }
    if (cap_ptr)
        pci_read_config_dword(pdev, cap_ptr + PCI_AGP_STATUS, &bridge->mode);

    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_intel_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    if (!bridge)
        return;
    agp_remove_bridge(bridge);
    // Only the fake-AGP bridge holds the GTT layer.
    if (bridge->dev_private_data)
        intel_gmch_remove();
    agp_put_bridge(bridge);
    pci_set_drvdata(pdev, nullptr);
}

int agp_intel_resume(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    bridge->driver->configure();
    return 0;
}

} // extern "C"

namespace {

#define INTEL_HOST_BRIDGE(dev)                                                                               \
    {                                                                                                        \
        .vendor = PCI_VENDOR_ID_INTEL, .device = (dev), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,    \
        .class_ = PCI_CLASS_BRIDGE_HOST << 8, .class_mask = ~0u, .driver_data = 0,                           \
    }

constinit const struct pci_device_id agp_intel_pci_table[] = {
    INTEL_HOST_BRIDGE(0x1237), INTEL_HOST_BRIDGE(0x7180), INTEL_HOST_BRIDGE(0x7190), INTEL_HOST_BRIDGE(0x71A0),
    INTEL_HOST_BRIDGE(0x7120), INTEL_HOST_BRIDGE(0x7122), INTEL_HOST_BRIDGE(0x7124), INTEL_HOST_BRIDGE(0x1130),
    INTEL_HOST_BRIDGE(0x2500), INTEL_HOST_BRIDGE(0x2501), INTEL_HOST_BRIDGE(0x3575), INTEL_HOST_BRIDGE(0x1A21),
    INTEL_HOST_BRIDGE(0x1A30), INTEL_HOST_BRIDGE(0x2560), INTEL_HOST_BRIDGE(0x2530), INTEL_HOST_BRIDGE(0x358C),
    INTEL_HOST_BRIDGE(0x3340), INTEL_HOST_BRIDGE(0x3580), INTEL_HOST_BRIDGE(0x2531), INTEL_HOST_BRIDGE(0x2570),
    INTEL_HOST_BRIDGE(0x2578), INTEL_HOST_BRIDGE(0x2550), INTEL_HOST_BRIDGE(0x255D), INTEL_HOST_BRIDGE(0x2588),
    INTEL_HOST_BRIDGE(0x2580), INTEL_HOST_BRIDGE(0x2590), INTEL_HOST_BRIDGE(0x2770), INTEL_HOST_BRIDGE(0x27A0),
    INTEL_HOST_BRIDGE(0x27AC), INTEL_HOST_BRIDGE(0xA010), INTEL_HOST_BRIDGE(0xA000), INTEL_HOST_BRIDGE(0x2970),
    INTEL_HOST_BRIDGE(0x2980), INTEL_HOST_BRIDGE(0x2990), INTEL_HOST_BRIDGE(0x29A0), INTEL_HOST_BRIDGE(0x2A00),
    INTEL_HOST_BRIDGE(0x2A10), INTEL_HOST_BRIDGE(0x29C0), INTEL_HOST_BRIDGE(0x29B0), INTEL_HOST_BRIDGE(0x29D0),
    INTEL_HOST_BRIDGE(0x2A40), INTEL_HOST_BRIDGE(0x2E00), INTEL_HOST_BRIDGE(0x2E10), INTEL_HOST_BRIDGE(0x2E20),
    INTEL_HOST_BRIDGE(0x2E30), INTEL_HOST_BRIDGE(0x2E40), INTEL_HOST_BRIDGE(0x2E90), INTEL_HOST_BRIDGE(0x0040),
    INTEL_HOST_BRIDGE(0x0069), INTEL_HOST_BRIDGE(0x0044), INTEL_HOST_BRIDGE(0x0062), INTEL_HOST_BRIDGE(0x006A),
    {},
};
static_assert(sizeof(agp_intel_pci_table) / sizeof(agp_intel_pci_table[0]) == 52 + 1);

constexpr struct pci_driver make_intel_driver()
{
    struct pci_driver d{};
    d.name = "agpgart-intel";
    d.id_table = agp_intel_pci_table;
    d.probe = agp_intel_probe;
    d.remove = agp_intel_remove;
    d.resume = agp_intel_resume;
    return d;
}

constinit struct pci_driver agp_intel_pci_driver = make_intel_driver();

int agp_intel_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_intel_pci_driver);
}
device_initcall(agp_intel_init);

} // namespace
