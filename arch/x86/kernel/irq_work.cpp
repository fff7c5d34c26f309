// The x86 side of IRQ work: the self-directed interrupt on vector 0xf6
// and its root handler.  While the no-op APIC driver is in force its
// send does nothing, and the items wait for the next tick.
#include <tovix/hardirq.h>
#include <tovix/irq_work.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/cpufeature.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/irq_vectors.h>

extern "C" {

void arch_irq_work_raise(void)
{
    if (!boot_cpu_has(X86_FEATURE_APIC))
        return;
    apic->send_IPI_self(IRQ_WORK_VECTOR);
    apic->wait_icr_idle();
}

// The pipeline acknowledged the vector at the local APIC on arrival.
void smp_irq_work_interrupt(struct pt_regs *regs)
{
    struct pt_regs *old_regs = set_irq_regs(regs);
    irq_enter();
    inc_irq_stat(apic_irq_work_irqs);
    irq_work_run();
    irq_exit();
    set_irq_regs(old_regs);
}

void smp_trace_irq_work_interrupt(struct pt_regs *regs) { smp_irq_work_interrupt(regs); }

} // extern "C"
