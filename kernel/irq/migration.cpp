// Deferred moves: a line that may not be reprogrammed from process
// context records its new CPUs as pending, and the controller's
// acknowledge path makes the move at the line's next interrupt, with the
// descriptor lock held and the line masked or between interrupts.
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/spinlock.h>

extern "C" {

void irq_move_masked_irq(struct irq_data *idata)
{
    struct irq_desc *desc = container_of(idata, struct irq_desc, irq_data);
    struct irq_chip *chip = idata->chip;

    if (!irqd_is_setaffinity_pending(idata))
        return;
    // Per-CPU and pinned lines never get a move recorded; one found here
    // is a bug elsewhere.
    if (!irqd_can_balance(idata)) {
        WARN_ON(1);
        return;
    }
    irqd_clr_move_pending(idata);

    if (cpumask_empty(&desc->pending_mask))
        return;
    if (!chip->irq_set_affinity)
        return;

    WARN_ON_ONCE(!raw_spin_is_locked(&desc->lock));

    // CPUs that went offline since the request drop the move: the line
    // stays where it is rather than going nowhere.
    if (cpumask_intersects(&desc->pending_mask, cpu_online_mask))
        irq_do_set_affinity(idata, &desc->pending_mask, false);

    cpumask_clear(&desc->pending_mask);
}

void irq_move_irq(struct irq_data *idata)
{
    if (!irqd_is_setaffinity_pending(idata))
        return;
    // A disabled line is moved when it is enabled and fires again.
    if (irqd_irq_disabled(idata))
        return;

    bool masked = irqd_irq_masked(idata);
    if (!masked)
        idata->chip->irq_mask(idata);
    irq_move_masked_irq(idata);
    if (!masked)
        idata->chip->irq_unmask(idata);
}

} // extern "C"
