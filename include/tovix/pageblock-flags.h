// Page-block flags: four bits per block of 512 pages (order 9), in each
// zone's `pageblock_flags` bitmap: the block's migrate type (three bits)
// and the compaction skip hint.
//
// For the block with index b = (pfn - zone start rounded down to a block)
// / 512 the bit index is i = 4b, in word i / 32, and a field ending at bit
// e of the four lies at shift 31 - (i mod 32) - e: the first block of a
// word has its four bits at the top.  A field is changed with a
// compare-and-swap loop on its word, so no zone lock is needed for the
// word itself.
#pragma once

#include <tovix/types.h>

enum pageblock_bits {
    PB_migrate = 0,
    PB_migrate_end = PB_migrate + 3 - 1,
    PB_migrate_skip = 3,
    NR_PAGEBLOCK_BITS = 4,
};

#define pageblock_order 9
#define pageblock_nr_pages (1UL << pageblock_order)
#define MIGRATETYPE_MASK ((1UL << (PB_migrate_end + 1)) - 1)

struct page;

extern "C" {
// The field ending at end_bitidx of pfn's block, masked with mask.
unsigned long get_pfnblock_flags_mask(struct page *page, unsigned long pfn, unsigned long end_bitidx,
                                      unsigned long mask);
void set_pfnblock_flags_mask(struct page *page, unsigned long flags, unsigned long pfn,
                             unsigned long end_bitidx, unsigned long mask);
// Stores the block's type; while grouping by mobility is off, every type
// below MIGRATE_PCPTYPES is stored as MIGRATE_UNMOVABLE.
void set_pageblock_migratetype(struct page *page, int migratetype);
int get_pageblock_migratetype(struct page *page);
}
