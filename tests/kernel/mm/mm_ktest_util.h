// Helpers the page-allocator suites share: snapshots of the free lists
// with the per-CPU lists drained first, so that a case can show it left
// the allocator exactly as it found it; and the free page count once
// everything that holds memory on the side has given it back, for the
// suites that show whole subsystems leave nothing behind.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/gfp.h>
#include <tovix/list.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/mutex.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rcupdate.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/vmstat.h>

#include "../../../mm/slab.h"

struct free_snapshot {
    unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
    unsigned long free_pages[MAX_NR_ZONES];
    // On the other processors' per-CPU lists, which this one cannot drain:
    // free, but counted in no zone's free pages.
    unsigned long on_cpu_lists[MAX_NR_ZONES];
};

static inline void take_free_snapshot(free_snapshot *s)
{
    drain_local_pages(nullptr);
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *z = &contig_page_data.node_zones[i];
        for (int o = 0; o < MAX_ORDER; o++)
            s->nr_free[i][o] = z->free_area[o].nr_free;
        s->free_pages[i] = zone_page_state_snapshot(z, NR_FREE_PAGES);
        s->on_cpu_lists[i] = 0;
        if (!z->pageset)
            continue;
        int cpu;
        for_each_online_cpu(cpu)
            s->on_cpu_lists[i] += (unsigned long)READ_ONCE(per_cpu_ptr(z->pageset, (unsigned int)cpu)->pcp.count);
    }
}

static inline bool same_snapshot(const free_snapshot *a, const free_snapshot *b)
{
    // The free lists alone: what sits on another processor's list moves
    // with that processor's work.
    return memcmp(a->nr_free, b->nr_free, sizeof(a->nr_free)) == 0 &&
           memcmp(a->free_pages, b->free_pages, sizeof(a->free_pages)) == 0;
}

static inline struct zone *zone_of_index(int i) { return &contig_page_data.node_zones[i]; }

// Everything that holds free memory on the side goes back first: frees
// still waiting for a grace period (records of earlier vmalloc frees, the
// remains of earlier suites' tasks), every cache's stacks and free slabs
// (the pages of an SLAB_RCU_FREE_PAGES cache, such as the one of the
// tasks' signal handlers, only after one more grace period), this CPU's
// page lists.  Then the free pages of every populated zone.
static inline unsigned long settled_free_pages()
{
    rcu_barrier();
    mutex_lock(&slab_mutex);
    struct kmem_cache *c;
    list_for_each_entry(c, &slab_caches, list) kmem_cache_shrink(c);
    mutex_unlock(&slab_mutex);
    rcu_barrier();
    drain_all_pages();
    unsigned long sum = 0;
    struct zone *zone;
    // A thread another CPU starts meanwhile (a kworker for the drain, say)
    // takes its stack from the same pages: live stacks count as returned.
    for_each_populated_zone(zone) sum += zone_page_state_snapshot(zone, NR_FREE_PAGES) +
                                         zone_page_state_snapshot(zone, NR_KERNEL_STACK) * (THREAD_SIZE / PAGE_SIZE);
    return sum;
}
