// Zone counters, event counters, their per-CPU deltas and thresholds, and
// the fragmentation index.
//
// A zone counter lives three times: the global value, the zone's value
// and one signed byte per CPU and zone (in the zone's per-CPU page set).
// An update changes the byte and folds it into both values once it passes
// the zone's threshold, so a hot counter costs a locked addition only every
// threshold updates.  Until the real per-CPU page sets exist every zone
// shares `boot_pageset`, whose threshold 0 folds every update at once: a
// byte shared by several zones never holds anything.
//
// The periodic fold of the deltas that stay below their thresholds is in
// vmstat_work.cpp.
#include <tovix/bitops.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/mm.h>
#include <tovix/percpu-alloc.h>
#include <tovix/string.h>

#include "internal.h"

extern "C" {
atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];
}
DEFINE_PER_CPU(struct vm_event_state, vm_event_states);

namespace {

inline struct per_cpu_pageset *this_pageset(struct zone *zone) { return this_cpu_ptr(zone->pageset); }

inline void zone_page_state_add(long x, struct zone *zone, enum zone_stat_item item)
{
    atomic_long_add(x, &zone->vm_stat[item]);
    atomic_long_add(x, &vm_stat[item]);
}

// The pages' counter is folded at a 1.5 x threshold stride for runs of
// increments: it overshoots by half a threshold on the way out.
inline long overstep_inc(long v, long t) { return v > t ? v + t / 2 : 0; }

} // namespace

extern "C" {

void __mod_zone_page_state_fold(struct zone *zone, enum zone_stat_item item, long x)
{
    zone_page_state_add(x, zone, item);
}

void __inc_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_pageset(zone);
    s8 *p = pcp->vm_stat_diff + item;
    long v = *p + 1;
    long t = pcp->stat_threshold;
    if (v > t) {
        long overstep = t / 2;
        zone_page_state_add(v + overstep, zone, item);
        v = -overstep;
    }
    *p = (s8)v;
}

void __dec_zone_state(struct zone *zone, enum zone_stat_item item)
{
    struct per_cpu_pageset *pcp = this_pageset(zone);
    s8 *p = pcp->vm_stat_diff + item;
    long v = *p - 1;
    long t = pcp->stat_threshold;
    if (v < -t) {
        long overstep = t / 2;
        zone_page_state_add(v - overstep, zone, item);
        v = overstep;
    }
    *p = (s8)v;
}

void __inc_zone_page_state(struct page *page, enum zone_stat_item item) { __inc_zone_state(page_zone(page), item); }
void __dec_zone_page_state(struct page *page, enum zone_stat_item item) { __dec_zone_state(page_zone(page), item); }

} // extern "C"

namespace {

// The compare-and-swap forms: the same arithmetic computed from the old
// byte, installed with a byte exchange on this CPU's delta, retried until
// no interrupt changed the byte in between.  overstep_mode is 0 for a
// plain delta, 1 for an increment and -1 for a decrement.
void mod_state(struct zone *zone, enum zone_stat_item item, long delta, int overstep_mode)
{
    struct per_cpu_pageset *pcp = this_pageset(zone);
    s8 *p = pcp->vm_stat_diff + item;
    s8 o, n;
    long z;
    do {
        z = 0;
        long t = __atomic_load_n(&pcp->stat_threshold, __ATOMIC_RELAXED);
        o = __atomic_load_n(p, __ATOMIC_RELAXED);
        n = (s8)0;
        long x = o + delta;
        if (x > t || x < -t) {
            long os = overstep_mode * (t >> 1);
            z = x + os;
            x = -os;
        }
        n = (s8)x;
    } while (!__atomic_compare_exchange_n(p, &o, n, false, __ATOMIC_SEQ_CST, __ATOMIC_RELAXED));
    if (z)
        zone_page_state_add(z, zone, item);
}

} // namespace

extern "C" {

void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta) { mod_state(zone, item, delta, 0); }
void inc_zone_state(struct zone *zone, enum zone_stat_item item) { mod_state(zone, item, 1, 1); }
void inc_zone_page_state(struct page *page, enum zone_stat_item item) { mod_state(page_zone(page), item, 1, 1); }
void dec_zone_page_state(struct page *page, enum zone_stat_item item) { mod_state(page_zone(page), item, -1, -1); }

unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    // Zones on the boot set share its bytes, which always hold 0.
    unsigned int cpu;
    for_each_online_cpu(cpu) x += per_cpu_ptr(zone->pageset, cpu)->vm_stat_diff[item];
    return x < 0 ? 0 : (unsigned long)x;
}

void __count_vm_events(enum vm_event_item item, long delta)
{
    this_cpu_ptr(&vm_event_states)->event[item] += (unsigned long)delta;
}

void sum_vm_events(unsigned long *ret)
{
    memset(ret, 0, NR_VM_EVENT_ITEMS * sizeof(unsigned long));
    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        struct vm_event_state *s = per_cpu_ptr(&vm_event_states, cpu);
        for (int i = 0; i < NR_VM_EVENT_ITEMS; i++)
            ret[i] += s->event[i];
    }
}

void all_vm_events(unsigned long *ret)
{
    get_online_cpus();
    sum_vm_events(ret);
    put_online_cpus();
}

void vm_events_fold_cpu(int cpu)
{
    struct vm_event_state *fold = per_cpu_ptr(&vm_event_states, (unsigned int)cpu);
    for (int i = 0; i < NR_VM_EVENT_ITEMS; i++) {
        count_vm_events((enum vm_event_item)i, (long)fold->event[i]);
        fold->event[i] = 0;
    }
}

// ---- Folding

void refresh_cpu_vm_stats(void)
{
    long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        struct per_cpu_pageset *p = this_pageset(zone);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            s8 v = __atomic_exchange_n(&p->vm_stat_diff[i], (s8)0, __ATOMIC_SEQ_CST);
            if (v) {
                atomic_long_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (global_diff[i])
            atomic_long_add(global_diff[i], &vm_stat[i]);
}

void cpu_vm_stats_fold(int cpu)
{
    long global_diff[NR_VM_ZONE_STAT_ITEMS] = {};
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        struct per_cpu_pageset *p = per_cpu_ptr(zone->pageset, (unsigned int)cpu);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
            if (p->vm_stat_diff[i]) {
                long v = p->vm_stat_diff[i];
                p->vm_stat_diff[i] = 0;
                atomic_long_add(v, &zone->vm_stat[i]);
                global_diff[i] += v;
            }
        }
    }
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        if (global_diff[i])
            atomic_long_add(global_diff[i], &vm_stat[i]);
}

void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset)
{
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++) {
        if (pset->vm_stat_diff[i]) {
            long v = pset->vm_stat_diff[i];
            pset->vm_stat_diff[i] = 0;
            atomic_long_add(v, &zone->vm_stat[i]);
            atomic_long_add(v, &vm_stat[i]);
        }
    }
}

// ---- Thresholds

int calculate_normal_threshold(struct zone *zone)
{
    int online = (int)cpumask_weight(cpu_online_mask);
    int mem = (int)(zone->managed_pages >> (27 - PAGE_SHIFT)); // in 128 MiB units
    int threshold = 2 * fls(online) * (1 + fls(mem));
    return threshold > 125 ? 125 : threshold;
}

int calculate_pressure_threshold(struct zone *zone)
{
    int online = (int)cpumask_weight(cpu_online_mask);
    if (online < 1)
        online = 1;
    int watermark_distance = (int)(zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN]);
    int threshold = watermark_distance / online;
    if (threshold < 1)
        threshold = 1;
    return threshold > 125 ? 125 : threshold;
}

void refresh_zone_stat_thresholds(void)
{
    struct zone *zone;
    for_each_populated_zone(zone)
    {
        // The boot set is shared by every zone and keeps threshold 0.
        if (zone->pageset == &boot_pageset)
            continue;
        int threshold = calculate_normal_threshold(zone);
        unsigned int cpu;
        for_each_online_cpu(cpu) per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;

        // The free count may drift by more than the min-to-low gap: near
        // the marks the watermark test must take the precise sum.
        unsigned long tolerate_drift = zone->watermark[WMARK_LOW] - zone->watermark[WMARK_MIN];
        unsigned long max_drift = cpumask_weight(cpu_online_mask) * (unsigned long)threshold;
        if (max_drift > tolerate_drift)
            zone->percpu_drift_mark = zone->watermark[WMARK_HIGH] + max_drift;
    }
}

void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *))
{
    for (int i = 0; i < pgdat->nr_zones; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!zone->percpu_drift_mark || zone->pageset == &boot_pageset)
            continue;
        int threshold = calculate_pressure(zone);
        unsigned int cpu;
        for_each_possible_cpu(cpu) per_cpu_ptr(zone->pageset, cpu)->stat_threshold = (s8)threshold;
    }
}

// ---- Fragmentation

void fill_contig_page_info(struct zone *zone, unsigned int suitable_order, struct contig_page_info *info)
{
    info->free_pages = 0;
    info->free_blocks_total = 0;
    info->free_blocks_suitable = 0;
    for (unsigned int order = 0; order < MAX_ORDER; order++) {
        unsigned long blocks = zone->free_area[order].nr_free;
        info->free_blocks_total += blocks;
        info->free_pages += blocks << order;
        if (order >= suitable_order)
            info->free_blocks_suitable += blocks << (order - suitable_order);
    }
}

// Near 1000: the request failed for fragmentation; near 0: for want of
// memory; -1000: it would not fail.
int __fragmentation_index(unsigned int order, struct contig_page_info *info)
{
    unsigned long requested = 1UL << order;
    if (!info->free_blocks_total)
        return 0;
    if (info->free_blocks_suitable)
        return -1000;
    u64 scaled = (u64)info->free_pages * 1000 / requested;
    return 1000 - (int)((1000 + scaled) / info->free_blocks_total);
}

int fragmentation_index(struct zone *zone, unsigned int order)
{
    struct contig_page_info info;
    fill_contig_page_info(zone, order, &info);
    return __fragmentation_index(order, &info);
}

int unusable_free_index(unsigned int order, struct contig_page_info *info)
{
    if (!info->free_pages)
        return 1000;
    return (int)((u64)(info->free_pages - (info->free_blocks_suitable << order)) * 1000 / info->free_pages);
}

} // extern "C"
