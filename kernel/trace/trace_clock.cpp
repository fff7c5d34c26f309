// Clocks for trace records.  Every one of them may run in NMI context and
// none sleeps; only the global clock shares state, a lock held with
// interrupts truly masked for a few instructions and skipped entirely in
// an NMI, which could otherwise spin on the holder it interrupted.
#include <tovix/atomic64.h>
#include <tovix/cache.h>
#include <tovix/export.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/preempt.h>
#include <tovix/sched_clock.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/time.h>
#include <tovix/trace_clock.h>

namespace {

struct trace_clock_struct {
    u64 prev_time;
    arch_spinlock_t lock;
} ____cacheline_aligned;

constinit trace_clock_struct trace_clock_struct_ = {0, __ARCH_SPIN_LOCK_UNLOCKED};
constinit atomic64_t trace_counter = {0};

} // namespace

extern "C" u64 trace_clock_local(void)
{
    preempt_disable();
    u64 clock = sched_clock();
    preempt_enable();
    return clock;
}

extern "C" u64 trace_clock(void) { return local_clock(); }

extern "C" u64 trace_clock_jiffies(void)
{
    u64 jiffy = jiffies_64 - TRACE_CLOCK_JIFFIES_START;
    return jiffies_64_to_clock_t(jiffy);
}

extern "C" u64 trace_clock_global(void)
{
    unsigned long flags = hard_local_irq_save();
    u64 now = sched_clock_cpu(raw_smp_processor_id());

    if (!in_nmi()) {
        arch_spin_lock(&trace_clock_struct_.lock);
        // A CPU whose clock lags, or reads the very value handed out last,
        // still moves the global order on by one: no value twice.
        if ((s64)(now - trace_clock_struct_.prev_time) <= 0)
            now = trace_clock_struct_.prev_time + 1;
        trace_clock_struct_.prev_time = now;
        arch_spin_unlock(&trace_clock_struct_.lock);
    }
    hard_local_irq_restore(flags);
    return now;
}

extern "C" u64 trace_clock_counter(void) { return (u64)atomic64_inc_return(&trace_counter); }

EXPORT_SYMBOL_GPL(trace_clock_local);
