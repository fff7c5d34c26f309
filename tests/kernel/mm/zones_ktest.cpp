// The live node: zone boundaries against the memory limits, page records,
// the zone list, the wait tables and bit waits, and the CPU notifier chain.
#include <tovix/bootmem.h>
#include <tovix/cpu.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/wait.h>

#include "../../../mm/internal.h"
#include "mm_ktest_util.h"

namespace {

void zone_boundaries(ktest *t)
{
    struct zone *dma = zone_of_index(ZONE_DMA), *normal = zone_of_index(ZONE_NORMAL),
                *high = zone_of_index(ZONE_HIGHMEM);
    KT_EXPECT(t, zone_end_pfn(dma) <= MAX_DMA_PFN);
    KT_EXPECT_EQ(t, normal->zone_start_pfn, MAX_DMA_PFN);
    KT_EXPECT_EQ(t, zone_end_pfn(normal), max_low_pfn);
    // "kernelcore"/"movablecore" carve Movable out of the top populated
    // zone; without them it is empty.
    struct zone *movable = zone_of_index(ZONE_MOVABLE);
    unsigned long movable_start = zone_movable_pfn[0];
    KT_EXPECT_EQ(t, movable->present_pages != 0, movable_start != 0 && movable_start < max_pfn);
    if (max_pfn > max_low_pfn) {
        KT_EXPECT_EQ(t, high->zone_start_pfn, max_low_pfn);
        KT_EXPECT_EQ(t, zone_end_pfn(high), movable_start ? movable_start : max_pfn);
    } else {
        KT_EXPECT_EQ(t, high->present_pages, 0);
    }
    if (movable->present_pages) {
        KT_EXPECT_EQ(t, movable->zone_start_pfn, movable_start);
        KT_EXPECT_EQ(t, zone_end_pfn(movable), max_pfn);
        KT_EXPECT_EQ(t, movable_start % MAX_ORDER_NR_PAGES, 0);
    }
    KT_EXPECT(t, max_mapnr >= max_pfn);
    // Records carry their zone; the image stays reserved.
    KT_EXPECT_EQ(t, page_zonenum(pfn_to_page(max_low_pfn - 1)), ZONE_NORMAL);
    KT_EXPECT(t, PageReserved(virt_to_page((void *)&zone_boundaries)));
}

void zone_list_highest_first(ktest *t)
{
    struct zonelist *zl = &contig_page_data.node_zonelists[0];
    int last = MAX_NR_ZONES;
    int n = 0;
    for (struct zoneref *z = zl->_zonerefs; z->zone; z++, n++) {
        KT_EXPECT(t, z->zone_idx < last);
        KT_EXPECT(t, populated_zone(z->zone));
        last = z->zone_idx;
    }
    int populated = 0;
    struct zone *zone;
    for_each_populated_zone(zone) populated++;
    KT_EXPECT_EQ(t, n, populated);
    KT_EXPECT_EQ(t, page_group_by_mobility_disabled, 0);
}

int never_called(void *) { return 1; }

void wait_queues_and_bit_waits(ktest *t)
{
    static unsigned long word;
    wait_queue_head_t *wq = bit_waitqueue(&word, 3);
    struct zone *z = page_zone(virt_to_page(&word));
    KT_EXPECT(t, wq >= z->wait_table && wq < z->wait_table + z->wait_table_hash_nr_entries);
    KT_EXPECT(t, bit_waitqueue(&word, 3) == wq);
    KT_EXPECT(t, !waitqueue_active(wq));
    wake_up_bit(&word, 3); // nobody waits: nothing happens
    // A clear bit needs no sleep.
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit(&word, 3, never_called, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, out_of_line_wait_on_bit_lock(&word, 3, never_called, TASK_UNINTERRUPTIBLE), 0);
    KT_EXPECT_EQ(t, word, 1UL << 3);
    word = 0;

    wait_queue_head_t q;
    init_waitqueue_head(&q);
    wait_queue_t a = {0, nullptr, autoremove_wake_function, LIST_HEAD_INIT(a.task_list)};
    wait_queue_t b = {0, nullptr, autoremove_wake_function, LIST_HEAD_INIT(b.task_list)};
    add_wait_queue_exclusive(&q, &b);
    add_wait_queue(&q, &a);
    KT_EXPECT(t, q.task_list.next == &a.task_list && q.task_list.prev == &b.task_list);
    KT_EXPECT_EQ(t, b.flags, WQ_FLAG_EXCLUSIVE);
    remove_wait_queue(&q, &a);
    remove_wait_queue(&q, &b);
    KT_EXPECT(t, !waitqueue_active(&q));
    wake_up(&q);
}

int events_seen;
unsigned long last_event;

int count_events(struct notifier_block *, unsigned long action, void *)
{
    events_seen++;
    last_event = action;
    return NOTIFY_OK;
}

void cpu_notifier_chain(ktest *t)
{
    static struct notifier_block nb = {count_events, nullptr, 0};
    KT_EXPECT_EQ(t, register_cpu_notifier(&nb), 0);
    get_online_cpus();
    get_online_cpus();
    put_online_cpus();
    put_online_cpus();
    // An event no callback acts on reaches every registered block.
    cpu_notify(CPU_STARTING, (void *)0);
    KT_EXPECT_EQ(t, events_seen, 1);
    KT_EXPECT_EQ(t, last_event, CPU_STARTING);
    unregister_cpu_notifier(&nb);
    cpu_notify(CPU_STARTING, (void *)0);
    KT_EXPECT_EQ(t, events_seen, 1);
}

} // namespace

KTEST_SUITE(zones, KTEST_CASE(zone_boundaries), KTEST_CASE(zone_list_highest_first),
            KTEST_CASE(wait_queues_and_bit_waits), KTEST_CASE(cpu_notifier_chain));
