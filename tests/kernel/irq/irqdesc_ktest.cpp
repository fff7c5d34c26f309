// IRQ descriptors: allocation rules, the state a new descriptor starts in,
// the legacy descriptors of start-up, lookups and statistics.
#include <tovix/errno.h>
#include <tovix/irqnr.h>
#include <tovix/slab.h>
#include <tovix/x86/io_apic.h>

#include "irq_ktest_util.h"

using namespace irqtest;

namespace {

void allocation_rules(ktest *t)
{
    // A fixed number below the search start, nothing at all, a number in use.
    KT_EXPECT_EQ(t, __irq_alloc_descs(5, 10, 1, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, __irq_alloc_descs(-1, 0, 0, 0, nullptr), -EINVAL);
    KT_EXPECT_EQ(t, __irq_alloc_descs(3, 0, 1, 0, nullptr), -EEXIST);

    // Dynamic numbers stay above the controller pins.
    int a = irq_alloc_desc(0);
    KT_EXPECT(t, a >= nr_irqs_gsi);
    KT_EXPECT(t, irq_to_desc((unsigned int)a) != nullptr);

    // A run that would end past the whole space fails and changes nothing.
    int before = nr_irqs;
    KT_EXPECT_EQ(t, __irq_alloc_descs(-1, IRQ_BITMAP_BITS - 2, 4, 0, nullptr), -ENOMEM);
    KT_EXPECT_EQ(t, nr_irqs, before);

    // Freeing a range that reaches past nr_irqs does nothing.
    irq_free_descs((unsigned int)a, (unsigned int)(nr_irqs - a + 1));
    KT_EXPECT(t, irq_to_desc((unsigned int)a) != nullptr);
    irq_free_desc((unsigned int)a);
    KT_EXPECT(t, irq_to_desc((unsigned int)a) == nullptr);

    // The number is free again; a fixed request for it now succeeds, and
    // one beyond nr_irqs raises nr_irqs.
    KT_EXPECT_EQ(t, irq_alloc_desc_at((unsigned int)a, 0), a);
    irq_free_desc((unsigned int)a);
    int high = nr_irqs + 3;
    KT_EXPECT_EQ(t, irq_alloc_desc_at((unsigned int)high, 0), high);
    KT_EXPECT_EQ(t, nr_irqs, high + 1);
    irq_free_desc((unsigned int)high);

    // Either side of the end of the direct lookup table: the lookup finds
    // the descriptor made for that number, and nothing once it is freed.
    const unsigned int edges[] = {NR_IRQS - 1u, NR_IRQS};
    for (unsigned int n : edges) {
        KT_EXPECT_EQ(t, irq_alloc_desc_at(n, 0), (int)n);
        struct irq_desc *d = irq_to_desc(n);
        KT_EXPECT(t, d != nullptr && d->irq_data.irq == n);
        irq_free_desc(n);
        KT_EXPECT(t, irq_to_desc(n) == nullptr);
    }
}

void new_descriptor_is_disabled_and_unbound(ktest *t)
{
    test_irq ti(t);
    struct irq_desc *d = ti.desc();
    if (!d)
        return;
    KT_EXPECT_EQ(t, d->irq_data.irq, ti.irq());
    KT_EXPECT(t, d->irq_data.chip == &no_irq_chip);
    KT_EXPECT(t, d->handle_irq == handle_bad_irq);
    KT_EXPECT_EQ(t, d->depth, 1u);
    KT_EXPECT(t, irqd_irq_disabled(&d->irq_data));
    KT_EXPECT(t, istate_has(d, OFLUX_IRQS_NEEDS_STARTUP));
    KT_EXPECT(t, d->action == nullptr);
    KT_EXPECT_EQ(t, cpumask_bits(&d->irq_data.affinity)[0] & 0xff, 0xffu);
    KT_EXPECT_EQ(t, kstat_irqs(ti.irq()), 0u);
}

void legacy_irqs_exist_with_their_vectors(ktest *t)
{
    for (unsigned int irq = 0; irq < NR_IRQS_LEGACY; irq++) {
        struct irq_desc *d = irq_to_desc(irq);
        KT_EXPECT(t, d != nullptr);
        if (!d)
            continue;
        struct irq_cfg *cfg = irq_cfg(irq);
        KT_EXPECT(t, cfg == &irq_cfgx[irq]);
        KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector((int)irq), 0x30 + (int)irq);
        KT_EXPECT_EQ(t, cpumask_bits(&cfg->domain)[0] & 0xff, 0xffu);
    }
    KT_EXPECT_EQ(t, irq_get_next_irq(0), 0u);
    // The APIC IRQs, the move clean-up IRQ, an IRQ without descriptor.
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector(OFLUX_FIRST_APIC_IRQ), 0xee);
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector(OFLUX_SPURIOUS_APIC_IRQ), 0xff);
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector(32), 0x20);
    KT_EXPECT_EQ(t, __oflux_get_ioapic_irq_vector(2000), 0);
    // The GSIs of the registered I/O APICs come before the dynamic IRQs,
    // with room for the legacy ones.
    KT_EXPECT_EQ(t, nr_irqs_gsi, (int)gsi_top + NR_IRQS_LEGACY);
    KT_EXPECT(t, nr_irqs <= IRQ_BITMAP_BITS && nr_irqs >= NR_IRQS_LEGACY);
}

void lookups_without_descriptor(ktest *t)
{
    KT_EXPECT(t, irq_to_desc(IRQ_BITMAP_BITS - 1) == nullptr);
    KT_EXPECT_EQ(t, generic_handle_irq(IRQ_BITMAP_BITS - 1), -EINVAL);
    KT_EXPECT_EQ(t, kstat_irqs(IRQ_BITMAP_BITS - 1), 0u);
    KT_EXPECT_EQ(t, kstat_irqs_cpu(IRQ_BITMAP_BITS - 1, 0), 0u);
    KT_EXPECT_EQ(t, irq_set_chip(IRQ_BITMAP_BITS - 1, &dummy_irq_chip), -EINVAL);
    KT_EXPECT_EQ(t, irq_set_irq_type(IRQ_BITMAP_BITS - 1, IRQ_TYPE_EDGE_RISING), -EINVAL);
    KT_EXPECT_EQ(t, irq_set_percpu_devid(IRQ_BITMAP_BITS - 1), -EINVAL);
}

// The lock-and-check modes: a per-CPU-devid line is refused by the global
// check and taken by the per-CPU one, an ordinary line the other way round.
void desc_lock_checks(ktest *t)
{
    test_irq plain(t), percpu(t);
    KT_EXPECT_EQ(t, irq_set_percpu_devid(percpu.irq()), 0);
    KT_EXPECT_EQ(t, irq_set_percpu_devid(percpu.irq()), -EINVAL);
    KT_EXPECT_EQ(t, percpu.desc()->status_use_accessors & 0x31600u, 0x31600u);

    struct {
        unsigned int irq;
        unsigned int check;
        bool found;
    } cases[] = {
        {plain.irq(), 0, true},
        {plain.irq(), IRQ_GET_DESC_CHECK_GLOBAL, true},
        {plain.irq(), IRQ_GET_DESC_CHECK_PERCPU, false},
        {percpu.irq(), 0, true},
        {percpu.irq(), IRQ_GET_DESC_CHECK_GLOBAL, false},
        {percpu.irq(), IRQ_GET_DESC_CHECK_PERCPU, true},
    };
    for (auto &c : cases) {
        unsigned long was = oflux_test_root();
        {
            irq_desc_guard g(c.irq, false, c.check);
            KT_EXPECT_EQ(t, (bool)g, c.found);
            if (g)
                KT_EXPECT(t, irqs_disabled());
        }
        KT_EXPECT_EQ(t, oflux_test_root(), was);
    }
    kfree(percpu.desc()->percpu_enabled);
    percpu.desc()->percpu_enabled = nullptr;
}

} // namespace

KTEST_SUITE(irqdesc,
            KTEST_CASE(allocation_rules),
            KTEST_CASE(new_descriptor_is_disabled_and_unbound),
            KTEST_CASE(legacy_irqs_exist_with_their_vectors),
            KTEST_CASE(lookups_without_descriptor),
            KTEST_CASE(desc_lock_checks));
