// The periodic fold: a per-CPU zone counter delta too small to reach its
// threshold still reaches the zone and global values within a couple of
// seconds, with nobody calling refresh_cpu_vm_stats, and again on the next
// period (the work item re-arms itself).
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/mm.h>
#include <tovix/mmzone.h>
#include <tovix/percpu-alloc.h>
#include <tovix/preempt.h>
#include <tovix/timer.h>
#include <tovix/vmstat.h>

namespace {

// Nothing else counts this item, so the values below move only by what
// the case itself leaves in the delta.
constexpr enum zone_stat_item item = NR_VMSCAN_IMMEDIATE;

// One period of about a second, rounded up to a whole second, plus room
// for a busy emulator.
constexpr unsigned long fold_limit = 3 * HZ;

void deltas_fold_without_a_refresh(ktest *t)
{
    preempt_disable();
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    struct zone *zone = nullptr, *z;
    for_each_populated_zone(z) {
        zone = z;
        break;
    }
    if (!zone) {
        preempt_enable();
        KT_EXPECT(t, zone != nullptr);
        return;
    }
    struct per_cpu_pageset *pcp = per_cpu_ptr(zone->pageset, cpu);
    // Thresholds come with the first watermarks, which start-up may not
    // have set yet; a delta needs one to stay on the CPU at all.  Only
    // this CPU's set of this zone gets it, and only for the case.
    s8 saved_threshold = pcp->stat_threshold;
    if (pcp->stat_threshold < 1)
        pcp->stat_threshold = (s8)calculate_normal_threshold(zone);
    preempt_enable();

    // The second round only folds if the first run re-armed the item; the
    // two deltas cancel, so the counter ends where it started.
    static const long deltas[] = {1, -1};
    for (long delta : deltas) {
        preempt_disable();
        long zone_before = atomic_long_read(&zone->vm_stat[item]);
        long global_before = atomic_long_read(&vm_stat[item]);
        // From the CPU whose set it is: the byte must be this CPU's.
        bool on_cpu = (unsigned int)raw_smp_processor_id() == cpu;
        if (on_cpu)
            mod_zone_page_state(zone, item, delta);
        long pending = pcp->vm_stat_diff[item];
        preempt_enable();
        if (!on_cpu) {
            ktest_fail(t, __FILE__, __LINE__, "moved off CPU %u", cpu);
            break;
        }
        KT_EXPECT_EQ(t, pending, delta);
        KT_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[item]), zone_before);

        unsigned long start = jiffies;
        while (pcp->vm_stat_diff[item] != 0 && time_before(jiffies, start + fold_limit))
            msleep(10);
        unsigned long waited = jiffies - start;
        if (pcp->vm_stat_diff[item] != 0)
            ktest_fail(t, __FILE__, __LINE__, "delta %ld still on CPU %u after %lu ticks", delta, cpu, waited);
        KT_EXPECT_EQ(t, atomic_long_read(&zone->vm_stat[item]), zone_before + pending);
        KT_EXPECT_EQ(t, atomic_long_read(&vm_stat[item]), global_before + pending);
    }
    pcp->stat_threshold = saved_threshold;
}

} // namespace

KTEST_SUITE(vmstat, KTEST_CASE(deltas_fold_without_a_refresh));
