// IRQ work: the claim protocol, the per-CPU lists and the runner.  This
// file never sleeps or takes a lock: queuing must work from NMI context,
// and the runner is called by the tick and by the IRQ-work interrupt with
// the root stage stalled.
#include <tovix/bug.h>
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/hardirq.h>
#include <tovix/init.h>
#include <tovix/irq_work.h>
#include <tovix/irqflags.h>
#include <tovix/notifier.h>
#include <tovix/percpu.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>

DEFINE_PER_CPU(struct llist_head, irq_work_list);
// 1 from the moment an interrupt is requested until the list is run.
DEFINE_PER_CPU(int, irq_work_raised);

namespace {

unsigned long cmpxchg_flags(unsigned long *p, unsigned long old, unsigned long n)
{
    __atomic_compare_exchange_n(p, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return old;
}

// The tick is never stopped: nothing stops it until tickless idle exists,
// so lazy items always wait for the next tick.
bool tick_is_stopped() { return false; }

// Pending and busy set, or false if someone else's claim is still pending.
// A failed exchange that saw no pending bit means the busy bit just went
// (the callback finished): try again with what was seen.
bool irq_work_claim(struct irq_work *work)
{
    unsigned long flags = READ_ONCE(work->flags) & ~IRQ_WORK_PENDING;
    for (;;) {
        unsigned long nflags = flags | IRQ_WORK_FLAGS;
        unsigned long oflags = cmpxchg_flags(&work->flags, flags, nflags);
        if (oflags == flags)
            return true;
        if (oflags & IRQ_WORK_PENDING)
            return false;
        flags = oflags;
        arch_cpu_relax();
    }
}

void __irq_work_run()
{
    // Cleared before the list is taken: an item queued from here on
    // asks for a new interrupt.
    __atomic_store_n(this_cpu_ptr(&irq_work_raised), 0, __ATOMIC_SEQ_CST);
    struct llist_head *list = this_cpu_ptr(&irq_work_list);
    if (llist_empty(list))
        return;
    BUG_ON(!irqs_disabled());

    // Newest first: items run in the reverse of their queuing order.
    struct llist_node *llnode = llist_del_all(list);
    while (llnode) {
        struct irq_work *work = llist_entry(llnode, struct irq_work, llnode);
        llnode = llist_next(llnode);
        // Pending goes, busy stays: a claim from here on queues the item
        // again, and irq_work_sync goes on waiting.
        unsigned long flags = __atomic_and_fetch(&work->flags, ~IRQ_WORK_PENDING, __ATOMIC_SEQ_CST);
        work->func(work);
        // Fails when the callback (or anyone) claimed the item again: it
        // stays busy and queued.
        cmpxchg_flags(&work->flags, flags, flags & ~IRQ_WORK_BUSY);
    }
}

int irq_work_cpu_notify(struct notifier_block *, unsigned long action, void *hcpu)
{
    unsigned int cpu = (unsigned int)(unsigned long)hcpu;
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING) {
        // The dying CPU runs its own leftovers: nobody else may.
        WARN_ON_ONCE(cpu != (unsigned int)raw_smp_processor_id());
        __irq_work_run();
    }
    return NOTIFY_OK;
}

struct notifier_block irq_work_cpu_notifier = {
    .notifier_call = irq_work_cpu_notify,
    .next = nullptr,
    .priority = 0,
};

} // namespace

extern "C" {

bool irq_work_queue(struct irq_work *work)
{
    if (!irq_work_claim(work))
        return false;

    preempt_disable();
    llist_add(&work->llnode, this_cpu_ptr(&irq_work_list));
    if (!(work->flags & IRQ_WORK_LAZY) || tick_is_stopped()) {
        int zero = 0;
        if (__atomic_compare_exchange_n(this_cpu_ptr(&irq_work_raised), &zero, 1, false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
            arch_irq_work_raise();
    }
    preempt_enable();
    return true;
}

bool irq_work_needs_cpu(void)
{
    struct llist_head *list = this_cpu_ptr(&irq_work_list);
    if (llist_empty(list))
        return false;
    WARN_ON_ONCE(!cpu_online((unsigned int)raw_smp_processor_id()));
    return true;
}

void irq_work_run(void)
{
    BUG_ON(!in_irq());
    __irq_work_run();
}

void irq_work_sync(struct irq_work *work)
{
    WARN_ON_ONCE(irqs_disabled());
    while (READ_ONCE(work->flags) & IRQ_WORK_BUSY)
        arch_cpu_relax();
}

int irq_work_init_cpu_notifier(void)
{
    register_cpu_notifier(&irq_work_cpu_notifier);
    return 0;
}

} // extern "C"

device_initcall(irq_work_init_cpu_notifier);
