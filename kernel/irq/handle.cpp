// The event step every flow handler calls: run the handler chain of one
// interrupt.  No allocation, no lock but `desc->lock`, which
// handle_irq_event drops around the chain.
#include "internals.h"

#include <tovix/bug.h>
#include <tovix/kallsyms.h>
#include <tovix/sched.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/random.h>

#include <tovix/x86/hw_irq.h>

namespace {

// A handler must leave the root stage stalled: the rest of the chain and
// the flow handler rely on it.  Read and repaired with hardware interrupts
// masked, so no interrupt can slip in between.
__always_inline bool handler_unstalled_root() { return !oflux_test_and_stall_root(); }

void warn_no_thread(unsigned int irq, struct irqaction *action)
{
    if (test_and_set_bit(IRQTF_WARNED, &action->thread_flags))
        return;
    printk(KERN_WARNING "IRQ %d device %s returned IRQ_WAKE_THREAD but no thread function available.", irq,
           action->name);
}

void print_symbol_line(const char *label, const void *p)
{
    char sym[128];
    sprint_symbol(sym, (unsigned long)p);
    printk(KERN_CONT "%s%p, ", label, p);
    printk(KERN_CONT "%s\n", sym);
}

} // namespace

extern "C" {

irqreturn_t no_action(int, void *) { return IRQ_NONE; }

void __irq_wake_thread(struct irq_desc *desc, struct irqaction *action)
{
    // A thread that is dying takes no more work: its exit gives the line
    // back.  A thread already woken runs once for both interrupts.
    if (action->thread->flags & PF_EXITING)
        return;
    if (test_and_set_bit(IRQTF_RUNTHREAD, &action->thread_flags))
        return;
    // Safe against the thread's finish although the chain runs unlocked:
    // the finish waits until this interrupt is no longer in progress.
    desc->threads_oneshot |= action->thread_mask;
    atomic_inc(&desc->threads_active);
    wake_up_process(action->thread);
}

irqreturn_t handle_irq_event_percpu(struct irq_desc *desc, struct irqaction *action)
{
    unsigned int irq = desc->irq_data.irq;
    int retval = IRQ_NONE;
    unsigned int flags = 0;

    for (; action; action = action->next) {
        irqreturn_t res = action->handler((int)irq, action->dev_id);

        if (handler_unstalled_root())
            WARN_ONCE(true, "irq %u handler %pF enabled interrupts\n", irq, (void *)action->handler);

        if (res & IRQ_WAKE_THREAD) {
            if (!action->thread_fn) {
                warn_no_thread(irq, action);
            } else {
                __irq_wake_thread(desc, action);
                flags |= action->flags;
            }
        }
        if (res & IRQ_HANDLED)
            flags |= action->flags;
        retval |= res;
    }

    add_interrupt_randomness((int)irq, (int)flags);
    if (!noirqdebug)
        note_interrupt(irq, desc, (irqreturn_t)retval);
    return (irqreturn_t)retval;
}

irqreturn_t handle_irq_event(struct irq_desc *desc)
{
    struct irqaction *action = desc->action;
    istate_clr(desc, IRQS_PENDING);
    irqd_set(desc, IRQD_IRQ_INPROGRESS);
    raw_spin_unlock(&desc->lock);

    irqreturn_t ret = handle_irq_event_percpu(desc, action);

    raw_spin_lock(&desc->lock);
    irqd_clr(desc, IRQD_IRQ_INPROGRESS);
    return ret;
}

void print_irq_desc(unsigned int irq, struct irq_desc *desc)
{
    printk(KERN_ERR "irq %d, desc: %p, depth: %d, count: %d, unhandled: %d\n", irq, desc, desc->depth,
           desc->irq_count, desc->irqs_unhandled);
    print_symbol_line("->handle_irq():  ", (const void *)desc->handle_irq);
    print_symbol_line("->irq_data.chip(): ", desc->irq_data.chip);
    printk(KERN_CONT "->action(): %p\n", desc->action);
    if (desc->action)
        print_symbol_line("->action->handler(): ", (const void *)desc->action->handler);

    static const struct {
        const char *name;
        bool state; // a core state bit rather than a setting
        unsigned int bit;
    } flags[] = {
        {"IRQ_LEVEL", false, IRQ_LEVEL},          {"IRQ_PER_CPU", false, IRQ_PER_CPU},
        {"IRQ_NOPROBE", false, IRQ_NOPROBE},      {"IRQ_NOREQUEST", false, IRQ_NOREQUEST},
        {"IRQ_NOTHREAD", false, IRQ_NOTHREAD},    {"IRQ_NOAUTOEN", false, IRQ_NOAUTOEN},
        {"IRQS_AUTODETECT", true, IRQS_AUTODETECT}, {"IRQS_REPLAY", true, IRQS_REPLAY},
        {"IRQS_WAITING", true, IRQS_WAITING},     {"IRQS_PENDING", true, IRQS_PENDING},
    };
    for (const auto &f : flags)
        if (f.state ? istate_has(desc, f.bit) : irq_settings_has(desc, f.bit))
            printk(KERN_CONT "%14s set\n", f.name);
}

void handle_bad_irq(unsigned int irq, struct irq_desc *desc)
{
    print_irq_desc(irq, desc);
    kstat_incr_irqs_this_cpu(irq, desc);
    ack_bad_irq(irq);
}

} // extern "C"
