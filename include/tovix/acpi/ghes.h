// Generic hardware error sources: firmware reports errors through status
// blocks in memory, each named by a HEST generic entry; this driver reads,
// prints, acts on and clears them.
#pragma once

#include <tovix/acpi/apei.h>
#include <tovix/acpi/cper.h>

#define GHES_SEV_NO 0
#define GHES_SEV_CORRECTED 1
#define GHES_SEV_RECOVERABLE 2
#define GHES_SEV_PANIC 3

extern "C" {

// The "ghes.disable" switch.
extern bool ghes_disable;

// Start-up (initcall level 6); safe to call again once it has succeeded.
int ghes_init(void);
// A CPER severity as the driver grades it.
int ghes_severity(int severity);

} // extern "C"
