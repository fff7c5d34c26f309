// Stand-ins for what the x86 memory set-up calls in the other memory
// streams before their work is merged: the zones and the page allocator,
// the per-CPU areas, the slab-side copy helpers.  Each function reports itself and
// gives the failure answer of its interface.  The variables are the
// owners' with their values before start-up sets them (every frame count
// 0, no page records, every CPU at the linked per-CPU copy).  Each entry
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

// ---- Zones, page records and the page allocator

struct pglist_data contig_page_data;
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

// ---- Slab-side helpers


} // extern "C"
