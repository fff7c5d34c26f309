// The ACPI power-management timer: a free-running 24-bit counter at
// 3,579,545 Hz behind one I/O port.  The FADT parser sets `pmtmr_ioport`;
// "pmtmr=" overrides it.  It is the "acpi_pm" clock source and, without
// an HPET, the TSC's calibration reference.
#pragma once

#include <tovix/types.h>

#define PMTMR_TICKS_PER_SEC 3579545
#define ACPI_PM_MASK 0xffffffu
#define ACPI_PM_OVRRUN (1u << 24)

struct clocksource;

extern "C" {

// The timer's port (0: none).
extern u32 pmtmr_ioport;
extern struct clocksource clocksource_acpi_pm;

// The counter, one port read (0 without a port).
u32 acpi_pm_read_early(void);
u64 acpi_pm_read(struct clocksource *cs);
u64 acpi_pm_read_verified(struct clocksource *cs);

} // extern "C"
