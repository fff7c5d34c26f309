// The IRQ number space of the generic IRQ layer.
//
// Numbers 0 - 2303 are the external interrupts that the pipeline knows
// (its APIC and virtual IRQs above them have no descriptor); dynamically
// allocated descriptors may go up to 10499.  `nr_irqs` is one past the
// highest number in use.
#pragma once

#define NR_IRQS 2304
#define NR_IRQS_LEGACY 16
// 2304 fixed numbers plus 8196 for dynamic allocation.
#define IRQ_BITMAP_BITS (NR_IRQS + 8196)

extern "C" {
extern int nr_irqs;
// The next allocated IRQ at or after offset, or nr_irqs.
unsigned int irq_get_next_irq(unsigned int offset);
}

#define for_each_active_irq(irq) \
    for ((irq) = irq_get_next_irq(0); (irq) < (unsigned int)nr_irqs; (irq) = irq_get_next_irq((irq) + 1))
