// Record layouts of the description tables the boot code parses: the
// interrupt controller table (MADT, "APIC") with its subtables, the event
// timer table (HPET), the PCI memory-mapped configuration table (MCFG)
// and the two NUMA tables (SRAT, SLIT).  Little-endian and packed, as
// the firmware lays them out.
#pragma once

#include <tovix/acpi/actbl.h>
#include <tovix/types.h>

#define ACPI_SIG_SRAT "SRAT"
#define ACPI_SIG_SLIT "SLIT"
#define ACPI_SIG_BOOT "BOOT"
#define ACPI_SIG_SBST "SBST"
#define ACPI_SIG_ECDT "ECDT"
#define ACPI_SIG_WAET "WAET"

// ---- MADT -------------------------------------------------------------

struct __attribute__((packed)) acpi_table_madt {
    acpi_table_header header;
    u32 address; // the local APICs' register block
    u32 flags;
};
static_assert(sizeof(acpi_table_madt) == 44);
#define ACPI_MADT_PCAT_COMPAT 1u // dual 8259s are present too

// Every subtable of the MADT (and of SRAT) starts with these two bytes;
// `length` covers the whole subtable.
struct __attribute__((packed)) acpi_subtable_header {
    u8 type;
    u8 length;
};
static_assert(sizeof(acpi_subtable_header) == 2);

enum acpi_madt_type {
    ACPI_MADT_TYPE_LOCAL_APIC = 0,
    ACPI_MADT_TYPE_IO_APIC = 1,
    ACPI_MADT_TYPE_INTERRUPT_OVERRIDE = 2,
    ACPI_MADT_TYPE_NMI_SOURCE = 3,
    ACPI_MADT_TYPE_LOCAL_APIC_NMI = 4,
    ACPI_MADT_TYPE_LOCAL_APIC_OVERRIDE = 5,
    ACPI_MADT_TYPE_IO_SAPIC = 6,
    ACPI_MADT_TYPE_LOCAL_SAPIC = 7,
    ACPI_MADT_TYPE_INTERRUPT_SOURCE = 8,
    ACPI_MADT_TYPE_LOCAL_X2APIC = 9,
    ACPI_MADT_TYPE_LOCAL_X2APIC_NMI = 10,
    ACPI_MADT_TYPE_RESERVED = 11,
};

// Processor flags (LAPIC, LSAPIC, X2APIC).
#define ACPI_MADT_ENABLED 1u

// Interrupt flags (INT_SRC_OVR, NMI_SRC, LAPIC_NMI, X2APIC_NMI,
// PLAT_INT_SRC): polarity in bits 0-1, trigger mode in bits 2-3; 0 in
// either means "conforms to the bus".
#define ACPI_MADT_POLARITY_MASK 3u
#define ACPI_MADT_POLARITY_CONFORMS 0u
#define ACPI_MADT_POLARITY_ACTIVE_HIGH 1u
#define ACPI_MADT_POLARITY_RESERVED 2u
#define ACPI_MADT_POLARITY_ACTIVE_LOW 3u
#define ACPI_MADT_TRIGGER_MASK (3u << 2)
#define ACPI_MADT_TRIGGER_CONFORMS (0u << 2)
#define ACPI_MADT_TRIGGER_EDGE (1u << 2)
#define ACPI_MADT_TRIGGER_RESERVED (2u << 2)
#define ACPI_MADT_TRIGGER_LEVEL (3u << 2)

struct __attribute__((packed)) acpi_madt_local_apic {
    acpi_subtable_header header;
    u8 processor_id; // the processor object's id
    u8 id;           // its local APIC id
    u32 lapic_flags;
};
static_assert(sizeof(acpi_madt_local_apic) == 8);

struct __attribute__((packed)) acpi_madt_io_apic {
    acpi_subtable_header header;
    u8 id;
    u8 reserved;
    u32 address;
    u32 global_irq_base;
};
static_assert(sizeof(acpi_madt_io_apic) == 12);

struct __attribute__((packed)) acpi_madt_interrupt_override {
    acpi_subtable_header header;
    u8 bus; // 0: ISA
    u8 source_irq;
    u32 global_irq;
    u16 inti_flags;
};
static_assert(sizeof(acpi_madt_interrupt_override) == 10);

struct __attribute__((packed)) acpi_madt_nmi_source {
    acpi_subtable_header header;
    u16 inti_flags;
    u32 global_irq;
};
static_assert(sizeof(acpi_madt_nmi_source) == 8);

struct __attribute__((packed)) acpi_madt_local_apic_nmi {
    acpi_subtable_header header;
    u8 processor_id; // 0xFF: every processor
    u16 inti_flags;
    u8 lint;
};
static_assert(sizeof(acpi_madt_local_apic_nmi) == 6);

struct __attribute__((packed)) acpi_madt_local_apic_override {
    acpi_subtable_header header;
    u16 reserved;
    u64 address;
};
static_assert(sizeof(acpi_madt_local_apic_override) == 12);

struct __attribute__((packed)) acpi_madt_io_sapic {
    acpi_subtable_header header;
    u8 id;
    u8 reserved;
    u32 global_irq_base;
    u64 address;
};
static_assert(sizeof(acpi_madt_io_sapic) == 16);

struct __attribute__((packed)) acpi_madt_local_sapic {
    acpi_subtable_header header;
    u8 processor_id;
    u8 id;
    u8 eid;
    u8 reserved[3];
    u32 lapic_flags;
    u32 uid;
    char uid_string[1]; // NUL-terminated, to the subtable's end
};
static_assert(sizeof(acpi_madt_local_sapic) == 17);

struct __attribute__((packed)) acpi_madt_interrupt_source {
    acpi_subtable_header header;
    u16 inti_flags;
    u8 type;
    u8 id;
    u8 eid;
    u8 io_sapic_vector;
    u32 global_irq;
    u32 flags;
};
static_assert(sizeof(acpi_madt_interrupt_source) == 16);

struct __attribute__((packed)) acpi_madt_local_x2apic {
    acpi_subtable_header header;
    u16 reserved;
    u32 local_apic_id;
    u32 lapic_flags;
    u32 uid;
};
static_assert(sizeof(acpi_madt_local_x2apic) == 16);

struct __attribute__((packed)) acpi_madt_local_x2apic_nmi {
    acpi_subtable_header header;
    u16 inti_flags;
    u32 uid;
    u8 lint;
    u8 reserved[3];
};
static_assert(sizeof(acpi_madt_local_x2apic_nmi) == 12);

// ---- HPET -------------------------------------------------------------

struct __attribute__((packed)) acpi_table_hpet {
    acpi_table_header header;
    u32 id; // the block's capabilities word, low half
    acpi_generic_address address;
    u8 sequence; // HPET number
    u16 minimum_tick;
    u8 flags; // page protection
};
static_assert(sizeof(acpi_table_hpet) == 56);
static_assert(__builtin_offsetof(acpi_table_hpet, address) == 40);

// ---- MCFG -------------------------------------------------------------

struct __attribute__((packed)) acpi_table_mcfg {
    acpi_table_header header;
    u8 reserved[8];
};
static_assert(sizeof(acpi_table_mcfg) == 44);

// One memory-mapped configuration window; entries follow the table head
// up to its length.
struct __attribute__((packed)) acpi_mcfg_allocation {
    u64 address;
    u16 pci_segment;
    u8 start_bus_number;
    u8 end_bus_number;
    u32 reserved;
};
static_assert(sizeof(acpi_mcfg_allocation) == 16);

// ---- SRAT, SLIT --------------------------------------------------------

struct __attribute__((packed)) acpi_table_srat {
    acpi_table_header header;
    u32 table_revision;
    u64 reserved;
};
static_assert(sizeof(acpi_table_srat) == 48);

enum acpi_srat_type {
    ACPI_SRAT_TYPE_CPU_AFFINITY = 0,
    ACPI_SRAT_TYPE_MEMORY_AFFINITY = 1,
    ACPI_SRAT_TYPE_X2APIC_CPU_AFFINITY = 2,
};

struct __attribute__((packed)) acpi_table_slit {
    acpi_table_header header;
    u64 locality_count;
    u8 entry[1]; // locality_count squared distances
};
static_assert(sizeof(acpi_table_slit) == 45);

// ---- ECDT: the embedded controller before the namespace ------------------

struct __attribute__((packed)) acpi_table_ecdt {
    acpi_table_header header;
    acpi_generic_address control; // command/status port
    acpi_generic_address data;
    u32 uid;
    u8 gpe;
    u8 id[1]; // the controller's namespace path, NUL-terminated
};
static_assert(__builtin_offsetof(acpi_table_ecdt, control.address) == 40);
static_assert(__builtin_offsetof(acpi_table_ecdt, data.address) == 52);
static_assert(__builtin_offsetof(acpi_table_ecdt, gpe) == 64);
static_assert(__builtin_offsetof(acpi_table_ecdt, id) == 65);
