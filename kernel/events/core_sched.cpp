// Which events are on the PMU: groups go on and off as units through the
// PMU's transactions, a CPU's contexts are scheduled in one fixed
// priority order, flexible groups rotate on a per-CPU timer while not all
// fit, task contexts follow their tasks across switches (and equivalent
// clones are swapped without touching the PMU).
//
// Everything here runs on the CPU concerned with interrupts disabled:
// from the scheduler's switch hooks, the rotation timer, or cross-calls
// from core.cpp.  The CPU context's lock is taken before the task
// context's.
#include <tovix/perf_event.h>

#include "core_internal.h"

#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/rculist.h>
#include <tovix/hrtimer.h>
#include <tovix/irqflags.h>
#include <tovix/ktime.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/spinlock.h>

namespace {

// One context switch reads the clock once: the switch-out's reading is
// the switch-in's "now" for the task it switched to.  Only the switch-in
// hook itself uses it (switch_in_task is set only while it runs), so no
// other path can see a reading from an earlier switch.
struct switch_clock {
    u64 stamp;                         // the switch-out's reading
    struct task_struct *next;          // the task it was taken for, or none
    struct task_struct *switch_in_task; // set while the switch-in hook runs
};

DEFINE_PER_CPU(struct switch_clock, perf_switch_clock);

// The incoming task's own contexts take the switch-out's reading; any
// other context (a CPU's) reads the clock.
u64 ctx_clock(struct perf_event_context *ctx, struct task_struct *task)
{
    struct switch_clock *sc = this_cpu_ptr(&perf_switch_clock);
    if (task && ctx->task == task && sc->switch_in_task == task && sc->next == task)
        return sc->stamp;
    return perf_clock();
}

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Single events and groups

int event_filter_match(struct perf_event *event)
{
    return (event->cpu == -1 || event->cpu == raw_smp_processor_id()) && event_cgroup_match(event);
}

void event_sched_out(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    u64 tstamp = event_time(event);

    // An event held off by a CPU or cgroup mismatch: as if it had run and
    // stopped at once, so its running time does not grow.
    if (event->state == PERF_EVENT_STATE_INACTIVE && !event_filter_match(event)) {
        u64 delta = tstamp - event->tstamp_stopped;
        event->tstamp_running += delta;
        event->tstamp_stopped = tstamp;
    }
    if (event->state != PERF_EVENT_STATE_ACTIVE)
        return;

    pmu_disable_fast(event->pmu);
    event->state = PERF_EVENT_STATE_INACTIVE;
    if (event->pending_disable) {
        event->pending_disable = 0;
        event->state = PERF_EVENT_STATE_OFF;
    }
    event->tstamp_stopped = tstamp;
    event->pmu->del(event, 0);
    event->oncpu = -1;

    if (!is_software_event(event))
        cpuctx->active_oncpu--;
    ctx->nr_active--;
    if (event->attr.freq && event->attr.sample_freq)
        ctx->nr_freq--;
    if (event->attr.exclusive || !cpuctx->active_oncpu)
        cpuctx->exclusive = 0;
    pmu_enable_fast(event->pmu);
}

void group_sched_out(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
                     struct perf_event_context *ctx)
{
    int state = group_event->state;
    event_sched_out(group_event, cpuctx, ctx);
    struct perf_event *event;
    list_for_each_entry(event, &group_event->sibling_list, group_entry)
        event_sched_out(event, cpuctx, ctx);
    if (state == PERF_EVENT_STATE_ACTIVE && group_event->attr.exclusive)
        cpuctx->exclusive = 0;
}

int event_sched_in(struct perf_event *event, struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    u64 tstamp = event_time(event);
    int ret = 0;

    if (event->state <= PERF_EVENT_STATE_OFF)
        return 0;

    event->state = PERF_EVENT_STATE_ACTIVE;
    event->oncpu = raw_smp_processor_id();

    // A throttled event starts afresh on its next schedule-in.
    if (unlikely(event->hw.interrupts == MAX_INTERRUPTS)) {
        perf_log_throttle(event, 1);
        event->hw.interrupts = 0;
    }

    pmu_disable_fast(event->pmu);
    if (event->pmu->add(event, PERF_EF_START)) {
        event->state = PERF_EVENT_STATE_INACTIVE;
        event->oncpu = -1;
        ret = -EAGAIN;
        goto out;
    }

    event->tstamp_running += tstamp - event->tstamp_stopped;
    set_shadow_time(event, tstamp);
    if (!is_software_event(event))
        cpuctx->active_oncpu++;
    ctx->nr_active++;
    if (event->attr.freq && event->attr.sample_freq)
        ctx->nr_freq++;
    if (event->attr.exclusive)
        cpuctx->exclusive = 1;
out:
    pmu_enable_fast(event->pmu);
    return ret;
}

int group_sched_in(struct perf_event *group_event, struct perf_cpu_context *cpuctx,
                   struct perf_event_context *ctx)
{
    struct perf_event *event, *partial_group = nullptr;
    struct pmu *pmu = ctx->pmu;
    u64 now = ctx->time;
    bool simulate = false;

    if (group_event->state == PERF_EVENT_STATE_OFF)
        return 0;

    pmu->start_txn(pmu);
    if (event_sched_in(group_event, cpuctx, ctx)) {
        pmu->cancel_txn(pmu);
        perf_cpu_hrtimer_restart(cpuctx);
        return -EAGAIN;
    }

    list_for_each_entry(event, &group_event->sibling_list, group_entry) {
        if (event_sched_in(event, cpuctx, ctx)) {
            partial_group = event;
            goto group_error;
        }
    }
    if (!pmu->commit_txn(pmu))
        return 0;

group_error:
    // Those before the failing sibling (all, when the commit failed) come
    // off; the rest are accounted as if they had run and stopped at once.
    list_for_each_entry(event, &group_event->sibling_list, group_entry) {
        if (event == partial_group)
            simulate = true;
        if (simulate) {
            event->tstamp_running += now - event->tstamp_stopped;
            event->tstamp_stopped = now;
        } else {
            event_sched_out(event, cpuctx, ctx);
        }
    }
    event_sched_out(group_event, cpuctx, ctx);
    pmu->cancel_txn(pmu);
    perf_cpu_hrtimer_restart(cpuctx);
    return -EAGAIN;
}

int group_can_go_on(struct perf_event *event, struct perf_cpu_context *cpuctx, int can_add_hw)
{
    if (event->group_flags & PERF_GROUP_SOFTWARE)
        return 1;
    if (cpuctx->exclusive)
        return 0;
    if (event->attr.exclusive && cpuctx->active_oncpu)
        return 0;
    return can_add_hw;
}

// ---------------------------------------------------------------------------
// Contexts

void ctx_sched_out(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, enum event_type_t event_type)
{
    int is_active = ctx->is_active;
    ctx->is_active &= ~event_type;
    if (likely(!ctx->nr_events))
        return;

    update_context_time(ctx);
    cgrp_time_from_cpuctx(cpuctx);
    if (!ctx->nr_active)
        return;

    struct perf_event *event;
    pmu_disable_fast(ctx->pmu);
    if ((is_active & EVENT_PINNED) && (event_type & EVENT_PINNED)) {
        list_for_each_entry(event, &ctx->pinned_groups, group_entry)
            group_sched_out(event, cpuctx, ctx);
    }
    if ((is_active & EVENT_FLEXIBLE) && (event_type & EVENT_FLEXIBLE)) {
        list_for_each_entry(event, &ctx->flexible_groups, group_entry)
            group_sched_out(event, cpuctx, ctx);
    }
    pmu_enable_fast(ctx->pmu);
}

void cpu_ctx_sched_out(struct perf_cpu_context *cpuctx, enum event_type_t event_type)
{
    ctx_sched_out(&cpuctx->ctx, cpuctx, event_type);
}

namespace {

// A cgroup event enabled while its group was elsewhere starts its
// enabled time when it first matches.
void complete_deferred_enable(struct perf_event *event)
{
    if (!event->cgrp || !event->cgrp_defer_enabled)
        return;
    event->cgrp_defer_enabled = 0;
    u64 tstamp = event_time(event);
    event->tstamp_enabled = tstamp - event->total_time_enabled;
    struct perf_event *sub;
    list_for_each_entry(sub, &event->sibling_list, group_entry) {
        if (sub->state >= PERF_EVENT_STATE_INACTIVE)
            sub->tstamp_enabled = tstamp - sub->total_time_enabled;
    }
}

void ctx_pinned_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
    struct perf_event *event;
    list_for_each_entry(event, &ctx->pinned_groups, group_entry) {
        if (event->state <= PERF_EVENT_STATE_OFF)
            continue;
        if (!event_filter_match(event))
            continue;
        complete_deferred_enable(event);
        if (group_can_go_on(event, cpuctx, 1))
            group_sched_in(event, cpuctx, ctx);
        // A pinned group that cannot go on is in error until re-enabled.
        if (event->state == PERF_EVENT_STATE_INACTIVE) {
            update_group_times(event);
            event->state = PERF_EVENT_STATE_ERROR;
        }
    }
}

void ctx_flexible_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx)
{
    struct perf_event *event;
    int can_add_hw = 1;
    list_for_each_entry(event, &ctx->flexible_groups, group_entry) {
        if (event->state <= PERF_EVENT_STATE_OFF)
            continue;
        if (!event_filter_match(event))
            continue;
        complete_deferred_enable(event);
        if (group_can_go_on(event, cpuctx, can_add_hw)) {
            if (group_sched_in(event, cpuctx, ctx))
                can_add_hw = 0;
        } else {
            // Turned away before any add (an exclusive group on either
            // side): only a rotation can put it on, so the timer must run
            // even though no transaction failed to start it.
            perf_cpu_hrtimer_restart(cpuctx);
        }
    }
}

} // namespace

void ctx_sched_in(struct perf_event_context *ctx, struct perf_cpu_context *cpuctx, enum event_type_t event_type,
                  struct task_struct *task)
{
    int is_active = ctx->is_active;
    ctx->is_active |= event_type;
    if (likely(!ctx->nr_events))
        return;

    // A context that was in already (its pinned groups, say) keeps its
    // clock running from its last update: one clock read per switch-in.
    if (!is_active) {
        ctx->timestamp = ctx_clock(ctx, task);
        cgrp_set_timestamp(task, ctx);
    }

    if (!(is_active & EVENT_PINNED) && (event_type & EVENT_PINNED))
        ctx_pinned_sched_in(ctx, cpuctx);
    if (!(is_active & EVENT_FLEXIBLE) && (event_type & EVENT_FLEXIBLE))
        ctx_flexible_sched_in(ctx, cpuctx);
}

void cpu_ctx_sched_in(struct perf_cpu_context *cpuctx, enum event_type_t event_type, struct task_struct *task)
{
    ctx_sched_in(&cpuctx->ctx, cpuctx, event_type, task);
}

void perf_event_sched_in(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx,
                         struct task_struct *task)
{
    cpu_ctx_sched_in(cpuctx, EVENT_PINNED, task);
    if (ctx)
        ctx_sched_in(ctx, cpuctx, EVENT_PINNED, task);
    cpu_ctx_sched_in(cpuctx, EVENT_FLEXIBLE, task);
    if (ctx)
        ctx_sched_in(ctx, cpuctx, EVENT_FLEXIBLE, task);
}

void perf_event_context_sched_in(struct perf_event_context *ctx, struct task_struct *task)
{
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    if (cpuctx->task_ctx == ctx)
        return;

    perf_ctx_lock(cpuctx, ctx);
    pmu_disable_fast(ctx->pmu);
    // The task's pinned groups outrank the CPU's flexible ones: those
    // come off first and go back on after.
    cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
    if (ctx->nr_events)
        cpuctx->task_ctx = ctx;
    perf_event_sched_in(cpuctx, cpuctx->task_ctx, task);
    pmu_enable_fast(ctx->pmu);
    perf_ctx_unlock(cpuctx, ctx);

    perf_pmu_rotate_start(ctx->pmu);
}

void task_ctx_sched_out(struct perf_event_context *ctx)
{
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    if (!cpuctx->task_ctx)
        return;
    if (WARN_ON_ONCE(ctx != cpuctx->task_ctx))
        return;
    ctx_sched_out(ctx, cpuctx, EVENT_ALL);
    cpuctx->task_ctx = nullptr;
}

// ---------------------------------------------------------------------------
// Rotation

void perf_pmu_rotate_start(struct pmu *pmu)
{
    struct perf_cpu_context *cpuctx = this_cpu_ptr(pmu->pmu_cpu_context);
    struct list_head *head = this_cpu_ptr(&rotation_list);
    unsigned long flags;
    // Already listed: the common case on every switch-in.
    if (!list_empty(&cpuctx->rotation_list))
        return;
    local_irq_save(flags);
    if (list_empty(&cpuctx->rotation_list))
        list_add(&cpuctx->rotation_list, head);
    local_irq_restore(flags);
}

int perf_cpu_hrtimer_restart(struct perf_cpu_context *cpuctx)
{
    struct hrtimer *hr = &cpuctx->hrtimer;
    struct pmu *pmu = cpuctx->ctx.pmu;

    // Software groups always fit: nothing to rotate.
    if (pmu->task_ctx_nr == perf_sw_context)
        return 0;
    if (hrtimer_active(hr))
        return 0;
    // No wake-up of the softirq: the switch hooks may hold the run queue lock.
    return __hrtimer_start_range_ns(hr, cpuctx->hrtimer_interval, 0, HRTIMER_MODE_REL_PINNED, 0);
}

namespace {

void rotate_ctx(struct perf_event_context *ctx)
{
    if (!ctx->rotate_disable)
        list_rotate_left(&ctx->flexible_groups);
}

// 1 when a rotation was needed (and done).
int perf_rotate_context(struct perf_cpu_context *cpuctx)
{
    struct perf_event_context *ctx = cpuctx->task_ctx;
    int rotate = 0, remove = 1;

    if (cpuctx->ctx.nr_events) {
        remove = 0;
        if (cpuctx->ctx.nr_events != cpuctx->ctx.nr_active)
            rotate = 1;
    }
    if (ctx && ctx->nr_events) {
        remove = 0;
        if (ctx->nr_events != ctx->nr_active)
            rotate = 1;
    }
    if (rotate) {
        perf_ctx_lock(cpuctx, cpuctx->task_ctx);
        pmu_disable_fast(cpuctx->ctx.pmu);
        cpu_ctx_sched_out(cpuctx, EVENT_FLEXIBLE);
        if (ctx)
            ctx_sched_out(ctx, cpuctx, EVENT_FLEXIBLE);
        rotate_ctx(&cpuctx->ctx);
        if (ctx)
            rotate_ctx(ctx);
        perf_event_sched_in(cpuctx, ctx, current);
        pmu_enable_fast(cpuctx->ctx.pmu);
        perf_ctx_unlock(cpuctx, cpuctx->task_ctx);
    }
    if (remove)
        list_del_init(&cpuctx->rotation_list);
    return rotate;
}

enum hrtimer_restart perf_cpu_hrtimer_handler(struct hrtimer *hr)
{
    struct perf_cpu_context *cpuctx = container_of(hr, struct perf_cpu_context, hrtimer);
    WARN_ON_ONCE(!irqs_disabled());
    int rotations = perf_rotate_context(cpuctx);
    if (rotations) {
        hrtimer_forward_now(hr, cpuctx->hrtimer_interval);
        return HRTIMER_RESTART;
    }
    return HRTIMER_NORESTART;
}

} // namespace

void __perf_cpu_hrtimer_init(struct perf_cpu_context *cpuctx, unsigned int)
{
    struct hrtimer *hr = &cpuctx->hrtimer;
    struct pmu *pmu = cpuctx->ctx.pmu;

    if (pmu->task_ctx_nr == perf_sw_context)
        return;
    int timer = pmu->hrtimer_interval_ms;
    if (timer < 1)
        timer = pmu->hrtimer_interval_ms = PERF_CPU_HRTIMER_INTERVAL;
    cpuctx->hrtimer_interval = ns_to_ktime((u64)timer * NSEC_PER_MSEC);
    hrtimer_init(hr, CLOCK_MONOTONIC, HRTIMER_MODE_REL_PINNED);
    hr->function = perf_cpu_hrtimer_handler;
}

// ---------------------------------------------------------------------------
// Task switches

namespace {

int context_equiv(struct perf_event_context *ctx1, struct perf_event_context *ctx2)
{
    if (ctx1->pin_count || ctx2->pin_count)
        return 0;
    if (ctx1 == ctx2->parent_ctx && ctx1->generation == ctx2->parent_gen)
        return 1;
    if (ctx1->parent_ctx == ctx2 && ctx1->parent_gen == ctx2->generation)
        return 1;
    if (ctx1->parent_ctx && ctx1->parent_ctx == ctx2->parent_ctx && ctx1->parent_gen == ctx2->parent_gen)
        return 1;
    return 0;
}

void swap_values(u64 &a, u64 &b)
{
    u64 t = a;
    a = b;
    b = t;
}

void __perf_event_sync_stat(struct perf_event *event, struct perf_event *next_event)
{
    if (!event->attr.inherit_stat)
        return;
    // The outgoing value is brought up to date first; the incoming one
    // was when its own task left.
    switch (event->state) {
    case PERF_EVENT_STATE_ACTIVE:
        event->pmu->read(event);
        [[fallthrough]];
    case PERF_EVENT_STATE_INACTIVE:
        update_event_times(event);
        break;
    default:
        break;
    }
    s64 value = atomic64_read(&next_event->count);
    value = atomic64_xchg(&event->count, value);
    atomic64_set(&next_event->count, value);
    swap_values(event->total_time_enabled, next_event->total_time_enabled);
    swap_values(event->total_time_running, next_event->total_time_running);
    perf_event_update_userpage(event);
    perf_event_update_userpage(next_event);
}

void perf_event_sync_stat(struct perf_event_context *ctx, struct perf_event_context *next_ctx)
{
    if (!ctx->nr_stat)
        return;
    update_context_time(ctx);
    struct perf_event *event = list_first_entry(&ctx->event_list, struct perf_event, event_entry);
    struct perf_event *next_event = list_first_entry(&next_ctx->event_list, struct perf_event, event_entry);
    while (&event->event_entry != &ctx->event_list && &next_event->event_entry != &next_ctx->event_list) {
        __perf_event_sync_stat(event, next_event);
        event = list_next_entry(event, event_entry);
        next_event = list_next_entry(next_event, event_entry);
    }
}

void perf_event_context_sched_out(struct task_struct *task, int ctxn, struct task_struct *next)
{
    struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
    if (likely(!ctx))
        return;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    if (!cpuctx->task_ctx)
        return;

    int do_switch = 1;
    rcu_read_lock();
    struct perf_event_context *next_ctx = rcu_dereference(next->perf_event_ctxp[ctxn]);
    if (!next_ctx)
        goto unlock;
    {
        struct perf_event_context *parent = rcu_dereference(ctx->parent_ctx);
        struct perf_event_context *next_parent = rcu_dereference(next_ctx->parent_ctx);
        if (!parent || !next_parent)
            goto unlock;
        if (next_parent == ctx || next_ctx == parent || next_parent == parent) {
            raw_spin_lock(&ctx->lock);
            raw_spin_lock(&next_ctx->lock);
            if (context_equiv(ctx, next_ctx)) {
                // The two tasks count the same events: trade contexts and
                // leave the PMU alone.
                task->perf_event_ctxp[ctxn] = next_ctx;
                next->perf_event_ctxp[ctxn] = ctx;
                ctx->task = next;
                next_ctx->task = task;
                do_switch = 0;
                perf_event_sync_stat(ctx, next_ctx);
            }
            raw_spin_unlock(&next_ctx->lock);
            raw_spin_unlock(&ctx->lock);
        }
    }
unlock:
    rcu_read_unlock();

    if (do_switch) {
        raw_spin_lock(&ctx->lock);
        ctx_sched_out(ctx, cpuctx, EVENT_ALL);
        cpuctx->task_ctx = nullptr;
        if (ctx->nr_events) {
            // ctx_sched_out brought the time up to now.
            struct switch_clock *sc = this_cpu_ptr(&perf_switch_clock);
            sc->stamp = ctx->timestamp;
            sc->next = next;
        }
        raw_spin_unlock(&ctx->lock);
    }
}

struct perf_cgroup *task_perf_cgroup(struct task_struct *task) { return perf_cgroup_from_task(task); }

void perf_branch_stack_sched_in(struct task_struct *, struct task_struct *)
{
    for_each_owned_cpu_context([](struct pmu *pmu, struct perf_cpu_context *cpuctx) {
        if (cpuctx->ctx.nr_branch_stack > 0 && pmu->flush_branch_stack) {
            perf_ctx_lock(cpuctx, cpuctx->task_ctx);
            pmu_disable_fast(pmu);
            pmu->flush_branch_stack();
            pmu_enable_fast(pmu);
            perf_ctx_unlock(cpuctx, cpuctx->task_ctx);
        }
    });
}

} // namespace

void __perf_event_task_sched_out(struct task_struct *task, struct task_struct *next)
{
    this_cpu_ptr(&perf_switch_clock)->next = nullptr;
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++)
        perf_event_context_sched_out(task, ctxn, next);
    if (this_cpu_read(perf_cgroup_events) && task_perf_cgroup(task) != task_perf_cgroup(next))
        perf_cgroup_switch(task, PERF_CGROUP_SWOUT);
}

void __perf_event_task_sched_in(struct task_struct *prev, struct task_struct *task)
{
    struct switch_clock *sc = this_cpu_ptr(&perf_switch_clock);
    sc->switch_in_task = task;
    for (int ctxn = 0; ctxn < perf_nr_task_contexts; ctxn++) {
        struct perf_event_context *ctx = task->perf_event_ctxp[ctxn];
        if (likely(!ctx))
            continue;
        perf_event_context_sched_in(ctx, task);
    }
    sc->switch_in_task = nullptr;
    sc->next = nullptr;
    if (this_cpu_read(perf_cgroup_events) && task_perf_cgroup(prev) != task_perf_cgroup(task))
        perf_cgroup_switch(task, PERF_CGROUP_SWIN);
    if (this_cpu_read(perf_branch_stack_events) && prev != task)
        perf_branch_stack_sched_in(prev, task);
}

} // extern "C"
