// The architecture's side of ACPI: the switches the boot options set, the
// translation between global system interrupts (GSIs), legacy ISA IRQs and
// kernel IRQ numbers, the registration of a GSI with the interrupt
// controller in use, CPUs found in the tables, the firmware global lock,
// and the boot steps that read the MADT, FADT and HPET tables.
#pragma once

#include <tovix/compiler.h>
#include <tovix/types.h>

struct device;

// Trigger and polarity codes as the firmware gives them.
#define ACPI_LEVEL_SENSITIVE 0
#define ACPI_EDGE_SENSITIVE 1
#define ACPI_ACTIVE_HIGH 0
#define ACPI_ACTIVE_LOW 1

enum acpi_irq_model_id {
    ACPI_IRQ_MODEL_PIC = 0,
    ACPI_IRQ_MODEL_IOAPIC = 1,
    ACPI_IRQ_MODEL_IOSAPIC = 2,
    ACPI_IRQ_MODEL_PLATFORM = 3,
};

// Bits of the global lock word in the firmware control structure.
#define ACPI_GLOCK_PENDING 0x1u
#define ACPI_GLOCK_OWNED 0x2u

extern "C" {

// ACPI given up altogether ("acpi=off", a blacklisted BIOS, no tables);
// its PCI and IRQ halves given up; firmware quirks not tolerated.
extern int acpi_disabled;
extern int acpi_pci_disabled;
extern int acpi_noirq;
extern int acpi_strict;
// "acpi=force": a critical blacklist row does not disable ACPI.
extern int acpi_force;
// The MADT described the local APICs / the I/O APICs.
extern int acpi_lapic;
extern int acpi_ioapic;
extern enum acpi_irq_model_id acpi_irq_model;
// The SCI's override: its trigger/polarity flags (MADT INTI flags) and GSI.
extern u16 acpi_sci_flags;
extern u32 acpi_sci_override_gsi;
// Where the FADT's and HPET table's timers are (0: none); the time code
// owns these.
extern unsigned long hpet_address;
extern u32 pmtmr_ioport;

// GSI <-> IRQ.  acpi_isa_irq_to_gsi: 0, or -1 for an ISA IRQ above 15.
int acpi_isa_irq_to_gsi(unsigned int isa_irq, u32 *gsi);
int acpi_gsi_to_irq(u32 gsi, unsigned int *irq);
unsigned int acpi_gsi_to_irq_number(u32 gsi); // the mapping alone

// The IRQ a device's GSI arrives on, its controller programmed for the
// trigger and polarity; negative on failure.
int acpi_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
void acpi_unregister_gsi(u32 gsi);
extern int (*__acpi_register_gsi)(struct device *dev, u32 gsi, int trigger, int polarity);
int mp_register_gsi(struct device *dev, u32 gsi, int trigger, int polarity);
// Once the I/O APICs the MADT described are set up (setup_IO_APIC): GSIs
// are registered by programming their pins.
void acpi_set_irq_model_ioapic(void);
// Sets a legacy IRQ (0-15) level-triggered in the 8259s' ELCR, once.
void eisa_set_level_irq(unsigned int irq);
// The SCI's trigger on the 8259 (1 edge, 3 level) when no I/O APIC is used.
void acpi_pic_sci_set_trigger(unsigned int irq, u16 trigger);

// I/O APIC hot-plug is not supported: always -EINVAL.
int acpi_register_ioapic(void *handle, u64 phys_addr, u32 gsi_base);
int acpi_unregister_ioapic(void *handle, u32 gsi_base);

// A CPU of the tables: its logical number, or -EINVAL.
int acpi_register_lapic(int apic_id, u8 enabled);

// The firmware global lock.  Acquire: -1 got it, 0 owned elsewhere (the
// pending bit is now set: wait for the release event).  Release: 1 when a
// waiter must be signalled.
int __acpi_acquire_global_lock(unsigned int *lock);
int __acpi_release_global_lock(unsigned int *lock);

// Start-up, in this order.  acpi_mps_check: 1 when neither ACPI nor the MP
// table can describe the machine (the APIC is then not used).
int acpi_mps_check(void);
void acpi_boot_table_init(void);
int early_acpi_boot_init(void);
int acpi_boot_init(void);

// What the tables held besides interrupts: the MCFG's entries (for PCI),
// the century register of the real-time clock, the memory node count.
extern int acpi_mcfg_entries;
extern u8 acpi_century;

} // extern "C"
