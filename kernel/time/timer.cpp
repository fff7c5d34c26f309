// The tick side of the timer wheel: what each CPU does on every tick.
// The wheel itself, high-resolution timers, RCU, irq work, the scheduler's
// class work and CPU-time timers come later: until then their calls here
// answer "nothing to do".  Called with interrupts disabled.
#include <tovix/interrupt.h>
#include <tovix/not_built.h>
#include <tovix/rcutree.h>
#include <tovix/tick.h>
#include <tovix/x86/ptrace.h>

extern "C" void scheduler_tick(void);

namespace {

// One place for each missing service, so that each reports once whichever
// kind of tick reaches it first.
void account_process_tick_hole(void) { NOT_BUILT("account_process_tick"); }
void irq_work_run_hole(void) { NOT_BUILT("irq_work_run"); }
void run_posix_cpu_timers_hole(void) { NOT_BUILT("run_posix_cpu_timers"); }

} // namespace

extern "C" {

void run_local_timers(void)
{
    NOT_BUILT("hrtimer_run_queues, the TIMER soft interrupt (timer wheel)");
}

void update_process_times(int user_tick)
{
    account_process_tick_hole();
    run_local_timers();
    rcu_check_callbacks(raw_smp_processor_id(), user_tick);
    if (in_irq())
        irq_work_run_hole();
    scheduler_tick();
    run_posix_cpu_timers_hole();
}

// The root domain's tick.  The pipeline logged the tick with the root
// stage's state in bit 9 of the saved flags: a tick that arrived while the
// root domain was stalled is not charged and does not run the scheduler.
void update_root_process_times(struct pt_regs *regs)
{
    int user_tick = (regs->cs & 3) == 3;
    if (regs->flags & X86_EFLAGS_IF_BIT) {
        update_process_times(user_tick);
        return;
    }
    run_local_timers();
    rcu_check_callbacks(raw_smp_processor_id(), user_tick);
    run_posix_cpu_timers_hole();
}

} // extern "C"
