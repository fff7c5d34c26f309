// Device interrupts around system sleep.  The noirq phase disables every
// line that a device requested (except those asking to stay on) so that no
// handler runs against a device that is powered down; resume enables them
// again, early-resume lines already from the system-core step.  The last
// check before sleeping looks for a wake-up line that fired after it was
// disabled: such an interrupt is held pending and would otherwise be lost
// in the sleep.
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/init.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqnr.h>
#include <tovix/syscore_ops.h>

#include "internals.h"

namespace {

void resume_irqs(bool want_early)
{
    unsigned int irq;

    for_each_active_irq (irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        bool is_early = desc->action && (desc->action->flags & IRQ_REQ_EARLY_RESUME);
        if (!want_early || is_early)
            __enable_irq(desc, irq, true);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
}

void irq_pm_syscore_resume_op() { irq_pm_syscore_resume(); }

struct syscore_ops irq_pm_syscore_ops = {
    .node = {},
    .suspend = nullptr,
    .resume = irq_pm_syscore_resume_op,
    .shutdown = nullptr,
};

int __init irq_pm_init_ops()
{
    register_syscore_ops(&irq_pm_syscore_ops);
    return 0;
}

} // namespace

device_initcall(irq_pm_init_ops);

extern "C" {

void suspend_device_irqs(void)
{
    unsigned int irq;

    for_each_active_irq (irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        __disable_irq(desc, irq, true);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
    }
    // No handler of a suspended line may still be running when the
    // devices behind them go down.
    for_each_active_irq (irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (desc && istate_has(desc, IRQS_SUSPENDED))
            synchronize_irq(irq);
    }
}
EXPORT_SYMBOL_GPL(suspend_device_irqs);

void resume_device_irqs(void) { resume_irqs(false); }

// Lines whose handlers must run before the devices' own early resume:
// brought back from the system-core step, one CPU, interrupts off.
void irq_pm_syscore_resume(void) { resume_irqs(true); }
EXPORT_SYMBOL_GPL(resume_device_irqs);

int check_wakeup_irqs(void)
{
    unsigned int irq;

    // One CPU, interrupts off: the descriptors hold still without locks.
    for_each_active_irq (irq) {
        struct irq_desc *desc = irq_to_desc(irq);
        if (!desc)
            continue;
        if (irqd_has(desc, IRQD_WAKEUP_STATE)) {
            // Disabled once, by the suspend, and an interrupt came since.
            if (desc->depth == 1 && istate_has(desc, IRQS_PENDING))
                return -EBUSY;
            continue;
        }
        // Lines that cannot wake us need not stay unmasked in the sleep.
        if (istate_has(desc, IRQS_SUSPENDED) && desc->irq_data.chip &&
            (desc->irq_data.chip->flags & IRQCHIP_MASK_ON_SUSPEND))
            mask_irq(desc);
    }
    return 0;
}

} // extern "C"
