// What the APEI files share among themselves.
#pragma once

#include <tovix/acpi/acpi_tables.h>

// The name of a table-manager status, for the table loaders' messages.
const char *apei_status_text(acpi_status status);
