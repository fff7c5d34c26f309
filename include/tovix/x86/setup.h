// Helpers of the architecture's start-up (setup_arch, init.h) that other
// start-up code calls.
#pragma once

#include <tovix/types.h>

extern "C" {

// The brk area after the kernel image: page tables and other start-up
// data are carved from it until setup_arch closes it (_brk_start 0).
extern unsigned long _brk_start, _brk_end;
// size bytes of the brk area aligned to align; stops the system when it
// is exhausted or closed.
void *extend_brk(size_t size, size_t align);

// Reserves the extended BIOS data area and the memory below 1 MiB that
// the firmware keeps (from i386_start_kernel).
void reserve_ebda_region(void);

} // extern "C"
