// Memory compaction: inside one zone a migration scanner walks up from
// the zone start isolating in-use movable pages, a free scanner walks down
// from the zone end isolating free pages, and page migration moves each
// in-use page into a free one; when the scanners meet, the used pages sit
// at the zone's end and the free space at its start has merged into large
// blocks.  Per-zone caches keep where the scanners stopped and which page
// blocks recently yielded nothing (the skip bit); back-off defers
// compaction at an order after failures.
#pragma once

#include <tovix/fs.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mmzone.h>
#include <tovix/nodemask.h>

struct ctl_table;

// Results of compacting a zone.
enum {
    COMPACTION_SKIPPED = 0,  // not possible or not worthwhile
    COMPACTION_CONTINUE = 1, // go on
    COMPACTION_PARTIAL = 2,  // a suitable block exists now, or the run was aborted
    COMPACTION_COMPLETE = 3, // the scanners met
};

// The back-off limit: compaction is tried once in 2^6 requests at most.
constexpr unsigned int COMPACT_MAX_DEFER_SHIFT = 6;
// Pages isolated per migration step.
constexpr unsigned long COMPACT_CLUSTER_MAX = 32;

// One compaction run, on the caller's stack.
struct compact_control {
    struct list_head freepages;    // isolated free pages
    struct list_head migratepages; // isolated pages to move
    unsigned long nr_freepages;
    unsigned long nr_migratepages;
    unsigned long free_pfn;    // free scanner position
    unsigned long migrate_pfn; // migration scanner position
    enum migrate_mode mode;
    bool ignore_skip_hint;
    bool finished_update_free;    // this run already moved the cached free position
    bool finished_update_migrate; // ... the cached migration position
    int order;                    // -1: compact everything
    int migratetype;              // of the requesting allocation
    struct zone *zone;
    bool contended; // an asynchronous run gave up on contention or a due reschedule
};

typedef enum {
    ISOLATE_ABORT,
    ISOLATE_NONE,
    ISOLATE_SUCCESS,
} isolate_migrate_t;

extern "C" {

extern int sysctl_compact_memory;
extern int sysctl_extfrag_threshold;
int sysctl_compaction_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);
int sysctl_extfrag_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos);

// Direct compaction for an allocation of `order`: the best zone result.
unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask,
                                   enum migrate_mode mode, bool *contended);
unsigned long compact_zone(struct zone *zone, struct compact_control *cc);
// From the reclaim thread: asynchronous, nothing for order 0.
void compact_pgdat(pg_data_t *pgdat, int order);
unsigned long compaction_suitable(struct zone *zone, int order);

unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc, unsigned long low_pfn,
                                         unsigned long end_pfn, bool unevictable);
unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long blockpfn, unsigned long end_pfn,
                                      struct list_head *freelist, bool strict);
unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn);
unsigned long release_freepages(struct list_head *freelist);
// The target allocator and its give-back, for migrate_pages.
struct page *compaction_alloc(struct page *migratepage, unsigned long data, int **result);
void compaction_free(struct page *page, unsigned long data);

void reset_isolation_suitable(pg_data_t *pgdat);
void __reset_isolation_suitable(struct zone *zone);

} // extern "C"

// ---- Back-off (allocator and node compaction)

// A failure at `order`: try again only after 2^compact_defer_shift requests.
static inline void defer_compaction(struct zone *zone, int order)
{
    zone->compact_considered = 0;
    zone->compact_defer_shift++;
    if (order < zone->compact_order_failed)
        zone->compact_order_failed = order;
    if (zone->compact_defer_shift > COMPACT_MAX_DEFER_SHIFT)
        zone->compact_defer_shift = COMPACT_MAX_DEFER_SHIFT;
}

// Whether compaction at `order` is still being put off (counts this request).
static inline bool compaction_deferred(struct zone *zone, int order)
{
    unsigned long defer_limit = 1UL << zone->compact_defer_shift;
    if (order < zone->compact_order_failed)
        return false;
    if (++zone->compact_considered > defer_limit)
        zone->compact_considered = (unsigned int)defer_limit;
    return zone->compact_considered < defer_limit;
}

// A success at `order`: no more back-off; alloc_success also raises the
// failed order past this one.
static inline void compaction_defer_reset(struct zone *zone, int order, bool alloc_success)
{
    if (alloc_success) {
        zone->compact_considered = 0;
        zone->compact_defer_shift = 0;
    }
    if (order >= zone->compact_order_failed)
        zone->compact_order_failed = order + 1;
}

// After full back-off: the skip bits are stale.
static inline bool compaction_restarting(struct zone *zone, int order)
{
    if (order < zone->compact_order_failed)
        return false;
    return zone->compact_defer_shift == COMPACT_MAX_DEFER_SHIFT &&
           zone->compact_considered >= 1UL << zone->compact_defer_shift;
}
