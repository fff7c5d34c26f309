// Geometry of a grown descriptor array: how many slots a table made for
// descriptor `nr` has, and where its two bitmaps and its slot array are
// allocated.  Kept free of kernel services so the host tests can check the
// arithmetic the 32-bit target uses.
#pragma once

#include <tovix/types.h>

// Slots of a table able to hold descriptor `nr`: 256 times the smallest
// power of two above nr / 256, capped by the system's bound `nr_open`
// rounded up to whole bitmap words.
static constexpr unsigned int fdtable_slots(unsigned int nr, unsigned int nr_open)
{
    unsigned long long units = 1;
    while (units <= nr / 256u)
        units <<= 1;
    unsigned long long slots = units * 256u;
    if (slots > nr_open)
        slots = ((unsigned long long)nr_open + 31u) & ~31ull;
    return (unsigned int)slots;
}

// Bytes of the block holding both bitmaps (the open bitmap first, the
// close-on-exec bitmap slots / 8 bytes after it); never below a cache line.
static constexpr size_t fdtable_bitmap_bytes(unsigned int slots)
{
    size_t bytes = 2u * (size_t)slots / 8u;
    return bytes < 64u ? 64u : bytes;
}

// Arrays up to this size come from kmalloc; larger ones, and ones kmalloc
// cannot supply, from vmalloc.
constexpr size_t FDTABLE_KMALLOC_MAX = 32768;

static constexpr bool fdtable_array_from_kmalloc(size_t bytes) { return bytes <= FDTABLE_KMALLOC_MAX; }
