// Memory nodes and zones: how physical memory is divided for the page
// allocator.
//
// There is one node, `contig_page_data`, with four zones by physical
// address: DMA (frames below 16 MiB), Normal (the rest of the directly
// mapped low memory, up to `max_low_pfn`), HighMem (up to `max_pfn`) and
// Movable (empty unless "kernelcore" or "movablecore" carve it out of the
// highest populated zone).  Each zone keeps its free memory as buddy
// blocks of 2^order pages, order 0 to MAX_ORDER - 1, one list per migrate
// type, under `lock`; every CPU keeps a short list of single pages per
// zone in front of them.  An allocation walks the node's zone list from
// the highest zone it may use downwards.
//
// `lock` and `lru_lock` are innermost locks, always taken with interrupts
// disabled.
#pragma once

#include <tovix/atomic.h>
#include <tovix/cache.h>
#include <tovix/list.h>
#include <tovix/nodemask.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>
#include <tovix/wait.h>

// Buddy orders 0 to MAX_ORDER - 1: blocks of 1 to 1024 pages.
#define MAX_ORDER 11
#define MAX_ORDER_NR_PAGES (1 << (MAX_ORDER - 1))

enum zone_type : int {
    ZONE_DMA = 0,     // below 16 MiB (frame 4096)
    ZONE_NORMAL = 1,  // the rest of low memory
    ZONE_HIGHMEM = 2, // memory without a permanent kernel mapping
    ZONE_MOVABLE = 3, // carved out for movable allocations only
    __MAX_NR_ZONES = 4,
};
#define MAX_NR_ZONES 4
// The frame where the DMA zone ends.
#define MAX_DMA_PFN 4096

// Mobility classes of page blocks.  The first MIGRATE_PCPTYPES have
// per-CPU lists.
enum {
    MIGRATE_UNMOVABLE = 0,
    MIGRATE_RECLAIMABLE = 1,
    MIGRATE_MOVABLE = 2,
    MIGRATE_PCPTYPES = 3,
    MIGRATE_RESERVE = MIGRATE_PCPTYPES,
    MIGRATE_ISOLATE = 4,
    MIGRATE_TYPES = 5,
};

enum zone_watermarks {
    WMARK_MIN = 0,
    WMARK_LOW = 1,
    WMARK_HIGH = 2,
    NR_WMARK = 3,
};

// Internal allocation flags: what the page allocator passes between its
// own steps and to the watermark test.  The low two bits index `watermark`.
#define ALLOCF_WMARK_MIN WMARK_MIN
#define ALLOCF_WMARK_LOW WMARK_LOW
#define ALLOCF_WMARK_HIGH WMARK_HIGH
#define ALLOCF_NO_WATERMARKS 0x04
#define ALLOCF_WMARK_MASK (ALLOCF_NO_WATERMARKS - 1)
#define ALLOCF_HARDER 0x10
#define ALLOCF_HIGH 0x20 // the same bit as GFP_HIGH_PRIO
#define ALLOCF_CPUSET 0x40
#define ALLOCF_FAIR 0x100

// Counters kept per zone and globally (vmstat.h reads and changes them).
enum zone_stat_item {
    NR_FREE_PAGES = 0,
    NR_ALLOC_BATCH = 1,
    NR_LRU_BASE = 2,
    NR_INACTIVE_ANON = NR_LRU_BASE,
    NR_ACTIVE_ANON = 3,
    NR_INACTIVE_FILE = 4,
    NR_ACTIVE_FILE = 5,
    NR_UNEVICTABLE = 6,
    NR_MLOCK = 7,
    NR_ANON_PAGES = 8,
    NR_FILE_MAPPED = 9,
    NR_FILE_PAGES = 10,
    NR_FILE_DIRTY = 11,
    NR_WRITEBACK = 12,
    NR_SLAB_RECLAIMABLE = 13,
    NR_SLAB_UNRECLAIMABLE = 14,
    NR_PAGETABLE = 15,
    NR_KERNEL_STACK = 16, // stacks, not pages
    NR_UNSTABLE_NFS = 17,
    NR_BOUNCE = 18,
    NR_VMSCAN_WRITE = 19,
    NR_VMSCAN_IMMEDIATE = 20,
    NR_WRITEBACK_TEMP = 21,
    NR_ISOLATED_ANON = 22,
    NR_ISOLATED_FILE = 23,
    NR_SHMEM = 24,
    NR_DIRTIED = 25,
    NR_WRITTEN = 26,
    WORKINGSET_REFAULT = 27,
    WORKINGSET_ACTIVATE = 28,
    WORKINGSET_NODERECLAIM = 29,
    NR_ANON_TRANSPARENT_HUGEPAGES = 30,
    NR_FREE_CMA_PAGES = 31,
    NR_VM_ZONE_STAT_ITEMS = 32,
};

// The LRU lists of a zone.
enum lru_list {
    LRU_INACTIVE_ANON = 0,
    LRU_ACTIVE_ANON = 1,
    LRU_INACTIVE_FILE = 2,
    LRU_ACTIVE_FILE = 3,
    LRU_UNEVICTABLE = 4,
    NR_LRU_LISTS = 5,
};

// Bits of zone.flags.
enum zone_flags {
    ZONE_RECLAIM_LOCKED = 0,
    ZONE_OOM_LOCKED = 1,
    ZONE_CONGESTED = 2,
    ZONE_TAIL_LRU_DIRTY = 3,
    ZONE_WRITEBACK = 4,
};

struct page;
struct page_cgroup;
struct task_struct;
struct zone;
struct pglist_data;

extern "C" {

// Reclaim's running view of how useful each kind of page has been
// (index 0 anonymous, 1 file).
struct zone_reclaim_stat {
    unsigned long recent_rotated[2];
    unsigned long recent_scanned[2];
};

struct lruvec {
    struct list_head lists[NR_LRU_LISTS];
    struct zone_reclaim_stat reclaim_stat;
    struct zone *zone;
};

// Free blocks of one order: heads linked through their page's `lru`.
struct free_area {
    struct list_head free_list[MIGRATE_TYPES];
    unsigned long nr_free; // blocks, all types
};

// One CPU's single pages of one zone.
struct per_cpu_pages {
    int count; // pages on the lists
    int high;  // a free that reaches this returns `batch` pages
    int batch; // pages moved per refill or drain
    struct list_head lists[MIGRATE_PCPTYPES];
};

struct per_cpu_pageset {
    struct per_cpu_pages pcp;
    s8 stat_threshold;
    s8 vm_stat_diff[NR_VM_ZONE_STAT_ITEMS];
};

struct zone {
    unsigned long watermark[NR_WMARK];
    // Below this many free pages the cheap free count may be off by more
    // than the min-to-low gap: the watermark test sums the CPUs' deltas.
    unsigned long percpu_drift_mark;
    // Pages kept back from allocations whose highest usable zone is the index.
    unsigned long lowmem_reserve[MAX_NR_ZONES];
    unsigned long dirty_balance_reserve;
    // Per-CPU pointer (per_cpu_ptr); `boot_pageset` until the real sets exist.
    struct per_cpu_pageset *pageset;
    spinlock_t lock;
    bool compact_blockskip_flush;
    unsigned long compact_cached_free_pfn;
    unsigned long compact_cached_migrate_pfn[2];
    struct free_area free_area[MAX_ORDER];
    // NR_PAGEBLOCK_BITS per page block (pageblock-flags.h).
    unsigned long *pageblock_flags;
    unsigned int compact_considered;
    unsigned int compact_defer_shift;
    int compact_order_failed;

    spinlock_t lru_lock ____cacheline_aligned;
    struct lruvec lruvec;
    atomic_long_t inactive_age;
    unsigned long pages_scanned; // since the last free into this zone
    unsigned long flags;         // zone_flags
    atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
    unsigned int inactive_ratio;

    // Hashed queues for waits on page bits (bit_waitqueue).
    wait_queue_head_t *wait_table ____cacheline_aligned;
    unsigned long wait_table_hash_nr_entries;
    unsigned long wait_table_bits;
    struct pglist_data *zone_pgdat;
    unsigned long zone_start_pfn;
    unsigned long spanned_pages; // holes included
    unsigned long present_pages; // 0: not populated, skipped everywhere
    unsigned long managed_pages; // handed to the page allocator
    int nr_migrate_reserve_block;
    const char *name;
};

struct zoneref {
    struct zone *zone;
    int zone_idx;
};

// The populated zones, highest first, ended by a null zone.
#define MAX_ZONES_PER_ZONELIST MAX_NR_ZONES
struct zonelist_cache;
struct zonelist {
    struct zonelist_cache *zlcache_ptr; // always null here
    struct zoneref _zonerefs[MAX_ZONES_PER_ZONELIST + 1];
};

#define MAX_ZONELISTS 1

typedef struct pglist_data {
    struct zone node_zones[MAX_NR_ZONES];
    struct zonelist node_zonelists[MAX_ZONELISTS];
    int nr_zones;
    struct page *node_mem_map;
    struct page_cgroup *node_page_cgroup;
    unsigned long node_start_pfn;
    unsigned long node_present_pages;
    unsigned long node_spanned_pages; // holes included
    int node_id;
    wait_queue_head_t kswapd_wait;
    wait_queue_head_t pfmemalloc_wait;
    struct task_struct *kswapd;
    int kswapd_max_order;
    enum zone_type classzone_idx;
} pg_data_t;

extern struct pglist_data contig_page_data;
// The zone the Movable zone is carved from.
extern int movable_zone;
// Grouping by mobility is off on machines too small for it to pay.
extern int page_group_by_mobility_disabled;
extern unsigned long vm_total_pages;
extern const char *const zone_names[MAX_NR_ZONES];
extern const char *const migratetype_names[MIGRATE_TYPES];
extern int mminit_loglevel;

// Watermark state (set at initcall level 6 and by the sysctls).
extern int min_free_kbytes;
extern int user_min_free_kbytes;
extern int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1];
extern int percpu_pagelist_fraction;
extern unsigned long totalreserve_pages;
extern unsigned long dirty_balance_reserve;

// Node and zone walks: every zone of the node, populated or not.
struct pglist_data *first_online_pgdat(void);
struct pglist_data *next_online_pgdat(struct pglist_data *pgdat);
struct zone *next_zone(struct zone *zone);

// From z on, the first zone reference not above highest_zoneidx; its zone
// (null at the end) in *zone.
struct zoneref *next_zones_zonelist(struct zoneref *z, enum zone_type highest_zoneidx, nodemask_t *nodes,
                                    struct zone **zone);

void lruvec_init(struct lruvec *lruvec);
// Builds the zone list (at boot directly, later with every CPU stopped).
void build_all_zonelists(pg_data_t *pgdat, struct zone *zone);

// Whether the zone keeps `mark` (plus its reserve for classzone_idx) free
// after an allocation of this order.  The _safe form sums the CPUs'
// counter deltas when the cheap count is near the marks.
bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         int alloc_flags, long free_pages);
bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                       int alloc_flags);
bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                            int alloc_flags);

// Watermarks, reserves and the real per-CPU page sets.
int init_per_zone_wmark_min(void);
void setup_per_zone_wmarks(void);
void setup_per_cpu_pageset(void);
void zone_pcp_reset(struct zone *zone);

// Wakes the zone's reclaim thread.
void wakeup_kswapd(struct zone *zone, int order, enum zone_type classzone_idx);

} // extern "C"

#define NODE_DATA(nid) (&contig_page_data)

#define for_each_online_pgdat(pgdat) \
    for ((pgdat) = first_online_pgdat(); (pgdat); (pgdat) = next_online_pgdat(pgdat))
#define for_each_zone(zone) \
    for ((zone) = first_online_pgdat()->node_zones; (zone); (zone) = next_zone(zone))
#define for_each_populated_zone(zone) \
    for_each_zone(zone) if (!populated_zone(zone)) ; else

static inline enum zone_type zone_idx(const struct zone *zone)
{
    return (enum zone_type)(zone - zone->zone_pgdat->node_zones);
}
static inline bool populated_zone(const struct zone *zone) { return zone->present_pages != 0; }
static inline unsigned long zone_end_pfn(const struct zone *zone) { return zone->zone_start_pfn + zone->spanned_pages; }
static inline bool zone_spans_pfn(const struct zone *zone, unsigned long pfn)
{
    return zone->zone_start_pfn <= pfn && pfn < zone_end_pfn(zone);
}

// HighMem, or Movable when it was carved from HighMem.
static inline bool is_highmem_idx(enum zone_type idx)
{
    return idx == ZONE_HIGHMEM || (idx == ZONE_MOVABLE && movable_zone == ZONE_HIGHMEM);
}
static inline bool is_highmem(const struct zone *zone) { return is_highmem_idx(zone_idx(zone)); }

static inline struct zone *zonelist_zone(struct zoneref *zoneref) { return zoneref->zone; }
static inline int zonelist_zone_idx(struct zoneref *zoneref) { return zoneref->zone_idx; }

static inline struct zoneref *first_zones_zonelist(struct zonelist *zonelist, enum zone_type highest_zoneidx,
                                                   nodemask_t *nodes, struct zone **zone)
{
    // Most requests may use the list's first zone: no call for those.
    struct zoneref *z = zonelist->_zonerefs;
    if (zonelist_zone(z) && zonelist_zone_idx(z) <= highest_zoneidx) {
        *zone = zonelist_zone(z);
        return z;
    }
    return next_zones_zonelist(z, highest_zoneidx, nodes, zone);
}

// Every zone of the list up to highidx, highest first.
#define for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nodemask)                   \
    for ((z) = first_zones_zonelist((zlist), (highidx), (nodemask), &(zone)); (zone);      \
         (z) = next_zones_zonelist(++(z), (highidx), (nodemask), &(zone)))
#define for_each_zone_zonelist(zone, z, zlist, highidx) \
    for_each_zone_zonelist_nodemask(zone, z, zlist, highidx, nullptr)
