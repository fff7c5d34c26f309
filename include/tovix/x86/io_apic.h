// Per-IRQ vector configuration of the x86 interrupt controllers.
//
// Each IRQ's `irq_cfg` (its descriptor's chip data) records the vector it
// arrives on and the CPUs that have that vector installed.  The 16 legacy
// IRQs use the static records of `irq_cfgx`; through the 8259 they arrive
// on vectors 0x30 + irq on every CPU.  The I/O APIC routing proper (pins,
// vector allocation, its chips) is not built yet: no IRQ is routed through
// an I/O APIC, and `io_apic_irqs` stays empty.
#pragma once

#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/types.h>

struct irq_pin_list {
    int apic;
    int pin;
    struct irq_pin_list *next;
};

struct irq_cfg {
    struct irq_pin_list *irq_2_pin;
    cpumask domain;     // CPUs on which the vector is installed
    cpumask old_domain; // CPUs still holding the previous vector of a move
    u8 vector;          // 0: none
    u8 move_in_progress : 1;
};

extern "C" {

extern struct irq_cfg irq_cfgx[16];
// Bit n: legacy IRQ n goes through an I/O APIC rather than the 8259.
extern unsigned long io_apic_irqs;
extern int nr_ioapics;
extern int nr_irqs_gsi;
extern unsigned int gsi_top;

struct irq_cfg *irq_cfg(unsigned int irq);
// The vector of a pipeline IRQ: APIC IRQs 2304-2321 give irq - 2066, IRQ 32
// the move clean-up vector 0x20, others their configured vector (0 none).
int __oflux_get_ioapic_irq_vector(int irq);

} // extern "C"
