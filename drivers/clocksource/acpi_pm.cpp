// The ACPI power-management timer as the "acpi_pm" clock source.
#include <tovix/acpi_pmtmr.h>

extern "C" {

u32 pmtmr_ioport;

} // extern "C"
