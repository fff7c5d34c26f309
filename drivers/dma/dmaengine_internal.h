// What the DMA-engine core's files share with each other and with the
// host tests.
#pragma once

#include <tovix/types.h>

// Entries of the largest unmap record.
constexpr unsigned int DMAENGINE_UNMAP_MAX = 256;

// The pool (0: 2 entries, 1: 16, 2: 128, 3: 256) of a record of `nr`
// entries, 1 <= nr <= DMAENGINE_UNMAP_MAX.
unsigned int dmaengine_unmap_pool_index(unsigned int nr);
