// Small-object allocation.  Until the memory allocators exist every
// allocation fails (with a not-built report) and callers take their
// out-of-memory path.
#pragma once

#include <tovix/types.h>

#define __GFP_WAIT 0x10u
#define __GFP_IO 0x40u
#define __GFP_FS 0x80u
#define __GFP_NOWARN 0x200u
#define __GFP_ZERO 0x8000u
#define __GFP_HIGH 0x20u
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOWAIT 0u
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)

extern "C" {
void *__kmalloc(size_t size, gfp_t flags);
void kfree(const void *p);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
// True once the slab allocator can serve requests.
bool slab_is_available(void);
}

static inline void *kmalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags); }
static inline void *kzalloc(size_t size, gfp_t flags) { return __kmalloc(size, flags | __GFP_ZERO); }
