// The vector space at start-up: the per-CPU vector tables, the reserved
// system vectors and the IDT gates of every interrupt vector.
//
// Start-up runs this on the boot CPU before the first interrupt enable;
// the other possible CPUs' tables are written through their per-CPU
// offsets, so a CPU brought up later finds its system vectors in place.
#include <tovix/bug.h>
#include <tovix/cpumask.h>
#include <tovix/init.h>
#include <tovix/gfp.h>
#include <tovix/interrupt.h>
#include <tovix/irq.h>
#include <tovix/oflux.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/slab.h>
#include <tovix/x86/acpi.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/desc.h>
#include <tovix/x86/entry.h>
#include <tovix/x86/hw_irq.h>
#include <tovix/x86/i8259.h>
#include <tovix/x86/io_apic.h>
#include <tovix/x86/mpspec.h>
#include <tovix/x86/x86_init.h>

// Every entry starts undefined; start-up fills in what each CPU delivers.
#define VECTOR_IRQ_UNDEF4 VECTOR_UNDEFINED, VECTOR_UNDEFINED, VECTOR_UNDEFINED, VECTOR_UNDEFINED
#define VECTOR_IRQ_UNDEF16 VECTOR_IRQ_UNDEF4, VECTOR_IRQ_UNDEF4, VECTOR_IRQ_UNDEF4, VECTOR_IRQ_UNDEF4
#define VECTOR_IRQ_UNDEF64 VECTOR_IRQ_UNDEF16, VECTOR_IRQ_UNDEF16, VECTOR_IRQ_UNDEF16, VECTOR_IRQ_UNDEF16
constinit DEFINE_PER_CPU(vector_irq_t, vector_irq) = {VECTOR_IRQ_UNDEF64, VECTOR_IRQ_UNDEF64, VECTOR_IRQ_UNDEF64,
                                                      VECTOR_IRQ_UNDEF64};
static_assert(sizeof(vector_irq_t) == NR_VECTORS * sizeof(int));

extern "C" {

DECLARE_BITMAP(used_vectors, NR_VECTORS);
// None allocated yet: every vector lies below.
int first_system_vector = NR_VECTORS;

void alloc_system_vector(int vector)
{
    BUG_ON(test_bit(vector, used_vectors));
    unsigned int cpu;
    for_each_possible_cpu(cpu)
        per_cpu(vector_irq, cpu)[vector] = vector + SYSTEM_VECTOR_IRQ_OFFSET;
    set_bit(vector, used_vectors);
    if (first_system_vector > vector)
        first_system_vector = vector;
}

bool vector_used_by_percpu_irq(unsigned int vector)
{
    unsigned int cpu;
    for_each_online_cpu(cpu) {
        if (per_cpu(vector_irq, cpu)[vector] > VECTOR_UNDEFINED)
            return true;
    }
    return false;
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

    // Suspend keeps every routing entry here; without the area an I/O
    // APIC cannot be restored, which is no reason to refuse it.
    for (int i = 0; i < nr_ioapics; i++) {
        ioapics[i].saved_registers = static_cast<struct IO_APIC_route_entry *>(
            kzalloc(sizeof(struct IO_APIC_route_entry) * (size_t)ioapics[i].nr_registers, GFP_KERNEL_CTX));
        if (!ioapics[i].saved_registers)
            pr_err("IOAPIC %d: suspend/resume impossible!\n", i);
    }

    for (unsigned int i = 0; i < NR_IRQS_LEGACY; i++) {
        struct irq_cfg *cfg = &irq_cfgx[i];
        irq_set_chip_data(i, cfg);
        cpumask_clear(&cfg->domain);
        cpumask_clear(&cfg->old_domain);
        if ((int)i < nr_legacy_irqs()) {
            cfg->vector = (u8)ISA_IRQ_VECTOR(i);
            cpumask_setall(&cfg->domain);
        }
    }
    return 0;
}

} // extern "C"

namespace {

struct system_vector {
    int vector;
    void (*stub)(void);
};

// In the order they are reserved.
constexpr system_vector system_vectors[] = {
    {RESCHEDULE_VECTOR, reschedule_interrupt},
    {CALL_FUNCTION_VECTOR, call_function_interrupt},
    {CALL_FUNCTION_SINGLE_VECTOR, call_function_single_interrupt},
    {IRQ_MOVE_CLEANUP_VECTOR, irq_move_cleanup_interrupt},
    {REBOOT_VECTOR, reboot_interrupt},
    {OFLUX_RESCHEDULE_VECTOR, oflux_reschedule_interrupt},
    {OFLUX_CRITICAL_VECTOR, oflux_critical_interrupt},
    {THERMAL_APIC_VECTOR, thermal_interrupt},
    {THRESHOLD_APIC_VECTOR, threshold_interrupt},
    {LOCAL_TIMER_VECTOR, apic_timer_interrupt},
    {X86_PLATFORM_IPI_VECTOR, x86_platform_ipi},
    {POSTED_INTR_VECTOR, hvq_posted_intr_ipi},
    {SPURIOUS_APIC_VECTOR, spurious_interrupt},
    {ERROR_APIC_VECTOR, error_interrupt},
    {OFLUX_HRTIMER_VECTOR, oflux_hrtimer_interrupt},
    {IRQ_WORK_VECTOR, irq_work_interrupt},
};

void __init reserve_system_vectors()
{
    for (const system_vector &sv : system_vectors) {
        if (sv.vector == IRQ_MOVE_CLEANUP_VECTOR) {
            // Below the device vectors, and dispatched by the pipeline as
            // an ordinary IRQ number rather than an APIC one.
            unsigned int cpu;
            for_each_possible_cpu(cpu)
                per_cpu(vector_irq, cpu)[sv.vector] = IRQ_MOVE_CLEANUP_IRQ;
            set_bit(sv.vector, used_vectors);
        } else {
            alloc_system_vector(sv.vector);
        }
        set_intr_gate(sv.vector, (const void *)sv.stub);
    }
}

} // namespace

extern "C" {

void __init init_IRQ(void)
{
    // The boot CPU takes the legacy IRQs from the 8259s.
    for (int irq = 0; irq < nr_legacy_irqs(); irq++)
        per_cpu(vector_irq, 0)[ISA_IRQ_VECTOR(irq)] = irq;
    x86_init.irqs.intr_init();
}

void __init native_init_IRQ(void)
{
    // Without firmware tables nothing will set the local APIC up later:
    // it passes the 8259 through as a virtual wire meanwhile.
    if (!smp_found_config)
        init_bsp_APIC();
    x86_init.irqs.pre_vector_init();
    reserve_system_vectors();
    for (int vector = FIRST_EXTERNAL_VECTOR; vector < NR_VECTORS; vector++) {
        if (!test_bit(vector, used_vectors))
            set_intr_gate(vector, (const void *)interrupt[vector - FIRST_EXTERNAL_VECTOR]);
    }
    // The slave 8259 cascades into IRQ 2, unless the I/O APIC the ACPI
    // tables describe takes the legacy IRQs.
    if (!acpi_ioapic)
        setup_irq(2, &irq2);
    irq_ctx_init(raw_smp_processor_id());
}

} // extern "C"
