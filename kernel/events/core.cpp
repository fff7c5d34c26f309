// The event core: the PMU registry and its "event_source" devices, event
// allocation and binding, the contexts events live in, install and
// removal, enable, disable, read, reference counting and freeing, kernel
// counters, context migration and start-up.
//
// What touches a context's lists or a CPU's PMU runs on that CPU with
// interrupts disabled, reached from process context by cross-call; the
// process side holds the context's mutex and retries when a task moved
// between its check and the call.  Scheduling of groups onto the PMU is
// in core_sched.cpp.
#include <tovix/perf_event.h>

#include "core_internal.h"

#include <climits>

#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/device.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/idr.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/jump_label.h>
#include <tovix/kstrtox.h>
#include <tovix/module.h>
#include <tovix/notifier.h>
#include <tovix/percpu-alloc.h>
#include <tovix/percpu.h>
#include <tovix/pid.h>
#include <tovix/pid_namespace.h>
#include <tovix/printk.h>
#include <tovix/rcupdate.h>
#include <tovix/rculist.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/srcu.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

extern "C" {
LIST_HEAD(pmus);
DEFINE_MUTEX(pmus_lock);
struct static_key_deferred perf_sched_events;
atomic_t nr_mmap_events;
atomic_t nr_comm_events;
atomic_t nr_task_events;
atomic_t nr_freq_events;
struct perf_guest_info_callbacks *perf_guest_cbs;
}

DEFINE_PER_CPU(int, perf_cgroup_events);
DEFINE_PER_CPU(int, perf_branch_stack_events);
DEFINE_PER_CPU(struct list_head, rotation_list);

namespace {

struct srcu_struct pmus_srcu;
DEFINE_IDR(pmu_idr);
atomic64_t perf_event_id;
bool pmu_bus_running;

} // namespace

extern "C" {

// ---------------------------------------------------------------------------
// Cross-calls

namespace {

struct remote_function_call {
    struct task_struct *p;
    int (*func)(void *info);
    void *info;
    int ret;
};

void remote_function(void *data)
{
    auto *tfc = static_cast<struct remote_function_call *>(data);
    struct task_struct *p = tfc->p;
    if (p) {
        // The task left this CPU between the caller's look and our arrival.
        if ((int)task_cpu(p) != raw_smp_processor_id() || p != current) {
            tfc->ret = -EAGAIN;
            return;
        }
    }
    tfc->ret = tfc->func(tfc->info);
}

} // namespace

int task_function_call(struct task_struct *p, int (*func)(void *info), void *info)
{
    struct remote_function_call data = {p, func, info, -ESRCH};
    if (task_curr(p))
        smp_call_function_single((int)task_cpu(p), remote_function, &data, 1);
    return data.ret;
}

int cpu_function_call(int cpu, int (*func)(void *info), void *info)
{
    struct remote_function_call data = {nullptr, func, info, -ENXIO};
    smp_call_function_single(cpu, remote_function, &data, 1);
    return data.ret;
}

// ---------------------------------------------------------------------------
// Small predicates and locks

int is_software_event(struct perf_event *event) { return event->pmu->task_ctx_nr == perf_sw_context; }

int is_sampling_event(struct perf_event *event) { return event->attr.sample_period != 0; }

struct perf_cpu_context *__get_cpu_context(struct perf_event_context *ctx)
{
    return this_cpu_ptr(ctx->pmu->pmu_cpu_context);
}

void perf_ctx_lock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    raw_spin_lock(&cpuctx->ctx.lock);
    if (ctx)
        raw_spin_lock(&ctx->lock);
}

void perf_ctx_unlock(struct perf_cpu_context *cpuctx, struct perf_event_context *ctx)
{
    if (ctx)
        raw_spin_unlock(&ctx->lock);
    raw_spin_unlock(&cpuctx->ctx.lock);
}

void perf_pmu_disable(struct pmu *pmu)
{
    // A PMU with nothing to switch (the software ones) needs no nesting.
    if (pmu->pmu_disable == perf_pmu_nop_void)
        return;
    int *count = this_cpu_ptr(pmu->pmu_disable_count);
    if (!(*count)++)
        pmu->pmu_disable(pmu);
}

void perf_pmu_enable(struct pmu *pmu)
{
    if (pmu->pmu_enable == perf_pmu_nop_void)
        return;
    int *count = this_cpu_ptr(pmu->pmu_disable_count);
    if (!--(*count))
        pmu->pmu_enable(pmu);
}

// ---------------------------------------------------------------------------
// Time


void update_context_time(struct perf_event_context *ctx)
{
    u64 now = perf_clock();
    ctx->time += now - ctx->timestamp;
    ctx->timestamp = now;
}

u64 perf_event_time(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    if (event->cgrp)
        return perf_cgroup_event_time(event);
    return ctx ? ctx->time : 0;
}

void update_event_times(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    if (event->state < PERF_EVENT_STATE_INACTIVE || event->group_leader->state < PERF_EVENT_STATE_INACTIVE)
        return;
    u64 run_end;
    if (event->cgrp)
        run_end = perf_cgroup_event_time(event);
    else if (ctx->is_active)
        run_end = ctx->time;
    else
        run_end = event->tstamp_stopped;
    event->total_time_enabled = run_end - event->tstamp_enabled;

    if (event->state == PERF_EVENT_STATE_INACTIVE)
        run_end = event->tstamp_stopped;
    else
        run_end = perf_event_time(event);
    event->total_time_running = run_end - event->tstamp_running;
}

void update_group_times(struct perf_event *leader)
{
    update_event_times(leader);
    struct perf_event *event;
    list_for_each_entry(event, &leader->sibling_list, group_entry)
        update_event_times(event);
}

u64 perf_event_count(struct perf_event *event)
{
    return (u64)atomic64_read(&event->count) + (u64)atomic64_read(&event->child_count);
}

// ---------------------------------------------------------------------------
// Record sizes

u16 perf_event__read_size(struct perf_event *event)
{
    u64 fmt = event->attr.read_format;
    unsigned int entry = sizeof(u64);
    unsigned int size = 0;
    unsigned int nr = 1;
    if (fmt & PERF_FORMAT_TOTAL_TIME_ENABLED)
        size += sizeof(u64);
    if (fmt & PERF_FORMAT_TOTAL_TIME_RUNNING)
        size += sizeof(u64);
    if (fmt & PERF_FORMAT_ID)
        entry += sizeof(u64);
    if (fmt & PERF_FORMAT_GROUP) {
        nr += (unsigned int)event->group_leader->nr_siblings;
        size += sizeof(u64);
    }
    return (u16)(size + entry * nr);
}

void perf_event__header_size(struct perf_event *event)
{
    u64 sample_type = event->attr.sample_type;
    event->read_size = perf_event__read_size(event);
    unsigned int size = 0;
    const u64 eights[] = {PERF_SAMPLE_IP,     PERF_SAMPLE_ADDR,     PERF_SAMPLE_PERIOD,
                          PERF_SAMPLE_WEIGHT, PERF_SAMPLE_DATA_SRC, PERF_SAMPLE_TRANSACTION};
    for (u64 bit : eights)
        if (sample_type & bit)
            size += sizeof(u64);
    if (sample_type & PERF_SAMPLE_READ)
        size += event->read_size;
    event->header_size = (u16)size;
}

void perf_event__id_header_size(struct perf_event *event)
{
    u64 sample_type = event->attr.sample_type;
    unsigned int size = 0;
    const u64 parts[] = {PERF_SAMPLE_TID,       PERF_SAMPLE_TIME, PERF_SAMPLE_ID,
                         PERF_SAMPLE_STREAM_ID, PERF_SAMPLE_CPU,  PERF_SAMPLE_IDENTIFIER};
    for (u64 bit : parts)
        if (sample_type & bit)
            size += sizeof(u64);
    event->id_header_size = (u16)size;
}

namespace {

// A group's read size follows its member count: every member's changes.
void group_header_sizes(struct perf_event *leader)
{
    perf_event__header_size(leader);
    struct perf_event *sib;
    list_for_each_entry(sib, &leader->sibling_list, group_entry)
        perf_event__header_size(sib);
}

} // namespace

// ---------------------------------------------------------------------------
// Context references

void get_ctx(struct perf_event_context *ctx) { WARN_ON(!atomic_inc_not_zero(&ctx->refcount)); }

namespace {

void free_ctx(struct callback_head *head)
{
    kfree(container_of(head, struct perf_event_context, callback_head));
}

} // namespace

void put_ctx(struct perf_event_context *ctx)
{
    if (atomic_dec_and_test(&ctx->refcount)) {
        if (ctx->parent_ctx)
            put_ctx(ctx->parent_ctx);
        if (ctx->task)
            put_task_struct(ctx->task);
        call_rcu(&ctx->callback_head, free_ctx);
    }
}

void unclone_ctx(struct perf_event_context *ctx)
{
    if (ctx->parent_ctx) {
        put_ctx(ctx->parent_ctx);
        ctx->parent_ctx = nullptr;
    }
    ctx->generation++;
}

void perf_unpin_context(struct perf_event_context *ctx)
{
    unsigned long flags;
    raw_spin_lock_irqsave(&ctx->lock, flags);
    --ctx->pin_count;
    raw_spin_unlock_irqrestore(&ctx->lock, flags);
}

namespace {

void __perf_event_init_context(struct perf_event_context *ctx)
{
    raw_spin_lock_init(&ctx->lock);
    mutex_init(&ctx->mutex);
    INIT_LIST_HEAD(&ctx->pinned_groups);
    INIT_LIST_HEAD(&ctx->flexible_groups);
    INIT_LIST_HEAD(&ctx->event_list);
    atomic_set(&ctx->refcount, 1);
}

// The task's context in slot ctxn, locked and referenced, or nullptr.
// A context whose count already reached zero is being freed: skip it.
struct perf_event_context *perf_lock_task_context(struct task_struct *task, int ctxn, unsigned long *flags)
{
    struct perf_event_context *ctx;
retry:
    local_irq_save(*flags);
    rcu_read_lock();
    ctx = rcu_dereference(task->perf_event_ctxp[ctxn]);
    if (ctx) {
        raw_spin_lock(&ctx->lock);
        if (ctx != rcu_dereference(task->perf_event_ctxp[ctxn])) {
            raw_spin_unlock(&ctx->lock);
            rcu_read_unlock();
            local_irq_restore(*flags);
            goto retry;
        }
        if (!atomic_inc_not_zero(&ctx->refcount)) {
            raw_spin_unlock(&ctx->lock);
            ctx = nullptr;
        }
    }
    rcu_read_unlock();
    if (!ctx)
        local_irq_restore(*flags);
    return ctx;
}

struct perf_event_context *alloc_perf_context(struct pmu *pmu, struct task_struct *task)
{
    auto *ctx = static_cast<struct perf_event_context *>(kzalloc(sizeof(struct perf_event_context), GFP_KERNEL_CTX));
    if (!ctx)
        return nullptr;
    __perf_event_init_context(ctx);
    if (task) {
        ctx->task = task;
        get_task_struct(task);
    }
    ctx->pmu = pmu;
    ctx->type = task_context;
    return ctx;
}

} // namespace

struct perf_event_context *perf_pin_task_context(struct task_struct *task, int ctxn)
{
    unsigned long flags;
    struct perf_event_context *ctx = perf_lock_task_context(task, ctxn, &flags);
    if (ctx) {
        ++ctx->pin_count;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
    }
    return ctx;
}

struct perf_event_context *find_get_context(struct pmu *pmu, struct task_struct *task, int cpu)
{
    struct perf_event_context *ctx;
    unsigned long flags;

    if (!task) {
        // A CPU-wide event sees everything that runs there.
        if (sysctl_perf_event_paranoid > 0 && !capable(CAP_SYS_ADMIN))
            return static_cast<struct perf_event_context *>(ERR_PTR(-EACCES));
        if (cpu < 0 || cpu >= (int)nr_cpu_ids || !cpu_online((unsigned int)cpu))
            return static_cast<struct perf_event_context *>(ERR_PTR(-ENODEV));
        struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)cpu);
        ctx = &cpuctx->ctx;
        get_ctx(ctx);
        raw_spin_lock_irqsave(&ctx->lock, flags);
        ++ctx->pin_count;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
        return ctx;
    }

    int ctxn = pmu->task_ctx_nr;
    if (ctxn < 0)
        return static_cast<struct perf_event_context *>(ERR_PTR(-EINVAL));

retry:
    ctx = perf_lock_task_context(task, ctxn, &flags);
    if (ctx) {
        unclone_ctx(ctx);
        ++ctx->pin_count;
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
        return ctx;
    }

    ctx = alloc_perf_context(pmu, task);
    if (!ctx)
        return static_cast<struct perf_event_context *>(ERR_PTR(-ENOMEM));

    int err = 0;
    mutex_lock(&task->perf_event_mutex);
    if (task->flags & PF_EXITING)
        err = -ESRCH;
    else if (task->perf_event_ctxp[ctxn])
        err = -EAGAIN;
    else {
        get_ctx(ctx); // the slot's and the caller's
        ++ctx->pin_count;
        rcu_assign_pointer(task->perf_event_ctxp[ctxn], ctx);
    }
    mutex_unlock(&task->perf_event_mutex);

    if (unlikely(err)) {
        put_ctx(ctx);
        if (err == -EAGAIN)
            goto retry;
        return static_cast<struct perf_event_context *>(ERR_PTR(err));
    }
    return ctx;
}

// ---------------------------------------------------------------------------
// Adding to and deleting from a context (ctx->lock held)

namespace {

struct list_head *ctx_group_list(struct perf_event *event, struct perf_event_context *ctx)
{
    return event->attr.pinned ? &ctx->pinned_groups : &ctx->flexible_groups;
}

void list_add_event(struct perf_event *event, struct perf_event_context *ctx)
{
    WARN_ON_ONCE(event->attach_state & PERF_ATTACH_CONTEXT);
    event->attach_state |= PERF_ATTACH_CONTEXT;

    if (event->group_leader == event) {
        if (is_software_event(event))
            event->group_flags |= PERF_GROUP_SOFTWARE;
        list_add_tail(&event->group_entry, ctx_group_list(event, ctx));
    }
    if (event->cgrp)
        ctx->nr_cgroups++;
    if (has_branch_stack_attr(event))
        ctx->nr_branch_stack++;

    list_add_rcu(&event->event_entry, &ctx->event_list);
    if (!ctx->nr_events)
        perf_pmu_rotate_start(ctx->pmu);
    ctx->nr_events++;
    if (event->attr.inherit_stat)
        ctx->nr_stat++;
    ctx->generation++;
}

void perf_group_attach(struct perf_event *event)
{
    struct perf_event *group_leader = event->group_leader;
    if (event->attach_state & PERF_ATTACH_GROUP)
        return;
    event->attach_state |= PERF_ATTACH_GROUP;
    if (group_leader == event)
        return;
    if ((group_leader->group_flags & PERF_GROUP_SOFTWARE) && !is_software_event(event))
        group_leader->group_flags &= ~PERF_GROUP_SOFTWARE;
    list_add_tail(&event->group_entry, &group_leader->sibling_list);
    group_leader->nr_siblings++;
    group_header_sizes(group_leader);
}

void list_del_event(struct perf_event *event, struct perf_event_context *ctx)
{
    if (!(event->attach_state & PERF_ATTACH_CONTEXT))
        return;
    event->attach_state &= ~PERF_ATTACH_CONTEXT;

    if (event->cgrp) {
        ctx->nr_cgroups--;
        struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
        // The last cgroup event of the CPU context: nothing to follow.
        if (!ctx->nr_cgroups && ctx->type == cpu_context)
            cpuctx->cgrp = nullptr;
    }
    if (has_branch_stack_attr(event))
        ctx->nr_branch_stack--;

    ctx->nr_events--;
    if (event->attr.inherit_stat)
        ctx->nr_stat--;

    list_del_rcu(&event->event_entry);
    if (event->group_leader == event)
        list_del_init(&event->group_entry);

    update_group_times(event);
    // Off the context an event counts nothing; a later reader must not
    // think it is still enabled.
    if (event->state > PERF_EVENT_STATE_OFF)
        event->state = PERF_EVENT_STATE_OFF;
    ctx->generation++;
}

} // namespace

void perf_group_detach(struct perf_event *event)
{
    if (!(event->attach_state & PERF_ATTACH_GROUP))
        return;
    event->attach_state &= ~PERF_ATTACH_GROUP;

    if (event->group_leader != event) {
        list_del_init(&event->group_entry);
        event->group_leader->nr_siblings--;
        group_header_sizes(event->group_leader);
        return;
    }

    struct list_head *list = nullptr;
    if (!list_empty(&event->group_entry))
        list = &event->group_entry;

    // Each former sibling becomes a leader of its own, just ahead of the
    // old leader in its group list, in sibling order.
    struct perf_event *sibling, *tmp;
    list_for_each_entry_safe(sibling, tmp, &event->sibling_list, group_entry) {
        if (list)
            list_move_tail(&sibling->group_entry, list);
        else
            list_del_init(&sibling->group_entry);
        sibling->group_leader = sibling;
        sibling->group_flags = event->group_flags;
        perf_event__header_size(sibling);
    }
    event->nr_siblings = 0;
    perf_event__header_size(event);
}

namespace {

void add_event_to_ctx(struct perf_event *event, struct perf_event_context *ctx)
{
    u64 tstamp = perf_event_time(event);
    list_add_event(event, ctx);
    perf_group_attach(event);
    event->tstamp_enabled = tstamp;
    event->tstamp_running = tstamp;
    event->tstamp_stopped = tstamp;
}

int __perf_install_in_context(void *info)
{
    auto *event = static_cast<struct perf_event *>(info);
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    struct perf_event_context *task_ctx = cpuctx->task_ctx;
    struct task_struct *task = current;

    perf_ctx_lock(cpuctx, task_ctx);
    perf_pmu_disable(cpuctx->ctx.pmu);

    // Everything comes off and goes back on in priority order, so the
    // new event takes its place among the groups it outranks.
    if (task_ctx)
        task_ctx_sched_out(task_ctx);
    if (ctx->task && task_ctx != ctx) {
        if (task_ctx)
            raw_spin_unlock(&task_ctx->lock);
        raw_spin_lock(&ctx->lock);
        task_ctx = ctx;
    }
    if (task_ctx) {
        cpuctx->task_ctx = task_ctx;
        task = task_ctx->task;
    }
    ctx_sched_out(&cpuctx->ctx, cpuctx, EVENT_ALL);

    update_context_time(ctx);
    cgrp_time_from_event(event);
    add_event_to_ctx(event, ctx);
    perf_event_sched_in(cpuctx, task_ctx, task);

    perf_pmu_enable(cpuctx->ctx.pmu);
    perf_ctx_unlock(cpuctx, task_ctx);
    return 0;
}

} // namespace

void perf_install_in_context(struct perf_event_context *ctx, struct perf_event *event, int cpu)
{
    struct task_struct *task = ctx->task;
    event->ctx = ctx;
    if (event->cpu != -1)
        event->cpu = cpu;

    if (!task) {
        cpu_function_call(cpu, __perf_install_in_context, event);
        return;
    }
retry:
    if (!task_function_call(task, __perf_install_in_context, event))
        return;
    raw_spin_lock_irq(&ctx->lock);
    // The task came on a CPU since the call failed: go there.
    if (ctx->is_active) {
        raw_spin_unlock_irq(&ctx->lock);
        task = ctx->task;
        goto retry;
    }
    add_event_to_ctx(event, ctx);
    raw_spin_unlock_irq(&ctx->lock);
}

namespace {

struct remove_event {
    struct perf_event *event;
    bool detach_group;
};

int __perf_remove_from_context(void *info)
{
    auto *re = static_cast<struct remove_event *>(info);
    struct perf_event *event = re->event;
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);

    raw_spin_lock(&ctx->lock);
    event_sched_out(event, cpuctx, ctx);
    if (re->detach_group)
        perf_group_detach(event);
    list_del_event(event, ctx);
    if (!ctx->nr_events && cpuctx->task_ctx == ctx) {
        ctx->is_active = 0;
        cpuctx->task_ctx = nullptr;
    }
    raw_spin_unlock(&ctx->lock);
    return 0;
}

} // namespace

void perf_remove_from_context(struct perf_event *event, bool detach_group)
{
    struct perf_event_context *ctx = event->ctx;
    struct task_struct *task = ctx->task;
    struct remove_event re = {event, detach_group};

    if (!task) {
        cpu_function_call(event->cpu, __perf_remove_from_context, &re);
        return;
    }
retry:
    if (!task_function_call(task, __perf_remove_from_context, &re))
        return;
    raw_spin_lock_irq(&ctx->lock);
    if (ctx->is_active) {
        raw_spin_unlock_irq(&ctx->lock);
        task = ctx->task;
        goto retry;
    }
    // Not running anywhere: nothing is on a PMU, the lists are ours.
    if (detach_group)
        perf_group_detach(event);
    list_del_event(event, ctx);
    raw_spin_unlock_irq(&ctx->lock);
}

// ---------------------------------------------------------------------------
// Read

namespace {

int __perf_event_read(void *info)
{
    auto *event = static_cast<struct perf_event *>(info);
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);

    // A task context that is not current here moved away meanwhile; the
    // schedule-out already folded its count in.
    if (ctx->task && cpuctx->task_ctx != ctx)
        return 0;
    raw_spin_lock(&ctx->lock);
    if (ctx->is_active) {
        update_context_time(ctx);
        cgrp_time_from_event(event);
    }
    update_event_times(event);
    if (event->state == PERF_EVENT_STATE_ACTIVE)
        event->pmu->read(event);
    raw_spin_unlock(&ctx->lock);
    return 0;
}

} // namespace

void perf_event_read(struct perf_event *event)
{
    if (event->state == PERF_EVENT_STATE_ACTIVE) {
        cpu_function_call(event->oncpu, __perf_event_read, event);
    } else if (event->state == PERF_EVENT_STATE_INACTIVE) {
        struct perf_event_context *ctx = event->ctx;
        unsigned long flags;
        raw_spin_lock_irqsave(&ctx->lock, flags);
        if (ctx->is_active) {
            update_context_time(ctx);
            cgrp_time_from_event(event);
        }
        update_event_times(event);
        raw_spin_unlock_irqrestore(&ctx->lock, flags);
    }
}

u64 perf_event_read_value(struct perf_event *event, u64 *enabled, u64 *running)
{
    *enabled = 0;
    *running = 0;
    mutex_lock(&event->child_mutex);
    perf_event_read(event);
    u64 total = perf_event_count(event);
    *enabled += event->total_time_enabled + (u64)atomic64_read(&event->child_total_time_enabled);
    *running += event->total_time_running + (u64)atomic64_read(&event->child_total_time_running);
    struct perf_event *child;
    list_for_each_entry(child, &event->child_list, child_list) {
        perf_event_read(child);
        total += perf_event_count(child);
        *enabled += child->total_time_enabled;
        *running += child->total_time_running;
    }
    mutex_unlock(&event->child_mutex);
    return total;
}

// ---------------------------------------------------------------------------
// Enable and disable

void __perf_event_mark_enabled(struct perf_event *event)
{
    u64 tstamp = perf_event_time(event);
    event->state = PERF_EVENT_STATE_INACTIVE;
    event->tstamp_enabled = tstamp - event->total_time_enabled;
    struct perf_event *sub;
    list_for_each_entry(sub, &event->sibling_list, group_entry) {
        if (sub->state >= PERF_EVENT_STATE_INACTIVE)
            sub->tstamp_enabled = tstamp - sub->total_time_enabled;
    }
}

int __perf_event_enable(void *info)
{
    auto *event = static_cast<struct perf_event *>(info);
    struct perf_event_context *ctx = event->ctx;
    struct perf_event *leader = event->group_leader;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    int err;

    if (WARN_ON_ONCE(!ctx->is_active))
        return -EINVAL;

    raw_spin_lock(&ctx->lock);
    update_context_time(ctx);
    if (event->state >= PERF_EVENT_STATE_INACTIVE)
        goto unlock;

    perf_cgroup_set_timestamp(current, ctx);
    __perf_event_mark_enabled(event);

    if (!event_filter_match(event)) {
        if (event->cgrp)
            event->cgrp_defer_enabled = 1;
        goto unlock;
    }
    // A sibling of a group that is off the PMU waits for its group.
    if (leader != event && leader->state != PERF_EVENT_STATE_ACTIVE)
        goto unlock;

    if (!group_can_go_on(event, cpuctx, 1)) {
        err = -EEXIST;
    } else {
        if (event == leader)
            err = group_sched_in(event, cpuctx, ctx);
        else
            err = event_sched_in(event, cpuctx, ctx);
    }

    if (err) {
        // A sibling that does not fit takes its whole group off; a pinned
        // group that does not fit is in error.
        if (leader != event)
            group_sched_out(leader, cpuctx, ctx);
        // A flexible group left off waits for a rotation, which needs the
        // timer running (a refusal by an exclusive group starts nothing).
        perf_cpu_hrtimer_restart(cpuctx);
        if (leader->attr.pinned) {
            update_group_times(leader);
            leader->state = PERF_EVENT_STATE_ERROR;
        }
    }
unlock:
    raw_spin_unlock(&ctx->lock);
    return 0;
}

void perf_event_enable(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    struct task_struct *task = ctx->task;

    if (!task) {
        cpu_function_call(event->cpu, __perf_event_enable, event);
        return;
    }

    raw_spin_lock_irq(&ctx->lock);
    if (event->state >= PERF_EVENT_STATE_INACTIVE)
        goto out;
    // An enable after an error first forgets the error.
    if (event->state == PERF_EVENT_STATE_ERROR)
        event->state = PERF_EVENT_STATE_OFF;
retry:
    if (!ctx->is_active) {
        __perf_event_mark_enabled(event);
        goto out;
    }
    raw_spin_unlock_irq(&ctx->lock);
    if (!task_function_call(task, __perf_event_enable, event))
        return;
    raw_spin_lock_irq(&ctx->lock);
    if (ctx->is_active && event->state == PERF_EVENT_STATE_OFF) {
        task = ctx->task;
        goto retry;
    }
out:
    raw_spin_unlock_irq(&ctx->lock);
}

int __perf_event_disable(void *info)
{
    auto *event = static_cast<struct perf_event *>(info);
    struct perf_event_context *ctx = event->ctx;
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);

    if (ctx->task && cpuctx->task_ctx != ctx)
        return -EINVAL;

    raw_spin_lock(&ctx->lock);
    if (event->state >= PERF_EVENT_STATE_INACTIVE) {
        update_context_time(ctx);
        cgrp_time_from_event(event);
        update_group_times(event);
        if (event == event->group_leader)
            group_sched_out(event, cpuctx, ctx);
        else
            event_sched_out(event, cpuctx, ctx);
        event->state = PERF_EVENT_STATE_OFF;
    }
    raw_spin_unlock(&ctx->lock);
    return 0;
}

void perf_event_disable(struct perf_event *event)
{
    struct perf_event_context *ctx = event->ctx;
    struct task_struct *task = ctx->task;

    if (!task) {
        cpu_function_call(event->cpu, __perf_event_disable, event);
        return;
    }
retry:
    if (!task_function_call(task, __perf_event_disable, event))
        return;
    raw_spin_lock_irq(&ctx->lock);
    if (event->state == PERF_EVENT_STATE_ACTIVE) {
        raw_spin_unlock_irq(&ctx->lock);
        task = ctx->task;
        goto retry;
    }
    if (event->state == PERF_EVENT_STATE_INACTIVE) {
        update_group_times(event);
        event->state = PERF_EVENT_STATE_OFF;
    }
    raw_spin_unlock_irq(&ctx->lock);
}

int perf_event_refresh(struct perf_event *event, int refresh)
{
    if (event->attr.inherit || !is_sampling_event(event))
        return -EINVAL;
    atomic_add_return(refresh, &event->event_limit);
    perf_event_enable(event);
    return 0;
}

// ---------------------------------------------------------------------------
// Accounting

void account_event_cpu(struct perf_event *event, int cpu)
{
    if (event->parent)
        return;
    if (has_branch_stack_attr(event) && !(event->attach_state & PERF_ATTACH_TASK))
        __atomic_add_fetch(per_cpu_ptr(&perf_branch_stack_events, (unsigned int)cpu), 1, __ATOMIC_RELAXED);
    if (event->cgrp)
        __atomic_add_fetch(per_cpu_ptr(&perf_cgroup_events, (unsigned int)cpu), 1, __ATOMIC_RELAXED);
}

void unaccount_event_cpu(struct perf_event *event, int cpu)
{
    if (event->parent)
        return;
    if (has_branch_stack_attr(event) && !(event->attach_state & PERF_ATTACH_TASK))
        __atomic_sub_fetch(per_cpu_ptr(&perf_branch_stack_events, (unsigned int)cpu), 1, __ATOMIC_RELAXED);
    if (event->cgrp)
        __atomic_sub_fetch(per_cpu_ptr(&perf_cgroup_events, (unsigned int)cpu), 1, __ATOMIC_RELAXED);
}

void account_event(struct perf_event *event)
{
    if (event->parent)
        return;
    if (event->attach_state & PERF_ATTACH_TASK)
        static_key_slow_inc(&perf_sched_events.key);
    if (event->attr.mmap || event->attr.mmap_data)
        atomic_inc(&nr_mmap_events);
    if (event->attr.comm)
        atomic_inc(&nr_comm_events);
    if (event->attr.task)
        atomic_inc(&nr_task_events);
    if (event->attr.freq)
        atomic_inc(&nr_freq_events);
    if (has_branch_stack_attr(event))
        static_key_slow_inc(&perf_sched_events.key);
    if (event->cgrp)
        static_key_slow_inc(&perf_sched_events.key);
    account_event_cpu(event, event->cpu);
}

void unaccount_event(struct perf_event *event)
{
    if (event->parent)
        return;
    if (event->attach_state & PERF_ATTACH_TASK)
        static_key_slow_dec_deferred(&perf_sched_events);
    if (event->attr.mmap || event->attr.mmap_data)
        atomic_dec(&nr_mmap_events);
    if (event->attr.comm)
        atomic_dec(&nr_comm_events);
    if (event->attr.task)
        atomic_dec(&nr_task_events);
    if (event->attr.freq)
        atomic_dec(&nr_freq_events);
    if (has_branch_stack_attr(event))
        static_key_slow_dec_deferred(&perf_sched_events);
    if (event->cgrp)
        static_key_slow_dec_deferred(&perf_sched_events);
    unaccount_event_cpu(event, event->cpu);
}

// ---------------------------------------------------------------------------
// Allocation and binding

int perf_init_event(struct perf_event *event)
{
    int idx = srcu_read_lock(&pmus_srcu);
    int ret;
    struct pmu *pmu;

    rcu_read_lock();
    pmu = static_cast<struct pmu *>(idr_find(&pmu_idr, (int)event->attr.type));
    rcu_read_unlock();
    if (pmu) {
        if (!try_module_get(pmu->module)) {
            ret = -ENODEV;
            goto unlock;
        }
        event->pmu = pmu;
        ret = pmu->event_init(event);
        if (ret) {
            module_put(pmu->module);
            event->pmu = nullptr;
        }
        goto unlock;
    }

    ret = -ENOENT;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        if (!try_module_get(pmu->module)) {
            ret = -ENODEV;
            goto unlock;
        }
        event->pmu = pmu;
        ret = pmu->event_init(event);
        if (!ret)
            goto unlock;
        module_put(pmu->module);
        event->pmu = nullptr;
        if (ret != -ENOENT)
            goto unlock;
    }
unlock:
    srcu_read_unlock(&pmus_srcu, idx);
    return ret;
}

namespace {

void free_event_rcu(struct callback_head *head)
{
    struct perf_event *event = container_of(head, struct perf_event, callback_head);
    if (event->ns)
        put_pid_ns(event->ns);
    kfree(event);
}

bool samples_callchain(struct perf_event *event)
{
    return !event->parent && (event->attr.sample_type & PERF_SAMPLE_CALLCHAIN);
}

} // namespace

struct perf_event *perf_event_alloc(struct perf_event_attr *attr, int cpu, struct task_struct *task,
                                    struct perf_event *group_leader, struct perf_event *parent_event,
                                    perf_overflow_handler_t overflow_handler, void *context)
{
    if ((unsigned int)cpu >= nr_cpu_ids) {
        if (!task || cpu != -1)
            return static_cast<struct perf_event *>(ERR_PTR(-EINVAL));
    }

    auto *event = static_cast<struct perf_event *>(kzalloc(sizeof(struct perf_event), GFP_KERNEL_CTX));
    if (!event)
        return static_cast<struct perf_event *>(ERR_PTR(-ENOMEM));

    INIT_LIST_HEAD(&event->event_entry);
    INIT_LIST_HEAD(&event->group_entry);
    INIT_LIST_HEAD(&event->sibling_list);
    INIT_LIST_HEAD(&event->migrate_entry);
    INIT_LIST_HEAD(&event->active_entry);
    INIT_LIST_HEAD(&event->child_list);
    INIT_LIST_HEAD(&event->owner_entry);
    INIT_LIST_HEAD(&event->rb_entry);
    mutex_init(&event->child_mutex);
    mutex_init(&event->mmap_mutex);
    init_waitqueue_head(&event->waitq);
    init_irq_work(&event->pending, perf_pending_event);
    atomic_long_set(&event->refcount, 1);
    event->cpu = cpu;
    event->attr = *attr;
    event->group_leader = group_leader ? group_leader : event;
    event->pmu = nullptr;
    event->oncpu = -1;
    event->parent = parent_event;
    event->ns = get_pid_ns(task_active_pid_ns(current));
    event->id = (u64)atomic64_inc_return(&perf_event_id);
    event->state = PERF_EVENT_STATE_INACTIVE;

    if (task) {
        event->attach_state = PERF_ATTACH_TASK;
        if (attr->type == PERF_TYPE_TRACEPOINT || attr->type == PERF_TYPE_BREAKPOINT)
            event->hw.tp_target = task;
    }

    if (!overflow_handler && parent_event) {
        overflow_handler = parent_event->overflow_handler;
        context = parent_event->overflow_handler_context;
    }
    event->overflow_handler = overflow_handler;
    event->overflow_handler_context = context;

    if (attr->disabled)
        event->state = PERF_EVENT_STATE_OFF;

    struct hw_perf_event *hwc = &event->hw;
    hwc->sample_period = attr->sample_period;
    if (attr->freq && attr->sample_freq)
        hwc->sample_period = 1;
    hwc->last_period = hwc->sample_period;
    atomic64_set(&hwc->period_left, (s64)hwc->sample_period);

    int err;
    if (attr->inherit && (attr->read_format & PERF_FORMAT_GROUP)) {
        err = -EINVAL;
        goto err_ns;
    }

    err = perf_init_event(event);
    if (err)
        goto err_ns;

    if (samples_callchain(event)) {
        err = get_callchain_buffers();
        if (err) {
            if (event->destroy)
                event->destroy(event);
            module_put(event->pmu->module);
            goto err_ns;
        }
    }
    return event;

err_ns:
    if (event->ns)
        put_pid_ns(event->ns);
    kfree(event);
    return static_cast<struct perf_event *>(ERR_PTR(err));
}

// ---------------------------------------------------------------------------
// Freeing

void free_event(struct perf_event *event)
{
    long count = atomic_long_read(&event->refcount);
    if (count != 1) {
        WARN(1, "unexpected event refcount: %ld; ptr=%p\n", count, event);
        return;
    }

    irq_work_sync(&event->pending);
    unaccount_event(event);

    if (event->rb) {
        // The buffer may still be mapped; the mapping keeps it, we only leave.
        mutex_lock(&event->mmap_mutex);
        ring_buffer_attach(event, nullptr);
        mutex_unlock(&event->mmap_mutex);
    }
    if (event->cgrp)
        perf_detach_cgroup(event);
    if (samples_callchain(event))
        put_callchain_buffers();
    if (event->destroy)
        event->destroy(event);
    if (event->ctx)
        put_ctx(event->ctx);
    module_put(event->pmu->module);
    call_rcu(&event->callback_head, free_event_rcu);
}

void put_event(struct perf_event *event)
{
    if (atomic_long_add_return(-1, &event->refcount) != 0)
        return;

    // The owner's list: take a task reference to reach it, the owner may
    // be exiting right now.
    rcu_read_lock();
    struct task_struct *owner = READ_ONCE(event->owner);
    if (owner)
        get_task_struct(owner);
    rcu_read_unlock();
    if (owner) {
        mutex_lock(&owner->perf_event_mutex);
        if (event->owner)
            list_del_init(&event->owner_entry);
        mutex_unlock(&owner->perf_event_mutex);
        put_task_struct(owner);
    }

    struct perf_event_context *ctx = event->ctx;
    if (ctx) {
        mutex_lock(&ctx->mutex);
        perf_remove_from_context(event, true);
        mutex_unlock(&ctx->mutex);
    }
    atomic_long_set(&event->refcount, 1);
    free_event(event);
}

int perf_event_release_kernel(struct perf_event *event)
{
    put_event(event);
    return 0;
}

// ---------------------------------------------------------------------------
// Kernel counters

struct perf_event *perf_event_install_new(struct perf_event *event, struct pmu *ctx_pmu, struct task_struct *task,
                                          int cpu)
{
    account_event(event);
    struct perf_event_context *ctx = find_get_context(ctx_pmu, task, cpu);
    if (IS_ERR(ctx)) {
        long err = PTR_ERR(ctx);
        free_event(event);
        return static_cast<struct perf_event *>(ERR_PTR(err));
    }
    mutex_lock(&ctx->mutex);
    perf_install_in_context(ctx, event, cpu);
    perf_unpin_context(ctx);
    mutex_unlock(&ctx->mutex);
    return event;
}

struct perf_event *perf_event_create_kernel_counter(struct perf_event_attr *attr, int cpu,
                                                    struct task_struct *task,
                                                    perf_overflow_handler_t overflow_handler, void *context)
{
    struct perf_event *event = perf_event_alloc(attr, cpu, task, nullptr, nullptr, overflow_handler, context);
    if (IS_ERR(event))
        return event;
    // Its samples announce their size like those of an opened event.
    perf_event__header_size(event);
    perf_event__id_header_size(event);

    return perf_event_install_new(event, event->pmu, task, cpu);
}

// ---------------------------------------------------------------------------
// Context migration (uncore PMUs, when the CPU serving a package goes)

void perf_pmu_migrate_context(struct pmu *pmu, int src_cpu, int dst_cpu)
{
    struct perf_event_context *src_ctx = &per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)src_cpu)->ctx;
    struct perf_event_context *dst_ctx = &per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)dst_cpu)->ctx;
    LIST_HEAD(events);
    struct perf_event *event, *tmp;

    mutex_lock(&src_ctx->mutex);
    list_for_each_entry_safe(event, tmp, &src_ctx->event_list, event_entry) {
        perf_remove_from_context(event, false);
        unaccount_event_cpu(event, src_cpu);
        put_ctx(src_ctx);
        list_add(&event->migrate_entry, &events);
    }
    mutex_unlock(&src_ctx->mutex);

    synchronize_rcu();

    mutex_lock(&dst_ctx->mutex);
    list_for_each_entry_safe(event, tmp, &events, migrate_entry) {
        list_del(&event->migrate_entry);
        // Removal left it OFF; an event that was counting counts on.
        if (event->state >= PERF_EVENT_STATE_OFF)
            event->state = PERF_EVENT_STATE_INACTIVE;
        account_event_cpu(event, dst_cpu);
        perf_install_in_context(dst_ctx, event, dst_cpu);
        get_ctx(dst_ctx);
    }
    mutex_unlock(&dst_ctx->mutex);
}

int perf_register_guest_info_callbacks(struct perf_guest_info_callbacks *cbs)
{
    perf_guest_cbs = cbs;
    return 0;
}

int perf_unregister_guest_info_callbacks(struct perf_guest_info_callbacks *)
{
    perf_guest_cbs = nullptr;
    return 0;
}

// ---------------------------------------------------------------------------
// The registry

void perf_pmu_nop_void(struct pmu *) {}

namespace {

int perf_pmu_nop_int(struct pmu *) { return 0; }
void perf_pmu_start_txn(struct pmu *pmu) { perf_pmu_disable(pmu); }
int perf_pmu_commit_txn(struct pmu *pmu)
{
    perf_pmu_enable(pmu);
    return 0;
}
void perf_pmu_cancel_txn(struct pmu *pmu) { perf_pmu_enable(pmu); }
int perf_event_idx_default(struct perf_event *event) { return event->hw.idx + 1; }

struct bus_type pmu_bus;

ssize_t type_show(struct device *dev, struct device_attribute *, char *page)
{
    auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->type);
}

ssize_t perf_event_mux_interval_ms_show(struct device *dev, struct device_attribute *, char *page)
{
    auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
    return snprintf(page, PAGE_SIZE - 1, "%d\n", pmu->hrtimer_interval_ms);
}

ssize_t perf_event_mux_interval_ms_store(struct device *dev, struct device_attribute *, const char *buf,
                                         size_t count)
{
    auto *pmu = static_cast<struct pmu *>(dev_get_drvdata(dev));
    int timer;
    int ret = kstrtoint(buf, 0, &timer);
    if (ret)
        return ret;
    if (timer < 1)
        return -EINVAL;
    if (timer == pmu->hrtimer_interval_ms)
        return (ssize_t)count;

    pmu->hrtimer_interval_ms = timer;
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
        cpuctx->hrtimer_interval = ns_to_ktime((u64)timer * NSEC_PER_MSEC);
        if (hrtimer_active(&cpuctx->hrtimer))
            hrtimer_forward_now(&cpuctx->hrtimer, cpuctx->hrtimer_interval);
    }
    return (ssize_t)count;
}

struct device_attribute pmu_dev_attrs[] = {
    {.attr = {.name = "type", .mode = 0444}, .show = type_show, .store = nullptr},
    {.attr = {.name = "perf_event_mux_interval_ms", .mode = 0644},
     .show = perf_event_mux_interval_ms_show,
     .store = perf_event_mux_interval_ms_store},
    {.attr = {.name = nullptr, .mode = 0}, .show = nullptr, .store = nullptr},
};

void pmu_dev_release(struct device *dev) { kfree(dev); }

int pmu_dev_alloc(struct pmu *pmu)
{
    pmu->dev = static_cast<struct device *>(kzalloc(sizeof(struct device), GFP_KERNEL_CTX));
    if (!pmu->dev)
        return -ENOMEM;
    pmu->dev->groups = pmu->attr_groups;
    device_initialize(pmu->dev);
    int ret = dev_set_name(pmu->dev, "%s", pmu->name);
    if (ret)
        goto free_dev;
    dev_set_drvdata(pmu->dev, pmu);
    pmu->dev->bus = &pmu_bus;
    pmu->dev->release = pmu_dev_release;
    ret = device_add(pmu->dev);
    if (ret)
        goto free_dev;
    return 0;
free_dev:
    put_device(pmu->dev);
    pmu->dev = nullptr;
    return ret;
}

struct perf_cpu_context *find_pmu_context(int ctxn)
{
    if (ctxn < 0)
        return nullptr;
    struct pmu *pmu;
    list_for_each_entry(pmu, &pmus, entry) {
        if (pmu->task_ctx_nr == ctxn)
            return pmu->pmu_cpu_context;
    }
    return nullptr;
}

// When a shared per-CPU context loses its owner, the next user takes it.
void free_pmu_context(struct pmu *pmu)
{
    struct pmu *i;
    list_for_each_entry(i, &pmus, entry) {
        if (i->pmu_cpu_context == pmu->pmu_cpu_context) {
            unsigned int cpu;
            for_each_possible_cpu(cpu) {
                struct perf_cpu_context *cpuctx = per_cpu_ptr(i->pmu_cpu_context, cpu);
                if (cpuctx->unique_pmu == pmu)
                    cpuctx->unique_pmu = i;
            }
            return;
        }
    }
    free_percpu(pmu->pmu_cpu_context);
}

} // namespace

int perf_pmu_register(struct pmu *pmu, const char *name, int type)
{
    int ret;
    mutex_lock(&pmus_lock);
    ret = -ENOMEM;
    pmu->pmu_disable_count = alloc_percpu(int);
    if (!pmu->pmu_disable_count)
        goto unlock;

    pmu->type = -1;
    if (!name)
        goto skip_type;
    pmu->name = name;
    if (type < 0) {
        type = idr_alloc(&pmu_idr, pmu, PERF_TYPE_MAX, 0, GFP_KERNEL_CTX);
        if (type < 0) {
            ret = type;
            goto free_pdc;
        }
    }
    pmu->type = type;
    if (pmu_bus_running) {
        ret = pmu_dev_alloc(pmu);
        if (ret)
            goto free_idr;
    }

skip_type:
    pmu->pmu_cpu_context = find_pmu_context(pmu->task_ctx_nr);
    if (pmu->pmu_cpu_context)
        goto got_cpu_context;

    ret = -ENOMEM;
    pmu->pmu_cpu_context = alloc_percpu(struct perf_cpu_context);
    if (!pmu->pmu_cpu_context)
        goto free_dev;

    {
        unsigned int cpu;
        for_each_possible_cpu(cpu) {
            struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, cpu);
            __perf_event_init_context(&cpuctx->ctx);
            cpuctx->ctx.type = cpu_context;
            cpuctx->ctx.pmu = pmu;
            INIT_LIST_HEAD(&cpuctx->rotation_list);
            cpuctx->unique_pmu = pmu;
            __perf_cpu_hrtimer_init(cpuctx, cpu);
        }
    }

got_cpu_context:
    if (!pmu->start_txn) {
        if (pmu->pmu_enable) {
            // A PMU without transactions batches a group by being
            // disabled across it.
            pmu->start_txn = perf_pmu_start_txn;
            pmu->commit_txn = perf_pmu_commit_txn;
            pmu->cancel_txn = perf_pmu_cancel_txn;
        } else {
            pmu->start_txn = perf_pmu_nop_void;
            pmu->commit_txn = perf_pmu_nop_int;
            pmu->cancel_txn = perf_pmu_nop_void;
        }
    }
    if (!pmu->pmu_enable) {
        pmu->pmu_enable = perf_pmu_nop_void;
        pmu->pmu_disable = perf_pmu_nop_void;
    }
    if (!pmu->event_idx)
        pmu->event_idx = perf_event_idx_default;

    list_add_rcu(&pmu->entry, &pmus);
    ret = 0;
unlock:
    mutex_unlock(&pmus_lock);
    return ret;

free_dev:
    if (pmu->dev) {
        device_del(pmu->dev);
        put_device(pmu->dev);
        pmu->dev = nullptr;
    }
free_idr:
    if (pmu->type >= PERF_TYPE_MAX)
        idr_remove(&pmu_idr, pmu->type);
free_pdc:
    free_percpu(pmu->pmu_disable_count);
    pmu->pmu_disable_count = nullptr;
    goto unlock;
}

void perf_pmu_unregister(struct pmu *pmu)
{
    mutex_lock(&pmus_lock);
    list_del_rcu(&pmu->entry);
    mutex_unlock(&pmus_lock);

    // Readers of the list are gone after both kinds of grace period.
    synchronize_srcu(&pmus_srcu);
    synchronize_rcu();

    free_percpu(pmu->pmu_disable_count);
    pmu->pmu_disable_count = nullptr;
    if (pmu->type >= PERF_TYPE_MAX)
        idr_remove(&pmu_idr, pmu->type);
    if (pmu->dev) {
        device_del(pmu->dev);
        put_device(pmu->dev);
        pmu->dev = nullptr;
    }
    mutex_lock(&pmus_lock);
    free_pmu_context(pmu);
    mutex_unlock(&pmus_lock);
}

// ---------------------------------------------------------------------------
// CPU hotplug and reboot

namespace {

int __perf_event_exit_context(void *info)
{
    auto *ctx = static_cast<struct perf_event_context *>(info);
    struct perf_cpu_context *cpuctx = __get_cpu_context(ctx);
    list_del_init(&cpuctx->rotation_list);

    rcu_read_lock();
    struct perf_event *event, *tmp;
    list_for_each_entry_safe(event, tmp, &ctx->event_list, event_entry) {
        struct remove_event re = {event, false};
        __perf_remove_from_context(&re);
    }
    rcu_read_unlock();
    return 0;
}

void perf_event_exit_cpu_context(int cpu)
{
    int idx = srcu_read_lock(&pmus_srcu);
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_event_context *ctx = &per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)cpu)->ctx;
        mutex_lock(&ctx->mutex);
        cpu_function_call(cpu, __perf_event_exit_context, ctx);
        mutex_unlock(&ctx->mutex);
    }
    srcu_read_unlock(&pmus_srcu, idx);
}

void perf_event_init_cpu(int cpu) { perf_swevent_init_cpu(cpu); }

void perf_event_exit_cpu(int cpu)
{
    perf_event_exit_cpu_context(cpu);
    perf_swevent_exit_cpu(cpu);
}

struct notifier_block perf_cpu_nb = {.notifier_call = perf_cpu_notify, .next = nullptr, .priority = 20};
struct notifier_block perf_reboot_notifier = {.notifier_call = perf_reboot, .next = nullptr, .priority = INT_MIN};

} // namespace

int perf_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    int cpu = (int)(long)hcpu;
    switch (action & ~(unsigned long)CPU_TASKS_FROZEN) {
    case CPU_UP_PREPARE:
    case CPU_DOWN_FAILED:
        perf_event_init_cpu(cpu);
        break;
    case CPU_UP_CANCELED:
    case CPU_DOWN_PREPARE:
        perf_event_exit_cpu(cpu);
        break;
    default:
        break;
    }
    return NOTIFY_OK;
}

int perf_reboot(struct notifier_block *, unsigned long, void *)
{
    unsigned int cpu;
    for_each_online_cpu(cpu)
        perf_event_exit_cpu((int)cpu);
    return NOTIFY_OK;
}

// ---------------------------------------------------------------------------
// Start-up

void __init perf_event_init(void)
{
    idr_init(&pmu_idr);
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        INIT_LIST_HEAD(per_cpu_ptr(&rotation_list, cpu));
    init_srcu_struct(&pmus_srcu);

    perf_pmu_register(&perf_swevent, "software", PERF_TYPE_SOFTWARE);
    perf_pmu_register(&perf_cpu_clock, nullptr, -1);
    perf_pmu_register(&perf_task_clock, nullptr, -1);
    perf_event_init_cpu(raw_smp_processor_id());
    register_cpu_notifier(&perf_cpu_nb);
    register_reboot_notifier(&perf_reboot_notifier);

    int ret = init_hw_breakpoint();
    WARN(ret, "hw_breakpoint initialization failed with: %d", ret);

    jump_label_rate_limit(&perf_sched_events, HZ);
}

namespace {

int __init perf_event_sysfs_init_call(void) { return perf_event_sysfs_init(); }

} // namespace

int perf_event_sysfs_init(void)
{
    mutex_lock(&pmus_lock);
    pmu_bus.name = "event_source";
    pmu_bus.dev_attrs = pmu_dev_attrs;
    int ret = bus_register(&pmu_bus);
    if (ret)
        goto unlock;
    struct pmu *pmu;
    list_for_each_entry(pmu, &pmus, entry) {
        if (!pmu->name || pmu->type < 0)
            continue;
        int err = pmu_dev_alloc(pmu);
        WARN(err, "Failed to register pmu: %s, reason %d\n", pmu->name, err);
    }
    pmu_bus_running = true;
    ret = 0;
unlock:
    mutex_unlock(&pmus_lock);
    return ret;
}

} // extern "C"

device_initcall(perf_event_sysfs_init_call);
