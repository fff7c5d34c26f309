// Stand-ins for what the other event files provide, so the core links on
// its own.  Each goes when its owner's file is merged.
#include <tovix/errno.h>
#include <tovix/perf_event.h>

namespace {
int scaffold_no_event(struct perf_event *) { return -ENOENT; } // SCAFFOLD
int scaffold_add(struct perf_event *, int) { return 0; }        // SCAFFOLD
void scaffold_flags(struct perf_event *, int) {}                 // SCAFFOLD
void scaffold_read(struct perf_event *) {}                       // SCAFFOLD
constexpr struct pmu scaffold_pmu()                              // SCAFFOLD
{
    struct pmu p = {};               // SCAFFOLD
    p.task_ctx_nr = perf_sw_context; // SCAFFOLD
    p.event_init = scaffold_no_event; // SCAFFOLD
    p.add = scaffold_add;            // SCAFFOLD
    p.del = scaffold_flags;          // SCAFFOLD
    p.start = scaffold_flags;        // SCAFFOLD
    p.stop = scaffold_flags;         // SCAFFOLD
    p.read = scaffold_read;          // SCAFFOLD
    return p;                        // SCAFFOLD
}
} // namespace

extern "C" {
int sysctl_perf_event_paranoid = 1; // SCAFFOLD
constinit struct pmu perf_swevent = scaffold_pmu();    // SCAFFOLD
constinit struct pmu perf_cpu_clock = scaffold_pmu();  // SCAFFOLD
constinit struct pmu perf_task_clock = scaffold_pmu(); // SCAFFOLD
void perf_swevent_init_cpu(int) {}         // SCAFFOLD
void perf_swevent_exit_cpu(int) {}         // SCAFFOLD
int init_hw_breakpoint(void) { return 0; } // SCAFFOLD
void perf_pending_event(struct irq_work *) {}                           // SCAFFOLD
void perf_log_throttle(struct perf_event *, int) {}                     // SCAFFOLD
void perf_event_update_userpage(struct perf_event *) {}                 // SCAFFOLD
void ring_buffer_attach(struct perf_event *event, struct ring_buffer *) { event->rb = nullptr; } // SCAFFOLD
int get_callchain_buffers(void) { return 0; }                           // SCAFFOLD
void put_callchain_buffers(void) {}                                      // SCAFFOLD
// SCAFFOLD: the overflow report reduced to its handler call.
int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    if (event->overflow_handler)                  // SCAFFOLD
        event->overflow_handler(event, data, regs); // SCAFFOLD
    return 0;                                      // SCAFFOLD
}
} // extern "C"
