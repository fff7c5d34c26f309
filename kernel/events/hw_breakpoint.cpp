// The "breakpoint" PMU and its slot accounting.
//
// Every breakpoint admitted here is pinned: the accounting guarantees
// that whenever its task or CPU is scheduled, one of the four debug
// registers is free for it, so installation never fails in practice.  A
// breakpoint bound to a CPU takes a slot on that CPU for good; a task's
// breakpoints take, on every CPU they may run on, as many slots as that
// task has there.  The worst CPU decides.
//
// All accounting runs under nr_bp_mutex in process context; the PMU's
// add/del run on the CPU concerned with interrupts disabled and only
// touch the registers (arch/x86/kernel/hw_breakpoint.cpp).
#include <tovix/bug.h>
#include <tovix/capability.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/hw_breakpoint.h>
#include <tovix/irqflags.h>
#include <tovix/kdebug.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/sched.h>
#include <tovix/slab.h>
#include <tovix/x86/ptrace.h>

namespace {

// A sampling event: one with a period (or a frequency, the same word).
// Inline here: the counting and switch paths ask on every occurrence.
inline bool sampling(const struct perf_event *event)
{
    return event->attr.sample_period != 0;
}

// The four debug registers serve instruction and data breakpoints alike.
int nr_slots[TYPE_MAX];

struct bp_cpuinfo {
    // Breakpoints bound to this CPU.
    unsigned int cpu_pinned;
    // Entry n: the number of tasks with n + 1 breakpoints that may run here.
    unsigned int *tsk_pinned;
    // Breakpoints that need not be installed (none are admitted so).
    unsigned int flexible;
};

DEFINE_PER_CPU(struct bp_cpuinfo[TYPE_MAX], bp_cpuinfo);

// Every task breakpoint, through hw.bp_list.
LIST_HEAD(bp_task_head);
DEFINE_MUTEX(nr_bp_mutex);
bool constraints_initialized;

struct bp_cpuinfo *get_bp_info(int cpu, enum bp_type_idx type)
{
    return &per_cpu(bp_cpuinfo, cpu)[type];
}

enum bp_type_idx find_slot_idx(struct perf_event *)
{
    return TYPE_DATA;
}

int hw_breakpoint_weight(struct perf_event *)
{
    return 1;
}

// The most breakpoints one task has that may run on `cpu`.
unsigned int max_task_bp_pinned(int cpu, enum bp_type_idx type)
{
    unsigned int *tsk_pinned = get_bp_info(cpu, type)->tsk_pinned;
    for (int i = nr_slots[type] - 1; i >= 0; i--) {
        if (tsk_pinned[i] > 0)
            return (unsigned int)i + 1;
    }
    return 0;
}

// How many of bp's task's breakpoints may run on `cpu` (any CPU for -1).
int task_bp_pinned(int cpu, struct perf_event *bp, enum bp_type_idx type)
{
    struct task_struct *tsk = bp->hw.bp_target;
    int count = 0;
    struct perf_event *iter;
    list_for_each_entry(iter, &bp_task_head, hw.bp_list) {
        if (iter->hw.bp_target == tsk && find_slot_idx(iter) == type && (iter->cpu < 0 || cpu == iter->cpu))
            count += hw_breakpoint_weight(iter);
    }
    return count;
}

struct bp_busy_slots {
    unsigned int pinned;
    unsigned int flexible;
};

// The CPUs the event may run on: its own, or all of them.
template <typename F> void for_each_bp_cpu(struct perf_event *bp, F &&f)
{
    if (bp->cpu >= 0) {
        f(bp->cpu);
        return;
    }
    int cpu;
    for_each_possible_cpu(cpu)
        f(cpu);
}

void fetch_bp_busy_slots(struct bp_busy_slots *slots, struct perf_event *bp, enum bp_type_idx type)
{
    for_each_bp_cpu(bp, [&](int cpu) {
        struct bp_cpuinfo *info = get_bp_info(cpu, type);
        unsigned int nr = info->cpu_pinned;
        if (!bp->hw.bp_target)
            nr += max_task_bp_pinned(cpu, type);
        else
            nr += (unsigned int)task_bp_pinned(cpu, bp, type);
        if (nr > slots->pinned)
            slots->pinned = nr;
        if (info->flexible > slots->flexible)
            slots->flexible = info->flexible;
    });
}

// Moves bp's task from the "old count" bucket to the new one on `cpu`.
void toggle_bp_task_slot(struct perf_event *bp, int cpu, enum bp_type_idx type, int weight)
{
    unsigned int *tsk_pinned = get_bp_info(cpu, type)->tsk_pinned;
    int old_idx = task_bp_pinned(cpu, bp, type) - 1;
    int new_idx = old_idx + weight;
    if (old_idx >= 0)
        tsk_pinned[old_idx]--;
    if (new_idx >= 0)
        tsk_pinned[new_idx]++;
}

void toggle_bp_slot(struct perf_event *bp, bool enable, enum bp_type_idx type, int weight)
{
    if (!enable)
        weight = -weight;

    if (!bp->hw.bp_target) {
        get_bp_info(bp->cpu, type)->cpu_pinned += weight;
        return;
    }
    // A new breakpoint is counted before it joins the list; a leaving one
    // after the buckets have come down.
    for_each_bp_cpu(bp, [&](int cpu) { toggle_bp_task_slot(bp, cpu, type, weight); });
    if (enable)
        list_add_tail(&bp->hw.bp_list, &bp_task_head);
    else
        list_del(&bp->hw.bp_list);
}

int __reserve_bp_slot(struct perf_event *bp)
{
    if (!constraints_initialized)
        return -ENOMEM;
    if (bp->attr.bp_type == HW_BREAKPOINT_EMPTY || bp->attr.bp_type == HW_BREAKPOINT_INVALID)
        return -EINVAL;

    enum bp_type_idx type = find_slot_idx(bp);
    int weight = hw_breakpoint_weight(bp);
    struct bp_busy_slots slots = {0, 0};
    fetch_bp_busy_slots(&slots, bp, type);
    slots.pinned += (unsigned int)weight;
    if (slots.pinned + (slots.flexible ? 1 : 0) > (unsigned int)nr_slots[type])
        return -ENOSPC;

    toggle_bp_slot(bp, true, type, weight);
    return 0;
}

void __release_bp_slot(struct perf_event *bp)
{
    toggle_bp_slot(bp, false, find_slot_idx(bp), hw_breakpoint_weight(bp));
}

int validate_hw_breakpoint(struct perf_event *bp)
{
    int ret = arch_validate_hwbkpt_settings(bp);
    if (ret)
        return ret;
    if (arch_check_bp_in_kernelspace(bp)) {
        if (bp->attr.exclude_kernel)
            return -EINVAL;
        // Watching the kernel shows what other users' calls do.
        if (!capable(CAP_SYS_ADMIN))
            return -EPERM;
    }
    return 0;
}

void bp_perf_event_destroy(struct perf_event *event)
{
    release_bp_slot(event);
}

struct notifier_block hw_breakpoint_exceptions_nb = {
    .notifier_call = hw_breakpoint_exceptions_notify,
    .next = nullptr,
    // Before any other debug-trap user: the hits are ours to consume.
    .priority = 0x7fffffff,
};

struct pmu perf_breakpoint = {
    .entry = LIST_HEAD_INIT(perf_breakpoint.entry),
    .module = nullptr,
    .dev = nullptr,
    .attr_groups = nullptr,
    .name = nullptr,
    .type = 0,
    .capabilities = 0,
    .pmu_disable_count = nullptr,
    .pmu_cpu_context = nullptr,
    .task_ctx_nr = perf_sw_context,
    .hrtimer_interval_ms = 0,
    .pmu_enable = nullptr,
    .pmu_disable = nullptr,
    .event_init = hw_breakpoint_event_init,
    .add = hw_breakpoint_add,
    .del = hw_breakpoint_del,
    .start = hw_breakpoint_start,
    .stop = hw_breakpoint_stop,
    .read = hw_breakpoint_pmu_read,
    .start_txn = nullptr,
    .commit_txn = nullptr,
    .cancel_txn = nullptr,
    .event_idx = hw_breakpoint_event_idx,
    .flush_branch_stack = nullptr,
};

} // namespace

extern "C" {

int reserve_bp_slot(struct perf_event *bp)
{
    mutex_lock(&nr_bp_mutex);
    int ret = __reserve_bp_slot(bp);
    mutex_unlock(&nr_bp_mutex);
    return ret;
}

void release_bp_slot(struct perf_event *bp)
{
    mutex_lock(&nr_bp_mutex);
    __release_bp_slot(bp);
    mutex_unlock(&nr_bp_mutex);
}

int hw_breakpoint_event_init(struct perf_event *bp)
{
    if (bp->attr.type != PERF_TYPE_BREAKPOINT)
        return -ENOENT;
    // No branch stacks for breakpoints.
    if (bp->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;

    int err = reserve_bp_slot(bp);
    if (err)
        return err;
    err = validate_hw_breakpoint(bp);
    if (err) {
        release_bp_slot(bp);
        return err;
    }
    bp->destroy = bp_perf_event_destroy;
    return 0;
}

int hw_breakpoint_add(struct perf_event *bp, int flags)
{
    if (!(flags & PERF_EF_START))
        bp->hw.state = PERF_HES_STOPPED;
    if (sampling(bp)) {
        bp->hw.last_period = bp->hw.sample_period;
        perf_swevent_set_period(bp);
    }
    return arch_install_hw_breakpoint(bp);
}

void hw_breakpoint_del(struct perf_event *bp, int)
{
    arch_uninstall_hw_breakpoint(bp);
}

void hw_breakpoint_start(struct perf_event *bp, int)
{
    bp->hw.state = 0;
}

void hw_breakpoint_stop(struct perf_event *bp, int)
{
    bp->hw.state = PERF_HES_STOPPED;
}

void hw_breakpoint_pmu_read(struct perf_event *) {}

int hw_breakpoint_event_idx(struct perf_event *)
{
    return 0;
}

void perf_bp_event(struct perf_event *bp, void *data)
{
    auto *regs = static_cast<struct pt_regs *>(data);
    if (bp->hw.state & PERF_HES_STOPPED)
        return;
    // A hit in a mode the event leaves out is not one of its hits.
    if (bp->attr.exclude_user && user_mode_vm(regs))
        return;
    if (bp->attr.exclude_kernel && !user_mode_vm(regs))
        return;
    struct perf_sample_data sample;
    perf_sample_data_init(&sample, bp->attr.bp_addr, 0);
    perf_swevent_event(bp, 1, &sample, regs);
}

struct perf_event *register_user_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
                                               void *context, struct task_struct *task)
{
    return perf_event_create_kernel_counter(attr, -1, task, triggered, context);
}

int modify_user_hw_breakpoint(struct perf_event *bp, struct perf_event_attr *attr)
{
    u64 old_addr = bp->attr.bp_addr;
    u64 old_len = bp->attr.bp_len;
    u32 old_type = bp->attr.bp_type;

    // The registers must not see a half-changed breakpoint.  From the
    // task itself with interrupts off, a cross-call could not land.
    if (irqs_disabled() && bp->ctx && bp->ctx->task == current)
        __perf_event_disable(bp);
    else
        perf_event_disable(bp);

    bp->attr.bp_addr = attr->bp_addr;
    bp->attr.bp_type = attr->bp_type;
    bp->attr.bp_len = attr->bp_len;
    if (attr->disabled) {
        bp->attr.disabled = 1;
        return 0;
    }

    int err = validate_hw_breakpoint(bp);
    if (err) {
        bp->attr.bp_addr = old_addr;
        bp->attr.bp_type = old_type;
        bp->attr.bp_len = old_len;
        // The x86 form must match the restored words again.
        arch_validate_hwbkpt_settings(bp);
        if (!bp->attr.disabled)
            perf_event_enable(bp);
        return err;
    }
    perf_event_enable(bp);
    bp->attr.disabled = 0;
    return 0;
}

void unregister_hw_breakpoint(struct perf_event *bp)
{
    if (!bp)
        return;
    perf_event_release_kernel(bp);
}

struct perf_event **register_wide_hw_breakpoint(struct perf_event_attr *attr, perf_overflow_handler_t triggered,
                                                void *context)
{
    auto **cpu_events = static_cast<struct perf_event **>(kzalloc(sizeof(struct perf_event *) * NR_CPUS, GFP_KERNEL_CTX));
    if (!cpu_events)
        return static_cast<struct perf_event **>(ERR_PTR(-ENOMEM));

    long err = 0;
    get_online_cpus();
    int cpu;
    for_each_online_cpu(cpu) {
        struct perf_event *bp = perf_event_create_kernel_counter(attr, cpu, nullptr, triggered, context);
        if (IS_ERR(bp)) {
            err = PTR_ERR(bp);
            break;
        }
        cpu_events[cpu] = bp;
    }
    put_online_cpus();

    if (!err)
        return cpu_events;
    unregister_wide_hw_breakpoint(cpu_events);
    return static_cast<struct perf_event **>(ERR_PTR(err));
}

void unregister_wide_hw_breakpoint(struct perf_event **cpu_events)
{
    for (int cpu = 0; cpu < NR_CPUS; cpu++)
        unregister_hw_breakpoint(cpu_events[cpu]);
    kfree(cpu_events);
}

int init_hw_breakpoint(void)
{
    for (int i = 0; i < TYPE_MAX; i++)
        nr_slots[i] = HBP_NUM;

    int cpu;
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < TYPE_MAX; i++) {
            struct bp_cpuinfo *info = get_bp_info(cpu, (enum bp_type_idx)i);
            info->tsk_pinned = static_cast<unsigned int *>(kzalloc(sizeof(unsigned int) * nr_slots[i], GFP_KERNEL_CTX));
            if (!info->tsk_pinned)
                goto err_alloc;
        }
    }
    constraints_initialized = true;

    perf_pmu_register(&perf_breakpoint, "breakpoint", PERF_TYPE_BREAKPOINT);
    return register_die_notifier(&hw_breakpoint_exceptions_nb);

err_alloc:
    for_each_possible_cpu(cpu) {
        for (int i = 0; i < TYPE_MAX; i++) {
            struct bp_cpuinfo *info = get_bp_info(cpu, (enum bp_type_idx)i);
            kfree(info->tsk_pinned);
            info->tsk_pinned = nullptr;
        }
    }
    return -ENOMEM;
}

} // extern "C"
