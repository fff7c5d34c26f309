// Lists of physical address ranges in a caller's fixed array, for the
// start-up code that builds, merges, cuts and sorts them (the direct
// mapping's extent, the memory-type clean-up).
//
// A range is the half-open [start, end); an entry whose end is 0 is an
// empty slot.  az is the array's capacity; the adding operations also take
// the number of entries in use, nr_range, and return the new one.  Nothing
// here allocates or locks: the caller owns the array.
#pragma once

#include <tovix/types.h>

extern "C" {

struct range {
    u64 start;
    u64 end;
};

// Appends [start, end) as entry nr_range; an empty range or a full array
// changes nothing.
int add_range(struct range *range, int az, int nr_range, u64 start, u64 end);
// The union of [start, end) and every in-use entry it overlaps or touches
// replaces them, appended last; the entries after a merged one move down.
int add_range_with_merge(struct range *range, int az, int nr_range, u64 start, u64 end);
// Cuts [start, end) out of every slot.  An entry split in two keeps its
// lower part; the upper goes to the first empty slot, or is dropped (with
// an error message) when there is none.
void subtract_range(struct range *range, int az, u64 start, u64 end);
// Packs the non-empty entries to the front, sorts them by start and
// returns their number.
int clean_sort_range(struct range *range, int az);
// Sorts the first nr_range entries by start.
void sort_range(struct range *range, int nr_range);

} // extern "C"

static_assert(sizeof(struct range) == 16);
