// The "perf_event" controller: a group's css, its per-CPU clock of the
// time its tasks ran while cgroup-scoped events existed, and the events
// scoped to a group.  Such an event counts only while a task of its group
// (or a descendant) runs on its CPU: the switch hooks switch the CPU's
// events out and in when the running task's group changes, and a move or
// an exit does the same on the task's CPU.
//
// The per-CPU times are touched only on their CPU with interrupts
// disabled, under the CPU context's lock.
#include <tovix/cgroup.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/file.h>
#include <tovix/fs.h>
#include <tovix/irqflags.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

#include "events/core_internal.h"

struct perf_cgroup_info {
    u64 time;      // ns: run time of the group's tasks on this CPU
    u64 timestamp; // ns: clock at the last update
};

struct perf_cgroup {
    struct cgroup_subsys_state css;
    struct perf_cgroup_info *info; // per CPU
};

extern "C" struct cgroup_subsys perf_event_cgrp_subsys;

namespace {

inline struct perf_cgroup *css_perf(struct cgroup_subsys_state *css)
{
    return css ? container_of(css, struct perf_cgroup, css) : nullptr;
}

struct cgroup_subsys_state *perf_cgroup_css_alloc(struct cgroup_subsys_state *)
{
    auto *pc = static_cast<struct perf_cgroup *>(kzalloc(sizeof(struct perf_cgroup), GFP_KERNEL_CTX));
    if (!pc)
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    pc->info = alloc_percpu(struct perf_cgroup_info);
    if (!pc->info) {
        kfree(pc);
        return static_cast<struct cgroup_subsys_state *>(ERR_PTR(-ENOMEM));
    }
    return &pc->css;
}

void perf_cgroup_css_free(struct cgroup_subsys_state *css)
{
    auto *pc = container_of(css, struct perf_cgroup, css);
    free_percpu(pc->info);
    kfree(pc);
}

void __update_cgrp_time(struct perf_cgroup *cgrp)
{
    struct perf_cgroup_info *info = this_cpu_ptr(cgrp->info);
    u64 now = local_clock();
    info->time += now - info->timestamp;
    info->timestamp = now;
}

bool perf_cgroup_is_descendant(struct perf_cgroup *cgrp, struct perf_cgroup *ancestor)
{
    return cgroup_is_descendant(cgrp->css.cgroup, ancestor->css.cgroup);
}

int __perf_cgroup_move(void *info)
{
    auto *task = static_cast<struct task_struct *>(info);
    perf_cgroup_switch(task, PERF_CGROUP_SWOUT | PERF_CGROUP_SWIN);
    return 0;
}

void perf_cgroup_attach(struct cgroup_subsys_state *, struct cgroup_taskset *tset)
{
    for (struct task_struct *task = cgroup_taskset_first(tset); task; task = cgroup_taskset_next(tset))
        task_function_call(task, __perf_cgroup_move, task);
}

void perf_cgroup_exit(struct cgroup_subsys_state *, struct cgroup_subsys_state *, struct task_struct *task)
{
    // Only an exiting task that still runs has events to switch.
    if (!(task->flags & PF_EXITING))
        return;
    task_function_call(task, __perf_cgroup_move, task);
}

} // namespace

extern "C" {

constinit struct cgroup_subsys perf_event_cgrp_subsys = [] {
    struct cgroup_subsys ss = {};
    ss.css_alloc = perf_cgroup_css_alloc;
    ss.css_free = perf_cgroup_css_free;
    ss.attach = perf_cgroup_attach;
    ss.exit = perf_cgroup_exit;
    return ss;
}();

struct perf_cgroup *perf_cgroup_from_task(struct task_struct *task)
{
    struct css_set *cset = task_css_set(task);
    if (!cset)
        return nullptr;
    return css_perf(cset->subsys[perf_event_cgrp_id]);
}

int is_cgroup_event(struct perf_event *event) { return event->cgrp != nullptr; }

int perf_cgroup_match(struct perf_event *event)
{
    if (!event->cgrp)
        return 1;
    struct perf_cpu_context *cpuctx = __get_cpu_context(event->ctx);
    // Nothing of the group runs here: no match.
    if (!cpuctx->cgrp)
        return 0;
    return perf_cgroup_is_descendant(cpuctx->cgrp, event->cgrp);
}

u64 perf_cgroup_event_time(struct perf_event *event)
{
    return per_cpu_ptr(event->cgrp->info, (unsigned int)event->cpu)->time;
}

void update_cgrp_time_from_event(struct perf_event *event)
{
    if (!is_cgroup_event(event))
        return;
    struct perf_cgroup *cgrp = perf_cgroup_from_task(current);
    // Only the group running here has a clock that moves now.
    if (cgrp == event->cgrp)
        __update_cgrp_time(event->cgrp);
}

void update_cgrp_time_from_cpuctx(struct perf_cpu_context *cpuctx)
{
    if (cpuctx->cgrp)
        __update_cgrp_time(cpuctx->cgrp);
}

void perf_cgroup_set_timestamp(struct task_struct *task, struct perf_event_context *ctx)
{
    if (!task || !ctx->nr_cgroups)
        return;
    struct perf_cgroup *cgrp = perf_cgroup_from_task(task);
    if (!cgrp)
        return;
    this_cpu_ptr(cgrp->info)->timestamp = ctx->timestamp;
}

void perf_cgroup_set_shadow_time(struct perf_event *event, u64 now)
{
    if (is_cgroup_event(event)) {
        struct perf_cgroup_info *t = per_cpu_ptr(event->cgrp->info, (unsigned int)event->cpu);
        event->shadow_ctx_time = now - t->timestamp;
    } else {
        event->shadow_ctx_time = now - event->ctx->timestamp;
    }
}

void perf_cgroup_switch(struct task_struct *task, int mode)
{
    for_each_owned_cpu_context([task, mode](struct pmu *, struct perf_cpu_context *cpuctx) {
        if (!cpuctx->ctx.nr_cgroups)
            return;
        perf_ctx_lock(cpuctx, cpuctx->task_ctx);
        perf_pmu_disable(cpuctx->ctx.pmu);
        if (mode & PERF_CGROUP_SWOUT) {
            cpu_ctx_sched_out(cpuctx, EVENT_ALL);
            cpuctx->cgrp = nullptr;
        }
        if (mode & PERF_CGROUP_SWIN) {
            WARN_ON_ONCE(cpuctx->cgrp);
            cpuctx->cgrp = perf_cgroup_from_task(task);
            cpu_ctx_sched_in(cpuctx, EVENT_ALL, task);
        }
        perf_pmu_enable(cpuctx->ctx.pmu);
        perf_ctx_unlock(cpuctx, cpuctx->task_ctx);
    });
}

int perf_cgroup_connect(int fd, struct perf_event *event, struct perf_event_attr *, struct perf_event *group_leader)
{
    struct fd f = fdget((unsigned int)fd);
    if (!f.file)
        return -EBADF;
    int ret = 0;
    struct cgroup_subsys_state *css = css_tryget_online_from_dir(f.file->f_path.dentry, &perf_event_cgrp_subsys);
    if (IS_ERR(css)) {
        ret = (int)PTR_ERR(css);
        goto out;
    }
    event->cgrp = css_perf(css);
    // One task is in one group at a time: a group of events follows one.
    if (group_leader && group_leader->cgrp != event->cgrp) {
        perf_detach_cgroup(event);
        ret = -EINVAL;
    }
out:
    fdput(f);
    return ret;
}

void perf_detach_cgroup(struct perf_event *event)
{
    css_put(&event->cgrp->css);
    event->cgrp = nullptr;
}

} // extern "C"
