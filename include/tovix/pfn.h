// Page-frame numbers: a physical address shifted right by the page size.
// Physical addresses are 64 bits wide (PAE); frame numbers fit a long.
#pragma once

#include <tovix/types.h>
#include <tovix/x86/page.h>

// The frame that holds x, the first frame at or after x, and back.
#define PFN_DOWN(x) ((unsigned long)((x) >> PAGE_SHIFT))
#define PFN_UP(x) ((unsigned long)(((x) + PAGE_SIZE - 1) >> PAGE_SHIFT))
#define PFN_PHYS(x) ((phys_addr_t)(x) << PAGE_SHIFT)
// x rounded up to a page boundary.
#define PFN_ALIGN(x) (((unsigned long)(x) + (PAGE_SIZE - 1)) & PAGE_MASK)
