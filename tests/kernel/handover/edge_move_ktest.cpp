// An edge-triggered line moved off a CPU that goes down, raised while
// fixup_irqs has it in hand (the test hook runs inside the move, where a
// line that has to be masked still is).  The source is the second serial
// port's transmitter-empty interrupt on IRQ 3: enabling it raises the line
// at once, and the line stays up until the interrupt identification
// register is read.  An edge the I/O APIC dropped while the pin was masked
// is therefore never followed by another one: the handler would never run
// again.  The interrupt must be delivered once, on a CPU that stays.
//
// A copy of the interrupt held back while the line is masked (the
// pipeline's lock) on the CPU that goes moves with the line: it is replayed
// once on a CPU that stays when the line is unmasked, neither lost with
// the dead CPU's held map nor replayed twice.
//
// handover_edge needs CPU 2 online and at least three CPUs; booted both
// with the flat logical destinations (the vector stays, only the
// destination changes) and with "apic=bigsmp" (the vector moves too).
#include <tovix/cpu.h>
#include <tovix/cpumask.h>
#include <tovix/delay.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/smp.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/io.h>

#include "../../../kernel/irq/internals.h"

namespace {

constexpr unsigned int VICTIM = 2;
constexpr unsigned int COM2_IRQ = 3;
constexpr u16 COM2 = 0x2f8;
constexpr u16 UART_IER = COM2 + 1;
constexpr u16 UART_IIR = COM2 + 2;
constexpr u16 UART_LCR = COM2 + 3;
constexpr u16 UART_MCR = COM2 + 4;
constexpr u8 UART_IER_THRI = 0x02;
constexpr u8 UART_IIR_NO_INT = 0x01;
constexpr u8 UART_MCR_OUT2 = 0x08;

int handled, unhandled, handled_cpu;

// Served: the identification read drops the line, and the interrupt is
// switched off until the next raise.
irqreturn_t com2_handler(int, void *)
{
    if (inb(UART_IIR) & UART_IIR_NO_INT) {
        __atomic_add_fetch(&unhandled, 1, __ATOMIC_SEQ_CST);
        return IRQ_NONE;
    }
    outb(0, UART_IER);
    WRITE_ONCE(handled_cpu, raw_smp_processor_id());
    __atomic_add_fetch(&handled, 1, __ATOMIC_SEQ_CST);
    return IRQ_HANDLED;
}

int nr_handled() { return __atomic_load_n(&handled, __ATOMIC_SEQ_CST); }

// The transmitter is idle, so enabling its interrupt raises the line now.
void com2_raise() { outb(UART_IER_THRI, UART_IER); }

template <typename Cond> bool wait_for(Cond cond)
{
    unsigned long end = jiffies + 20 * HZ;
    while (!cond()) {
        if (time_after(jiffies, end))
            return false;
        msleep(1);
    }
    return true;
}

int raised_in_move;
void raise_inside_move(unsigned int irq)
{
    if (irq != COM2_IRQ)
        return;
    com2_raise();
    raised_in_move++;
}

void edge_raised_during_the_move_is_delivered_once(ktest *t)
{
    if (!cpu_online(VICTIM) || num_online_cpus() < 3) {
        ktest_fail(t, __FILE__, __LINE__, "needs CPU %u online and at least 3 CPUs (boot with -smp 4)", VICTIM);
        return;
    }
    outb(0x03, UART_LCR); // 8 bits, divisor latch closed
    outb(0, UART_IER);
    outb(UART_MCR_OUT2, UART_MCR);
    inb(UART_IIR);
    KT_EXPECT_EQ(t, request_irq(COM2_IRQ, com2_handler, 0, "handover-edge", &handled), 0);
    if (t->failures)
        return;
    KT_EXPECT(t, !irqd_is_level_type(irq_get_irq_data(COM2_IRQ)));

    for (int cycle = 0; cycle < 3 && !t->failures; cycle++) {
        // Bound to the CPU that goes, and working there: the change is
        // carried out by the line's next interrupt, the one after it
        // arrives there.
        KT_EXPECT_EQ(t, irq_set_affinity(COM2_IRQ, cpumask_of(VICTIM)), 0);
        int before = nr_handled();
        for (int i = 0; i < 2; i++) {
            com2_raise();
            KT_EXPECT(t, wait_for([&] { return nr_handled() == before + 1; }));
            before = nr_handled();
        }
        KT_EXPECT_EQ(t, READ_ONCE(handled_cpu), (int)VICTIM);

        // Raised while fixup_irqs moves it: delivered once, elsewhere.
        before = nr_handled();
        int spurious = __atomic_load_n(&unhandled, __ATOMIC_SEQ_CST);
        raised_in_move = 0;
        fixup_irqs_masked_hook = raise_inside_move;
        KT_EXPECT_EQ(t, cpu_down(VICTIM), 0);
        fixup_irqs_masked_hook = nullptr;
        KT_EXPECT_EQ(t, raised_in_move, 1);
        KT_EXPECT(t, wait_for([&] { return nr_handled() > before; }));
        msleep(20);
        KT_EXPECT_EQ(t, nr_handled(), before + 1);
        KT_EXPECT_EQ(t, __atomic_load_n(&unhandled, __ATOMIC_SEQ_CST), spurious);
        KT_EXPECT(t, READ_ONCE(handled_cpu) != (int)VICTIM);

        // And the line still works afterwards.
        before = nr_handled();
        com2_raise();
        KT_EXPECT(t, wait_for([&] { return nr_handled() == before + 1; }));
        KT_EXPECT_EQ(t, cpu_up(VICTIM), 0);
    }
    // A line left up by a failed case is dropped before the IRQ goes.
    outb(0, UART_IER);
    inb(UART_IIR);
    free_irq(COM2_IRQ, &handled);
}

unsigned long arrivals(unsigned int cpu, unsigned int irq)
{
    return READ_ONCE(per_cpu(oflux_percpu, cpu).root.irqall[irq]);
}

bool held_on(unsigned int cpu, unsigned int irq)
{
    return (__atomic_load_n(&per_cpu(oflux_percpu, cpu).root.irqheld_map[irq / 32], __ATOMIC_SEQ_CST) >>
            (irq % 32)) & 1;
}

struct held_copy {
    bool logged; // the interrupt reached the pipeline here
    bool held;   // ... and masking the line moved it to the held map
    int ran;     // handlers run before the line was unmasked
};

// On the CPU that goes: the interrupt arrives with the root stage stalled,
// then the line is masked, which holds the logged copy back.
long hold_on_victim(void *arg)
{
    auto *h = static_cast<held_copy *>(arg);
    struct irq_desc *desc = irq_to_desc(COM2_IRQ);
    unsigned int me = raw_smp_processor_id();
    int before = nr_handled();
    unsigned long seen = arrivals(me, COM2_IRQ);
    local_irq_disable();
    com2_raise();
    for (int i = 0; i < 20000 && arrivals(me, COM2_IRQ) == seen; i++)
        udelay(100); // hard interrupts stay on: only the root stage is stalled
    h->logged = arrivals(me, COM2_IRQ) != seen;
    raw_spin_lock(&desc->lock);
    mask_irq(desc);
    raw_spin_unlock(&desc->lock);
    h->held = held_on(me, COM2_IRQ);
    local_irq_enable();
    h->ran = nr_handled() - before;
    return 0;
}

void held_interrupt_moves_with_its_line(ktest *t)
{
    if (!cpu_online(VICTIM) || num_online_cpus() < 3) {
        ktest_fail(t, __FILE__, __LINE__, "needs CPU %u online and at least 3 CPUs (boot with -smp 4)", VICTIM);
        return;
    }
    outb(0, UART_IER);
    inb(UART_IIR);
    KT_EXPECT_EQ(t, request_irq(COM2_IRQ, com2_handler, 0, "handover-edge", &handled), 0);
    if (t->failures)
        return;
    struct irq_desc *desc = irq_to_desc(COM2_IRQ);

    for (int cycle = 0; cycle < 3 && !t->failures; cycle++) {
        KT_EXPECT_EQ(t, irq_set_affinity(COM2_IRQ, cpumask_of(VICTIM)), 0);
        int before = nr_handled();
        for (int i = 0; i < 2; i++) {
            com2_raise();
            KT_EXPECT(t, wait_for([&] { return nr_handled() == before + 1; }));
            before = nr_handled();
        }
        KT_EXPECT_EQ(t, READ_ONCE(handled_cpu), (int)VICTIM);

        held_copy h = {.logged = false, .held = false, .ran = -1};
        work_on_cpu((int)VICTIM, hold_on_victim, &h);
        KT_EXPECT(t, h.logged);
        KT_EXPECT(t, h.held);
        KT_EXPECT_EQ(t, h.ran, 0);

        int spurious = __atomic_load_n(&unhandled, __ATOMIC_SEQ_CST);
        KT_EXPECT_EQ(t, cpu_down(VICTIM), 0);
        // Held on exactly one CPU that stays, not run yet.
        unsigned int cpu, holders = 0;
        for_each_online_cpu(cpu)
            holders += held_on(cpu, COM2_IRQ);
        KT_EXPECT_EQ(t, holders, 1u);
        KT_EXPECT(t, !held_on(VICTIM, COM2_IRQ));
        KT_EXPECT_EQ(t, nr_handled(), before);

        unsigned long flags;
        raw_spin_lock_irqsave(&desc->lock, flags);
        unmask_irq(desc);
        raw_spin_unlock_irqrestore(&desc->lock, flags);
        KT_EXPECT(t, wait_for([&] { return nr_handled() > before; }));
        msleep(20);
        KT_EXPECT_EQ(t, nr_handled(), before + 1);
        KT_EXPECT_EQ(t, __atomic_load_n(&unhandled, __ATOMIC_SEQ_CST), spurious);
        KT_EXPECT(t, READ_ONCE(handled_cpu) != (int)VICTIM);

        before = nr_handled();
        com2_raise();
        KT_EXPECT(t, wait_for([&] { return nr_handled() == before + 1; }));
        KT_EXPECT_EQ(t, cpu_up(VICTIM), 0);
    }
    outb(0, UART_IER);
    inb(UART_IIR);
    free_irq(COM2_IRQ, &handled);
}

} // namespace

KTEST_SUITE(handover_edge, KTEST_CASE(edge_raised_during_the_move_is_delivered_once),
            KTEST_CASE(held_interrupt_moves_with_its_line));
