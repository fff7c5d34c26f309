// In-place array sorting.
#pragma once

#include <tovix/types.h>

extern "C" {
// Heapsort of num elements of size bytes at base: O(n log n) comparisons,
// no allocation, not stable.  cmp answers like the C library's comparator.
// swap may be NULL: then elements of 4 bytes at a 4-byte aligned base are
// exchanged as 32-bit words and any others byte by byte.
void sort(void *base, size_t num, size_t size,
          int (*cmp)(const void *, const void *),
          void (*swap)(void *, void *, int size));
}
