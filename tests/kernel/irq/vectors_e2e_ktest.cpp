// The whole interrupt path on the machine: a vector stub, the pipeline's
// entry through the vector table, the root domain's replay on its
// synthetic frame, do_IRQ, the flow handler on the hard-interrupt stack,
// the handler, and the common interrupt return with its kernel preemption.
//
// These cases need the entry code's stubs in the IDT; without them they
// say so and check nothing.
#include <tovix/clockchips.h>
#include <tovix/ktest.h>
#include <tovix/hardirq.h>
#include <tovix/interrupt.h>
#include <tovix/oflux.h>
#include <tovix/preempt.h>
#include <tovix/printk.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>

#include "../oflux/preempt_hook.h"

namespace {

bool entry_stubs_installed(ktest *t)
{
    const gate_desc &g = idt_table[ISA_IRQ_VECTOR(0)];
    unsigned long handler = (g.b & 0xffff0000) | (g.a & 0xffff);
    if (handler == (unsigned long)interrupt[ISA_IRQ_VECTOR(0) - FIRST_EXTERNAL_VECTOR])
        return true;
    printk(KERN_INFO "ktest: %s.%s: skipped: the entry code's interrupt stubs are not in the IDT\n", t->suite,
           t->name);
    return false;
}

class e2e_env {
public:
    e2e_env()
    {
        hard_flags_ = hard_local_irq_save();
        pic_mask_[0] = inb(0x21);
        pic_mask_[1] = inb(0xa1);
        outb(0xff, 0x21);
        outb(0xff, 0xa1);
        root_stalled_ = oflux_test_root();
    }
    ~e2e_env()
    {
        hard_local_irq_disable();
        __oflux_restore_root_nosync(root_stalled_ ? 0 : X86_EFLAGS_IF_BIT);
        outb(pic_mask_[1], 0xa1);
        outb(pic_mask_[0], 0x21);
        hard_local_irq_restore(hard_flags_);
    }

private:
    unsigned long hard_flags_, root_stalled_;
    u8 pic_mask_[2];
};

// ---- Preemption on the way out of a replayed interrupt.

int saved_count, npreempted, ncalled;

void want_preemption(struct pt_regs *)
{
    ncalled++;
    saved_count = preempt_count_raw();
    this_cpu_write(__preempt_count, 0); // preemptible, reschedule pending
}

void note_preemption()
{
    npreempted++;
    this_cpu_write(__preempt_count, saved_count);
}

void replayed_irq_preempts_on_return(ktest *t)
{
    if (!entry_stubs_installed(t))
        return;
    e2e_env env;
    constexpr unsigned int irq = OFLUX_FIRST_APIC_IRQ + 5;
    struct oflux_irqdesc saved = oflux_root.irqs[irq];
    oflux_free_irq(&oflux_root, irq);
    oflux_request_irq(&oflux_root, irq, __oflux_do_IRQ, (void *)want_preemption, nullptr);
    oflux_ktest_preempt_action = note_preemption;
    ncalled = npreempted = 0;
    int count = preempt_count_raw();

    local_irq_enable();
    oflux_raise_irq(irq);
    KT_EXPECT_EQ(t, ncalled, 1);
    KT_EXPECT_EQ(t, npreempted, 1);
    KT_EXPECT_EQ(t, preempt_count_raw(), count);
    KT_EXPECT(t, !irqs_disabled());

    oflux_ktest_preempt_action = nullptr;
    oflux_free_irq(&oflux_root, irq);
    oflux_root.irqs[irq] = saved;
}

// ---- The timer of the PC, from the 8259 to the tick.  The tick owns IRQ
// 0: the case watches its ticks by standing in front of the tick
// device's event handler, which it hands each tick on to.

volatile int ticks;
bool in_hardirq, root_stalled, on_irq_stack, saw_tick_regs;
unsigned long seen_orig_ax;
void (*tick_handler)(struct clock_event_device *dev);

void watching_tick_handler(struct clock_event_device *dev)
{
    unsigned long sp;
    __asm__ __volatile__("movl %%esp, %0" : "=r"(sp));
    in_hardirq = in_irq();
    root_stalled = oflux_test_root();
    on_irq_stack = (sp & ~(unsigned long)(IRQ_STACK_SIZE - 1)) == (unsigned long)this_cpu_read(hardirq_stack);
    saw_tick_regs = get_irq_regs() == &__oflux_this_cpu_data()->tick_regs;
    seen_orig_ax = get_irq_regs()->orig_ax;
    ticks = ticks + 1;
    tick_handler(dev);
}

void pit_tick_reaches_its_handler(ktest *t)
{
    if (!entry_stubs_installed(t))
        return;
    struct clock_event_device *dev = global_clock_event;
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    e2e_env env;
    outb(inb(0x21) & ~1, 0x21); // the timer's line only
    unsigned long flags = arch_local_irq_save();
    tick_handler = dev->event_handler;
    dev->event_handler = watching_tick_handler;
    ticks = 0;
    arch_local_irq_restore(flags);

    local_irq_enable();
    for (unsigned long spin = 0; ticks < 2 && spin < 400000000ul; spin++)
        __asm__ __volatile__("pause" ::: "memory");
    KT_EXPECT(t, ticks >= 2);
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
    flags = arch_local_irq_save();
    dev->event_handler = tick_handler;
    arch_local_irq_restore(flags);
}

} // namespace

KTEST_SUITE(vectors_e2e,
            KTEST_CASE(replayed_irq_preempts_on_return),
            KTEST_CASE(pit_tick_reaches_its_handler));
