// The "cpu" controller: every control group of the hierarchy it is bound
// to is a task group of the fair class, weighted by its "shares".  Groups
// have weights only (no bandwidth, no real-time groups), so a task of any
// other class could not be scheduled by its group's entities: such a task
// is refused whatever the destination, the root group included.
#include "sched.h"

#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>

namespace {

struct cgroup_subsys_state *cpu_cgroup_css_alloc(struct cgroup_subsys_state *parent_css)
{
    // The hierarchy's root at start-up is the scheduler's own root group.
    if (!parent_css)
        return &root_task_group.css;
    struct task_group *tg = sched_create_group(css_tg(parent_css));
    if (IS_ERR(tg))
        return (struct cgroup_subsys_state *)ERR_PTR(-ENOMEM);
    return &tg->css;
}

int cpu_cgroup_css_online(struct cgroup_subsys_state *css)
{
    if (css->parent)
        sched_online_group(css_tg(css), css_tg(css->parent));
    return 0;
}

void cpu_cgroup_css_offline(struct cgroup_subsys_state *css) { sched_offline_group(css_tg(css)); }

void cpu_cgroup_css_free(struct cgroup_subsys_state *css) { sched_destroy_group(css_tg(css)); }

int cpu_cgroup_can_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset))
        if (task->sched_class != &fair_sched_class)
            return -EINVAL;
    return 0;
}

void cpu_cgroup_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset))
        sched_move_task(task);
}

// The exiting task is back on the initial set: it leaves its group before
// the group may go.  A child torn down by a failed fork never ran in one.
void cpu_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *, struct task_struct *task)
{
    if (!(task->flags & PF_EXITING))
        return;
    sched_move_task(task);
}

u64 cpu_shares_read_u64(struct cgroup_subsys_state *css, struct cftype *) { return css_tg(css)->shares; }

int cpu_shares_write_u64(struct cgroup_subsys_state *css, struct cftype *, u64 shareval)
{
    // Clamp before narrowing: 2^32 + 1 must not become 1.
    if (shareval > MAX_SHARES)
        shareval = MAX_SHARES;
    return sched_group_set_shares(css_tg(css), (unsigned long)shareval);
}

constinit struct cftype cpu_files[] = {
    sched_cftype("shares", cpu_shares_read_u64, cpu_shares_write_u64),
    {},
};

} // namespace

extern "C" {

constinit struct cgroup_subsys cpu_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = cpu_cgroup_css_alloc;
    ss.css_online = cpu_cgroup_css_online;
    ss.css_offline = cpu_cgroup_css_offline;
    ss.css_free = cpu_cgroup_css_free;
    ss.can_attach = cpu_cgroup_can_attach;
    ss.attach = cpu_cgroup_attach;
    ss.exit = cpu_cgroup_exit;
    ss.early_init = 1;
    ss.base_cftypes = cpu_files;
    return ss;
}();

} // extern "C"
