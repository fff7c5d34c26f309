// The table manager: finds the root pointer, walks the root table, checks
// each description table and hands them out by signature and instance.
//
// Physical memory is reached only through acpi_table_mem_ops, which the
// platform installs before acpi_initialize_tables: the kernel gives real
// (early, later permanent) mappings, host tests give byte buffers.
#pragma once

#include <tovix/acpi/actbl.h>
#include <tovix/types.h>

using acpi_status = u32;
using acpi_physical_address = u32; // 32 bits wide on this system
using acpi_string = char *;

#define AE_OK 0x0000u
#define AE_ERROR 0x0001u
#define AE_NO_ACPI_TABLES 0x0002u
#define AE_NO_MEMORY 0x0004u
#define AE_NOT_FOUND 0x0005u
#define AE_SUPPORT 0x000Fu
#define AE_ALREADY_EXISTS 0x0007u
#define AE_BAD_PARAMETER 0x1001u
#define AE_BAD_SIGNATURE 0x2001u
#define AE_BAD_HEADER 0x2002u
#define AE_BAD_CHECKSUM 0x2003u
#define AE_INVALID_TABLE_LENGTH 0x2005u
#define ACPI_SUCCESS(s) ((s) == AE_OK)
#define ACPI_FAILURE(s) ((s) != AE_OK)

// Where the rest of the system's physical memory comes from.  map returns
// the bytes [phys, phys + size) or nullptr when that range cannot be
// reached (the container it lies in is smaller); unmap takes back exactly
// what map gave.  root_pointer names the root pointer's address when the
// platform knows it (a boot option, firmware hand-off); 0 asks for the
// legacy memory scan.
struct acpi_table_mem_ops {
    void *(*map)(acpi_physical_address phys, u32 size);
    void (*unmap)(void *virt, u32 size);
    acpi_physical_address (*root_pointer)();
};

// Asked about each table found through the root table or the FADT once
// it passed its own checks: an address it returns (with the length) is
// installed instead, checksum always checked.  0 keeps the firmware's.
using acpi_table_override_fn = acpi_status (*)(acpi_table_header *existing,
                                               acpi_physical_address *address, u32 *length);

// One installed table.  A refused table never gets a descriptor.
struct acpi_table_desc {
    acpi_physical_address address;
    u32 length;
    char signature[ACPI_NAME_SIZE];
    u8 flags;
};
#define ACPI_TABLE_VERIFIED 0x01 // checksum checked and good
#define ACPI_TABLE_REFUSED 0x02  // failed a later check: never handed out
#define ACPI_TABLE_NO_CHECKSUM 0x04 // the FACS: nothing to sum

extern "C" {

void acpi_tables_set_mem_ops(const acpi_table_mem_ops *ops);
void acpi_tables_set_override(acpi_table_override_fn fn);

// Checksums of every table but the root pointer and the root table are
// checked only while this is set.
extern u8 acpi_gbl_verify_table_checksum;
// The FADT, widened to the latest layout: register blocks a revision-1
// table gives only as 32-bit I/O addresses are filled in from those.
extern acpi_table_fadt acpi_gbl_FADT;

// Finds the root pointer in low memory (the EBDA's first KiB, then
// 0xE0000-0xFFFFF).  AE_NOT_FOUND when no valid one is there.
acpi_status acpi_find_root_pointer(acpi_physical_address *rsdp_address);

// Installs the tables into `initial`, `count` descriptors long (no
// resizing before acpi_reallocate_root_table).
acpi_status acpi_initialize_tables(acpi_table_desc *initial, u32 count, u8 allow_resize);
// Moves the descriptors out of the boot array into allocated memory, and
// checks every table not yet checked if verification is now on.
acpi_status acpi_reallocate_root_table();

// Maps the instance'th table of a signature (0 and 1 both mean the first)
// for the caller, who gives it back with acpi_put_table.
acpi_status acpi_get_table(const char *signature, u32 instance, acpi_table_header **out);
void acpi_put_table(acpi_table_header *table);
// Copies only the header.
acpi_status acpi_get_table_header(const char *signature, u32 instance, acpi_table_header *out);

// Byte sum of a range (a good table sums to zero with its checksum field).
u8 acpi_tb_checksum(const u8 *buffer, u32 length);

// Forget every installed table (host tests start each image afresh).
void acpi_tables_reset();

// The index'th installed table, mapped as acpi_get_table does: AE_BAD_PARAMETER
// past the last one, AE_NOT_FOUND for a table that was refused.
acpi_status acpi_get_table_by_index(u32 index, acpi_table_header **out);

} // extern "C"
