// Host stand-ins for the interrupt state and the preemption count.
//
// Each test thread has its own virtual stall bit, its own simulated
// processor interrupt flag and its own preemption count, so lock code runs
// unchanged in an ordinary multi-threaded program.  The counters below let
// tests see what the lock paths asked for.
#include <cstdio>

#include <tovix/irqflags.h>
#include <tovix/preempt.h>

namespace {
thread_local unsigned long t_stalled;
thread_local unsigned long t_hard_flags = X86_EFLAGS_IF_BIT;
thread_local int t_preempt_schedule_calls;
thread_local int t_unstall_calls;
thread_local int t_bh_enable_calls;
} // namespace

// Preemptible, no reschedule pending.
thread_local int host_preempt_count = (int)PREEMPT_NEED_RESCHED;

// Test controls.
int host_preempt_schedule_calls() { return t_preempt_schedule_calls; }
int host_unstall_calls() { return t_unstall_calls; }
int host_bh_enable_calls() { return t_bh_enable_calls; }
void host_reset_irq_state()
{
    t_stalled = 0;
    t_hard_flags = X86_EFLAGS_IF_BIT;
    t_preempt_schedule_calls = 0;
    t_unstall_calls = 0;
    t_bh_enable_calls = 0;
    host_preempt_count = (int)PREEMPT_NEED_RESCHED;
}

extern "C" {

unsigned long oflux_test_root(void) { return t_stalled; }

unsigned long oflux_test_and_stall_root(void)
{
    unsigned long old = t_stalled;
    t_stalled = 1;
    return old;
}

void oflux_stall_root(void) { t_stalled = 1; }

void oflux_unstall_root(void)
{
    t_stalled = 0;
    t_hard_flags |= X86_EFLAGS_IF_BIT;
    ++t_unstall_calls;
}

void oflux_restore_root(unsigned long x)
{
    if (x)
        t_stalled = 1;
    else
        oflux_unstall_root();
}

void __oflux_restore_root_nosync(unsigned long flags) { t_stalled = (flags & X86_EFLAGS_IF_BIT) ? 0 : 1; }

void __oflux_root_sync(void) {}

unsigned long hard_local_save_flags(void) { return t_hard_flags; }
void hard_local_irq_disable(void) { t_hard_flags &= ~X86_EFLAGS_IF_BIT; }
void hard_local_irq_enable(void) { t_hard_flags |= X86_EFLAGS_IF_BIT; }

unsigned long hard_local_irq_save(void)
{
    unsigned long flags = t_hard_flags;
    t_hard_flags &= ~X86_EFLAGS_IF_BIT;
    return flags;
}

void hard_local_irq_restore(unsigned long flags) { t_hard_flags = flags; }

void preempt_count_add(int val) { host_preempt_count += val; }

void preempt_count_sub(int val)
{
    if (val > preempt_count() || (val < (int)PREEMPT_MASK && !(preempt_count() & PREEMPT_MASK))) {
        std::fprintf(stderr, "preempt_count_sub(%d) with count %#x\n", val, preempt_count());
        return;
    }
    host_preempt_count -= val;
}

void ___preempt_schedule(void) { ++t_preempt_schedule_calls; }
void preempt_schedule(void) { ++t_preempt_schedule_calls; }

void __local_bh_enable_ip(unsigned long, unsigned int cnt)
{
    ++t_bh_enable_calls;
    preempt_count_sub((int)cnt - 1);
    preempt_count_sub(1);
    if (should_resched())
        ___preempt_schedule();
}

void _local_bh_enable(void) { preempt_count_sub((int)SOFTIRQ_DISABLE_OFFSET); }

} // extern "C"
