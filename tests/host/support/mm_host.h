// Controls of the page allocator's host stand-ins (mm_host.cpp).
#pragma once

#include <tovix/types.h>

struct task_struct;
struct image_layout;

// The boot memory map the zone set-up and the hand-over read (the real
// one, emptied by the reset).
void host_memblock_reset();
void host_memblock_add(phys_addr_t base, phys_addr_t size);
void host_memblock_reserve(phys_addr_t base, phys_addr_t size);
// Frees every boot allocation and frame buffer.
void host_mm_free_all();
// The contents of a frame as the temporary mappings see it.
unsigned char *host_frame(unsigned long pfn);
// Temporary mappings still held.
int host_kmap_depth();
// The task the allocator sees as current.
task_struct *host_task();
// Calls of the host's OOM killer, which marks the host task as its victim.
extern "C" unsigned int host_oom_kills;
// Section marks for the summary line.
using host_image_layout_fn = void (*)(struct image_layout *);
void host_set_image_layout(host_image_layout_fn fn);
