// Autoprobing for legacy drivers that do not know their IRQ: every free
// line is started, the noisy ones are dropped, the driver makes its device
// interrupt, and the line whose flow handler ran (IRQS_WAITING cleared) is
// the answer.  Process context only: it sleeps, and one probe runs at a
// time.
#include "internals.h"

#include <tovix/async.h>
#include <tovix/mutex.h>
#include <tovix/timer.h>

namespace {

DEFINE_MUTEX(probing_active);

bool can_probe(struct irq_desc *desc) { return !desc->action && !irq_settings_has(desc, IRQ_NOPROBE); }

// Descriptors from the highest number down.
template <typename Fn> void for_each_desc_reverse(Fn fn)
{
    for (int i = nr_irqs - 1; i >= 0; i--) {
        struct irq_desc *desc = irq_to_desc((unsigned int)i);
        if (desc)
            fn((unsigned int)i, desc);
    }
}

template <typename Fn> void for_each_desc(Fn fn)
{
    unsigned int i;
    for_each_active_irq(i)
    {
        struct irq_desc *desc = irq_to_desc(i);
        if (desc)
            fn(i, desc);
    }
}

// Ends the probe's bookkeeping: each line in autodetect is shut down;
// fired(irq) sees the ones whose flow handler ran.
template <typename Fn> void probe_finish(Fn fired)
{
    for_each_desc([&](unsigned int i, struct irq_desc *desc) {
        raw_spin_lock_irq(&desc->lock);
        if (istate_has(desc, IRQS_AUTODETECT)) {
            if (!istate_has(desc, IRQS_WAITING))
                fired(i);
            istate_clr(desc, IRQS_AUTODETECT);
            irq_shutdown(desc);
        }
        raw_spin_unlock_irq(&desc->lock);
    });
    mutex_unlock(&probing_active);
}

} // namespace

extern "C" {

unsigned long probe_irq_on(void)
{
    // A driver probing asynchronously would see this probe's noise.
    async_synchronize_full();
    mutex_lock(&probing_active);

    // Lines that need a kick to forget old interrupts get one first.
    for_each_desc_reverse([](unsigned int, struct irq_desc *desc) {
        raw_spin_lock_irq(&desc->lock);
        if (can_probe(desc)) {
            if (desc->irq_data.chip->irq_set_type)
                desc->irq_data.chip->irq_set_type(&desc->irq_data, IRQ_TYPE_PROBE);
            irq_startup(desc, false);
        }
        raw_spin_unlock_irq(&desc->lock);
    });
    msleep(20);

    for_each_desc_reverse([](unsigned int, struct irq_desc *desc) {
        raw_spin_lock_irq(&desc->lock);
        if (can_probe(desc)) {
            istate_set(desc, IRQS_AUTODETECT | IRQS_WAITING);
            if (irq_startup(desc, false))
                istate_set(desc, IRQS_PENDING);
        }
        raw_spin_unlock_irq(&desc->lock);
    });
    msleep(100);

    // What fired already is noise, not the driver's device.
    unsigned long mask = 0;
    for_each_desc([&](unsigned int i, struct irq_desc *desc) {
        raw_spin_lock_irq(&desc->lock);
        if (istate_has(desc, IRQS_AUTODETECT)) {
            if (!istate_has(desc, IRQS_WAITING)) {
                istate_clr(desc, IRQS_AUTODETECT);
                irq_shutdown(desc);
            } else if (i < 32) {
                mask |= 1ul << i;
            }
        }
        raw_spin_unlock_irq(&desc->lock);
    });
    return mask;
}

unsigned int probe_irq_mask(unsigned long val)
{
    unsigned int mask = 0;
    probe_finish([&](unsigned int i) {
        if (i < 16)
            mask |= 1u << i;
    });
    return mask & (unsigned int)val;
}

int probe_irq_off(unsigned long)
{
    int irq_found = 0, nr_of_irqs = 0;
    probe_finish([&](unsigned int i) {
        if (!nr_of_irqs)
            irq_found = (int)i;
        nr_of_irqs++;
    });
    if (nr_of_irqs > 1)
        irq_found = -irq_found;
    return irq_found;
}

} // extern "C"
