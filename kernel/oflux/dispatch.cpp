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
#include <tovix/oflux_dispatch.h>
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

using oflux::do_sync_pipeline;
using oflux::stage_stalled;

namespace {

__always_inline struct thread_info *stack_thread_info()
{
    unsigned long sp;
    __asm__("movl %%esp, %0" : "=r"(sp));
    return reinterpret_cast<struct thread_info *>(sp & ~(unsigned long)(THREAD_SIZE - 1));
}

// A virtual IRQ of the root domain runs in the hard-interrupt bracket, and
// the task of this stack is preempted on the way out as a real interrupt's
// return would.  Returns with hardware interrupts off.
noinline void run_root_virq(struct oflux_irqdesc *d, unsigned int irq)
{
    struct thread_info *ti = stack_thread_info();
    irq_enter();
    d->handler(irq, d->cookie);
    irq_exit();
    hard_local_irq_disable();
    while ((preempt_count_raw() & ~PREEMPT_NEED_RESCHED) == 0 &&
           (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & (1u << TIF_NEED_RESCHED)))
        __oflux_preempt_schedule_irq();
}

// An arrival that found its IRQ locked.
noinline void hold_irq(struct oflux_percpu_domain_data *p, const unsigned long *control, unsigned int irq)
{
    oflux_log_or_hold(p, control, irq);
}

} // namespace

extern "C" {

void __oflux_set_irq_pending(struct oflux_domain *ipd, unsigned int irq)
{
    struct oflux_percpu_domain_data *p = __oflux_this_cpu_context(ipd);
    const unsigned long *control = &ipd->irqs[irq].control;
    if (likely(!(__atomic_load_n(control, __ATOMIC_SEQ_CST) & OFLUX_LOCK_FLAG)))
        oflux_log_mark(p, irq);
    else
        hold_irq(p, control, irq);
    p->irqall[irq]++;
}

void __oflux_dispatch_irq(unsigned int irq, int flags) { oflux::dispatch_irq(irq, flags); }

} // extern "C"

namespace {

// The replay loop of the current stage.  `first`, when not negative, is an
// IRQ of that stage that arrived while its log was empty: it runs first
// without going through the log, exactly as if it had been logged and
// pulled (it would have been the highest pending).
//
// With `from_entry`, `first` came through the interrupt entry, whose return
// path runs the root domain's exit work (preemption, work for user space)
// once the stage is synced: a hardware IRQ's root handler then runs on that
// frame, not on one of its own whose return would do the same work twice.
template <bool from_entry = false>
__always_inline void sync_stage(int first)
{
    struct oflux_percpu_domain_data *p = __oflux_current_context();

    for (;;) {
        struct oflux_domain *ipd = p->domain;
        // One read-modify-write instruction; the stage is this CPU's and
        // hardware interrupts are off, so it needs no lock.
        __asm__ __volatile__("orl %1, %0" : "+m"(p->status) : "i"(OFLUX_STALL_FLAG) : "cc");
        for (;;) {
            int n = first;
            bool in_entry = from_entry && n >= 0;
            first = -1;
            if (n < 0)
                n = oflux_log_pull_highest(p);
            if (n < 0) {
                p->status &= ~OFLUX_STALL_FLAG;
                return;
            }
            unsigned int irq = (unsigned int)n;
            struct oflux_irqdesc *d = &ipd->irqs[irq];
            if (unlikely(__atomic_load_n(&d->control, __ATOMIC_RELAXED) & OFLUX_LOCK_FLAG))
                continue;

            bool virq = ipd == &oflux_root && oflux_virtual_irq_p(irq);
            // Freed by another CPU after it was logged here: the mark is
            // stale, there is nothing left to run.
            void (*handler)(unsigned int, void *) = __atomic_load_n(&d->handler, __ATOMIC_ACQUIRE);
            if (unlikely(!virq && !handler))
                continue;

            if (ipd != oflux_head_domain)
                hard_local_irq_enable();
            if (unlikely(virq))
                run_root_virq(d, irq);
            else if (in_entry && handler == __oflux_do_IRQ)
                __oflux_do_IRQ_in_entry(irq, d->cookie);
            else
                handler(irq, d->cookie);
            hard_local_irq_disable();

            // The handler may have switched tasks and come back over
            // another domain.
            struct oflux_percpu_domain_data *np = __oflux_current_context();
            if (likely(np->domain == ipd)) {
                p = np;
                continue;
            }
            if (stage_stalled(np))
                return;
            p = np;
            break;
        }
    }
}

} // namespace

extern "C" {

void __oflux_do_sync_stage(void) { sync_stage(-1); }

void __oflux_sync_stage_first(unsigned int irq) { sync_stage((int)irq); }

void __oflux_sync_stage_first_from_entry(unsigned int irq) { sync_stage<true>((int)irq); }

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
