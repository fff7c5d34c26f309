// Stand-ins for what the x86 memory set-up calls in the other memory
// streams before their work is merged: the boot memory map and the brk
// area (e820/memblock), the zones and the page allocator, the per-CPU
// areas, the slab-side copy helpers.  Each function reports itself and
// gives the failure answer of its interface.  The variables are the
// owners' with their values before start-up sets them (every frame count
// 0, no memory map, every CPU at the linked per-CPU copy).  Each entry
// goes when its owner's definition arrives (a duplicate-symbol link error
// names it).
#include <tovix/bootmem.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/not_built.h>
#include <tovix/percpu-alloc.h>
#include <tovix/uaccess.h>
#include <tovix/wait.h>
#include <tovix/x86/setup.h>

extern "C" {

// ---- The boot memory map and the brk area

unsigned long max_pfn;
unsigned long max_low_pfn;
struct memblock memblock;

void *extend_brk(size_t, size_t)
{
    NOT_BUILT_HALT("extend_brk (waits for the boot memory map)");
}

int memblock_reserve(phys_addr_t, phys_addr_t)
{
    NOT_BUILT("memblock_reserve (waits for the boot memory map)");
    return -ENOMEM;
}

int memblock_set_node(phys_addr_t, phys_addr_t, struct memblock_type *, int)
{
    NOT_BUILT("memblock_set_node (waits for the boot memory map)");
    return -ENOMEM;
}

phys_addr_t memblock_find_in_range(phys_addr_t, phys_addr_t, phys_addr_t, phys_addr_t)
{
    NOT_BUILT("memblock_find_in_range (waits for the boot memory map)");
    return 0;
}

bool memblock_is_region_memory(phys_addr_t, phys_addr_t)
{
    NOT_BUILT("memblock_is_region_memory (waits for the boot memory map)");
    return false;
}

void __next_mem_range(u64 *idx, int, struct memblock_type *, struct memblock_type *, phys_addr_t *,
                      phys_addr_t *, int *)
{
    NOT_BUILT("__next_mem_range (waits for the boot memory map)");
    *idx = ~(u64)0;
}

void __next_mem_pfn_range(int *idx, int, unsigned long *, unsigned long *, int *)
{
    NOT_BUILT("__next_mem_pfn_range (waits for the boot memory map)");
    *idx = -1;
}

// ---- Zones, page records and the page allocator

struct pglist_data contig_page_data;
struct page *mem_map;
unsigned long max_mapnr;
int movable_zone;

void free_area_init_nodes(unsigned long *)
{
    NOT_BUILT("free_area_init_nodes (waits for the page allocator)");
}

void reset_all_zones_managed_pages(void)
{
    NOT_BUILT("reset_all_zones_managed_pages (waits for the page allocator)");
}

void free_highmem_page(struct page *)
{
    NOT_BUILT("free_highmem_page (waits for the page allocator)");
}

unsigned long free_all_bootmem(void)
{
    NOT_BUILT("free_all_bootmem (waits for the page allocator)");
    return 0;
}

void mem_init_print_info(const char *)
{
    NOT_BUILT("mem_init_print_info (waits for the page allocator)");
}

unsigned long free_reserved_area(void *, void *, int, const char *)
{
    NOT_BUILT("free_reserved_area (waits for the page allocator)");
    return 0;
}

unsigned long __get_free_pages(gfp_t, unsigned int)
{
    NOT_BUILT("__get_free_pages (waits for the page allocator)");
    return 0;
}

void free_pages(unsigned long, unsigned int)
{
    NOT_BUILT("free_pages (waits for the page allocator)");
}

void __wake_up(wait_queue_head_t *, unsigned int, int, void *)
{
    NOT_BUILT("__wake_up (waits for the wait queues)");
}

// ---- Per-CPU areas

unsigned long __per_cpu_offset[NR_CPUS];

// ---- Slab-side helpers

long probe_kernel_read(void *, const void *, size_t)
{
    NOT_BUILT("probe_kernel_read (waits for the copy helpers)");
    return -EFAULT;
}

} // extern "C"
