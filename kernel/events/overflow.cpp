// Overflows: what a sampling event's PMU reports when its period runs out.
// The overflow becomes a sample or a kernel callback; overflows are
// counted per tick and an event past the per-tick limit is throttled until
// the next tick; frequency-mode events have their period retuned toward
// the asked rate; the refresh limit disables an event and signals
// hang-up; and the maximum sample rate drops when the handler takes more
// than its share of the CPU.  The perf sysctls live here.
//
// The overflow path runs on the event's CPU in NMI or interrupt context:
// it touches only the running event, per-CPU counters and the lock-free
// ring.  Disables, wake-ups, signals and console messages go through
// irq_work.  The tick runs with interrupts disabled.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/fs.h>
#include <tovix/irq_work.h>
#include <tovix/percpu.h>
#include <tovix/percpu-alloc.h>
#include <tovix/perf_event.h>
#include <tovix/printk.h>
#include <tovix/ratelimit.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/sched_clock.h>
#include <tovix/signal.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/wait.h>

#include "overflow_calc.h"

namespace {

// SIGIO's band for data to read and for hang-up.
constexpr int PENDING_KILL_IN = (2 << 16) | 1;
constexpr int PENDING_KILL_HUP = (2 << 16) | 6;

DEFINE_PER_CPU(u64, perf_throttled_seq);
DEFINE_PER_CPU(int, perf_throttled_count);
DEFINE_PER_CPU(u64, running_sample_length);

void perf_duration_warn(struct irq_work *w);
DEFINE_IRQ_WORK(perf_duration_work, perf_duration_warn);

} // namespace

extern "C" {

int sysctl_perf_event_paranoid = 1;
int sysctl_perf_event_mlock = 512 + 4; // KiB: 512 of data and the control page
int sysctl_perf_event_sample_rate = 100000;
int sysctl_perf_cpu_time_max_percent = 25;

// Derived from the two above; single words read once per use.
int max_samples_per_tick = 400;
u64 perf_sample_period_ns = 10000;
u64 perf_sample_allowed_ns = 2500;

int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                             loff_t *ppos);
int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos);

} // extern "C"

namespace {

void update_perf_cpu_limits()
{
    perf_sample_allowed_ns =
        overflow_calc::sample_allowed_ns(perf_sample_period_ns, sysctl_perf_cpu_time_max_percent);
}

// The ratelimit of the duration warning: 10 messages per 5 seconds.
DEFINE_RATELIMIT_STATE(duration_ratelimit, 5 * HZ, 10);

void perf_duration_warn(struct irq_work *)
{
    u64 avg = overflow_calc::running_sample_avg(*this_cpu_ptr(&running_sample_length));
    if (!__ratelimit(&duration_ratelimit))
        return;
    printk(KERN_WARNING "perf interrupt took too long (%lld > %lld), lowering "
                        "kernel.perf_event_max_sample_rate to %d\n",
           (long long)avg, (long long)(perf_sample_allowed_ns / 2), sysctl_perf_event_sample_rate);
}

// A low-pass step toward the period that gives the asked rate.  With
// `disable`, an event far behind its new period is restarted at once
// rather than left to count out the old one.
void perf_adjust_period(struct perf_event *event, u64 nsec, u64 count, bool disable)
{
    struct hw_perf_event *hwc = &event->hw;
    u64 period = perf_calculate_period(event, nsec, count);
    hwc->sample_period = overflow_calc::adjust_period_step(hwc->sample_period, period);
    if ((s64)atomic64_read(&hwc->period_left) > (s64)(8 * hwc->sample_period)) {
        if (disable)
            event->pmu->stop(event, PERF_EF_UPDATE);
        atomic64_set(&hwc->period_left, 0);
        if (disable)
            event->pmu->start(event, PERF_EF_RELOAD);
    }
}

// Unthrottles the events of ctx throttled in the last tick and takes one
// frequency step for each frequency-mode event.
void perf_adjust_freq_unthr_context(struct perf_event_context *ctx, bool needs_unthr)
{
    if (!ctx->nr_freq && !needs_unthr)
        return;
    raw_spin_lock(&ctx->lock);
    perf_pmu_disable(ctx->pmu);
    struct perf_event *event;
    list_for_each_entry_rcu(event, &ctx->event_list, event_entry) {
        if (event->state != PERF_EVENT_STATE_ACTIVE)
            continue;
        if (!event_filter_match(event))
            continue;
        struct hw_perf_event *hwc = &event->hw;
        perf_pmu_disable(event->pmu);
        if (hwc->interrupts == MAX_INTERRUPTS) {
            hwc->interrupts = 0;
            perf_log_throttle(event, 1);
            event->pmu->start(event, 0);
        }
        if (event->attr.freq && event->attr.sample_freq) {
            event->pmu->stop(event, PERF_EF_UPDATE);
            s64 now = atomic64_read(&event->count);
            s64 delta = now - (s64)hwc->freq_count_stamp;
            hwc->freq_count_stamp = (u64)now;
            if (delta > 0)
                perf_adjust_period(event, overflow_calc::TICK_NSEC, (u64)delta, false);
            event->pmu->start(event, delta > 0 ? PERF_EF_RELOAD : 0);
        }
        perf_pmu_enable(event->pmu);
    }
    perf_pmu_enable(ctx->pmu);
    raw_spin_unlock(&ctx->lock);
}

} // namespace

extern "C" {

int perf_proc_update_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                             loff_t *ppos)
{
    if (!write)
        return proc_dointvec(table, write, buffer, lenp, ppos);
    // Parsed aside, so that no reader ever sees a value that is refused.
    int rate = sysctl_perf_event_sample_rate;
    struct ctl_table t = *table;
    t.data = &rate;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (rate < 1)
        return -EINVAL;
    sysctl_perf_event_sample_rate = rate;
    max_samples_per_tick = overflow_calc::max_samples_per_tick(rate);
    perf_sample_period_ns = overflow_calc::sample_period_ns(rate);
    update_perf_cpu_limits();
    return 0;
}

int perf_cpu_time_max_percent_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
                                      loff_t *ppos)
{
    if (!write)
        return proc_dointvec(table, write, buffer, lenp, ppos);
    int percent = sysctl_perf_cpu_time_max_percent;
    struct ctl_table t = *table;
    t.data = &percent;
    int ret = proc_dointvec(&t, write, buffer, lenp, ppos);
    if (ret)
        return ret;
    if (percent < 0 || percent > 100)
        return -EINVAL;
    sysctl_perf_cpu_time_max_percent = percent;
    update_perf_cpu_limits();
    return 0;
}

void perf_sample_event_took(u64 sample_len_ns)
{
    u64 allowed_ns = READ_ONCE(perf_sample_allowed_ns);
    if (!allowed_ns)
        return;
    u64 *sum = this_cpu_ptr(&running_sample_length);
    *sum = overflow_calc::running_sample_step(*sum, sample_len_ns);
    u64 avg = overflow_calc::running_sample_avg(*sum);
    if (avg <= allowed_ns)
        return;
    if (max_samples_per_tick <= 1)
        return;
    max_samples_per_tick = (max_samples_per_tick + 1) / 2;
    sysctl_perf_event_sample_rate = max_samples_per_tick * (int)overflow_calc::TICKS_PER_SEC;
    perf_sample_period_ns = overflow_calc::sample_period_ns(sysctl_perf_event_sample_rate);
    update_perf_cpu_limits();
    // A warning still waiting to be printed: this is an NMI that cannot
    // wait for it, so say it now on the early console.
    if (!irq_work_queue(&perf_duration_work))
        early_printk("perf interrupt took too long (%lld > %lld), lowering "
                     "kernel.perf_event_max_sample_rate to %d\n",
                     (long long)avg, (long long)(perf_sample_allowed_ns / 2), sysctl_perf_event_sample_rate);
}

u64 perf_calculate_period(struct perf_event *event, u64 nsec, u64 count)
{
    return overflow_calc::calculate_period(nsec, count, event->attr.sample_freq);
}

// Kept whole: split, its callers paid a second frame for the early test.
noinline int __perf_event_overflow(struct perf_event *event, int throttle,
                                   struct perf_sample_data *data, struct pt_regs *regs)
{
    struct hw_perf_event *hwc = &event->hw;
    int ret = 0;
    if (!event->attr.sample_period)
        return 0;

    u64 seq = *this_cpu_ptr(&perf_throttled_seq);
    if (seq != hwc->interrupts_seq) {
        hwc->interrupts_seq = seq;
        hwc->interrupts = 1;
    } else {
        hwc->interrupts++;
        if (throttle && hwc->interrupts >= (u64)max_samples_per_tick) {
            (*this_cpu_ptr(&perf_throttled_count))++;
            hwc->interrupts = MAX_INTERRUPTS;
            perf_log_throttle(event, 0);
            ret = 1;
        }
    }

    if (event->attr.freq) {
        u64 now = local_clock();
        s64 delta = (s64)(now - hwc->freq_time_stamp);
        hwc->freq_time_stamp = now;
        if (delta > 0 && (u64)delta < overflow_calc::MAX_ADJUST_NSEC)
            perf_adjust_period(event, (u64)delta, hwc->last_period, true);
    }

    event->pending_kill = PENDING_KILL_IN;
    if (atomic_read(&event->event_limit) && atomic_dec_and_test(&event->event_limit)) {
        ret = 1;
        event->pending_kill = PENDING_KILL_HUP;
        event->pending_disable = 1;
        irq_work_queue(&event->pending);
    }

    if (event->overflow_handler)
        event->overflow_handler(event, data, regs);
    else
        perf_event_output(event, data, regs);

    if (event->fasync && event->pending_kill) {
        event->pending_wakeup = 1;
        irq_work_queue(&event->pending);
    }
    return ret;
}

int perf_event_overflow(struct perf_event *event, struct perf_sample_data *data, struct pt_regs *regs)
{
    return __perf_event_overflow(event, 1, data, regs);
}

void perf_event_wakeup(struct perf_event *event)
{
    rcu_read_lock();
    struct ring_buffer *rb = rcu_dereference(event->rb);
    if (rb) {
        struct perf_event *other;
        list_for_each_entry_rcu(other, &rb->event_list, rb_entry)
            wake_up_all(&other->waitq);
    } else {
        wake_up_all(&event->waitq);
    }
    rcu_read_unlock();
    if (event->pending_kill) {
        kill_fasync(&event->fasync, SIGIO, event->pending_kill);
        event->pending_kill = 0;
    }
}

void perf_pending_event(struct irq_work *entry)
{
    struct perf_event *event = container_of(entry, struct perf_event, pending);
    if (event->pending_disable) {
        event->pending_disable = 0;
        __perf_event_disable(event);
    }
    if (event->pending_wakeup) {
        event->pending_wakeup = 0;
        perf_event_wakeup(event);
    }
}

void perf_event_task_tick(void)
{
    (*this_cpu_ptr(&perf_throttled_seq))++;
    int *count = this_cpu_ptr(&perf_throttled_count);
    bool throttled = *count != 0;
    *count = 0;

    // Every CPU context of this CPU (a shared one once) and the task
    // context running with it.
    rcu_read_lock();
    struct pmu *pmu;
    list_for_each_entry_rcu(pmu, &pmus, entry) {
        struct perf_cpu_context *cpuctx = per_cpu_ptr(pmu->pmu_cpu_context, (unsigned int)raw_smp_processor_id());
        if (cpuctx->unique_pmu != pmu)
            continue;
        perf_adjust_freq_unthr_context(&cpuctx->ctx, throttled);
        if (cpuctx->task_ctx)
            perf_adjust_freq_unthr_context(cpuctx->task_ctx, throttled);
    }
    rcu_read_unlock();
}

} // extern "C"
