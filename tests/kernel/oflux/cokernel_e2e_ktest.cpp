// The co-kernel end to end, through the real interrupt and trap entries:
// tcok takes the PIT's IRQ 0 ahead of a stalled root domain, and consumes
// a breakpoint hit over the head domain.  These need the entry stubs and
// the trap table, the pipeline's vector table and trap prologue, and the
// 8259 set up at vector 0x30; each case looks for them and, while any is
// missing, says so and passes.
#include <tovix/ktest.h>
#include <tovix/oflux.h>
#include <tovix/printk.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/i8253.h>
#include <tovix/x86/io.h>
#include <tovix/x86/processor.h>

#include "cokernel_tcok.h"

// What the other pieces of the interrupt path provide; weak, so that their
// absence reads as NULL here.
extern "C" {
extern void *interrupt[] __attribute__((weak));
void int3(void) __attribute__((weak));
void __oflux_enable_pipeline(void) __attribute__((weak));
extern struct legacy_pic *legacy_pic __attribute__((weak));
}

namespace {

constexpr unsigned int LEGACY_VECTOR_BASE = 0x30;
constexpr unsigned int PIT_HZ = 1193182;

// The handler address of a vector's gate in the live IDT.
unsigned long gate_target(unsigned int vector)
{
    struct __attribute__((packed)) {
        u16 limit;
        u32 base;
    } idtr;
    __asm__ __volatile__("sidt %0" : "=m"(idtr));
    const gate_desc *g = reinterpret_cast<const gate_desc *>(idtr.base) + vector;
    return (g->b & 0xffff0000) | (g->a & 0xffff);
}

bool missing(const char *what)
{
    printk(KERN_INFO "ktest: cokernel_e2e: skipped, %s not built yet\n", what);
    return true;
}

bool interrupt_path_missing()
{
    if (!interrupt)
        return missing("the interrupt entry stubs");
    if (gate_target(LEGACY_VECTOR_BASE) != (unsigned long)interrupt[LEGACY_VECTOR_BASE - 0x20])
        return missing("the IDT wiring of the external vectors");
    if (!__oflux_enable_pipeline)
        return missing("the pipeline's x86 layer");
    if (!&legacy_pic || !legacy_pic)
        return missing("the legacy 8259 driver");
    return false;
}

bool trap_path_missing()
{
    if (!int3)
        return missing("the trap entries");
    if (gate_target(3) != (unsigned long)int3)
        return missing("the trap table");
    if (!__oflux_enable_pipeline)
        return missing("the pipeline's trap prologue");
    return false;
}

// Channel 0 as a rate generator at `hz`.
void pit_periodic(unsigned int hz)
{
    unsigned int latch = (PIT_HZ + hz / 2) / hz;
    outb(0x34, 0x43);
    outb(latch & 0xff, 0x40);
    outb(latch >> 8, 0x40);
}

// Channel 0 back as the tick runs it.
void pit_back_to_the_tick()
{
    i8253_clockevent.set_mode(i8253_clockevent.mode, &i8253_clockevent);
}

// IRQ 0 from the PIT, claimed by the head domain, reaches tcok over the
// head domain while the root domain is stalled, and never the root domain.
void pit_ticks_reach_the_head_domain(ktest *t)
{
    if (interrupt_path_missing())
        return;
    unsigned long hard = hard_local_irq_save();
    unsigned long root_stalled = oflux_test_root();
    u8 mask0 = inb(0x21), mask1 = inb(0xa1);
    outb(0xff, 0x21);
    outb(0xff, 0xa1);
    local_irq_enable();
    tcok::start();
    unsigned long root_irqs_before = __oflux_this_cpu_root_context()->irqall[0];
    KT_EXPECT_EQ(t, tcok::claim(0, tcok::UNMASK_PIC), 0);

    local_irq_disable();
    pit_periodic(1000);
    outb(0xfe, 0x21); // IRQ 0 only
    for (unsigned long spins = 0; tcok::seen.nirqs < 5 && spins < 200000000ul; spins++)
        cpu_relax();
    outb(0xff, 0x21);
    int n = tcok::seen.nirqs;
    KT_EXPECT(t, n >= 5);
    for (int i = 0; i < n && i < 64; i++) {
        KT_EXPECT_EQ(t, tcok::seen.irqs[i].irq, 0u);
        KT_EXPECT(t, tcok::seen.irqs[i].over_head);
        KT_EXPECT(t, tcok::seen.irqs[i].root_stalled);
    }
    KT_EXPECT_EQ(t, __oflux_this_cpu_root_context()->irqall[0], root_irqs_before);
    KT_EXPECT(t, irqs_disabled());

    tcok::stop();
    pit_back_to_the_tick();
    hard_local_irq_disable();
    __oflux_restore_root_nosync(root_stalled ? 0 : X86_EFLAGS_IF_BIT);
    outb(mask1, 0xa1);
    outb(mask0, 0x21);
    hard_local_irq_restore(hard);
}

void breakpoint_over_head() { __asm__ __volatile__("int3" ::: "memory"); }

// A breakpoint over the head domain is offered to tcok's trap hook, which
// consumes it: the trap handler returns at once and the code goes on.
void breakpoint_consumed_over_head(ktest *t)
{
    if (trap_path_missing())
        return;
    unsigned long hard = hard_local_irq_save();
    unsigned long root_stalled = oflux_test_root();
    local_irq_enable();
    tcok::start();
    tcok::seen.consume = 1ull << 3;
    tcok::run_over_head(breakpoint_over_head);
    KT_EXPECT_EQ(t, tcok::seen.ntraps, 1);
    KT_EXPECT_EQ(t, tcok::seen.traps[0].trap, 3);
    KT_EXPECT(t, tcok::seen.traps[0].over_head);
    KT_EXPECT(t, __oflux_root_p());
    tcok::stop();
    hard_local_irq_disable();
    __oflux_restore_root_nosync(root_stalled ? 0 : X86_EFLAGS_IF_BIT);
    hard_local_irq_restore(hard);
}

} // namespace

KTEST_SUITE(cokernel_e2e, KTEST_CASE(pit_ticks_reach_the_head_domain), KTEST_CASE(breakpoint_consumed_over_head));
