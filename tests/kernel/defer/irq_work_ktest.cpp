// IRQ work: the claim protocol, the run order and the two ways the list
// is run (the tick, the IRQ-work interrupt's handler).  No local APIC is
// in use, so nothing is sent and every item waits for a tick.
#include <tovix/hardirq.h>
#include <tovix/irq_work.h>
#include <tovix/irqflags.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/x86/apic.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/string.h>
#include <tovix/x86/hardirq.h>
#include <tovix/x86/ptrace.h>
#include <tovix/x86/segment.h>
#include "../../../kernel/printk/logbuf.h"

DECLARE_PER_CPU(int, irq_work_raised);

namespace {

struct counted {
    struct irq_work work;
    int runs;
    // Requeues itself until it has run this often.
    int requeue_until;
    bool requeue_ok[4];
    unsigned long at[4];
    char name;
};

char order[8];
int norder;

void count_fn(struct irq_work *w)
{
    counted *c = container_of(w, counted, work);
    if (c->runs < 4)
        c->at[c->runs] = jiffies;
    c->runs++;
    if (norder < (int)sizeof(order) - 1)
        order[norder++] = c->name;
    if (c->runs < c->requeue_until && c->runs <= 4)
        c->requeue_ok[c->runs - 1] = irq_work_queue(w);
}

void init_counted(counted *c, char name)
{
    memset(c, 0, sizeof(*c));
    init_irq_work(&c->work, count_fn);
    c->name = name;
}

// Spins with interrupts on until `done` or `ticks` ticks have passed.
template <typename F> bool wait_ticks(unsigned long ticks, F done)
{
    unsigned long end = READ_ONCE(jiffies) + ticks;
    while (!done()) {
        if (time_after(READ_ONCE(jiffies), end))
            return done();
        arch_cpu_relax();
    }
    return true;
}

void queued_twice_runs_once(ktest *t)
{
    counted c;
    init_counted(&c, 'a');
    unsigned long flags;
    local_irq_save(flags);
    bool first = irq_work_queue(&c.work);
    bool second = irq_work_queue(&c.work);
    unsigned long queued_flags = c.work.flags;
    bool needs = irq_work_needs_cpu();
    local_irq_restore(flags);

    KT_EXPECT(t, first);
    KT_EXPECT(t, !second);
    KT_EXPECT_EQ(t, queued_flags, IRQ_WORK_PENDING | IRQ_WORK_BUSY);
    KT_EXPECT(t, needs);
    KT_EXPECT(t, wait_ticks(3, [&] { return READ_ONCE(c.runs) > 0; }));
    // Another tick passes: still one run.
    unsigned long j = jiffies;
    wait_ticks(2, [&] { return time_after(READ_ONCE(jiffies), j + 1); });
    KT_EXPECT_EQ(t, c.runs, 1);
    KT_EXPECT_EQ(t, c.work.flags, 0);
    local_irq_save(flags);
    KT_EXPECT(t, !irq_work_needs_cpu());
    local_irq_restore(flags);
}

// The callback's own claim succeeds and the item runs again, at a later
// pass (the list was taken whole before the first run).
void requeued_from_its_callback_runs_again(ktest *t)
{
    counted c;
    init_counted(&c, 'r');
    c.requeue_until = 3;
    KT_EXPECT(t, irq_work_queue(&c.work));
    KT_EXPECT(t, wait_ticks(8, [&] { return READ_ONCE(c.runs) >= 3; }));
    irq_work_sync(&c.work);
    KT_EXPECT_EQ(t, c.runs, 3);
    KT_EXPECT(t, c.requeue_ok[0]);
    KT_EXPECT(t, c.requeue_ok[1]);
    // Without a local APIC the later pass is the next tick's; with one,
    // the requeue's self-IPI may run it within the same tick.
    if (apic == &apic_noop) {
        KT_EXPECT(t, time_after(c.at[1], c.at[0]));
        KT_EXPECT(t, time_after(c.at[2], c.at[1]));
    } else {
        KT_EXPECT(t, !time_before(c.at[1], c.at[0]));
        KT_EXPECT(t, !time_before(c.at[2], c.at[1]));
    }
    KT_EXPECT_EQ(t, c.work.flags, 0);
}

void later_items_run_first(ktest *t)
{
    counted a, b, c;
    init_counted(&a, 'A');
    init_counted(&b, 'B');
    init_counted(&c, 'C');
    norder = 0;
    memset(order, 0, sizeof(order));
    unsigned long flags;
    local_irq_save(flags);
    irq_work_queue(&a.work);
    irq_work_queue(&b.work);
    irq_work_queue(&c.work);
    local_irq_restore(flags);
    KT_EXPECT(t, wait_ticks(3, [&] { return READ_ONCE(norder) >= 3; }));
    KT_EXPECT_STREQ(t, order, "CBA");
}

// irq_work_sync waits for an item that is only queued, not yet running.
void sync_waits_for_a_queued_item(ktest *t)
{
    counted c;
    init_counted(&c, 's');
    KT_EXPECT(t, irq_work_queue(&c.work));
    irq_work_sync(&c.work);
    KT_EXPECT_EQ(t, c.runs, 1);
    KT_EXPECT_EQ(t, c.work.flags, 0);
}

// An ordinary item asks for the interrupt once until the list runs; a lazy
// one on a ticking CPU never does.  The handler of the interrupt runs the
// list and counts itself.
void raise_and_interrupt_handler(ktest *t)
{
    counted a, b, lazy;
    init_counted(&a, 'a');
    init_counted(&b, 'b');
    init_counted(&lazy, 'l');
    lazy.work.flags = IRQ_WORK_LAZY;
    struct pt_regs regs = {};
    regs.cs = __KERNEL_CS;
    irq_cpustat_t *s = this_cpu_ptr(&irq_stat);

    unsigned long flags;
    local_irq_save(flags);
    int *raised = this_cpu_ptr(&irq_work_raised);
    irq_work_queue(&lazy.work);
    int after_lazy = *raised;
    irq_work_queue(&a.work);
    int after_a = *raised;
    irq_work_queue(&b.work);
    unsigned int before = s->apic_irq_work_irqs;
    smp_irq_work_interrupt(&regs);
    unsigned int counted_irqs = s->apic_irq_work_irqs - before;
    int after_run = *raised;
    bool needs = irq_work_needs_cpu();
    local_irq_restore(flags);

    KT_EXPECT_EQ(t, after_lazy, 0);
    KT_EXPECT_EQ(t, after_a, 1);
    KT_EXPECT_EQ(t, after_run, 0);
    KT_EXPECT_EQ(t, counted_irqs, 1);
    KT_EXPECT_EQ(t, a.runs, 1);
    KT_EXPECT_EQ(t, b.runs, 1);
    KT_EXPECT_EQ(t, lazy.runs, 1);
    KT_EXPECT(t, !needs);
    KT_EXPECT_EQ(t, lazy.work.flags, IRQ_WORK_LAZY);
}

// printk_deferred logs at once and prints from the next tick, without any
// other printer.
void deferred_printk_prints_within_a_tick(ktest *t)
{
    ktest_capture_begin();
    unsigned long flags;
    local_irq_save(flags);
    printk_deferred(KERN_INFO "ktest-irqwork deferred %d\n", 5);
    u64 logged = log_next_seq;
    bool printed_at_once = console_seq >= logged;
    local_irq_restore(flags);
    // Only the tick's irq work prints it here: nobody else prints.
    bool printed = wait_ticks(2, [&] { return READ_ONCE(console_seq) >= logged; });
    const char *out = ktest_capture_end();
    KT_EXPECT(t, !printed_at_once);
    KT_EXPECT(t, printed);
    KT_EXPECT(t, strstr(out, "ktest-irqwork deferred 5\n") != nullptr);
}

} // namespace

KTEST_SUITE(irq_work, KTEST_CASE(queued_twice_runs_once), KTEST_CASE(requeued_from_its_callback_runs_again),
            KTEST_CASE(later_items_run_first), KTEST_CASE(sync_waits_for_a_queued_item),
            KTEST_CASE(raise_and_interrupt_handler), KTEST_CASE(deferred_printk_prints_within_a_tick));
