// Page-block isolation and compaction: a movable block isolated and given
// back with its free pages, an unmovable block refused, and an order-9
// block made by compaction in a zone that tmpfs pages fragmented.
#include <tovix/compaction.h>
#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/ktest.h>
#include <tovix/timer.h>
#include <tovix/mm.h>
#include <tovix/page-isolation.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/swap.h>
#include <tovix/vmstat.h>
#include <uapi/tovix/falloc.h>

#include "../../../mm/internal.h"
#include "shmem_pages_fixture.h"

namespace {

constexpr unsigned int kBlockOrder = pageblock_order;

// Whether a free block head is listed under migrate type mt at its order.
bool on_free_list(struct page *page, int mt)
{
    struct zone *zone = page_zone(page);
    bool found = false;
    unsigned long flags;
    spin_lock_irqsave(&zone->lock, flags);
    if (PageBuddy(page)) {
        struct page *p;
        list_for_each_entry(p, &zone->free_area[page_order(page)].free_list[mt], lru) if (p == page) found = true;
    }
    spin_unlock_irqrestore(&zone->lock, flags);
    return found;
}

void isolate_movable_block_and_undo(ktest *t)
{
    struct page *page = alloc_pages(GFP_HIGHUSER_MOVABLE_CTX, kBlockOrder);
    KT_EXPECT(t, page != nullptr);
    if (!page)
        return;
    unsigned long start = page_to_pfn(page);
    unsigned long end = start + pageblock_nr_pages;
    KT_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_MOVABLE);

    KT_EXPECT_EQ(t, start_isolate_page_range(start, end, MIGRATE_MOVABLE, false), 0);
    KT_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_ISOLATE);
    // In use: not yet isolated as a whole.
    KT_EXPECT_EQ(t, test_pages_isolated(start, end, false), -EBUSY);

    // Freed into an isolated block, the pages stay off the allocatable lists.
    // A walker of page frames may hold a passing reference to the head, and
    // the last put frees it: wait for that.
    __free_pages(page, kBlockOrder);
    int isolated = -EBUSY;
    for (int i = 0; i < 200 && (isolated = test_pages_isolated(start, end, false)) != 0; i++)
        msleep(10);
    KT_EXPECT_EQ(t, isolated, 0);
    KT_EXPECT(t, on_free_list(page, MIGRATE_ISOLATE));

    KT_EXPECT_EQ(t, undo_isolate_page_range(start, end, MIGRATE_MOVABLE), 0);
    KT_EXPECT_EQ(t, get_pageblock_migratetype(page), MIGRATE_MOVABLE);
    KT_EXPECT(t, on_free_list(page, MIGRATE_MOVABLE));
    KT_EXPECT_EQ(t, test_pages_isolated(start, end, false), -EBUSY);
}

// An isolated block freed beside a free neighbouring block of another type
// stays a block of its own: the isolation test finds it whole, the
// neighbour stays allocatable, and the undo gives both back.
void isolated_block_does_not_merge_with_its_free_neighbour(ktest *t)
{
    struct page *pair = alloc_pages(GFP_HIGHUSER_MOVABLE_CTX, kBlockOrder + 1);
    KT_EXPECT(t, pair != nullptr);
    if (!pair)
        return;
    split_page(pair, kBlockOrder + 1);
    struct page *low = pair, *high = pair + pageblock_nr_pages;
    unsigned long start = page_to_pfn(high), end = start + pageblock_nr_pages;
    KT_EXPECT_EQ(t, start_isolate_page_range(start, end, MIGRATE_MOVABLE, false), 0);

    // With interrupts off on this one CPU nothing takes the low block's
    // pages between their free and the high block's.
    unsigned long flags;
    local_irq_save(flags);
    for (unsigned long i = 0; i < pageblock_nr_pages; i++)
        __free_page(low + i);
    drain_local_pages(nullptr);
    bool low_free = PageBuddy(low) && page_order(low) == kBlockOrder;
    for (unsigned long i = 0; i < pageblock_nr_pages; i++)
        __free_page(high + i);
    local_irq_restore(flags);

    if (low_free) {
        KT_EXPECT(t, on_free_list(low, MIGRATE_MOVABLE));
        KT_EXPECT_EQ(t, page_order(low), kBlockOrder);
    }
    KT_EXPECT_EQ(t, test_pages_isolated(start, end, false), 0);
    KT_EXPECT(t, on_free_list(high, MIGRATE_ISOLATE));
    KT_EXPECT_EQ(t, undo_isolate_page_range(start, end, MIGRATE_MOVABLE), 0);
    KT_EXPECT(t, on_free_list(high, MIGRATE_MOVABLE) || !PageBuddy(high) || page_order(high) > kBlockOrder);
}

void isolate_unmovable_block_fails(ktest *t)
{
    // A slab page: in use, on no LRU list, never movable.
    void *obj = kmalloc(64, GFP_KERNEL_CTX);
    KT_EXPECT(t, obj != nullptr);
    if (!obj)
        return;
    struct page *page = virt_to_page(obj);
    int before = get_pageblock_migratetype(page);
    if (before == MIGRATE_MOVABLE) {
        // A fallback put it in a movable block: nothing to show here.
        kfree(obj);
        return;
    }
    unsigned long start = pageblock_start_pfn(page_to_pfn(page));
    KT_EXPECT_EQ(t, set_migratetype_isolate(pfn_to_page(start), false), -EBUSY);
    KT_EXPECT_EQ(t, start_isolate_page_range(start, start + pageblock_nr_pages, before, false), -EBUSY);
    KT_EXPECT_EQ(t, get_pageblock_migratetype(page), before);
    kfree(obj);
}

unsigned long large_free_blocks(void)
{
    drain_all_pages();
    unsigned long n = 0;
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *z = &contig_page_data.node_zones[i];
        if (!populated_zone(z))
            continue;
        for (unsigned int o = kBlockOrder; o < MAX_ORDER; o++)
            n += z->free_area[o].nr_free;
    }
    return n;
}

unsigned long event_count(enum vm_event_item item)
{
    unsigned long ev[NR_VM_EVENT_ITEMS];
    all_vm_events(ev);
    return ev[item];
}

inline unsigned char page_byte(unsigned long i) { return (unsigned char)(i * 7 + 1); }

// Fills memory with tmpfs pages until no free block of order 9 is left,
// frees every other page, then compacts: an order-9 block comes back and
// every page left in the file still holds its byte.
void order9_block_after_fragmentation(ktest *t)
{
    constexpr unsigned long kMaxPages = 48 * 1024;
    spf_instance fs;
    if (spf_mount(t, &fs, 0))
        return;
    struct file *f = spf_file(t, &fs, (loff_t)kMaxPages * PAGE_SIZE);
    if (!f) {
        spf_unmount(&fs);
        return;
    }
    unsigned long filled = 0;
    for (; filled < kMaxPages; filled++) {
        unsigned char b = page_byte(filled);
        if (spf_write(f, &b, 1, (loff_t)filled * PAGE_SIZE) != 1)
            break;
        if (!(filled % 256) && large_free_blocks() == 0)
            break;
    }
    // Every other page back: the free memory is there, in small pieces.
    for (unsigned long i = 1; i < filled; i += 2)
        spf_fallocate(f, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (loff_t)i * PAGE_SIZE, PAGE_SIZE);
    lru_add_drain_all();
    unsigned long before = large_free_blocks();
    unsigned long migrated_before = event_count(PGMIGRATE_SUCCESS);
    unsigned long scanned_before = event_count(COMPACTMIGRATE_SCANNED);
    printk("compact: %lu pages filled, %lu large free blocks before compaction\n", filled, before);

    sysctl_compaction_handler(nullptr, 1, nullptr, nullptr, nullptr);

    unsigned long after = large_free_blocks();
    printk("compact: %lu large free blocks after, %lu pages migrated\n", after,
           event_count(PGMIGRATE_SUCCESS) - migrated_before);
    KT_EXPECT(t, after > before);
    KT_EXPECT(t, event_count(PGMIGRATE_SUCCESS) > migrated_before);
    KT_EXPECT(t, event_count(COMPACTMIGRATE_SCANNED) > scanned_before);
    struct page *big = alloc_pages(GFP_HIGHUSER_MOVABLE_CTX | GFP_FAIL_FAST | GFP_QUIET, kBlockOrder);
    KT_EXPECT(t, big != nullptr);
    if (big)
        __free_pages(big, kBlockOrder);

    unsigned long bad = 0;
    for (unsigned long i = 0; i < filled; i += 2)
        if (spf_byte(f, i, 0) != page_byte(i))
            bad++;
    KT_EXPECT_EQ(t, bad, 0);
    spf_close(f);
    spf_unmount(&fs);
}

} // namespace

KTEST_SUITE(compact, KTEST_CASE(isolate_movable_block_and_undo),
            KTEST_CASE(isolated_block_does_not_merge_with_its_free_neighbour), KTEST_CASE(isolate_unmovable_block_fails),
            KTEST_CASE(order9_block_after_fragmentation));
