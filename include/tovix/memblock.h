// The boot memory map: two sorted lists of physical ranges, `memory`
// (what the firmware reported as usable RAM) and `reserved` (what is
// taken: the kernel image, early page tables, firmware areas and every
// boot allocation).  Boot allocations are carved from memory that is not
// reserved, searching top-down from `current_limit`, and recorded as
// reserved; the page allocator later takes every free range over
// (bootmem.h).  Only the boot CPU uses the map, before other CPUs run: no
// locking.
//
// Each list starts on a static array of INIT_MEMBLOCK_REGIONS regions and
// may double it once the architecture allows (memblock_allow_resize).
// Regions of a list are sorted, never overlap, and touching regions of
// the same node and flags are merged; an empty list holds one region of
// size 0.
#pragma once

#include <tovix/nodemask.h>
#include <tovix/types.h>

#define INIT_MEMBLOCK_REGIONS 128
// Limits of a search: anywhere, or anywhere the kernel can address now
// (the current limit).
#define MEMBLOCK_ALLOC_ANYWHERE (~(phys_addr_t)0)
#define MEMBLOCK_ALLOC_ACCESSIBLE 0

// Region flags.
#define MEMBLOCK_NONE 0x0
#define MEMBLOCK_HOTPLUG 0x1

extern "C" {

struct memblock_region {
    phys_addr_t base;
    phys_addr_t size;
    unsigned long flags;
    int nid; // MAX_NUMNODES: no particular node
};

struct memblock_type {
    unsigned long cnt; // regions in use
    unsigned long max; // capacity
    phys_addr_t total_size;
    struct memblock_region *regions;
};

struct memblock {
    bool bottom_up; // always false: searches are top-down
    // Highest address a default allocation may end at.
    phys_addr_t current_limit;
    struct memblock_type memory;
    struct memblock_type reserved;
};

extern struct memblock memblock;
// Set by the early option "memblock" when its value holds "debug".
extern int memblock_debug;
// The static arrays each list starts on; whether the arrays may grow yet;
// whether each list's current array came from the slab allocator.
extern struct memblock_region memblock_memory_init_regions[INIT_MEMBLOCK_REGIONS];
extern struct memblock_region memblock_reserved_init_regions[INIT_MEMBLOCK_REGIONS];
extern int memblock_can_resize;
extern int memblock_memory_in_slab;
extern int memblock_reserved_in_slab;

// ---- Building the map (0 or -ENOMEM)
int memblock_add(phys_addr_t base, phys_addr_t size);
int memblock_add_node(phys_addr_t base, phys_addr_t size, int nid);
int memblock_remove(phys_addr_t base, phys_addr_t size);
int memblock_reserve(phys_addr_t base, phys_addr_t size);
int memblock_free(phys_addr_t base, phys_addr_t size);
int memblock_set_node(phys_addr_t base, phys_addr_t size, struct memblock_type *type, int nid);
int memblock_mark_hotplug(phys_addr_t base, phys_addr_t size);
int memblock_clear_hotplug(phys_addr_t base, phys_addr_t size);
void memblock_trim_memory(phys_addr_t align);
void memblock_enforce_memory_limit(phys_addr_t limit);
void memblock_allow_resize(void);
void memblock_set_current_limit(phys_addr_t limit);
phys_addr_t memblock_get_current_limit(void);

// ---- Queries
phys_addr_t memblock_phys_mem_size(void);
// Bytes of memory in frames below limit_pfn.
phys_addr_t memblock_mem_size(unsigned long limit_pfn);
phys_addr_t memblock_start_of_DRAM(void);
phys_addr_t memblock_end_of_DRAM(void);
bool memblock_is_memory(phys_addr_t addr);
bool memblock_is_reserved(phys_addr_t addr);
// The whole range lies in one memory region.
bool memblock_is_region_memory(phys_addr_t base, phys_addr_t size);
// The range overlaps a reserved region.
bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size);
int memblock_search_pfn_nid(unsigned long pfn, unsigned long *start_pfn, unsigned long *end_pfn);

// ---- Iterators: the ranges of type_a not covered by type_b (whole
// regions when type_b is null), ascending or descending; an index of all
// ones ends the walk.
void __next_mem_range(u64 *idx, int nid, struct memblock_type *type_a, struct memblock_type *type_b,
                      phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
void __next_mem_range_rev(u64 *idx, int nid, struct memblock_type *type_a, struct memblock_type *type_b,
                          phys_addr_t *out_start, phys_addr_t *out_end, int *out_nid);
// The memory regions as whole frames; -1 ends the walk.
void __next_mem_pfn_range(int *idx, int nid, unsigned long *out_start_pfn, unsigned long *out_end_pfn,
                          int *out_nid);

// ---- Allocation: physical addresses, 0 on failure unless stated
phys_addr_t memblock_find_in_range_node(phys_addr_t size, phys_addr_t align, phys_addr_t start,
                                        phys_addr_t end, int nid);
phys_addr_t memblock_find_in_range(phys_addr_t start, phys_addr_t end, phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_range_nid(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end,
                                     int nid);
phys_addr_t memblock_alloc_range(phys_addr_t size, phys_addr_t align, phys_addr_t start, phys_addr_t end);
phys_addr_t memblock_alloc_nid(phys_addr_t size, phys_addr_t align, int nid);
phys_addr_t __memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
// These two stop the system on failure.
phys_addr_t memblock_alloc_base(phys_addr_t size, phys_addr_t align, phys_addr_t max_addr);
phys_addr_t memblock_alloc(phys_addr_t size, phys_addr_t align);
phys_addr_t memblock_alloc_try_nid(phys_addr_t size, phys_addr_t align, int nid);
// Zeroed, as a kernel address; the second stops the system on failure.
void *memblock_virt_alloc_try_nid_nopanic(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                          phys_addr_t max_addr, int nid);
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr,
                                  phys_addr_t max_addr, int nid);
// Out of `reserved` before the hand-over; to the page allocator after it.
void __memblock_free_early(phys_addr_t base, phys_addr_t size);
void __memblock_free_late(phys_addr_t base, phys_addr_t size);

// ---- Report and hand-over support
void __memblock_dump_all(void);
// 0 for a static array, else the array's physical address in *addr and
// its size in whole pages.
phys_addr_t get_allocated_memblock_reserved_regions_info(phys_addr_t *addr);
phys_addr_t get_allocated_memblock_memory_regions_info(phys_addr_t *addr);

} // extern "C"

static inline void memblock_dump_all(void)
{
    if (memblock_debug)
        __memblock_dump_all();
}

static inline bool memblock_is_hotpluggable(const struct memblock_region *m)
{
    return (m->flags & MEMBLOCK_HOTPLUG) != 0;
}

#define for_each_memblock(memblock_type, region)                            \
    for ((region) = memblock.memblock_type.regions;                         \
         (region) < (memblock.memblock_type.regions + memblock.memblock_type.cnt); (region)++)

#define for_each_mem_pfn_range(i, nid, p_start, p_end, p_nid)                 \
    for ((i) = -1, __next_mem_pfn_range(&(i), (nid), (p_start), (p_end), (p_nid)); (i) >= 0; \
         __next_mem_pfn_range(&(i), (nid), (p_start), (p_end), (p_nid)))

// Memory that is not reserved, ascending and descending.
#define for_each_free_mem_range(i, nid, p_start, p_end, p_nid)                                      \
    for ((i) = 0, __next_mem_range(&(i), (nid), &memblock.memory, &memblock.reserved, (p_start),     \
                                   (p_end), (p_nid));                                                \
         (i) != ~(u64)0;                                                                     \
         __next_mem_range(&(i), (nid), &memblock.memory, &memblock.reserved, (p_start), (p_end), (p_nid)))
#define for_each_free_mem_range_reverse(i, nid, p_start, p_end, p_nid)                              \
    for ((i) = ~(u64)0, __next_mem_range_rev(&(i), (nid), &memblock.memory,                 \
                                                      &memblock.reserved, (p_start), (p_end), (p_nid)); \
         (i) != ~(u64)0;                                                                     \
         __next_mem_range_rev(&(i), (nid), &memblock.memory, &memblock.reserved, (p_start), (p_end),  \
                              (p_nid)))
