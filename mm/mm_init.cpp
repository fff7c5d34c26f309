// Start-up of the page allocator: zone boundaries (with the optional
// Movable zone), the node's page records and each zone's counts, wait
// table, page-block bitmap and empty free lists; then the hand-over of the
// boot allocator's free memory, the "Memory:" summary, and the sizing rule
// of the large boot-time hash tables.
//
// Everything but the hash rule runs once, on the boot CPU, before any
// other CPU or the scheduler: no locking.  Memory comes from the boot
// allocator until the hand-over, which is the last thing that reads the
// boot memory map.
#include <tovix/bootmem.h>
#include <tovix/bug.h>
#include <tovix/cache.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/kstrtox.h>
#include <tovix/math64.h>
#include <tovix/memblock.h>
#include <tovix/panic.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/stdarg.h>
#include <tovix/string.h>
#include <tovix/vmalloc.h>
#include <tovix/vsprintf.h>
#include <tovix/wait.h>

#include "internal.h"

extern "C" {

struct page *mem_map;
unsigned long max_mapnr;
int movable_zone;
int hashdist;

unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
unsigned long zone_movable_pfn[MAX_NUMNODES];
unsigned long required_kernelcore;
unsigned long required_movablecore;
unsigned long dma_reserve;
unsigned long nr_kernel_pages;
unsigned long nr_all_pages;
unsigned long highest_memmap_pfn;
bool reset_managed_pages_done;
int vm_committed_as_batch = 32;

} // extern "C"

namespace {

// The lowest address the page records and bitmaps are placed at when
// there is room: above the DMA zone, which has little to spare.
constexpr phys_addr_t BOOTMEM_LOW_LIMIT = (phys_addr_t)MAX_DMA_PFN << PAGE_SHIFT;

#ifdef TOVIX_HOST
} // namespace
// The host test program's boot memory map describes frames that do not
// exist: its boot allocations come from the host heap.
extern "C" void *host_boot_alloc(phys_addr_t size);
namespace {
#endif

// Zeroed boot memory, null when there is none.
void *boot_alloc_node(phys_addr_t size, int nid)
{
#ifdef TOVIX_HOST
    (void)nid;
    return host_boot_alloc(size);
#else
    return memblock_virt_alloc_try_nid_nopanic(size, L1_CACHE_BYTES, BOOTMEM_LOW_LIMIT, MEMBLOCK_ALLOC_ACCESSIBLE,
                                               nid);
#endif
}

__printf(3, 4) void mminit_dprintk(int level, const char *prefix, const char *fmt, ...)
{
    if (level >= mminit_loglevel)
        return;
    char buf[160];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof(buf), fmt, args);
    va_end(args);
    printk("%smminit::%s %s", level <= MMINIT_VERIFY ? KERN_WARNING : KERN_DEBUG, prefix, buf);
}

// The layout of the flags word: 24 flag bits, the zone in bits 30-31, no
// section, node or last-CPU fields.
void mminit_verify_pageflags_layout(void)
{
    const int shift = 32;
    const int width = shift - ZONES_WIDTH;
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_widths", "Section %d Node %d Zone %d Lastcpupid %d Flags %d\n",
                   0, 0, ZONES_WIDTH, 0, __NR_PAGEFLAGS);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_shifts", "Section %d Node %d Zone %d Lastcpupid %d\n", 0, 0,
                   ZONES_WIDTH, 0);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_pgshifts", "Section %lu Node %lu Zone %lu Lastcpupid %lu\n", 0UL,
                   0UL, (unsigned long)ZONES_PGSHIFT, 0UL);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_nodezoneid", "Node/Zone ID: %lu -> %lu\n",
                   (unsigned long)(ZONES_PGSHIFT + ZONES_WIDTH), (unsigned long)ZONES_PGSHIFT);
    mminit_dprintk(MMINIT_TRACE, "pageflags_layout_usage",
                   "location: %d -> %d layout %d -> %d unused %d -> %d page-flags\n", shift, width, width,
                   __NR_PAGEFLAGS, __NR_PAGEFLAGS, 0);
}

unsigned long find_min_pfn_for_node(int nid)
{
    unsigned long min_pfn = ~0UL;
    unsigned long start_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, nullptr, nullptr) if (start_pfn < min_pfn) min_pfn = start_pfn;
    if (min_pfn == ~0UL) {
        printk(KERN_WARNING "Could not find start_pfn for node %d\n", nid);
        return 0;
    }
    return min_pfn;
}

unsigned long early_calculate_totalpages(void)
{
    unsigned long totalpages = 0;
    unsigned long start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid) totalpages += end_pfn - start_pfn;
    return totalpages;
}

// The highest populated zone gives up its upper part to Movable.
void find_usable_zone_for_movable(void)
{
    int zone_index;
    for (zone_index = MAX_NR_ZONES - 1; zone_index >= 0; zone_index--) {
        if (zone_index == ZONE_MOVABLE)
            continue;
        if (arch_zone_highest_possible_pfn[zone_index] > arch_zone_lowest_possible_pfn[zone_index])
            break;
    }
    movable_zone = zone_index;
}

// Where the Movable zone starts: everything above the first
// "kernelcore" pages of memory counted from the start of the zone it is
// carved from, or the last "movablecore" pages.
void find_zone_movable_pfns_for_nodes(void)
{
    unsigned long totalpages = early_calculate_totalpages();
    int usable_nodes = totalpages ? 1 : 0;

    find_usable_zone_for_movable();
    if (required_movablecore) {
        required_movablecore = ALIGN(required_movablecore, (unsigned long)MAX_ORDER_NR_PAGES);
        unsigned long corepages = totalpages - required_movablecore; // may wrap: then no kernel memory limit
        if (corepages > required_kernelcore)
            required_kernelcore = corepages;
    }
    if (!required_kernelcore || movable_zone < 0 || !usable_nodes)
        return;

    unsigned long usable_startpfn = arch_zone_lowest_possible_pfn[movable_zone];
restart:
    unsigned long kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
    int nid;
    for_each_online_node(nid)
    {
        if (required_kernelcore < kernelcore_node)
            kernelcore_node = required_kernelcore / (unsigned long)usable_nodes;
        unsigned long kernelcore_remaining = kernelcore_node;
        unsigned long start_pfn, end_pfn;
        int i;
        for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr)
        {
            if (start_pfn < zone_movable_pfn[nid])
                start_pfn = zone_movable_pfn[nid];
            if (start_pfn >= end_pfn)
                continue;
            // The part below the carved zone is kernel memory anyway.
            if (start_pfn < usable_startpfn) {
                unsigned long kernel_pages = (end_pfn < usable_startpfn ? end_pfn : usable_startpfn) - start_pfn;
                kernelcore_remaining -= kernel_pages < kernelcore_remaining ? kernel_pages : kernelcore_remaining;
                required_kernelcore -= kernel_pages < required_kernelcore ? kernel_pages : required_kernelcore;
                if (end_pfn <= usable_startpfn) {
                    zone_movable_pfn[nid] = end_pfn;
                    continue;
                }
                start_pfn = usable_startpfn;
            }
            unsigned long size_pages = end_pfn - start_pfn;
            if (size_pages > kernelcore_remaining)
                size_pages = kernelcore_remaining;
            zone_movable_pfn[nid] = start_pfn + size_pages;
            required_kernelcore -= size_pages < required_kernelcore ? size_pages : required_kernelcore;
            kernelcore_remaining -= size_pages;
            if (!kernelcore_remaining)
                break;
        }
    }
    usable_nodes--;
    if (usable_nodes && required_kernelcore > (unsigned long)usable_nodes)
        goto restart;

    for (nid = 0; nid < MAX_NUMNODES; nid++)
        zone_movable_pfn[nid] = ALIGN(zone_movable_pfn[nid], (unsigned long)MAX_ORDER_NR_PAGES);
}

void adjust_zone_range_for_zone_movable(int nid, unsigned long zone_type, unsigned long node_end_pfn,
                                        unsigned long *zone_start_pfn, unsigned long *zone_end_pfn)
{
    if (!zone_movable_pfn[nid])
        return;
    if (zone_type == ZONE_MOVABLE) {
        *zone_start_pfn = zone_movable_pfn[nid];
        unsigned long high = arch_zone_highest_possible_pfn[movable_zone];
        *zone_end_pfn = node_end_pfn < high ? node_end_pfn : high;
    } else if (*zone_start_pfn < zone_movable_pfn[nid] && *zone_end_pfn > zone_movable_pfn[nid]) {
        *zone_end_pfn = zone_movable_pfn[nid];
    } else if (*zone_start_pfn >= zone_movable_pfn[nid]) {
        *zone_start_pfn = *zone_end_pfn;
    }
}

unsigned long zone_spanned_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                         unsigned long node_end_pfn)
{
    unsigned long zone_start_pfn = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_end_pfn = arch_zone_highest_possible_pfn[zone_type];
    adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
    if (zone_end_pfn < node_start_pfn || zone_start_pfn > node_end_pfn)
        return 0;
    if (zone_end_pfn > node_end_pfn)
        zone_end_pfn = node_end_pfn;
    if (zone_start_pfn < node_start_pfn)
        zone_start_pfn = node_start_pfn;
    return zone_end_pfn > zone_start_pfn ? zone_end_pfn - zone_start_pfn : 0;
}

inline unsigned long clamp_pfn(unsigned long v, unsigned long lo, unsigned long hi)
{
    return v < lo ? lo : (v > hi ? hi : v);
}

unsigned long absent_pages_in_range(int nid, unsigned long range_start_pfn, unsigned long range_end_pfn)
{
    if (range_end_pfn <= range_start_pfn)
        return 0;
    unsigned long nr_absent = range_end_pfn - range_start_pfn;
    unsigned long start_pfn, end_pfn;
    int i;
    for_each_mem_pfn_range(i, nid, &start_pfn, &end_pfn, nullptr)
    {
        start_pfn = clamp_pfn(start_pfn, range_start_pfn, range_end_pfn);
        end_pfn = clamp_pfn(end_pfn, range_start_pfn, range_end_pfn);
        nr_absent -= end_pfn - start_pfn;
    }
    return nr_absent;
}

unsigned long zone_absent_pages_in_node(int nid, unsigned long zone_type, unsigned long node_start_pfn,
                                        unsigned long node_end_pfn)
{
    unsigned long zone_low = arch_zone_lowest_possible_pfn[zone_type];
    unsigned long zone_high = arch_zone_highest_possible_pfn[zone_type];
    unsigned long zone_start_pfn = clamp_pfn(node_start_pfn, zone_low, zone_high);
    unsigned long zone_end_pfn = clamp_pfn(node_end_pfn, zone_low, zone_high);
    adjust_zone_range_for_zone_movable(nid, zone_type, node_end_pfn, &zone_start_pfn, &zone_end_pfn);
    if (zone_type == ZONE_MOVABLE) {
        zone_start_pfn = clamp_pfn(zone_start_pfn, node_start_pfn, node_end_pfn);
        zone_end_pfn = clamp_pfn(zone_end_pfn, node_start_pfn, node_end_pfn);
    }
    return absent_pages_in_range(nid, zone_start_pfn, zone_end_pfn);
}

void calculate_node_totalpages(pg_data_t *pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn)
{
    unsigned long totalpages = 0, realtotalpages = 0;
    for (unsigned long i = 0; i < MAX_NR_ZONES; i++) {
        unsigned long spanned = zone_spanned_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn);
        totalpages += spanned;
        realtotalpages += spanned - zone_absent_pages_in_node(pgdat->node_id, i, node_start_pfn, node_end_pfn);
    }
    pgdat->node_spanned_pages = totalpages;
    pgdat->node_present_pages = realtotalpages;
    printk(KERN_DEBUG "On node %d totalpages: %lu\n", pgdat->node_id, realtotalpages);
}

void setup_usemap(pg_data_t *pgdat, struct zone *zone, unsigned long zone_start_pfn, unsigned long zonesize)
{
    unsigned long blocks = ALIGN((zone_start_pfn & (pageblock_nr_pages - 1)) + zonesize, pageblock_nr_pages) >>
                           pageblock_order;
    unsigned long bytes = DIV_ROUND_UP(blocks * NR_PAGEBLOCK_BITS, 32) * 4;
    zone->pageblock_flags = nullptr;
    if (!bytes)
        return;
    zone->pageblock_flags = (unsigned long *)boot_alloc_node(bytes, pgdat->node_id);
    if (!zone->pageblock_flags)
        panic("Failed to allocate the page-block flags of the %s zone\n", zone->name);
}

void zone_init_free_lists(struct zone *zone)
{
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        for (int t = 0; t < MIGRATE_TYPES; t++)
            INIT_LIST_HEAD(&zone->free_area[order].free_list[t]);
        zone->free_area[order].nr_free = 0;
    }
}

void free_area_init_core(pg_data_t *pgdat, unsigned long node_start_pfn, unsigned long node_end_pfn)
{
    int nid = pgdat->node_id;
    unsigned long zone_start_pfn = pgdat->node_start_pfn;

    init_waitqueue_head(&pgdat->kswapd_wait);
    init_waitqueue_head(&pgdat->pfmemalloc_wait);
    // The memory controller is disabled: no page-cgroup state.

    for (int j = 0; j < MAX_NR_ZONES; j++) {
        struct zone *zone = pgdat->node_zones + j;
        unsigned long size = zone_spanned_pages_in_node(nid, (unsigned long)j, node_start_pfn, node_end_pfn);
        unsigned long realsize = size - zone_absent_pages_in_node(nid, (unsigned long)j, node_start_pfn, node_end_pfn);
        unsigned long freesize = realsize;
        // The records of the zone's frames cost pages of their own.
        unsigned long memmap_pages = PAGE_ALIGN(size * sizeof(struct page)) >> PAGE_SHIFT;
        if (freesize >= memmap_pages) {
            freesize -= memmap_pages;
            if (memmap_pages)
                printk(KERN_DEBUG "  %s zone: %lu pages used for memmap\n", zone_names[j], memmap_pages);
        } else {
            printk(KERN_WARNING "  %s zone: %lu pages exceeds freesize %lu\n", zone_names[j], memmap_pages,
                   freesize);
        }
        if (j == ZONE_DMA && freesize > dma_reserve) {
            freesize -= dma_reserve;
            printk(KERN_DEBUG "  %s zone: %lu pages reserved\n", zone_names[ZONE_DMA], dma_reserve);
        }
        if (!is_highmem_idx((enum zone_type)j))
            nr_kernel_pages += freesize;
        else if (nr_kernel_pages > memmap_pages * 2) // high records live in low memory
            nr_kernel_pages -= memmap_pages;
        nr_all_pages += freesize;

        zone->spanned_pages = size;
        zone->present_pages = realsize;
        // Provisional: the hand-over counts what it really releases.
        zone->managed_pages = is_highmem_idx((enum zone_type)j) ? realsize : freesize;
        zone->name = zone_names[j];
        spin_lock_init(&zone->lock);
        spin_lock_init(&zone->lru_lock);
        zone->zone_pgdat = pgdat;
        zone->pageset = &boot_pageset;
        if (realsize)
            printk(KERN_DEBUG "  %s zone: %lu pages, LIFO batch:%u\n", zone->name, realsize,
                   (unsigned int)zone_batchsize(zone));
        mod_zone_page_state(zone, NR_ALLOC_BATCH, (long)zone->managed_pages);
        lruvec_init(&zone->lruvec);
        zone->lruvec.zone = zone;
        if (!size)
            continue;

        setup_usemap(pgdat, zone, zone_start_pfn, size);
        if (init_currently_empty_zone(zone, zone_start_pfn, size, MEMMAP_EARLY))
            panic("Failed to allocate the wait table of the %s zone\n", zone->name);
        memmap_init_zone(size, nid, (unsigned long)j, zone_start_pfn, MEMMAP_EARLY);
        zone_start_pfn += size;
    }
}

inline unsigned long wait_table_hash_nr_entries(unsigned long pages)
{
    unsigned long size = 1;
    pages /= 256; // pages per wait queue
    while (size < pages)
        size <<= 1;
    if (size > 4096)
        size = 4096;
    return size < 4 ? 4 : size;
}

// ---- The hand-over

void __free_pages_memory(unsigned long start, unsigned long end)
{
    while (start < end) {
        unsigned int order = start ? __ffs(start) : MAX_ORDER - 1;
        if (order > MAX_ORDER - 1)
            order = MAX_ORDER - 1;
        while (start + (1UL << order) > end)
            order--;
        __free_pages_bootmem(pfn_to_page(start), order);
        start += 1UL << order;
    }
}

unsigned long free_low_memory_core_early(void)
{
    unsigned long count = 0;
    phys_addr_t start, end;
    u64 i;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr) count += __free_memory_core(start, end);

    // The boot allocator's own arrays, when it had to grow them.
    phys_addr_t size = get_allocated_memblock_reserved_regions_info(&start);
    if (size)
        count += __free_memory_core(start, start + size);
    size = get_allocated_memblock_memory_regions_info(&start);
    if (size)
        count += __free_memory_core(start, start + size);
    return count;
}

} // namespace

extern "C" {

// ---- Boot options

int cmdline_parse_kernelcore(char *p)
{
    if (!p)
        return -EINVAL;
    required_kernelcore = (unsigned long)(memparse(p, &p) >> PAGE_SHIFT);
    return 0;
}

int cmdline_parse_movablecore(char *p)
{
    if (!p)
        return -EINVAL;
    required_movablecore = (unsigned long)(memparse(p, &p) >> PAGE_SHIFT);
    return 0;
}

static int set_mminit_loglevel(char *str)
{
    if (str)
        get_option(&str, &mminit_loglevel);
    return 0;
}

} // extern "C"

early_param("kernelcore", cmdline_parse_kernelcore);
early_param("movablecore", cmdline_parse_movablecore);
early_param("mminit_loglevel", set_mminit_loglevel);

extern "C" {

void set_dma_reserve(unsigned long new_dma_reserve) { dma_reserve = new_dma_reserve; }

unsigned long find_min_pfn_with_active_regions(void) { return find_min_pfn_for_node(MAX_NUMNODES); }

void get_pfn_range_for_nid(unsigned int nid, unsigned long *start_pfn, unsigned long *end_pfn)
{
    unsigned long this_start, this_end;
    int i;
    *start_pfn = ~0UL;
    *end_pfn = 0;
    for_each_mem_pfn_range(i, (int)nid, &this_start, &this_end, nullptr)
    {
        if (this_start < *start_pfn)
            *start_pfn = this_start;
        if (this_end > *end_pfn)
            *end_pfn = this_end;
    }
    if (*start_pfn == ~0UL)
        *start_pfn = 0;
}

void mminit_reset_state(void)
{
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    memset(&contig_page_data, 0, sizeof(contig_page_data));
    required_kernelcore = required_movablecore = 0;
    nr_kernel_pages = nr_all_pages = highest_memmap_pfn = 0;
    reset_managed_pages_done = false;
    movable_zone = 0;
    mem_map = nullptr;
    max_mapnr = 0;
    totalram_pages = 0;
    totalhigh_pages = 0;
}

void alloc_node_mem_map(pg_data_t *pgdat)
{
    if (!pgdat->node_spanned_pages)
        return;
    unsigned long end = pgdat->node_start_pfn + pgdat->node_spanned_pages;
    if (!pgdat->node_mem_map) {
        // Whole blocks of the largest order, so that a block's buddy
        // always has a record, even past the ends of the node.
        unsigned long start = pgdat->node_start_pfn & ~((unsigned long)MAX_ORDER_NR_PAGES - 1);
        unsigned long aligned_end = ALIGN(end, (unsigned long)MAX_ORDER_NR_PAGES);
        unsigned long size = (aligned_end - start) * sizeof(struct page);
        struct page *map = (struct page *)boot_alloc_node(size, pgdat->node_id);
        if (!map)
            panic("Failed to allocate %lu bytes of page records\n", size);
        pgdat->node_mem_map = map + (pgdat->node_start_pfn - start);
    }
    if (pgdat == NODE_DATA(0)) {
        mem_map = pgdat->node_mem_map - pgdat->node_start_pfn;
        max_mapnr = end;
    }
}

void free_area_init_node(int nid, unsigned long *, unsigned long node_start_pfn, unsigned long *)
{
    pg_data_t *pgdat = NODE_DATA(nid);
    unsigned long start_pfn, end_pfn;
    pgdat->node_id = nid;
    pgdat->node_start_pfn = node_start_pfn;
    get_pfn_range_for_nid((unsigned int)nid, &start_pfn, &end_pfn);
    calculate_node_totalpages(pgdat, start_pfn, end_pfn);
    alloc_node_mem_map(pgdat);
    printk(KERN_DEBUG "free_area_init_node: node %d, pgdat %08lx, node_mem_map %08lx\n", nid, (unsigned long)pgdat,
           (unsigned long)pgdat->node_mem_map);
    free_area_init_core(pgdat, start_pfn, end_pfn);
}

void free_area_init_nodes(unsigned long *max_zone_pfn)
{
    memset(arch_zone_lowest_possible_pfn, 0, sizeof(arch_zone_lowest_possible_pfn));
    memset(arch_zone_highest_possible_pfn, 0, sizeof(arch_zone_highest_possible_pfn));
    arch_zone_lowest_possible_pfn[0] = find_min_pfn_with_active_regions();
    arch_zone_highest_possible_pfn[0] = max_zone_pfn[0];
    for (int i = 1; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        arch_zone_lowest_possible_pfn[i] = arch_zone_highest_possible_pfn[i - 1];
        arch_zone_highest_possible_pfn[i] = max_zone_pfn[i] > arch_zone_lowest_possible_pfn[i]
                                                ? max_zone_pfn[i]
                                                : arch_zone_lowest_possible_pfn[i];
    }
    memset(zone_movable_pfn, 0, sizeof(zone_movable_pfn));
    find_zone_movable_pfns_for_nodes();

    printk("Zone ranges:\n");
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        if (i == ZONE_MOVABLE)
            continue;
        if (arch_zone_lowest_possible_pfn[i] == arch_zone_highest_possible_pfn[i])
            printk("  %-8s empty\n", zone_names[i]);
        else
            printk("  %-8s [mem %0#10lx-%0#10lx]\n", zone_names[i], arch_zone_lowest_possible_pfn[i] << PAGE_SHIFT,
                   (arch_zone_highest_possible_pfn[i] << PAGE_SHIFT) - 1);
    }
    printk("Movable zone start for each node\n");
    for (int i = 0; i < MAX_NUMNODES; i++)
        if (zone_movable_pfn[i])
            printk("  Node %d: %#010lx\n", i, zone_movable_pfn[i] << PAGE_SHIFT);
    printk("Early memory node ranges\n");
    unsigned long start_pfn, end_pfn;
    int i, nid;
    for_each_mem_pfn_range(i, MAX_NUMNODES, &start_pfn, &end_pfn, &nid)
        printk("  node %3d: [mem %#010lx-%#010lx]\n", nid, start_pfn << PAGE_SHIFT, (end_pfn << PAGE_SHIFT) - 1);

    mminit_verify_pageflags_layout();
    for_each_online_node(nid) free_area_init_node(nid, nullptr, find_min_pfn_for_node(nid), nullptr);
}

int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages)
{
    zone->wait_table_hash_nr_entries = wait_table_hash_nr_entries(zone_size_pages);
    zone->wait_table_bits = __ffs(zone->wait_table_hash_nr_entries);
    size_t alloc_size = zone->wait_table_hash_nr_entries * sizeof(wait_queue_head_t);
    if (!slab_is_available())
        zone->wait_table = (wait_queue_head_t *)boot_alloc_node(alloc_size, zone->zone_pgdat->node_id);
    else
        zone->wait_table = (wait_queue_head_t *)vmalloc(alloc_size);
    if (!zone->wait_table)
        return -ENOMEM;
    for (unsigned long i = 0; i < zone->wait_table_hash_nr_entries; i++)
        init_waitqueue_head(zone->wait_table + i);
    return 0;
}

int init_currently_empty_zone(struct zone *zone, unsigned long zone_start_pfn, unsigned long size,
                              enum memmap_context)
{
    pg_data_t *pgdat = zone->zone_pgdat;
    int ret = zone_wait_table_init(zone, size);
    if (ret)
        return ret;
    pgdat->nr_zones = zone_idx(zone) + 1;
    zone->zone_start_pfn = zone_start_pfn;
    mminit_dprintk(MMINIT_TRACE, "memmap_init", "Initialising map node %d zone %lu pfns %lu -> %lu\n",
                   pgdat->node_id, (unsigned long)zone_idx(zone), zone_start_pfn, zone_start_pfn + size);
    zone_init_free_lists(zone);
    return 0;
}

void memmap_init_zone(unsigned long size, int nid, unsigned long zone, unsigned long start_pfn, enum memmap_context)
{
    (void)nid;
    struct zone *z = &NODE_DATA(nid)->node_zones[zone];
    unsigned long end_pfn = start_pfn + size;
    if (highest_memmap_pfn < end_pfn - 1)
        highest_memmap_pfn = end_pfn - 1;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++) {
        struct page *page = pfn_to_page(pfn);
        set_page_zone(page, (enum zone_type)zone);
        init_page_count(page);
        page_mapcount_reset(page);
        SetPageReserved(page);
        // Every block starts movable; reserve and the other types come
        // with use.
        if (zone_spans_pfn(z, pfn) && !(pfn & (pageblock_nr_pages - 1)))
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
        INIT_LIST_HEAD(&page->lru);
    }
}

void reset_all_zones_managed_pages(void)
{
    if (reset_managed_pages_done)
        return;
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat) for (int i = 0; i < MAX_NR_ZONES; i++) pgdat->node_zones[i].managed_pages = 0;
    reset_managed_pages_done = true;
}

// The managed counts were cleared before the first page was released
// (mem_init clears them before high memory, this clears them if nothing
// did): every page released is counted exactly once.
unsigned long free_all_bootmem(void)
{
    reset_all_zones_managed_pages();
    unsigned long pages = free_low_memory_core_early();
    totalram_pages += pages;
    return pages;
}

unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end)
{
    unsigned long start_pfn = PFN_UP(start);
    unsigned long end_pfn = PFN_DOWN(end);
    if (end_pfn > max_low_pfn)
        end_pfn = max_low_pfn;
    if (start_pfn > end_pfn)
        return 0;
    __free_pages_memory(start_pfn, end_pfn);
    return end_pfn - start_pfn;
}

void __free_pages_bootmem(struct page *page, unsigned int order)
{
    unsigned long nr_pages = 1UL << order;
    for (unsigned long i = 0; i < nr_pages; i++) {
        __ClearPageReserved(page + i);
        set_page_count(page + i, 0);
    }
    page_zone(page)->managed_pages += nr_pages;
    set_page_count(page, 1);
    __free_pages(page, order);
}

void free_bootmem_late(unsigned long addr, unsigned long size)
{
    for (unsigned long cursor = PFN_UP(addr), end = PFN_DOWN(addr + size); cursor < end; cursor++) {
        __free_pages_bootmem(pfn_to_page(cursor), 0);
        totalram_pages++;
    }
}

} // extern "C"

// ---- The summary line

#ifndef TOVIX_HOST
// Sections the linker script may not mark yet read as empty.
extern "C" {
extern char _stext[], _etext[], _sinittext[], _einittext[], _sdata[], _edata[], __bss_start[], __bss_stop[];
extern char __init_begin[];
extern char __init_end[] __attribute__((weak));
extern char __start_rodata[] __attribute__((weak));
extern char __end_rodata[] __attribute__((weak));
}

extern "C" void mem_image_layout(struct image_layout *l)
{
    l->stext = (unsigned long)_stext;
    l->etext = (unsigned long)_etext;
    l->sinittext = (unsigned long)_sinittext;
    l->einittext = (unsigned long)_einittext;
    l->init_begin = (unsigned long)__init_begin;
    l->init_end = __init_end ? (unsigned long)__init_end : (unsigned long)__init_begin;
    l->sdata = (unsigned long)_sdata;
    l->edata = (unsigned long)_edata;
    l->start_rodata = (unsigned long)__start_rodata;
    l->end_rodata = __end_rodata ? (unsigned long)__end_rodata : (unsigned long)__start_rodata;
    l->bss_start = (unsigned long)__bss_start;
    l->bss_stop = (unsigned long)__bss_stop;
}
#endif

extern "C" {

void mem_init_print_info(const char *str)
{
    struct image_layout l;
    mem_image_layout(&l);
    unsigned long physpages = 0;
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat) physpages += pgdat->node_present_pages;

    unsigned long codesize = l.etext - l.stext;
    unsigned long datasize = l.edata - l.sdata;
    unsigned long rosize = l.end_rodata - l.start_rodata;
    unsigned long bss_size = l.bss_stop - l.bss_start;
    unsigned long init_data_size = l.init_end - l.init_begin;
    unsigned long init_code_size = l.einittext - l.sinittext;

    // A section inside another is counted once, on its own.
    auto adj = [](unsigned long start, unsigned long end, unsigned long &size, unsigned long pos, unsigned long a) {
        if (start <= pos && pos < end && size > a)
            size -= a;
    };
    adj(l.init_begin, l.init_end, init_data_size, l.sinittext, init_code_size);
    adj(l.stext, l.etext, codesize, l.sinittext, init_code_size);
    adj(l.sdata, l.edata, datasize, l.init_begin, init_data_size);
    adj(l.stext, l.etext, codesize, l.start_rodata, rosize);
    adj(l.sdata, l.edata, datasize, l.start_rodata, rosize);

    printk("Memory: %luK/%luK available (%luK kernel code, %luK rwdata, %luK rodata, %luK init, %luK bss, "
           "%luK reserved, %luK highmem%s%s)\n",
           global_page_state(NR_FREE_PAGES) << (PAGE_SHIFT - 10), physpages << (PAGE_SHIFT - 10), codesize >> 10,
           datasize >> 10, rosize >> 10, (init_data_size + init_code_size) >> 10, bss_size >> 10,
           (physpages - totalram_pages) << (PAGE_SHIFT - 10), totalhigh_pages << (PAGE_SHIFT - 10),
           str ? ", " : "", str ? str : "");
}

// ---- Large hash tables

void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries, int scale,
                              int flags, unsigned int *hash_shift, unsigned int *hash_mask, unsigned long low_limit,
                              unsigned long high_limit)
{
    unsigned long long max = high_limit;
    if (!numentries) {
        // One bucket per 2^scale bytes of low memory.
        numentries = ALIGN(nr_kernel_pages, (1UL << 20) / PAGE_SIZE);
        if (scale > PAGE_SHIFT)
            numentries >>= (scale - PAGE_SHIFT);
        else
            numentries <<= (PAGE_SHIFT - scale);
        if (flags & SYSHASH_MIN_SHIFT) {
            if (!(numentries >> *hash_shift))
                numentries = 1UL << *hash_shift;
        } else if (numentries * bucketsize < PAGE_SIZE) {
            numentries = PAGE_SIZE / bucketsize;
        }
    }
    unsigned long pow = 1;
    while (pow < numentries)
        pow <<= 1;
    numentries = pow;

    if (max == 0) {
        // At most a sixteenth of memory in buckets.
        max = ((unsigned long long)nr_all_pages << PAGE_SHIFT) >> 4;
        do_div(max, (u32)bucketsize);
    }
    if (max > 0x80000000ULL)
        max = 0x80000000ULL;
    if (numentries < low_limit)
        numentries = low_limit;
    if (numentries > max)
        numentries = (unsigned long)max;

    unsigned int log2qty = 0;
    while ((2UL << log2qty) <= numentries)
        log2qty++;

    void *table = nullptr;
    unsigned long size;
    do {
        size = bucketsize << log2qty;
        if (flags & SYSHASH_BOOTMEM) {
            table = boot_alloc_node(size, NUMA_NO_NODE);
        } else {
            unsigned int order = 0;
            while (((unsigned long)PAGE_SIZE << order) < size)
                order++;
            if (order < MAX_ORDER)
                table = alloc_pages_exact(size, GFP_ATOMIC_CTX);
        }
    } while (!table && size > PAGE_SIZE && --log2qty);

    if (!table)
        panic("Failed to allocate %s hash table\n", tablename);

    int size_log2 = 0;
    while ((2UL << size_log2) <= size)
        size_log2++;
    printk(KERN_INFO "%s hash table entries: %ld (order: %d, %lu bytes)\n", tablename, 1L << log2qty,
           size_log2 - PAGE_SHIFT, size);
    if (hash_shift)
        *hash_shift = log2qty;
    if (hash_mask)
        *hash_mask = (1U << log2qty) - 1;
    return table;
}

int mm_compute_batch_init(void)
{
    unsigned long nr = num_present_cpus();
    if (!nr)
        nr = 1;
    unsigned long memsized_batch = (totalram_pages / nr) / 256;
    if (memsized_batch > 0x7fffffff)
        memsized_batch = 0x7fffffff;
    long batch = (long)memsized_batch;
    long floor = 2 * (long)nr > 32 ? 2 * (long)nr : 32;
    vm_committed_as_batch = (int)(batch > floor ? batch : floor);
    return 0;
}

} // extern "C"
