// The vector configuration of the legacy IRQs, and the IRQ space the
// generic layer may use.
//
// Only the legacy half exists so far: IRQs 0-15 with their static
// `irq_cfgx` records, arriving through the 8259 on vectors 0x30 + irq.  No
// I/O APIC is registered (`nr_ioapics` 0), so nothing is routed through
// one and dynamic IRQs get no vector yet.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/errno.h>
#include <tovix/irq.h>
#include <tovix/irqdesc.h>
#include <tovix/not_built.h>
#include <tovix/oflux.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>

namespace {

constexpr int IRQ0_VECTOR = 0x30;
constexpr int IRQ_MOVE_CLEANUP_VECTOR = 0x20;
constexpr int IRQ_MOVE_CLEANUP_IRQ = 32;

} // namespace

extern "C" {

struct irq_cfg irq_cfgx[NR_IRQS_LEGACY];
unsigned long io_apic_irqs;
int nr_ioapics;
int nr_irqs_gsi = NR_IRQS_LEGACY;
unsigned int gsi_top;

struct irq_cfg *irq_cfg(unsigned int irq)
{
    struct irq_desc *desc = irq_to_desc(irq);
    return desc ? static_cast<struct irq_cfg *>(desc->irq_data.chip_data) : nullptr;
}

int __oflux_get_ioapic_irq_vector(int irq)
{
    if (irq >= OFLUX_FIRST_APIC_IRQ && irq < OFLUX_FIRST_APIC_IRQ + OFLUX_NR_APIC_IRQS)
        return oflux_apic_irq_vector(irq);
    if (irq == IRQ_MOVE_CLEANUP_IRQ)
        return IRQ_MOVE_CLEANUP_VECTOR;
    if (irq < 0)
        return 0;
    struct irq_cfg *cfg = irq_cfg((unsigned int)irq);
    return cfg ? cfg->vector : 0;
}

// The IRQ space: at most 256 per CPU, and no more than the GSIs, their
// message interrupts and a few per CPU can use.  The legacy IRQs get their
// descriptors at once.
int arch_probe_nr_irqs(void)
{
    if (nr_irqs > (int)(256 * nr_cpu_ids))
        nr_irqs = (int)(256 * nr_cpu_ids);
    int nr = nr_irqs_gsi + 8 * (int)nr_cpu_ids + nr_irqs_gsi * 16;
    if (nr < nr_irqs)
        nr_irqs = nr;
    return NR_IRQS_LEGACY;
}

int arch_early_irq_init(void)
{
    // Without a PIC, any legacy IRQ may go through an I/O APIC.
    if (!nr_legacy_irqs())
        io_apic_irqs = ~0ul;

    for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++) {
        struct irq_cfg *cfg = &irq_cfgx[i];
        irq_set_chip_data(i, cfg);
        cpumask_clear(&cfg->domain);
        cpumask_clear(&cfg->old_domain);
        if ((int)i < nr_legacy_irqs()) {
            cfg->vector = (u8)(IRQ0_VECTOR + i);
            cpumask_setall(&cfg->domain);
        }
    }
    return 0;
}

unsigned int arch_dynirq_lower_bound(unsigned int from)
{
    return from < (unsigned int)nr_irqs_gsi ? (unsigned int)nr_irqs_gsi : from;
}

int arch_setup_hwirq(unsigned int, int)
{
    NOT_BUILT("arch_setup_hwirq (vector allocation for dynamic IRQs)");
    return -ENOSYS;
}

void arch_teardown_hwirq(unsigned int) { NOT_BUILT("arch_teardown_hwirq (vector release for dynamic IRQs)"); }

} // extern "C"
