// The frames no hibernation image may hold (firmware areas, holes in the
// memory map), registered at boot.  Kept sorted by the callers, which
// walk the memory map in increasing order; a region that continues the
// last one widens it.

#include "power.h"

#include <tovix/bootmem.h>
#include <tovix/cache.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

extern "C" {

struct list_head nosave_regions = LIST_HEAD_INIT(nosave_regions);

void __register_nosave_region(unsigned long start_pfn, unsigned long end_pfn, int use_kmalloc)
{
    if (start_pfn >= end_pfn)
        return;
    struct nosave_region *region = nullptr;
    if (!list_empty(&nosave_regions)) {
        region = list_entry(nosave_regions.prev, struct nosave_region, list);
        if (region->end_pfn == start_pfn) {
            region->end_pfn = end_pfn;
            goto report;
        }
    }
    if (use_kmalloc)
        region = (struct nosave_region *)kmalloc(sizeof(*region), GFP_KERNEL_CTX);
    else
        region = (struct nosave_region *)__alloc_bootmem_nopanic(sizeof(*region), SMP_CACHE_BYTES, 0);
    if (!region) {
        // Without the record these frames would be saved and written back
        // over whatever the firmware keeps there.
        printk(KERN_ERR "PM: No memory for nosave region [mem %#010llx-%#010llx]\n",
               (unsigned long long)start_pfn << PAGE_SHIFT, ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
        return;
    }
    region->start_pfn = start_pfn;
    region->end_pfn = end_pfn;
    list_add_tail(&region->list, &nosave_regions);
report:
    printk(KERN_INFO "PM: Registered nosave memory: [mem %#010llx-%#010llx]\n",
           (unsigned long long)start_pfn << PAGE_SHIFT, ((unsigned long long)end_pfn << PAGE_SHIFT) - 1);
}

} // extern "C"
