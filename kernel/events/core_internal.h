// What core.cpp, core_sched.cpp and perf_cgroup.cpp share and nobody
// else needs.
#pragma once

#include <tovix/irqflags.h>
#include <tovix/perf_event.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_clock.h>

DECLARE_PER_CPU(int, perf_cgroup_events);
DECLARE_PER_CPU(int, perf_branch_stack_events);
DECLARE_PER_CPU(struct list_head, rotation_list);

extern "C" {

// May the group of `event` go on now (can_add_hw: no hardware group
// failed yet in this pass)?  Interrupts disabled, on this CPU.
int group_can_go_on(struct perf_event *event, struct perf_cpu_context *cpuctx, int can_add_hw);
// The per-CPU context's multiplexing timer (not for software contexts).
void __perf_cpu_hrtimer_init(struct perf_cpu_context *cpuctx, unsigned int cpu);
// The per-CPU halves of (un)accounting, also redone when a context moves.
void account_event_cpu(struct perf_event *event, int cpu);
void unaccount_event_cpu(struct perf_event *event, int cpu);
// The default of a PMU without its own enable/disable.
void perf_pmu_nop_void(struct pmu *pmu);
// Takes everything of the CPU context off (its lock held).
void cpu_ctx_sched_out(struct perf_cpu_context *cpuctx, enum event_type_t event_type);
// For the cgroup switch: the CPU context and the current task's back on.
void cpu_ctx_sched_in(struct perf_cpu_context *cpuctx, enum event_type_t event_type, struct task_struct *task);

} // extern "C"

// Calls fn(pmu, cpuctx) for each per-CPU context of this CPU, interrupts
// off; a context shared by several PMUs is visited once, through its owner.
template <typename Fn>
void for_each_owned_cpu_context(Fn fn)
{
    unsigned long flags;
    local_irq_save(flags);
    rcu_read_lock();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
        if (cpuctx->unique_pmu != pmu)
            continue;
        fn(pmu, cpuctx);
    }
    rcu_read_unlock();
    local_irq_restore(flags);
}

// The cgroup work costs nothing on the switch path while no event is
// scoped to a group: each helper looks at the one field that says so
// before calling out.
static inline bool event_cgroup_match(struct perf_event *event) { return !event->cgrp || perf_cgroup_match(event); }
static inline void cgrp_set_timestamp(struct task_struct *task, struct perf_event_context *ctx)
{
    if (ctx->nr_cgroups)
        perf_cgroup_set_timestamp(task, ctx);
}
static inline void cgrp_time_from_cpuctx(struct perf_cpu_context *cpuctx)
{
    if (cpuctx->cgrp)
        update_cgrp_time_from_cpuctx(cpuctx);
}
static inline void cgrp_time_from_event(struct perf_event *event)
{
    if (event->cgrp)
        update_cgrp_time_from_event(event);
}
static inline void set_shadow_time(struct perf_event *event, u64 now)
{
    if (event->cgrp)
        perf_cgroup_set_shadow_time(event, now);
    else
        event->shadow_ctx_time = now - event->ctx->timestamp;
}

// The hot-path forms of perf_event_time and update_context_time, for the
// scheduling code (same results).
static inline u64 event_time(struct perf_event *event)
{
    if (event->cgrp)
        return perf_cgroup_event_time(event);
    return event->ctx ? event->ctx->time : 0;
}

// The event clock.  Every caller has interrupts disabled (a context's
// lock, a cross-call, the switch hooks), so the CPU cannot change under it.
static inline u64 perf_clock() { return sched_clock_cpu_nopreempt(raw_smp_processor_id()); }

// perf_pmu_disable/enable without the call for PMUs that have nothing to
// switch.
static inline void pmu_disable_fast(struct pmu *pmu)
{
    if (pmu->pmu_disable != perf_pmu_nop_void)
        perf_pmu_disable(pmu);
}
static inline void pmu_enable_fast(struct pmu *pmu)
{
    if (pmu->pmu_enable != perf_pmu_nop_void)
        perf_pmu_enable(pmu);
}

static inline bool has_branch_stack_attr(struct perf_event *event)
{
    return (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK) != 0;
}
