// The boot-allocation layer (bootmem.h) over the boot memory map: zeroed
// kernel addresses searched upwards of a goal and below a limit, with a
// second try from address 0 when the goal was the obstacle.  Before the
// slab allocator exists every call is a memblock reservation; afterwards
// a late caller gets a zeroed, non-sleeping kmalloc instead.
//
// Portable, like memblock.cpp.  The hand-over of the free memory to the
// page allocator lives with the zones, not here.
#include <tovix/bootmem.h>
#include <tovix/gfp.h>
#include <tovix/memblock.h>
#include <tovix/mmzone.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/x86/page.h>

extern "C" {
unsigned long max_pfn;
unsigned long max_low_pfn;
unsigned long min_low_pfn;
}

namespace {

// The plain and the low variants search below 4 GiB: the direct mapping
// never reaches further, and the current limit lowers it to what is mapped.
constexpr phys_addr_t LOW_ADDRESS_LIMIT = 0xffffffff;
// The node variants search up to the current limit.
constexpr phys_addr_t ACCESSIBLE = MEMBLOCK_ALLOC_ACCESSIBLE;

void *late_alloc(unsigned long size)
{
    static bool warned;
    if (!warned) {
        warned = true;
        pr_warn("bootmem: allocation of %lu bytes after the slab allocator is up\n", size);
    }
    return kzalloc(size, GFP_NOWAIT_CTX);
}

void *alloc_core(int nid, unsigned long size, unsigned long align, phys_addr_t goal, phys_addr_t limit)
{
    if (limit > memblock.current_limit)
        limit = memblock.current_limit;
    phys_addr_t addr = memblock_find_in_range_node(size, align, goal, limit, nid);
    if (!addr || memblock_reserve(addr, size))
        return nullptr;
    void *ptr = __va(addr);
    memset(ptr, 0, size);
    return ptr;
}

void *alloc_nopanic(unsigned long size, unsigned long align, phys_addr_t goal, phys_addr_t limit)
{
    if (slab_is_available())
        return late_alloc(size);
    for (;;) {
        void *ptr = alloc_core(NUMA_NO_NODE, size, align, goal, limit);
        if (ptr || !goal)
            return ptr;
        goal = 0;
    }
}

void *alloc_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align, phys_addr_t goal,
                         phys_addr_t limit)
{
    if (slab_is_available())
        return late_alloc(size);
    for (;;) {
        void *ptr = alloc_core(pgdat->node_id, size, align, goal, limit);
        if (!ptr)
            ptr = alloc_core(NUMA_NO_NODE, size, align, goal, limit);
        if (ptr || !goal)
            return ptr;
        goal = 0;
    }
}

__noreturn void out_of_memory(unsigned long size)
{
    pr_alert("bootmem alloc of %lu bytes failed!\n", size);
    panic("Out of memory");
}

void *alloc_or_stop(unsigned long size, unsigned long align, phys_addr_t goal, phys_addr_t limit)
{
    void *ptr = alloc_nopanic(size, align, goal, limit);
    if (!ptr)
        out_of_memory(size);
    return ptr;
}

void *alloc_node_or_stop(pg_data_t *pgdat, unsigned long size, unsigned long align, phys_addr_t goal,
                         phys_addr_t limit)
{
    void *ptr = alloc_node_nopanic(pgdat, size, align, goal, limit);
    if (!ptr)
        out_of_memory(size);
    return ptr;
}

} // namespace

extern "C" {

void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_nopanic(size, align, goal, LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_or_stop(size, align, goal, LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_node_nopanic(pgdat, size, align, goal, ACCESSIBLE);
}

void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_node_or_stop(pgdat, size, align, goal, ACCESSIBLE);
}

void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
    return __alloc_bootmem_node(pgdat, size, align, goal);
}

void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_or_stop(size, align, goal, LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_nopanic(size, align, goal, LOW_ADDRESS_LIMIT);
}

void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal)
{
    return alloc_node_or_stop(pgdat, size, align, goal, LOW_ADDRESS_LIMIT);
}

void free_bootmem(unsigned long physaddr, unsigned long size) { memblock_free(physaddr, size); }

void free_bootmem_node(pg_data_t *, unsigned long physaddr, unsigned long size) { memblock_free(physaddr, size); }

} // extern "C"
