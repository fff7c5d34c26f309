// The root task group and CPU affinity of a task.
//
// Only the root group exists until the cpu controller is built: its
// per-CPU fair queues are the CPUs' own `cfs`, and it has no entities.
#include "sched.h"

extern "C" {

// sched_init gives it its per-CPU arrays and puts it on task_groups.
struct task_group root_task_group = {
    .se = nullptr,
    .cfs_rq = nullptr,
    .shares = NICE_0_LOAD,
    .load_avg = {},
    .runnable_avg = {},
    .list = {},
    .parent = nullptr,
    .siblings = {},
    .children = {},
};
LIST_HEAD(task_groups);

// Caller holds p's pi_lock and run-queue lock.
void do_set_cpus_allowed(struct task_struct *p, const struct cpumask *new_mask)
{
    if (p->sched_class && p->sched_class->set_cpus_allowed)
        p->sched_class->set_cpus_allowed(p, new_mask);
    cpumask_copy(&p->cpus_allowed, new_mask);
    p->nr_cpus_allowed = (int)cpumask_weight(new_mask);
}

} // extern "C"
