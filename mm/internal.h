// What the page allocator's files share among themselves and with their
// tests: the steps of the buddy allocator, the per-CPU lists and the
// start-up that no other subsystem calls directly.
#pragma once

#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/notifier.h>
#include <tovix/pageblock-flags.h>
#include <tovix/sched.h>
#include <tovix/vmstat.h>

// Task flags the allocator reads (the process code owns the word).
constexpr unsigned int TSK_EXITING = 0x4;
constexpr unsigned int TSK_DUMPCORE = 0x200;
constexpr unsigned int TSK_MEMALLOC = 0x800;
constexpr unsigned int TSK_MEMALLOC_NOIO = 0x80000;
constexpr unsigned int TSK_KTHREAD = 0x200000;
static_assert(TSK_MEMALLOC_NOIO == PF_MEMALLOC_NOIO);

#ifdef TOVIX_HOST
// The host test program plays one task, which the tests may change.
extern "C" task_struct *get_current(void);
#define current get_current()
#endif

// Levels of the "mminit_loglevel" checks.
enum {
    MMINIT_WARNING = 0,
    MMINIT_VERIFY = 1,
    MMINIT_TRACE = 2,
};

DECLARE_PER_CPU(struct per_cpu_pageset, boot_pageset);

// ---- Page-block flags.  The bitmap is an array of 32-bit words whatever
// the width of `unsigned long`; a block's four bits sit at the top of its
// nibble of the word, the first block of a word in the top nibble.
struct block_bits {
    u32 *word;
    unsigned int shift; // of the bit end_bitidx
};

static inline block_bits pageblock_bits_of(struct zone *zone, unsigned long pfn, unsigned long end_bitidx)
{
    unsigned long start = pfn - (zone->zone_start_pfn & ~(pageblock_nr_pages - 1));
    unsigned long bitidx = (start >> pageblock_order) * NR_PAGEBLOCK_BITS;
    u32 *bitmap = reinterpret_cast<u32 *>(zone->pageblock_flags);
    return {bitmap + bitidx / 32, (unsigned int)(31 - bitidx % 32 - end_bitidx)};
}

// get_pageblock_migratetype for a page whose zone and frame number the
// caller already has.
static inline int zone_pfn_migratetype(struct zone *zone, unsigned long pfn)
{
    block_bits b = pageblock_bits_of(zone, pfn, PB_migrate_end);
    u32 word = __atomic_load_n(b.word, __ATOMIC_RELAXED);
    return (int)((word >> b.shift) & MIGRATETYPE_MASK);
}

extern "C" {

// ---- Buddy lists (zone lock held, interrupts disabled)
struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype);
void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype);
// Takes the zone lock itself (interrupts already disabled).
void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order,
                   int migratetype);
void __free_pages_ok(struct page *page, unsigned int order);
bool free_pages_prepare(struct page *page, unsigned int order);
int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype);
int move_freepages_block(struct zone *zone, struct page *page, int migratetype);
int destroy_compound_page(struct page *page, unsigned long order);
bool is_free_buddy_page(struct page *page);
bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages);
bool is_pageblock_removable_nolock(struct page *page);
void bad_page(struct page *page, const char *reason, unsigned long bad_flags);

// ---- Per-CPU lists
void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp);
void pageset_init(struct per_cpu_pageset *p);
int zone_batchsize(struct zone *zone);
void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p);
int page_alloc_cpu_notify(struct notifier_block *self, unsigned long action, void *hcpu);

// ---- Watermarks and reserves
void setup_per_zone_lowmem_reserve(void);
void calculate_totalreserve_pages(void);
// The sysctl writes without their text parsing: 0 or -EINVAL.
int percpu_pagelist_fraction_update(int fraction);
void min_free_kbytes_update(int kbytes);
void lowmem_reserve_ratio_update(const int *ratio);

// ---- Allocation
struct page *get_page_from_freelist(gfp_t gfp_mask, nodemask_t *nodemask, unsigned int order,
                                    struct zonelist *zonelist, int high_zoneidx, int alloc_flags,
                                    struct zone *preferred_zone, int classzone_idx, int migratetype);
// Why the last slow path gave up (for the tests): one of the steps below.
enum slowpath_exit {
    SLOWPATH_NONE,
    SLOWPATH_ORDER,       // order above the largest block
    SLOWPATH_NOWAIT,      // no sleeping allowed
    SLOWPATH_RECURSION,   // already reclaiming, or chosen by the OOM killer
    SLOWPATH_COMPACTION,  // compaction deferred or contended
    SLOWPATH_OOM,         // the OOM step
    SLOWPATH_NO_RETRY,    // the retry rule said no
};
extern enum slowpath_exit last_slowpath_exit;
// How many times the slow path went round (restart or rebalance).
extern unsigned long slowpath_rounds;

// ---- Zone lists
void build_zonelists(pg_data_t *pgdat);
void __build_all_zonelists(void *data);
unsigned long nr_free_zone_pages(int offset);

// ---- Start-up (mm_init.cpp)
extern unsigned long nr_kernel_pages;
extern unsigned long nr_all_pages;
extern unsigned long highest_memmap_pfn;
extern unsigned long dma_reserve;
extern bool reset_managed_pages_done;
extern unsigned long required_kernelcore;
extern unsigned long required_movablecore;
extern unsigned long zone_movable_pfn[MAX_NUMNODES];
extern unsigned long arch_zone_lowest_possible_pfn[MAX_NR_ZONES];
extern unsigned long arch_zone_highest_possible_pfn[MAX_NR_ZONES];
extern int vm_committed_as_batch;
// Releases the whole low frames of [start, end) (byte addresses) in the
// largest aligned blocks; returns the frames released.
unsigned long __free_memory_core(phys_addr_t start, phys_addr_t end);
int zone_wait_table_init(struct zone *zone, unsigned long zone_size_pages);
void alloc_node_mem_map(pg_data_t *pgdat);
int mm_compute_batch_init(void);
// Clears every boundary and option that free_area_init_nodes reads, so a
// test can lay out a node twice.
void mminit_reset_state(void);
int cmdline_parse_kernelcore(char *p);
int cmdline_parse_movablecore(char *p);
// Where the image's sections lie, for the summary line (the linker's
// marks in the kernel; a test's numbers on the host).
struct image_layout {
    unsigned long stext, etext, sinittext, einittext, init_begin, init_end;
    unsigned long sdata, edata, start_rodata, end_rodata, bss_start, bss_stop;
};
void mem_image_layout(struct image_layout *l);

// ---- Statistics (vmstat.cpp)
struct contig_page_info {
    unsigned long free_pages;
    unsigned long free_blocks_total;
    unsigned long free_blocks_suitable;
};
void fill_contig_page_info(struct zone *zone, unsigned int suitable_order, struct contig_page_info *info);
int __fragmentation_index(unsigned int order, struct contig_page_info *info);
int fragmentation_index(struct zone *zone, unsigned int order);
int unusable_free_index(unsigned int order, struct contig_page_info *info);

// ---- The periodic fold (vmstat_work.cpp)
extern int sysctl_stat_interval; // ticks between folds
int vmstat_cpuup_callback(struct notifier_block *nfb, unsigned long action, void *hcpu);
int setup_vmstat(void);

} // extern "C"

// The migrate type recorded in a free page (buddy or per-CPU list).
static inline int get_freepage_migratetype(struct page *page) { return (int)page->index; }
static inline void set_freepage_migratetype(struct page *page, int migratetype)
{
    page->index = (pgoff_t)migratetype;
}

// Buddy block heads record their order in `private`.
static inline unsigned int page_order(struct page *page) { return (unsigned int)page_private(page); }

static inline unsigned long pageblock_start_pfn(unsigned long pfn) { return pfn & ~(pageblock_nr_pages - 1); }
