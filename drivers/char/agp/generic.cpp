// Memory blocks, keys, the generic GATT and the generic register
// operations of AGP 3.0 bridges: what most chipset drivers put in their
// operation tables, and what the core's users call to allocate, bind,
// unbind and free pages behind the aperture.
//
// Nothing here locks bind, unbind, allocation or table changes: callers
// serialise them.  The bridge's `mapped_lock` guards only `mapped_list`.
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/gfp.h>
#include <tovix/io.h>
#include <tovix/mm.h>
#include <tovix/page-flags.h>
#include <tovix/panic.h>
#include <tovix/pci.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/vmalloc.h>
#include <tovix/x86/cacheflush.h>
#include <tovix/x86/msr.h>

#include "agp.h"

namespace {

// A page array holds 1024 page references per page of array.
constexpr size_t PAGES_PER_ARRAY_PAGE = PAGE_SIZE / sizeof(struct page *);

bitmap_word *key_bits(struct agp_bridge_data *bridge) { return reinterpret_cast<bitmap_word *>(bridge->key_list); }

int reserved_entries() { return agp_memory_reserved / static_cast<int>(PAGE_SIZE); }

// The entries of `bridge` users may bind at.
int usable_entries(struct agp_bridge_data *bridge)
{
    int n = agp_current_num_entries(bridge) - reserved_entries();
    return n < 0 ? 0 : n;
}

} // namespace

extern "C" {

u32 *agp_gatt_table;
EXPORT_SYMBOL(agp_gatt_table);

int agp_check_insert_range(off_t pg_start, size_t page_count, int num_entries)
{
    if (pg_start < 0 || num_entries < 0)
        return -EINVAL;
    // Unsigned arithmetic in 64 bits: neither the sum nor the comparison wraps.
    u64 end = static_cast<u64>(pg_start) + static_cast<u64>(page_count);
    if (end > static_cast<u64>(num_entries))
        return -EINVAL;
    return 0;
}
EXPORT_SYMBOL(agp_check_insert_range);

int agp_num_entries(void)
{
    if (!agp_bridge || !agp_bridge->current_size)
        return 0;
    return usable_entries(agp_bridge);
}
EXPORT_SYMBOL_GPL(agp_num_entries);

int agp_get_key(void)
{
    if (!agp_bridge || !agp_bridge->key_list)
        return -1;
    bitmap_word *bits = key_bits(agp_bridge);
    for (;;) {
        unsigned long bit = find_first_zero_bit(bits, MAXKEY);
        if (bit >= static_cast<unsigned long>(MAXKEY))
            return -1;
        if (!test_and_set_bit(bit, bits))
            return static_cast<int>(bit);
    }
}
EXPORT_SYMBOL(agp_get_key);

void agp_free_key(int key)
{
    if (key < 0 || key >= MAXKEY || !agp_bridge || !agp_bridge->key_list)
        return;
    clear_bit(static_cast<unsigned long>(key), key_bits(agp_bridge));
}
EXPORT_SYMBOL(agp_free_key);

void agp_alloc_page_array(size_t size, struct agp_memory *mem)
{
    mem->pages = nullptr;
    if (size <= 2 * PAGE_SIZE)
        mem->pages = static_cast<struct page **>(kzalloc(size, GFP_KERNEL_CTX | GFP_QUIET));
    if (!mem->pages)
        mem->pages = static_cast<struct page **>(vzalloc(size));
}
EXPORT_SYMBOL(agp_alloc_page_array);

void agp_free_page_array(struct agp_memory *mem)
{
    kvfree(mem->pages);
    mem->pages = nullptr;
}
EXPORT_SYMBOL(agp_free_page_array);

struct agp_memory *agp_create_memory(int scratch_pages)
{
    auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL_CTX));
    if (!mem)
        return nullptr;
    mem->key = agp_get_key();
    if (mem->key < 0) {
        kfree(mem);
        return nullptr;
    }
    agp_alloc_page_array(PAGE_SIZE * static_cast<size_t>(scratch_pages), mem);
    if (!mem->pages) {
        agp_free_key(mem->key);
        kfree(mem);
        return nullptr;
    }
    mem->num_scratch_pages = scratch_pages;
    mem->type = AGP_NORMAL_MEMORY;
    INIT_LIST_HEAD(&mem->mapped_list);
    return mem;
}
EXPORT_SYMBOL(agp_create_memory);

struct agp_memory *agp_generic_alloc_user(size_t page_count, int type)
{
    if (page_count > 0x1FFFFFFF)
        return nullptr;
    auto *mem = static_cast<struct agp_memory *>(kzalloc(sizeof(struct agp_memory), GFP_KERNEL_CTX));
    if (!mem)
        return nullptr;
    mem->key = agp_get_key();
    if (mem->key < 0) {
        kfree(mem);
        return nullptr;
    }
    agp_alloc_page_array(page_count * sizeof(struct page *), mem);
    if (!mem->pages) {
        agp_free_key(mem->key);
        kfree(mem);
        return nullptr;
    }
    mem->page_count = 0;
    mem->type = static_cast<u32>(type);
    mem->num_scratch_pages = static_cast<int>((page_count + PAGES_PER_ARRAY_PAGE - 1) / PAGES_PER_ARRAY_PAGE);
    INIT_LIST_HEAD(&mem->mapped_list);
    return mem;
}
EXPORT_SYMBOL(agp_generic_alloc_user);

void agp_generic_free_by_type(struct agp_memory *curr)
{
    agp_free_page_array(curr);
    agp_free_key(curr->key);
    kfree(curr);
}
EXPORT_SYMBOL(agp_generic_free_by_type);

struct agp_memory *agp_generic_alloc_by_type(size_t, int) { return nullptr; }
EXPORT_SYMBOL(agp_generic_alloc_by_type);

void agp_free_memory(struct agp_memory *curr)
{
    if (!curr)
        return;
    if (curr->is_bound)
        agp_unbind_memory(curr);
    if (curr->type >= AGP_USER_TYPES) {
        agp_generic_free_by_type(curr);
        return;
    }
    if (curr->type != AGP_NORMAL_MEMORY) {
        curr->bridge->driver->free_by_type(curr);
        return;
    }
    if (curr->page_count != 0) {
        const struct agp_bridge_driver *drv = curr->bridge->driver;
        if (drv->agp_destroy_pages) {
            drv->agp_destroy_pages(curr);
        } else {
            for (size_t i = 0; i < curr->page_count; i++)
                drv->agp_destroy_page(curr->pages[i], AGP_PAGE_DESTROY_UNMAP);
            for (size_t i = 0; i < curr->page_count; i++)
                drv->agp_destroy_page(curr->pages[i], AGP_PAGE_DESTROY_FREE);
        }
    }
    agp_free_key(curr->key);
    agp_free_page_array(curr);
    kfree(curr);
}
EXPORT_SYMBOL(agp_free_memory);

struct agp_memory *agp_allocate_memory(struct agp_bridge_data *bridge, size_t page_count, u32 type)
{
    if (!bridge)
        return nullptr;
    size_t used = static_cast<size_t>(atomic_read(&bridge->current_memory_agp));
    if (used + page_count < used || used + page_count > static_cast<size_t>(bridge->max_memory_agp))
        return nullptr;

    if (type >= AGP_USER_TYPES) {
        struct agp_memory *mem = agp_generic_alloc_user(page_count, static_cast<int>(type));
        if (mem)
            mem->bridge = bridge;
        return mem;
    }
    if (type != AGP_NORMAL_MEMORY) {
        struct agp_memory *mem = bridge->driver->alloc_by_type(page_count, static_cast<int>(type));
        if (mem)
            mem->bridge = bridge;
        return mem;
    }

    int scratch_pages = static_cast<int>((page_count + PAGES_PER_ARRAY_PAGE - 1) / PAGES_PER_ARRAY_PAGE);
    struct agp_memory *mem = agp_create_memory(scratch_pages);
    if (!mem)
        return nullptr;
    // The block carries its bridge before any page is taken, so that a
    // failure hands the pages back through the bridge's own operations.
    mem->bridge = bridge;
    const struct agp_bridge_driver *drv = bridge->driver;
    if (drv->agp_alloc_pages) {
        if (drv->agp_alloc_pages(bridge, mem, page_count)) {
            agp_free_memory(mem);
            return nullptr;
        }
        return mem;
    }
    for (size_t i = 0; i < page_count; i++) {
        struct page *page = drv->agp_alloc_page(bridge);
        if (!page) {
            agp_free_memory(mem);
            return nullptr;
        }
        mem->pages[i] = page;
        mem->page_count++;
    }
    return mem;
}
EXPORT_SYMBOL(agp_allocate_memory);

int agp_copy_info(struct agp_bridge_data *bridge, struct agp_kern_info *info)
{
    *info = {};
    if (!bridge) {
        info->chipset = NOT_SUPPORTED;
        return -EIO;
    }
    info->version.major = bridge->version ? bridge->version->major : 0;
    info->version.minor = bridge->version ? bridge->version->minor : 0;
    info->chipset = SUPPORTED;
    info->device = bridge->dev;
    u32 reserved = (bridge->mode & AGPSTAT_MODE_3_0) ? AGP3_RESERVED_MASK : AGP2_RESERVED_MASK;
    info->mode = bridge->mode & ~reserved;
    info->aper_base = bridge->gart_bus_addr;
    int size = agp_current_size_mb(bridge) - agp_memory_reserved / (1024 * 1024);
    info->aper_size = size < 0 ? 0 : static_cast<size_t>(size);
    info->max_memory = bridge->max_memory_agp;
    info->current_memory = atomic_read(&bridge->current_memory_agp);
    info->cant_use_aperture = bridge->driver->cant_use_aperture;
    info->vm_ops = bridge->vm_ops;
    info->page_mask = ~0UL;
    return 0;
}
EXPORT_SYMBOL(agp_copy_info);

int agp_bind_memory(struct agp_memory *curr, off_t pg_start)
{
    if (!curr)
        return -EINVAL;
    if (pg_start < 0)
        return -EINVAL;
    if (curr->is_bound) {
        pr_info("agpgart: memory %p is already bound!\n", curr);
        return -EINVAL;
    }
    if (!curr->is_flushed) {
        curr->bridge->driver->cache_flush();
        curr->is_flushed = true;
    }
    int ret = curr->bridge->driver->insert_memory(curr, pg_start, static_cast<int>(curr->type));
    if (ret != 0)
        return ret;
    curr->is_bound = true;
    curr->pg_start = pg_start;
    spin_lock(&agp_bridge->mapped_lock);
    list_add(&curr->mapped_list, &agp_bridge->mapped_list);
    spin_unlock(&agp_bridge->mapped_lock);
    return 0;
}
EXPORT_SYMBOL(agp_bind_memory);

int agp_unbind_memory(struct agp_memory *curr)
{
    if (!curr)
        return -EINVAL;
    if (!curr->is_bound) {
        pr_info("agpgart: memory %p was not bound!\n", curr);
        return -EINVAL;
    }
    int ret = curr->bridge->driver->remove_memory(curr, curr->pg_start, static_cast<int>(curr->type));
    if (ret != 0)
        return ret;
    curr->is_bound = false;
    curr->pg_start = 0;
    spin_lock(&curr->bridge->mapped_lock);
    list_del(&curr->mapped_list);
    spin_unlock(&curr->bridge->mapped_lock);
    return 0;
}
EXPORT_SYMBOL(agp_unbind_memory);

void agp_enable(struct agp_bridge_data *bridge, u32 mode)
{
    if (!bridge)
        return;
    bridge->driver->agp_enable(bridge, mode);
}
EXPORT_SYMBOL(agp_enable);

int agp_generic_create_gatt_table(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    char *table = nullptr;
    int page_order = 0;
    int num_entries = 0;

    switch (drv->size_type) {
    case LVL2_APER_SIZE:
        return -EINVAL;
    case FIXED_APER_SIZE: {
        auto *size = static_cast<const struct aper_size_info_fixed *>(bridge->current_size);
        page_order = size->page_order;
        num_entries = size->num_entries;
        table = reinterpret_cast<char *>(__get_free_pages(GFP_KERNEL_CTX, static_cast<unsigned>(page_order)));
        if (!table)
            return -ENOMEM;
        break;
    }
    case U8_APER_SIZE:
    case U16_APER_SIZE:
    case U32_APER_SIZE: {
        // The size tables run from the largest size to the smallest: when
        // the table of one size cannot be had, the next smaller one is tried.
        for (int i = bridge->aperture_size_idx; i < drv->num_aperture_sizes; i++) {
            const void *entry;
            if (drv->size_type == U8_APER_SIZE)
                entry = &static_cast<const struct aper_size_info_8 *>(drv->aperture_sizes)[i];
            else if (drv->size_type == U16_APER_SIZE)
                entry = &static_cast<const struct aper_size_info_16 *>(drv->aperture_sizes)[i];
            else
                entry = &static_cast<const struct aper_size_info_32 *>(drv->aperture_sizes)[i];
            // page_order sits third in all three record kinds.
            page_order = static_cast<const struct aper_size_info_8 *>(entry)->page_order;
            num_entries = static_cast<const struct aper_size_info_8 *>(entry)->num_entries;
            bridge->current_size = const_cast<void *>(entry);
            bridge->aperture_size_idx = i;
            table = reinterpret_cast<char *>(
                __get_free_pages(GFP_KERNEL_CTX | GFP_QUIET, static_cast<unsigned>(page_order)));
            if (table)
                break;
        }
        if (!table)
            return -ENOMEM;
        break;
    }
    }

    unsigned long npages = 1UL << page_order;
    for (unsigned long i = 0; i < npages; i++)
        SetPageReserved(virt_to_page(table + i * PAGE_SIZE));

    bridge->gatt_table_real = reinterpret_cast<u32 *>(table);
    agp_gatt_table = bridge->gatt_table_real;
    drv->cache_flush();
    if (set_memory_uc(reinterpret_cast<unsigned long>(table), static_cast<int>(npages)))
        pr_warn("Could not set GATT table memory to UC!\n");
    bridge->gatt_table = reinterpret_cast<u32 *>(table);
    bridge->gatt_bus_addr = __pa(table);

    for (int i = 0; i < num_entries; i++) {
        writel(static_cast<u32>(bridge->scratch_page), bridge->gatt_table + i);
        (void)readl(bridge->gatt_table + i);
    }
    return 0;
}
EXPORT_SYMBOL(agp_generic_create_gatt_table);

int agp_generic_free_gatt_table(struct agp_bridge_data *bridge)
{
    const struct agp_bridge_driver *drv = bridge->driver;
    int page_order;
    switch (drv->size_type) {
    case LVL2_APER_SIZE:
        return -EINVAL;
    case FIXED_APER_SIZE:
        page_order = static_cast<const struct aper_size_info_fixed *>(bridge->current_size)->page_order;
        break;
    default:
        page_order = static_cast<const struct aper_size_info_8 *>(bridge->current_size)->page_order;
        break;
    }
    if (!bridge->gatt_table_real)
        return 0;
    char *table = reinterpret_cast<char *>(bridge->gatt_table_real);
    unsigned long npages = 1UL << page_order;
    set_memory_wb(reinterpret_cast<unsigned long>(table), static_cast<int>(npages));
    for (unsigned long i = 0; i < npages; i++)
        ClearPageReserved(virt_to_page(table + i * PAGE_SIZE));
    free_pages(reinterpret_cast<unsigned long>(table), static_cast<unsigned>(page_order));
    agp_gatt_table = nullptr;
    bridge->gatt_table = nullptr;
    bridge->gatt_table_real = nullptr;
    bridge->gatt_bus_addr = 0;
    return 0;
}
EXPORT_SYMBOL(agp_generic_free_gatt_table);

int agp_generic_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (!bridge)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (bridge->driver->size_type == LVL2_APER_SIZE)
        return -EINVAL;
    int num_entries = usable_entries(bridge);
    if (type != static_cast<int>(mem->type))
        return -EINVAL;
    int mask_type = bridge->driver->agp_type_to_mask_type(bridge, type);
    if (mask_type != 0)
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, num_entries))
        return -EINVAL;

    for (off_t j = pg_start; j < pg_start + static_cast<off_t>(mem->page_count); j++) {
        u32 entry = readl(bridge->gatt_table + j);
        if (entry != 0 && entry != static_cast<u32>(bridge->scratch_page))
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        bridge->driver->cache_flush();
        mem->is_flushed = true;
    }
    for (size_t i = 0; i < mem->page_count; i++) {
        unsigned long v = bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), mask_type);
        writel(static_cast<u32>(v), bridge->gatt_table + pg_start + i);
    }
    (void)readl(bridge->gatt_table + pg_start + mem->page_count - 1);
    bridge->driver->tlb_flush(mem);
    return 0;
}
EXPORT_SYMBOL(agp_generic_insert_memory);

int agp_generic_remove_memory(struct agp_memory *mem, off_t pg_start, int type)
{
    struct agp_bridge_data *bridge = mem->bridge;
    if (!bridge)
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (type != static_cast<int>(mem->type))
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, agp_num_entries()))
        return -EINVAL;
    if (bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
        return -EINVAL;
    for (size_t i = 0; i < mem->page_count; i++)
        writel(static_cast<u32>(bridge->scratch_page), bridge->gatt_table + pg_start + i);
    (void)readl(bridge->gatt_table + pg_start + mem->page_count - 1);
    bridge->driver->tlb_flush(mem);
    return 0;
}
EXPORT_SYMBOL(agp_generic_remove_memory);

struct page *agp_generic_alloc_page(struct agp_bridge_data *)
{
    struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_DMA32 | GFP_ZEROED);
    if (!page)
        return nullptr;
    set_pages_uc(page, 1);
    get_page(page);
    atomic_inc(&agp_bridge->current_memory_agp);
    return page;
}
EXPORT_SYMBOL(agp_generic_alloc_page);

int agp_generic_alloc_pages(struct agp_bridge_data *, struct agp_memory *mem, size_t num_pages)
{
    for (size_t i = 0; i < num_pages; i++) {
        struct page *page = alloc_page(GFP_KERNEL_CTX | GFP_ZONE_DMA32 | GFP_ZEROED);
        if (!page)
            return -ENOMEM;
        get_page(page);
        mem->pages[i] = page;
        mem->page_count++;
        atomic_inc(&agp_bridge->current_memory_agp);
    }
    set_pages_array_uc(mem->pages, static_cast<int>(num_pages));
    return 0;
}
EXPORT_SYMBOL(agp_generic_alloc_pages);

void agp_generic_destroy_page(struct page *page, int flags)
{
    if (!page)
        return;
    if (flags & AGP_PAGE_DESTROY_UNMAP)
        set_pages_wb(page, 1);
    if (flags & AGP_PAGE_DESTROY_FREE) {
        put_page(page);
        __free_page(page);
        atomic_dec(&agp_bridge->current_memory_agp);
    }
}
EXPORT_SYMBOL(agp_generic_destroy_page);

void agp_generic_destroy_pages(struct agp_memory *mem)
{
    if (!mem)
        return;
    set_pages_array_wb(mem->pages, static_cast<int>(mem->page_count));
    for (size_t i = 0; i < mem->page_count; i++) {
        struct page *page = mem->pages[i];
        put_page(page);
        __free_page(page);
        atomic_dec(&agp_bridge->current_memory_agp);
        mem->pages[i] = nullptr;
    }
}
EXPORT_SYMBOL(agp_generic_destroy_pages);

unsigned long agp_generic_mask_memory(struct agp_bridge_data *bridge, dma_addr_t addr, int)
{
    if (bridge->driver->masks)
        return static_cast<unsigned long>(addr) | bridge->driver->masks[0].mask;
    return static_cast<unsigned long>(addr);
}
EXPORT_SYMBOL(agp_generic_mask_memory);

int agp_generic_type_to_mask_type(struct agp_bridge_data *, int type)
{
    if (static_cast<u32>(type) >= AGP_USER_TYPES)
        return 0;
    return type;
}
EXPORT_SYMBOL(agp_generic_type_to_mask_type);

void global_cache_flush(void)
{
    if (wbinvd_on_all_cpus() != 0)
        panic("agpgart: timed out waiting for the other CPUs!\n");
}
EXPORT_SYMBOL(global_cache_flush);

const struct aper_size_info_16 agp3_generic_sizes[11] = {
    {4096, 1048576, 10, 0x000}, {2048, 524288, 9, 0x800}, {1024, 262144, 8, 0xc00}, {512, 131072, 7, 0xe00},
    {256, 65536, 6, 0xf00},     {128, 32768, 5, 0xf20},   {64, 16384, 4, 0xf30},    {32, 8192, 3, 0xf38},
    {16, 4096, 2, 0xf3c},       {8, 2048, 1, 0xf3e},      {4, 1024, 0, 0xf3f},
};
EXPORT_SYMBOL(agp3_generic_sizes);

int agp3_generic_fetch_size(void)
{
    u16 temp_size;
    pci_read_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, &temp_size);
    auto *values = static_cast<const struct aper_size_info_16 *>(agp_bridge->driver->aperture_sizes);
    for (int i = 0; i < agp_bridge->driver->num_aperture_sizes; i++) {
        if (temp_size == values[i].size_value) {
            agp_bridge->previous_size = agp_bridge->current_size = const_cast<aper_size_info_16 *>(values + i);
            agp_bridge->aperture_size_idx = i;
            return values[i].size;
        }
    }
    return 0;
}
EXPORT_SYMBOL(agp3_generic_fetch_size);

int agp3_generic_configure(void)
{
    auto *current_size = static_cast<const struct aper_size_info_16 *>(agp_bridge->current_size);
    struct pci_bus_region region;
    pcibios_resource_to_bus(agp_bridge->dev->bus, &region, &agp_bridge->dev->resource[0]);
    agp_bridge->gart_bus_addr = static_cast<unsigned long>(region.start);
    pci_write_config_word(agp_bridge->dev, agp_bridge->capndx + AGPAPSIZE, current_size->size_value);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPGARTLO, static_cast<u32>(agp_bridge->gatt_bus_addr));
    u32 ctrl;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl | AGPCTRL_APERENB | AGPCTRL_GTLBEN);
    return 0;
}
EXPORT_SYMBOL(agp3_generic_configure);

void agp3_generic_tlbflush(struct agp_memory *)
{
    u32 ctrl;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_GTLBEN);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl);
}
EXPORT_SYMBOL(agp3_generic_tlbflush);

void agp3_generic_cleanup(void)
{
    u32 ctrl;
    pci_read_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, &ctrl);
    pci_write_config_dword(agp_bridge->dev, agp_bridge->capndx + AGPCTRL, ctrl & ~AGPCTRL_APERENB);
}
EXPORT_SYMBOL(agp3_generic_cleanup);

} // extern "C"
