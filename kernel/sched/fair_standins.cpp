// Weak stand-ins for the scheduler core that the fair, real-time and
// deadline classes call, until the core's own definitions replace them.
#include "sched.h"

#include <tovix/not_built.h>

extern "C" {

__attribute__((weak)) extern const struct sched_class idle_sched_class = {};

__attribute__((weak)) unsigned int sysctl_sched_features = 11899;
__attribute__((weak)) int sysctl_sched_rt_period = 1000000;
__attribute__((weak)) int sysctl_sched_rt_runtime = 950000;

__attribute__((weak)) void resched_task(struct task_struct *) { NOT_BUILT("resched_task"); }
__attribute__((weak)) void update_rq_clock(struct rq *) { NOT_BUILT("update_rq_clock"); }
__attribute__((weak)) void add_nr_running(struct rq *, unsigned) { NOT_BUILT("add_nr_running"); }
__attribute__((weak)) void sub_nr_running(struct rq *, unsigned) { NOT_BUILT("sub_nr_running"); }
__attribute__((weak)) void check_preempt_curr(struct rq *, struct task_struct *, int)
{
    NOT_BUILT("check_preempt_curr");
}

} // extern "C"

__attribute__((weak)) DEFINE_PER_CPU(struct rq, runqueues);

// The stop class heads the chain that set_rq_online walks.
static constexpr struct sched_class stop_standin()
{
    struct sched_class c{};
    c.next = &dl_sched_class;
    return c;
}

extern "C" {
__attribute__((weak)) extern const struct sched_class stop_sched_class = stop_standin();
__attribute__((weak)) int scheduler_running = 0;
}
