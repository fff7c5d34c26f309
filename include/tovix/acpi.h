// The kernel side of ACPI: the switches the boot code and drivers test,
// the table services the architecture's boot code is written against
// (find, check, parse and print the firmware's description tables), the
// operating-system layer the table manager maps memory through, and the
// start-up steps.
#pragma once

#include <tovix/acpi/acpi_tables.h>
#include <tovix/acpi/kit.h>
#include <tovix/acpi/kit_os.h>
#include <tovix/acpi/actbl.h>
#include <tovix/acpi/actbl1.h>
#include <tovix/types.h>
#include <tovix/x86/acpi.h>

extern "C" {

// ---- switches ----------------------------------------------------------

// acpi_disabled, acpi_pci_disabled, acpi_noirq, acpi_strict and the rest
// of the boot code's switches are the architecture's (x86/acpi.h): the
// boot options set them and a failed start-up step sets the first three.

// Which MADT instance the table services hand out ("acpi_apic_instance=").
extern int acpi_apic_instance;
// "acpi_force_table_verification": check every table's checksum already
// while the boot code reads them.
extern bool acpi_verify_table_checksum;

// ---- table services (start-up; the boot code runs them on one CPU) -----

// Sets up the table manager on a static descriptor array and picks the
// MADT instance.  0, or -EINVAL when no valid root pointer or root table
// was found.
int acpi_table_init(void);

using acpi_tbl_table_handler = int (*)(acpi_table_header *table);
// `end` is the address just past the table holding the entry.
using acpi_tbl_entry_handler = int (*)(acpi_subtable_header *header, const unsigned long end);

// Maps the table `id` ("APIC": the chosen instance), calls `handler` on
// it and unmaps it.  0; -ENODEV when ACPI is off or the table absent;
// -EINVAL for a null id or handler.  The handler's result is ignored.
int acpi_table_parse(const char *id, acpi_tbl_table_handler handler);
// Calls `handler` for each subtable of type `entry_id` after the first
// `table_size` bytes of table `id`.  max_entries 0: no limit (result 0);
// otherwise only the first max_entries matches are handled and the result
// is the number of matches found.  -EINVAL on a zero-length subtable or a
// handler's non-zero result, -ENODEV when ACPI is off or the table absent.
int acpi_table_parse_entries(const char *id, unsigned long table_size, int entry_id,
                             acpi_tbl_entry_handler handler, unsigned int max_entries);
int acpi_table_parse_madt(enum acpi_madt_type id, acpi_tbl_entry_handler handler,
                          unsigned int max_entries);
// The walk of acpi_table_parse_entries on a table the caller mapped.
int acpi_parse_entries(const char *id, unsigned long table_size, acpi_tbl_entry_handler handler,
                       acpi_table_header *table, int entry_id, unsigned int max_entries);
// One info line per MADT subtable.
void acpi_table_print_madt_entry(acpi_subtable_header *header);
// Whether the DSDT's OEM identity names firmware whose ACPI tables are
// known to be broken: 1 (critical: give ACPI up unless forced), else 0.
int acpi_blacklisted(void);
// The same question for a DSDT header the caller holds (logs a match).
int acpi_blacklist_match(const acpi_table_header *dsdt);

// The table manager's descriptor array before dynamic memory exists.
#define ACPI_MAX_TABLES 128

// ---- operating-system layer -------------------------------------------

// Set at the start of acpi_early_init: mappings made from then on are
// permanent (reference-counted), before that temporary early ones.
extern u8 acpi_gbl_permanent_mmap;

// The root pointer: "acpi_rsdp=" when given, else the legacy memory scan.
// 0 when none was found.
acpi_physical_address acpi_os_get_root_pointer(void);

void *acpi_os_map_memory(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_memory(void *virt, acpi_size size);
void *acpi_os_map_iomem(acpi_physical_address phys, acpi_size size);
void acpi_os_unmap_iomem(void *virt, acpi_size size);
// The address of [phys, phys + size) inside an existing permanent mapping,
// with a reference taken (give it back with acpi_os_unmap_iomem); null if
// none covers it.
void *acpi_os_get_iomem(acpi_physical_address phys, unsigned int size);
// Maps (unmaps) a register block in system memory space; other spaces: 0
// and nothing done.  -EINVAL for address or width 0, -EIO when the map
// fails.
int acpi_os_map_generic_address(acpi_generic_address *gas);
void acpi_os_unmap_generic_address(acpi_generic_address *gas);

// Register access for the interpreter: widths 8, 16, 32 (ports: any width
// up to 32 rounds up to the next access size) and 64 (memory).
acpi_status acpi_os_read_port(unsigned long port, u32 *value, u32 width);
acpi_status acpi_os_write_port(unsigned long port, u32 value, u32 width);
acpi_status acpi_os_read_memory(acpi_physical_address phys, u64 *value, u32 width);
acpi_status acpi_os_write_memory(acpi_physical_address phys, u64 value, u32 width);

// The kit's console output: one static buffer, printed with no level of
// its own so that multi-part lines join.
__attribute__((format(printf, 1, 2))) void acpi_os_printf(const char *fmt, ...);

// Table overrides from the initial RAM disk: the uncompressed cpio archive
// at its start is searched for kernel/firmware/acpi/ files; the valid
// tables are copied into reserved memory.  Start-up, after the RAM disk is
// reachable through the direct mapping and before acpi_table_init.
void acpi_initrd_override(void *data, size_t size);
// The table manager asks this for every table it installs: a valid
// override with the same signature and OEM table id replaces it (the
// kernel is tainted).  address 0 when there is none.
acpi_status acpi_os_physical_table_override(acpi_table_header *existing,
                                            acpi_physical_address *address, u32 *length);

// ---- start-up ----------------------------------------------------------

// From start_kernel, after the memory allocators: checksums on, permanent
// mappings on, the table array moved to dynamic memory, the SCI's route
// taken from the MADT.  Any failure gives ACPI up.
void acpi_early_init(void);

} // extern "C"

// ---- firmware NVS memory (the sleep glue keeps the list) -----------------
extern "C" {
// Calls func for every NVS region registered at start-up; stops at the
// first non-zero result and returns it.
int acpi_nvs_for_each_region(int (*func)(u64 start, u64 size, void *data), void *data);
}
