// Boot-time allocation on top of the boot memory map (memblock.h), and
// the hand-over of what is left to the page allocator.
//
// The __alloc_bootmem family returns zeroed kernel (low-memory) addresses
// searched from `goal` up to the allowed limit, retrying from 0 when the
// goal cannot be met; the plain forms stop the system when nothing is
// left, the _nopanic forms return null.  Once the slab allocator is up the
// same calls are served by a zeroed, non-sleeping kmalloc (with a one-time
// warning).
#pragma once

#include <tovix/types.h>

struct page;
typedef struct pglist_data pg_data_t;

// Flags of alloc_large_system_hash.
#define SYSHASH_BOOTMEM 0x1   // take the table from boot memory
#define SYSHASH_MIN_SHIFT 0x2 // *hash_shift holds a minimum for the automatic size

extern "C" {

// The frame after the last RAM frame, after the last low-memory frame, and
// the first frame after the kernel image.
extern unsigned long max_pfn;
extern unsigned long max_low_pfn;
extern unsigned long min_low_pfn;

void *__alloc_bootmem(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node(pg_data_t *pgdat, unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_node_nopanic(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                   unsigned long goal);
void *__alloc_bootmem_node_high(pg_data_t *pgdat, unsigned long size, unsigned long align,
                                unsigned long goal);
void *__alloc_bootmem_low(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_nopanic(unsigned long size, unsigned long align, unsigned long goal);
void *__alloc_bootmem_low_node(pg_data_t *pgdat, unsigned long size, unsigned long align,
                               unsigned long goal);
// Take the physical range out of the reserved list again.
void free_bootmem(unsigned long physaddr, unsigned long size);
void free_bootmem_node(pg_data_t *pgdat, unsigned long physaddr, unsigned long size);

// ---- The hand-over (once, from mem_init)

// Clears every zone's managed count, once per boot: before any page is
// released, so that every page is counted exactly once.
void reset_all_zones_managed_pages(void);
// Releases the free low memory of the boot map, and the map's own arrays
// when they were allocated; returns the pages released.
unsigned long free_all_bootmem(void);
// A block of boot memory to the buddy allocator, counted as managed.
void __free_pages_bootmem(struct page *page, unsigned int order);
// After the hand-over: every whole frame of [addr, addr + size).
void free_bootmem_late(unsigned long addr, unsigned long size);

// A boot-time hash table of a power of two buckets between the limits (0:
// none), sized from low memory by scale when numentries is 0; failure to
// get even one page stops the system.
void *alloc_large_system_hash(const char *tablename, unsigned long bucketsize, unsigned long numentries,
                              int scale, int flags, unsigned int *hash_shift, unsigned int *hash_mask,
                              unsigned long low_limit, unsigned long high_limit);
// Spread hash tables over nodes: always 0 here.
extern int hashdist;

} // extern "C"
