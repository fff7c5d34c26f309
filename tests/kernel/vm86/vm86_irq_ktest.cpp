// A legacy IRQ line owned through vm86: firing it runs the owner's
// handler, which signals the owner and leaves the line disabled until the
// owner collects it; a second firing before that is not handled and
// changes nothing; the line goes free when its owner task is released.
#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/irqflags.h>
#include <tovix/ktest.h>
#include <uapi/tovix/vm86.h>

#include "../signal/signal_fixture.h"

extern "C" long sys_vm86(unsigned long cmd, unsigned long arg);

using namespace signal_fixture;

namespace {

long owned_irq; // the line the case's task took, for the check after it

// As the interrupt entry runs the flow handler: root stalled, hardware
// interrupts off.
void fire(unsigned int irq)
{
    unsigned long root;
    local_irq_save(root);
    unsigned long hard = hard_local_irq_save();
    generic_handle_irq(irq);
    hard_local_irq_restore(hard);
    local_irq_restore(root);
}

void owned_line(ktest *t)
{
    catch_signal(SIGUSR2);
    sigset_t block = set_of({SIGUSR2});
    sigprocmask(SIG_BLOCK, &block, nullptr);

    owned_irq = -1;
    for (long line = 15; line >= 3 && owned_irq < 0; line--)
        if (sys_vm86(VM86_REQUEST_IRQ, (SIGUSR2 << 8) | line) == line)
            owned_irq = line;
    KT_EXPECT(t, owned_irq > 0);
    if (owned_irq <= 0)
        return;
    unsigned int irq = (unsigned int)owned_irq;
    struct irq_desc *d = irq_to_desc(irq);
    KT_EXPECT(t, d != nullptr);
    KT_EXPECT_EQ(t, d->depth, 0u);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR2));

    fire(irq);
    KT_EXPECT(t, sigismember(&current->pending.signal, SIGUSR2));
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq), 1L << irq);
    KT_EXPECT_EQ(t, d->depth, 1u);

    // Fired again before collection: not handled, bits and line unchanged.
    siginfo_t info;
    sigset_t none = set_of({});
    KT_EXPECT_EQ(t, take_signal(&info, &none), SIGUSR2);
    fire(irq);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR2));
    KT_EXPECT_EQ(t, d->depth, 1u);
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq), 1L << irq);

    // Collecting takes the bit and enables the line again; once only.  The
    // firing that came while the line was disabled is replayed then on an
    // edge line whose chip can retrigger it (the I/O APIC's can, the
    // 8259's cannot): the owner is signalled once more and has it to
    // collect again.
    bool replays = d->irq_data.chip->irq_retrigger && !(d->status_use_accessors & IRQ_LEVEL);
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_AND_RESET_IRQ, irq), 1);
    if (replays) {
        // The replay comes by self-IPI; a generous bound.
        for (int i = 0; i < 1000 && !(sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq)); i++)
            udelay(1000);
        KT_EXPECT_EQ(t, sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq), 1L << irq);
        KT_EXPECT_EQ(t, d->depth, 1u);
        KT_EXPECT_EQ(t, take_signal(&info, &none), SIGUSR2);
        KT_EXPECT_EQ(t, sys_vm86(VM86_GET_AND_RESET_IRQ, irq), 1);
    }
    KT_EXPECT_EQ(t, d->depth, 0u);
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq), 0);
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_AND_RESET_IRQ, irq), 0);
    KT_EXPECT_EQ(t, d->depth, 0u);

    // Fired and left uncollected: the owner's death frees it all.
    fire(irq);
    KT_EXPECT_EQ(t, d->depth, 1u);
}

void owned_line_fires(ktest *t)
{
    in_child(t, owned_line, "vm86irq");
    if (owned_irq <= 0)
        return;
    unsigned int irq = (unsigned int)owned_irq;
    KT_EXPECT(t, irq_to_desc(irq)->action == nullptr);
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_IRQ_BITS, 0) & (1L << irq), 0);
    // Free for the next owner, which signal 0 binds without signalling.
    KT_EXPECT_EQ(t, sys_vm86(VM86_REQUEST_IRQ, irq), owned_irq);
    fire(irq);
    KT_EXPECT(t, !sigismember(&current->pending.signal, SIGUSR2));
    KT_EXPECT_EQ(t, sys_vm86(VM86_GET_AND_RESET_IRQ, irq), 1);
    KT_EXPECT_EQ(t, sys_vm86(VM86_FREE_IRQ, irq), 0);
}

} // namespace

KTEST_SUITE(vm86_irq, KTEST_CASE(owned_line_fires));
