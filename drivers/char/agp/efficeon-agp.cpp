// Transmeta Efficeon host bridges ("agpgart-efficeon"): a two-level table
// of up to 64 second-level pages, each announced to the bridge through
// dword 0xB8 with its slot number.  The processor does not snoop these
// pages for the bridge, so every line written is flushed from the cache.
#include "chipset-agp.h"

#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/init.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/module.h>
#include <tovix/pci.h>
#include <tovix/pci_regs.h>
#include <tovix/printk.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/processor.h>

namespace {

constexpr int EFFICEON_ATTPAGE = 0xb8;
constexpr int EFFICEON_L1_SIZE = 64;
constexpr int EFFICEON_PATI = 0 << 9;
constexpr int EFFICEON_PRESENT = 1 << 8;

struct efficeon_private {
    unsigned long l1_table[EFFICEON_L1_SIZE];
};

constinit efficeon_private efficeon_private_data = {};

constexpr struct aper_size_info_lvl2 efficeon_generic_sizes[4] = {
    {256, 65536, 0}, {128, 32768, 32}, {64, 16384, 48}, {32, 8192, 56},
};

constexpr struct gatt_mask efficeon_generic_masks[] = {{.mask = 1, .type = 0}};

int efficeon_fetch_size(void)
{
    u16 temp;
    pci_read_config_word(agp_bridge->dev, 0xb4, &temp);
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

void efficeon_tlbflush(struct agp_memory *)
{
    pr_debug("agpgart: efficeon_tlbflush()\n");
    pci_write_config_dword(agp_bridge->dev, 0xb0, 0x2200);
    pci_write_config_dword(agp_bridge->dev, 0xb0, 0x2280);
}

int efficeon_configure(void)
{
    pr_debug("agpgart: efficeon_configure()\n");
    struct pci_dev *dev = agp_bridge->dev;
    pci_write_config_word(dev, 0xb4, (u16)agp_size_as<aper_size_info_lvl2>(agp_bridge->current_size)->size_value);
    agp_bridge->gart_bus_addr = agp_bar_bus_addr(dev, 0);
    pci_write_config_dword(dev, 0xb0, 0x2280);
    u16 temp2;
    pci_read_config_word(dev, 0x50, &temp2);
    pci_write_config_word(dev, 0x50, (u16)((temp2 & ~0x0e00u) | 0x0a00));
    pci_write_config_byte(dev, 0x92, 7);
    return 0;
}

void efficeon_cleanup(void)
{
    pr_debug("agpgart: efficeon_cleanup()\n");
    struct pci_dev *dev = agp_bridge->dev;
    u16 temp;
    pci_read_config_word(dev, 0x50, &temp);
    pci_write_config_word(dev, 0x50, (u16)(temp & ~0x0200u));
    pci_write_config_word(dev, 0xb4, (u16)agp_size_as<aper_size_info_lvl2>(agp_bridge->previous_size)->size_value);
}

unsigned int clflush_line(void) { return boot_cpu_data.x86_clflush_size ? boot_cpu_data.x86_clflush_size : 32; }

int efficeon_free_gatt_table(struct agp_bridge_data *)
{
    pr_debug("agpgart: efficeon_free_gatt_table()\n");
    for (int index = 0; index < EFFICEON_L1_SIZE; index++) {
        unsigned long page = efficeon_private_data.l1_table[index];
        if (page) {
            efficeon_private_data.l1_table[index] = 0;
            ClearPageReserved(virt_to_page((void *)page));
            free_pages(page, 0);
        }
        pci_write_config_dword(agp_bridge->dev, EFFICEON_ATTPAGE, (u32)index);
    }
    return 0;
}

int efficeon_create_gatt_table(struct agp_bridge_data *bridge)
{
    int num_entries = agp_size_as<aper_size_info_lvl2>(bridge->current_size)->num_entries;
    int count = num_entries / 1024;
    pr_debug("agpgart: efficeon_create_gatt_table(%d)\n", num_entries);
    unsigned int line = clflush_line();
    for (int index = 0; index < count; index++) {
        unsigned long page = get_zeroed_page(GFP_KERNEL_CTX);
        if (!page) {
            efficeon_free_gatt_table(bridge);
            return -ENOMEM;
        }
        SetPageReserved(virt_to_page((void *)page));
        for (unsigned int offset = 0; offset < 4096; offset += line)
            clflush_cache_range((void *)(page + offset), line);
        efficeon_private_data.l1_table[index] = page;
        u32 value = (u32)__pa(page) | (u32)index | EFFICEON_PATI | EFFICEON_PRESENT;
        pci_write_config_dword(bridge->dev, EFFICEON_ATTPAGE, value);
    }
    return 0;
}

u32 *efficeon_entry(unsigned long index)
{
    unsigned long page = efficeon_private_data.l1_table[index >> 10];
    return page ? reinterpret_cast<u32 *>(page) + (index & 0x3ff) : nullptr;
}

int efficeon_check_range(struct agp_memory *mem, off_t pg_start, int type)
{
    int num_entries = agp_size_as<aper_size_info_lvl2>(mem->bridge->current_size)->num_entries;
    if (type != 0 || mem->type != 0)
        return -EINVAL;
    return agp_check_insert_range(pg_start, mem->page_count, num_entries);
}

// Flushes the cache line under `p` from the CPU's caches.
void flush_line_of(const u32 *p, unsigned int line)
{
    unsigned long a = reinterpret_cast<unsigned long>(p) & ~(unsigned long)(line - 1);
    clflush_cache_range((void *)a, line);
}

int efficeon_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    pr_debug("agpgart: efficeon_insert_memory(%lx, %d)\n", (long)pg_start, (int)mem->page_count);
    if (efficeon_check_range(mem, pg_start, type))
        return -EINVAL;
    struct agp_bridge_data *bridge = mem->bridge;
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    unsigned int line = clflush_line();
    u32 *last = nullptr;
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 *e = efficeon_entry((unsigned long)pg_start + i);
        if (!e)
            continue;
        if (last && (reinterpret_cast<unsigned long>(e) ^ reinterpret_cast<unsigned long>(last)) >= line)
            flush_line_of(last, line);
        *e = (u32)bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), 0);
        last = e;
    }
    if (last)
        flush_line_of(last, line);
    bridge->driver->tlb_flush(mem);
    return 0;
}

int efficeon_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    pr_debug("agpgart: efficeon_remove_memory(%lx, %d)\n", (long)pg_start, (int)mem->page_count);
    if (efficeon_check_range(mem, pg_start, type))
        return -EINVAL;
    unsigned int line = clflush_line();
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 *e = efficeon_entry((unsigned long)pg_start + i);
        if (!e)
            continue;
        *e = 0;
        flush_line_of(e, line);
    }
    mem->bridge->driver->tlb_flush(mem);
    return 0;
}

constinit const struct agp_bridge_driver efficeon_driver = {
    .owner = THIS_MODULE,
    .aperture_sizes = efficeon_generic_sizes,
    .num_aperture_sizes = 4,
    .size_type = LVL2_APER_SIZE,
    .cant_use_aperture = false,
    .needs_scratch_page = false,
    .masks = efficeon_generic_masks,
    .fetch_size = efficeon_fetch_size,
    .configure = efficeon_configure,
    .agp_enable = agp_generic_enable,
    .cleanup = efficeon_cleanup,
    .tlb_flush = efficeon_tlbflush,
    .mask_memory = agp_generic_mask_memory,
    .cache_flush = global_cache_flush,
    .create_gatt_table = efficeon_create_gatt_table,
    .free_gatt_table = efficeon_free_gatt_table,
    .insert_memory = efficeon_insert_memory,
    .remove_memory = efficeon_remove_memory,
    .alloc_by_type = agp_generic_alloc_by_type,
    .free_by_type = agp_generic_free_by_type,
    .agp_alloc_page = agp_generic_alloc_page,
    .agp_alloc_pages = agp_generic_alloc_pages,
    .agp_destroy_page = agp_generic_destroy_page,
    .agp_destroy_pages = agp_generic_destroy_pages,
    .agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

int agp_efficeon_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
    printk(KERN_INFO "agpgart: Detected Transmeta Efficeon TM8000 series chipset\n");
    if (pdev->device != 0x0060) {
        printk(KERN_ERR "agpgart: Unsupported Efficeon chipset (device id: %04x)\n", pdev->device);
        return -ENODEV;
    }
    if (pci_enable_device(pdev)) {
        printk(KERN_ERR "agpgart: Unable to Enable PCI device\n");
        return -ENODEV;
    }
    // The firmware may leave the aperture BAR unassigned.
    struct resource *r = &pdev->resource[0];
    if (!r->start && r->end) {
        if (pci_assign_resource(pdev, 0)) {
            printk(KERN_ERR "agpgart: could not assign resource 0\n");
            return -ENODEV;
        }
    }

    int cap_ptr = pci_find_capability(pdev, PCI_CAP_ID_AGP);
    if (!cap_ptr)
        return -ENODEV;
    struct agp_bridge_data *bridge = agp_alloc_bridge();
    if (!bridge)
        return -ENOMEM;
    bridge->driver = &efficeon_driver;
    bridge->dev = pdev;
    bridge->capndx = cap_ptr;
    pci_read_config_dword(pdev, bridge->capndx + PCI_AGP_STATUS, &bridge->mode);
    pci_set_drvdata(pdev, bridge);
    return agp_add_bridge(bridge);
}

void agp_efficeon_remove(struct pci_dev *pdev)
{
    auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
    agp_remove_bridge(bridge);
    agp_put_bridge(bridge);
}

int agp_efficeon_suspend(struct pci_dev *, pm_message_t) { return 0; }

int agp_efficeon_resume(struct pci_dev *) { return efficeon_configure(); }

constinit const struct pci_device_id agp_efficeon_pci_table[] = {AGP_HOST_BRIDGE(0x1279, PCI_ANY_ID), {}};


constinit bool agp_efficeon_registered = false;

} // namespace

constinit struct pci_driver agp_efficeon_pci_driver = agp_pci_driver(
    "agpgart-efficeon", agp_efficeon_pci_table, agp_efficeon_probe, agp_efficeon_remove, agp_efficeon_suspend,
    agp_efficeon_resume);

namespace {
int agp_efficeon_init(void)
{
    if (agp_off)
        return -EINVAL;
    // Registered once per boot, however often start-up asks.
    if (agp_efficeon_registered)
        return 0;
    agp_efficeon_registered = true;
    return pci_register_driver(&agp_efficeon_pci_driver);
}
device_initcall(agp_efficeon_init);

} // namespace
