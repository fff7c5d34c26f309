// One fixed-vector IPI to one CPU, in line: the hot path of the
// call-function and reschedule IPIs.
//
// With the flat driver on the mapped local APIC page the CPU's bit is its
// logical destination: the two ICR words are written in place, hardware
// interrupts masked across them (the head domain sends IPIs too), with no
// mask to build and no call through the driver.  Any other driver, register
// access or vector goes out of line to the driver's one-CPU mask
// (default_send_IPI_single_slow).  Never for NMI_VECTOR.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/irqflags.h>
#include <tovix/x86/apic.h>
#include <tovix/x86/fixmap.h>
#include <tovix/x86/processor.h>

extern "C" {
void default_send_IPI_single_slow(int cpu, int vector);
void default_send_IPI_to_offline(int cpu);
}

static __always_inline bool __ipi_flat_mapped(const struct apic *a)
{
    return a->send_IPI_mask == default_send_IPI_mask_logical && a->write == native_apic_mem_write && lapic_mapped;
}

// The two ICR words of a fixed IPI to cpu's logical bit.
static __always_inline void __send_IPI_flat(const struct apic *a, int cpu, int vector)
{
    unsigned int dest = SET_APIC_DEST_FIELD(1u << cpu);
    unsigned int low = APIC_DM_FIXED | (unsigned int)vector | (unsigned int)a->dest_logical;
    volatile u32 *page = reinterpret_cast<volatile u32 *>(fix_to_virt(FIX_APIC_BASE));
    unsigned long flags = hard_local_irq_save();
    while (page[APIC_ICR / 4] & APIC_ICR_BUSY)
        cpu_relax();
    page[APIC_ICR2 / 4] = dest;
    page[APIC_ICR / 4] = low;
    hard_local_irq_restore(flags);
}

static __always_inline void __send_IPI_single(int cpu, int vector)
{
    const struct apic *a = apic;
    if (unlikely(!__ipi_flat_mapped(a))) {
        default_send_IPI_single_slow(cpu, vector);
        return;
    }
    unsigned long bit = 1ul << cpu;
    if (unlikely(!(__atomic_load_n(&cpumask_bits(cpu_online_mask)[0], __ATOMIC_RELAXED) & bit)))
        default_send_IPI_to_offline(cpu);
    __send_IPI_flat(a, cpu, vector);
}

// The same send for a caller that has just seen cpu online with
// preemption off, so that it stays online until the send: no second look
// at the online mask.  false when the driver is another one and nothing
// was sent.
static __always_inline bool __send_IPI_single_fast(int cpu, int vector)
{
    const struct apic *a = apic;
    if (unlikely(!__ipi_flat_mapped(a)))
        return false;
    __send_IPI_flat(a, cpu, vector);
    return true;
}
