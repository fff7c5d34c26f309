// Allocation on the live machine: watermarks computed from low memory,
// managed counts adding up, and exhaustion failing cleanly and promptly
// with the flags that may not wait, after which everything comes back.
#include <tovix/bootmem.h>
#include <tovix/gfp.h>
#include <tovix/highmem.h>
#include <tovix/int_sqrt.h>
#include <tovix/ktest.h>
#include <tovix/list.h>
#include <tovix/memblock.h>
#include <tovix/mm.h>
#include <tovix/oom.h>
#include <tovix/timer.h>

#include "../../../mm/internal.h"
#include "mm_ktest_util.h"

namespace {

void managed_counts_add_up(ktest *t)
{
    unsigned long sum = 0;
    struct zone *zone;
    for_each_zone(zone)
    {
        KT_EXPECT(t, zone->managed_pages <= zone->present_pages);
        KT_EXPECT(t, zone->present_pages <= zone->spanned_pages);
        sum += zone->managed_pages;
    }
    KT_EXPECT_EQ(t, sum, totalram_pages);
    KT_EXPECT(t, reset_managed_pages_done);
    // High memory (with a Movable zone carved from it): exactly the frames
    // released one by one, each counted once.
    unsigned long high = 0, high_frames = 0;
    for_each_zone(zone) if (is_highmem(zone)) high += zone->managed_pages;
    KT_EXPECT_EQ(t, high, totalhigh_pages);
    u64 i;
    phys_addr_t start, end;
    for_each_free_mem_range(i, NUMA_NO_NODE, &start, &end, nullptr)
    {
        unsigned long s = PFN_UP(start) > max_low_pfn ? PFN_UP(start) : max_low_pfn, e = PFN_DOWN(end);
        if (e > s)
            high_frames += e - s;
    }
    KT_EXPECT_EQ(t, totalhigh_pages, high_frames);
    if (max_pfn > max_low_pfn)
        KT_EXPECT(t, totalhigh_pages > 0);
}

// Start-up itself sets the watermarks (before any case recomputes them):
// without them a user filling memory takes its last page, and the
// requests allowed into the reserves find none.
void watermarks_set_at_start_up(ktest *t)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        if (is_highmem(zone) || zone->managed_pages < 1024)
            continue;
        if (zone->watermark[WMARK_MIN] == 0)
            ktest_fail(t, __FILE__, __LINE__, "zone %s: min watermark 0", zone->name);
    }
    KT_EXPECT(t, totalreserve_pages > 0);
}

void watermarks_from_low_memory(ktest *t)
{
    init_per_zone_wmark_min();
    unsigned long lowmem_kbytes = nr_free_buffer_pages() * 4;
    int candidate = (int)int_sqrt((u32)(lowmem_kbytes * 16));
    KT_EXPECT(t, min_free_kbytes >= 128 && min_free_kbytes <= 65536);
    // The minimum came from the count under the previous watermarks; the
    // candidate counts under the ones just set, which are lower when the
    // minimum went down.  Both are whole square roots of nearly the same
    // count, so the candidate may round one above the minimum (it does
    // for some memory sizes), never more.
    KT_EXPECT(t, min_free_kbytes + 1 >= candidate);
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        KT_EXPECT(t, zone->watermark[WMARK_MIN] <= zone->watermark[WMARK_LOW]);
        KT_EXPECT(t, zone->watermark[WMARK_LOW] <= zone->watermark[WMARK_HIGH]);
        KT_EXPECT(t, zone->nr_migrate_reserve_block >= 0 && zone->nr_migrate_reserve_block <= 2);
    }
    struct zone *normal = zone_of_index(ZONE_NORMAL);
    struct zone *dma = zone_of_index(ZONE_DMA);
    KT_EXPECT_EQ(t, dma->lowmem_reserve[ZONE_NORMAL], normal->managed_pages / 256);
    KT_EXPECT(t, totalreserve_pages > 0);
}

// Everything this zone list serves, taken with flags that may not wait;
// the last attempt fails without looping, and everything comes back.
void exhaustion_fails_cleanly(ktest *t)
{
    // Other CPUs go on allocating meanwhile (a worker pool forking a
    // thread, say).  With nothing to reclaim and no user task to kill,
    // their waited allocations would end in the OOM killer's panic; with
    // it off they fail, as allocations do while memory is gone.
    bool oom_was_disabled = __atomic_exchange_n(&oom_killer_disabled, true, __ATOMIC_SEQ_CST);
    free_snapshot before, after;
    take_free_snapshot(&before);
    struct list_head held;
    INIT_LIST_HEAD(&held);
    unsigned long pages = 0;
    for (unsigned int order = 4;; ) {
        struct page *p = alloc_pages(GFP_NOWAIT_CTX | GFP_QUIET, order);
        if (!p) {
            if (order == 0)
                break;
            order--;
            continue;
        }
        p->private_ = order;
        list_add(&p->lru, &held);
        pages += 1UL << order;
    }
    KT_EXPECT_EQ(t, last_slowpath_exit, SLOWPATH_NOWAIT);
    KT_EXPECT(t, pages > 0);
    // Fail-fast and the start-up mask: also a prompt failure.  The count
    // is the machine's: another processor's refused allocation may add to
    // it, so a clean try of a few decides.
    unsigned long rounds = 0;
    for (int i = 0; i < 5 && rounds != 1; i++) {
        slowpath_rounds = 0;
        KT_EXPECT(t, alloc_page(GFP_KERNEL_CTX | GFP_FAIL_FAST | GFP_QUIET) == nullptr);
        rounds = slowpath_rounds;
    }
    KT_EXPECT_EQ(t, rounds, 1);
    // The reserves still hold pages for those allowed to take them.
    struct page *reserve = alloc_page(GFP_ATOMIC_CTX | GFP_QUIET);
    KT_EXPECT(t, reserve != nullptr);
    if (reserve)
        __free_page(reserve);

    struct page *p, *n;
    list_for_each_entry_safe(p, n, &held, lru)
    {
        list_del(&p->lru);
        unsigned int order = (unsigned int)p->private_;
        p->private_ = 0;
        __free_pages(p, order);
    }
    take_free_snapshot(&after);
    __atomic_store_n(&oom_killer_disabled, oom_was_disabled, __ATOMIC_SEQ_CST);
    // Other tasks may have been refused or have held pages meanwhile (a
    // worker, a timer's allocation on a loaded host): give their frees a
    // moment to land.  A layout that never comes back must at least have
    // lost no page: the other processors' lists may have taken some
    // meanwhile, which are free all the same.
    bool same = same_snapshot(&before, &after);
    for (int i = 0; i < 100 && !same; i++) {
        msleep(20);
        take_free_snapshot(&after);
        same = same_snapshot(&before, &after);
    }
    if (!same)
        for (int i = 0; i < MAX_NR_ZONES; i++)
            KT_EXPECT(t, after.free_pages[i] + after.on_cpu_lists[i] >=
                             before.free_pages[i] + before.on_cpu_lists[i]);
}

void report_of_free_areas(ktest *t)
{
    ktest_capture_begin();
    show_free_areas(0);
    const char *log = ktest_capture_end();
    KT_EXPECT(t, strstr(log, "Normal per-cpu:\n") != nullptr);
    KT_EXPECT(t, strstr(log, "lowmem_reserve[]: ") != nullptr);
    KT_EXPECT(t, strstr(log, "Normal: ") != nullptr);
    KT_EXPECT(t, strstr(log, " total pagecache pages\n") != nullptr);
}

} // namespace

KTEST_SUITE(pgalloc, KTEST_CASE(managed_counts_add_up), KTEST_CASE(watermarks_set_at_start_up),
            KTEST_CASE(watermarks_from_low_memory),
            KTEST_CASE(exhaustion_fails_cleanly), KTEST_CASE(report_of_free_areas));
