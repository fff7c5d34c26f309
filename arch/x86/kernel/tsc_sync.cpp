// Whether a new CPU's time-stamp counter agrees with the boot CPU's: both
// CPUs read the counter in turn under one lock for a few milliseconds; a
// reading older than the previous one (taken on the other CPU) is a warp,
// and any warp turns the TSC clock off.
//
// Both sides run with hardware interrupts off: no interrupt may stretch the
// gap between two readings.  The two CPUs meet only through start_count
// and stop_count.
#include <tovix/atomic.h>
#include <tovix/kernel.h>
#include <tovix/nmi.h>
#include <tovix/printk.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/smp.h>
#include <tovix/x86/topology.h>
#include <tovix/x86/tsc.h>

namespace {

atomic_t start_count;
atomic_t stop_count;
arch_spinlock_t sync_lock = __ARCH_SPIN_LOCK_UNLOCKED;
u64 last_tsc;
u64 max_warp;
int nr_warps;

// The counter read in program order with the lock's accesses around it.
inline u64 ordered_tsc()
{
    __asm__ __volatile__("lfence" ::: "memory");
    return rdtsc();
}

void check_tsc_warp(unsigned int timeout_ms)
{
    u64 start = ordered_tsc();
    u64 end = start + (u64)tsc_khz * timeout_ms;
    u64 now = start;

    for (unsigned long i = 0;; i++) {
        arch_spin_lock(&sync_lock);
        u64 prev = last_tsc;
        now = ordered_tsc();
        last_tsc = now;
        arch_spin_unlock(&sync_lock);

        // Checking the end on every round would slow the rounds down and
        // hide small warps.
        if ((i & 7) == 0) {
            if (now > end || i > 10000000)
                break;
            cpu_relax();
            touch_nmi_watchdog();
        }
        if (prev > now) {
            arch_spin_lock(&sync_lock);
            if (prev - now > max_warp)
                max_warp = prev - now;
            nr_warps++;
            arch_spin_unlock(&sync_lock);
        }
    }
    if (now == start)
        pr_warn("Warning: zero tsc calibration delta: %Ld [max: %Ld]\n", (long long)(now - start),
                (long long)(end - start));
}

// A CPU sharing its package with others needs a shorter run.
unsigned int loop_timeout(unsigned int cpu) { return cpumask_weight(topology_core_cpumask(cpu)) > 1 ? 2 : 20; }

void wait_for(atomic_t *count, int value)
{
    while (atomic_read(count) != value)
        cpu_relax();
}

} // namespace

extern "C" {

void check_tsc_sync_source(int cpu)
{
    if (unsynchronized_tsc())
        return;
    if (tsc_clocksource_reliable) {
        if ((unsigned int)cpu == nr_cpu_ids - 1 || system_state != SYSTEM_BOOTING)
            pr_info("Skipped synchronization checks as TSC is reliable.\n");
        return;
    }

    tsc_sync_measure_source(cpu);
}

// The boot CPU's half of the measurement, whatever the TSC's standing.
void tsc_sync_measure_source(int cpu)
{
    atomic_set(&stop_count, 0);
    wait_for(&start_count, 1);
    atomic_inc(&start_count);

    check_tsc_warp(loop_timeout((unsigned int)cpu));

    wait_for(&stop_count, 1);

    if (nr_warps) {
        pr_warn("TSC synchronization [CPU#%d -> CPU#%d]:\n", raw_smp_processor_id(), cpu);
        pr_warn("Measured %Ld cycles TSC warp between CPUs, turning off TSC clock.\n", (long long)max_warp);
        mark_tsc_unstable("check_tsc_sync_source failed");
    } else {
        printk(KERN_DEBUG "TSC synchronization [CPU#%d -> CPU#%d]: passed\n", raw_smp_processor_id(), cpu);
    }

    atomic_set(&start_count, 0);
    nr_warps = 0;
    max_warp = 0;
    last_tsc = 0;
    atomic_inc(&stop_count);
}

void check_tsc_sync_target(void)
{
    if (unsynchronized_tsc() || tsc_clocksource_reliable)
        return;
    tsc_sync_measure_target();
}

// The new CPU's half.
void tsc_sync_measure_target(void)
{
    atomic_inc(&start_count);
    wait_for(&start_count, 2);

    check_tsc_warp(loop_timeout((unsigned int)raw_smp_processor_id()));

    atomic_inc(&stop_count);
    wait_for(&stop_count, 2);
}

} // extern "C"
