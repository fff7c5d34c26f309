// The PMUs that count what the kernel itself sees: the software PMU
// (page faults, context switches, migrations, counted where the kernel
// calls perf_sw_event), the CPU clock (wall time on the CPU) and the task
// clock (time the task's context was active), the last two sampled by a
// high-resolution timer.  Breakpoint events reuse the counting and
// overflow core here.
//
// Counting runs on the current CPU with preemption disabled, possibly in
// NMI or trap context: it takes no lock and allocates nothing.  The hash
// chains are RCU lists changed only by add/del on their own CPU with
// interrupts disabled; the tables themselves come and go under each CPU's
// hlist_mutex in process context.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/hrtimer.h>
#include <tovix/jump_label.h>
#include <tovix/mutex.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/preempt.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched.h>
#include <tovix/sched_clock.h>
#include <tovix/slab.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/ptrace.h>

extern "C" {
struct static_key perf_swevent_enabled[PERF_COUNT_SW_MAX];
}

namespace {

// A sampling event: one with a period (or a frequency, the same word).
// Inline here: the counting and switch paths ask on every occurrence.
inline bool sampling(const struct perf_event *event)
{
    return event->attr.sample_period != 0;
}

constexpr int kSweventHlistBits = 8;
constexpr int kSweventHlistSize = 1 << kSweventHlistBits;
// The timer floor: shorter periods would swamp the CPU with interrupts.
constexpr u64 kMinClockPeriodNs = 10000;

struct swevent_hlist {
    struct hlist_head heads[kSweventHlistSize];
    struct callback_head callback_head;
};

struct swevent_htable {
    struct swevent_hlist *swevent_hlist;
    struct mutex hlist_mutex;
    int hlist_refcount;
    // Nesting guards: task, softirq, hardirq, NMI.
    int recursion[4];
    bool online;
};

DEFINE_PER_CPU(struct swevent_htable, swevent_htable);

// The mutexes need their lists before anyone takes them; the per-CPU
// copies are made from the linked one, so it is set up once, before the
// first CPU's use, from the event core's start-up.
bool htable_mutexes_ready;

struct swevent_htable *htable_of(int cpu)
{
    return &per_cpu(swevent_htable, cpu);
}

void ensure_mutexes()
{
    if (htable_mutexes_ready)
        return;
    int cpu;
    for_each_possible_cpu(cpu)
        mutex_init(&htable_of(cpu)->hlist_mutex);
    htable_mutexes_ready = true;
}

// 64-bit multiplicative hash, top bits.
constexpr u64 swevent_hash(u64 type, u32 event_id)
{
    u64 val = (type << 32) | event_id;
    return (val * 0x9E37FFFFFFFC0001ull) >> (64 - kSweventHlistBits);
}

// The chains of the software PMU's own ids, worked out at build time: the
// counting sites would otherwise multiply 64 bits on every occurrence.
constexpr u8 kSoftwareChain[PERF_COUNT_SW_MAX] = {
    swevent_hash(PERF_TYPE_SOFTWARE, 0), swevent_hash(PERF_TYPE_SOFTWARE, 1), swevent_hash(PERF_TYPE_SOFTWARE, 2),
    swevent_hash(PERF_TYPE_SOFTWARE, 3), swevent_hash(PERF_TYPE_SOFTWARE, 4), swevent_hash(PERF_TYPE_SOFTWARE, 5),
    swevent_hash(PERF_TYPE_SOFTWARE, 6), swevent_hash(PERF_TYPE_SOFTWARE, 7), swevent_hash(PERF_TYPE_SOFTWARE, 8),
    swevent_hash(PERF_TYPE_SOFTWARE, 9),
};

struct hlist_head *__find_swevent_head(struct swevent_hlist *hlist, u64 type, u32 event_id)
{
    if (type == PERF_TYPE_SOFTWARE && event_id < PERF_COUNT_SW_MAX)
        return &hlist->heads[kSoftwareChain[event_id]];
    return &hlist->heads[swevent_hash(type, event_id)];
}

// This CPU's chain for (type, id), or none without a table.
struct hlist_head *find_swevent_head_rcu(struct swevent_htable *swhash, u64 type, u32 event_id)
{
    struct swevent_hlist *hlist = rcu_dereference(swhash->swevent_hlist);
    if (!hlist)
        return nullptr;
    return __find_swevent_head(hlist, type, event_id);
}

// A 64-bit compare-and-exchange: overflows may be reported from nested
// contexts, so period_left moves only by whole, checked steps.
s64 period_cmpxchg(atomic64_t *v, s64 old, s64 val)
{
    u32 lo = (u32)(u64)val;
    u32 hi = (u32)((u64)val >> 32);
    __asm__ __volatile__("lock; cmpxchg8b %1" : "+A"(old), "+m"(v->counter) : "b"(lo), "c"(hi) : "memory", "cc");
    return old;
}

__always_inline bool perf_exclude_event(struct perf_event *event, struct pt_regs *regs)
{
    if (event->hw.state & PERF_HES_STOPPED)
        return true;
    if (regs) {
        if (event->attr.exclude_user && user_mode_vm(regs))
            return true;
        if (event->attr.exclude_kernel && !user_mode_vm(regs))
            return true;
    }
    return false;
}

__always_inline bool perf_swevent_match(struct perf_event *event, u32 type, u32 event_id, struct pt_regs *regs)
{
    if (event->attr.type != type)
        return false;
    if (event->attr.config != event_id)
        return false;
    return !perf_exclude_event(event, regs);
}

void perf_swevent_overflow(struct perf_event *event, u64 overflow, struct perf_sample_data *data,
                           struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    int throttle = 0;
    if (!overflow)
        overflow = (u64)perf_swevent_set_period(event);
    if (hwc->interrupts == MAX_INTERRUPTS)
        return;
    for (; overflow; overflow--) {
        if (__perf_event_overflow(event, throttle, data, regs))
            break;
        throttle = 1;
    }
}

// The counting and overflow core, inline in the software counting loop
// (its hottest caller) and behind perf_swevent_event for breakpoints.
__always_inline void swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data,
                                   struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    atomic64_add_return((s64)nr, &event->count);
    if (!regs)
        return;
    if (!sampling(event))
        return;

    if (((u32)event->attr.sample_type & PERF_SAMPLE_PERIOD) && !event->attr.freq) {
        data->period = nr;
        perf_swevent_overflow(event, 1, data, regs);
        return;
    }
    data->period = event->hw.last_period;
    if (nr == 1 && hwc->sample_period == 1 && !event->attr.freq) {
        perf_swevent_overflow(event, 1, data, regs);
        return;
    }
    if (atomic64_add_return((s64)nr, &hwc->period_left) < 0)
        return;
    perf_swevent_overflow(event, 0, data, regs);
}

void do_perf_sw_event(u32 type, u32 event_id, u64 nr, struct perf_sample_data *data, struct pt_regs *regs)
{
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    rcu_read_lock();
    struct hlist_head *head = find_swevent_head_rcu(swhash, type, event_id);
    if (head) {
        for (struct hlist_node *node = rcu_dereference(head->first); node; node = rcu_dereference(node->next)) {
            struct perf_event *event = container_of(node, struct perf_event, hlist_entry);
            if (perf_swevent_match(event, type, event_id, regs))
                swevent_event(event, nr, data, regs);
        }
    }
    rcu_read_unlock();
}

int get_recursion_context(int *recursion)
{
    // One read of the count serves all three tests.
    unsigned int pc = (unsigned int)preempt_count();
    int rctx;
    if (pc & NMI_MASK)
        rctx = 3;
    else if (pc & HARDIRQ_MASK)
        rctx = 2;
    else if (pc & SOFTIRQ_MASK)
        rctx = 1;
    else
        rctx = 0;
    if (recursion[rctx])
        return -1;
    recursion[rctx]++;
    barrier();
    return rctx;
}

// ---- Per-CPU hash tables.

void swevent_hlist_release(struct swevent_htable *swhash)
{
    struct swevent_hlist *hlist = swhash->swevent_hlist;
    if (!hlist)
        return;
    rcu_assign_pointer(swhash->swevent_hlist, nullptr);
    kfree_rcu(hlist, callback_head);
}

void swevent_hlist_put_cpu(int cpu)
{
    struct swevent_htable *swhash = htable_of(cpu);
    mutex_lock(&swhash->hlist_mutex);
    if (!--swhash->hlist_refcount)
        swevent_hlist_release(swhash);
    mutex_unlock(&swhash->hlist_mutex);
}

void swevent_hlist_put()
{
    int cpu;
    for_each_possible_cpu(cpu)
        swevent_hlist_put_cpu(cpu);
}

int swevent_hlist_get_cpu(int cpu)
{
    struct swevent_htable *swhash = htable_of(cpu);
    int err = 0;
    mutex_lock(&swhash->hlist_mutex);
    if (swhash->online && !swhash->swevent_hlist) {
        auto *hlist = static_cast<struct swevent_hlist *>(kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL_CTX));
        if (!hlist) {
            err = -ENOMEM;
            goto exit;
        }
        rcu_assign_pointer(swhash->swevent_hlist, hlist);
    }
    swhash->hlist_refcount++;
exit:
    mutex_unlock(&swhash->hlist_mutex);
    return err;
}

// Every possible CPU gets a table user; an online one a table.
int swevent_hlist_get()
{
    int err = 0;
    int cpu, failed_cpu = -1;
    get_online_cpus();
    for_each_possible_cpu(cpu) {
        err = swevent_hlist_get_cpu(cpu);
        if (err) {
            failed_cpu = cpu;
            break;
        }
    }
    if (err) {
        for_each_possible_cpu(cpu) {
            if (cpu == failed_cpu)
                break;
            swevent_hlist_put_cpu(cpu);
        }
    }
    put_online_cpus();
    return err;
}

void sw_perf_event_destroy(struct perf_event *event)
{
    u64 event_id = event->attr.config;
    WARN_ON(event->parent);
    static_key_slow_dec(&perf_swevent_enabled[event_id]);
    swevent_hlist_put();
}

// ---- The software PMU.

int perf_swevent_init(struct perf_event *event)
{
    if (event->attr.type != PERF_TYPE_SOFTWARE)
        return -ENOENT;
    // No branch stacks for software events.
    if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;

    u64 event_id = event->attr.config;
    switch (event_id) {
    case PERF_COUNT_SW_CPU_CLOCK:
    case PERF_COUNT_SW_TASK_CLOCK:
        return -ENOENT;
    default:
        break;
    }
    if (event_id >= PERF_COUNT_SW_MAX)
        return -ENOENT;

    // Inherited events ride on their root's tables and key.
    if (!event->parent) {
        int err = swevent_hlist_get();
        if (err)
            return err;
        static_key_slow_inc(&perf_swevent_enabled[event_id]);
        event->destroy = sw_perf_event_destroy;
    }
    return 0;
}

int perf_swevent_add(struct perf_event *event, int flags)
{
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    struct hw_perf_event *hwc = &event->hw;
    if (sampling(event)) {
        hwc->last_period = hwc->sample_period;
        perf_swevent_set_period(event);
    }
    hwc->state = !(flags & PERF_EF_START) ? PERF_HES_STOPPED : 0;

    struct hlist_head *head = find_swevent_head_rcu(swhash, event->attr.type, (u32)event->attr.config);
    if (!head) {
        // Only a CPU on its way down may have no table.
        WARN_ON_ONCE(swhash->online);
        return -EINVAL;
    }
    hlist_add_head_rcu(&event->hlist_entry, head);
    return 0;
}

void perf_swevent_del(struct perf_event *event, int)
{
    hlist_del_rcu(&event->hlist_entry);
}

void perf_swevent_start(struct perf_event *event, int)
{
    event->hw.state = 0;
}

void perf_swevent_stop(struct perf_event *event, int)
{
    event->hw.state = PERF_HES_STOPPED;
}

void perf_swevent_read(struct perf_event *) {}

int perf_swevent_event_idx(struct perf_event *)
{
    return 0;
}

// ---- The clocks, sampled by a timer.

enum hrtimer_restart perf_swevent_hrtimer(struct hrtimer *hrtimer)
{
    auto *event = container_of(hrtimer, struct perf_event, hw.hrtimer);
    if (event->state != PERF_EVENT_STATE_ACTIVE)
        return HRTIMER_NORESTART;

    enum hrtimer_restart ret = HRTIMER_RESTART;
    event->pmu->read(event);

    struct perf_sample_data data;
    perf_sample_data_init(&data, 0, event->hw.last_period);
    struct pt_regs *regs = get_irq_regs();
    if (regs && !perf_exclude_event(event, regs)) {
        if (!(event->attr.exclude_idle && is_idle_task(current))) {
            if (__perf_event_overflow(event, 1, &data, regs))
                ret = HRTIMER_NORESTART;
        }
    }
    u64 period = event->hw.sample_period > kMinClockPeriodNs ? event->hw.sample_period : kMinClockPeriodNs;
    hrtimer_forward_now(hrtimer, ns_to_ktime(period));
    return ret;
}

void perf_swevent_start_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (!sampling(event))
        return;
    s64 period = atomic64_read(&hwc->period_left);
    if (period) {
        if (period < 0)
            period = (s64)kMinClockPeriodNs;
        atomic64_set(&hwc->period_left, 0);
    } else {
        period = (s64)(hwc->sample_period > kMinClockPeriodNs ? hwc->sample_period : kMinClockPeriodNs);
    }
    hrtimer_start(&hwc->hrtimer, ns_to_ktime((u64)period), HRTIMER_MODE_REL_PINNED);
}

void perf_swevent_cancel_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (sampling(event)) {
        ktime_t remaining = hrtimer_get_remaining(&hwc->hrtimer);
        atomic64_set(&hwc->period_left, ktime_to_ns(remaining));
        hrtimer_cancel(&hwc->hrtimer);
    }
}

// Shared by both clocks: a sampling clock gets its timer, and a frequency
// becomes the fixed period it stands for at once (the clock's rate is
// known: one count per nanosecond).
void perf_swevent_init_hrtimer(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    if (!sampling(event))
        return;
    hrtimer_init(&hwc->hrtimer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
    hwc->hrtimer.function = perf_swevent_hrtimer;
    if (event->attr.freq) {
        long freq = (long)event->attr.sample_freq;
        event->attr.sample_period = 1000000000ull / (u64)freq;
        hwc->sample_period = event->attr.sample_period;
        atomic64_set(&hwc->period_left, (s64)hwc->sample_period);
        hwc->last_period = hwc->sample_period;
        event->attr.freq = 0;
    }
}

int clock_event_check(struct perf_event *event, u64 id)
{
    if (event->attr.type != PERF_TYPE_SOFTWARE)
        return -ENOENT;
    if (event->attr.config != id)
        return -ENOENT;
    if (event->attr.sample_type & PERF_SAMPLE_BRANCH_STACK)
        return -EOPNOTSUPP;
    perf_swevent_init_hrtimer(event);
    return 0;
}

void cpu_clock_event_update(struct perf_event *event)
{
    u64 now = local_clock();
    s64 prev = atomic64_xchg(&event->hw.prev_count, (s64)now);
    atomic64_add_return((s64)(now - (u64)prev), &event->count);
}

void cpu_clock_event_start(struct perf_event *event, int)
{
    atomic64_set(&event->hw.prev_count, (s64)local_clock());
    perf_swevent_start_hrtimer(event);
}

void cpu_clock_event_stop(struct perf_event *event, int)
{
    perf_swevent_cancel_hrtimer(event);
    cpu_clock_event_update(event);
}

int cpu_clock_event_add(struct perf_event *event, int flags)
{
    if (flags & PERF_EF_START)
        cpu_clock_event_start(event, flags);
    return 0;
}

void cpu_clock_event_del(struct perf_event *event, int)
{
    cpu_clock_event_stop(event, 0);
}

void cpu_clock_event_read(struct perf_event *event)
{
    cpu_clock_event_update(event);
}

int cpu_clock_event_init(struct perf_event *event)
{
    return clock_event_check(event, PERF_COUNT_SW_CPU_CLOCK);
}

void task_clock_event_update(struct perf_event *event, u64 now)
{
    s64 prev = atomic64_xchg(&event->hw.prev_count, (s64)now);
    atomic64_add_return((s64)(now - (u64)prev), &event->count);
}

void task_clock_event_start(struct perf_event *event, int)
{
    atomic64_set(&event->hw.prev_count, (s64)event->ctx->time);
    perf_swevent_start_hrtimer(event);
}

void task_clock_event_stop(struct perf_event *event, int)
{
    perf_swevent_cancel_hrtimer(event);
    task_clock_event_update(event, event->ctx->time);
}

int task_clock_event_add(struct perf_event *event, int flags)
{
    if (flags & PERF_EF_START)
        task_clock_event_start(event, flags);
    return 0;
}

void task_clock_event_del(struct perf_event *event, int)
{
    task_clock_event_stop(event, PERF_EF_UPDATE);
}

void task_clock_event_read(struct perf_event *event)
{
    // The context's time brought up to now without touching the context.
    struct perf_event_context *ctx = event->ctx;
    u64 now = local_clock();
    u64 delta = now - ctx->timestamp;
    task_clock_event_update(event, ctx->time + delta);
}

int task_clock_event_init(struct perf_event *event)
{
    return clock_event_check(event, PERF_COUNT_SW_TASK_CLOCK);
}

} // namespace

extern "C" {

struct pmu perf_swevent = {
    .entry = LIST_HEAD_INIT(perf_swevent.entry),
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
    .event_init = perf_swevent_init,
    .add = perf_swevent_add,
    .del = perf_swevent_del,
    .start = perf_swevent_start,
    .stop = perf_swevent_stop,
    .read = perf_swevent_read,
    .start_txn = nullptr,
    .commit_txn = nullptr,
    .cancel_txn = nullptr,
    .event_idx = perf_swevent_event_idx,
    .flush_branch_stack = nullptr,
};

struct pmu perf_cpu_clock = {
    .entry = LIST_HEAD_INIT(perf_cpu_clock.entry),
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
    .event_init = cpu_clock_event_init,
    .add = cpu_clock_event_add,
    .del = cpu_clock_event_del,
    .start = cpu_clock_event_start,
    .stop = cpu_clock_event_stop,
    .read = cpu_clock_event_read,
    .start_txn = nullptr,
    .commit_txn = nullptr,
    .cancel_txn = nullptr,
    .event_idx = perf_swevent_event_idx,
    .flush_branch_stack = nullptr,
};

struct pmu perf_task_clock = {
    .entry = LIST_HEAD_INIT(perf_task_clock.entry),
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
    .event_init = task_clock_event_init,
    .add = task_clock_event_add,
    .del = task_clock_event_del,
    .start = task_clock_event_start,
    .stop = task_clock_event_stop,
    .read = task_clock_event_read,
    .start_txn = nullptr,
    .commit_txn = nullptr,
    .cancel_txn = nullptr,
    .event_idx = perf_swevent_event_idx,
    .flush_branch_stack = nullptr,
};

int perf_swevent_set_period(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    u64 period = hwc->last_period;
    hwc->last_period = hwc->sample_period;

    for (;;) {
        s64 old = atomic64_read(&hwc->period_left);
        if (old < 0)
            return 0;
        u64 nr = ((u64)old + period) / period;
        s64 val = old - (s64)(nr * period);
        if (period_cmpxchg(&hwc->period_left, old, val) == old)
            return (int)nr;
    }
}

void perf_swevent_event(struct perf_event *event, u64 nr, struct perf_sample_data *data, struct pt_regs *regs)
{
    swevent_event(event, nr, data, regs);
}

int perf_swevent_get_recursion_context(void)
{
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    return get_recursion_context(swhash->recursion);
}

void perf_swevent_put_recursion_context(int rctx)
{
    struct swevent_htable *swhash = this_cpu_ptr(&swevent_htable);
    barrier();
    swhash->recursion[rctx]--;
}

void __perf_sw_event(u32 event_id, u64 nr, struct pt_regs *regs, u64 addr)
{
    preempt_disable();
    int rctx = perf_swevent_get_recursion_context();
    if (rctx >= 0) {
        struct perf_sample_data data;
        perf_sample_data_init(&data, addr, 0);
        do_perf_sw_event(PERF_TYPE_SOFTWARE, event_id, nr, &data, regs);
        perf_swevent_put_recursion_context(rctx);
    }
    preempt_enable();
}

void perf_swevent_init_cpu(int cpu)
{
    ensure_mutexes();
    struct swevent_htable *swhash = htable_of(cpu);
    mutex_lock(&swhash->hlist_mutex);
    swhash->online = true;
    if (swhash->hlist_refcount > 0 && !swhash->swevent_hlist) {
        auto *hlist = static_cast<struct swevent_hlist *>(kzalloc(sizeof(struct swevent_hlist), GFP_KERNEL_CTX));
        WARN_ON(!hlist);
        rcu_assign_pointer(swhash->swevent_hlist, hlist);
    }
    mutex_unlock(&swhash->hlist_mutex);
}

void perf_swevent_exit_cpu(int cpu)
{
    struct swevent_htable *swhash = htable_of(cpu);
    mutex_lock(&swhash->hlist_mutex);
    swhash->online = false;
    swevent_hlist_release(swhash);
    mutex_unlock(&swhash->hlist_mutex);
}

} // extern "C"
