// Temporary stand-ins for the functions of other parts that the x86 PMU
// drivers call, until those parts land.
#include "../../arch/x86/events/perf_event.h"

#include <tovix/errno.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/processor.h>

extern "C" {

// SCAFFOLD
int intel_pmu_init(void)
{
    // SCAFFOLD: the architectural PMU is not here yet; only the hand-off
    // of CPUs without it.
    if (!boot_cpu_has(X86_FEATURE_ARCH_PERFMON)) {
        switch (boot_cpu_data.x86) {
        case 6:
            return p6_pmu_init();
        case 11:
            return knc_pmu_init();
        case 15:
            return p4_pmu_init();
        }
    }
    return -ENODEV;
}

// SCAFFOLD
int amd_pmu_init(void)
{
    // SCAFFOLD: the legacy four-counter record, enough for the boot checks.
    if (boot_cpu_data.x86 < 6)
        return -ENODEV;
    x86_pmu = {};
    x86_pmu.name = "AMD";
    x86_pmu.handle_irq = x86_pmu_handle_irq;
    x86_pmu.disable_all = x86_pmu_disable_all;
    x86_pmu.enable_all = x86_pmu_enable_all;
    x86_pmu.enable = x86_pmu_enable_event;
    x86_pmu.disable = x86_pmu_disable_event;
    x86_pmu.hw_config = x86_pmu_hw_config;
    x86_pmu.schedule_events = x86_schedule_events;
    x86_pmu.eventsel = 0xc0010000;
    x86_pmu.perfctr = 0xc0010004;
    x86_pmu.num_counters = 4;
    x86_pmu.cntval_bits = 48;
    x86_pmu.cntval_mask = (1ULL << 48) - 1;
    x86_pmu.apic = 1;
    x86_pmu.max_period = (1ULL << 47) - 1;
    x86_pmu.get_event_constraints = x86_get_event_constraints;
    return 0;
}

// SCAFFOLD
struct intel_shared_regs *allocate_shared_regs(int) { return nullptr; }
// SCAFFOLD
void reserve_ds_buffers(void) {}
// SCAFFOLD
void release_ds_buffers(void) {}
// SCAFFOLD
ssize_t intel_event_sysfs_show(char *page, u64 config) { return x86_event_sysfs_show(page, config, config & 0xff); }

// SCAFFOLD
int perf_pmu_register(struct pmu *, const char *, int) { return -ENODEV; }
// SCAFFOLD
void perf_pmu_disable(struct pmu *) {}
// SCAFFOLD
void perf_pmu_enable(struct pmu *) {}
// SCAFFOLD
void perf_pmu_migrate_context(struct pmu *, int, int) {}
// SCAFFOLD
void perf_event_update_userpage(struct perf_event *) {}
// SCAFFOLD
int perf_event_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) { return 0; }
// SCAFFOLD
void perf_sample_event_took(u64) {}
// SCAFFOLD
int is_sampling_event(struct perf_event *event) { return event->attr.sample_period != 0; }
// SCAFFOLD
struct perf_guest_info_callbacks *perf_guest_cbs;
// SCAFFOLD
int sysctl_perf_event_paranoid = 1;

} // extern "C"
