// Interrupts that came in while a line was disabled.  Edge lines get
// their missed interrupt back from the chip's retrigger when they are
// enabled again; level lines need nothing, the line is still asserted.
#include "internals.h"

extern "C" {

void check_irq_resend(struct irq_desc *desc, unsigned int)
{
    if (irq_settings_has(desc, IRQ_LEVEL)) {
        istate_clr(desc, IRQS_PENDING);
        return;
    }
    if (istate_has(desc, IRQS_REPLAY))
        return; // a replay is under way already
    if (istate_has(desc, IRQS_PENDING)) {
        istate_clr(desc, IRQS_PENDING);
        istate_set(desc, IRQS_REPLAY);
        // No software resend exists: without a retrigger the interrupt is
        // dropped.
        if (desc->irq_data.chip->irq_retrigger)
            desc->irq_data.chip->irq_retrigger(&desc->irq_data);
    }
}

} // extern "C"
