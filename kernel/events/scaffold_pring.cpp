// Stand-ins for the event core's and the x86 hooks' functions the ring,
// output and overflow files call, until those land.
#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/perf_event.h>
#include <tovix/x86/ptrace.h>

extern "C" {

LIST_HEAD(pmus); // SCAFFOLD
DEFINE_MUTEX(pmus_lock); // SCAFFOLD
atomic_t nr_mmap_events; // SCAFFOLD
atomic_t nr_comm_events; // SCAFFOLD
atomic_t nr_task_events; // SCAFFOLD

int event_filter_match(struct perf_event *event) { return event->cpu == -1 || event->cpu == raw_smp_processor_id(); } // SCAFFOLD
int is_sampling_event(struct perf_event *event) { return event->attr.sample_period != 0; } // SCAFFOLD
u64 perf_event_count(struct perf_event *event) { return (u64)(atomic64_read(&event->count) + atomic64_read(&event->child_count)); } // SCAFFOLD
void perf_pmu_disable(struct pmu *) {} // SCAFFOLD
void perf_pmu_enable(struct pmu *) {} // SCAFFOLD
int __perf_event_disable(void *info) { static_cast<struct perf_event *>(info)->state = PERF_EVENT_STATE_OFF; return 0; } // SCAFFOLD
void put_event(struct perf_event *event) { atomic_long_dec(&event->refcount); } // SCAFFOLD

unsigned long perf_misc_flags(struct pt_regs *regs) { return user_mode(regs) ? PERF_RECORD_MISC_USER : PERF_RECORD_MISC_KERNEL; } // SCAFFOLD
unsigned long perf_instruction_pointer(struct pt_regs *regs) { return regs->ip; } // SCAFFOLD
void perf_callchain_kernel(struct perf_callchain_entry *, struct pt_regs *) {} // SCAFFOLD
void perf_callchain_user(struct perf_callchain_entry *, struct pt_regs *) {} // SCAFFOLD
void arch_perf_update_userpage(struct perf_event_mmap_page *, u64) {} // SCAFFOLD

} // extern "C"
