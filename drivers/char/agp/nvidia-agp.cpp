// NVIDIA nForce and nForce2 host bridges ("agpgart-nvidia"): the flat
// translation table is described to a companion function (0,2) in 64 MB
// directories, the aperture window to two others, and the processor's own
// I/O range registers must route the aperture.  A 32 MB aperture still
// keeps a 64 KiB table, of which it uses the half its base falls in.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/io.h>
#include <tovix/jiffies.h>
#include <tovix/mm.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/x86/msr.h>
#include <tovix/x86/processor.h>

namespace {

constexpr int NVIDIA_0_APSIZE = 0x80;
constexpr int NVIDIA_1_WBC = 0xf0;
constexpr int NVIDIA_2_GARTCTRL = 0xd0;
constexpr int NVIDIA_2_APBASE = 0xd8;
constexpr int NVIDIA_2_APLIMIT = 0xdc;
constexpr int NVIDIA_2_ATTBASE0 = 0xe0;
constexpr int NVIDIA_3_APBASE = 0x50;
constexpr int NVIDIA_3_APLIMIT = 0x54;

constexpr u32 AMD_K7_IORR_BASE0 = 0xc0010016;
constexpr u32 AMD_K7_IORR_MASK0 = 0xc0010017;
constexpr u32 AMD_K7_IORR_BASE1 = 0xc0010018;
constexpr u32 AMD_K7_IORR_MASK1 = 0xc0010019;
constexpr u32 AMD_K7_SYSCFG = 0xc0010010;
constexpr u32 IORR_VALID = 1u << 11;

constexpr int APERTURE_PAGES = 33;
constexpr unsigned long MB = 1ul << 20;

struct nvidia_private {
    struct pci_dev *dev_1;
    struct pci_dev *dev_2;
    struct pci_dev *dev_3;
    volatile u32 __iomem *aperture;
    int num_active_entries;
    off_t pg_offset;
    u32 wbc_mask;
};

constinit nvidia_private nvidia_private_data = {};

constexpr struct aper_size_info_8 nvidia_generic_sizes[5] = {
    {512, 131072, 7, 0},
    {256, 65536, 6, 8},
    {128, 32768, 5, 12},
    {64, 16384, 4, 14},
    // A 32 MB aperture still uses a 64 KiB table.
    {32, 16384, 4, 15},
};

constexpr struct gatt_mask nvidia_generic_masks[] = {{.mask = 1, .type = 0}};

int nvidia_fetch_size(void)
{
    u8 size_value;
    pci_read_config_byte(agp_bridge->dev, NVIDIA_0_APSIZE, &size_value);
    size_value &= 0x0f;
    const auto *sizes = agp_size_as<aper_size_info_8>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (size_value == sizes[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = (void *)(sizes + i);
            agp_bridge->aperture_size_idx = i;
            return sizes[i].size;
        }
    }
    return 0;
}

u64 read_msr(u32 reg)
{
    struct msr m = {};
    msr_read(reg, &m);
    return m.q;
}

void write_msr(u32 reg, u32 lo, u32 hi)
{
    struct msr m = {};
    m.l = lo;
    m.h = hi;
    msr_write(reg, &m);
}

// Routes [base, base + size) through one of the processor's two I/O range
// pairs: the one already holding this base, else a free one.
int nvidia_init_iorr(u32 base, u32 size)
{
    u32 iorr_addr;
    if (((u32)read_msr(AMD_K7_IORR_BASE0) & 0xfffff000) == base) {
        iorr_addr = AMD_K7_IORR_BASE0;
    } else if (((u32)read_msr(AMD_K7_IORR_BASE1) & 0xfffff000) == base) {
        iorr_addr = AMD_K7_IORR_BASE1;
    } else if (!((u32)read_msr(AMD_K7_IORR_MASK1) & IORR_VALID)) {
        iorr_addr = AMD_K7_IORR_BASE1;
    } else if (!((u32)read_msr(AMD_K7_IORR_MASK0) & IORR_VALID)) {
        iorr_addr = AMD_K7_IORR_BASE0;
    } else {
        return -EINVAL;
    }
    write_msr(iorr_addr, (base & 0xfffff000) | 0x18, 0);
    write_msr(iorr_addr + 1, ((0u - size) & 0xfffff000) | 0x800, 0xf);

    u64 sys = read_msr(AMD_K7_SYSCFG);
    sys |= 1u << 20;
    write_msr(AMD_K7_SYSCFG, (u32)sys, (u32)(sys >> 32));
    return 0;
}

int nvidia_configure(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    const auto *size = agp_size_as<aper_size_info_8>(agp_bridge->current_size);
    pci_write_config_byte(dev, NVIDIA_0_APSIZE, size->size_value);

    u32 apbase = (u32)agp_bar_bus_addr(dev, 0);
    agp_bridge->gart_bus_addr = apbase;
    u32 aplimit = apbase + (u32)(size->size * MB) - 1;
    pci_write_config_dword(nvidia_private_data.dev_2, NVIDIA_2_APBASE, apbase);
    pci_write_config_dword(nvidia_private_data.dev_2, NVIDIA_2_APLIMIT, aplimit);
    pci_write_config_dword(nvidia_private_data.dev_3, NVIDIA_3_APBASE, apbase);
    pci_write_config_dword(nvidia_private_data.dev_3, NVIDIA_3_APLIMIT, aplimit);
    if (nvidia_init_iorr(apbase, (u32)(size->size * MB)))
        return -EINVAL;

    nvidia_private_data.num_active_entries = size->num_entries;
    nvidia_private_data.pg_offset = 0;
    int num_dirs = size->size / 64;
    if (num_dirs == 0) {
        num_dirs = 1;
        nvidia_private_data.num_active_entries /= (64 / size->size);
        nvidia_private_data.pg_offset =
            (off_t)((apbase & (64 * MB - 1) & ~((u32)size->size * MB - 1)) / 4096);
    }
    for (int i = 0; i < 8; i++)
        pci_write_config_dword(nvidia_private_data.dev_2, NVIDIA_2_ATTBASE0 + 4 * i,
                               (u32)(agp_bridge->gatt_bus_addr + (unsigned long)(i % num_dirs) * 64 * 1024) | 1);

    u32 temp;
    pci_read_config_dword(nvidia_private_data.dev_2, NVIDIA_2_GARTCTRL, &temp);
    pci_write_config_dword(nvidia_private_data.dev_2, NVIDIA_2_GARTCTRL, temp | 0x11);
    pci_read_config_dword(dev, NVIDIA_0_APSIZE, &temp);
    pci_write_config_dword(dev, NVIDIA_0_APSIZE, temp | 0x100);

    // A resume configures again: the window of the first configure goes.
    if (nvidia_private_data.aperture)
        iounmap(nvidia_private_data.aperture);
    nvidia_private_data.aperture =
        static_cast<volatile u32 __iomem *>(ioremap_nocache(apbase, APERTURE_PAGES * 4096));
    if (!nvidia_private_data.aperture)
        return -ENOMEM;
    return 0;
}

void nvidia_cleanup(void)
{
    struct pci_dev *dev = agp_bridge->dev;
    u32 temp;
    pci_read_config_dword(dev, NVIDIA_0_APSIZE, &temp);
    pci_write_config_dword(dev, NVIDIA_0_APSIZE, temp & ~0x100u);
    pci_read_config_dword(nvidia_private_data.dev_2, NVIDIA_2_GARTCTRL, &temp);
    pci_write_config_dword(nvidia_private_data.dev_2, NVIDIA_2_GARTCTRL, temp & ~0x11u);
    if (nvidia_private_data.aperture) {
        iounmap(nvidia_private_data.aperture);
        nvidia_private_data.aperture = nullptr;
    }
    const auto *previous = agp_size_as<aper_size_info_8>(agp_bridge->previous_size);
    pci_write_config_byte(dev, NVIDIA_0_APSIZE, previous->size_value);
    nvidia_init_iorr((u32)agp_bridge->gart_bus_addr, (u32)(previous->size * MB));
}

// The write-back cache is flushed and waited for (without giving up: the
// table must not change under a dirty cache); reading the aperture pages
// then pushes out the translation cache's entries.
void nvidia_tlbflush(struct agp_memory *)
{
    if (nvidia_private_data.wbc_mask) {
        struct pci_dev *dev_1 = nvidia_private_data.dev_1;
        u32 wbc_reg;
        pci_read_config_dword(dev_1, NVIDIA_1_WBC, &wbc_reg);
        pci_write_config_dword(dev_1, NVIDIA_1_WBC, wbc_reg | nvidia_private_data.wbc_mask);
        unsigned long end = jiffies + 3 * HZ;
        do {
            pci_read_config_dword(dev_1, NVIDIA_1_WBC, &wbc_reg);
            if (time_before(end, jiffies))
                printk(KERN_ERR "agpgart: TLB flush took more than 3 seconds.\n");
        } while (wbc_reg & nvidia_private_data.wbc_mask);
    }
    for (int pass = 0; pass < 2; pass++)
        for (int i = 0; i < APERTURE_PAGES; i++)
            (void)readl(nvidia_private_data.aperture + i * (4096 / sizeof(u32)));
}

int nvidia_entries_limit(void)
{
    return nvidia_private_data.num_active_entries - agp_memory_reserved / 4096;
}

int nvidia_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
    if (mask_type != 0 || type != (int)mem->type)
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, nvidia_entries_limit()))
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    off_t base = nvidia_private_data.pg_offset + pg_start;
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 e = bridge->gatt_table[base + (off_t)i];
        if (e != 0 && e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 *e = &bridge->gatt_table[base + (off_t)i];
        *e = (u32)bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), mask_type);
        (void)*(volatile u32 *)e;
    }
    bridge->driver->tlb_flush(mem);
    return 0;
}

int nvidia_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (bridge->driver->agp_type_to_mask_type(bridge, type) != 0 || type != (int)mem->type)
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, nvidia_entries_limit()))
        return -EINVAL;
    off_t base = nvidia_private_data.pg_offset + pg_start;
    for (size_t i = 0; i < mem->page_count; i++)
        bridge->gatt_table[base + (off_t)i] = (u32)bridge->scratch_page;
    bridge->driver->tlb_flush(mem);
    return 0;
}

constinit const struct agp_bridge_driver nvidia_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = nvidia_generic_sizes,
    .num_aperture_sizes = 5,
    .size_type = U8_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = true,
    .masks = nvidia_generic_masks,
    .fetch_size = nvidia_fetch_size,
    .configure = nvidia_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = nvidia_cleanup,
    .tlb_flush = nvidia_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = agp_generic_create_gatt_table,
    .free_gatt_table = agp_generic_free_gatt_table,
    .insert_memory = nvidia_insert_memory,
    .remove_memory = nvidia_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

void put_companions(void)
{
    pci_dev_put(nvidia_private_data.dev_1);
    pci_dev_put(nvidia_private_data.dev_2);
    pci_dev_put(nvidia_private_data.dev_3);
    nvidia_private_data.dev_1 = nvidia_private_data.dev_2 = nvidia_private_data.dev_3 = nullptr;
}

int agp_nvidia_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    unsigned int busnr = pdev->bus->number;
    nvidia_private_data.dev_1 = pci_get_domain_bus_and_slot(0, busnr, PCI_DEVFN(0, 1));
    nvidia_private_data.dev_2 = pci_get_domain_bus_and_slot(0, busnr, PCI_DEVFN(0, 2));
    nvidia_private_data.dev_3 = pci_get_domain_bus_and_slot(0, busnr, PCI_DEVFN(30, 0));
    if (!nvidia_private_data.dev_1 || !nvidia_private_data.dev_2 || !nvidia_private_data.dev_3) {
        printk(KERN_INFO "agpgart: Detected an NVIDIA nForce/nForce2 chipset, but could not find the "
                         "secondary devices.\n");
        put_companions();
        return -ENODEV;
    }
    switch (pdev->device) {
    case 0x01a4:
        printk(KERN_INFO "agpgart: Detected NVIDIA nForce chipset\n");
        nvidia_private_data.wbc_mask = 0x00010000;
        break;
    case 0x01e0:
        printk(KERN_INFO "agpgart: Detected NVIDIA nForce2 chipset\n");
        nvidia_private_data.wbc_mask = 0x80000000;
        break;
    default:
        printk(KERN_ERR "agpgart: Unsupported NVIDIA chipset (device id: %04x)\n", pdev->device);
        put_companions();
        return -ENODEV;
    }
    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr) {
        put_companions();
        return -ENODEV;
    }
    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge) {
        put_companions();
        return -ENOMEM;
    }
    bridge->driver = &nvidia_driver;
    bridge->dev_private_data = &nvidia_private_data;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    int r = agp_add_bridge(bridge);
    if (r)
        put_companions();
    return r;
}

void agp_nvidia_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
    put_companions();
}

int agp_nvidia_suspend(struct pci_dev *pdev, pm_message_t)
{
    pci_save_state(pdev);
    pci_set_power_state(pdev, PCI_D3hot);
    return 0;
}

int agp_nvidia_resume(struct pci_dev *pdev)
{
    pci_set_power_state(pdev, PCI_D0);
    pci_restore_state(pdev);
    return nvidia_configure();
}

constinit const struct pci_device_id agp_nvidia_pci_table[] = {
    AGP_HOST_BRIDGE(0x10de, 0x01a4),
    AGP_HOST_BRIDGE(0x10de, 0x01e0),
    {},
};


} // namespace

constinit struct pci_driver agp_nvidia_pci_driver = agp_pci_driver(
    "agpgart-nvidia", agp_nvidia_pci_table, agp_nvidia_probe, agp_nvidia_remove, agp_nvidia_suspend, agp_nvidia_resume);

namespace {
int agp_nvidia_init(void)
{
    if (agp_off)
        return -EINVAL;
    return pci_register_driver(&agp_nvidia_pci_driver);
}
device_initcall(agp_nvidia_init);

} // namespace
