// What the ACPI glue's files share among themselves.
#pragma once

#include <tovix/acpi/acpi_tables.h>

extern "C" {
// The table manager's view of memory: the OS layer's mappings and the
// "acpi_rsdp=" root pointer.
extern const acpi_table_mem_ops acpi_os_table_ops;
}
