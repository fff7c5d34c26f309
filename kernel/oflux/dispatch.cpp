// Dispatch, logging and replay of interrupts.
//
// An IRQ is acknowledged early at its controller, then either handed at once
// to the head domain or written into the log of a stage; logs are replayed,
// highest IRQ first, whenever their stage is current and not stalled, the
// head stage before the root stage.  Everything here runs on the calling
// CPU with hardware interrupts off, except the handlers of the root domain
// while a head domain exists: those run with them on, the replayed stage
// still stalled, so that an IRQ logged meanwhile is picked up by the running
// loop rather than by a nested one.
#include <tovix/oflux.h>
#include <tovix/bug.h>
#include <tovix/irqdesc.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/x86/processor.h>
#include <tovix/x86/page.h>
#include <tovix/x86/thread_info.h>

extern "C" {
void (*dispatch_irq_head)(unsigned int irq);
void irq_enter(void);
void irq_exit(void);
}

namespace {

// The IRQ's descriptor, if it has one; a chained IRQ's flow handler is
// the generic layer's chained marker.
struct irq_desc *oflux_irq_desc(unsigned int irq, bool *chained)
{
    struct irq_desc *desc = irq_to_desc(irq);
    *chained = desc && irq_desc_is_chained(desc);
    return desc;
}

__always_inline struct thread_info *stack_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct thread_info *>(sp & ~(unsigned long)(THREAD_SIZE - 1));
}

__always_inline bool stage_stalled(const struct oflux_percpu_domain_data *p)
{
    return p->status & OFLUX_STALL_FLAG;
}

// The replay of the pipeline from top down, inlined where the interrupt
// path syncs (the dispatch of a root IRQ, a head domain's dispatch from
// over the root stage) so that it makes no second call.
__always_inline void do_sync_pipeline(struct oflux_domain *top)
{
    struct oflux_domain *d = top;
    for (;;) {
        struct oflux_percpu_domain_data *p = __oflux_this_cpu_context(d);
        if (stage_stalled(p))
            return;
        if (oflux_log_pending(p)) {
            if (d == &oflux_root) {
                __oflux_do_sync_stage();
                return;
            }
            p->coflags &= ~(OFLUX_SYSCALL_R | OFLUX_TRAP_R | OFLUX_KEVENT_R);
            __oflux_set_current_context(p);
            __oflux_do_sync_stage();
            __oflux_set_current_context(__oflux_this_cpu_root_context());
        } else if (d == &oflux_root) {
            return;
        }
        d = &oflux_root;
    }
}

} // namespace

extern "C" {

void __oflux_set_irq_pending(struct oflux_domain *ipd, unsigned int irq)
{
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_context(ipd);
    oflux_log_or_hold(p, &ipd->irqs[irq].control, irq);
    p->irqall[irq]++;
}

void __oflux_dispatch_irq(unsigned int irq, int flags)
{
    struct oflux_domain *head = oflux_head_domain;
    struct irq_desc *desc = nullptr;
    bool chained = false;

    if (irq < OFLUX_NR_XIRQS)
        desc = oflux_irq_desc(irq, &chained);

    if (!(flags & OFLUX_IRQF_NOACK)) {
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
        else if (head == &oflux_root)
            target = &oflux_root;
        else if (head->irqs[irq].control & OFLUX_HANDLE_FLAG) {
            dispatch_irq_head(irq);
            return;
        } else
            target = &oflux_root;
        __oflux_set_irq_pending(target, irq);
    }

sync:
    {
        struct oflux_domain *curd = __oflux_current_domain();
        if (curd != &oflux_root && !oflux_log_pending(__oflux_this_cpu_head_context()))
            return;
        if (curd == oflux_head_domain) {
            if (!stage_stalled(__oflux_current_context()))
                __oflux_do_sync_stage();
        } else {
            do_sync_pipeline(oflux_head_domain);
        }
    }
}

void __oflux_do_sync_stage(void)
{
    struct thread_info *ti = stack_thread_info();
    struct oflux_percpu_domain_data *p = __oflux_current_context();
    struct oflux_domain *ipd = p->domain;

    for (;;) {
        p->status |= OFLUX_STALL_FLAG;
        for (;;) {
            int n = oflux_log_pull_highest(p);
            if (n < 0) {
                p->status &= ~OFLUX_STALL_FLAG;
                return;
            }
            unsigned int irq = (unsigned int)n;
            struct oflux_irqdesc *d = &ipd->irqs[irq];
            if (__atomic_load_n(&d->control, __ATOMIC_RELAXED) & OFLUX_LOCK_FLAG)
                continue;

            if (ipd != oflux_head_domain)
                hard_local_irq_enable();

            if (ipd == &oflux_root && oflux_virtual_irq_p(irq)) {
                irq_enter();
                d->handler(irq, d->cookie);
                irq_exit();
                hard_local_irq_disable();
                while ((preempt_count_raw() & ~PREEMPT_NEED_RESCHED) == 0 &&
                       (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & (1u << TIF_NEED_RESCHED)))
                    __oflux_preempt_schedule_irq();
            } else {
                d->handler(irq, d->cookie);
                hard_local_irq_disable();
            }

            // The handler may have switched tasks and come back over
            // another domain.
            struct oflux_percpu_domain_data *np = __oflux_current_context();
            if (np->domain == ipd) {
                p = np;
                continue;
            }
            if (stage_stalled(np))
                return;
            p = np;
            ipd = np->domain;
            break;
        }
    }
}

void __oflux_do_sync_pipeline(struct oflux_domain *top) { do_sync_pipeline(top); }

void __oflux_sync_pipeline(struct oflux_domain *top)
{
    if (__oflux_current_domain() == top) {
        if (!stage_stalled(__oflux_this_cpu_context(top)))
            __oflux_do_sync_stage();
    } else {
        do_sync_pipeline(top);
    }
}

} // extern "C"
