// Stand-ins for the x86 PMU core and the event core, which other branches
// build, so that the AMD and Intel uncore drivers link into the image on
// their own.  None of these runs under the emulator: its processors have
// no core-extension AMD PMU, no IBS and no uncore.
#include "../../arch/x86/events/perf_event.h"

#include <tovix/errno.h>
#include <tovix/perf_event.h>

struct x86_pmu x86_pmu;                                     // SCAFFOLD
DEFINE_PER_CPU(struct cpu_hw_events, cpu_hw_events);         // SCAFFOLD
struct event_constraint unconstrained;                       // SCAFFOLD
struct event_constraint emptyconstraint;                     // SCAFFOLD
u64 hw_cache_event_ids[PERF_COUNT_HW_CACHE_MAX][PERF_COUNT_HW_CACHE_OP_MAX][PERF_COUNT_HW_CACHE_RESULT_MAX]; // SCAFFOLD

extern "C" {
int x86_pmu_hw_config(struct perf_event *) { return -ENOENT; }              // SCAFFOLD
int x86_pmu_handle_irq(struct pt_regs *) { return 0; }                     // SCAFFOLD
void x86_pmu_enable_all(int) {}                                            // SCAFFOLD
void x86_pmu_disable_all(void) {}                                          // SCAFFOLD
void x86_pmu_enable_event(struct perf_event *) {}                          // SCAFFOLD
void x86_pmu_disable_event(struct perf_event *) {}                         // SCAFFOLD
int x86_schedule_events(struct cpu_hw_events *, int, int *) { return -EINVAL; } // SCAFFOLD
ssize_t x86_event_sysfs_show(char *, u64, u64) { return 0; }               // SCAFFOLD
int perf_assign_events(struct perf_event **, int n, int, int, int *) { return n; } // SCAFFOLD
int perf_pmu_register(struct pmu *, const char *, int) { return -ENODEV; } // SCAFFOLD
int perf_event_overflow(struct perf_event *, struct perf_sample_data *, struct pt_regs *) { return 0; } // SCAFFOLD
void perf_event_update_userpage(struct perf_event *) {}                    // SCAFFOLD
void perf_pmu_migrate_context(struct pmu *, int, int) {}                   // SCAFFOLD
}
