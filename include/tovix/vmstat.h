// Memory statistics: zone counters and event counters.
//
// A zone counter is an atomic value per zone and a global one, plus a
// small signed delta per CPU and zone that is folded into both when it
// passes the zone's threshold (and periodically).  Reads use the atomic
// values and show a negative one as 0; the _snapshot read adds the CPUs'
// deltas.  The __ update forms expect interrupts disabled (or no race on
// this CPU); the others update the delta with a per-CPU compare-and-swap.
//
// Event counters are plain per-CPU counts summed when read.
#pragma once

#include <tovix/atomic.h>
#include <tovix/mmzone.h>
#include <tovix/percpu.h>

enum vm_event_item {
    PGPGIN,
    PGPGOUT,
    PSWPIN,
    PSWPOUT,
    PGALLOC_DMA,
    PGALLOC_NORMAL,
    PGALLOC_HIGH,
    PGALLOC_MOVABLE,
    PGFREE,
    PGACTIVATE,
    PGDEACTIVATE,
    PGFAULT,
    PGMAJFAULT,
    PGREFILL_DMA,
    PGREFILL_NORMAL,
    PGREFILL_HIGH,
    PGREFILL_MOVABLE,
    PGSTEAL_KSWAPD_DMA,
    PGSTEAL_KSWAPD_NORMAL,
    PGSTEAL_KSWAPD_HIGH,
    PGSTEAL_KSWAPD_MOVABLE,
    PGSTEAL_DIRECT_DMA,
    PGSTEAL_DIRECT_NORMAL,
    PGSTEAL_DIRECT_HIGH,
    PGSTEAL_DIRECT_MOVABLE,
    PGSCAN_KSWAPD_DMA,
    PGSCAN_KSWAPD_NORMAL,
    PGSCAN_KSWAPD_HIGH,
    PGSCAN_KSWAPD_MOVABLE,
    PGSCAN_DIRECT_DMA,
    PGSCAN_DIRECT_NORMAL,
    PGSCAN_DIRECT_HIGH,
    PGSCAN_DIRECT_MOVABLE,
    PGSCAN_DIRECT_THROTTLE,
    PGINODESTEAL,
    SLABS_SCANNED,
    KSWAPD_INODESTEAL,
    KSWAPD_LOW_WMARK_HIT_QUICKLY,
    KSWAPD_HIGH_WMARK_HIT_QUICKLY,
    PAGEOUTRUN,
    ALLOCSTALL,
    PGROTATED,
    DROP_PAGECACHE,
    DROP_SLAB,
    PGMIGRATE_SUCCESS,
    PGMIGRATE_FAIL,
    COMPACTMIGRATE_SCANNED,
    COMPACTFREE_SCANNED,
    COMPACTISOLATED,
    COMPACTSTALL,
    COMPACTFAIL,
    COMPACTSUCCESS,
    HTLB_BUDDY_PGALLOC,
    HTLB_BUDDY_PGALLOC_FAIL,
    UNEVICTABLE_PGCULLED,
    UNEVICTABLE_PGSCANNED,
    UNEVICTABLE_PGRESCUED,
    UNEVICTABLE_PGMLOCKED,
    UNEVICTABLE_PGMUNLOCKED,
    UNEVICTABLE_PGCLEARED,
    UNEVICTABLE_PGSTRANDED,
    NR_VM_EVENT_ITEMS,
};
static_assert(PGSCAN_DIRECT_THROTTLE == 33 && UNEVICTABLE_PGSTRANDED == 60 && NR_VM_EVENT_ITEMS == 61);

enum writeback_stat_item {
    NR_DIRTY_THRESHOLD,
    NR_DIRTY_BG_THRESHOLD,
    NR_VM_WRITEBACK_STAT_ITEMS,
};

struct vm_event_state {
    unsigned long event[NR_VM_EVENT_ITEMS];
};

DECLARE_PER_CPU(struct vm_event_state, vm_event_states);

extern "C" {

extern atomic_long_t vm_stat[NR_VM_ZONE_STAT_ITEMS];

// Adds a per-CPU difference that left its threshold to the zone's and
// the machine's counters.
void __mod_zone_page_state_fold(struct zone *zone, enum zone_stat_item item, long x);
void __inc_zone_state(struct zone *zone, enum zone_stat_item item);
void __dec_zone_state(struct zone *zone, enum zone_stat_item item);
void __inc_zone_page_state(struct page *page, enum zone_stat_item item);
void __dec_zone_page_state(struct page *page, enum zone_stat_item item);
// Updates from any context.
void mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta);
void inc_zone_state(struct zone *zone, enum zone_stat_item item);
void inc_zone_page_state(struct page *page, enum zone_stat_item item);
void dec_zone_page_state(struct page *page, enum zone_stat_item item);

// The zone value with every online CPU's delta added.
unsigned long zone_page_state_snapshot(struct zone *zone, enum zone_stat_item item);

// Events: this CPU's counter.
void __count_vm_events(enum vm_event_item item, long delta);
// Sums over the online CPUs into ret[NR_VM_EVENT_ITEMS].
void all_vm_events(unsigned long *ret);
void sum_vm_events(unsigned long *ret);
// A dead CPU's events go to this CPU's counters.
void vm_events_fold_cpu(int cpu);

// Folding deltas into the zone and global values.
void refresh_cpu_vm_stats(void);
void cpu_vm_stats_fold(int cpu);
void drain_zonestat(struct zone *zone, struct per_cpu_pageset *pset);

// Thresholds of the per-CPU deltas.
int calculate_normal_threshold(struct zone *zone);
int calculate_pressure_threshold(struct zone *zone);
void refresh_zone_stat_thresholds(void);
void set_pgdat_percpu_threshold(pg_data_t *pgdat, int (*calculate_pressure)(struct zone *));

} // extern "C"

static inline unsigned long global_page_state(enum zone_stat_item item)
{
    long x = atomic_long_read(&vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

static inline unsigned long zone_page_state(struct zone *zone, enum zone_stat_item item)
{
    long x = atomic_long_read(&zone->vm_stat[item]);
    return x < 0 ? 0 : (unsigned long)x;
}

// Updates with interrupts disabled (or no race possible on this CPU).
// Inline: a change that stays inside the threshold only touches this
// CPU's difference, which every page fault and LRU move pays.
static __always_inline void __mod_zone_page_state(struct zone *zone, enum zone_stat_item item, long delta)
{
    struct per_cpu_pageset *pcp = this_cpu_ptr(zone->pageset);
    s8 *p = pcp->vm_stat_diff + item;
    long x = *p + delta;
    long t = pcp->stat_threshold;
    if (__builtin_expect(x > t || x < -t, 0)) {
        __mod_zone_page_state_fold(zone, item, x);
        x = 0;
    }
    *p = (s8)x;
}

static inline void __count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_event(enum vm_event_item item) { __count_vm_events(item, 1); }
static inline void count_vm_events(enum vm_event_item item, long delta) { __count_vm_events(item, delta); }

extern "C" {
// The per-zone reports of /proc, printed into `m`.
enum vmstat_report { VMSTAT_REPORT_BUDDYINFO, VMSTAT_REPORT_ZONEINFO, VMSTAT_REPORT_PAGETYPEINFO };
struct seq_file;
int vmstat_report_show(struct seq_file *m, enum vmstat_report which);
}
