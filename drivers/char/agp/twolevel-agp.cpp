// The two-level translation table of the ATI IGP, AMD Irongate and
// ServerWorks bridges, and the helpers every chipset driver here shares.
// The chipsets differ only in where the directory's address goes and in
// the types they accept; what the entries mean is the same for all three.
#include "chipset-agp.h"

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/x86/cacheflush.h>

namespace {

constexpr int ENTRIES_PER_PAGE = 1024;

unsigned long table_phys(const u32 *p)
{
    return (unsigned long)__pa(p);
}

int lvl2_num_entries(const struct agp_bridge_data *bridge)
{
    return agp_size_as<aper_size_info_lvl2>(bridge->current_size)->num_entries;
}

} // namespace

unsigned long agp_bar_bus_addr(struct pci_dev *dev, int bar)
{
    struct pci_bus_region region;
    pcibios_resource_to_bus(dev->bus, &region, &dev->resource[bar]);
    return (unsigned long)region.start;
}

int agp_lvl2_create_page_map(struct agp_lvl2_page_map *map, u32 fill)
{
    unsigned long addr = get_zeroed_page(GFP_KERNEL_CTX);
    if (!addr)
        return -ENOMEM;
    map->real = reinterpret_cast<u32 *>(addr);
    // The chipset reads the entries behind the CPU's back: no cached copy
    // may hold a value it has not seen.
    set_memory_uc(addr, 1);
    map->remapped = map->real;
    for (int i = 0; i < ENTRIES_PER_PAGE; i++) {
        map->remapped[i] = fill;
        (void)*(volatile u32 *)&map->remapped[i];
    }
    return 0;
}

void agp_lvl2_free_page_map(struct agp_lvl2_page_map *map)
{
    if (!map->real)
        return;
    unsigned long addr = reinterpret_cast<unsigned long>(map->real);
    set_memory_wb(addr, 1);
    free_pages(addr, 0);
    map->real = nullptr;
    map->remapped = nullptr;
}

void agp_lvl2_free_tables(struct agp_lvl2_tables *t)
{
    if (!t->gatt_pages)
        return;
    for (int i = 0; i < t->num_tables; i++) {
        struct agp_lvl2_page_map *m = t->gatt_pages[i];
        if (!m)
            continue;
        agp_lvl2_free_page_map(m);
        kfree(m);
    }
    kfree(t->gatt_pages);
    t->gatt_pages = nullptr;
    t->num_tables = 0;
}

int agp_lvl2_create_tables(struct agp_bridge_data *bridge, struct agp_lvl2_tables *t, int num_entries)
{
    int n = num_entries / ENTRIES_PER_PAGE;
    auto **pages = static_cast<struct agp_lvl2_page_map **>(
        kzalloc(sizeof(struct agp_lvl2_page_map *) * (size_t)n, GFP_KERNEL_CTX));
    if (!pages)
        return -ENOMEM;
    t->gatt_pages = pages;
    t->num_tables = n;
    for (int i = 0; i < n; i++) {
        auto *m = static_cast<struct agp_lvl2_page_map *>(kzalloc(sizeof(struct agp_lvl2_page_map), GFP_KERNEL_CTX));
        if (!m || agp_lvl2_create_page_map(m, (u32)bridge->scratch_page)) {
            kfree(m);
            agp_lvl2_free_tables(t);
            return -ENOMEM;
        }
        pages[i] = m;
    }
    return 0;
}

int agp_lvl2_create_directory(struct agp_bridge_data *bridge, struct agp_lvl2_page_map *dir, u32 fill)
{
    int r = agp_lvl2_create_page_map(dir, fill);
    if (r)
        return r;
    bridge->gatt_table_real = dir->real;
    bridge->gatt_table = dir->remapped;
    bridge->gatt_bus_addr = table_phys(dir->real);
    return 0;
}

void agp_lvl2_free_directory(struct agp_bridge_data *bridge, struct agp_lvl2_page_map *dir)
{
    agp_lvl2_free_page_map(dir);
    bridge->gatt_table_real = nullptr;
    bridge->gatt_table = nullptr;
    bridge->gatt_bus_addr = 0;
}

void agp_lvl2_point_directory(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t)
{
    u32 *dir = bridge->gatt_table;
    for (int i = 0; i < t->num_tables; i++) {
        unsigned long addr = bridge->gart_bus_addr + (unsigned long)i * (4ul << 20);
        unsigned int slot = (unsigned int)(addr >> 22) & (ENTRIES_PER_PAGE - 1);
        dir[slot] = (u32)table_phys(t->gatt_pages[i]->real) | 1;
        (void)*(volatile u32 *)&dir[slot];
    }
}

u32 *agp_lvl2_entry(const struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, unsigned long pg)
{
    unsigned long addr = bridge->gart_bus_addr + pg * 4096ul;
    unsigned long table = (addr >> 22) - (bridge->gart_bus_addr >> 22);
    return &t->gatt_pages[table]->remapped[(addr >> 12) & (ENTRIES_PER_PAGE - 1)];
}

bool agp_lvl2_types_ok(struct agp_memory *mem, int type)
{
    return type == (int)mem->type && mem->bridge->driver->agp_type_to_mask_type(mem->bridge, type) == 0;
}

int agp_lvl2_insert(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, struct agp_memory *mem,
                    off_t pg_start, bool type_ok, bool range_first)
{
    if (!type_ok || pg_start < 0)
        return -EINVAL;
    int num_entries = lvl2_num_entries(bridge);
    if (range_first && agp_check_insert_range(pg_start, mem->page_count, num_entries))
        return -EINVAL;
    if (mem->page_count == 0)
        return 0;
    if (agp_check_insert_range(pg_start, mem->page_count, num_entries))
        return -EINVAL;

    for (size_t i = 0; i < mem->page_count; i++) {
        u32 e = *agp_lvl2_entry(bridge, t, (unsigned long)pg_start + i);
        if (e != 0 && e != (u32)bridge->scratch_page)
            return -EBUSY;
    }
    if (!mem->is_flushed) {
        global_cache_flush();
        mem->is_flushed = true;
    }
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 *e = agp_lvl2_entry(bridge, t, (unsigned long)pg_start + i);
        *e = (u32)bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), (int)mem->type);
        (void)*(volatile u32 *)e;
    }
    bridge->driver->tlb_flush(mem);
    return 0;
}

int agp_lvl2_remove(struct agp_bridge_data *bridge, const struct agp_lvl2_tables *t, struct agp_memory *mem,
                    off_t pg_start, bool type_ok, bool flush_first)
{
    if (!type_ok || pg_start < 0)
        return -EINVAL;
    if (agp_check_insert_range(pg_start, mem->page_count, lvl2_num_entries(bridge)))
        return -EINVAL;
    if (flush_first) {
        global_cache_flush();
        bridge->driver->tlb_flush(mem);
    }
    for (size_t i = 0; i < mem->page_count; i++) {
        u32 *e = agp_lvl2_entry(bridge, t, (unsigned long)pg_start + i);
        *e = (u32)bridge->scratch_page;
        (void)*(volatile u32 *)e;
    }
    bridge->driver->tlb_flush(mem);
    return 0;
}
