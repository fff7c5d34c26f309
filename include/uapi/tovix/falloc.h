// fallocate modes.
#pragma once

#define FALLOC_FL_KEEP_SIZE 0x01      // allocate without growing the file
#define FALLOC_FL_PUNCH_HOLE 0x02     // free the range (with KEEP_SIZE only)
#define FALLOC_FL_COLLAPSE_RANGE 0x08 // remove the range, closing the gap
#define FALLOC_FL_ZERO_RANGE 0x10     // zero the range
