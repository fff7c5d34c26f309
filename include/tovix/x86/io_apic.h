// The I/O APICs the firmware tables describe and their interrupt sources,
// and the per-IRQ vector configuration of the x86 interrupt controllers.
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
#include <tovix/x86/mpspec.h>

#define MAX_IO_APICS 64
#define MAX_IO_APIC_PINS 128

// The GSI range an I/O APIC serves.
struct mp_ioapic_gsi {
    u32 gsi_base;
    u32 gsi_end;
};

// A registered I/O APIC.  Registration fills everything but the saved
// entries and the programmed pins, which belong to routing.
struct IO_APIC_route_entry;
struct ioapic {
    int nr_registers; // pins
    struct IO_APIC_route_entry *saved_registers;
    struct mpc_ioapic mp_config;
    struct mp_ioapic_gsi gsi_config;
    bitmap_word pin_programmed[BITS_TO_LONGS(MAX_IO_APIC_PINS)];
};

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

// The registered I/O APICs (nr_ioapics in use) and the interrupt-source
// entries (mp_irq_entries in use), as the MP table or the ACPI tables
// gave them.  Written at start-up only, on the boot CPU.
extern struct ioapic ioapics[MAX_IO_APICS];
extern struct mpc_intsrc mp_irqs[MAX_IRQ_SOURCES];
extern int mp_irq_entries;
// Set by "noapic": no I/O APIC routing whatever the tables say.
extern int skip_ioapic_setup;
// Bit n: legacy IRQ n goes through an I/O APIC rather than the 8259.
extern unsigned long io_apic_irqs;
extern int nr_ioapics;
extern int nr_irqs_gsi;
// One past the highest GSI of any registered I/O APIC.
extern unsigned int gsi_top;

// Records an interrupt-source entry, ignoring an exact duplicate; the
// 256th distinct one stops the system.
void mp_save_irq(struct mpc_intsrc *m);
// The index of the I/O APIC serving gsi; -1 (with a message when I/O APICs
// exist) when none does.
int mp_find_ioapic(u32 gsi);
// gsi's pin on I/O APIC `ioapic`; -1 (with a warning) for a bad index or a
// gsi beyond its range.
int mp_find_ioapic_pin(int ioapic, u32 gsi);
struct mp_ioapic_gsi *mp_ioapic_gsi_routing(int ioapic_idx);
int mpc_ioapic_id(int ioapic_idx);
unsigned int mpc_ioapic_addr(int ioapic_idx);
int mpc_ioapic_ver(int ioapic_idx);
// The trigger (1 level) and polarity (1 active low) of the entry whose
// destination pin carries gsi; -1 when none or with I/O APIC set-up off.
int acpi_get_override_irq(u32 gsi, int *trigger, int *polarity);
// Registers an I/O APIC at physical `address` serving GSIs from gsi_base;
// the pin count comes from its version register.
void mp_register_ioapic(int id, u32 address, u32 gsi_base);
// For the first entry on an ISA bus of that type and source IRQ: its pin,
// resp. the index of its destination I/O APIC; -1 when none.
int find_isa_irq_pin(int irq, int type);
int find_isa_irq_apic(int irq, int type);
// Reads register reg of a registered I/O APIC (its mapping at its fixmap
// slot); for registration and inspection only, routing is not built.
unsigned int io_apic_read(unsigned int apic, unsigned int reg);

struct irq_cfg *irq_cfg(unsigned int irq);
// The vector of a pipeline IRQ: APIC IRQs 2304-2321 give irq - 2066, IRQ 32
// the move clean-up vector 0x20, others their configured vector (0 none).
int __oflux_get_ioapic_irq_vector(int irq);

} // extern "C"
