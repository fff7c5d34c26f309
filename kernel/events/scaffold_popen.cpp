// SCAFFOLD: stand-ins for the event core, the ring and the software
// events, which other branches build, so that open.cpp and inherit.cpp
// link on their own.  Nothing here counts: allocation refuses every
// event, so no test can pass through these.
#include <tovix/perf_event.h>

#include <tovix/err.h>
#include <tovix/errno.h>

extern "C" {

int sysctl_perf_event_paranoid = 1;     // SCAFFOLD
int sysctl_perf_event_sample_rate = 100000; // SCAFFOLD

struct perf_event *perf_event_alloc(struct perf_event_attr *, int, struct task_struct *, struct perf_event *,
                                    struct perf_event *, perf_overflow_handler_t, void *) // SCAFFOLD
{
    return static_cast<struct perf_event *>(ERR_PTR(-ENOENT));
}
void account_event(struct perf_event *) {} // SCAFFOLD
void free_event(struct perf_event *) {}    // SCAFFOLD
struct perf_event_context *find_get_context(struct pmu *, struct task_struct *, int) // SCAFFOLD
{
    return static_cast<struct perf_event_context *>(ERR_PTR(-ENOENT));
}
void perf_unpin_context(struct perf_event_context *) {}                                  // SCAFFOLD
void get_ctx(struct perf_event_context *) {}                                             // SCAFFOLD
void put_ctx(struct perf_event_context *) {}                                             // SCAFFOLD
void perf_install_in_context(struct perf_event_context *, struct perf_event *, int) {}   // SCAFFOLD
void perf_remove_from_context(struct perf_event *, bool) {}                              // SCAFFOLD
void put_event(struct perf_event *) {}                                                   // SCAFFOLD
void perf_event_read(struct perf_event *) {}                                             // SCAFFOLD
u64 perf_event_read_value(struct perf_event *, u64 *, u64 *) { return 0; }               // SCAFFOLD
u64 perf_event_count(struct perf_event *) { return 0; }                                  // SCAFFOLD
void perf_event_enable(struct perf_event *) {}                                           // SCAFFOLD
void perf_event_disable(struct perf_event *) {}                                          // SCAFFOLD
int perf_event_refresh(struct perf_event *, int) { return -EINVAL; }                     // SCAFFOLD
void perf_event_update_userpage(struct perf_event *) {}                                  // SCAFFOLD
void __perf_event_mark_enabled(struct perf_event *) {}                                   // SCAFFOLD
void update_context_time(struct perf_event_context *) {}                                 // SCAFFOLD
void perf_event__header_size(struct perf_event *) {}                                     // SCAFFOLD
void perf_event__id_header_size(struct perf_event *) {}                                  // SCAFFOLD
int cpu_function_call(int, int (*)(void *), void *) { return -ENXIO; }                   // SCAFFOLD
int is_software_event(struct perf_event *) { return 0; }                                 // SCAFFOLD
int is_sampling_event(struct perf_event *) { return 0; }                                 // SCAFFOLD
void perf_pmu_disable(struct pmu *) {}                                                   // SCAFFOLD
void perf_pmu_enable(struct pmu *) {}                                                    // SCAFFOLD
void task_ctx_sched_out(struct perf_event_context *) {}                                  // SCAFFOLD
void perf_event_context_sched_in(struct perf_event_context *, struct task_struct *) {}   // SCAFFOLD
void unclone_ctx(struct perf_event_context *) {}                                         // SCAFFOLD
struct perf_event_context *perf_pin_task_context(struct task_struct *, int) { return nullptr; } // SCAFFOLD
int perf_cgroup_connect(int, struct perf_event *, struct perf_event_attr *, struct perf_event *) // SCAFFOLD
{
    return -EBADF;
}
struct perf_cgroup *perf_cgroup_from_task(struct task_struct *) { return nullptr; }      // SCAFFOLD
void perf_cgroup_switch(struct task_struct *, int) {}                                    // SCAFFOLD
int perf_event_set_output(struct perf_event *, struct perf_event *) { return -EINVAL; }  // SCAFFOLD
int perf_mmap(struct file *, struct vm_area_struct *) { return -ENODEV; }                // SCAFFOLD
unsigned int perf_poll(struct file *, struct poll_table_struct *) { return 0; }          // SCAFFOLD
int perf_reg_validate(u64 mask) { return mask && !(mask >> 16) ? 0 : -EINVAL; }          // SCAFFOLD
void perf_event_task(struct task_struct *, struct perf_event_context *, int) {}          // SCAFFOLD
void perf_event_fork(struct task_struct *) {}                                            // SCAFFOLD
void perf_event_read_event(struct perf_event *, struct task_struct *) {}                 // SCAFFOLD

} // extern "C"
