// The whole interrupt path on the machine: a vector stub, the pipeline's
// entry through the vector table, the root domain's log and its replay on
// the synthetic frame, do_IRQ, the flow handler on the hard-interrupt
// stack, the handler, and the common interrupt return with its kernel
// preemption.  The interrupts are real ones, from the PIT on IRQ 0 and the
// CMOS clock on IRQ 8 behind the slave 8259, plus software ints to
// vectors that name no IRQ.
#include <tovix/ktest.h>
#include <tovix/atomic.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/ratelimit.h>
#include <tovix/string.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>

#include "../../../kernel/sched/sched.h"
#include "irq_ktest_util.h"
#include "pc_clocks.h"

// printk's own rate limit (kernel/printk/printk.cpp).
extern struct ratelimit_state printk_ratelimit_state;

using namespace pctest;

namespace {

// Hardware interrupts off at the start of each case; the processor's flag
// and the root stage come back as they were.
class e2e_env {
public:
    e2e_env()
    {
        hard_flags_ = hard_local_irq_save();
        root_stalled_ = oflux_test_root();
    }
    ~e2e_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long hard_flags_, root_stalled_;
};

struct oflux_percpu_domain_data *root_stage() { return __oflux_this_cpu_root_context(); }

// ---- Preemption on the way out of a replayed interrupt.

int ncalled;

// Asks for a reschedule of the interrupted task, as a wake-up would.
void want_preemption(struct pt_regs *)
{
    ncalled++;
    set_tsk_need_resched(current);
    this_cpu_write(__preempt_count, (int)((unsigned int)preempt_count_raw() & ~PREEMPT_NEED_RESCHED));
}

void replayed_irq_preempts_on_return(ktest *t)
{
    e2e_env env;
    constexpr unsigned int irq = OFLUX_FIRST_APIC_IRQ + 5;
    struct oflux_irqdesc saved = oflux_root.irqs[irq];
    oflux_free_irq(&oflux_root, irq);
    oflux_request_irq(&oflux_root, irq, __oflux_do_IRQ, (void *)want_preemption, nullptr);
    ncalled = 0;
    int count = preempt_count_raw();
    unsigned long nivcsw = current->nivcsw, switches = this_rq()->nr_switches;

    local_irq_enable();
    oflux_raise_irq(irq);
    KT_EXPECT_EQ(t, ncalled, 1);
    // The schedule loop ran on the way out: the request is served, and
    // with nothing else runnable the task went on without a switch.  With
    // other CPUs, balancing may have handed this one a task meanwhile:
    // then each preemption is one switch away and one back.
    KT_EXPECT(t, !test_tsk_need_resched(current));
    KT_EXPECT_EQ(t, preempt_count_raw(), count);
    if (num_online_cpus() == 1) {
        KT_EXPECT_EQ(t, current->nivcsw, nivcsw);
        KT_EXPECT_EQ(t, this_rq()->nr_switches, switches);
    } else {
        KT_EXPECT_EQ(t, this_rq()->nr_switches - switches, 2 * (current->nivcsw - nivcsw));
    }
    KT_EXPECT(t, !irqs_disabled());

    oflux_free_irq(&oflux_root, irq);
    oflux_root.irqs[irq] = saved;
}

// ---- The timer of the PC, from the 8259 to a handler.

volatile int ticks;
bool in_hardirq, root_stalled, on_irq_stack, saw_tick_regs;
unsigned long seen_orig_ax;

irqreturn_t pit_handler(int, void *)
{
    unsigned long sp;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    in_hardirq = in_irq();
    root_stalled = oflux_test_root();
    on_irq_stack = (sp & ~(unsigned long)(IRQ_STACK_SIZE - 1)) == (unsigned long)this_cpu_read(hardirq_stack);
    saw_tick_regs = get_irq_regs() == &__oflux_this_cpu_data()->tick_regs;
    seen_orig_ax = get_irq_regs()->orig_ax;
    ticks = ticks + 1;
    return IRQ_HANDLED;
}

void pit_tick_reaches_its_handler(ktest *t)
{
    borrowed_tick tick;
    e2e_env env;
    static int dev;
    KT_EXPECT_EQ(t, request_irq(0, pit_handler, 0, "ktest-pit", &dev), 0);
    ticks = 0;
    pit_periodic(100);
    local_irq_enable();
    KT_EXPECT(t, spin_until([] { return ticks >= 2; }));
    KT_EXPECT(t, in_hardirq);
    KT_EXPECT(t, root_stalled);
    KT_EXPECT(t, on_irq_stack);
    KT_EXPECT(t, saw_tick_regs);
    KT_EXPECT_EQ(t, seen_orig_ax, ~(unsigned long)ISA_IRQ_VECTOR(0));

    // The idle halt ends at the next tick.
    if (ticks >= 2) {
        int before = ticks;
        __oflux_halt_root();
        while (ticks == before)
            __oflux_halt_root();
        KT_EXPECT(t, !irqs_disabled());
    }
    hard_local_irq_disable();
    free_irq(0, &dev);
}

// Ticks that come while the root stage is stalled are logged, not handled;
// the log holds one bit per IRQ, so however many came, unstalling replays
// IRQ 0 once.  A tick that comes after the unstall is handled at once and
// counted in the log as well: the calls are the one replay plus those.
void stalled_ticks_replay_once(ktest *t)
{
    borrowed_tick tick;
    e2e_env env;
    static int dev;
    KT_EXPECT_EQ(t, request_irq(0, pit_handler, 0, "ktest-pit", &dev), 0);
    ticks = 0;
    const unsigned long *logged = &root_stage()->irqall[0];

    local_irq_enable();
    local_irq_disable(); // the root stage only: hardware interrupts stay on
    KT_EXPECT(t, !hard_irqs_disabled());
    pit_periodic(1000);
    unsigned long start = *logged;
    KT_EXPECT(t, spin_until([&] { return *logged - start >= 50; })); // 50 ms
    hard_local_irq_disable();
    KT_EXPECT_EQ(t, ticks, 0);
    KT_EXPECT(t, oflux_log_pending(root_stage()));

    unsigned long before = *logged;
    local_irq_enable();
    hard_local_irq_disable();
    unsigned long after = *logged;
    KT_EXPECT_EQ(t, (unsigned long)ticks, 1 + (after - before));
    KT_EXPECT_EQ(t, seen_orig_ax, ~(unsigned long)ISA_IRQ_VECTOR(0));
    KT_EXPECT(t, !oflux_log_pending(root_stage()));

    free_irq(0, &dev);
}

// ---- The CMOS clock on IRQ 8: through the slave 8259 and the cascade.

volatile int rtc_calls;
int rtc_irq;
unsigned long rtc_orig_ax;

irqreturn_t rtc_handler(int irq, void *)
{
    rtc_ack();
    rtc_irq = irq;
    rtc_orig_ax = get_irq_regs()->orig_ax;
    rtc_calls = rtc_calls + 1;
    return IRQ_HANDLED;
}

// Each interrupt needs the EOI of both chips and the line unmasked again
// after its handler: one missing and the next never comes.
void rtc_interrupt_crosses_the_cascade(ktest *t)
{
    e2e_env env;
    static int dev;
    KT_EXPECT(t, !(cached_irq_mask & (1u << PIC_CASCADE_IR)));
    KT_EXPECT_EQ(t, request_irq(8, rtc_handler, 0, "ktest-rtc", &dev), 0);
    KT_EXPECT(t, !(cached_irq_mask & (1u << 8)));
    rtc_calls = 0;
    rtc_irq = -1;
    local_irq_enable();
    {
        rtc_periodic rtc(RTC_RATE_256HZ);
        KT_EXPECT(t, spin_until([] { return rtc_calls >= 4; }));
    }
    // The clock stopped with the line on: an edge latched on the way was
    // handled before the line goes.
    hard_local_irq_disable();
    KT_EXPECT_EQ(t, rtc_irq, 8);
    KT_EXPECT_EQ(t, rtc_orig_ax, ~(unsigned long)ISA_IRQ_VECTOR(8));
    KT_EXPECT_EQ(t, ISA_IRQ_VECTOR(8), 0x38);
    free_irq(8, &dev);
    KT_EXPECT(t, cached_irq_mask & (1u << 8));
}

// ---- A vector that names no IRQ.

// The tick does not run yet, so printk's rate limit never opens a new
// window: a case that checks a rate-limited report gets a window of its
// own, whatever earlier suites printed.
class ratelimit_window {
public:
    ratelimit_window() : saved_(printk_ratelimit_state)
    {
        printk_ratelimit_state.begin = 0;
        printk_ratelimit_state.printed = 0;
        printk_ratelimit_state.missed = 0;
    }
    ~ratelimit_window() { printk_ratelimit_state = saved_; }

private:
    struct ratelimit_state saved_;
};

unsigned long gate_target(unsigned int vector)
{
    const gate_desc &g = idt_table[vector];
    return (g.b & 0xffff0000) | (g.a & 0xffff);
}

// Through the stub and the pipeline's entry, the vector is reported and
// counted, nothing is dispatched, and the interrupted code goes on with
// its interrupt state unchanged.
void unassigned_vector_is_reported(ktest *t)
{
    e2e_env env;
    constexpr unsigned int vector = 0x41;
    int *entry = &(*this_cpu_ptr(&vector_irq))[vector];
    KT_EXPECT_EQ(t, *entry, VECTOR_UNDEFINED);
    KT_EXPECT_EQ(t, gate_target(vector), (unsigned long)interrupt[vector - FIRST_EXTERNAL_VECTOR]);
    // The tick (IRQ 0) goes on meanwhile: every other IRQ must stay still.
    unsigned long root_irqs = 0;
    for (unsigned int irq = 1; irq < OFLUX_NR_XIRQS; irq++)
        root_irqs += root_stage()->irqall[irq];

    ratelimit_window window;
    local_irq_enable();
    int errs = atomic_read(&irq_err_count);
    ktest_capture_begin();
    __asm__ __volatile__("int $0x41" ::: "memory");
    const char *out = ktest_capture_end();
    KT_EXPECT(t, !hard_irqs_disabled());
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs + 1);
    KT_EXPECT(t, strstr(out, "do_IRQ: 0.65 No irq handler for vector (irq -1)") != nullptr);
    KT_EXPECT_EQ(t, *entry, VECTOR_UNDEFINED);

    hard_local_irq_disable();
    unsigned long root_irqs_after = 0;
    for (unsigned int irq = 1; irq < OFLUX_NR_XIRQS; irq++)
        root_irqs_after += root_stage()->irqall[irq];
    KT_EXPECT_EQ(t, root_irqs_after, root_irqs);
}

// ---- A spurious interrupt from the slave 8259.

// The in-service register of the chip at command port cmd.
u8 in_service(u16 cmd)
{
    outb(0x0b, cmd);
    u8 isr = inb(cmd);
    outb(0x0a, cmd);
    return isr;
}

// The clock's request latches at the slave and passes to the master's
// cascade input; masking IRQ 8 before the processor takes it leaves the
// master asking, and the slave, with nothing left to give, answers with
// IRQ 15 without putting it in service.  The acknowledge must tell that
// from a real IRQ 15: counted every time, reported once, and both chips
// left with nothing in service, so that IRQ 8 still comes in afterwards.
void spurious_slave_irq_is_counted(ktest *t)
{
    e2e_env env;
    static int dev;
    struct irq_desc *desc15 = irq_to_desc(15);
    bool pending15 = istate_has(desc15, IRQS_PENDING);
    KT_EXPECT(t, cached_irq_mask & (1u << 15));
    KT_EXPECT_EQ(t, request_irq(8, rtc_handler, 0, "ktest-rtc", &dev), 0);
    rtc_calls = 0;
    int errs = atomic_read(&irq_err_count);
    irqtest::capture cap; // printing may turn hardware interrupts on: first
    local_irq_enable();
    hard_local_irq_disable(); // the root stage unstalled: IRQ 15 is replayed at once
    {
        rtc_periodic rtc(RTC_RATE_1024HZ);
        for (int round = 0; round < 2; round++) {
            legacy_pic->unmask(8);
            KT_EXPECT(t, spin_until([] { return legacy_pic->irq_pending(8) != 0; }));
            legacy_pic->mask(8);
            hard_local_irq_enable();
            KT_EXPECT(t, spin_until([&] { return atomic_read(&irq_err_count) != errs + round; }));
            hard_local_irq_disable();
            KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs + round + 1);
            KT_EXPECT_EQ(t, in_service(0x20), 0);
            KT_EXPECT_EQ(t, in_service(0xa0), 0);
        }
        KT_EXPECT_EQ(t, rtc_calls, 0);
        // The request still latched at the slave is a real one.
        legacy_pic->unmask(8);
        hard_local_irq_enable();
        KT_EXPECT(t, spin_until([] { return rtc_calls >= 2; }));
    }
    const char *out = cap.finish();
    const char *first = strstr(out, "spurious 8259A interrupt: IRQ15.");
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, first && !strstr(first + 1, "spurious 8259A interrupt: IRQ15."));
    KT_EXPECT_EQ(t, atomic_read(&irq_err_count), errs + 2);

    hard_local_irq_disable();
    free_irq(8, &dev);
    KT_EXPECT(t, cached_irq_mask & (1u << 15));
    // The root domain found no action for IRQ 15 and marked it pending.
    if (!pending15)
        istate_clr(desc15, IRQS_PENDING);
}

} // namespace

KTEST_SUITE(vectors_e2e,
            KTEST_CASE(replayed_irq_preempts_on_return),
            KTEST_CASE(pit_tick_reaches_its_handler),
            KTEST_CASE(stalled_ticks_replay_once),
            KTEST_CASE(rtc_interrupt_crosses_the_cascade),
            KTEST_CASE(unassigned_vector_is_reported),
            KTEST_CASE(spurious_slave_irq_is_counted));
