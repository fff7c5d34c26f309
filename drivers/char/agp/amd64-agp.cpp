// The AMD64 GART ("agpgart-amd64"): the translation lives in every AMD
// northbridge's miscellaneous function, and the AGP bridge (AMD 8151, or
// a ULi, VIA, NVIDIA or SiS part) only routes the aperture.  The probe
// makes the northbridges' apertures agree with the bridge's, NVIDIA and
// ULi bridges get their aperture windows set up, and only one bridge is
// ever registered.
#define MODULE_PARAM_PREFIX "amd64_agp."

#include "chipset-agp.h"

#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/ioport.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/x86/bootparam.h>
#include <tovix/x86/chipset_quirks.h>
#include <tovix/x86/e820.h>

namespace {

constexpr int AMD64_GARTAPERTURECTL = 0x90;
constexpr int AMD64_GARTAPERTUREBASE = 0x94;
constexpr int AMD64_GARTTABLEBASE = 0x98;
constexpr u32 AMD64_GARTEN = 1u << 0;
constexpr u32 AMD64_DISGARTCPU = 1u << 4;
constexpr u32 AMD64_DISGARTIO = 1u << 5;
constexpr u32 AMD64_DISTLBWALKPRB = 1u << 6;

constexpr int AGP_APERTURE_BAR = 0x10;
constexpr int NVIDIA_X86_64_1_APSIZE = 0xa8;
constexpr int NVIDIA_X86_64_1_APBASE1 = 0x50;
constexpr int NVIDIA_X86_64_1_APLIMIT1 = 0x54;
constexpr int NVIDIA_X86_64_1_APBASE2 = 0xd8;
constexpr int NVIDIA_X86_64_1_APLIMIT2 = 0xdc;
constexpr int ULI_X86_64_BASE_ADDR = 0x10;
constexpr int ULI_X86_64_ENU_SCR_REG = 0x54;

constexpr u64 MB = 1ull << 20;
constexpr u64 FOUR_GB = 1ull << 32;

constinit int agp_bridges_found = 0;
constinit struct resource *aperture_resource = nullptr;
constinit bool agp_try_unsupported = false;

constexpr struct aper_size_info_32 amd64_aperture_sizes[7] = {
    {32, 8192, 3, 0},       {64, 16384, 4, 1 << 1},  {128, 32768, 5, 2 << 1},  {256, 65536, 6, 3 << 1},
    {512, 131072, 7, 4 << 1}, {1024, 262144, 8, 5 << 1}, {2048, 524288, 9, 6 << 1},
};

// Only its count matters: the GART sizes come from the northbridge.
constexpr struct aper_size_info_32 amd_8151_sizes[7] = {
    {2048, 524288, 9, 0x00000000}, {1024, 262144, 8, 0x00000400}, {512, 131072, 7, 0x00000600},
    {256, 65536, 6, 0x00000700},   {128, 32768, 5, 0x00000720},   {64, 16384, 4, 0x00000730},
    {32, 8192, 3, 0x00000738},
};

constexpr struct aper_size_info_32 nforce3_sizes[5] = {
    {512, 131072, 7, 0x00000000}, {256, 65536, 6, 0x00000008}, {128, 32768, 5, 0x0000000c},
    {64, 16384, 4, 0x0000000e},   {32, 8192, 3, 0x0000000f},
};

constexpr struct aper_size_info_32 uli_sizes[7] = {
    {256, 65536, 6, 10}, {128, 32768, 5, 9}, {64, 16384, 4, 8}, {32, 8192, 3, 7},
    {16, 4096, 2, 6},    {8, 2048, 1, 4},    {4, 1024, 0, 3},
};

bool have_gart(void) { return amd_northbridges.num && amd_nb_has_feature(AMD_NB_GART); }

struct pci_dev *first_nb(void) { return amd_northbridges.num ? amd_northbridges.nb[0].misc : nullptr; }

int amd64_fetch_size(void)
{
    struct pci_dev *dev = first_nb();
    if (!dev)
        return 0;
    u32 temp;
    pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &temp);
    temp &= 0xe;
    for (int i = 0; i < 7; i++) {
        if (temp == amd64_aperture_sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(amd64_aperture_sizes + i);
            agp_bridge->aperture_size_idx = i;
            return amd64_aperture_sizes[i].size;
        }
    }
    return 0;
}

void amd64_tlbflush(struct agp_memory *) { amd_flush_garts(); }

int amd64_configure(void)
{
    for (int i = 0; i < amd_northbridges.num; i++) {
        struct pci_dev *dev = amd_northbridges.nb[i].misc;
        if (!amd_nb_has_feature(AMD_NB_GART))
            break;
        u32 base;
        pci_read_config_dword(dev, AMD64_GARTAPERTUREBASE, &base);
        agp_bridge->gart_bus_addr = (unsigned long)((u64)(base & 0x7fff) << 25);
        pci_write_config_dword(dev, AMD64_GARTTABLEBASE, (u32)((agp_bridge->gatt_bus_addr >> 12) << 4));
        u32 ctl;
        pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
        ctl = (ctl & ~(AMD64_DISGARTCPU | AMD64_DISGARTIO)) | AMD64_GARTEN | AMD64_DISTLBWALKPRB;
        pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl);
    }
    amd_flush_garts();
    return 0;
}

void amd64_cleanup(void)
{
    if (!have_gart())
        return;
    for (int i = 0; i < amd_northbridges.num; i++) {
        struct pci_dev *dev = amd_northbridges.nb[i].misc;
        u32 ctl;
        pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
        pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl & ~AMD64_GARTEN);
    }
}

int amd64_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (type != (int)mem->type || bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, agp_num_entries()))
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 e = bridge->gatt_table[pg_start + (off_t)i];
        if (e != 0 && e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    for (size_t i = 0; i < mem->page_count; i++) {
        unsigned long addr = bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), (int)mem->type);
        u32 *e = &bridge->gatt_table[pg_start + (off_t)i];
        *e = (u32)((addr & 0xfffff000) | 3);
        (void)*(volatile u32 *)e;
    }
    amd_flush_garts();
    return 0;
}

constinit const struct agp_bridge_driver amd_8151_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = amd_8151_sizes,
    .num_aperture_sizes = 7,
    .size_type = U32_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nullptr,
    .fetch_size = amd64_fetch_size,
    .configure = amd64_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = amd64_cleanup,
    .tlb_flush = amd64_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = amd64_insert_memory,
    .remove_memory = agp_generic_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

// An aperture the GART may use: inside the first 4 GB, not RAM, at least
// min_size, and claimed (the first valid one only) as "aperture".
bool aperture_valid(u64 aper, u64 size, u64 min_size)
{
    if (aper == 0)
        return false;
    if (aper + size > FOUR_GB) {
        printk(KERN_ERR "agpgart: Aperture beyond 4GB. Ignoring.\n");
        return false;
    }
    if (e820_any_mapped(aper, aper + size, E820_RAM)) {
        printk(KERN_ERR "agpgart: Aperture pointing to e820 RAM. Ignoring.\n");
        return false;
    }
    if (size < min_size) {
        printk(KERN_ERR "agpgart: Aperture too small (%d MB) than (%d MB)\n", (int)(size / MB), (int)(min_size / MB));
        return false;
    }
    if (!aperture_resource) {
        aperture_resource = request_mem_region((resource_size_t)aper, (resource_size_t)size, "aperture");
        if (!aperture_resource) {
            printk(KERN_ERR "agpgart: Aperture conflicts with PCI mapping.\n");
            return false;
        }
    }
    return true;
}

// Makes northbridge `nb` use an aperture the bridge can route: its own if
// it is at least as large as the bridge's and valid, else the bridge's.
int fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, int cap)
{
    u32 ctl, base;
    pci_read_config_dword(nb, AMD64_GARTAPERTURECTL, &ctl);
    pci_read_config_dword(nb, AMD64_GARTAPERTUREBASE, &base);
    int nb_order = (int)((ctl >> 1) & 7);
    u64 nb_aper = (u64)base << 25;

    u16 apsize;
    pci_read_config_word(agp, cap + AGPAPSIZE, &apsize);
    if (apsize == 0xffff)
        return aperture_valid(nb_aper, (32 * MB) << nb_order, 32 * MB) ? 0 : -1;

    apsize &= 0xfff;
    if (apsize & 0xff)
        apsize |= 0xf00;
    int order = 7 - hweight16(apsize);

    u32 bar;
    pci_read_config_dword(agp, PCI_BASE_ADDRESS_0, &bar);
    u64 aper = bar & PCI_BASE_ADDRESS_MEM_MASK;
    if (order >= 0 && aper + ((32 * MB) << order) > FOUR_GB) {
        dev_info(&agp->dev, "aperture size %u MB is not right, using settings from NB\n", 32u << order);
        order = nb_order;
    }
    if (nb_order >= order && aperture_valid(nb_aper, (32 * MB) << nb_order, 32 * MB))
        return 0;

    dev_info(&agp->dev, "aperture from AGP @ %Lx size %u MB\n", (unsigned long long)aper,
             order >= 0 ? 32u << order : 0u);
    if (order < 0 || !aperture_valid(aper, (32 * MB) << order, 32 * MB))
        return -1;
    pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, ((u32)order << 1) | AMD64_GARTEN);
    pci_write_config_dword(nb, AMD64_GARTAPERTUREBASE, (u32)(aper >> 25));
    return 0;
}

int cache_nbs(struct pci_dev *pdev, int cap)
{
    if (amd_cache_northbridges() < 0 || !have_gart())
        return 0;
    for (int i = 0; i < amd_northbridges.num; i++) {
        struct pci_dev *nb = amd_northbridges.nb[i].misc;
        if (fix_northbridge(nb, pdev, cap) < 0) {
            dev_err(&nb->dev, "no usable aperture found\n");
            return -ENODEV;
        }
    }
    return 0;
}

void amd8151_init(struct pci_dev *pdev, struct agp_bridge_data *bridge)
{
    const char *revstring;
    switch (pdev->revision) {
    case 0x01: revstring = "A0"; break;
    case 0x02: revstring = "A1"; break;
    case 0x11: revstring = "B0"; break;
    case 0x12: revstring = "B1"; break;
    case 0x13: revstring = "B2"; break;
    case 0x14: revstring = "B3"; break;
    default: revstring = "??"; break;
    }
    dev_info(&pdev->dev, "AMD 8151 AGP Bridge rev %s\n", revstring);
    // Early steppings claim 3.5 but have no isochronous support.
    if (pdev->revision < 0x13) {
        dev_info(&pdev->dev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
        bridge->major_version = 3;
        bridge->minor_version = 0;
    }
}

// The first aperture size of `sizes` of `mb` MB, or null.
const struct aper_size_info_32 *find_size(const struct aper_size_info_32 *sizes, int n, int mb)
{
    for (int i = 0; i < n; i++)
        if (sizes[i].size == mb)
            return &sizes[i];
    return nullptr;
}

u32 nb_aperture_field(void)
{
    u32 tmp = 0;
    if (struct pci_dev *nb = first_nb())
        pci_read_config_dword(nb, AMD64_GARTAPERTUREBASE, &tmp);
    return tmp & 0x7fff;
}

int uli_agp_init(struct pci_dev *pdev)
{
    dev_info(&pdev->dev, "setting up ULi AGP\n");
    struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
    if (!dev1) {
        dev_info(&pdev->dev, "can't find ULi secondary device\n");
        return -ENODEV;
    }
    int ret = 0;
    int size = amd64_fetch_size();
    const struct aper_size_info_32 *s = find_size(uli_sizes, 7, size);
    u64 base = (u64)nb_aperture_field() << 25;
    if (!s) {
        dev_info(&pdev->dev, "no ULi size found for %d\n", size);
        ret = -ENODEV;
    } else if (base + (u64)size * MB > FOUR_GB) {
        ret = -ENODEV;
    } else {
        u32 tmp;
        pci_read_config_dword(pdev, ULI_X86_64_BASE_ADDR, &tmp);
        pci_write_config_dword(pdev, ULI_X86_64_BASE_ADDR, (tmp & 0xf) | (u32)base);
        pci_write_config_dword(dev1, 0x50, (u32)base);
        pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG, (u32)(base + (u64)size * MB - 1));
    }
    pci_dev_put(dev1);
    return ret;
}

int nforce3_agp_init(struct pci_dev *pdev)
{
    dev_info(&pdev->dev, "setting up Nforce3 AGP\n");
    struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(11, 0));
    if (!dev1) {
        dev_info(&pdev->dev, "can't find Nforce3 secondary device\n");
        return -ENODEV;
    }
    int ret = 0;
    int size = amd64_fetch_size();
    const struct aper_size_info_32 *s = find_size(nforce3_sizes, 5, size);
    u32 field = nb_aperture_field();
    if (!s) {
        dev_info(&pdev->dev, "no NForce3 size found for %d\n", size);
        ret = -ENODEV;
    } else if (field & 0x7f80) {
        dev_info(&pdev->dev, "aperture base > 4G\n");
        ret = -ENODEV;
    } else {
        u32 tmp;
        pci_read_config_dword(dev1, NVIDIA_X86_64_1_APSIZE, &tmp);
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APSIZE, (tmp & ~0xfu) | s->size_value);
        u32 apbase = field << 25;
        pci_read_config_dword(pdev, AGP_APERTURE_BAR, &tmp);
        pci_write_config_dword(pdev, AGP_APERTURE_BAR, (tmp & 0xf) | apbase);
        u32 aplimit = apbase + (u32)size * (u32)MB - 1;
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE1, apbase);
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT1, aplimit);
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE2, apbase);
        pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT2, aplimit);
    }
    pci_dev_put(dev1);
    return ret;
}

int agp_amd64_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    // The GART is one per system, whatever the number of bridges.
    if (agp_bridges_found)
        return -ENODEV;
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;

    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    if (pdev->vendor == 0x1022 && pdev->device == 0x7454)
        amd8151_init(pdev, bridge);
    else
        dev_info(&pdev->dev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);

    bridge->driver = &amd_8151_driver;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);

    int r = cache_nbs(pdev, cap_ptr);
    if (!r && pdev->vendor == 0x10de)
        r = nforce3_agp_init(pdev);
    if (!r && pdev->vendor == 0x10b9)
        r = uli_agp_init(pdev);
    if (r) {
        agp_put_bridge(bridge);
        return r;
    }

    pci_set_drvdata(pdev, bridge);
    r = agp_add_bridge(bridge);
    if (r < 0)
        return r;
    agp_bridges_found++;
    return 0;
}

void agp_amd64_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
    if (aperture_resource) {
        release_mem_region(aperture_resource->start, resource_size(aperture_resource));
        aperture_resource = nullptr;
    }
    agp_bridges_found--;
}

int agp_amd64_suspend(struct pci_dev *pdev, pm_message_t state)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, pci_choose_state(pdev, state));
    return 0;
}

int agp_amd64_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    if (pdev->vendor == 0x10de)
        nforce3_agp_init(pdev);
    return amd64_configure();
}

constinit const struct pci_device_id agp_amd64_pci_table[] = {
    AGP_HOST_BRIDGE(0x1022, 0x7454), AGP_HOST_BRIDGE(0x10b9, 0x1689), AGP_HOST_BRIDGE(0x10b9, 0x1695),
    AGP_HOST_BRIDGE(0x1106, 0x0282), AGP_HOST_BRIDGE(0x1106, 0x3188), AGP_HOST_BRIDGE(0x1106, 0x0204),
    AGP_HOST_BRIDGE(0x1106, 0x0336), AGP_HOST_BRIDGE(0x1106, 0x0238), AGP_HOST_BRIDGE(0x1106, 0xb188),
    AGP_HOST_BRIDGE(0x10de, 0x00d1), AGP_HOST_BRIDGE(0x10de, 0x00e1), AGP_HOST_BRIDGE(0x1039, 0x0755),
    AGP_HOST_BRIDGE(0x1039, 0x0760), {},
};

// Every host bridge, for a last look when unsupported bridges are allowed.
constinit const struct pci_device_id agp_amd64_pci_promisc_table[] = {
    AGP_HOST_BRIDGE(PCI_ANY_ID, PCI_ANY_ID),
    {},
};


} // namespace

constinit struct pci_driver agp_amd64_pci_driver = agp_pci_driver(
    "agpgart-amd64", agp_amd64_pci_table, agp_amd64_probe, agp_amd64_remove, agp_amd64_suspend, agp_amd64_resume);

namespace {
int agp_amd64_init(void)
{
    if (agp_off)
        return -EINVAL;
    int err = pci_register_driver(&agp_amd64_pci_driver);
    if (err < 0)
        return err;
    if (agp_bridges_found)
        return 0;

    if (!agp_try_unsupported && !agp_try_unsupported_boot) {
        printk(KERN_INFO "agpgart: No supported AGP bridge found.\n");
        printk(KERN_INFO "agpgart: You can boot with agp=try_unsupported\n");
        pci_unregister_driver(&agp_amd64_pci_driver);
        return -ENODEV;
    }
    // Without an AMD northbridge there is no GART to drive.
    if (amd_cache_northbridges() < 0 || amd_northbridges.num == 0) {
        pci_unregister_driver(&agp_amd64_pci_driver);
        return -ENODEV;
    }
    pci_unregister_driver(&agp_amd64_pci_driver);
    agp_amd64_pci_driver.id_table = agp_amd64_pci_promisc_table;
    err = pci_register_driver(&agp_amd64_pci_driver);
    if (err < 0)
        return err;
    if (agp_bridges_found == 0) {
        pci_unregister_driver(&agp_amd64_pci_driver);
        return -ENODEV;
    }
    return 0;
}
device_initcall(agp_amd64_init);

} // namespace

module_param(agp_try_unsupported, bool, 0);
