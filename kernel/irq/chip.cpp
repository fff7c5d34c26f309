// Flow handlers, the binding of chips and flow handlers to IRQs, and the
// descriptor-level line operations.
//
// The pipeline acknowledges every hardware interrupt when it arrives, with
// hardware interrupts masked, through the routine that binding chose
// (`oflux_ack`); the root-domain flow handler runs later from the replay
// and only finishes the line (unmask, release).  Root code that unmasks or
// enables a line masks hardware interrupts around the chip call, since the
// acknowledge routines may run on this CPU at any moment otherwise.
#include "internals.h"

#include <tovix/export.h>
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>

namespace {

// Hardware interrupts masked for the scope: chip calls that the
// pipeline's acknowledge path could otherwise interleave with.
class hard_irq_guard {
public:
    hard_irq_guard() : flags_(hard_local_irq_save()) {}
    ~hard_irq_guard() { hard_local_irq_restore(flags_); }
    hard_irq_guard(const hard_irq_guard &) = delete;
    hard_irq_guard &operator=(const hard_irq_guard &) = delete;

private:
    unsigned long flags_;
};

void mask_ack_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_mask_ack) {
        chip->irq_mask_ack(&desc->irq_data);
    } else {
        if (chip->irq_mask)
            chip->irq_mask(&desc->irq_data);
        if (chip->irq_ack)
            chip->irq_ack(&desc->irq_data);
    }
    irqd_set(desc, IRQD_IRQ_MASKED);
}

// An in-progress line goes on only when a poller on another CPU handled it
// meanwhile; without a poller at work the check fails.
bool irq_check_poll(struct irq_desc *desc)
{
    if (!istate_has(desc, IRQS_POLL_INPROGRESS))
        return false;
    return irq_wait_for_poll(desc);
}

bool is_percpu_flow(irq_flow_handler_t handle)
{
    return handle == handle_percpu_irq || handle == handle_percpu_devid_irq;
}

// Picks the pipeline's acknowledge and end routines for a flow handler
// and returns the handler to install.
irq_flow_handler_t __fixup_irq_handler(struct irq_desc *desc, irq_flow_handler_t handle, int is_chained)
{
    struct irq_chip *chip = desc->irq_data.chip;
    oflux_irq_ackfn_t ack = __oflux_ack_bad_irq;
    oflux_irq_ackfn_t end = __oflux_nop_irq;

    if (!handle) {
        // Nothing to install: the line is bad.
    } else if (is_chained) {
        // The chained handler demultiplexes from the acknowledge step.
        ack = handle;
        handle = __oflux_chained_irq;
    } else if (handle == handle_simple_irq) {
        ack = __oflux_nop_irq;
    } else if (handle == handle_level_irq) {
        ack = __oflux_ack_level_irq;
        end = __oflux_end_level_irq;
    } else if (handle == handle_edge_irq) {
        ack = __oflux_ack_edge_irq;
    } else if (handle == handle_fasteoi_irq) {
        ack = __oflux_ack_fasteoi_irq;
        end = __oflux_end_fasteoi_irq;
    } else if (is_percpu_flow(handle)) {
        if (chip->irq_hold) {
            ack = __oflux_ack_fasteoi_irq;
            end = __oflux_end_fasteoi_irq;
        } else {
            ack = __oflux_ack_percpu_irq;
        }
    } else if (chip == &no_irq_chip) {
        ack = __oflux_nop_irq;
    }

    desc->oflux_ack = ack;
    desc->oflux_end = end;
    unsigned int irq = desc->irq_data.irq;
    if (irq < OFLUX_NR_XIRQS)
        __atomic_store_n(&oflux_root.irqs[irq].ackfn, ack, __ATOMIC_RELEASE);
    return handle;
}

} // namespace

extern "C" {

// ---- Descriptor level.

int irq_startup(struct irq_desc *desc, bool resend)
{
    int ret = 0;
    irqd_clr(desc, IRQD_IRQ_DISABLED);
    desc->depth = 0;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_startup) {
        hard_irq_guard g;
        ret = (int)chip->irq_startup(&desc->irq_data);
        irqd_clr(desc, IRQD_IRQ_MASKED);
    } else {
        irq_enable(desc);
    }
    istate_clr(desc, OFLUX_IRQS_NEEDS_STARTUP);
    if (resend)
        check_irq_resend(desc, desc->irq_data.irq);
    return ret;
}

void irq_shutdown(struct irq_desc *desc)
{
    irqd_set(desc, IRQD_IRQ_DISABLED);
    desc->depth = 1;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_shutdown) {
        chip->irq_shutdown(&desc->irq_data);
        istate_set(desc, OFLUX_IRQS_NEEDS_STARTUP);
    } else if (chip->irq_disable) {
        chip->irq_disable(&desc->irq_data);
    } else if (chip->irq_mask) {
        chip->irq_mask(&desc->irq_data);
    }
    irqd_set(desc, IRQD_IRQ_MASKED);
}

void irq_enable(struct irq_desc *desc)
{
    hard_irq_guard g;
    irqd_clr(desc, IRQD_IRQ_DISABLED);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    irqd_clr(desc, IRQD_IRQ_MASKED);
}

// Without a chip operation the line stays unmasked; the flow handler
// masks it when an interrupt comes in while it is disabled.
void irq_disable(struct irq_desc *desc)
{
    irqd_set(desc, IRQD_IRQ_DISABLED);
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_disable) {
        chip->irq_disable(&desc->irq_data);
        irqd_set(desc, IRQD_IRQ_MASKED);
    }
}

void irq_percpu_enable(struct irq_desc *desc, unsigned int cpu)
{
    hard_irq_guard g;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    cpumask_set_cpu(cpu, desc->percpu_enabled);
}

void irq_percpu_disable(struct irq_desc *desc, unsigned int cpu)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_disable)
        chip->irq_disable(&desc->irq_data);
    else if (chip->irq_mask)
        chip->irq_mask(&desc->irq_data);
    cpumask_clear_cpu(cpu, desc->percpu_enabled);
}

void mask_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_mask) {
        desc->irq_data.chip->irq_mask(&desc->irq_data);
        irqd_set(desc, IRQD_IRQ_MASKED);
    }
}

void unmask_irq(struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_unmask) {
        hard_irq_guard g;
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
        irqd_clr(desc, IRQD_IRQ_MASKED);
    }
}

void unmask_threaded_irq(struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if ((chip->flags & IRQCHIP_EOI_THREADED) && chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    if (chip->irq_unmask) {
        chip->irq_unmask(&desc->irq_data);
        irqd_clr(desc, IRQD_IRQ_MASKED);
    }
}

// ---- The pipeline's acknowledge and end routines (hardware masked).

// mask_ack_irq with the chip's combined operation, the common case, kept
// apart so that only the descriptor lives across the call.
void __oflux_ack_level_irq(unsigned int, struct irq_desc *desc)
{
    void (*mask_ack)(struct irq_data *) = desc->irq_data.chip->irq_mask_ack;
    if (likely(mask_ack)) {
        mask_ack(&desc->irq_data);
        irqd_set(desc, IRQD_IRQ_MASKED);
        return;
    }
    mask_ack_irq(desc);
}

void __oflux_end_level_irq(unsigned int, struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_unmask)
        desc->irq_data.chip->irq_unmask(&desc->irq_data);
}

void __oflux_ack_edge_irq(unsigned int, struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_ack)
        desc->irq_data.chip->irq_ack(&desc->irq_data);
}

void __oflux_ack_fasteoi_irq(unsigned int, struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_hold)
        desc->irq_data.chip->irq_hold(&desc->irq_data);
}

void __oflux_end_fasteoi_irq(unsigned int, struct irq_desc *desc)
{
    if (desc->irq_data.chip->irq_release)
        desc->irq_data.chip->irq_release(&desc->irq_data);
}

void __oflux_ack_percpu_irq(unsigned int, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_ack)
        chip->irq_ack(&desc->irq_data);
    if (chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
}

void __oflux_nop_irq(unsigned int, struct irq_desc *) {}

// Must keep an address of its own: the dispatcher tells a chained IRQ by
// comparing the flow handler with it.
__attribute__((no_icf)) noinline void __oflux_chained_irq(unsigned int, struct irq_desc *)
{
    __asm__ __volatile__("" ::: "memory");
}

void __oflux_ack_bad_irq(unsigned int irq, struct irq_desc *desc)
{
    handle_bad_irq(irq, desc);
    WARN_ON_ONCE(1);
}

void oflux_enable_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (!desc)
        return;
    struct irq_chip *chip = desc->irq_data.chip;
    if (chip->irq_startup && istate_has(desc, OFLUX_IRQS_NEEDS_STARTUP)) {
        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        if (istate_has(desc, OFLUX_IRQS_NEEDS_STARTUP)) {
            istate_clr(desc, OFLUX_IRQS_NEEDS_STARTUP);
            chip->irq_startup(&desc->irq_data);
        }
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        return;
    }
    if (chip->irq_enable)
        chip->irq_enable(&desc->irq_data);
    else if (chip->irq_unmask)
        chip->irq_unmask(&desc->irq_data);
    else
        WARN_ONCE(1, "oflux_enable_irq: chip %s of IRQ %u can neither enable nor unmask\n",
                  chip->name ? chip->name : "?", irq);
}

// ---- Configuration.

int irq_set_chip(unsigned int irq, struct irq_chip *chip)
{
    irq_desc_guard d(irq, false, 0);
    if (!d)
        return -EINVAL;
    d->irq_data.chip = chip ? chip : &no_irq_chip;
    return 0;
}

int irq_set_irq_type(unsigned int irq, unsigned int type)
{
    irq_desc_guard d(irq, true, IRQ_GET_DESC_CHECK_GLOBAL);
    if (!d)
        return -EINVAL;
    return __irq_set_trigger(d.get(), irq, type & IRQ_TYPE_SENSE_MASK);
}

int irq_set_handler_data(unsigned int irq, void *data)
{
    irq_desc_guard d(irq, false, 0);
    if (!d)
        return -EINVAL;
    d->irq_data.handler_data = data;
    return 0;
}

int irq_set_chip_data(unsigned int irq, void *data)
{
    irq_desc_guard d(irq, false, 0);
    if (!d)
        return -EINVAL;
    d->irq_data.chip_data = data;
    return 0;
}

void irq_modify_status(unsigned int irq, unsigned long clr, unsigned long set)
{
    irq_desc_guard d(irq, false, 0);
    if (!d)
        return;
    struct irq_desc *desc = d.get();
    clr &= _IRQF_MODIFY_MASK;
    set &= _IRQF_MODIFY_MASK;
    desc->status_use_accessors = (unsigned int)((desc->status_use_accessors & ~clr) | set);

    unsigned int s = desc->status_use_accessors;
    unsigned int st = desc->irq_data.state_use_accessors;
    st &= ~(IRQD_NO_BALANCING | IRQD_PER_CPU | IRQD_TRIGGER_MASK | IRQD_LEVEL | IRQD_MOVE_PCNTXT);
    if (s & IRQ_NO_BALANCING)
        st |= IRQD_NO_BALANCING;
    if (s & IRQ_PER_CPU)
        st |= IRQD_PER_CPU;
    if (s & IRQ_MOVE_PCNTXT)
        st |= IRQD_MOVE_PCNTXT;
    if (s & IRQ_LEVEL)
        st |= IRQD_LEVEL;
    st |= s & IRQ_TYPE_SENSE_MASK;
    desc->irq_data.state_use_accessors = st;
}

void __irq_set_handler(unsigned int irq, irq_flow_handler_t handle, int is_chained, const char *name)
{
    irq_desc_guard d(irq, true, 0);
    if (!d)
        return;
    struct irq_desc *desc = d.get();

    if (!handle)
        handle = handle_bad_irq;
    else if (WARN_ON_ONCE(desc->irq_data.chip == &no_irq_chip))
        return; // a flow without a chip to run it on

    handle = __fixup_irq_handler(desc, handle, is_chained);

    if (handle == handle_bad_irq) {
        if (desc->irq_data.chip != &no_irq_chip)
            mask_ack_irq(desc);
        irqd_set(desc, IRQD_IRQ_DISABLED);
        desc->depth = 1;
    }
    desc->handle_irq = handle;
    desc->name = name;

    if (handle != handle_bad_irq && is_chained) {
        irq_settings_set(desc, IRQ_NOREQUEST | IRQ_NOPROBE | IRQ_NOTHREAD);
        irq_startup(desc, true);
    }
}

void irq_set_chip_and_handler_name(unsigned int irq, struct irq_chip *chip, irq_flow_handler_t handle,
                                   const char *name)
{
    irq_set_chip(irq, chip);
    __irq_set_handler(irq, handle, 0, name);
}

static void irq_cpu_hotplug_walk(bool online)
{
    unsigned int irq;
    for_each_active_irq(irq) {
        irq_desc_guard d(irq, false, 0);
        if (!d)
            continue;
        struct irq_chip *chip = d->irq_data.chip;
        void (*op)(struct irq_data *) = online ? chip->irq_cpu_online : chip->irq_cpu_offline;
        if (op && (!(chip->flags & IRQCHIP_ONOFFLINE_ENABLED) || !irqd_irq_disabled(&d->irq_data)))
            op(&d->irq_data);
    }
}

void irq_cpu_online(void) { irq_cpu_hotplug_walk(true); }
void irq_cpu_offline(void) { irq_cpu_hotplug_walk(false); }

// ---- Flow handlers.  Entered from the replay with the root stage
// stalled, hence the plain lock form.

// The start the level, fast-EOI and simple flows share, under the
// descriptor's lock: false when another CPU runs the chain (and no poller
// handled it meanwhile), or when the line is disabled or has no handler;
// such a line is left pending, masked first when mask_pending says so.
static __always_inline bool flow_may_handle(unsigned int irq, struct irq_desc *desc, bool mask_pending)
{
    if (irqd_has(desc, IRQD_IRQ_INPROGRESS) && !irq_check_poll(desc))
        return false;

    istate_clr(desc, IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    if (!desc->action || irqd_has(desc, IRQD_IRQ_DISABLED)) {
        istate_set(desc, IRQS_PENDING);
        if (mask_pending)
            mask_irq(desc);
        return false;
    }
    return true;
}

void handle_level_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    // A disabled or handler-less line stays masked until it is enabled:
    // the pipeline's acknowledge masked it already.
    if (!flow_may_handle(irq, desc, false))
        goto out_unlock;

    handle_irq_event(desc);

    if (!irqd_has(desc, IRQD_IRQ_DISABLED) && irqd_has(desc, IRQD_IRQ_MASKED) && !desc->threads_oneshot)
        unmask_irq(desc);
out_unlock:
    raw_spin_unlock(&desc->lock);
}

void handle_edge_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    istate_clr(desc, IRQS_REPLAY | IRQS_WAITING);

    // Another CPU runs the chain, or nobody may: remember the edge and
    // keep the line quiet until then.
    if (irqd_has(desc, IRQD_IRQ_DISABLED | IRQD_IRQ_INPROGRESS) || !desc->action) {
        if (!irq_check_poll(desc)) {
            istate_set(desc, IRQS_PENDING);
            mask_ack_irq(desc);
            goto out_unlock;
        }
    }
    kstat_incr_irqs_this_cpu(irq, desc);

    do {
        if (!desc->action) {
            mask_irq(desc);
            goto out_unlock;
        }
        // An edge came in while the chain ran: the line was masked then,
        // and is unmasked again for this pass.
        if (istate_has(desc, IRQS_PENDING) && irqd_has(desc, IRQD_IRQ_MASKED) &&
            !irqd_has(desc, IRQD_IRQ_DISABLED))
            unmask_irq(desc);
        handle_irq_event(desc);
    } while (istate_has(desc, IRQS_PENDING) && !irqd_has(desc, IRQD_IRQ_DISABLED));

out_unlock:
    raw_spin_unlock(&desc->lock);
}

void handle_fasteoi_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irq_chip *chip = desc->irq_data.chip;
    raw_spin_lock(&desc->lock);
    if (!flow_may_handle(irq, desc, true))
        goto out;

    handle_irq_event(desc);
    // A oneshot thread still owes the line its end.
    if (chip->irq_release && !irqd_has(desc, IRQD_IRQ_DISABLED) && !desc->threads_oneshot)
        chip->irq_release(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
    return;
out:
    if (!(chip->flags & IRQCHIP_EOI_IF_HANDLED) && chip->irq_eoi)
        chip->irq_eoi(&desc->irq_data);
    raw_spin_unlock(&desc->lock);
}

void handle_simple_irq(unsigned int irq, struct irq_desc *desc)
{
    raw_spin_lock(&desc->lock);
    if (flow_may_handle(irq, desc, false))
        handle_irq_event(desc);
    raw_spin_unlock(&desc->lock);
}

static void percpu_flow_end(unsigned int irq, struct irq_desc *desc)
{
    unsigned int cpu = (unsigned int)raw_smp_processor_id();
    if ((!desc->percpu_enabled || cpumask_test_cpu(cpu, desc->percpu_enabled)) &&
        !irqd_has(desc, IRQD_IRQ_MASKED) && !desc->threads_oneshot && desc->oflux_end)
        desc->oflux_end(irq, desc);
}

void handle_percpu_irq(unsigned int irq, struct irq_desc *desc)
{
    kstat_incr_irqs_this_cpu(irq, desc);
    handle_irq_event_percpu(desc, desc->action);
    percpu_flow_end(irq, desc);
}

void handle_percpu_devid_irq(unsigned int irq, struct irq_desc *desc)
{
    struct irqaction *action = desc->action;
    kstat_incr_irqs_this_cpu(irq, desc);
    if (action)
        action->handler((int)irq, this_cpu_ptr(static_cast<char *>(action->percpu_dev_id)));
    percpu_flow_end(irq, desc);
}

void handle_nested_irq(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    if (WARN_ON_ONCE(!desc))
        return;

    raw_spin_lock_irq(&desc->lock);
    istate_clr(desc, IRQS_REPLAY | IRQS_WAITING);
    kstat_incr_irqs_this_cpu(irq, desc);

    struct irqaction *action = desc->action;
    if (!action || irqd_has(desc, IRQD_IRQ_DISABLED)) {
        istate_set(desc, IRQS_PENDING);
        raw_spin_unlock_irq(&desc->lock);
        return;
    }
    irqd_set(desc, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);

    irqreturn_t ret = action->thread_fn((int)action->irq, action->dev_id);
    if (!noirqdebug)
        note_interrupt(irq, desc, ret);

    raw_spin_lock_irq(&desc->lock);
    irqd_clr(desc, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock_irq(&desc->lock);
}

} // extern "C"

// Interrupt controllers in modules (GPIO chips) build their lines with these.
EXPORT_SYMBOL_GPL(irq_set_chip_data);
EXPORT_SYMBOL_GPL(irq_modify_status);
EXPORT_SYMBOL_GPL(irq_set_chip_and_handler_name);
EXPORT_SYMBOL_GPL(handle_simple_irq);
EXPORT_SYMBOL_GPL(handle_nested_irq);
