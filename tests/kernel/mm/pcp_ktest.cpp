// The per-CPU page lists of the live zones: the real sets' sizes, a list
// filling to its high mark and returning a batch coldest first, the high
// mark of 0, and draining.  The cases that need particular sizes point
// the zone at a per-CPU fixture set and put the real one back after.
#include <tovix/gfp.h>
#include <tovix/irqflags.h>
#include <tovix/cpumask.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>

#include "../../../mm/internal.h"
#include "mm_ktest_util.h"

namespace {

DEFINE_PER_CPU(struct per_cpu_pageset, test_pageset);

struct fixture_set {
    struct zone *zone;
    struct per_cpu_pageset *saved;
    struct per_cpu_pages *pcp;

    fixture_set(struct zone *z, int high, int batch) : zone(z), saved(z->pageset)
    {
        drain_local_pages(nullptr);
        struct per_cpu_pageset *p = this_cpu_ptr(&test_pageset);
        pageset_init(p);
        p->pcp.high = high;
        p->pcp.batch = batch;
        pcp = &p->pcp;
        zone->pageset = &test_pageset;
    }
    ~fixture_set()
    {
        drain_local_pages(nullptr);
        zone->pageset = saved;
    }
};

struct zone *normal_zone() { return zone_of_index(ZONE_NORMAL); }

void real_sets_have_the_computed_sizes(ktest *t)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        KT_EXPECT(t, zone->pageset != &boot_pageset);
        unsigned int cpu;
        for_each_possible_cpu(cpu)
        {
            struct per_cpu_pages *pcp = &per_cpu_ptr(zone->pageset, cpu)->pcp;
            int batch = zone_batchsize(zone);
            KT_EXPECT_EQ(t, pcp->high, 6 * batch);
            KT_EXPECT_EQ(t, pcp->batch, batch < 1 ? 1 : batch);
        }
    }
}

void list_fills_to_high_and_returns_coldest_batch(ktest *t)
{
    struct zone *z = normal_zone();
    struct page *p[6];
    for (auto &x : p)
        x = alloc_page(GFP_KERNEL_CTX);
    for (auto *x : p)
        KT_EXPECT(t, x != nullptr && page_zone(x) == z);
    if (t->failures)
        return;
    {
        fixture_set f(z, 6, 3);
        unsigned long flags;
        for (int i = 0; i < 5; i++)
            __free_page(p[i]);
        KT_EXPECT_EQ(t, f.pcp->count, 5);
        unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);
        __free_page(p[5]);
        KT_EXPECT_EQ(t, f.pcp->count, 3);
        KT_EXPECT_EQ(t, zone_page_state_snapshot(z, NR_FREE_PAGES), free_before + 3);
        // The three freed first went back; the three last stay, hot.
        for (int i = 0; i < 3; i++)
            KT_EXPECT(t, is_free_buddy_page(p[i]));
        for (int i = 3; i < 6; i++)
            KT_EXPECT(t, !is_free_buddy_page(p[i]));
        local_irq_save(flags);
        struct page *hot = alloc_page(GFP_KERNEL_CTX);
        local_irq_restore(flags);
        KT_EXPECT(t, hot == p[5]);
        if (hot)
            __free_page(hot);
    }
}

// A high mark of 0 (small zones, the boot set) must send every page back.
void high_mark_zero_returns_every_page(ktest *t)
{
    struct zone *z = normal_zone();
    struct page *p = alloc_page(GFP_KERNEL_CTX);
    KT_EXPECT(t, p != nullptr);
    if (!p)
        return;
    fixture_set f(z, 0, 1);
    unsigned long free_before = zone_page_state_snapshot(z, NR_FREE_PAGES);
    __free_page(p);
    KT_EXPECT_EQ(t, f.pcp->count, 0);
    KT_EXPECT_EQ(t, zone_page_state_snapshot(z, NR_FREE_PAGES), free_before + 1);
}

// The other CPUs' lists are drained too, so they start empty; those CPUs
// may still take or give pages of their own meanwhile, which changes the
// free lists: the exchange is tried again then, and a page lost to the
// refill or the drain shows in every try.
void refill_takes_a_batch_and_drain_gives_it_back(ktest *t)
{
    bool same = false;
    for (int attempt = 0; attempt < 20 && !same && !t->failures; attempt++) {
        free_snapshot before, after;
        drain_all_pages();
        take_free_snapshot(&before);
        struct zone *z = normal_zone();
        int batch = this_cpu_ptr(z->pageset)->pcp.batch;
        struct page *p = alloc_page(GFP_KERNEL_CTX);
        KT_EXPECT(t, p != nullptr);
        KT_EXPECT_EQ(t, this_cpu_ptr(z->pageset)->pcp.count, batch - 1);
        if (p)
            __free_page(p);
        KT_EXPECT_EQ(t, this_cpu_ptr(z->pageset)->pcp.count, batch);
        drain_all_pages();
        KT_EXPECT_EQ(t, this_cpu_ptr(z->pageset)->pcp.count, 0);
        take_free_snapshot(&after);
        same = same_snapshot(&before, &after);
        if (!same && num_online_cpus() == 1)
            break;
    }
    KT_EXPECT(t, same);
}

} // namespace

KTEST_SUITE(pcp, KTEST_CASE(real_sets_have_the_computed_sizes), KTEST_CASE(list_fills_to_high_and_returns_coldest_batch),
            KTEST_CASE(high_mark_zero_returns_every_page), KTEST_CASE(refill_takes_a_batch_and_drain_gives_it_back));
