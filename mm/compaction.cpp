// Memory compaction and its sysctls.
//
// The migration scanner takes the zone's lru_lock, the free scanner the
// zone's lock, both with interrupts disabled, and both let go every 32
// frames or as soon as someone else waits; an asynchronous run gives up
// (`contended`) where a synchronous one would yield.  Several runs may
// work on one zone at once; they share only the cached scanner positions
// and the page blocks' skip bits.
#include <tovix/backing-dev.h>
#include <tovix/balloon_compaction.h>
#include <tovix/compaction.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/memcontrol.h>
#include <tovix/migrate.h>
#include <tovix/mm.h>
#include <tovix/pageblock-flags.h>
#include <tovix/sched.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/sysctl.h>
#include <tovix/vmstat.h>

#include "internal.h"

extern "C" {
int sysctl_compact_memory;
int sysctl_extfrag_threshold = 500;
}

namespace {

constexpr long CONGESTION_WAIT_TICKS = 25;
constexpr unsigned long SCAN_BATCH = 32;

int zero = 0;
int thousand = 1000;

inline unsigned long low_wmark(const struct zone *zone) { return zone->watermark[WMARK_LOW]; }

// ---- Skip bits

inline bool get_pageblock_skip(struct page *page)
{
    return get_pfnblock_flags_mask(page, page_to_pfn(page), PB_migrate_skip, 1) != 0;
}
inline void set_pageblock_skip(struct page *page)
{
    set_pfnblock_flags_mask(page, 1, page_to_pfn(page), PB_migrate_skip, 1);
}
inline void clear_pageblock_skip(struct page *page)
{
    set_pfnblock_flags_mask(page, 0, page_to_pfn(page), PB_migrate_skip, 1);
}

inline bool isolation_suitable(struct compact_control *cc, struct page *page)
{
    return cc->ignore_skip_hint || !get_pageblock_skip(page);
}

inline bool current_is_kswapd(void) { return current == NODE_DATA(0)->kswapd; }

// A block that scanned empty is marked to be skipped; the cached scanner
// position moves past it unless this run has already moved it.
void update_pageblock_skip(struct compact_control *cc, struct page *page, unsigned long nr_isolated,
                           bool migrate_scanner)
{
    struct zone *zone = cc->zone;
    if (cc->ignore_skip_hint || !page || nr_isolated)
        return;
    unsigned long pfn = page_to_pfn(page);
    set_pageblock_skip(page);
    if (migrate_scanner) {
        if (!cc->finished_update_migrate && pfn > zone->compact_cached_migrate_pfn[0])
            zone->compact_cached_migrate_pfn[0] = pfn;
        if (cc->mode != MIGRATE_ASYNC && pfn > zone->compact_cached_migrate_pfn[1])
            zone->compact_cached_migrate_pfn[1] = pfn;
    } else if (!cc->finished_update_free && pfn < zone->compact_cached_free_pfn) {
        zone->compact_cached_free_pfn = pfn;
    }
}

// ---- Locks

inline bool should_release_lock(spinlock_t *lock) { return need_resched() || spin_is_contended(lock); }

// Takes (or keeps) lock; when a reschedule is due or someone waits, lets
// it go first: an asynchronous run then stops (false, `contended`), a
// synchronous one yields and takes it again.
bool compact_checklock_irqsave(spinlock_t *lock, unsigned long *flags, bool locked, struct compact_control *cc)
{
    if (should_release_lock(lock)) {
        if (locked) {
            spin_unlock_irqrestore(lock, *flags);
            locked = false;
        }
        if (cc->mode == MIGRATE_ASYNC) {
            cc->contended = true;
            return false;
        }
        cond_resched();
    }
    if (!locked)
        spin_lock_irqsave(lock, *flags);
    return true;
}

// Between free-scanner blocks: true when an asynchronous run must stop.
bool compact_should_abort(struct compact_control *cc)
{
    if (need_resched()) {
        if (cc->mode == MIGRATE_ASYNC) {
            cc->contended = true;
            return true;
        }
        cond_resched();
    }
    return false;
}

inline bool migrate_async_suitable(int migratetype) { return migratetype == MIGRATE_MOVABLE; }

// A block worth taking free pages from: not already a large free block,
// and movable.
bool suitable_migration_target(struct page *page)
{
    if (PageBuddy(page) && page_order(page) >= pageblock_order)
        return false;
    return migrate_async_suitable(get_pageblock_migratetype(page));
}

// Too many pages taken off the LRU already: reclaim and compaction could
// starve each other.
bool too_many_isolated(struct zone *zone)
{
    unsigned long active = zone_page_state(zone, NR_INACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_ANON) +
                           zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_ACTIVE_ANON);
    unsigned long isolated = zone_page_state(zone, NR_ISOLATED_FILE) + zone_page_state(zone, NR_ISOLATED_ANON);
    return isolated > active / 2;
}

void acct_isolated(struct zone *zone, struct compact_control *cc)
{
    unsigned long count[2] = {0, 0};
    struct page *page;
    list_for_each_entry(page, &cc->migratepages, lru) count[page_is_file_cache(page) ? 1 : 0]++;
    mod_zone_page_state(zone, NR_ISOLATED_ANON, (long)count[0]);
    mod_zone_page_state(zone, NR_ISOLATED_FILE, (long)count[1]);
}

} // namespace

extern "C" {

// ---- Free pages

unsigned long isolate_freepages_block(struct compact_control *cc, unsigned long blockpfn, unsigned long end_pfn,
                                      struct list_head *freelist, bool strict)
{
    unsigned long nr_scanned = 0, total_isolated = 0;
    struct page *valid_page = nullptr;
    unsigned long flags = 0;
    bool locked = false;
    bool checked_pageblock = false;

    for (; blockpfn < end_pfn; blockpfn++) {
        nr_scanned++;
        if (!pfn_valid(blockpfn))
            goto isolate_fail;
        {
            struct page *page = pfn_to_page(blockpfn);
            if (!valid_page)
                valid_page = page;
            if (!PageBuddy(page))
                goto isolate_fail;
            locked = compact_checklock_irqsave(&cc->zone->lock, &flags, locked, cc);
            if (!locked)
                break;
            if (!strict && !checked_pageblock) {
                // The block may have changed type since the walk chose it.
                checked_pageblock = true;
                if (!suitable_migration_target(page))
                    break;
            }
            if (!PageBuddy(page))
                goto isolate_fail;
            unsigned long isolated = (unsigned long)split_free_page(page);
            total_isolated += isolated;
            for (unsigned long i = 0; i < isolated; i++)
                list_add(&page[i].lru, freelist);
            if (isolated) {
                blockpfn += isolated - 1;
                continue;
            }
        }
    isolate_fail:
        if (strict)
            break;
    }
    if (strict && blockpfn < end_pfn)
        total_isolated = 0;
    if (locked)
        spin_unlock_irqrestore(&cc->zone->lock, flags);
    if (blockpfn == end_pfn)
        update_pageblock_skip(cc, valid_page, total_isolated, false);
    count_vm_events(COMPACTFREE_SCANNED, (long)nr_scanned);
    if (total_isolated)
        count_vm_events(COMPACTISOLATED, (long)total_isolated);
    return total_isolated;
}

unsigned long release_freepages(struct list_head *freelist)
{
    unsigned long count = 0;
    struct page *page, *next;
    list_for_each_entry_safe(page, next, freelist, lru)
    {
        list_del(&page->lru);
        __free_page(page);
        count++;
    }
    return count;
}

unsigned long isolate_freepages_range(struct compact_control *cc, unsigned long start_pfn, unsigned long end_pfn)
{
    LIST_HEAD(freelist);
    unsigned long pfn = start_pfn;
    while (pfn < end_pfn) {
        if (!pfn_valid(pfn) || cc->zone != page_zone(pfn_to_page(pfn)))
            break;
        unsigned long block_end_pfn = (pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
        if (block_end_pfn > end_pfn)
            block_end_pfn = end_pfn;
        unsigned long isolated = isolate_freepages_block(cc, pfn, block_end_pfn, &freelist, true);
        if (!isolated)
            break;
        pfn += isolated;
    }
    if (pfn < end_pfn) {
        release_freepages(&freelist);
        return 0;
    }
    // The caller takes the pages by frame number, not through a list.
    struct page *page, *next;
    list_for_each_entry_safe(page, next, &freelist, lru) list_del(&page->lru);
    return pfn;
}

} // extern "C"

namespace {

// Refills cc->freepages from the free scanner, page block by page block
// downwards, while fewer pages are free-isolated than wait to move.
void isolate_freepages(struct zone *zone, struct compact_control *cc)
{
    unsigned long nr_freepages = cc->nr_freepages;
    unsigned long block_start_pfn = cc->free_pfn & ~(pageblock_nr_pages - 1);
    // Stop above the block the migration scanner is in.
    unsigned long low_pfn = (cc->migrate_pfn + 1 + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1);
    unsigned long z_end_pfn = zone_end_pfn(zone);

    for (; block_start_pfn >= low_pfn && cc->nr_migratepages > nr_freepages;
         block_start_pfn -= pageblock_nr_pages) {
        if (!(block_start_pfn % (SCAN_BATCH * pageblock_nr_pages)) && compact_should_abort(cc))
            break;
        if (!pfn_valid(block_start_pfn))
            continue;
        struct page *page = pfn_to_page(block_start_pfn);
        if (page_zone(page) != zone)
            continue;
        if (!suitable_migration_target(page))
            continue;
        if (!isolation_suitable(cc, page))
            continue;
        cc->free_pfn = block_start_pfn;
        unsigned long block_end_pfn = block_start_pfn + pageblock_nr_pages;
        if (block_end_pfn > z_end_pfn)
            block_end_pfn = z_end_pfn;
        unsigned long isolated = isolate_freepages_block(cc, block_start_pfn, block_end_pfn, &cc->freepages, false);
        nr_freepages += isolated;
        if (isolated)
            cc->finished_update_free = true;
        if (cc->contended)
            break;
    }
    // Below the migration scanner: make the finish test see them meet.
    if (block_start_pfn < low_pfn)
        cc->free_pfn = cc->migrate_pfn;
    cc->nr_freepages = nr_freepages;
}

} // namespace

extern "C" {

struct page *compaction_alloc(struct page *, unsigned long data, int **)
{
    struct compact_control *cc = (struct compact_control *)data;
    if (list_empty(&cc->freepages)) {
        if (!cc->contended)
            isolate_freepages(cc->zone, cc);
        if (list_empty(&cc->freepages))
            return nullptr;
    }
    struct page *freepage = list_first_entry(&cc->freepages, struct page, lru);
    list_del(&freepage->lru);
    cc->nr_freepages--;
    return freepage;
}

void compaction_free(struct page *page, unsigned long data)
{
    struct compact_control *cc = (struct compact_control *)data;
    list_add(&page->lru, &cc->freepages);
    cc->nr_freepages++;
}

// ---- Pages to move

unsigned long isolate_migratepages_range(struct zone *zone, struct compact_control *cc, unsigned long low_pfn,
                                         unsigned long end_pfn, bool unevictable)
{
    unsigned long last_pageblock_nr = 0;
    unsigned long nr_scanned = 0, nr_isolated = 0;
    unsigned long flags = 0;
    bool locked = false;
    struct page *valid_page = nullptr;
    bool skipped_async_unsuitable = false;
    const unsigned int mode =
        (cc->mode == MIGRATE_ASYNC ? ISOLATE_ASYNC_MIGRATE : 0) | (unevictable ? ISOLATE_UNEVICTABLE : 0);

    while (unlikely(too_many_isolated(zone))) {
        if (cc->mode == MIGRATE_ASYNC)
            return 0;
        congestion_wait(BLK_RW_ASYNC, CONGESTION_WAIT_TICKS);
        if (fatal_signal_pending(current))
            return 0;
    }
    cond_resched();

    for (; low_pfn < end_pfn; low_pfn++) {
        if (locked && !(low_pfn % SCAN_BATCH) && should_release_lock(&zone->lru_lock)) {
            spin_unlock_irqrestore(&zone->lru_lock, flags);
            locked = false;
        }
        if (!(low_pfn & (MAX_ORDER_NR_PAGES - 1)) && !pfn_valid(low_pfn)) {
            low_pfn += MAX_ORDER_NR_PAGES - 1;
            continue;
        }
        if (!pfn_valid(low_pfn))
            continue;
        nr_scanned++;
        struct page *page = pfn_to_page(low_pfn);
        if (page_zone(page) != zone)
            continue;
        if (!valid_page)
            valid_page = page;

        unsigned long pageblock_nr = low_pfn >> pageblock_order;
        if (last_pageblock_nr != pageblock_nr) {
            last_pageblock_nr = pageblock_nr;
            if (!isolation_suitable(cc, page))
                goto next_pageblock;
            if (cc->mode == MIGRATE_ASYNC && !migrate_async_suitable(get_pageblock_migratetype(page))) {
                cc->finished_update_migrate = true;
                skipped_async_unsuitable = true;
                goto next_pageblock;
            }
        }

        if (PageBuddy(page))
            continue;
        if (!PageLRU(page)) {
            if (unlikely(balloon_page_movable(page)) && locked && balloon_page_isolate(page)) {
                cc->finished_update_migrate = true;
                list_add(&page->lru, &cc->migratepages);
                cc->nr_migratepages++;
                nr_isolated++;
                goto check_compact_cluster;
            }
            continue;
        }
        // Pinned anonymous pages (more references than mappings) stay.
        if (!page_mapping(page) && page_count(page) > page_mapcount(page))
            continue;

        locked = compact_checklock_irqsave(&zone->lru_lock, &flags, locked, cc);
        if (!locked || fatal_signal_pending(current))
            break;
        if (!PageLRU(page))
            continue;
        {
            struct lruvec *lruvec = mem_cgroup_page_lruvec(page, zone);
            if (__isolate_lru_page(page, mode) != 0)
                continue;
            del_page_from_lru_list(page, lruvec, page_lru(page));
        }
        list_add(&page->lru, &cc->migratepages);
        cc->nr_migratepages++;
        nr_isolated++;
        cc->finished_update_migrate = true;
    check_compact_cluster:
        if (cc->nr_migratepages == COMPACT_CLUSTER_MAX) {
            ++low_pfn;
            break;
        }
        continue;
    next_pageblock:
        low_pfn = ((low_pfn + 1 + pageblock_nr_pages - 1) & ~(pageblock_nr_pages - 1)) - 1;
    }

    acct_isolated(zone, cc);
    if (locked)
        spin_unlock_irqrestore(&zone->lru_lock, flags);
    if (low_pfn == end_pfn && !nr_isolated && !skipped_async_unsuitable)
        update_pageblock_skip(cc, valid_page, nr_isolated, true);
    count_vm_events(COMPACTMIGRATE_SCANNED, (long)nr_scanned);
    if (nr_isolated)
        count_vm_events(COMPACTISOLATED, (long)nr_isolated);
    return low_pfn;
}

} // extern "C"

namespace {

isolate_migrate_t isolate_migratepages(struct zone *zone, struct compact_control *cc)
{
    unsigned long low_pfn = cc->migrate_pfn;
    if (low_pfn < zone->zone_start_pfn)
        low_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = (low_pfn + pageblock_nr_pages) & ~(pageblock_nr_pages - 1);
    // Nothing to do past the free scanner.
    if (end_pfn > cc->free_pfn || !pfn_valid(low_pfn)) {
        cc->migrate_pfn = end_pfn;
        return ISOLATE_NONE;
    }
    low_pfn = isolate_migratepages_range(zone, cc, low_pfn, end_pfn, false);
    if (!low_pfn || cc->contended)
        return ISOLATE_ABORT;
    cc->migrate_pfn = low_pfn;
    return ISOLATE_SUCCESS;
}

unsigned long compact_finished(struct zone *zone, struct compact_control *cc)
{
    if (cc->contended || fatal_signal_pending(current))
        return COMPACTION_PARTIAL;

    if (cc->free_pfn <= cc->migrate_pfn) {
        // The next run starts again from the zone's ends.
        zone->compact_cached_migrate_pfn[0] = zone->zone_start_pfn;
        zone->compact_cached_migrate_pfn[1] = zone->zone_start_pfn;
        zone->compact_cached_free_pfn = zone_end_pfn(zone);
        if (!current_is_kswapd())
            zone->compact_blockskip_flush = true;
        return COMPACTION_COMPLETE;
    }
    if (cc->order == -1)
        return COMPACTION_CONTINUE;

    unsigned long watermark = low_wmark(zone) + (1UL << cc->order);
    if (!zone_watermark_ok(zone, (unsigned)cc->order, watermark, 0, 0))
        return COMPACTION_CONTINUE;

    for (unsigned int order = (unsigned)cc->order; order < MAX_ORDER; order++) {
        struct free_area *area = &zone->free_area[order];
        if (!list_empty(&area->free_list[cc->migratetype]))
            return COMPACTION_PARTIAL;
        if (cc->order >= (int)pageblock_order && area->nr_free)
            return COMPACTION_PARTIAL;
    }
    return COMPACTION_CONTINUE;
}

} // namespace

extern "C" {

unsigned long compaction_suitable(struct zone *zone, int order)
{
    if (order == -1)
        return COMPACTION_CONTINUE;
    // Migration needs free pages to copy into.
    unsigned long watermark = low_wmark(zone) + (2UL << order);
    if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
        return COMPACTION_SKIPPED;
    int fragindex = fragmentation_index(zone, (unsigned)order);
    // Low values: the failure comes from a lack of memory, not of order.
    if (fragindex >= 0 && fragindex <= sysctl_extfrag_threshold)
        return COMPACTION_SKIPPED;
    if (fragindex == -1000 && zone_watermark_ok(zone, (unsigned)order, watermark, 0, 0))
        return COMPACTION_PARTIAL;
    return COMPACTION_CONTINUE;
}

void __reset_isolation_suitable(struct zone *zone)
{
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);
    zone->compact_cached_migrate_pfn[0] = start_pfn;
    zone->compact_cached_migrate_pfn[1] = start_pfn;
    zone->compact_cached_free_pfn = end_pfn;
    zone->compact_blockskip_flush = false;
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        cond_resched();
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        if (zone != page_zone(page))
            continue;
        clear_pageblock_skip(page);
    }
}

void reset_isolation_suitable(pg_data_t *pgdat)
{
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
        struct zone *zone = &pgdat->node_zones[zoneid];
        if (!populated_zone(zone))
            continue;
        if (zone->compact_blockskip_flush)
            __reset_isolation_suitable(zone);
    }
}

unsigned long compact_zone(struct zone *zone, struct compact_control *cc)
{
    const bool sync = cc->mode != MIGRATE_ASYNC;
    unsigned long start_pfn = zone->zone_start_pfn;
    unsigned long end_pfn = zone_end_pfn(zone);

    unsigned long ret = compaction_suitable(zone, cc->order);
    switch (ret) {
    case COMPACTION_PARTIAL:
    case COMPACTION_SKIPPED:
        return ret;
    default:
        break;
    }

    // After full back-off the skip bits are stale: the reclaim thread
    // clears them on its own schedule.
    if (compaction_restarting(zone, cc->order) && !current_is_kswapd())
        __reset_isolation_suitable(zone);

    cc->migrate_pfn = zone->compact_cached_migrate_pfn[sync];
    cc->free_pfn = zone->compact_cached_free_pfn;
    if (cc->free_pfn < start_pfn || cc->free_pfn > end_pfn) {
        cc->free_pfn = end_pfn & ~(pageblock_nr_pages - 1);
        zone->compact_cached_free_pfn = cc->free_pfn;
    }
    if (cc->migrate_pfn < start_pfn || cc->migrate_pfn > end_pfn) {
        cc->migrate_pfn = start_pfn;
        zone->compact_cached_migrate_pfn[0] = cc->migrate_pfn;
        zone->compact_cached_migrate_pfn[1] = cc->migrate_pfn;
    }

    migrate_prep_local();

    while ((ret = compact_finished(zone, cc)) == COMPACTION_CONTINUE) {
        switch (isolate_migratepages(zone, cc)) {
        case ISOLATE_ABORT:
            ret = COMPACTION_PARTIAL;
            putback_movable_pages(&cc->migratepages);
            cc->nr_migratepages = 0;
            goto out;
        case ISOLATE_NONE:
            continue;
        case ISOLATE_SUCCESS:
            break;
        }
        if (!cc->nr_migratepages)
            continue;
        int err = migrate_pages(&cc->migratepages, compaction_alloc, compaction_free, (unsigned long)cc, cc->mode,
                                MR_COMPACTION);
        cc->nr_migratepages = 0;
        if (err) {
            putback_movable_pages(&cc->migratepages);
            // No free page left while the scanners have not met: give up.
            if (err == -ENOMEM && cc->free_pfn > cc->migrate_pfn) {
                ret = COMPACTION_PARTIAL;
                goto out;
            }
        }
    }
out:
    cc->nr_freepages -= release_freepages(&cc->freepages);
    return ret;
}

} // extern "C"

namespace {

unsigned long compact_zone_order(struct zone *zone, int order, gfp_t gfp_mask, enum migrate_mode mode,
                                 bool *contended)
{
    struct compact_control cc = {};
    INIT_LIST_HEAD(&cc.freepages);
    INIT_LIST_HEAD(&cc.migratepages);
    cc.order = order;
    cc.migratetype = gfpflags_to_migratetype(gfp_mask);
    cc.zone = zone;
    cc.mode = mode;
    unsigned long ret = compact_zone(zone, &cc);
    *contended = cc.contended;
    return ret;
}

void __compact_pgdat(pg_data_t *pgdat, struct compact_control *cc)
{
    for (int zoneid = 0; zoneid < MAX_NR_ZONES; zoneid++) {
        struct zone *zone = &pgdat->node_zones[zoneid];
        if (!populated_zone(zone))
            continue;
        cc->nr_freepages = 0;
        cc->nr_migratepages = 0;
        cc->zone = zone;
        INIT_LIST_HEAD(&cc->freepages);
        INIT_LIST_HEAD(&cc->migratepages);
        if (cc->order == -1 || !compaction_deferred(zone, cc->order))
            compact_zone(zone, cc);
        if (cc->order > 0 && zone_watermark_ok(zone, (unsigned)cc->order, low_wmark(zone), 0, 0) &&
            cc->order >= zone->compact_order_failed)
            zone->compact_order_failed = cc->order + 1;
        WARN_ON(!list_empty(&cc->freepages));
        WARN_ON(!list_empty(&cc->migratepages));
    }
}

void compact_node(int nid)
{
    (void)nid; // one node
    struct compact_control cc = {};
    cc.order = -1;
    cc.mode = MIGRATE_SYNC;
    cc.ignore_skip_hint = true;
    __compact_pgdat(NODE_DATA(nid), &cc);
}

} // namespace

extern "C" {

unsigned long try_to_compact_pages(struct zonelist *zonelist, int order, gfp_t gfp_mask, nodemask_t *nodemask,
                                   enum migrate_mode mode, bool *contended)
{
    enum zone_type high_zoneidx = gfp_zone(gfp_mask);
    unsigned long rc = COMPACTION_SKIPPED;
    *contended = false;
    // Moving pages may need I/O and the filesystems.
    if (!order || !(gfp_mask & GFP_MAY_FS) || !(gfp_mask & GFP_MAY_IO))
        return rc;
    count_vm_event(COMPACTSTALL);

    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, high_zoneidx, nodemask)
    {
        bool zone_contended;
        unsigned long status = compact_zone_order(zone, order, gfp_mask, mode, &zone_contended);
        if (status > rc)
            rc = status;
        *contended |= zone_contended;
        // The allocation can succeed here: stop.
        if (zone_watermark_ok(zone, (unsigned)order, low_wmark(zone), 0, 0))
            break;
    }
    return rc;
}

void compact_pgdat(pg_data_t *pgdat, int order)
{
    if (order < 0)
        return;
    struct compact_control cc = {};
    cc.order = order;
    cc.mode = MIGRATE_ASYNC;
    if (!order)
        return;
    __compact_pgdat(pgdat, &cc);
}

int sysctl_compaction_handler(struct ctl_table *, int write, void *, size_t *, loff_t *)
{
    if (write) {
        lru_add_drain_all();
        compact_node(0);
    }
    return 0;
}

int sysctl_extfrag_handler(struct ctl_table *table, int write, void *buffer, size_t *length, loff_t *ppos)
{
    // A malformed number leaves the threshold as it was.
    proc_dointvec_minmax(table, write, buffer, length, ppos);
    return 0;
}

} // extern "C"

namespace {

struct ctl_table compaction_table[] = {
    {.procname = "compact_memory", .data = &sysctl_compact_memory, .maxlen = sizeof(int), .mode = 0200,
     .proc_handler = sysctl_compaction_handler},
    {.procname = "extfrag_threshold", .data = &sysctl_extfrag_threshold, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = sysctl_extfrag_handler, .extra1 = &zero, .extra2 = &thousand},
    {},
};

int compaction_sysctl_init(void)
{
    return register_sysctl("vm", compaction_table) ? 0 : -ENOMEM;
}

} // namespace

fs_initcall(compaction_sysctl_init);
