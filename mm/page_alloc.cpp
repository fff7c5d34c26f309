// The page allocator: buddy free lists per zone and migrate type, the
// per-CPU lists of single pages in front of them, watermarks and reserves,
// the zone list, and the entry points with their slow path.
//
// Locking: a zone's `lock` (taken with interrupts disabled) guards its
// free areas; a CPU's per-CPU lists are touched only by that CPU with
// interrupts disabled.  The statistics updates below use the __ forms and
// therefore run with interrupts disabled too.
//
// The slow path's helpers live with their services: reclaim (direct and
// the background thread) in mm/vmscan.cpp, compaction in
// mm/compaction.cpp, the OOM killer in mm/oom_kill.cpp.
#include <tovix/delayacct.h>
#include <tovix/hugetlb.h>
#include <tovix/backing-dev.h>
#include <tovix/bitops.h>
#include <tovix/bug.h>
#include <tovix/compaction.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/cpuset.h>
#include <tovix/errno.h>
#include <tovix/highmem.h>
#include <tovix/init.h>
#include <tovix/int_sqrt.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/math64.h>
#include <tovix/module.h>
#include <tovix/mutex.h>
#include <tovix/not_built.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/vmscan.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/ratelimit.h>
#include <tovix/swap.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/stdarg.h>
#include <tovix/vsprintf.h>
#include <tovix/stop_machine.h>
#include <tovix/string.h>
#include <uapi/tovix/sysinfo.h>

#include <tovix/oom.h>
#include <tovix/writeback.h>
#include "internal.h"
#include "../kernel/power/power.h"

extern "C" {

struct pglist_data contig_page_data;
nodemask_t node_online_map = {{1}};
unsigned long totalram_pages;
gfp_t gfp_allowed_mask = GFP_BOOT_MASK;
int page_group_by_mobility_disabled;
unsigned long vm_total_pages;
int mminit_loglevel;

int min_free_kbytes = 1024;
int user_min_free_kbytes = -1;
int sysctl_lowmem_reserve_ratio[MAX_NR_ZONES - 1] = {256, 32, 32};
int percpu_pagelist_fraction;
unsigned long totalreserve_pages;
unsigned long dirty_balance_reserve;

const char *const zone_names[MAX_NR_ZONES] = {"DMA", "Normal", "HighMem", "Movable"};
const char *const migratetype_names[MIGRATE_TYPES] = {"Unmovable", "Reclaimable", "Movable", "Reserve",
                                                       "Isolate"};
const char *const pageflag_names[__NR_PAGEFLAGS] = {
    "locked",    "error",        "referenced", "uptodate",   "dirty",       "lru",
    "active",    "slab",         "owner_priv_1", "arch_1",   "reserved",    "private",
    "private_2", "writeback",    "head",       "tail",       "swapcache",   "mappedtodisk",
    "reclaim",   "swapbacked",   "unevictable", "mlocked",   "uncached",    "hwpoison",
};

enum slowpath_exit last_slowpath_exit;
unsigned long slowpath_rounds;

} // extern "C"

// Every zone's per-CPU lists until the real sets exist: high 0, batch 1,
// so every free goes straight back to the buddy lists.
DEFINE_PER_CPU(struct per_cpu_pageset, boot_pageset);

namespace {

// Allocation retries wait this long at most for write-back congestion to clear.
constexpr long CONGESTION_WAIT_TICKS = 5;

DEFINE_SPINLOCK(managed_page_count_lock);
DEFINE_MUTEX(zonelists_mutex);
DEFINE_MUTEX(pcp_batch_high_lock);
gfp_t saved_gfp_mask;

// ---- Small helpers

inline void set_page_order(struct page *page, unsigned int order)
{
    set_page_private(page, order);
    __SetPageBuddy(page);
}

inline void rmv_page_order(struct page *page)
{
    __ClearPageBuddy(page);
    set_page_private(page, 0);
}

// A free block head of exactly this order in the same zone.
inline bool page_is_buddy(struct page *page, struct page *buddy, unsigned int order)
{
    return PageBuddy(buddy) && page_order(buddy) == order && page_zonenum(buddy) == page_zonenum(page);
}

inline void __mod_zone_freepage_state(struct zone *zone, long nr_pages, int)
{
    __mod_zone_page_state(zone, NR_FREE_PAGES, nr_pages);
}

inline unsigned long min_wmark_pages(const struct zone *z) { return z->watermark[WMARK_MIN]; }
inline unsigned long low_wmark_pages(const struct zone *z) { return z->watermark[WMARK_LOW]; }
inline unsigned long high_wmark_pages(const struct zone *z) { return z->watermark[WMARK_HIGH]; }

inline bool is_migrate_isolate_page(struct page *page) { return get_pageblock_migratetype(page) == MIGRATE_ISOLATE; }

inline unsigned int get_order(unsigned long size)
{
    unsigned int order = 0;
    size = (size - 1) >> PAGE_SHIFT;
    while (size) {
        order++;
        size >>= 1;
    }
    return order;
}

inline unsigned long rounddown_pow_of_two(unsigned long n) { return n ? 1UL << __fls(n) : 0; }

inline void set_page_refcounted(struct page *page) { set_page_count(page, 1); }

// __mod_zone_page_state for this CPU's pageset, which the caller already
// holds with interrupts off: a change that stays inside the threshold
// only touches the per-CPU difference; a fold goes the general way.
inline void mod_pageset_stat(struct zone *zone, struct per_cpu_pageset *pset, enum zone_stat_item item, long delta)
{
    long x = pset->vm_stat_diff[item] + delta;
    long t = pset->stat_threshold;
    if (unlikely(x > t || x < -t)) {
        __mod_zone_page_state(zone, item, delta);
        return;
    }
    pset->vm_stat_diff[item] = (s8)x;
}

// __count_vm_events without the call (interrupts or preemption off): one
// add through the per-CPU segment, no load of this CPU's offset.
inline void count_events(enum vm_event_item item, long delta)
{
#ifdef TOVIX_HOST
    this_cpu_ptr(&vm_event_states)->event[item] += (unsigned long)delta;
#else
    this_cpu_add(vm_event_states.event[item], (int)delta);
#endif
}

// The watermark a request must stay above: ALLOCF_HIGH takes half of the
// mark off, ALLOCF_HARDER a further quarter.
inline long watermark_min(unsigned long mark, int alloc_flags)
{
    long min = (long)mark;
    if (alloc_flags & ALLOCF_HIGH)
        min -= min / 2;
    if (alloc_flags & ALLOCF_HARDER)
        min -= min / 4;
    return min;
}

// The whole test for order 0, the first step of it for larger orders:
// the free pages left must stay above the mark plus the zone's reserve
// for requests whose highest usable zone is classzone_idx.
inline bool above_watermark_and_reserve(const struct zone *z, long free_pages, long min, int classzone_idx)
{
    return free_pages > min + (long)z->lowmem_reserve[classzone_idx];
}

// Which types a request may take from when its own lists are empty.
constexpr int fallbacks[MIGRATE_TYPES][3] = {
    {MIGRATE_RECLAIMABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_UNMOVABLE, MIGRATE_MOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RECLAIMABLE, MIGRATE_UNMOVABLE, MIGRATE_RESERVE},
    {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
    {MIGRATE_RESERVE, MIGRATE_RESERVE, MIGRATE_RESERVE},
};

// ---- The bad-page report's flag list

void dump_flags(unsigned long flags)
{
    // One record: another CPU's report must not land inside the list.
    char buf[320];
    int n = scnprintf(buf, sizeof(buf), "page flags: %#lx(", flags);
    flags &= PAGE_FLAGS_MASK;
    const char *delim = "";
    for (int i = 0; i < __NR_PAGEFLAGS && flags; i++) {
        unsigned long mask = 1UL << i;
        if ((flags & mask) != mask)
            continue;
        flags &= ~mask;
        n += scnprintf(buf + n, sizeof(buf) - n, "%s%s", delim, pageflag_names[i]);
        delim = "|";
    }
    if (flags)
        n += scnprintf(buf + n, sizeof(buf) - n, "%s%#lx", delim, flags);
    printk(KERN_ALERT "%s)\n", buf);
}

// The reasons of the free and allocation checks, in increasing priority.
const char *page_state_reason(struct page *page)
{
    const char *reason = nullptr;
    if (page_mapcount(page) != 0)
        reason = "nonzero mapcount";
    if (page->mapping)
        reason = "non-NULL mapping";
    if (page_count(page) != 0)
        reason = "nonzero _count";
    return reason;
}

// Whether anything about the page could be wrong: the flags under
// `mask`, a mapping, a map count or a reference.  One OR-ed test on the
// hot paths; the reason is worked out only when it says yes.
inline bool page_state_suspect(const struct page *page, unsigned long mask)
{
    unsigned long any = (page->flags & mask) | (unsigned long)page->mapping |
                        (unsigned long)(unsigned int)page_mapcount(page) |
                        (unsigned long)(unsigned int)page_count(page);
    return any != 0;
}

// Reports a page whose state, or whose flags under `mask`, do not fit
// the check; true when it was bad.
noinline bool report_bad_page(struct page *page, unsigned long mask, const char *flag_reason)
{
    const char *reason = page_state_reason(page);
    unsigned long bad_flags = 0;
    if (page->flags & mask) {
        reason = flag_reason;
        bad_flags = mask;
    }
    if (!reason)
        return false;
    bad_page(page, reason, bad_flags);
    return true;
}

inline int free_pages_check(struct page *page)
{
    if (unlikely(page_state_suspect(page, PAGE_FLAGS_CHECK_AT_FREE)) &&
        report_bad_page(page, PAGE_FLAGS_CHECK_AT_FREE, "PAGE_FLAGS_CHECK_AT_FREE flag(s) set"))
        return 1;
    page->flags &= ~PAGE_FLAGS_CHECK_AT_PREP;
    return 0;
}

inline int check_new_page(struct page *page)
{
    if (likely(!page_state_suspect(page, PAGE_FLAGS_CHECK_AT_PREP)))
        return 0;
    return report_bad_page(page, PAGE_FLAGS_CHECK_AT_PREP, "PAGE_FLAGS_CHECK_AT_PREP flag set") ? 1 : 0;
}

// ---- Splitting

// Puts the upper halves of a block of order high back on the lists of
// `migratetype`, one order lower each time, down to order low.
void expand(struct zone *zone, struct page *page, unsigned int low, unsigned int high, struct free_area *area,
            int migratetype)
{
    unsigned long size = 1UL << high;
    while (high > low) {
        area--;
        high--;
        size >>= 1;
        list_add(&page[size].lru, &area->free_list[migratetype]);
        area->nr_free++;
        set_page_order(&page[size], high);
        set_freepage_migratetype(&page[size], migratetype);
    }
    (void)zone;
}

struct page *__rmqueue_smallest(struct zone *zone, unsigned int order, int migratetype)
{
    for (unsigned int current_order = order; current_order < MAX_ORDER; ++current_order) {
        struct free_area *area = &zone->free_area[current_order];
        if (list_empty(&area->free_list[migratetype]))
            continue;
        struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
        list_del(&page->lru);
        rmv_page_order(page);
        area->nr_free--;
        expand(zone, page, order, current_order, area, migratetype);
        set_freepage_migratetype(page, migratetype);
        return page;
    }
    return nullptr;
}

void change_pageblock_range(struct page *pageblock_page, unsigned int start_order, int migratetype)
{
    int nr_pageblocks = 1 << (start_order - pageblock_order);
    while (nr_pageblocks--) {
        set_pageblock_migratetype(pageblock_page, migratetype);
        pageblock_page += pageblock_nr_pages;
    }
}

// Whether a block taken from another type's list changes hands, and with
// it the rest of its page block: the type the block is split under.
int try_to_steal_freepages(struct zone *zone, struct page *page, unsigned int current_order, int start_type,
                           int fallback_type)
{
    if (current_order >= pageblock_order) {
        change_pageblock_range(page, current_order, start_type);
        return start_type;
    }
    if (current_order >= pageblock_order / 2 || start_type == MIGRATE_RECLAIMABLE ||
        page_group_by_mobility_disabled) {
        int pages = move_freepages_block(zone, page, start_type);
        // Claim the whole block when over half of it is (now) free.
        if (pages >= (1 << (pageblock_order - 1)) || page_group_by_mobility_disabled) {
            set_pageblock_migratetype(page, start_type);
            return start_type;
        }
    }
    return fallback_type;
}

// Largest blocks first, so that stealing fragments as few page blocks as
// it can.
struct page *__rmqueue_fallback(struct zone *zone, unsigned int order, int start_migratetype)
{
    for (int current_order = MAX_ORDER - 1; current_order >= (int)order; --current_order) {
        for (int i = 0;; i++) {
            int migratetype = fallbacks[start_migratetype][i];
            if (migratetype == MIGRATE_RESERVE)
                break;
            struct free_area *area = &zone->free_area[current_order];
            if (list_empty(&area->free_list[migratetype]))
                continue;
            struct page *page = list_first_entry(&area->free_list[migratetype], struct page, lru);
            area->nr_free--;
            int new_type =
                try_to_steal_freepages(zone, page, (unsigned int)current_order, start_migratetype, migratetype);
            list_del(&page->lru);
            rmv_page_order(page);
            expand(zone, page, order, (unsigned int)current_order, area, new_type);
            set_freepage_migratetype(page, new_type);
            return page;
        }
    }
    return nullptr;
}

} // namespace

extern "C" {

// ---- Buddy lists

struct page *__rmqueue(struct zone *zone, unsigned int order, int migratetype)
{
    if (order >= MAX_ORDER)
        return nullptr;
    for (;;) {
        struct page *page = __rmqueue_smallest(zone, order, migratetype);
        if (page || migratetype == MIGRATE_RESERVE)
            return page;
        page = __rmqueue_fallback(zone, order, migratetype);
        if (page)
            return page;
        // The reserve blocks serve before the request fails.
        migratetype = MIGRATE_RESERVE;
    }
}

void __free_one_page(struct page *page, unsigned long pfn, struct zone *zone, unsigned int order,
                     int migratetype)
{
    if (PageCompound(page) && destroy_compound_page(page, order))
        return;

    long page_idx = (long)(pfn & ((1UL << MAX_ORDER) - 1));
    while (order < MAX_ORDER - 1) {
        long buddy_idx = page_idx ^ (1L << order);
        struct page *buddy = page + (buddy_idx - page_idx);
        if (!page_is_buddy(page, buddy, order))
            break;
        // Past a page block, an isolated block and a free neighbour of
        // another type stay apart: merged, the isolated block's test would
        // find a tail at its start, its undo would leave the whole on the
        // isolated list, and the neighbour's pages would be lost to it.
        if (order >= pageblock_order &&
            (migratetype == MIGRATE_ISOLATE || get_pageblock_migratetype(buddy) == MIGRATE_ISOLATE) &&
            get_pageblock_migratetype(buddy) != migratetype)
            break;
        list_del(&buddy->lru);
        zone->free_area[order].nr_free--;
        rmv_page_order(buddy);
        long combined_idx = buddy_idx & page_idx;
        page = page + (combined_idx - page_idx);
        page_idx = combined_idx;
        order++;
    }
    set_page_order(page, order);
    set_freepage_migratetype(page, migratetype);

    // When the next larger block is about to become free too, queue this
    // one at the tail: it should stay free long enough to merge.
    if (order < MAX_ORDER - 2) {
        long combined_idx = (page_idx ^ (1L << order)) & page_idx;
        struct page *higher_page = page + (combined_idx - page_idx);
        long buddy_idx = combined_idx ^ (1L << (order + 1));
        struct page *higher_buddy = higher_page + (buddy_idx - combined_idx);
        if (page_is_buddy(higher_page, higher_buddy, order + 1)) {
            list_add_tail(&page->lru, &zone->free_area[order].free_list[migratetype]);
            zone->free_area[order].nr_free++;
            return;
        }
    }
    list_add(&page->lru, &zone->free_area[order].free_list[migratetype]);
    zone->free_area[order].nr_free++;
}

void free_one_page(struct zone *zone, struct page *page, unsigned long pfn, unsigned int order, int migratetype)
{
    spin_lock(&zone->lock);
    zone->pages_scanned = 0;
    __free_one_page(page, pfn, zone, order, migratetype);
    if (migratetype != MIGRATE_ISOLATE)
        __mod_zone_freepage_state(zone, 1L << order, migratetype);
    spin_unlock(&zone->lock);
}

bool free_pages_prepare(struct page *page, unsigned int order)
{
    // An anonymous owner is dropped without a word.
    if ((unsigned long)page->mapping & 1)
        page->mapping = nullptr;
    int bad = 0;
    for (unsigned long i = 0; i < (1UL << order); i++)
        bad += free_pages_check(page + i);
    // A block with a bad page stays out of the allocator for good.
    return bad == 0;
}

} // extern "C"

namespace {

// free_pages_prepare for one page, without the call.
inline bool free_page_prepare(struct page *page)
{
    if ((unsigned long)page->mapping & 1)
        page->mapping = nullptr;
    return free_pages_check(page) == 0;
}

} // namespace

extern "C" {

void __free_pages_ok(struct page *page, unsigned int order)
{
    if (!free_pages_prepare(page, order))
        return;
    unsigned long pfn = page_to_pfn(page);
    int migratetype = get_pageblock_migratetype(page);
    unsigned long flags;
    local_irq_save(flags);
    __count_vm_events(PGFREE, 1L << order);
    set_freepage_migratetype(page, migratetype);
    free_one_page(page_zone(page), page, pfn, order, migratetype);
    local_irq_restore(flags);
}

int move_freepages(struct zone *zone, struct page *start_page, struct page *end_page, int migratetype)
{
    int pages_moved = 0;
    for (struct page *page = start_page; page <= end_page;) {
        if (!PageBuddy(page)) {
            page++;
            continue;
        }
        unsigned int order = page_order(page);
        list_move(&page->lru, &zone->free_area[order].free_list[migratetype]);
        set_freepage_migratetype(page, migratetype);
        page += 1UL << order;
        pages_moved += 1 << order;
    }
    return pages_moved;
}

int move_freepages_block(struct zone *zone, struct page *page, int migratetype)
{
    unsigned long start_pfn = pageblock_start_pfn(page_to_pfn(page));
    unsigned long end_pfn = start_pfn + pageblock_nr_pages - 1;
    struct page *start_page = pfn_to_page(start_pfn);
    struct page *end_page = start_page + pageblock_nr_pages - 1;
    if (!zone_spans_pfn(zone, start_pfn))
        start_page = page;
    if (!zone_spans_pfn(zone, end_pfn))
        return 0;
    return move_freepages(zone, start_page, end_page, migratetype);
}

// The zone lock is held.
int split_free_page(struct page *page)
{
    unsigned int order = page_order(page);
    struct zone *zone = page_zone(page);
    int mt = get_pageblock_migratetype(page);
    if (mt != MIGRATE_ISOLATE) {
        unsigned long watermark = low_wmark_pages(zone) + (1UL << order);
        if (!zone_watermark_ok(zone, 0, watermark, 0, 0))
            return 0;
        __mod_zone_freepage_state(zone, -(1L << order), mt);
    }
    list_del(&page->lru);
    zone->free_area[order].nr_free--;
    rmv_page_order(page);

    // A block this large decides the type of the page blocks it covers.
    if (order >= pageblock_order - 1) {
        struct page *endpage = page + (1UL << order) - 1;
        for (struct page *p = page; p < endpage; p += pageblock_nr_pages)
            if (get_pageblock_migratetype(p) != MIGRATE_ISOLATE)
                set_pageblock_migratetype(p, MIGRATE_MOVABLE);
    }
    set_page_refcounted(page);
    split_page(page, order);
    return 1 << order;
}

void split_page(struct page *page, unsigned int order)
{
    for (unsigned long i = 1; i < (1UL << order); i++)
        set_page_refcounted(page + i);
}

// ---- Compound pages

void prep_compound_page(struct page *page, unsigned long order)
{
    unsigned long nr_pages = 1UL << order;
    set_compound_page_dtor(page, free_compound_page);
    set_compound_order(page, order);
    __SetPageHead(page);
    for (unsigned long i = 1; i < nr_pages; i++) {
        struct page *p = page + i;
        set_page_count(p, 0);
        p->first_page = page;
        __SetPageTail(p);
    }
}

int destroy_compound_page(struct page *page, unsigned long order)
{
    int bad = 0;
    if (compound_order(page) != order) {
        bad_page(page, "wrong compound order", 0);
        bad++;
    }
    __ClearPageHead(page);
    for (unsigned long i = 1; i < (1UL << order); i++) {
        struct page *p = page + i;
        if (!PageTail(p)) {
            bad_page(page, "PageTail not set", 0);
            bad++;
        } else if (p->first_page != page) {
            bad_page(page, "first_page not consistent", 0);
            bad++;
        }
        __ClearPageTail(p);
    }
    return bad;
}

void free_compound_page(struct page *page) { __free_pages_ok(page, compound_order(page)); }

// ---- Inspection

bool is_free_buddy_page(struct page *page)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    unsigned int order;
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    for (order = 0; order < MAX_ORDER; order++) {
        struct page *page_head = page - (pfn & ((1UL << order) - 1));
        if (PageBuddy(page_head) && page_order(page_head) >= order)
            break;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return order < MAX_ORDER;
}

bool has_unmovable_pages(struct zone *zone, struct page *page, int count, bool skip_hwpoisoned_pages)
{
    if (zone_idx(zone) == ZONE_MOVABLE)
        return false;
    if (get_pageblock_migratetype(page) == MIGRATE_MOVABLE)
        return false;
    unsigned long pfn = page_to_pfn(page);
    int found = 0;
    for (unsigned long iter = 0; iter < pageblock_nr_pages; iter++) {
        unsigned long check = pfn + iter;
        if (!pfn_valid(check))
            continue;
        struct page *p = pfn_to_page(check);
        if (!page_count(p)) {
            if (PageBuddy(p))
                iter += (1UL << page_order(p)) - 1;
            continue;
        }
        if (skip_hwpoisoned_pages && PageHWPoison(p))
            continue;
        if (!PageLRU(p))
            found++;
        if (found > count)
            return true;
    }
    return false;
}

bool is_pageblock_removable_nolock(struct page *page)
{
    struct zone *zone = page_zone(page);
    if (!zone_spans_pfn(zone, page_to_pfn(page)))
        return false;
    return !has_unmovable_pages(zone, page, 0, true);
}

// ---- The report

void dump_page_badflags(struct page *page, const char *reason, unsigned long badflags)
{
    printk(KERN_ALERT "page:%p count:%d mapcount:%d mapping:%p index:%#lx\n", (void *)page, page_count(page),
           page_mapcount(page), (void *)page->mapping, (unsigned long)page->index);
    dump_flags(page->flags);
    if (reason)
        pr_alert("page dumped because: %s\n", reason);
    if (page->flags & badflags) {
        pr_alert("bad because of flags:\n");
        dump_flags(page->flags & badflags);
    }
}

void dump_page(struct page *page, const char *reason) { dump_page_badflags(page, reason, 0); }

void bad_page(struct page *page, const char *reason, unsigned long bad_flags)
{
    static unsigned long resume;
    static unsigned long nr_shown;
    static unsigned long nr_unshown;

    // A poisoned page is kept out quietly: the machine already reported it.
    if (PageHWPoison(page)) {
        page_mapcount_reset(page);
        return;
    }

    // A burst of reports is cut after 60, for a minute from its start.
    if (nr_shown == 60) {
        if (time_before(jiffies, resume)) {
            nr_unshown++;
            goto out;
        }
        if (nr_unshown) {
            printk(KERN_ALERT "BUG: Bad page state: %lu messages suppressed\n", nr_unshown);
            nr_unshown = 0;
        }
        nr_shown = 0;
    }
    if (nr_shown++ == 0)
        resume = jiffies + 60 * HZ;

    printk(KERN_ALERT "BUG: Bad page state in process %s  pfn:%05lx\n", current->comm, page_to_pfn(page));
    dump_page_badflags(page, reason, bad_flags);
    print_modules();
    dump_stack();
out:
    page_mapcount_reset(page);
    add_taint(TAINT_BAD_PAGE, LOCKDEP_NOW_UNRELIABLE);
}

// ---- Per-CPU lists

void free_pcppages_bulk(struct zone *zone, int count, struct per_cpu_pages *pcp)
{
    int migratetype = 0;
    int batch_free = 0;
    // Never more than the lists hold: the round robin below would not end.
    int to_free = count < pcp->count ? count : pcp->count;

    // The free count moves once for the whole batch, not page by page.
    long freed = 0;
    spin_lock(&zone->lock);
    zone->pages_scanned = 0;
    while (to_free > 0) {
        struct list_head *list;
        // Reclaimable first, then movable, then unmovable; the number of
        // lists looked at is this list's share.
        do {
            batch_free++;
            if (++migratetype == MIGRATE_PCPTYPES)
                migratetype = 0;
            list = &pcp->lists[migratetype];
        } while (list_empty(list));

        // Only one list has pages: take everything from it.
        if (batch_free == MIGRATE_PCPTYPES)
            batch_free = to_free;

        do {
            struct page *page = list_last_entry(list, struct page, lru); // the coldest
            list_del(&page->lru);
            int mt = get_freepage_migratetype(page);
            __free_one_page(page, page_to_pfn(page), zone, 0, mt);
            if (!is_migrate_isolate_page(page))
                freed++;
        } while (--to_free && --batch_free && !list_empty(list));
    }
    __mod_zone_page_state(zone, NR_FREE_PAGES, freed);
    spin_unlock(&zone->lock);
}

// free_hot_cold_page's body, inline in __free_pages.
static __always_inline void free_page_to_pcp(struct page *page, bool cold)
{
    struct zone *zone = page_zone(page);
    unsigned long pfn = page_to_pfn(page);
    if (!free_page_prepare(page))
        return;
    int migratetype = zone_pfn_migratetype(zone, pfn);
    set_freepage_migratetype(page, migratetype);
    // The sets' base is the same for every CPU: read before the stall,
    // this CPU's copy after it.  The zone is worked out again on the rare
    // paths below, so that only the base stays live across the stall.
    struct per_cpu_pageset *pagesets = zone->pageset;

    bool stalled = local_irq_stall();
    count_events(PGFREE, 1);
    if (unlikely(migratetype >= MIGRATE_PCPTYPES)) {
        if (migratetype == MIGRATE_ISOLATE) {
            free_one_page(page_zone(page), page, page_to_pfn(page), 0, migratetype);
            local_irq_unstall_unless(stalled);
            return;
        }
        // Reserve pages wait on the movable list.
        migratetype = MIGRATE_MOVABLE;
    }
    struct per_cpu_pages *pcp = &this_cpu_ptr(pagesets)->pcp;
    if (!cold)
        list_add(&page->lru, &pcp->lists[migratetype]);
    else
        list_add_tail(&page->lru, &pcp->lists[migratetype]);
    pcp->count++;
    // At or above high, not only on reaching it: a high mark of 0 (small
    // zones, the boot sets) must send every page straight back.
    if (pcp->count >= pcp->high) {
        int batch = READ_ONCE(pcp->batch);
        if (batch > pcp->count)
            batch = pcp->count;
        free_pcppages_bulk(page_zone(page), batch, pcp);
        pcp->count -= batch;
    }
    local_irq_unstall_unless(stalled);
}

void free_hot_cold_page(struct page *page, bool cold) { free_page_to_pcp(page, cold); }

void free_hot_cold_page_list(struct list_head *list, bool cold)
{
    struct page *page, *next;
    list_for_each_entry_safe(page, next, list, lru) free_hot_cold_page(page, cold);
}

void drain_pages(unsigned int cpu)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        unsigned long flags;
        local_irq_save(flags);
        struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
        if (pcp->count) {
            free_pcppages_bulk(zone, pcp->count, pcp);
            pcp->count = 0;
        }
        local_irq_restore(flags);
    }
}

void drain_local_pages(void *) { drain_pages((unsigned int)raw_smp_processor_id()); }

void drain_all_pages(void)
{
    // Static: this runs from the allocation path, where the stack is
    // precious; concurrent callers compute the same mask.
    static cpumask cpus_with_pcps;
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        bool has_pcps = false;
        struct zone *zone;
        for_each_populated_zone(zone)
        {
            if (per_cpu_ptr(zone->pageset, cpu)->pcp.count) {
                has_pcps = true;
                break;
            }
        }
        if (has_pcps)
            cpumask_set_cpu(cpu, &cpus_with_pcps);
        else
            cpumask_clear_cpu(cpu, &cpus_with_pcps);
    }
    on_each_cpu_mask(&cpus_with_pcps, drain_local_pages, nullptr, true);
}

int page_alloc_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    if (action == CPU_DEAD || action == CPU_DEAD_FROZEN) {
        // The dead CPU's LRU batches first: pages they free reach its
        // per-CPU free lists, which the next step empties.
        lru_add_drain_cpu((int)cpu);
        drain_pages(cpu);
        vm_events_fold_cpu((int)cpu);
        cpu_vm_stats_fold((int)cpu);
    }
    return NOTIFY_OK;
}

void pageset_init(struct per_cpu_pageset *p)
{
    memset(p, 0, sizeof(*p));
    for (int mt = 0; mt < MIGRATE_PCPTYPES; mt++)
        INIT_LIST_HEAD(&p->pcp.lists[mt]);
}

int zone_batchsize(struct zone *zone)
{
    // About a quarter of a thousandth of the zone, at most 512 KiB worth,
    // rounded to 2^n - 1 so that batches do not alias in the caches.
    unsigned long batch = zone->managed_pages / 1024;
    if (batch * PAGE_SIZE > 512 * 1024)
        batch = (512 * 1024) / PAGE_SIZE;
    batch /= 4;
    if (batch < 1)
        batch = 1;
    return (int)rounddown_pow_of_two(batch + batch / 2) - 1;
}

} // extern "C"

namespace {

// Batch first lowered to 1, so that a CPU reading the pair between the
// stores never sees a batch above its high mark.
void pageset_update(struct per_cpu_pages *pcp, unsigned long high, unsigned long batch)
{
    WRITE_ONCE(pcp->batch, 1);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(pcp->high, (int)high);
    __atomic_thread_fence(__ATOMIC_RELEASE);
    WRITE_ONCE(pcp->batch, (int)batch);
}

void pageset_set_batch(struct per_cpu_pageset *p, unsigned long batch)
{
    pageset_update(&p->pcp, 6 * batch, batch < 1 ? 1 : batch);
}

void pageset_set_high(struct per_cpu_pageset *p, unsigned long high)
{
    unsigned long batch = high / 4 < 1 ? 1 : high / 4;
    if (high / 4 > PAGE_SHIFT * 8)
        batch = PAGE_SHIFT * 8;
    pageset_update(&p->pcp, high, batch);
}

void setup_pageset(struct per_cpu_pageset *p, unsigned long batch)
{
    pageset_init(p);
    pageset_set_batch(p, batch);
}

void setup_zone_pageset(struct zone *zone)
{
    auto *sets = alloc_percpu(struct per_cpu_pageset);
    if (!sets) {
        pr_warn("%s zone: no per-CPU page sets, staying on the boot set\n", zone->name);
        return;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu)
    {
        struct per_cpu_pageset *pcp = per_cpu_ptr(sets, cpu);
        pageset_init(pcp);
        pageset_set_high_and_batch(zone, pcp);
    }
    zone->pageset = sets;
}

} // namespace

extern "C" {

void pageset_set_high_and_batch(struct zone *zone, struct per_cpu_pageset *p)
{
    if (percpu_pagelist_fraction)
        pageset_set_high(p, zone->managed_pages / (unsigned long)percpu_pagelist_fraction);
    else
        pageset_set_batch(p, (unsigned long)zone_batchsize(zone));
}

void setup_per_cpu_pageset(void)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        if (zone->pageset == &boot_pageset)
            setup_zone_pageset(zone);
    }
}

void zone_pcp_reset(struct zone *zone)
{
    unsigned long flags;
    local_irq_save(flags);
    if (zone->pageset != &boot_pageset) {
        unsigned int cpu;
        for_each_online_cpu(cpu) drain_zonestat(zone, per_cpu_ptr(zone->pageset, cpu));
        free_percpu(zone->pageset);
        zone->pageset = &boot_pageset;
    }
    local_irq_restore(flags);
}

int percpu_pagelist_fraction_update(int fraction)
{
    if (fraction < 0 || (fraction > 0 && fraction < 8))
        return -EINVAL;
    mutex_lock(&pcp_batch_high_lock);
    if (fraction != percpu_pagelist_fraction) {
        percpu_pagelist_fraction = fraction;
        struct zone *zone;
        for_each_populated_zone(zone)
        {
            if (zone->pageset == &boot_pageset)
                continue;
            unsigned int cpu;
            for_each_possible_cpu(cpu) pageset_set_high_and_batch(zone, per_cpu_ptr(zone->pageset, cpu));
        }
    }
    mutex_unlock(&pcp_batch_high_lock);
    return 0;
}

// ---- Watermarks

bool __zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                         int alloc_flags, long free_pages)
{
    long min = watermark_min(mark, alloc_flags);
    free_pages -= (1L << order) - 1;
    if (!above_watermark_and_reserve(z, free_pages, min, classzone_idx))
        return false;
    for (unsigned int o = 0; o < order; o++) {
        // Blocks smaller than the request do not count for it.
        free_pages -= (long)(z->free_area[o].nr_free << o);
        min >>= 1;
        if (free_pages <= min)
            return false;
    }
    return true;
}

bool zone_watermark_ok(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx, int alloc_flags)
{
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags,
                               (long)zone_page_state(z, NR_FREE_PAGES));
}

bool zone_watermark_ok_safe(struct zone *z, unsigned int order, unsigned long mark, int classzone_idx,
                            int alloc_flags)
{
    long free_pages = (long)zone_page_state(z, NR_FREE_PAGES);
    if (z->percpu_drift_mark && (unsigned long)free_pages < z->percpu_drift_mark)
        free_pages = (long)zone_page_state_snapshot(z, NR_FREE_PAGES);
    return __zone_watermark_ok(z, order, mark, classzone_idx, alloc_flags, free_pages);
}

} // extern "C"

namespace {

bool pageblock_is_reserved(unsigned long start_pfn, unsigned long end_pfn)
{
    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn++)
        if (!pfn_valid(pfn) || PageReserved(pfn_to_page(pfn)))
            return true;
    return false;
}

// Keeps up to two page blocks of the zone as MIGRATE_RESERVE: the last
// resort of high-order atomic requests.  The zone lock is held.
void setup_zone_migrate_reserve(struct zone *zone)
{
    unsigned long start_pfn = ALIGN(zone->zone_start_pfn, pageblock_nr_pages);
    unsigned long end_pfn = zone_end_pfn(zone);
    int reserve = (int)(ALIGN(min_wmark_pages(zone), pageblock_nr_pages) >> pageblock_order);
    if (reserve > 2)
        reserve = 2;
    int old_reserve = zone->nr_migrate_reserve_block;
    if (reserve == old_reserve)
        return;
    zone->nr_migrate_reserve_block = reserve;

    for (unsigned long pfn = start_pfn; pfn < end_pfn; pfn += pageblock_nr_pages) {
        if (!pfn_valid(pfn))
            continue;
        struct page *page = pfn_to_page(pfn);
        int block_migratetype = get_pageblock_migratetype(page);
        if (reserve > 0) {
            unsigned long block_end_pfn = pfn + pageblock_nr_pages < end_pfn ? pfn + pageblock_nr_pages : end_pfn;
            if (pageblock_is_reserved(pfn, block_end_pfn))
                continue;
            if (block_migratetype == MIGRATE_RESERVE) {
                reserve--;
                continue;
            }
            if (block_migratetype == MIGRATE_MOVABLE) {
                set_pageblock_migratetype(page, MIGRATE_RESERVE);
                move_freepages_block(zone, page, MIGRATE_RESERVE);
                reserve--;
                continue;
            }
        } else if (!old_reserve) {
            break;
        }
        // Fewer reserve blocks than before: the surplus go back.
        if (block_migratetype == MIGRATE_RESERVE) {
            set_pageblock_migratetype(page, MIGRATE_MOVABLE);
            move_freepages_block(zone, page, MIGRATE_MOVABLE);
        }
    }
}

void setup_per_zone_inactive_ratio(void)
{
    struct zone *zone;
    for_each_zone(zone)
    {
        unsigned long gb = zone->managed_pages >> (30 - PAGE_SHIFT);
        zone->inactive_ratio = gb ? int_sqrt((u32)(10 * gb)) : 1;
    }
}

} // namespace

extern "C" {

void setup_per_zone_wmarks(void)
{
    mutex_lock(&zonelists_mutex);
    unsigned long pages_min = (unsigned long)min_free_kbytes >> (PAGE_SHIFT - 10);
    unsigned long lowmem_pages = 0;
    struct zone *zone;
    for_each_zone(zone) if (!is_highmem(zone)) lowmem_pages += zone->managed_pages;

    for_each_zone(zone)
    {
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        // This zone's share of the minimum, by its part of low memory.
        u64 tmp = (u64)pages_min * zone->managed_pages;
        if (lowmem_pages)
            do_div(tmp, (u32)lowmem_pages);
        else
            tmp = 0;
        if (is_highmem(zone)) {
            // High memory serves few requests that must not fail: a small
            // floor is enough, and low memory is not starved for it.
            unsigned long min_pages = zone->managed_pages / 1024;
            if (min_pages < 32)
                min_pages = 32;
            if (min_pages > 128)
                min_pages = 128;
            zone->watermark[WMARK_MIN] = min_pages;
        } else {
            zone->watermark[WMARK_MIN] = (unsigned long)tmp;
        }
        zone->watermark[WMARK_LOW] = min_wmark_pages(zone) + (unsigned long)(tmp >> 2);
        zone->watermark[WMARK_HIGH] = min_wmark_pages(zone) + (unsigned long)(tmp >> 1);
        __mod_zone_page_state(zone, NR_ALLOC_BATCH,
                              (long)(high_wmark_pages(zone) - low_wmark_pages(zone)) -
                                  atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]));
        setup_zone_migrate_reserve(zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
    calculate_totalreserve_pages();
    mutex_unlock(&zonelists_mutex);
}

void setup_per_zone_lowmem_reserve(void)
{
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat)
    {
        for (int j = 0; j < MAX_NR_ZONES; j++) {
            struct zone *zone = pgdat->node_zones + j;
            unsigned long managed_pages = zone->managed_pages;
            zone->lowmem_reserve[j] = 0;
            for (int idx = j - 1; idx >= 0; idx--) {
                if (sysctl_lowmem_reserve_ratio[idx] < 1)
                    sysctl_lowmem_reserve_ratio[idx] = 1;
                struct zone *lower_zone = pgdat->node_zones + idx;
                lower_zone->lowmem_reserve[j] = managed_pages / (unsigned long)sysctl_lowmem_reserve_ratio[idx];
                managed_pages += lower_zone->managed_pages;
            }
        }
    }
    calculate_totalreserve_pages();
}

void calculate_totalreserve_pages(void)
{
    unsigned long reserve_pages = 0;
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat)
    {
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone *zone = pgdat->node_zones + i;
            unsigned long max = 0;
            for (int j = i; j < MAX_NR_ZONES; j++)
                if (zone->lowmem_reserve[j] > max)
                    max = zone->lowmem_reserve[j];
            max += high_wmark_pages(zone);
            if (max > zone->managed_pages)
                max = zone->managed_pages;
            reserve_pages += max;
            zone->dirty_balance_reserve = max;
        }
    }
    dirty_balance_reserve = reserve_pages;
    totalreserve_pages = reserve_pages;
}

int init_per_zone_wmark_min(void)
{
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * (PAGE_SIZE >> 10);
    int new_min_free_kbytes = (int)int_sqrt((u32)(lowmem_kbytes * 16));
    if (new_min_free_kbytes > user_min_free_kbytes) {
        min_free_kbytes = new_min_free_kbytes;
        if (min_free_kbytes < 128)
            min_free_kbytes = 128;
        if (min_free_kbytes > 65536)
            min_free_kbytes = 65536;
    } else {
        pr_warn("min_free_kbytes is not updated to %d because user defined value %d is preferred\n",
                new_min_free_kbytes, user_min_free_kbytes);
    }
    setup_per_zone_wmarks();
    refresh_zone_stat_thresholds();
    setup_per_zone_lowmem_reserve();
    setup_per_zone_inactive_ratio();
    return 0;
}
// Without it every watermark stays 0: user allocations may then take the
// last free page, and nothing is left for the requests that may dig into
// the reserves (atomic ones, reclaim's own) when memory runs out.
device_initcall(init_per_zone_wmark_min);

void min_free_kbytes_update(int kbytes)
{
    if (kbytes < 0)
        return;
    min_free_kbytes = kbytes;
    user_min_free_kbytes = kbytes;
    setup_per_zone_wmarks();
}

void lowmem_reserve_ratio_update(const int *ratio)
{
    for (int i = 0; i < MAX_NR_ZONES - 1; i++)
        sysctl_lowmem_reserve_ratio[i] = ratio[i];
    setup_per_zone_lowmem_reserve();
}

// ---- Zone lists and totals

void build_zonelists(pg_data_t *pgdat)
{
    struct zonelist *zonelist = &pgdat->node_zonelists[0];
    int j = 0;
    for (int zone_type = MAX_NR_ZONES - 1; zone_type >= 0; zone_type--) {
        struct zone *zone = pgdat->node_zones + zone_type;
        if (populated_zone(zone)) {
            zonelist->_zonerefs[j].zone = zone;
            zonelist->_zonerefs[j].zone_idx = zone_type;
            j++;
        }
    }
    zonelist->_zonerefs[j].zone = nullptr;
    zonelist->_zonerefs[j].zone_idx = 0;
}

void __build_all_zonelists(void *)
{
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat)
    {
        build_zonelists(pgdat);
        pgdat->node_zonelists[0].zlcache_ptr = nullptr;
    }
    unsigned int cpu;
    for_each_possible_cpu(cpu) setup_pageset(&per_cpu(boot_pageset, cpu), 0);
}

} // extern "C"

namespace {

void mminit_verify_zonelist(void)
{
    if (mminit_loglevel < MMINIT_VERIFY)
        return;
    pg_data_t *pgdat;
    for_each_online_pgdat(pgdat)
    {
        for (int i = 0; i < MAX_NR_ZONES; i++) {
            struct zone *zone = &pgdat->node_zones[i];
            if (!populated_zone(zone))
                continue;
            struct zonelist *zonelist = &pgdat->node_zonelists[0];
            char buf[128];
            int n = 0;
            struct zoneref *z;
            struct zone *listed;
            for_each_zone_zonelist(listed, z, zonelist, (enum zone_type)i)
                n += scnprintf(buf + n, sizeof(buf) - n, "0:%s ", listed->name);
            buf[n] = 0;
            printk(KERN_DEBUG "mminit::zonelist %s %d:%s = %s\n", "general", pgdat->node_id, zone->name, buf);
        }
    }
}

// __build_all_zonelists run by stop_machine.
int build_zonelists_stopped(void *)
{
    __build_all_zonelists(nullptr);
    return 0;
}

} // namespace

extern "C" {

void build_all_zonelists(pg_data_t *, struct zone *)
{
    if (system_state == SYSTEM_BOOTING) {
        __build_all_zonelists(nullptr);
        mminit_verify_zonelist();
        cpuset_init_current_mems_allowed();
    } else {
        // Every CPU must be stopped while the list changes under it.
        stop_machine(build_zonelists_stopped, nullptr, nullptr);
    }
    vm_total_pages = nr_free_pagecache_pages();
    page_group_by_mobility_disabled = vm_total_pages < pageblock_nr_pages * MIGRATE_TYPES;
    printk("Built %i zonelists in %s order, mobility grouping %s.  Total pages: %ld\n", 1, "Zone",
           page_group_by_mobility_disabled ? "off" : "on", (long)vm_total_pages);
}

unsigned long nr_free_zone_pages(int offset)
{
    struct zonelist *zonelist = node_zonelist(numa_node_id(), GFP_KERNEL_CTX);
    unsigned long sum = 0;
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zonelist, (enum zone_type)offset)
    {
        unsigned long size = zone->managed_pages;
        unsigned long high = high_wmark_pages(zone);
        if (size > high)
            sum += size - high;
    }
    return sum;
}

unsigned long nr_free_buffer_pages(void) { return nr_free_zone_pages(gfp_zone(GFP_KERNEL_CTX)); }
unsigned long nr_free_pagecache_pages(void) { return nr_free_zone_pages(gfp_zone(GFP_HIGHUSER_MOVABLE_CTX)); }

void si_meminfo(struct sysinfo *val)
{
    val->totalram = totalram_pages;
    val->sharedram = 0;
    val->freeram = global_page_state(NR_FREE_PAGES);
    // The block devices' cached pages: no block device exists yet.
    val->bufferram = 0;
    val->totalhigh = totalhigh_pages;
    val->freehigh = zone_page_state(&contig_page_data.node_zones[ZONE_HIGHMEM], NR_FREE_PAGES);
    val->mem_unit = PAGE_SIZE;
}

void adjust_managed_page_count(struct page *page, long count)
{
    spin_lock(&managed_page_count_lock);
    page_zone(page)->managed_pages += (unsigned long)count;
    totalram_pages += (unsigned long)count;
    if (PageHighMem(page))
        totalhigh_pages += (unsigned long)count;
    spin_unlock(&managed_page_count_lock);
}

} // extern "C"

// ---- Allocation

namespace {

// What a block gets once all its pages passed the check.
inline void prep_checked_page(struct page *page, unsigned int order, gfp_t gfp_flags)
{
    // The block's first page carries the reference; split_page hands the
    // others theirs.
    set_page_private(page, 0);
    set_page_refcounted(page);
    if (gfp_flags & GFP_ZEROED)
        for (unsigned long i = 0; i < (1UL << order); i++)
            clear_highpage(page + i);
    if (order && (gfp_flags & GFP_COMPOUND))
        prep_compound_page(page, order);
}

int prep_new_page(struct page *page, unsigned int order, gfp_t gfp_flags)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        if (check_new_page(page + i))
            return 1;
    prep_checked_page(page, order, gfp_flags);
    return 0;
}

// Refills this CPU's list of `migratetype` from the buddy lists, in the
// order they give the pages, so the first taken is the first handed out,
// hot or cold.  Interrupts are off.  The number of pages taken.
//
// The smallest free block of the list's own type goes first, as
// __rmqueue_smallest takes it, but whole: up to the largest power of two
// still wanted, its pages are queued in address order and only the rest
// is split back; one list operation per block, not per page.  When the
// type has no free block left, __rmqueue takes page by page with its
// fallbacks.  Zone lock held by the caller.
int pcp_refill_locked(struct zone *zone, struct list_head *list, int batch, int migratetype, bool cold)
{
    struct list_head *pos = list;
    int got = 0;
    while (got < batch) {
        unsigned int want = (unsigned int)__fls((unsigned long)(batch - got));
        struct page *page = nullptr;
        unsigned int order = 0;
        for (unsigned int current_order = 0; current_order < MAX_ORDER; ++current_order) {
            struct free_area *area = &zone->free_area[current_order];
            if (list_empty(&area->free_list[migratetype]))
                continue;
            page = list_first_entry(&area->free_list[migratetype], struct page, lru);
            list_del(&page->lru);
            rmv_page_order(page);
            area->nr_free--;
            order = current_order < want ? current_order : want;
            expand(zone, page, order, current_order, area, migratetype);
            break;
        }
        if (!page) {
            page = __rmqueue(zone, 0, migratetype);
            if (!page)
                break;
        }
        for (unsigned long i = 0; i < (1UL << order); i++) {
            struct page *p = page + i;
            set_freepage_migratetype(p, migratetype);
            if (!cold)
                list_add(&p->lru, pos);
            else
                list_add_tail(&p->lru, pos);
            pos = &p->lru;
        }
        got += 1 << order;
    }
    return got;
}

noinline int pcp_refill(struct zone *zone, struct per_cpu_pages *pcp, int migratetype, bool cold)
{
    spin_lock(&zone->lock);
    int got = pcp_refill_locked(zone, &pcp->lists[migratetype], READ_ONCE(pcp->batch), migratetype, cold);
    __mod_zone_page_state(zone, NR_FREE_PAGES, -got);
    spin_unlock(&zone->lock);
    pcp->count += got;
    return got;
}

struct page *buffered_rmqueue(struct zone *zone, unsigned int order, gfp_t gfp_flags, int migratetype)
{
    bool cold = (gfp_flags & GFP_CACHE_COLD) != 0;
    struct page *page;
    unsigned long flags;

    if (order == 0) {
        local_irq_save(flags);
        struct per_cpu_pages *pcp = &this_cpu_ptr(zone->pageset)->pcp;
        struct list_head *list = &pcp->lists[migratetype];
        if (list_empty(list) && !pcp_refill(zone, pcp, migratetype, cold)) {
            local_irq_restore(flags);
            return nullptr;
        }
        if (cold)
            page = list_last_entry(list, struct page, lru);
        else
            page = list_first_entry(list, struct page, lru);
        list_del(&page->lru);
        pcp->count--;
    } else {
        if (gfp_flags & GFP_MUST_SUCCEED)
            WARN_ON_ONCE(order > 1);
        spin_lock_irqsave(&zone->lock, flags);
        page = __rmqueue(zone, order, migratetype);
        spin_unlock(&zone->lock);
        if (!page) {
            local_irq_restore(flags);
            return nullptr;
        }
        __mod_zone_freepage_state(zone, -(1L << order), get_freepage_migratetype(page));
    }
    __mod_zone_page_state(zone, NR_ALLOC_BATCH, -(1L << order));
    __count_vm_events((enum vm_event_item)((int)PGALLOC_DMA + (int)zone_idx(zone)), 1L << order);
    local_irq_restore(flags);
    return page;
}

noinline struct page *alloc_pages_general(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                          nodemask_t *nodemask);

// Zeroes a new block: out of line, so that the list-hit path below keeps
// a small frame.
noinline void clear_new_pages(struct page *page, unsigned int order)
{
    for (unsigned long i = 0; i < (1UL << order); i++)
        clear_highpage(page + i);
}

// The first round of get_page_from_freelist for an order-0 request
// without a node mask: the same walk from the list's first usable zone,
// the same fair-share and low-watermark tests (inline for order 0), and
// the page taken from this CPU's list, refilled in place when empty.
// Anything else goes to the general path, which decides afresh:
// a page to be written (the dirty limits have their own test), the
// movable-and-reclaimable caller error (warned there), no zone above its
// mark, an empty zone, or a bad page (reported here and kept out for good).
__always_inline struct page *alloc_order0_fast(gfp_t gfp_mask, struct zonelist *zonelist)
{
    const gfp_t gfp_request = gfp_mask;
    constexpr int alloc_flags = ALLOCF_WMARK_LOW | ALLOCF_CPUSET | ALLOCF_FAIR;
    constexpr gfp_t both_types = GFP_ZONE_MOVABLE | GFP_MT_RECLAIMABLE;
    const enum zone_type high_zoneidx = gfp_zone(gfp_mask);
    const int migratetype = gfpflags_to_migratetype(gfp_mask);
    gfp_mask &= gfp_allowed_mask;
    if (unlikely(gfp_mask & GFP_FOR_WRITE) || unlikely((gfp_mask & both_types) == both_types))
        return alloc_pages_general(gfp_request, 0, zonelist, nullptr);

    struct zoneref *z = zonelist->_zonerefs;
    struct zone *zone;
    // The request's class zone: the first the list lets it use.
    int classzone_idx = -1;
    for (;; z++) {
        zone = zonelist_zone(z);
        if (unlikely(!zone))
            return alloc_pages_general(gfp_request, 0, zonelist, nullptr);
        int idx = zonelist_zone_idx(z);
        if (idx > (int)high_zoneidx)
            continue;
        if (classzone_idx < 0)
            classzone_idx = idx;
        if (atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0)
            continue;
        long min = watermark_min(zone->watermark[alloc_flags & ALLOCF_WMARK_MASK], alloc_flags);
        // The raw count: below zero it fails the test as zone_page_state's 0 would.
        if (likely(above_watermark_and_reserve(zone, atomic_long_read(&zone->vm_stat[NR_FREE_PAGES]), min,
                                               classzone_idx)))
            break;
    }

    const bool cold = (gfp_mask & GFP_CACHE_COLD) != 0;
    bool stalled = local_irq_stall();
    struct per_cpu_pageset *pset = this_cpu_ptr(zone->pageset);
    struct list_head *list = &pset->pcp.lists[migratetype];
    if (unlikely(list_empty(list)) && !pcp_refill(zone, &pset->pcp, migratetype, cold)) {
        local_irq_unstall_unless(stalled);
        return alloc_pages_general(gfp_request, 0, zonelist, nullptr);
    }
    struct page *page = cold ? list_last_entry(list, struct page, lru) : list_first_entry(list, struct page, lru);
    list_del(&page->lru);
    pset->pcp.count--;
    mod_pageset_stat(zone, pset, NR_ALLOC_BATCH, -1);
    // The zone list caches the zone's index: no division by the record's size.
    count_events((enum vm_event_item)((int)PGALLOC_DMA + zonelist_zone_idx(z)), 1);
    local_irq_unstall_unless(stalled);

    if (unlikely(check_new_page(page)))
        return alloc_pages_general(gfp_request, 0, zonelist, nullptr);
    set_page_private(page, 0);
    set_page_refcounted(page);
    if (unlikely(gfp_mask & GFP_ZEROED))
        clear_new_pages(page, 0);
    page->pfmemalloc = false;
    return page;
}

void reset_alloc_batches(struct zonelist *zonelist, enum zone_type high_zoneidx)
{
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist(zone, z, zonelist, high_zoneidx)
    {
        long want = (long)(high_wmark_pages(zone) - low_wmark_pages(zone));
        mod_zone_page_state(zone, NR_ALLOC_BATCH, want - atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]));
    }
}

} // namespace

extern "C" {

struct page *get_page_from_freelist(gfp_t gfp_mask, nodemask_t *nodemask, unsigned int order,
                                    struct zonelist *zonelist, int high_zoneidx, int alloc_flags,
                                    struct zone *preferred_zone, int classzone_idx, int migratetype)
{
    (void)preferred_zone;
    struct zoneref *z;
    struct zone *zone;
    for_each_zone_zonelist_nodemask(zone, z, zonelist, (enum zone_type)high_zoneidx, nodemask)
    {
        if ((alloc_flags & ALLOCF_CPUSET) && !cpuset_node_allowed_softwall(zone->zone_pgdat->node_id, gfp_mask))
            continue;
        if ((alloc_flags & ALLOCF_FAIR) && atomic_long_read(&zone->vm_stat[NR_ALLOC_BATCH]) <= 0)
            continue;
        if ((alloc_flags & ALLOCF_WMARK_MASK) == ALLOCF_WMARK_LOW && (gfp_mask & GFP_FOR_WRITE) &&
            !zone_dirty_ok(zone))
            continue;
        if (!(alloc_flags & ALLOCF_NO_WATERMARKS)) {
            unsigned long mark = zone->watermark[alloc_flags & ALLOCF_WMARK_MASK];
            if (!zone_watermark_ok(zone, order, mark, classzone_idx, alloc_flags))
                continue;
        }
        for (;;) {
            struct page *page = buffered_rmqueue(zone, order, gfp_mask, migratetype);
            if (!page)
                break;
            // A bad page stays out; try this zone again.
            if (prep_new_page(page, order, gfp_mask))
                continue;
            page->pfmemalloc = (alloc_flags & ALLOCF_NO_WATERMARKS) != 0;
            return page;
        }
    }
    return nullptr;
}

} // extern "C"

namespace {

int gfp_to_alloc_flags(gfp_t gfp_mask)
{
    int alloc_flags = ALLOCF_WMARK_MIN | ALLOCF_CPUSET;
    const bool atomic = !(gfp_mask & (GFP_MAY_WAIT | GFP_NO_KSWAPD_WAKE));

    // GFP_HIGH_PRIO and ALLOCF_HIGH are the same bit.
    alloc_flags |= (int)(gfp_mask & GFP_HIGH_PRIO);
    if (atomic) {
        if (!(gfp_mask & GFP_NO_RESERVES))
            alloc_flags |= ALLOCF_HARDER;
        // Atomic requests may leave the task's cpuset.
        alloc_flags &= ~ALLOCF_CPUSET;
    }
    // A real-time task outside interrupt context would get ALLOCF_HARDER:
    // no task has a real-time priority yet.
    if (!(gfp_mask & GFP_NO_RESERVES)) {
        if (gfp_mask & GFP_USE_RESERVES)
            alloc_flags |= ALLOCF_NO_WATERMARKS;
        else if (in_serving_softirq() && (current->flags & TSK_MEMALLOC))
            alloc_flags |= ALLOCF_NO_WATERMARKS;
        else if (!in_interrupt() && ((current->flags & TSK_MEMALLOC) || tsk_is_oom_victim(current)))
            alloc_flags |= ALLOCF_NO_WATERMARKS;
    }
    return alloc_flags;
}

struct page *__alloc_pages_direct_compact(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                          enum zone_type high_zoneidx, nodemask_t *nodemask, int alloc_flags,
                                          struct zone *preferred_zone, int classzone_idx, int migratetype,
                                          enum migrate_mode mode, bool *contended_compaction,
                                          bool *deferred_compaction)
{
    if (!order)
        return nullptr;
    if (compaction_deferred(preferred_zone, (int)order)) {
        *deferred_compaction = true;
        return nullptr;
    }
    current->flags |= TSK_MEMALLOC;
    unsigned long compact_result =
        try_to_compact_pages(zonelist, (int)order, gfp_mask, nodemask, mode, contended_compaction);
    current->flags &= ~TSK_MEMALLOC;
    if (compact_result <= COMPACTION_SKIPPED)
        return nullptr;

    // Pages freed by the moves may sit on this CPU's lists.
    drain_local_pages(nullptr);
    struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                               alloc_flags & ~ALLOCF_NO_WATERMARKS, preferred_zone,
                                               classzone_idx, migratetype);
    if (page) {
        struct zone *zone = page_zone(page);
        zone->compact_blockskip_flush = false;
        compaction_defer_reset(zone, (int)order, true);
        count_vm_event(COMPACTSUCCESS);
        return page;
    }
    count_vm_event(COMPACTFAIL);
    // An asynchronous run gives up early by design: no back-off for it.
    if (mode != MIGRATE_ASYNC)
        defer_compaction(preferred_zone, (int)order);
    _cond_resched();
    return nullptr;
}

struct page *__alloc_pages_direct_reclaim(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                          enum zone_type high_zoneidx, nodemask_t *nodemask, int alloc_flags,
                                          struct zone *preferred_zone, int classzone_idx, int migratetype,
                                          unsigned long *did_some_progress)
{
    // Slab pages the shrinkers free meanwhile count for this run.
    struct reclaim_state reclaim_state = {};
    unsigned int noreclaim = current->flags & TSK_MEMALLOC;
    current->flags |= TSK_MEMALLOC;
    cpuset_memory_pressure_bump();
    current->reclaim_state = &reclaim_state;
    delayacct_freepages_start();
    *did_some_progress = try_to_free_pages(zonelist, (int)order, gfp_mask, nodemask);
    delayacct_freepages_end();
    current->reclaim_state = nullptr;
    current->flags = (current->flags & ~TSK_MEMALLOC) | noreclaim;
    if (!*did_some_progress)
        return nullptr;

    struct page *page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                               alloc_flags & ~ALLOCF_NO_WATERMARKS, preferred_zone,
                                               classzone_idx, migratetype);
    if (!page) {
        // Reclaimed pages may sit on other CPUs' lists.
        drain_all_pages();
        page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                      alloc_flags & ~ALLOCF_NO_WATERMARKS, preferred_zone, classzone_idx,
                                      migratetype);
    }
    return page;
}

struct page *__alloc_pages_high_priority(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                         enum zone_type high_zoneidx, nodemask_t *nodemask,
                                         struct zone *preferred_zone, int classzone_idx, int migratetype)
{
    struct page *page;
    do {
        page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx, ALLOCF_NO_WATERMARKS,
                                      preferred_zone, classzone_idx, migratetype);
        if (!page && (gfp_mask & GFP_MUST_SUCCEED))
            wait_iff_congested(preferred_zone, BLK_RW_ASYNC, CONGESTION_WAIT_TICKS);
    } while (!page && (gfp_mask & GFP_MUST_SUCCEED));
    return page;
}

// The OOM step, under the zone list's OOM lock: one last pass at the high
// watermark (another task may have freed memory meanwhile), then the
// killer.  Another task holding the lock is killing already: wait a tick.
// Null either way: the caller's retry test decides what comes next.
struct page *__alloc_pages_may_oom(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                   enum zone_type high_zoneidx, nodemask_t *nodemask, struct zone *preferred_zone,
                                   int classzone_idx, int migratetype)
{
    if (!try_set_zonelist_oom(zonelist, gfp_mask)) {
        schedule_timeout_uninterruptible(1);
        return nullptr;
    }
    unsigned int release_gen = oom_release_generation();
    struct page *page =
        get_page_from_freelist(gfp_mask | GFP_CPUSET_STRICT, nodemask, order, zonelist, high_zoneidx,
                               ALLOCF_WMARK_HIGH | ALLOCF_CPUSET, preferred_zone, classzone_idx, migratetype);
    if (!page) {
        // The killer cannot help large or DMA-only requests, nor those
        // bound to one node: they fail instead, unless they must succeed.
        bool skip = !(gfp_mask & GFP_MUST_SUCCEED) &&
                    (order > 3 || high_zoneidx < ZONE_NORMAL || (gfp_mask & GFP_LOCAL_NODE_ONLY));
        if (!skip)
            out_of_memory_since(release_gen, zonelist, gfp_mask, (int)order, nodemask, false);
    }
    clear_zonelist_oom(zonelist, gfp_mask);
    return page;
}

bool should_alloc_retry(gfp_t gfp_mask, unsigned int order, unsigned long did_some_progress,
                        unsigned long pages_reclaimed)
{
    if (gfp_mask & GFP_FAIL_FAST)
        return false;
    if (gfp_mask & GFP_MUST_SUCCEED)
        return true;
    // Nothing can change between tries while reclaim cannot make
    // progress: with storage suspended, or with no reclaim at all.
    if (!did_some_progress)
        return false;
    if (order <= 3)
        return true;
    if ((gfp_mask & GFP_RETRY_HARD) && pages_reclaimed < (1UL << order))
        return true;
    return false;
}

struct page *__alloc_pages_slowpath(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    enum zone_type high_zoneidx, nodemask_t *nodemask, struct zone *preferred_zone,
                                    int classzone_idx, int migratetype)
{
    const bool wait = (gfp_mask & GFP_MAY_WAIT) != 0;
    struct page *page = nullptr;
    unsigned long pages_reclaimed = 0;
    unsigned long did_some_progress;
    bool deferred_compaction = false;
    bool contended_compaction = false;
    enum migrate_mode migration_mode = MIGRATE_ASYNC;
    int alloc_flags;

    last_slowpath_exit = SLOWPATH_NONE;
    if (order >= MAX_ORDER) {
        WARN_ON_ONCE(!(gfp_mask & GFP_QUIET));
        last_slowpath_exit = SLOWPATH_ORDER;
        return nullptr;
    }
    if (current->flags & TSK_MEMALLOC_NOIO)
        gfp_mask &= ~(GFP_MAY_IO | GFP_MAY_FS);

restart:
    slowpath_rounds++;
    if (!(gfp_mask & GFP_NO_KSWAPD_WAKE))
        wake_all_kswapds(order, zonelist, high_zoneidx, zone_idx(preferred_zone));

    alloc_flags = gfp_to_alloc_flags(gfp_mask);
    // Leaving the cpuset: the preferred zone over all nodes (the same one
    // with a single node).
    if (!(alloc_flags & ALLOCF_CPUSET) && !nodemask) {
        struct zone *any;
        first_zones_zonelist(zonelist, high_zoneidx, nullptr, &any);
        if (any) {
            preferred_zone = any;
            classzone_idx = zone_idx(any);
        }
    }

rebalance:
    page = get_page_from_freelist(gfp_mask, nodemask, order, zonelist, high_zoneidx,
                                  alloc_flags & ~ALLOCF_NO_WATERMARKS, preferred_zone, classzone_idx, migratetype);
    if (page)
        return page;

    if (alloc_flags & ALLOCF_NO_WATERMARKS) {
        zonelist = node_zonelist(numa_node_id(), gfp_mask);
        page = __alloc_pages_high_priority(gfp_mask, order, zonelist, high_zoneidx, nodemask, preferred_zone,
                                           classzone_idx, migratetype);
        if (page)
            return page;
    }

    if (!wait) {
        WARN_ON_ONCE(gfp_mask & GFP_MUST_SUCCEED);
        last_slowpath_exit = SLOWPATH_NOWAIT;
        goto nopage;
    }
    // No recursion into reclaim from reclaim.
    if (current->flags & TSK_MEMALLOC) {
        last_slowpath_exit = SLOWPATH_RECURSION;
        goto nopage;
    }
    // An OOM victim had the reserves above: it exits rather than wait.
    if (tsk_is_oom_victim(current) && !(gfp_mask & GFP_MUST_SUCCEED)) {
        last_slowpath_exit = SLOWPATH_OOM;
        goto nopage;
    }

    page = __alloc_pages_direct_compact(gfp_mask, order, zonelist, high_zoneidx, nodemask, alloc_flags,
                                        preferred_zone, classzone_idx, migratetype, migration_mode,
                                        &contended_compaction, &deferred_compaction);
    if (page)
        return page;
    if (!(gfp_mask & GFP_NO_KSWAPD_WAKE) || (current->flags & PF_KTHREAD))
        migration_mode = MIGRATE_SYNC_LIGHT;
    if ((deferred_compaction || contended_compaction) && (gfp_mask & GFP_NO_KSWAPD_WAKE)) {
        last_slowpath_exit = SLOWPATH_COMPACTION;
        goto nopage;
    }

    page = __alloc_pages_direct_reclaim(gfp_mask, order, zonelist, high_zoneidx, nodemask, alloc_flags,
                                        preferred_zone, classzone_idx, migratetype, &did_some_progress);
    if (page)
        return page;

    if (!did_some_progress && (gfp_mask & GFP_MAY_FS) && !(gfp_mask & GFP_FAIL_FAST)) {
        if (oom_killer_disabled || ((current->flags & TSK_DUMPCORE) && !(gfp_mask & GFP_MUST_SUCCEED))) {
            last_slowpath_exit = SLOWPATH_OOM;
            goto nopage;
        }
        page = __alloc_pages_may_oom(gfp_mask, order, zonelist, high_zoneidx, nodemask, preferred_zone,
                                     classzone_idx, migratetype);
        if (page)
            return page;
        // A kill frees memory for the small orders: start over, unless
        // only the DMA zone may serve.
        if (!(gfp_mask & GFP_MUST_SUCCEED) && (order > 3 || high_zoneidx == ZONE_DMA)) {
            last_slowpath_exit = SLOWPATH_OOM;
            goto nopage;
        }
        goto restart;
    }

    pages_reclaimed += did_some_progress;
    // A user task being killed gives up rather than wait for memory that
    // only its own exit may bring back; its callers all handle failure.
    if (!(gfp_mask & GFP_MUST_SUCCEED) && current->mm && !(current->flags & PF_KTHREAD) &&
        fatal_signal_pending(current)) {
        last_slowpath_exit = SLOWPATH_NO_RETRY;
        goto nopage;
    }
    if (should_alloc_retry(gfp_mask, order, did_some_progress, pages_reclaimed)) {
        wait_iff_congested(preferred_zone, BLK_RW_ASYNC, CONGESTION_WAIT_TICKS);
        slowpath_rounds++;
        goto rebalance;
    }
    page = __alloc_pages_direct_compact(gfp_mask, order, zonelist, high_zoneidx, nodemask, alloc_flags,
                                        preferred_zone, classzone_idx, migratetype, migration_mode,
                                        &contended_compaction, &deferred_compaction);
    if (page)
        return page;
    last_slowpath_exit = SLOWPATH_NO_RETRY;

nopage:
    warn_alloc_failed(gfp_mask, order, nullptr);
    return nullptr;
}

} // namespace

namespace {

// Every request the order-0 list hit below does not serve.
noinline struct page *alloc_pages_general(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                          nodemask_t *nodemask)
{
    enum zone_type high_zoneidx = gfp_zone(gfp_mask);
    int migratetype = gfpflags_to_migratetype(gfp_mask);
    gfp_mask &= gfp_allowed_mask;

    // Movable and reclaimable at once is a caller error; it is served
    // from the movable blocks.
    WARN_ON_ONCE((gfp_mask & (GFP_ZONE_MOVABLE | GFP_MT_RECLAIMABLE)) == (GFP_ZONE_MOVABLE | GFP_MT_RECLAIMABLE));
    if (!zonelist->_zonerefs->zone)
        return nullptr;

    struct zone *preferred_zone;
    first_zones_zonelist(zonelist, high_zoneidx, nodemask, &preferred_zone);
    if (!preferred_zone)
        return nullptr;
    int classzone_idx = zone_idx(preferred_zone);

    int alloc_flags = ALLOCF_WMARK_LOW | ALLOCF_CPUSET | ALLOCF_FAIR;
    struct page *page = get_page_from_freelist(gfp_mask | GFP_CPUSET_STRICT, nodemask, order, zonelist,
                                               high_zoneidx, alloc_flags, preferred_zone, classzone_idx,
                                               migratetype);
    if (!page) {
        // Every zone used up its fair share: a new round, without
        // fairness for this one try.
        reset_alloc_batches(zonelist, high_zoneidx);
        page = get_page_from_freelist(gfp_mask | GFP_CPUSET_STRICT, nodemask, order, zonelist, high_zoneidx,
                                      ALLOCF_WMARK_LOW | ALLOCF_CPUSET, preferred_zone, classzone_idx,
                                      migratetype);
    }
    if (!page)
        page = __alloc_pages_slowpath(gfp_mask, order, zonelist, high_zoneidx, nodemask, preferred_zone,
                                      classzone_idx, migratetype);
    return page;
}
} // namespace

extern "C" {

struct page *__alloc_pages_nodemask(gfp_t gfp_mask, unsigned int order, struct zonelist *zonelist,
                                    nodemask_t *nodemask)
{
    if (likely(order == 0 && !nodemask))
        return alloc_order0_fast(gfp_mask, zonelist);
    return alloc_pages_general(gfp_mask, order, zonelist, nodemask);
}

unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
    // High pages have no permanent address to return.
    WARN_ON_ONCE(gfp_mask & GFP_ZONE_HIGHMEM);
    struct page *page = alloc_pages(gfp_mask & ~GFP_ZONE_HIGHMEM, order);
    if (!page)
        return 0;
    return (unsigned long)lowmem_page_address(page);
}

unsigned long get_zeroed_page(gfp_t gfp_mask) { return __get_free_pages(gfp_mask | GFP_ZEROED, 0); }

} // extern "C"

namespace {

void *make_alloc_exact(unsigned long addr, unsigned int order, size_t size)
{
    if (addr) {
        unsigned long alloc_end = addr + (PAGE_SIZE << order);
        unsigned long used = addr + PAGE_ALIGN(size);
        split_page(virt_to_page((void *)addr), order);
        while (used < alloc_end) {
            free_page(used);
            used += PAGE_SIZE;
        }
    }
    return (void *)addr;
}

} // namespace

extern "C" {

void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    unsigned long addr = __get_free_pages(gfp_mask, order);
    return make_alloc_exact(addr, order, size);
}

void *alloc_pages_exact_nid(int nid, size_t size, gfp_t gfp_mask)
{
    unsigned int order = get_order(size);
    struct page *p = alloc_pages_node(nid, gfp_mask & ~GFP_ZONE_HIGHMEM, order);
    if (!p)
        return nullptr;
    return make_alloc_exact((unsigned long)lowmem_page_address(p), order, size);
}

void free_pages_exact(void *virt, size_t size)
{
    unsigned long addr = (unsigned long)virt;
    unsigned long end = addr + PAGE_ALIGN(size);
    while (addr < end) {
        free_page(addr);
        addr += PAGE_SIZE;
    }
}

struct page *alloc_kmem_pages(gfp_t gfp_mask, unsigned int order) { return alloc_pages(gfp_mask, order); }
struct page *alloc_kmem_pages_node(int nid, gfp_t gfp_mask, unsigned int order)
{
    return alloc_pages_node(nid, gfp_mask, order);
}
void __free_kmem_pages(struct page *page, unsigned int order) { __free_pages(page, order); }
void free_kmem_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0)
        __free_kmem_pages(virt_to_page((void *)addr), order);
}

// One body, not split into a test and a call of the rest: every free of
// a page runs all of it.
__attribute__((noipa)) void __free_pages(struct page *page, unsigned int order)
{
    if (put_page_testzero(page)) {
        if (order == 0)
            free_page_to_pcp(page, false);
        else
            __free_pages_ok(page, order);
    }
}

void free_pages(unsigned long addr, unsigned int order)
{
    if (addr != 0) {
        WARN_ON_ONCE(!virt_addr_valid((void *)addr));
        __free_pages(virt_to_page((void *)addr), order);
    }
}

} // extern "C"

namespace {

void free_reserved_page(struct page *page)
{
    ClearPageReserved(page);
    init_page_count(page);
    __free_page(page);
    adjust_managed_page_count(page, 1);
}

} // namespace

extern "C" {

unsigned long free_reserved_area(void *start, void *end, int poison, const char *s)
{
    unsigned long first = PAGE_ALIGN((unsigned long)start);
    unsigned long last = (unsigned long)end & PAGE_MASK;
    unsigned long pages = 0;
    for (unsigned long pos = first; pos < last; pos += PAGE_SIZE, pages++) {
        if ((unsigned int)poison <= 0xFF)
            memset((void *)pos, poison, PAGE_SIZE);
        free_reserved_page(virt_to_page((void *)pos));
    }
    if (pages && s)
        pr_info("Freeing %s memory: %ldK (%p - %p)\n", s, (long)(pages << (PAGE_SHIFT - 10)), (void *)first,
                (void *)last);
    return pages;
}

// The page is counted in every total here and nowhere else: the hand-over
// cleared the managed counts before the first high page came.
void free_highmem_page(struct page *page)
{
    ClearPageReserved(page);
    init_page_count(page);
    __free_page(page);
    adjust_managed_page_count(page, 1);
}

bool gfp_pfmemalloc_allowed(gfp_t gfp_mask) { return (gfp_to_alloc_flags(gfp_mask) & ALLOCF_NO_WATERMARKS) != 0; }

// ---- Suspend

void pm_restrict_gfp_mask(void)
{
    WARN_ON(saved_gfp_mask);
    saved_gfp_mask = gfp_allowed_mask;
    gfp_allowed_mask &= ~(GFP_MAY_IO | GFP_MAY_FS);
}

void pm_restore_gfp_mask(void)
{
    if (saved_gfp_mask) {
        gfp_allowed_mask = saved_gfp_mask;
        saved_gfp_mask = 0;
    }
}

bool pm_suspended_storage(void) { return (gfp_allowed_mask & (GFP_MAY_IO | GFP_MAY_FS)) != (GFP_MAY_IO | GFP_MAY_FS); }

// ---- Reports

void warn_alloc_failed(gfp_t gfp_mask, unsigned int order, const char *fmt, ...)
{
    static DEFINE_RATELIMIT_STATE(nopage_rs, DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);
    if ((gfp_mask & GFP_QUIET) || !__ratelimit(&nopage_rs))
        return;

    // Only the task's own nodes matter, unless it may dig into every node.
    unsigned int filter = 1;
    if (!(gfp_mask & GFP_NO_RESERVES) && (current->flags & (TSK_MEMALLOC | TSK_EXITING)))
        filter &= ~1u;
    if (in_interrupt() || !(gfp_mask & GFP_MAY_WAIT))
        filter &= ~1u;

    if (fmt) {
        va_list args;
        va_start(args, fmt);
        struct va_format vaf = {fmt, &args};
        pr_warn("%pV", &vaf);
        va_end(args);
    }
    pr_warn("%s: page allocation failure: order:%d, mode:0x%x\n", current->comm, (int)order, (unsigned)gfp_mask);
    dump_stack();
    show_mem(filter);
}

bool skip_free_areas_node(unsigned int flags, int nid)
{
    // Filter bit 0: the task's cpuset nodes only.
    if (!(flags & 1))
        return false;
    unsigned int seq;
    bool ret;
    do {
        seq = read_seqcount_begin(&current->mems_allowed_seq);
        ret = !test_bit((unsigned)nid, current->mems_allowed.bits);
    } while (read_seqcount_retry(&current->mems_allowed_seq, seq));
    return ret;
}

void show_free_areas(unsigned int filter)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s per-cpu:\n", zone->name);
        unsigned int cpu;
        for_each_online_cpu(cpu)
        {
            struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, cpu);
            printk("CPU %4d: hi:%5d, btch:%4d usd:%4d\n", cpu, p->pcp.high, p->pcp.batch, p->pcp.count);
        }
    }

    printk("active_anon:%lu inactive_anon:%lu isolated_anon:%lu\n"
           " active_file:%lu inactive_file:%lu isolated_file:%lu\n"
           " unevictable:%lu dirty:%lu writeback:%lu unstable:%lu\n"
           " free:%lu slab_reclaimable:%lu slab_unreclaimable:%lu\n"
           " mapped:%lu shmem:%lu pagetables:%lu bounce:%lu\n"
           " free_cma:%lu\n",
           global_page_state(NR_ACTIVE_ANON), global_page_state(NR_INACTIVE_ANON),
           global_page_state(NR_ISOLATED_ANON), global_page_state(NR_ACTIVE_FILE),
           global_page_state(NR_INACTIVE_FILE), global_page_state(NR_ISOLATED_FILE),
           global_page_state(NR_UNEVICTABLE), global_page_state(NR_FILE_DIRTY), global_page_state(NR_WRITEBACK),
           global_page_state(NR_UNSTABLE_NFS), global_page_state(NR_FREE_PAGES),
           global_page_state(NR_SLAB_RECLAIMABLE), global_page_state(NR_SLAB_UNRECLAIMABLE),
           global_page_state(NR_FILE_MAPPED), global_page_state(NR_SHMEM), global_page_state(NR_PAGETABLE),
           global_page_state(NR_BOUNCE), global_page_state(NR_FREE_CMA_PAGES));

    auto kb = [](unsigned long pages) { return pages << (PAGE_SHIFT - 10); };
    for_each_populated_zone(zone)
    {
        if (skip_free_areas_node(filter, 0))
            continue;
        printk("%s free:%lukB min:%lukB low:%lukB high:%lukB active_anon:%lukB inactive_anon:%lukB "
               "active_file:%lukB inactive_file:%lukB unevictable:%lukB isolated(anon):%lukB "
               "isolated(file):%lukB present:%lukB managed:%lukB mlocked:%lukB dirty:%lukB writeback:%lukB "
               "mapped:%lukB shmem:%lukB slab_reclaimable:%lukB slab_unreclaimable:%lukB kernel_stack:%lukB "
               "pagetables:%lukB unstable:%lukB bounce:%lukB free_cma:%lukB writeback_tmp:%lukB "
               "pages_scanned:%lu all_unreclaimable? %s\n",
               zone->name, kb(zone_page_state(zone, NR_FREE_PAGES)), kb(min_wmark_pages(zone)),
               kb(low_wmark_pages(zone)), kb(high_wmark_pages(zone)), kb(zone_page_state(zone, NR_ACTIVE_ANON)),
               kb(zone_page_state(zone, NR_INACTIVE_ANON)), kb(zone_page_state(zone, NR_ACTIVE_FILE)),
               kb(zone_page_state(zone, NR_INACTIVE_FILE)), kb(zone_page_state(zone, NR_UNEVICTABLE)),
               kb(zone_page_state(zone, NR_ISOLATED_ANON)), kb(zone_page_state(zone, NR_ISOLATED_FILE)),
               kb(zone->present_pages), kb(zone->managed_pages), kb(zone_page_state(zone, NR_MLOCK)),
               kb(zone_page_state(zone, NR_FILE_DIRTY)), kb(zone_page_state(zone, NR_WRITEBACK)),
               kb(zone_page_state(zone, NR_FILE_MAPPED)), kb(zone_page_state(zone, NR_SHMEM)),
               kb(zone_page_state(zone, NR_SLAB_RECLAIMABLE)), kb(zone_page_state(zone, NR_SLAB_UNRECLAIMABLE)),
               zone_page_state(zone, NR_KERNEL_STACK) * (THREAD_SIZE / 1024), kb(zone_page_state(zone, NR_PAGETABLE)),
               kb(zone_page_state(zone, NR_UNSTABLE_NFS)), kb(zone_page_state(zone, NR_BOUNCE)),
               kb(zone_page_state(zone, NR_FREE_CMA_PAGES)), kb(zone_page_state(zone, NR_WRITEBACK_TEMP)),
               zone->pages_scanned, "no");
        printk("lowmem_reserve[]: %lu %lu %lu %lu\n", zone->lowmem_reserve[0], zone->lowmem_reserve[1],
               zone->lowmem_reserve[2], zone->lowmem_reserve[3]);
    }

    for_each_populated_zone(zone)
    {
        if (skip_free_areas_node(filter, 0))
            continue;
        unsigned long nr[MAX_ORDER], total = 0;
        unsigned char types[MAX_ORDER];
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            struct free_area *area = &zone->free_area[order];
            nr[order] = area->nr_free;
            total += nr[order] << order;
            types[order] = 0;
            for (int type = 0; type < MIGRATE_TYPES; type++)
                if (!list_empty(&area->free_list[type]))
                    types[order] |= 1 << type;
        }
        spin_unlock_irqrestore(&zone->lock, flags);
        char line[400];
        int n = 0;
        for (unsigned int order = 0; order < MAX_ORDER; order++) {
            n += scnprintf(line + n, sizeof(line) - n, "%lu*%lukB ", nr[order], kb(1UL << order));
            if (nr[order]) {
                static const char letters[] = "UEMRI";
                char buf[MIGRATE_TYPES + 1];
                int k = 0;
                for (int type = 0; type < MIGRATE_TYPES; type++)
                    if (types[order] & (1 << type))
                        buf[k++] = letters[type];
                buf[k] = 0;
                n += scnprintf(line + n, sizeof(line) - n, "(%s) ", buf);
            }
        }
        printk("%s: %s= %lukB\n", zone->name, line, kb(total));
    }
    hugetlb_show_meminfo();
    printk("%ld total pagecache pages\n", (long)global_page_state(NR_FILE_PAGES));
}

// ---- CPUs coming and going

void page_alloc_init(void)
{
    static struct notifier_block page_alloc_nb = {page_alloc_cpu_notify, nullptr, 0};
    register_cpu_notifier(&page_alloc_nb);
}

#ifndef TOVIX_HOST
// Hibernation: the zone's free frames are those on its buddy lists; every
// other frame loses its free mark unless the snapshot code took it (its
// forbidden mark says so).  Per-CPU lists must be drained first.
void mark_free_pages(struct zone *zone)
{
    if (!populated_zone(zone))
        return;
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    const unsigned long end = zone_end_pfn(zone);
    for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn++)
        if (pfn_valid(pfn)) {
            struct page *page = pfn_to_page(pfn);
            if (!swsusp_page_is_forbidden(page))
                swsusp_unset_page_free(page);
        }
    for (unsigned int order = 0; order < MAX_ORDER; order++)
        for (int t = 0; t < MIGRATE_TYPES; t++) {
            struct page *page;
            list_for_each_entry(page, &zone->free_area[order].free_list[t], lru) {
                const unsigned long pfn = page_to_pfn(page);
                for (unsigned long i = 0; i < (1UL << order); i++)
                    swsusp_set_page_free(pfn_to_page(pfn + i));
            }
        }
    spin_unlock_irqrestore(&zone->lock, flags);
}
#endif

} // extern "C"
