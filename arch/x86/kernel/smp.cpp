// The architecture's SMP operations: the IPIs behind the cross-CPU calls
// and the scheduler's reschedule request, their handlers, and stopping
// every other CPU at reboot, halt and panic.
//
// The handlers run in the root domain once the pipeline replays their
// vectors; the pipeline acknowledged the local APIC when the vector came
// in, so none of them writes the EOI register.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/irqflags.h>
#include <tovix/printk.h>
#include <tovix/reboot.h>
#include <tovix/sched.h>
#include <tovix/smp.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/ipi.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/nmi.h>
#include <tovix/x86/smp.h>

struct pt_regs;

extern "C" {
void smp_call_function_interrupt(struct pt_regs *regs);
void smp_call_function_single_interrupt(struct pt_regs *regs);
}

namespace {

// The CPU that stops the others, -1 while none does.
int stopping_cpu = -1;

// A CPU that ignored the stop IPI (it runs with interrupts off in the
// processor) takes the NMI; the stopping CPU's own NMI is none of this.
int smp_stop_nmi_callback(unsigned int, struct pt_regs *)
{
    if (raw_smp_processor_id() == __atomic_load_n(&stopping_cpu, __ATOMIC_ACQUIRE))
        return NMI_HANDLED;
    stop_this_cpu(nullptr);
}

// Waits at most usecs microseconds (forever when usecs is negative) for
// every other CPU to go offline.  Looked at every 100 microseconds: a
// million one-microsecond delays would take several times a second in
// their call overhead alone.
void wait_for_others(long usecs)
{
    constexpr long kStep = 100;
    while (num_online_cpus() > 1 && (usecs < 0 || usecs > 0)) {
        udelay(kStep);
        if (usecs > 0)
            usecs = usecs > kStep ? usecs - kStep : 0;
    }
}

int __init nonmi_ipi_setup(char *)
{
    smp_no_nmi_ipi = true;
    return 1;
}

} // namespace

__setup("nonmi_ipi", nonmi_ipi_setup);

extern "C" {

bool smp_no_nmi_ipi;

void native_send_call_func_single_ipi(int cpu) { __send_IPI_single(cpu, CALL_FUNCTION_SINGLE_VECTOR); }

void native_send_call_func_ipi(const struct cpumask *mask)
{
    // A mask is one word: compared as words, not through the bitmap walks.
    static_assert(sizeof(struct cpumask) == sizeof(bitmap_word), "a CPU mask is one word");
    bitmap_word online = __atomic_load_n(&cpumask_bits(cpu_online_mask)[0], __ATOMIC_RELAXED);
    bitmap_word allbutself = online & ~((bitmap_word)1 << raw_smp_processor_id());
    // The shorthand reaches every processor, so only once every online
    // CPU has been called out (none is half way through its start).
    if (cpumask_bits(mask)[0] == allbutself && online == __atomic_load_n(&cpumask_bits(&cpu_callout_mask)[0], __ATOMIC_RELAXED))
        apic->send_IPI_allbutself(CALL_FUNCTION_VECTOR);
    else
        apic->send_IPI_mask(mask, CALL_FUNCTION_VECTOR);
}

void native_smp_send_reschedule(int cpu)
{
    if (unlikely(!cpu_online((unsigned int)cpu))) {
        WARN_ON(1);
        return;
    }
    // Just seen online, and every caller holds off the CPU's going down
    // (a run-queue or pi lock, or preemption off): no second look.
    if (!__send_IPI_single_fast(cpu, RESCHEDULE_VECTOR))
        __send_IPI_single(cpu, RESCHEDULE_VECTOR);
}

void native_stop_other_cpus(int wait)
{
    if (reboot_force)
        return;

    if (num_online_cpus() > 1) {
        int none = -1;
        // Two CPUs stopping each other would leave nobody running.
        if (!__atomic_compare_exchange_n(&stopping_cpu, &none, raw_smp_processor_id(), false,
                                         __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            return;
        __atomic_thread_fence(__ATOMIC_RELEASE);
        apic->send_IPI_allbutself(REBOOT_VECTOR);
        // One second for the IPI, even when asked to wait: a CPU spinning
        // with interrupts off in the processor never takes it, and only
        // the NMI below can stop it.
        wait_for_others(1000000);

        if (num_online_cpus() > 1 && !smp_no_nmi_ipi) {
            if (register_nmi_handler(NMI_LOCAL, smp_stop_nmi_callback, NMI_FLAG_FIRST, "smp_stop") == 0) {
                __atomic_thread_fence(__ATOMIC_RELEASE);
                pr_emerg("Shutting down cpus with NMI\n");
                apic->send_IPI_allbutself(NMI_VECTOR);
            }
            wait_for_others(wait ? -1 : 10000);
        }
    }

    unsigned long flags = hard_local_irq_save();
    disable_local_APIC();
    hard_local_irq_restore(flags);
}

// ---- The handlers (root domain, vector acknowledged by the pipeline)

void smp_reschedule_interrupt(struct pt_regs *)
{
    inc_irq_stat(irq_resched_count);
    // The scheduler brackets itself as an interrupt where it needs to.
    scheduler_ipi();
}

void smp_trace_reschedule_interrupt(struct pt_regs *)
{
    irq_enter();
    inc_irq_stat(irq_resched_count);
    scheduler_ipi();
    irq_exit();
}

// The call-function IPIs' handlers, smp_call_function_interrupt and
// smp_call_function_single_interrupt, are the call queue's own (kernel/smp.cpp).
void smp_trace_call_function_interrupt(struct pt_regs *regs) { smp_call_function_interrupt(regs); }

void smp_trace_call_function_single_interrupt(struct pt_regs *regs) { smp_call_function_single_interrupt(regs); }

void smp_reboot_interrupt(struct pt_regs *)
{
    irq_enter();
    stop_this_cpu(nullptr);
}

struct smp_ops smp_ops = {
    .smp_prepare_boot_cpu = native_smp_prepare_boot_cpu,
    .smp_prepare_cpus = native_smp_prepare_cpus,
    .smp_cpus_done = native_smp_cpus_done,
    .stop_other_cpus = native_stop_other_cpus,
    .smp_send_reschedule = native_smp_send_reschedule,
    .cpu_up = native_cpu_up,
    .cpu_disable = native_cpu_disable,
    .cpu_die = native_cpu_die,
    .play_dead = native_play_dead,
    .send_call_func_ipi = native_send_call_func_ipi,
    .send_call_func_single_ipi = native_send_call_func_single_ipi,
};

} // extern "C"
