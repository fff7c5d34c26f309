// The idle loop: where every CPU ends its start-up, as that CPU's idle
// task, for ever.  It runs with preemption disabled and reschedules only
// through schedule_preempt_disabled once need-resched is set.  The halting
// path is entered with root stalled, so that no interrupt slips in between
// the need-resched test and the halt; the pipeline's halt unstalls root
// atomically with the halt.
#include "sched.h"

#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/preempt.h>
#include <tovix/random.h>
#include <tovix/rcutree.h>
#include <tovix/tick.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/stackprotector.h>

extern "C" {
// Positive: spin instead of halting ("idle=poll").
int cpu_idle_force_poll;

// Callers that need the idle loop to stay out of halt nest their requests.
void cpu_idle_poll_ctrl(bool enable)
{
    if (enable) {
        cpu_idle_force_poll++;
    } else {
        cpu_idle_force_poll--;
        WARN_ON_ONCE(cpu_idle_force_poll < 0);
    }
}

void arch_cpu_idle_enter(void);
void arch_cpu_idle_exit(void);
void arch_cpu_idle_dead(void);
void arch_cpu_idle(void);
void cpu_idle_poll_ctrl(bool enable);
void sched_ttwu_pending(void);
}

namespace {

void arch_cpu_idle_prepare() {}

void current_set_polling() { set_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }
void current_clr_polling() { clear_tsk_thread_flag(current, TIF_POLLING_NRFLAG); }

void set_preempt_need_resched_bit()
{
    __asm__ __volatile__("andl %1, %%fs:%0" : "+m"(__preempt_count) : "ri"(~PREEMPT_NEED_RESCHED) : "memory", "cc");
}

void cpu_idle_poll()
{
    rcu_idle_enter();
    local_irq_enable();
    while (!need_resched())
        cpu_relax();
    rcu_idle_exit();
}

void cpu_idle_default()
{
    if (need_resched()) {
        local_irq_enable();
        return;
    }
    rcu_idle_enter();
    current_clr_polling();
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    if (need_resched())
        local_irq_enable();
    else
        arch_cpu_idle(); // returns with root unstalled
    current_set_polling();
    if (WARN_ON_ONCE(irqs_disabled()))
        local_irq_enable();
    rcu_idle_exit();
}

__noreturn void cpu_idle_loop()
{
    for (;;) {
        current_set_polling();
        tick_nohz_idle_enter();
        while (!need_resched()) {
            __atomic_thread_fence(__ATOMIC_ACQUIRE);
            if (!cpumask_test_cpu((unsigned int)raw_smp_processor_id(), cpu_online_mask))
                arch_cpu_idle_dead();
            local_irq_disable();
            arch_cpu_idle_enter();
            if (cpu_idle_force_poll || tick_check_broadcast_expired())
                cpu_idle_poll();
            else
                cpu_idle_default();
            arch_cpu_idle_exit();
        }
        set_preempt_need_resched_bit();
        tick_nohz_idle_exit();
        current_clr_polling();
        __atomic_thread_fence(__ATOMIC_SEQ_CST);
        // The reschedule IPI has mostly drained the list already; after
        // the fence a push either shows here or sees the polling flag
        // clear and sends the IPI, so an empty list is left alone.
        if (!llist_empty(&this_rq()->wake_list))
            sched_ttwu_pending();
        schedule_preempt_disabled();
    }
}

} // namespace

extern "C" __noreturn __no_stack_protector void cpu_startup_entry(int)
{
    // A fresh canary for the idle task.
    boot_init_stack_canary();

    arch_cpu_idle_prepare();
    cpu_idle_loop();
}
