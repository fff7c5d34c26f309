// Private to the x86 memory set-up: how init_memory_mapping cuts a range
// into pieces by page size (portable, so the host tests check it), and
// the start-up steps init.cpp and init_32.cpp share.
#pragma once

#include <tovix/types.h>

// Bits of page_size_mask and of a piece's mask.
#define PG_LEVEL_4K 1
#define PG_LEVEL_2M 2
#define PG_LEVEL_1G 3

// A piece of a range to map directly, with the page sizes it may use.
struct map_range {
    unsigned long start;
    unsigned long end;
    unsigned int page_size_mask;
};

// At most a head, a middle and a tail.
#define NR_RANGE_MR 3

// Cuts [start, end) into 4 KiB pieces up to the first 2 MiB boundary
// (the whole first 2 MiB when start is 0) and after the last one, and
// 2 MiB blocks between, carrying page_size_mask's 2 MiB bit.  Empty
// pieces are dropped, neighbours with the same mask merged; returns the
// number of pieces.
int split_mem_range(struct map_range *mr, unsigned long start, unsigned long end, unsigned int page_size_mask);

// Before the page allocator runs, a 4 KiB piece may still use a large page
// when the whole large page around it is memory and low memory
// (is_memory(start, size), max_low_pfn in frames).
void adjust_range_page_size_mask(struct map_range *mr, int nr_range, unsigned int page_size_mask,
                                 unsigned long max_low_pfn, bool (*is_memory)(unsigned long, unsigned long));

// "4k", "2M" or "1G": the largest page size a piece may use.
const char *page_size_string(const struct map_range *mr);

// Frame ranges already mapped, kept sorted, disjoint and never touching.
struct pfn_range {
    unsigned long start, end;
};
// Adds [start, end) to the nr ranges of a list of room max, merging it
// with every range it overlaps or touches; returns the new count, or -1
// (list unchanged) when it would need a slot past max.
int add_pfn_range(struct pfn_range *ranges, int nr, int max, unsigned long start, unsigned long end);

extern "C" {
// Bounds of the image (vmtovix.ld).
extern char _text[], _etext[], _edata[], __init_begin[], __init_end[];

// The mapping of [start, end) at PAGE_OFFSET with the pages the mask
// allows; returns the end (bytes) mapped.
unsigned long kernel_physical_mapping_init(unsigned long start, unsigned long end,
                                           unsigned long page_size_mask);
// Counts the pages of each size that map the direct mapping, once its
// tables are final (DirectMap lines of /proc/meminfo).
void direct_pages_count_init(void);
// Page tables for every middle-level entry of [start, end) that has none.
void page_table_range_init(unsigned long start, unsigned long end);
}
