// Private to the kit's resource files: the acpi_buffer output rule shared by
// decode, encode and the routing table.
#pragma once

#include <tovix/acpi/kit_rs.h>

namespace acpi_rs {

constexpr acpi_size align_up(acpi_size n) { return (n + ACPI_RS_ALIGN - 1) & ~(acpi_size)(ACPI_RS_ALIGN - 1); }

// Makes `buf` ready for `needed` bytes: allocates for ACPI_ALLOCATE_BUFFER
// (zeroed), checks a caller's length otherwise (AE_BUFFER_OVERFLOW with
// the length needed).  On success buf->length is `needed`.
acpi_status prepare_output(struct acpi_buffer *buf, acpi_size needed);

} // namespace acpi_rs
