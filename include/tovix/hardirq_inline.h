// The hard-interrupt bracket in line.  irq_enter and irq_exit are these
// bodies; a handler whose own work is a handful of instructions (the
// call-function IPIs) takes them in line, where two calls and their frames
// would cost about as much as that work.
#pragma once

#include <tovix/hardirq.h>
#include <tovix/irqflags.h>
#include <tovix/preempt.h>
#include <tovix/rcutree.h>
#include <tovix/sched.h>
#include <tovix/tick.h>
#include <tovix/x86/hardirq.h>

extern "C" {
// The soft interrupts left pending when irq_exit leaves the last
// interrupt: run on the soft-interrupt stack, or handed to the CPU's
// thread.
void irq_exit_softirq(void);
}

static __always_inline void __irq_enter(void)
{
    rcu_irq_enter();
    // A CPU woken from idle restarts the tick it stopped, without running
    // soft interrupts from here.
    if (is_idle_task(current) && !in_interrupt()) {
        local_bh_disable();
        tick_irq_enter();
        // _local_bh_enable's body: not in a hard interrupt yet (its
        // warning's test), the count lowers without a soft-interrupt run.
        barrier();
        __preempt_count_sub((int)SOFTIRQ_DISABLE_OFFSET);
    }
    // The inline forms keep the out-of-line checks as rarely-taken tests.
    __preempt_count_add((int)HARDIRQ_OFFSET);
}

// Returns with the root stage stalled.
static __always_inline void __irq_exit(void)
{
    oflux_stall_root();
    __preempt_count_sub((int)HARDIRQ_OFFSET);
    if (!in_interrupt() && local_softirq_pending())
        irq_exit_softirq();
    if (is_idle_task(current) && !need_resched() && !in_interrupt())
        tick_nohz_irq_exit();
    rcu_irq_exit();
}
