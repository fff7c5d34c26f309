// The test PMU (see tpmu.h).  A counter's value is a per-CPU number that
// tpmu_advance raises; add/del take and give back one of `counters`
// slots, and inside a transaction the capacity check waits for the commit,
// so a group that does not fit fails as a whole.
//
// The NMI handler and tpmu_advance touch only this CPU's slots; add, del,
// start, stop and read run on this CPU with interrupts disabled (the
// core's contract), so the slot table needs no lock.
#define MODULE_PARAM_PREFIX "tpmu."

#include "tpmu.h"

#include <tovix/errno.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/moduleparam.h>
#include <tovix/percpu.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/nmi.h>

namespace {

constexpr int TPMU_MAX_SLOTS = 16;
constexpr int TPMU_HISTORY = 64;

unsigned int counters = 2;

struct tpmu_cpu {
    struct perf_event *slot[TPMU_MAX_SLOTS];
    bool overflowed[TPMU_MAX_SLOTS];
    int used;
    bool in_txn;
    struct perf_event *txn_first; // the leader of the group being added
    int enabled_depth; // nested pmu_disable count seen by the driver
    u64 value;         // the CPU's running count
    struct perf_event *history[TPMU_HISTORY];
    unsigned int history_len;
};

DEFINE_PER_CPU(struct tpmu_cpu, tpmu_cpus);

struct tpmu_stats stats;

void bump(unsigned long *counter) { __atomic_add_fetch(counter, 1, __ATOMIC_RELAXED); }

// Folds what the counter saw since its last look into the event.
void tpmu_update(struct perf_event *event)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    s64 prev = atomic64_xchg(&event->hw.prev_count, (s64)tc->value);
    s64 delta = (s64)tc->value - prev;
    atomic64_add_return(delta, &event->count);
    if (is_sampling_event(event))
        atomic64_sub_return(delta, &event->hw.period_left);
}

// A fresh period: the next overflow comes sample_period counts from now.
void tpmu_set_period(struct perf_event *event)
{
    struct hw_perf_event *hwc = &event->hw;
    s64 left = atomic64_read(&hwc->period_left);
    s64 period = (s64)hwc->sample_period;
    if (left <= -period || left <= 0) {
        left = left <= -period ? period : left + period;
        atomic64_set(&hwc->period_left, left);
        hwc->last_period = (u64)period;
    }
}

int tpmu_event_init(struct perf_event *event)
{
    if ((int)event->attr.type != tpmu_pmu.type)
        return -ENOENT;
    event->hw.idx = -1;
    return 0;
}

void tpmu_start(struct perf_event *event, int flags)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    if (flags & PERF_EF_RELOAD)
        tpmu_set_period(event);
    atomic64_set(&event->hw.prev_count, (s64)tc->value);
    event->hw.state = 0;
    perf_event_update_userpage(event);
}

void tpmu_stop(struct perf_event *event, int flags)
{
    if (!(event->hw.state & PERF_HES_STOPPED)) {
        tpmu_update(event);
        event->hw.state |= PERF_HES_STOPPED | PERF_HES_UPTODATE;
    } else if ((flags & PERF_EF_UPDATE) && !(event->hw.state & PERF_HES_UPTODATE)) {
        tpmu_update(event);
        event->hw.state |= PERF_HES_UPTODATE;
    }
}

int tpmu_add(struct perf_event *event, int flags)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    if (!tc->in_txn && tc->used >= (int)counters) {
        bump(&stats.refused);
        return -EAGAIN;
    }
    int idx = -1;
    for (int i = 0; i < TPMU_MAX_SLOTS; i++) {
        if (!tc->slot[i]) {
            idx = i;
            break;
        }
    }
    if (idx < 0) {
        bump(&stats.refused);
        return -EAGAIN;
    }
    tc->slot[idx] = event;
    tc->overflowed[idx] = false;
    tc->used++;
    event->hw.idx = idx;
    event->hw.state = PERF_HES_STOPPED | PERF_HES_UPTODATE;
    if (tc->in_txn && !tc->txn_first)
        tc->txn_first = event;
    bump(&stats.adds);
    if (flags & PERF_EF_START)
        tpmu_start(event, PERF_EF_RELOAD);
    return 0;
}

void tpmu_del(struct perf_event *event, int)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    tpmu_stop(event, PERF_EF_UPDATE);
    int idx = event->hw.idx;
    if (idx >= 0 && idx < TPMU_MAX_SLOTS && tc->slot[idx] == event) {
        tc->slot[idx] = nullptr;
        tc->overflowed[idx] = false;
        tc->used--;
    }
    event->hw.idx = -1;
    bump(&stats.dels);
    perf_event_update_userpage(event);
}

void tpmu_read(struct perf_event *event)
{
    if (!(event->hw.state & PERF_HES_STOPPED))
        tpmu_update(event);
}

void tpmu_start_txn(struct pmu *pmu)
{
    perf_pmu_disable(pmu);
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    tc->in_txn = true;
    tc->txn_first = nullptr;
    bump(&stats.txn_starts);
}

int tpmu_commit_txn(struct pmu *pmu)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    if (tc->used > (int)counters) {
        bump(&stats.txn_commits_failed);
        return -EAGAIN; // the core cancels and takes the group off
    }
    tc->in_txn = false;
    if (tc->txn_first)
        tc->history[tc->history_len++ % TPMU_HISTORY] = tc->txn_first;
    perf_pmu_enable(pmu);
    return 0;
}

void tpmu_cancel_txn(struct pmu *pmu)
{
    this_cpu_ptr(&tpmu_cpus)->in_txn = false;
    perf_pmu_enable(pmu);
}

void tpmu_pmu_enable(struct pmu *) { this_cpu_ptr(&tpmu_cpus)->enabled_depth--; }
void tpmu_pmu_disable(struct pmu *) { this_cpu_ptr(&tpmu_cpus)->enabled_depth++; }

int tpmu_event_idx(struct perf_event *) { return 0; }

int tpmu_nmi_handler(unsigned int, struct pt_regs *regs)
{
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    int handled = 0;
    for (int i = 0; i < TPMU_MAX_SLOTS; i++) {
        struct perf_event *event = tc->slot[i];
        if (!event || !tc->overflowed[i])
            continue;
        tc->overflowed[i] = false;
        handled++;
        tpmu_update(event);
        struct perf_sample_data data;
        perf_sample_data_init(&data, 0, event->hw.last_period);
        tpmu_set_period(event);
        bump(&stats.overflows);
        if (perf_event_overflow(event, &data, regs))
            tpmu_stop(event, 0);
    }
    if (handled)
        bump(&stats.nmis);
    return handled ? NMI_HANDLED : NMI_DONE;
}

int __init tpmu_init(void)
{
    if (counters > TPMU_MAX_SLOTS)
        counters = TPMU_MAX_SLOTS;
    int err = perf_pmu_register(&tpmu_pmu, "tpmu", -1);
    if (err) {
        pr_err("tpmu: registration failed: %d\n", err);
        return err;
    }
    return register_nmi_handler(NMI_LOCAL, tpmu_nmi_handler, 0, "tpmu");
}
device_initcall(tpmu_init);

} // namespace

extern "C" {

struct pmu tpmu_pmu = {
    .entry = {},
    .module = nullptr,
    .dev = nullptr,
    .attr_groups = nullptr,
    .name = nullptr,
    .type = -1,
    .capabilities = 0,
    .pmu_disable_count = nullptr,
    .pmu_cpu_context = nullptr,
    .task_ctx_nr = perf_hw_context,
    .hrtimer_interval_ms = 0,
    .pmu_enable = tpmu_pmu_enable,
    .pmu_disable = tpmu_pmu_disable,
    .event_init = tpmu_event_init,
    .add = tpmu_add,
    .del = tpmu_del,
    .start = tpmu_start,
    .stop = tpmu_stop,
    .read = tpmu_read,
    .start_txn = tpmu_start_txn,
    .commit_txn = tpmu_commit_txn,
    .cancel_txn = tpmu_cancel_txn,
    .event_idx = tpmu_event_idx,
    .flush_branch_stack = nullptr,
};

void tpmu_advance(u64 n)
{
    unsigned long flags;
    local_irq_save(flags);
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    tc->value += n;
    bool raise = false;
    for (int i = 0; i < TPMU_MAX_SLOTS; i++) {
        struct perf_event *event = tc->slot[i];
        if (!event || (event->hw.state & PERF_HES_STOPPED) || !is_sampling_event(event))
            continue;
        s64 seen = (s64)tc->value - atomic64_read(&event->hw.prev_count);
        if (atomic64_read(&event->hw.period_left) - seen <= 0) {
            tc->overflowed[i] = true;
            raise = true;
        }
    }
    local_irq_restore(flags);
    if (raise)
        apic->send_IPI_self(NMI_VECTOR);
}

int tpmu_used(void) { return this_cpu_ptr(&tpmu_cpus)->used; }

int tpmu_counters(void) { return (int)counters; }

void tpmu_read_stats(struct tpmu_stats *out)
{
    out->adds = __atomic_load_n(&stats.adds, __ATOMIC_RELAXED);
    out->refused = __atomic_load_n(&stats.refused, __ATOMIC_RELAXED);
    out->dels = __atomic_load_n(&stats.dels, __ATOMIC_RELAXED);
    out->txn_starts = __atomic_load_n(&stats.txn_starts, __ATOMIC_RELAXED);
    out->txn_commits_failed = __atomic_load_n(&stats.txn_commits_failed, __ATOMIC_RELAXED);
    out->nmis = __atomic_load_n(&stats.nmis, __ATOMIC_RELAXED);
    out->overflows = __atomic_load_n(&stats.overflows, __ATOMIC_RELAXED);
}

int tpmu_add_history(struct perf_event **out, int max)
{
    unsigned long flags;
    local_irq_save(flags);
    struct tpmu_cpu *tc = this_cpu_ptr(&tpmu_cpus);
    unsigned int len = tc->history_len < TPMU_HISTORY ? tc->history_len : TPMU_HISTORY;
    if ((int)len > max)
        len = (unsigned int)max;
    unsigned int first = tc->history_len - len;
    for (unsigned int i = 0; i < len; i++)
        out[i] = tc->history[(first + i) % TPMU_HISTORY];
    local_irq_restore(flags);
    return (int)len;
}

void tpmu_clear_history(void)
{
    unsigned long flags;
    local_irq_save(flags);
    this_cpu_ptr(&tpmu_cpus)->history_len = 0;
    local_irq_restore(flags);
}

} // extern "C"

module_param(counters, uint, 0444);
