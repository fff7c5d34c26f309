// Stand-ins for the event core's entry points that the software and
// breakpoint PMUs call, until the core is merged.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/perf_event.h>

extern "C" {

int __perf_event_overflow(struct perf_event *, int, struct perf_sample_data *, struct pt_regs *) // SCAFFOLD
{                                                                                               // SCAFFOLD
    return 0;                                                                                   // SCAFFOLD
} // SCAFFOLD

struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *, int, struct task_struct *, // SCAFFOLD
                                                    perf_overflow_handler_t, void *)                  // SCAFFOLD
{                                                                                                      // SCAFFOLD
    return static_cast<struct perf_event *>(ERR_PTR(-ENOSYS));                                         // SCAFFOLD
} // SCAFFOLD

int perf_event_release_kernel(struct perf_event *) // SCAFFOLD
{                                                  // SCAFFOLD
    return 0;                                      // SCAFFOLD
} // SCAFFOLD

int __perf_event_disable(void *) // SCAFFOLD
{                                 // SCAFFOLD
    return 0;                     // SCAFFOLD
} // SCAFFOLD

void perf_event_enable(struct perf_event *) {}  // SCAFFOLD
void perf_event_disable(struct perf_event *) {} // SCAFFOLD

int perf_pmu_register(struct pmu *, const char *, int) // SCAFFOLD
{                                                      // SCAFFOLD
    return 0;                                          // SCAFFOLD
} // SCAFFOLD

} // extern "C"
