// The two placeholder chips.  Every new descriptor points at `no_irq_chip`,
// whose acknowledge reports the interrupt as bad; `dummy_irq_chip` serves
// lines that need no controller action at all.
#include "internals.h"

#include <tovix/export.h>
#include <tovix/x86/hw_irq.h>

namespace {

void ack_bad(struct irq_data *data)
{
    struct irq_desc *desc = irq_to_desc(data->irq);
    if (desc)
        print_irq_desc(data->irq, desc);
    ack_bad_irq(data->irq);
}

void noop(struct irq_data *) {}

unsigned int noop_ret(struct irq_data *) { return 0; }

} // namespace

extern "C" {

struct irq_chip no_irq_chip = {
    .name = "none",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = ack_bad,
    .irq_mask = nullptr,
    .irq_mask_ack = nullptr,
    .irq_unmask = nullptr,
    .irq_eoi = nullptr,
    .irq_set_affinity = nullptr,
    .irq_retrigger = nullptr,
    .irq_set_type = nullptr,
    .irq_set_wake = nullptr,
    .irq_bus_lock = nullptr,
    .irq_bus_sync_unlock = nullptr,
    .irq_move = nullptr,
    .irq_hold = nullptr,
    .irq_release = nullptr,
    .irq_cpu_online = nullptr,
    .irq_cpu_offline = nullptr,
    .irq_suspend = nullptr,
    .irq_resume = nullptr,
    .irq_pm_shutdown = nullptr,
    .irq_calc_mask = nullptr,
    .irq_print_chip = nullptr,
    .irq_request_resources = nullptr,
    .irq_release_resources = nullptr,
    .flags = 0,
};

struct irq_chip dummy_irq_chip = {
    .name = "dummy",
    .irq_startup = noop_ret,
    .irq_shutdown = noop,
    .irq_enable = noop,
    .irq_disable = noop,
    .irq_ack = noop,
    .irq_mask = noop,
    .irq_mask_ack = nullptr,
    .irq_unmask = noop,
    .irq_eoi = nullptr,
    .irq_set_affinity = nullptr,
    .irq_retrigger = nullptr,
    .irq_set_type = nullptr,
    .irq_set_wake = nullptr,
    .irq_bus_lock = nullptr,
    .irq_bus_sync_unlock = nullptr,
    .irq_move = nullptr,
    .irq_hold = nullptr,
    .irq_release = nullptr,
    .irq_cpu_online = nullptr,
    .irq_cpu_offline = nullptr,
    .irq_suspend = nullptr,
    .irq_resume = nullptr,
    .irq_pm_shutdown = nullptr,
    .irq_calc_mask = nullptr,
    .irq_print_chip = nullptr,
    .irq_request_resources = nullptr,
    .irq_release_resources = nullptr,
    .flags = 0,
};

} // extern "C"

// Interrupt controllers in modules (GPIO chips) build their lines with these.
EXPORT_SYMBOL_GPL(dummy_irq_chip);
