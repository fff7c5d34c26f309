// Stand-ins for the x86 PMU core and the event core, which the Intel
// driver calls and other worktrees build; nothing reaches them until the
// x86 core calls intel_pmu_init.
#include "../../arch/x86/events/perf_event.h"

#include <tovix/errno.h>
#include <tovix/perf_event.h>

DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);                      // SCAFFOLD
struct x86_pmu x86_pmu;                                                   // SCAFFOLD
struct event_constraint emptyconstraint = EVENT_CONSTRAINT(0, 0, 0);       // SCAFFOLD
struct event_constraint unconstrained;                                     // SCAFFOLD
u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                      [PERF_COUNT_HW_CACHE_RESULT_MAX];                    // SCAFFOLD
u64 hw_cache_extra_regs[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX]
                       [PERF_COUNT_HW_CACHE_RESULT_MAX];                   // SCAFFOLD
int sysctl_perf_event_paranoid = 1;                                        // SCAFFOLD

extern "C" {
int p6_pmu_init(void) { return -ENODEV; }                                  // SCAFFOLD
int p4_pmu_init(void) { return -ENODEV; }                                  // SCAFFOLD
int knc_pmu_init(void) { return -ENODEV; }                                 // SCAFFOLD
void perf_event_print_debug(void) {}                                       // SCAFFOLD
void pmu_apic_write_lvtpc(u32) {}                                          // SCAFFOLD
void pmu_count_pmi(void) {}                                                // SCAFFOLD
ssize_t x86_event_sysfs_show(char *, u64, u64) { return 0; }               // SCAFFOLD
ssize_t events_sysfs_show(struct device *, struct device_attribute *, char *) { return 0; } // SCAFFOLD
struct event_constraint *x86_get_event_constraints(struct cpu_hw_events *, struct perf_event *) // SCAFFOLD
{
    return &emptyconstraint; // SCAFFOLD
} // SCAFFOLD
int x86_perf_event_set_period(struct perf_event *) { return 0; }           // SCAFFOLD
u64 x86_perf_event_update(struct perf_event *) { return 0; }               // SCAFFOLD
void x86_pmu_disable_all(void) {}                                          // SCAFFOLD
void x86_pmu_disable_event(struct perf_event *) {}                         // SCAFFOLD
int x86_pmu_handle_irq(struct pt_regs *) { return 0; }                     // SCAFFOLD
int x86_pmu_hw_config(struct perf_event *) { return -ENOENT; }             // SCAFFOLD
void x86_pmu_stop(struct perf_event *, int) {}                             // SCAFFOLD
int x86_schedule_events(struct cpu_hw_events *, int, int *) { return -EINVAL; } // SCAFFOLD
int perf_event_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) { return 0; } // SCAFFOLD
int perf_output_begin(struct perf_output_handle *, struct perf_event *, unsigned int) { return -ENOSPC; } // SCAFFOLD
void perf_output_end(struct perf_output_handle *) {}                       // SCAFFOLD
void perf_output_sample(struct perf_output_handle *, struct perf_event_header *, struct perf_sample_data *, // SCAFFOLD
                        struct perf_event *) {}                            // SCAFFOLD
void perf_prepare_sample(struct perf_event_header *, struct perf_sample_data *, struct perf_event *, // SCAFFOLD
                         struct pt_regs *) {}                              // SCAFFOLD
}
