// Temporary mappings of physical memory before the page allocator runs:
// the boot-time ioremap slots of the fixmap (FIX_BTMAP_END to
// FIX_BTMAP_BEGIN), which fill one page table of their own in
// middle-directory entry 510.  The slots are handed out as
// FIX_BTMAPS_SLOTS windows of NR_FIX_BTMAPS pages; a mapping is released
// with the size it was made with, and mappings nest like a stack.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/fixmap.h>

#define NR_FIX_BTMAPS 64
#define FIX_BTMAPS_SLOTS 8
#define TOTAL_FIX_BTMAPS (NR_FIX_BTMAPS * FIX_BTMAPS_SLOTS)
static_assert(TOTAL_FIX_BTMAPS == FIX_BTMAP_BEGIN - FIX_BTMAP_END + 1);

extern "C" {
// Installs the slots' page table; before any early mapping.
void early_ioremap_init(void);
// Device memory (uncached) and RAM (cached); null when no window is free.
void *early_ioremap(phys_addr_t phys_addr, unsigned long size);
void *early_memremap(phys_addr_t phys_addr, unsigned long size);
void early_iounmap(void *addr, unsigned long size);
}
