// IRQ work: a callback that code running where almost nothing is allowed
// (an NMI handler, a holder of the run-queue lock, printk's deferred path)
// asks to have run soon, in ordinary hard-interrupt context on the same
// CPU.
//
// Queuing is lock-free and safe from any context: a claim on the item's
// flags decides who queues it, so an item already pending is not queued
// twice and its callback runs once for both requests.  The item is queued
// on the CPU that claimed it and runs only there: from the self-directed
// IRQ-work interrupt, or from the next tick for lazy items and for CPUs
// without a local APIC.  The busy flag stays set from the claim until the
// callback has returned.
#pragma once

#include <tovix/llist.h>
#include <tovix/types.h>

#define IRQ_WORK_PENDING 1UL
#define IRQ_WORK_BUSY 2UL
// Set by the user at initialisation: no interrupt, wait for the tick.
#define IRQ_WORK_LAZY 4UL
#define IRQ_WORK_FLAGS (IRQ_WORK_PENDING | IRQ_WORK_BUSY)

struct irq_work {
    unsigned long flags;
    struct llist_node llnode;
    void (*func)(struct irq_work *);
};

static inline void init_irq_work(struct irq_work *work, void (*func)(struct irq_work *))
{
    work->flags = 0;
    work->llnode.next = nullptr;
    work->func = func;
}

#define DEFINE_IRQ_WORK(name, _f) struct irq_work name = {0, {nullptr}, (_f)}

struct pt_regs;

extern "C" {
// True if queued now; false if it was already pending (it runs once).
bool irq_work_queue(struct irq_work *work);
// Runs this CPU's items; hard-interrupt context only.
void irq_work_run(void);
// Spins until `work` is neither queued nor running.
void irq_work_sync(struct irq_work *work);
// True while this CPU has items queued: its tick must go on.
bool irq_work_needs_cpu(void);
// Asks for the IRQ-work interrupt on this CPU (nothing without an APIC).
void arch_irq_work_raise(void);
// The root handlers of the IRQ-work vector.
void smp_irq_work_interrupt(struct pt_regs *regs);
void smp_trace_irq_work_interrupt(struct pt_regs *regs);
int irq_work_init_cpu_notifier(void);
}
