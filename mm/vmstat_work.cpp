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
#include <tovix/not_built.h>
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

extern "C" int __init setup_vmstat(void)
{
    // Registering and arming under the hotplug lock: a CPU that comes up
    // meanwhile is armed once, either here or by its online event.
    cpu_maps_update_begin();
    __register_cpu_notifier(&vmstat_notifier);
    unsigned int cpu;
    for_each_online_cpu(cpu) start_cpu_timer((int)cpu);
    cpu_maps_update_done();
    NOT_BUILT("/proc/vmstat, zoneinfo, buddyinfo, pagetypeinfo (need the proc filesystem)");
    return 0;
}
device_initcall(setup_vmstat);
