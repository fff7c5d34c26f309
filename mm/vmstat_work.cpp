// The periodic fold of the per-CPU zone counter deltas, and the CPU
// notifier and start-up that keep it running on every online CPU.
//
// A delta below its zone's threshold never folds on its own, so without
// this a counter that stops changing could read wrong by up to a threshold
// per CPU for ever.  Each online CPU owns one deferrable delayed work item
// (`vmstat_work`) that folds only that CPU's deltas, on that CPU, which is
// what lets refresh_cpu_vm_stats work on bytes no other CPU writes.
// Deferrable: an idle CPU is not woken to fold deltas nobody is changing.
// The first runs are spread over the CPUs (__round_jiffies_relative) so
// they do not all fold on the same tick.
//
// Kept apart from vmstat.cpp, whose counter arithmetic the host tests
// build without timers or workqueues.  The /proc reports wait for the proc
// filesystem.
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/jiffies.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/pageblock-flags.h>
#include <tovix/proc_fs.h>
#include <tovix/seq_file.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>
#include <tovix/swap.h>
#include <tovix/writeback.h>
#include <tovix/percpu-alloc.h>
#include <tovix/timer.h>
#include <tovix/vmstat.h>
#include <tovix/workqueue.h>

#include "internal.h"

extern "C" {
// The fold period, in ticks (the vm.stat_interval tunable, in seconds).
int sysctl_stat_interval = HZ;
}

namespace {

DEFINE_PER_CPU(struct delayed_work, vmstat_work);

void vmstat_update(struct work_struct *w)
{
    refresh_cpu_vm_stats();
    // The kworker runs bound to the CPU whose item this is.
    schedule_delayed_work_on(raw_smp_processor_id(), to_delayed_work(w),
                             round_jiffies_relative((unsigned long)sysctl_stat_interval));
}

void start_cpu_timer(int cpu)
{
    struct delayed_work *work = &per_cpu(vmstat_work, (unsigned int)cpu);
    INIT_DEFERRABLE_WORK(work, vmstat_update);
    schedule_delayed_work_on(cpu, work, __round_jiffies_relative(HZ, cpu));
}

} // namespace

extern "C" {

int vmstat_cpuup_callback(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action) {
    case CPU_ONLINE:
    case CPU_ONLINE_FROZEN:
        refresh_zone_stat_thresholds();
        start_cpu_timer(cpu);
        break;
    case CPU_DOWN_PREPARE:
    case CPU_DOWN_PREPARE_FROZEN:
        // What the CPU still holds is folded by the page allocator's
        // CPU-dead hook; the item must not run (or re-arm) meanwhile.
        cancel_delayed_work_sync(&per_cpu(vmstat_work, (unsigned int)cpu));
        break;
    case CPU_DOWN_FAILED:
    case CPU_DOWN_FAILED_FROZEN:
        start_cpu_timer(cpu);
        break;
    case CPU_DEAD:
    case CPU_DEAD_FROZEN:
        refresh_zone_stat_thresholds();
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

} // extern "C"

namespace {
struct notifier_block vmstat_notifier = {vmstat_cpuup_callback, nullptr, 0};
}


// ---- The reports: /proc/vmstat, zoneinfo, buddyinfo, pagetypeinfo

// Operation tables name only the slots they fill.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

const char *const vmstat_text[] = {
    // Zone counters.
    "nr_free_pages", "nr_alloc_batch", "nr_inactive_anon", "nr_active_anon", "nr_inactive_file",
    "nr_active_file", "nr_unevictable", "nr_mlock", "nr_anon_pages", "nr_mapped", "nr_file_pages", "nr_dirty",
    "nr_writeback", "nr_slab_reclaimable", "nr_slab_unreclaimable", "nr_page_table_pages", "nr_kernel_stack",
    "nr_unstable", "nr_bounce", "nr_vmscan_write", "nr_vmscan_immediate_reclaim", "nr_writeback_temp",
    "nr_isolated_anon", "nr_isolated_file", "nr_shmem", "nr_dirtied", "nr_written", "workingset_refault",
    "workingset_activate", "workingset_nodereclaim", "nr_anon_transparent_hugepages", "nr_free_cma",
    // The writeback thresholds.
    "nr_dirty_threshold", "nr_dirty_background_threshold",
    // Events.
    "pgpgin", "pgpgout", "pswpin", "pswpout", "pgalloc_dma", "pgalloc_normal", "pgalloc_high", "pgalloc_movable",
    "pgfree", "pgactivate", "pgdeactivate", "pgfault", "pgmajfault", "pgrefill_dma", "pgrefill_normal",
    "pgrefill_high", "pgrefill_movable", "pgsteal_kswapd_dma", "pgsteal_kswapd_normal", "pgsteal_kswapd_high",
    "pgsteal_kswapd_movable", "pgsteal_direct_dma", "pgsteal_direct_normal", "pgsteal_direct_high",
    "pgsteal_direct_movable", "pgscan_kswapd_dma", "pgscan_kswapd_normal", "pgscan_kswapd_high",
    "pgscan_kswapd_movable", "pgscan_direct_dma", "pgscan_direct_normal", "pgscan_direct_high",
    "pgscan_direct_movable", "pgscan_direct_throttle", "pginodesteal", "slabs_scanned", "kswapd_inodesteal",
    "kswapd_low_wmark_hit_quickly", "kswapd_high_wmark_hit_quickly", "pageoutrun", "allocstall", "pgrotated",
    "drop_pagecache", "drop_slab", "pgmigrate_success", "pgmigrate_fail", "compact_migrate_scanned",
    "compact_free_scanned", "compact_isolated", "compact_stall", "compact_fail", "compact_success",
    "htlb_buddy_alloc_success", "htlb_buddy_alloc_fail", "unevictable_pgs_culled", "unevictable_pgs_scanned",
    "unevictable_pgs_rescued", "unevictable_pgs_mlocked", "unevictable_pgs_munlocked", "unevictable_pgs_cleared",
    "unevictable_pgs_stranded",
};
constexpr unsigned int VMSTAT_ITEMS = NR_VM_ZONE_STAT_ITEMS + 2 + NR_VM_EVENT_ITEMS;
static_assert(sizeof(vmstat_text) / sizeof(vmstat_text[0]) == VMSTAT_ITEMS);

// The values are taken once, at open: one consistent-enough snapshot
// for the whole read.
void *vmstat_start(struct seq_file *m, loff_t *pos)
{
    if (*pos < 0 || *pos >= (loff_t)VMSTAT_ITEMS)
        return nullptr;
    return static_cast<unsigned long *>(m->private_data) + *pos;
}

void *vmstat_next(struct seq_file *m, void *, loff_t *pos)
{
    (*pos)++;
    return vmstat_start(m, pos);
}

int vmstat_show(struct seq_file *m, void *arg)
{
    unsigned long *v = static_cast<unsigned long *>(arg);
    unsigned long off = (unsigned long)(v - static_cast<unsigned long *>(m->private_data));
    seq_printf(m, "%s %lu\n", vmstat_text[off], *v);
    return 0;
}

void vmstat_stop(struct seq_file *, void *) {}

const struct seq_operations vmstat_op = {
    .start = vmstat_start,
    .stop = vmstat_stop,
    .next = vmstat_next,
    .show = vmstat_show,
};

int vmstat_open(struct inode *, struct file *file)
{
    auto *v = static_cast<unsigned long *>(kmalloc(VMSTAT_ITEMS * sizeof(unsigned long), GFP_KERNEL_CTX));
    if (!v)
        return -ENOMEM;
    for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
        v[i] = global_page_state((enum zone_stat_item)i);
    global_dirty_limits(v + NR_VM_ZONE_STAT_ITEMS + 1, v + NR_VM_ZONE_STAT_ITEMS);
    unsigned long *e = v + NR_VM_ZONE_STAT_ITEMS + 2;
    all_vm_events(e);
    // Counted in sectors of 512 bytes; reported in KiB.
    e[PGPGIN] /= 2;
    e[PGPGOUT] /= 2;
    int ret = seq_open(file, &vmstat_op);
    if (ret) {
        kfree(v);
        return ret;
    }
    static_cast<struct seq_file *>(file->private_data)->private_data = v;
    return 0;
}

int vmstat_release(struct inode *inode, struct file *file)
{
    kfree(static_cast<struct seq_file *>(file->private_data)->private_data);
    return seq_release(inode, file);
}

const struct file_operations proc_vmstat_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = vmstat_open,
    .release = vmstat_release,
};

// Calls `print` for every zone of node 0 with present pages, under the
// zone's lock with interrupts off.
template <typename Fn> void walk_zones_locked(struct seq_file *m, Fn print)
{
    pg_data_t *pgdat = NODE_DATA(0);
    for (int i = 0; i < MAX_NR_ZONES; i++) {
        struct zone *zone = &pgdat->node_zones[i];
        if (!zone->present_pages)
            continue;
        unsigned long flags;
        spin_lock_irqsave(&zone->lock, flags);
        print(m, pgdat, zone);
        spin_unlock_irqrestore(&zone->lock, flags);
    }
}

int buddyinfo_show(struct seq_file *m, void *)
{
    walk_zones_locked(m, [](struct seq_file *sf, pg_data_t *pgdat, struct zone *zone) {
        seq_printf(sf, "Node %d, zone %8s ", pgdat->node_id, zone->name);
        for (int order = 0; order < MAX_ORDER; order++)
            seq_printf(sf, "%6lu ", zone->free_area[order].nr_free);
        seq_putc(sf, '\n');
    });
    return 0;
}

// The file LRU and, with swap, the anonymous LRU: what reclaim could take.
bool zone_is_reclaimable(struct zone *zone)
{
    unsigned long nr = zone_page_state(zone, NR_ACTIVE_FILE) + zone_page_state(zone, NR_INACTIVE_FILE);
    if (get_nr_swap_pages() > 0)
        nr += zone_page_state(zone, NR_ACTIVE_ANON) + zone_page_state(zone, NR_INACTIVE_ANON);
    return zone->pages_scanned < nr * 6;
}

int zoneinfo_show(struct seq_file *m, void *)
{
    walk_zones_locked(m, [](struct seq_file *sf, pg_data_t *pgdat, struct zone *zone) {
        seq_printf(sf, "Node %d, zone %8s", pgdat->node_id, zone->name);
        seq_printf(sf,
                   "\n  pages free     %lu\n        min      %lu\n        low      %lu\n        high     %lu\n"
                   "        scanned  %lu\n        spanned  %lu\n        present  %lu\n        managed  %lu",
                   zone_page_state(zone, NR_FREE_PAGES), zone->watermark[WMARK_MIN], zone->watermark[WMARK_LOW],
                   zone->watermark[WMARK_HIGH], zone->pages_scanned, zone->spanned_pages, zone->present_pages,
                   zone->managed_pages);
        for (int i = 0; i < NR_VM_ZONE_STAT_ITEMS; i++)
            seq_printf(sf, "\n    %-12s %lu", vmstat_text[i], zone_page_state(zone, (enum zone_stat_item)i));
        seq_printf(sf, "\n        protection: (%lu", zone->lowmem_reserve[0]);
        for (int i = 1; i < MAX_NR_ZONES; i++)
            seq_printf(sf, ", %lu", zone->lowmem_reserve[i]);
        seq_printf(sf, ")\n  pagesets");
        unsigned int cpu;
        for_each_online_cpu(cpu)
        {
            struct per_cpu_pageset *pageset = per_cpu_ptr(zone->pageset, cpu);
            seq_printf(sf, "\n    cpu: %i\n              count: %i\n              high:  %i\n              batch: %i",
                       (int)cpu, pageset->pcp.count, pageset->pcp.high, pageset->pcp.batch);
            seq_printf(sf, "\n  vm stats threshold: %d", pageset->stat_threshold);
        }
        seq_printf(sf, "\n  all_unreclaimable: %u\n  start_pfn:         %lu\n  inactive_ratio:    %u",
                   zone_is_reclaimable(zone) ? 0u : 1u, zone->zone_start_pfn, zone->inactive_ratio);
        seq_putc(sf, '\n');
    });
    return 0;
}

int pagetypeinfo_show(struct seq_file *m, void *)
{
    seq_printf(m, "Page block order: %d\n", pageblock_order);
    seq_printf(m, "Pages per block:  %lu\n", pageblock_nr_pages);
    seq_putc(m, '\n');
    seq_printf(m, "%-43s ", "Free pages count per migrate type at order");
    for (int order = 0; order < MAX_ORDER; order++)
        seq_printf(m, "%6d ", order);
    seq_putc(m, '\n');
    walk_zones_locked(m, [](struct seq_file *sf, pg_data_t *pgdat, struct zone *zone) {
        for (int mt = 0; mt < MIGRATE_TYPES; mt++) {
            seq_printf(sf, "Node %4d, zone %8s, type %12s ", pgdat->node_id, zone->name, migratetype_names[mt]);
            for (int order = 0; order < MAX_ORDER; order++) {
                unsigned long freecount = 0;
                struct list_head *curr;
                list_for_each(curr, &zone->free_area[order].free_list[mt]) freecount++;
                seq_printf(sf, "%6lu ", freecount);
            }
            seq_putc(sf, '\n');
        }
    });
    seq_printf(m, "\n%-23s", "Number of blocks type ");
    for (int mt = 0; mt < MIGRATE_TYPES; mt++)
        seq_printf(m, "%12s ", migratetype_names[mt]);
    seq_putc(m, '\n');
    walk_zones_locked(m, [](struct seq_file *sf, pg_data_t *pgdat, struct zone *zone) {
        unsigned long count[MIGRATE_TYPES] = {};
        unsigned long end = zone->zone_start_pfn + zone->spanned_pages;
        for (unsigned long pfn = zone->zone_start_pfn; pfn < end; pfn += pageblock_nr_pages) {
            if (!pfn_valid(pfn))
                continue;
            struct page *page = pfn_to_page(pfn);
            if (page_zone(page) != zone)
                continue;
            int mt = get_pageblock_migratetype(page);
            if (mt >= 0 && mt < MIGRATE_TYPES)
                count[mt]++;
        }
        seq_printf(sf, "Node %d, zone %8s ", pgdat->node_id, zone->name);
        for (int mt = 0; mt < MIGRATE_TYPES; mt++)
            seq_printf(sf, "%12lu ", count[mt]);
        seq_putc(sf, '\n');
    });
    return 0;
}

#define SINGLE_SHOW_FILE(name)                                                                                    \
    int name##_open(struct inode *, struct file *file) { return single_open(file, name##_show, nullptr); }        \
    const struct file_operations name##_file_ops = {                                                            \
        .llseek = seq_lseek, .read = seq_read, .open = name##_open, .release = single_release};

SINGLE_SHOW_FILE(buddyinfo)
SINGLE_SHOW_FILE(zoneinfo)
SINGLE_SHOW_FILE(pagetypeinfo)
#undef SINGLE_SHOW_FILE

const struct file_operations &proc_zoneinfo_file_operations = zoneinfo_file_ops;

} // namespace

extern "C" {
int vmstat_report_show(struct seq_file *m, enum vmstat_report which)
{
    switch (which) {
    case VMSTAT_REPORT_BUDDYINFO:
        return buddyinfo_show(m, nullptr);
    case VMSTAT_REPORT_ZONEINFO:
        return zoneinfo_show(m, nullptr);
    case VMSTAT_REPORT_PAGETYPEINFO:
        return pagetypeinfo_show(m, nullptr);
    }
    return -EINVAL;
}
}

extern "C" int __init setup_vmstat(void)
{
    // Registering and arming under the hotplug lock: a CPU that comes up
    // meanwhile is armed once, either here or by its online event.
    cpu_maps_update_begin();
    __register_cpu_notifier(&vmstat_notifier);
    unsigned int cpu;
    for_each_online_cpu(cpu) start_cpu_timer((int)cpu);
    cpu_maps_update_done();
    proc_create("buddyinfo", 0444, nullptr, &buddyinfo_file_ops);
    proc_create("pagetypeinfo", 0444, nullptr, &pagetypeinfo_file_ops);
    proc_create("vmstat", 0444, nullptr, &proc_vmstat_file_operations);
    proc_create("zoneinfo", 0444, nullptr, &proc_zoneinfo_file_operations);
    return 0;
}
device_initcall(setup_vmstat);
