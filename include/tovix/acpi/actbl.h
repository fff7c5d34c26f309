// Record layouts of the firmware's ACPI description tables, as they lie in
// memory: the root pointer, the common table header, the root tables and
// the fixed description table.  All little-endian and packed; the sizes
// are fixed by the firmware format, hence the static_asserts.
#pragma once

#include <tovix/types.h>

#define ACPI_SIG_RSDP "RSD PTR "
#define ACPI_SIG_RSDT "RSDT"
#define ACPI_SIG_XSDT "XSDT"
#define ACPI_SIG_FADT "FACP"
#define ACPI_SIG_FACS "FACS"
#define ACPI_SIG_DSDT "DSDT"
#define ACPI_SIG_MADT "APIC"
#define ACPI_SIG_HPET "HPET"
#define ACPI_SIG_MCFG "MCFG"

#define ACPI_NAME_SIZE 4
#define ACPI_OEM_ID_SIZE 6
#define ACPI_OEM_TABLE_ID_SIZE 8

// The header every description table (but the FACS) starts with.
struct __attribute__((packed)) acpi_table_header {
    char signature[ACPI_NAME_SIZE];
    u32 length; // of the whole table, header included
    u8 revision;
    u8 checksum; // all `length` bytes sum to zero
    char oem_id[ACPI_OEM_ID_SIZE];
    char oem_table_id[ACPI_OEM_TABLE_ID_SIZE];
    u32 oem_revision;
    char asl_compiler_id[ACPI_NAME_SIZE];
    u32 asl_compiler_revision;
};
static_assert(sizeof(acpi_table_header) == 36);

// The root pointer.  Revision 0 ends after rsdt_physical_address (20
// bytes, covered by `checksum`); revision 2 and later add the XSDT and
// an extended checksum over all 36 bytes.
struct __attribute__((packed)) acpi_table_rsdp {
    char signature[8];
    u8 checksum;
    char oem_id[ACPI_OEM_ID_SIZE];
    u8 revision;
    u32 rsdt_physical_address;
    u32 length;
    u64 xsdt_physical_address;
    u8 extended_checksum;
    u8 reserved[3];
};
static_assert(sizeof(acpi_table_rsdp) == 36);
#define ACPI_RSDP_CHECKSUM_LENGTH 20
#define ACPI_RSDP_XCHECKSUM_LENGTH 36
#define ACPI_RSDP_SCAN_STEP 16

// Root tables: the header, then 32-bit (RSDT) or 64-bit (XSDT) physical
// addresses up to `length`.  XSDT entries sit at 4-byte alignment only.
struct __attribute__((packed)) acpi_table_rsdt {
    acpi_table_header header;
    u32 table_offset_entry[1];
};
struct __attribute__((packed)) acpi_table_xsdt {
    acpi_table_header header;
    u64 table_offset_entry[1];
};
static_assert(sizeof(acpi_table_rsdt) == 40);
static_assert(sizeof(acpi_table_xsdt) == 44);

// A register block: its address space, width and address.
struct __attribute__((packed)) acpi_generic_address {
    u8 space_id;
    u8 bit_width;
    u8 bit_offset;
    u8 access_width;
    u64 address;
};
static_assert(sizeof(acpi_generic_address) == 12);

#define ACPI_ADR_SPACE_SYSTEM_MEMORY 0
#define ACPI_ADR_SPACE_SYSTEM_IO 1

// The fixed description table ("FACP").  Revision 1 ends at `flags` (116
// bytes) and has only the 32-bit block addresses; revision 3 runs to
// xgpe1_block (244); revision 5 adds the sleep registers (268) and
// revision 6 the hypervisor identity (276).
struct __attribute__((packed)) acpi_table_fadt {
    acpi_table_header header;
    u32 facs;
    u32 dsdt;
    u8 model;
    u8 preferred_profile;
    u16 sci_interrupt;
    u32 smi_command;
    u8 acpi_enable;
    u8 acpi_disable;
    u8 s4_bios_request;
    u8 pstate_control;
    u32 pm1a_event_block;
    u32 pm1b_event_block;
    u32 pm1a_control_block;
    u32 pm1b_control_block;
    u32 pm2_control_block;
    u32 pm_timer_block;
    u32 gpe0_block;
    u32 gpe1_block;
    u8 pm1_event_length;
    u8 pm1_control_length;
    u8 pm2_control_length;
    u8 pm_timer_length;
    u8 gpe0_block_length;
    u8 gpe1_block_length;
    u8 gpe1_base;
    u8 cst_control;
    u16 c2_latency;
    u16 c3_latency;
    u16 flush_size;
    u16 flush_stride;
    u8 duty_offset;
    u8 duty_width;
    u8 day_alarm;
    u8 month_alarm;
    u8 century;
    u16 boot_flags;
    u8 reserved;
    u32 flags;
    acpi_generic_address reset_register;
    u8 reset_value;
    u16 arm_boot_flags;
    u8 minor_revision;
    u64 Xfacs;
    u64 Xdsdt;
    acpi_generic_address xpm1a_event_block;
    acpi_generic_address xpm1b_event_block;
    acpi_generic_address xpm1a_control_block;
    acpi_generic_address xpm1b_control_block;
    acpi_generic_address xpm2_control_block;
    acpi_generic_address xpm_timer_block;
    acpi_generic_address xgpe0_block;
    acpi_generic_address xgpe1_block;
    acpi_generic_address sleep_control;
    acpi_generic_address sleep_status;
    u64 hypervisor_id;
};
static_assert(__builtin_offsetof(acpi_table_fadt, sci_interrupt) == 46);
static_assert(__builtin_offsetof(acpi_table_fadt, pm_timer_block) == 76);
static_assert(__builtin_offsetof(acpi_table_fadt, century) == 108);
static_assert(__builtin_offsetof(acpi_table_fadt, flags) == 112);
static_assert(__builtin_offsetof(acpi_table_fadt, reset_register) == 116);
static_assert(__builtin_offsetof(acpi_table_fadt, Xdsdt) == 140);
static_assert(__builtin_offsetof(acpi_table_fadt, xpm_timer_block) == 208);
static_assert(__builtin_offsetof(acpi_table_fadt, sleep_control) == 244);
static_assert(sizeof(acpi_table_fadt) == 276);
#define ACPI_FADT_V1_SIZE 116
#define ACPI_FADT_V3_SIZE 244

// FADT flags the callers look at.
#define ACPI_FADT_RESET_REGISTER (1u << 10)

// The firmware control structure has no standard header: signature and
// length only, no checksum.
struct __attribute__((packed)) acpi_table_facs {
    char signature[4];
    u32 length;
    u32 hardware_signature;
    u32 firmware_waking_vector;
    u32 global_lock;
    u32 flags;
    u64 xfirmware_waking_vector;
    u8 version;
    u8 reserved[3];
    u32 ospm_flags;
    u8 reserved1[24];
};
static_assert(sizeof(acpi_table_facs) == 64);
