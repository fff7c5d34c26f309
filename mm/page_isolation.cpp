// Page-block isolation.  A block's type and its free lists change together
// under the zone lock; the per-CPU lists are drained afterwards so that no
// page of the block stays allocatable from a CPU's cache.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/page-isolation.h>
#include <tovix/spinlock.h>

#include "internal.h"

extern "C" {

int set_migratetype_isolate(struct page *page, bool skip_hwpoisoned_pages)
{
    struct zone *zone = page_zone(page);
    int ret = -EBUSY;
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    if (!has_unmovable_pages(zone, page, 0, skip_hwpoisoned_pages)) {
        set_pageblock_migratetype(page, MIGRATE_ISOLATE);
        int nr_pages = move_freepages_block(zone, page, MIGRATE_ISOLATE);
        __mod_zone_page_state(zone, NR_FREE_PAGES, -nr_pages);
        ret = 0;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    if (!ret)
        drain_all_pages();
    return ret;
}

void unset_migratetype_isolate(struct page *page, unsigned migratetype)
{
    struct zone *zone = page_zone(page);
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    if (get_pageblock_migratetype(page) == MIGRATE_ISOLATE) {
        int nr_pages = move_freepages_block(zone, page, (int)migratetype);
        __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
        set_pageblock_migratetype(page, (int)migratetype);
    }
    spin_unlock_irqrestore(&zone->lock, flags);
}

} // extern "C"

namespace {

// The first page of the block at pfn when its frame is valid.
struct page *block_first_page(unsigned long pfn)
{
    return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

} // namespace

extern "C" {

int start_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned migratetype,
                             bool skip_hwpoisoned_pages)
{
    BUG_ON(start_pfn & (pageblock_nr_pages - 1));
    BUG_ON(end_pfn & (pageblock_nr_pages - 1));
    unsigned long pfn;
    for (pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        struct page *page = block_first_page(pfn);
        if (page && set_migratetype_isolate(page, skip_hwpoisoned_pages))
            goto undo;
    }
    return 0;
undo:
    for (unsigned long done = start_pfn; done < pfn; done += pageblock_nr_pages) {
        struct page *page = block_first_page(done);
        if (page)
            unset_migratetype_isolate(page, migratetype);
    }
    return -EBUSY;
}

int undo_isolate_page_range(unsigned long start_pfn, unsigned long end_pfn, unsigned migratetype)
{
    BUG_ON(start_pfn & (pageblock_nr_pages - 1));
    BUG_ON(end_pfn & (pageblock_nr_pages - 1));
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        struct page *page = block_first_page(pfn);
        if (page && get_pageblock_migratetype(page) == MIGRATE_ISOLATE)
            unset_migratetype_isolate(page, migratetype);
    }
    return 0;
}

} // extern "C"

namespace {

// Zone lock held.  Frames up to end_pfn are free on isolated lists.
bool __test_page_isolated_in_pageblock(unsigned long pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages)
{
    while (pfn < end_pfn) {
        if (!pfn_valid(pfn)) {
            pfn++;
            continue;
        }
        struct page *page = pfn_to_page(pfn);
        if (PageBuddy(page)) {
            // Freed by a CPU that had not yet seen the block isolated: it
            // went to its old list; move it where it belongs.
            if (get_freepage_migratetype(page) != MIGRATE_ISOLATE) {
                struct zone *zone = page_zone(page);
                struct page *end_page = page + (1UL << page_order(page)) - 1;
                move_freepages(zone, page, end_page, MIGRATE_ISOLATE);
            }
            pfn += 1UL << page_order(page);
        } else if (page_count(compound_head(page)) == 0 && get_freepage_migratetype(page) == MIGRATE_ISOLATE) {
            pfn++;
        } else if (skip_hwpoisoned_pages && PageHWPoison(page)) {
            pfn++;
        } else {
            break;
        }
    }
    return pfn >= end_pfn;
}

} // namespace

extern "C" {

int test_pages_isolated(unsigned long start_pfn, unsigned long end_pfn, bool skip_hwpoisoned_pages)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        struct page *page = block_first_page(pfn);
        if (page && get_pageblock_migratetype(page) != MIGRATE_ISOLATE)
            return -EBUSY;
    }
    unsigned long first = start_pfn;
    while (first < end_pfn && !pfn_valid(first))
        first++;
    if (first >= end_pfn)
        return 0;
    struct zone *zone = page_zone(pfn_to_page(first));
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    bool ok = __test_page_isolated_in_pageblock(start_pfn, end_pfn, skip_hwpoisoned_pages);
    spin_unlock_irqrestore(&zone->lock, flags);
    return ok ? 0 : -EBUSY;
}

struct page *alloc_migrate_target(struct page *page, unsigned long, int **)
{
    // A huge page's target would come from another node's pool: with one
    // node there is none, and the page fails to move (-ENOMEM).
    if (PageHead(page) || PageTail(page))
        return nullptr;
    gfp_t gfp_mask = GFP_USER_CTX | GFP_ZONE_MOVABLE;
    if (PageHighMem(page))
        gfp_mask |= GFP_ZONE_HIGHMEM;
    return alloc_page(gfp_mask);
}

} // extern "C"
