// Helpers the page-allocator suites share: snapshots of the free lists
// with the per-CPU lists drained first, so that a case can show it left
// the allocator exactly as it found it.
#pragma once

#include <tovix/gfp.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/string.h>
#include <tovix/vmstat.h>

struct free_snapshot {
    unsigned long nr_free[MAX_NR_ZONES][MAX_ORDER];
    unsigned long free_pages[MAX_NR_ZONES];
};

static inline void take_free_snapshot(free_snapshot *s)
{
    drain_local_pages(nullptr);
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *z = &contig_page_data.node_zones[i];
        for (int o = 0; o < MAX_ORDER; o++)
            s->nr_free[i][o] = z->free_area[o].nr_free;
        s->free_pages[i] = zone_page_state_snapshot(z, NR_FREE_PAGES);
    }
}

static inline bool same_snapshot(const free_snapshot *a, const free_snapshot *b)
{
    return memcmp(a, b, sizeof(*a)) == 0;
}

static inline struct zone *zone_of_index(int i) { return &contig_page_data.node_zones[i]; }
