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

// ---- Bringing the I/O APICs up at boot, proving the timer arrives, and
// taking them down at shutdown or across suspend.

// The I/O APIC pin wired to the 8259's ExtINT output; -1/-1 when none.
struct io_apic_i8259_pin {
    int pin;
    int apic;
};

extern "C" {

extern struct io_apic_i8259_pin ioapic_i8259;
// The timer check ended with IRQ 0 through the 8259's ExtINT pin.
extern int timer_through_8259;
// "no_timer_check": every wiring the timer check tries counts as working.
extern int no_timer_check;
// "disable_timer_pin_1": once the timer works on its table pin, clear it.
extern int disable_timer_pin_1;
// "show_lapic=": how many CPUs' local APIC state the debug dump shows.
extern int show_lapic;

// Maps every registered I/O APIC (a zeroed page for one without a usable
// address) and fills its "IOAPIC %u" resource; the `init` operation.
void native_io_apic_init_mappings(void);
// With a PIC: finds the ExtINT pin, then clears every pin.
void enable_IO_APIC(void);
// Routes the legacy and table IRQs through the I/O APICs and, with a PIC,
// proves the timer arrives, trying its wirings in turn (stops the system
// when none works).
void setup_IO_APIC(void);
// Re-applies every connected pin's affinity once all CPUs are up.
void setup_ioapic_dest(void);
// For platforms whose timer must be on the I/O APIC before the set-up.
void pre_init_apic_IRQ0(void);
// Claims each I/O APIC's resource in the I/O memory tree.
int ioapic_insert_resources(void);
// The MP table's I/O APIC IDs made unique (the PC's I/O APIC ID hook).
void setup_ioapic_ids_from_mpc(void);
// Shutdown: clears every pin and, with a PIC, hands the 8259 back
// (native_disable_io_apic, the `disable` operation).
void disable_IO_APIC(void);
void native_disable_io_apic(void);
// Suspend and resume: every routing entry saved to (restored from) each
// I/O APIC's save area.  save answers -ENOMEM when an I/O APIC has none
// (the others are still saved); mask writes every saved unmasked entry
// back masked; ioapic_resume restores the IDs then the entries.
int save_ioapic_entries(void);
void mask_ioapic_entries(void);
int restore_ioapic_entries(void);
void ioapic_resume(void);

} // extern "C"
