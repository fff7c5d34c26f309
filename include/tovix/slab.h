// Small-object allocation: slab caches of fixed-size objects and the
// kmalloc size classes built on them.
//
// A cache hands out objects of one size from slabs (runs of pages cut
// into objects); each CPU keeps a small stack of free objects per cache,
// so the common allocation and free take no lock.  kmalloc picks the
// smallest class that fits: 32 bytes to 4 MiB in powers of two, plus 96
// and 192, each with a twin for the DMA zone.  A request of 0 bytes
// returns ZERO_SIZE_PTR, which kfree accepts; one above KMALLOC_MAX_SIZE
// fails.
//
// Until kmem_cache_init has run, every request fails.
#pragma once

#include <tovix/gfp.h>
#include <tovix/types.h>

// Cache flags (kmem_cache_create keeps only SLAB_CREATE_MASK).
#define SLAB_ALIGN_CACHELINE 0x00002000UL  // align objects to cache lines
#define SLAB_ZONE_DMA 0x00004000UL         // slabs from the DMA zone
#define SLAB_RECLAIMABLE 0x00020000UL      // counted and grouped as reclaimable
#define SLAB_PANIC_ON_FAILURE 0x00040000UL // a failed creation stops the system
#define SLAB_RCU_FREE_PAGES 0x00080000UL   // slab pages freed after an RCU grace period
#define SLAB_SPREAD_HINT 0x00100000UL      // accepted, no effect with one node
#define SLAB_KEEP_ON_SLAB 0x00800000UL     // management always inside the slab
#define SLAB_MGMT_OFF_SLAB 0x80000000UL    // internal: the free-index array is elsewhere
#define SLAB_CREATE_MASK                                                                        \
    (SLAB_ALIGN_CACHELINE | SLAB_ZONE_DMA | SLAB_RECLAIMABLE | SLAB_PANIC_ON_FAILURE |            \
     SLAB_RCU_FREE_PAGES | SLAB_SPREAD_HINT | SLAB_KEEP_ON_SLAB)
static_assert(SLAB_CREATE_MASK == 0x9e6000);

// What kmalloc(0) returns: not null, never dereferenceable.
#define ZERO_SIZE_PTR ((void *)16)
#define ZERO_OR_NULL_PTR(x) ((unsigned long)(x) <= (unsigned long)ZERO_SIZE_PTR)

// Size classes: index i holds 2^i bytes for i = 5..22; index 1 holds 96
// and index 2 holds 192; 0, 3 and 4 stay empty.
#define KMALLOC_SHIFT_LOW 5
#define KMALLOC_SHIFT_HIGH 22
#define KMALLOC_MIN_SIZE (1UL << KMALLOC_SHIFT_LOW)
#define KMALLOC_MAX_SIZE (1UL << KMALLOC_SHIFT_HIGH)
#define KMALLOC_CACHES (KMALLOC_SHIFT_HIGH + 1)

struct kmem_cache;

extern "C" {

extern struct kmem_cache *kmalloc_caches[KMALLOC_CACHES];
extern struct kmem_cache *kmalloc_dma_caches[KMALLOC_CACHES];

// ---- Caches

// Null on failure (a report), unless SLAB_PANIC_ON_FAILURE.  The name is
// copied; ctor runs once on each object when its slab is made.
struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align, unsigned long flags,
                                     void (*ctor)(void *));
// Drops a creator reference; the last one destroys a cache without objects in use.
void kmem_cache_destroy(struct kmem_cache *cachep);
// Gives free slabs back; 1 if slabs with objects in use remain.
int kmem_cache_shrink(struct kmem_cache *cachep);
void *kmem_cache_alloc(struct kmem_cache *cachep, gfp_t flags);
void kmem_cache_free(struct kmem_cache *cachep, void *objp);

// ---- kmalloc

void *__kmalloc(size_t size, gfp_t flags);
// Null and ZERO_SIZE_PTR are ignored.
void kfree(const void *p);
// The usable size of a kmalloc object (0 for ZERO_SIZE_PTR).
size_t ksize(const void *objp);
// The class cache for a request; null above KMALLOC_MAX_SIZE, ZERO_SIZE_PTR for 0.
struct kmem_cache *kmalloc_slab(size_t size, gfp_t flags);
// 2^order pages as one compound block.
void *kmalloc_order(size_t size, gfp_t flags, unsigned int order);

// The object itself when it is large enough, else a new one with the old
// contents (the old one stays, or is freed by krealloc); new_size 0 frees
// and gives ZERO_SIZE_PTR.  On failure the old object stays valid.
void *__krealloc(const void *p, size_t new_size, gfp_t flags);
void *krealloc(const void *p, size_t new_size, gfp_t flags);
// Clears the whole usable size before freeing.
void kzfree(const void *p);
// Frees vmalloc or kmalloc memory, whichever addr is.
void kvfree(const void *addr);

// A kernel copy of user memory, or an error pointer (-ENOMEM, -EFAULT).
void *memdup_user(const void *src, size_t len);
// A kernel copy of a user string of at most n bytes with its terminator,
// or an error pointer (-EFAULT, -EINVAL when it is longer).
char *strndup_user(const char *s, long n);

// ---- Start-up

void kmem_cache_init(void);
void kmem_cache_init_late(void);
// True once kmem_cache_init has made the allocator usable.
bool slab_is_available(void);

} // extern "C"

// The class index of a request whose size is fixed when it is built.
static constexpr int kmalloc_index(size_t size)
{
    if (!size)
        return 0;
    if (size <= 32)
        return 5;
    if (size <= 64)
        return 6;
    if (size <= 96)
        return 1;
    if (size <= 128)
        return 7;
    if (size <= 192)
        return 2;
    for (int i = 8; i <= KMALLOC_SHIFT_HIGH; i++)
        if (size <= (1UL << i))
            return i;
    return -1;
}
static_assert(kmalloc_index(33) == 6 && kmalloc_index(65) == 1 && kmalloc_index(129) == 2);
static_assert(kmalloc_index(193) == 8 && kmalloc_index(KMALLOC_MAX_SIZE) == KMALLOC_SHIFT_HIGH);
static_assert(kmalloc_index(KMALLOC_MAX_SIZE + 1) == -1);

// A size fixed when the caller is built picks its class then, and goes
// straight to the class cache.
static __always_inline void *kmalloc(size_t size, gfp_t flags)
{
#ifndef TOVIX_HOST
    if (__builtin_constant_p(size) && size && kmalloc_index(size) > 0) {
        struct kmem_cache *s =
            (flags & GFP_ZONE_DMA) ? kmalloc_dma_caches[kmalloc_index(size)] : kmalloc_caches[kmalloc_index(size)];
        // Null until kmem_cache_init has made the classes.
        return s ? kmem_cache_alloc(s, flags) : nullptr;
    }
#endif
    return __kmalloc(size, flags);
}
static __always_inline void *kzalloc(size_t size, gfp_t flags) { return kmalloc(size, flags | GFP_ZEROED); }
static inline void *kmem_cache_zalloc(struct kmem_cache *k, gfp_t flags) { return kmem_cache_alloc(k, flags | GFP_ZEROED); }
