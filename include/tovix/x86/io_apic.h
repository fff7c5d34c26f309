// The I/O APICs the firmware tables describe, their interrupt sources, the
// routing of their pins to vectors, and the per-IRQ vector configuration
// of the x86 interrupt controllers.
//
// Each IRQ's `irq_cfg` (its descriptor's chip data) records the vector it
// arrives on, the CPUs that have that vector installed and the I/O APIC
// pins that raise it.  The 16 legacy IRQs use the static records of
// `irq_cfgx`; through the 8259 they arrive on vectors 0x30 + irq.  An IRQ
// routed through an I/O APIC gets a vector from assign_irq_vector and the
// chip "IO-APIC" (or "local-APIC" for the timer through LVT0).
//
// Locks: `ioapic_lock` covers every I/O APIC register access, `vector_lock`
// the vector assignment and every CPU's vector_irq.  Both are pipeline hard
// locks, since the pipeline masks and acknowledges I/O APIC interrupts in
// any domain.  `vector_lock` may be taken under `ioapic_lock`, never the
// other way round.
#pragma once

#include <tovix/compiler.h>
#include <tovix/cpumask.h>
#include <tovix/types.h>
#include <tovix/x86/mpspec.h>
#include <tovix/oflux.h>
#include <tovix/x86/irq_vectors.h>
#include <tovix/x86/msidef.h>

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

// One redirection entry, as the two 32-bit registers hold it.
struct IO_APIC_route_entry {
    u32 vector : 8, delivery_mode : 3, // 0 fixed, 1 lowest priority, 2 SMI, 4 NMI, 5 INIT, 7 ExtINT
        dest_mode : 1,                 // 0 physical, 1 logical
        delivery_status : 1, polarity : 1, // 1 active low
        irr : 1,                           // remote IRR: a level interrupt not acknowledged yet
        trigger : 1,                       // 1 level
        mask : 1, __reserved_2 : 15;
    u32 __reserved_3 : 24, dest : 8;
} __attribute__((packed));
static_assert(sizeof(struct IO_APIC_route_entry) == 8);

#define IOAPIC_AUTO (-1)
#define IOAPIC_EDGE 0
#define IOAPIC_LEVEL 1

// Delivery modes of an entry.
#define dest_Fixed 0
#define dest_LowestPrio 1
#define dest_SMI 2
#define dest_NMI 4
#define dest_INIT 5
#define dest_ExtINT 7

// Where a GSI goes and how it signals: trigger 0 edge / 1 level (or
// IOAPIC_AUTO: from the interrupt-source entry), polarity 0 high / 1 low.
struct io_apic_irq_attr {
    int ioapic;
    int ioapic_pin;
    int trigger;
    int polarity;
};

static inline void set_io_apic_irq_attr(struct io_apic_irq_attr *a, int ioapic, int pin, int trigger,
                                        int polarity)
{
    a->ioapic = ioapic;
    a->ioapic_pin = pin;
    a->trigger = trigger;
    a->polarity = polarity;
}

// The device-vector search: each step moves 16 vectors up, and from `limit`
// (the first system vector) back to 0x20 + the next offset, so that
// consecutive devices spread over the local APIC's priority classes.
#define VECTOR_OFFSET_START 1
static inline void device_vector_step(int *vector, int *offset, int limit)
{
    *vector += 16;
    if (*vector >= limit) {
        *offset = (*offset + 1) % 16;
        *vector = FIRST_EXTERNAL_VECTOR + *offset;
    }
}

struct irq_cfg {
    struct irq_pin_list *irq_2_pin;
    cpumask domain;     // CPUs on which the vector is installed
    cpumask old_domain; // CPUs still holding the previous vector of a move
    u8 vector;          // 0: none
    u8 move_in_progress : 1;
};

struct irq_data;
struct irq_chip;
struct pci_dev;
struct device;
struct pt_regs;

// The platform's I/O APIC access and set-up, replaceable as a whole.
struct x86_io_apic_ops {
    void (*init)(void);
    unsigned int (*read)(unsigned int apic, unsigned int reg);
    void (*write)(unsigned int apic, unsigned int reg, unsigned int value);
    void (*modify)(unsigned int apic, unsigned int reg, unsigned int value);
    void (*disable)(void);
    void (*print_entries)(unsigned int apic, unsigned int nr_entries);
    int (*set_affinity)(struct irq_data *data, const struct cpumask *mask, bool force);
    int (*setup_entry)(int irq, struct IO_APIC_route_entry *entry, unsigned int destination, int vector,
                       struct io_apic_irq_attr *attr);
    void (*eoi_ioapic_pin)(int apic, int pin, int vector);
};

extern "C" {

extern struct irq_cfg irq_cfgx[16];
extern struct x86_io_apic_ops x86_io_apic_ops;
extern __oflux_spinlock_t ioapic_lock;
extern __oflux_spinlock_t vector_lock;
// The chips of IRQs routed through an I/O APIC pin, and of the timer
// through the local APIC's LVT0 (virtual wire).
extern struct irq_chip ioapic_chip;
extern struct irq_chip lapic_chip;
// "noapic" also sets these: no I/O APIC quirks (-1: none at all), no
// rerouting of boot interrupts.
extern int noioapicquirk;
extern int noioapicreroute;
// Some chipsets lose the index between a read and the following write:
// modify then re-writes the index first.
extern int sis_apic_bug;
// "pirq=": PIRQ redirections of pins 16-23; -1 leaves a pin alone, 0
// disables it.
#define MAX_PIRQS 8
extern int pirq_entries[MAX_PIRQS];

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
// Register access through x86_io_apic_ops, and its native forms (the
// window at the I/O APIC's fixmap slot).  Callers hold ioapic_lock or are
// alone (start-up).
unsigned int io_apic_read(unsigned int apic, unsigned int reg);
void io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value);
unsigned int native_io_apic_read(unsigned int apic, unsigned int reg);
void native_io_apic_write(unsigned int apic, unsigned int reg, unsigned int value);
void native_io_apic_modify(unsigned int apic, unsigned int reg, unsigned int value);
void native_io_apic_print_entries(unsigned int apic, unsigned int nr_entries);
// Writes vector to the I/O APIC's EOI register (version 0x20 and later).
void io_apic_eoi(unsigned int apic, unsigned int vector);

// Redirection entries.  The __ forms expect ioapic_lock held; writes put
// the high word first, so an unmasking low word never goes out with a stale
// destination.
struct IO_APIC_route_entry __ioapic_read_entry(int apic, int pin);
struct IO_APIC_route_entry ioapic_read_entry(int apic, int pin);
void __ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
void ioapic_write_entry(int apic, int pin, struct IO_APIC_route_entry e);
// Masks an entry the hardware may be delivering: the low word first.
void ioapic_mask_entry(int apic, int pin);

// Clears a level pin's remote IRR: the EOI register from version 0x20,
// else a masked edge write and a rewrite of the entry (ioapic_lock held).
void native_eoi_ioapic_pin(int apic, int pin, int vector);
static inline void eoi_ioapic_pin(int apic, int pin, int vector) { x86_io_apic_ops.eoi_ioapic_pin(apic, pin, vector); }
// Masks and clears one pin (SMI pins are left alone), resp. every pin of
// every I/O APIC.
void clear_IO_APIC_pin(unsigned int apic, unsigned int pin);
void clear_IO_APIC(void);

// Interrupt-source entries: trigger (1 level) and polarity (1 active low)
// of entry idx, with the bus's default for a conforming flag; the IRQ an
// entry's pin raises; the entry of that type for a pin (-1: none).
int irq_polarity(int idx);
int irq_trigger(int idx);
int pin_2_irq(int idx, int apic, int pin, int flags);
int find_irq_entry(int ioapic_idx, int pin, int type);
// The IRQ of a PCI device's interrupt pin (0-3 for INTA-INTD), attr filled;
// -1 when the tables name none.
int IO_APIC_get_PCI_irq_vector(int bus, int slot, int pin, struct io_apic_irq_attr *attr);

// Pin lists: every I/O APIC pin that raises an IRQ.  The first form
// answers -ENOMEM on allocation failure, the second reports it.  replace
// moves an IRQ from one pin to another (the timer check).
int __add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin);
void add_pin_to_irq_node(struct irq_cfg *cfg, int node, int apic, int pin);
void replace_pin_at_irq_node(struct irq_cfg *cfg, int node, int oldapic, int oldpin, int newapic, int newpin);
// A zeroed configuration for a dynamic IRQ (legacy ones use irq_cfgx).
struct irq_cfg *alloc_irq_cfg(unsigned int irq, int node);
void free_irq_cfg(unsigned int irq, struct irq_cfg *cfg);

// Vectors.  assign_irq_vector takes vector_lock, the __ forms expect it.
// mask: the CPUs the IRQ may go to; -EBUSY while a move is in flight,
// -ENOSPC when no vector is free on any online CPU of mask.
int assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
int __assign_irq_vector(int irq, struct irq_cfg *cfg, const struct cpumask *mask);
void __clear_irq_vector(int irq, struct irq_cfg *cfg);
void clear_irq_vector(int irq, struct irq_cfg *cfg);
// vector_lock without touching interrupts (CPU bring-up).
void lock_vector_lock(void);
void unlock_vector_lock(void);
// Builds the vector_irq table of a CPU coming online (vector_lock held).
void __setup_vector_irq(int cpu);

// Routing one pin: descriptor, configuration, pin list, vector, chip and
// flow, then the entry.  _once answers 0 for a pin already programmed the
// same way and -EBUSY for one programmed differently.
int io_apic_setup_irq_pin(unsigned int irq, int node, struct io_apic_irq_attr *attr);
int io_apic_setup_irq_pin_once(unsigned int irq, int node, struct io_apic_irq_attr *attr);
// Builds an entry for a routed pin (level ones masked); the native form is
// x86_io_apic_ops.setup_entry.
int native_setup_ioapic_entry(int irq, struct IO_APIC_route_entry *entry, unsigned int destination, int vector,
                              struct io_apic_irq_attr *attr);
// The 8259 side of a legacy IRQ moving to an I/O APIC: its line masked,
// the IRQ left unlocked in the root stage (interrupts off inside).
void mask_legacy_irq(unsigned int irq);
// The ACPI route of a GSI's IRQ (dev may be NULL).
int io_apic_set_pci_routing(struct device *dev, int irq, struct io_apic_irq_attr *attr);
// Routes, once, a GSI beyond the first I/O APIC that has an
// interrupt-source entry (the ACPI SCI).
int setup_IO_APIC_irq_extra(u32 gsi);

// Affinity: the chip's irq_set_affinity.  -EINVAL without an online CPU in
// mask; 1 when the new vector and destination are written.
int native_ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
int ioapic_set_affinity(struct irq_data *data, const struct cpumask *mask, bool force);
// The chips' operations the pipeline and the flows call.
void hold_ioapic_irq(struct irq_data *data);
void release_ioapic_irq(struct irq_data *data);
void ack_apic_level(struct irq_data *data);
// Moves: once an interrupt arrived on the new vector, the CPUs of the old
// domain are told to drop it (vector 0x20).
void irq_complete_move(struct irq_cfg *cfg);
void irq_force_complete_move(int irq);
bool irq_move_keeps_vector(int irq, const struct cpumask *mask);
void send_cleanup_vector(struct irq_cfg *cfg);
void smp_irq_move_cleanup_interrupt(struct pt_regs *regs);

// "noapic" and its like: no I/O APIC routing at all.
void disable_ioapic_support(void);
// Crash path: whoever held ioapic_lock is gone.
void ioapic_zap_locks(void);

// The MSI message of an IRQ with a vector, for destination dest.
void native_compose_msi_msg(struct pci_dev *pdev, unsigned int irq, unsigned int dest, struct msi_msg *msg,
                            u8 hpet_id);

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
