// What the files of the generic IRQ layer share and nobody else calls:
// the descriptor-level operations (caller holds `desc->lock`), the event
// step, the settings and state accessors.
#pragma once

#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/kernel_stat.h>

extern "C" {

// ---- Descriptor level (desc->lock held).
int irq_startup(struct irq_desc *desc, bool resend);
void irq_shutdown(struct irq_desc *desc);
void irq_enable(struct irq_desc *desc);
void irq_disable(struct irq_desc *desc);
void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu);
void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu);
void mask_irq(struct irq_desc *desc);
void unmask_irq(struct irq_desc *desc);
void unmask_threaded_irq(struct irq_desc *desc);
int __irq_set_trigger(struct irq_desc *desc, unsigned int irq, unsigned long flags);
void __disable_irq(struct irq_desc *desc, unsigned int irq, bool suspend);
void __enable_irq(struct irq_desc *desc, unsigned int irq, bool resume);
int setup_affinity(unsigned int irq, struct irq_desc *desc, struct cpumask *mask);
// Marks every handler thread of the line to move itself on its next run.
void irq_set_thread_affinity(struct irq_desc *desc);

// ---- The event step.  handle_irq_event: lock held on entry and return.
irqreturn_t handle_irq_event(struct irq_desc *desc);
irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action);
void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action);

// ---- Resend and spurious accounting.
void check_irq_resend(struct irq_desc *desc, unsigned int irq);
void note_interrupt(unsigned int irq, struct irq_desc *desc, irqreturn_t action_ret);
bool irq_wait_for_poll(struct irq_desc *desc);

// The descriptor dump of bad interrupts.
void print_irq_desc(unsigned int irq, struct irq_desc *desc);

// The primary handler of threaded requests without one.
irqreturn_t irq_default_primary_handler(int irq, void *dev_id);

} // extern "C"

// ---- Settings word.
static inline unsigned int irq_settings_get_trigger_mask(const struct irq_desc *d)
{
    return d->status_use_accessors & IRQ_TYPE_SENSE_MASK;
}
static inline void irq_settings_set_trigger_mask(struct irq_desc *d, unsigned int mask)
{
    d->status_use_accessors = (d->status_use_accessors & ~IRQ_TYPE_SENSE_MASK) | (mask & IRQ_TYPE_SENSE_MASK);
}
static inline bool irq_settings_has(const struct irq_desc *d, unsigned int bits)
{
    return d->status_use_accessors & bits;
}
static inline void irq_settings_set(struct irq_desc *d, unsigned int bits) { d->status_use_accessors |= bits; }
static inline void irq_settings_clr(struct irq_desc *d, unsigned int bits) { d->status_use_accessors &= ~bits; }

// ---- Core state.
static inline bool istate_has(const struct irq_desc *d, unsigned int bits)
{
    return d->core_internal_state__do_not_mess_with_it & bits;
}
static inline void istate_set(struct irq_desc *d, unsigned int bits)
{
    d->core_internal_state__do_not_mess_with_it |= bits;
}
static inline void istate_clr(struct irq_desc *d, unsigned int bits)
{
    d->core_internal_state__do_not_mess_with_it &= ~bits;
}

// ---- Chip-facing state.
static inline bool irqd_has(const struct irq_desc *d, unsigned int bits)
{
    return d->irq_data.state_use_accessors & bits;
}
static inline void irqd_set(struct irq_desc *d, unsigned int bits) { d->irq_data.state_use_accessors |= bits; }
static inline void irqd_clr(struct irq_desc *d, unsigned int bits) { d->irq_data.state_use_accessors &= ~bits; }

// This CPU's count of the IRQ and its interrupt sum, each + 1 (root
// stalled: nothing else on this CPU touches them meanwhile).  Inline: every
// flow handler counts every interrupt.
static __always_inline void kstat_incr_irqs_this_cpu(unsigned int, struct irq_desc *desc)
{
    (*this_cpu_ptr(desc->kstat_irqs))++;
    this_cpu_ptr(&kstat)->irqs_sum++;
}

// The installer behind every request: the action is filled in, the chip's
// bus lock held by the caller.  0 or a negative error; on error the
// caller still owns the action.
int __setup_irq(unsigned int irq, struct irq_desc *desc, struct irqaction *new_action);

// The chip's slow-bus lock around a change to the line, where the chip has
// one (a controller behind I2C or SPI).
static inline void chip_bus_lock(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_lock)
        desc->irq_data.chip->irq_bus_lock(&desc->irq_data);
}

static inline void chip_bus_sync_unlock(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_bus_sync_unlock)
        desc->irq_data.chip->irq_bus_sync_unlock(&desc->irq_data);
}
