// The pipeline's dispatch of one IRQ, in line for the interrupt entry
// (__oflux_handle_irq) so that the hot path makes one call fewer; the
// callable form is __oflux_dispatch_irq.  Everything here runs on the
// calling CPU with hardware interrupts off.
#pragma once

#include <tovix/oflux.h>
#include <tovix/irqdesc.h>
#include <tovix/irqnr.h>

extern "C" {
// The generic layer's flat table of the external IRQs' descriptors.
extern struct irq_desc *irq_desc_direct[NR_IRQS];
}

static_assert(NR_IRQS == OFLUX_NR_XIRQS, "the descriptor table covers the external IRQs");

namespace oflux {

// An external IRQ's descriptor, if it has one: irq_to_desc's load in line.
static __always_inline struct irq_desc *dispatch_irq_desc(unsigned int irq)
{
    return __atomic_load_n(&irq_desc_direct[irq], __ATOMIC_ACQUIRE);
}

static __always_inline bool stage_stalled(const struct oflux_percpu_domain_data *p)
{
    return p->status & OFLUX_STALL_FLAG;
}

// The replay of the pipeline from top down, inlined where the interrupt
// path syncs (the dispatch of a root IRQ, a head domain's dispatch from
// over the root stage) so that it makes no second call.
static __always_inline void do_sync_pipeline(struct oflux_domain *top)
{
    if (top != &oflux_root) {
        struct oflux_percpu_domain_data *p = __oflux_this_cpu_context(top);
        if (stage_stalled(p))
            return;
        if (oflux_log_pending(p)) {
            p->coflags &= ~(OFLUX_SYSCALL_R | OFLUX_TRAP_R | OFLUX_KEVENT_R);
            __oflux_set_current_context(p);
            __oflux_do_sync_stage();
            __oflux_set_current_context(__oflux_this_cpu_root_context());
        }
    }
    struct oflux_percpu_domain_data *r = __oflux_this_cpu_root_context();
    if (!stage_stalled(r) && oflux_log_pending(r))
        __oflux_do_sync_stage();
}

// The first IRQ's run from the interrupt entry, in line: what
// __oflux_sync_stage_first_from_entry does for the common case (an IRQ
// of the root domain whose handler is __oflux_do_IRQ, found with the root
// stage current, unstalled and its log empty), without its two calls and
// their frames.  The entry put the vector in tick_regs.  Anything else
// goes to the replay loop: a virtual IRQ or another handler at once, and
// IRQs logged while the handler ran, or another stage current when it
// returns, afterwards.  true: the root stage is current and unstalled
// again, with nothing logged.
static __always_inline bool run_first_from_entry(struct oflux_percpu_domain_data *r, unsigned int irq)
{
    struct oflux_irqdesc *d = &oflux_root.irqs[irq];
    if (unlikely(oflux_virtual_irq_p(irq) || d->handler != __oflux_do_IRQ)) {
        __oflux_sync_stage_first_from_entry(irq);
        return false;
    }
    __asm__ __volatile__("orl %1, %0" : "+m"(r->status) : "i"(OFLUX_STALL_FLAG) : "cc");
    if (oflux_head_domain != &oflux_root)
        hard_local_irq_enable();
    reinterpret_cast<void (*)(struct pt_regs *)>(d->cookie)(&__oflux_this_cpu_data()->tick_regs);
    hard_local_irq_disable();

    // The handler may have left another stage current (a task switch).
    struct oflux_percpu_domain_data *p = __oflux_current_context();
    if (likely(p->domain == &oflux_root)) {
        if (likely(!oflux_log_pending(p))) {
            p->status &= ~OFLUX_STALL_FLAG;
            return true;
        }
    } else if (stage_stalled(p)) {
        return false;
    }
    __oflux_do_sync_stage();
    return false;
}

// __oflux_dispatch_irq: acknowledge, then hand to the head domain or log,
// then replay what the current domain may run now.
// from_entry: called by the interrupt entry, which put a hardware IRQ's
// vector in tick_regs and runs the root domain's exit work on its return.
// true when the IRQ ran at once and left the root stage current and
// unstalled (false says nothing either way).
template <bool from_entry = false>
static __always_inline bool dispatch_irq(unsigned int irq, int flags)
{
    struct oflux_domain *head = oflux_head_domain;

    // Only the acknowledge wants the descriptor: a software-raised IRQ is
    // neither acknowledged nor taken for chained.
    if (!(flags & OFLUX_IRQF_NOACK)) {
        struct irq_desc *desc = irq < OFLUX_NR_XIRQS ? dispatch_irq_desc(irq) : nullptr;
        bool chained = desc && irq_desc_is_chained(desc);
        struct oflux_domain *ackd = (head->irqs[irq].control & OFLUX_HANDLE_FLAG) ? head : &oflux_root;
        oflux_irq_ackfn_t ack = ackd->irqs[irq].ackfn;
        if (ack)
            ack(irq, desc);
        if (chained)
            goto sync; // demultiplexed by its acknowledge routine
    }

    {
        struct oflux_domain *curd = __oflux_current_domain();
        struct oflux_domain *target;
        if (curd->irqs[irq].control & OFLUX_STICKY_FLAG)
            target = curd;
        else if (head == &oflux_root) {
            // Root alone, running and not stalled, with nothing logged:
            // the IRQ would be logged only to be pulled straight back out
            // as the highest pending one, so it runs at once.
            struct oflux_percpu_domain_data *r = __oflux_this_cpu_root_context();
            if (curd == &oflux_root && !stage_stalled(r) && !oflux_log_pending(r) &&
                !(__atomic_load_n(&oflux_root.irqs[irq].control, __ATOMIC_SEQ_CST) & OFLUX_LOCK_FLAG)) {
                r->irqall[irq]++;
                if (from_entry && !(flags & OFLUX_IRQF_NOACK))
                    return run_first_from_entry(r, irq);
                __oflux_sync_stage_first(irq);
                return false;
            }
            target = &oflux_root;
        } else if (head->irqs[irq].control & OFLUX_HANDLE_FLAG) {
            dispatch_irq_head(irq);
            return false;
        } else
            target = &oflux_root;
        __oflux_set_irq_pending(target, irq);
    }

sync:
    {
        struct oflux_domain *curd = __oflux_current_domain();
        if (curd != &oflux_root && !oflux_log_pending(__oflux_this_cpu_head_context()))
            return false;
        if (curd == oflux_head_domain) {
            if (!stage_stalled(__oflux_current_context()))
                __oflux_do_sync_stage();
        } else {
            do_sync_pipeline(oflux_head_domain);
        }
    }
    return false;
}

} // namespace oflux
