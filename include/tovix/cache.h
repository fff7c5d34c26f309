// Cache-line size for laying out shared records.  The processors this
// system runs on have 64-byte lines; the slab allocator's colouring reads
// the boot CPU's own figure at run time instead.
#pragma once

#define L1_CACHE_SHIFT 6
#define L1_CACHE_BYTES (1 << L1_CACHE_SHIFT)
#define SMP_CACHE_BYTES L1_CACHE_BYTES

// Starts the member (or object) on a cache line of its own, so that what
// other CPUs write next to it does not bounce its line.
#define ____cacheline_aligned __attribute__((aligned(SMP_CACHE_BYTES)))
