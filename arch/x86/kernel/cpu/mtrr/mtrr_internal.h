// Between the range registers' own files; nothing outside this directory
// includes it.
#pragma once

#include <tovix/x86/mtrr.h>

constexpr unsigned MTRR_OPS_SLOTS = 8;

// The physical address width the masks were derived from.
extern unsigned int mtrr_phys_bits;

// Reads the fixed ranges of this processor into frs (88 types).
void get_fixed_ranges(mtrr_type *frs);
// Start-up rewrite of a fragmented layout; true if mtrr_state changed.
bool mtrr_cleanup(unsigned address_bits);
// Reports the inconsistencies the secondaries' programming found.
void mtrr_state_warn(void);
