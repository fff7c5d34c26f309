// Memory pools: a reserve of preallocated elements for allocations that
// must make progress under memory pressure.  An allocation tries the
// element allocator first (without the system's reserves, retries or
// warnings) and falls back on the reserve; a caller that may sleep waits
// for an element to come back rather than fail.  A freed element refills
// the reserve before anything goes back to the allocator.
//
// The reserve is guarded by `lock` with interrupts disabled, so pools work
// from interrupt context with non-sleeping flags.
#pragma once

#include <tovix/gfp.h>
#include <tovix/spinlock_types.h>
#include <tovix/wait.h>

struct kmem_cache;

typedef void *(mempool_alloc_t)(gfp_t gfp_mask, void *pool_data);
typedef void(mempool_free_t)(void *element, void *pool_data);

extern "C" {

typedef struct mempool_s {
    spinlock_t lock;
    int min_nr;       // elements kept in reserve
    int curr_nr;      // elements in reserve now
    void **elements;  // the reserve, a stack
    void *pool_data;  // the element allocator's argument
    mempool_alloc_t *alloc;
    mempool_free_t *free;
    wait_queue_head_t wait;
} mempool_t;

// Null when the record, the array or any of the min_nr elements cannot be
// had (everything taken is given back).
mempool_t *mempool_create(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn, void *pool_data);
mempool_t *mempool_create_node(int min_nr, mempool_alloc_t *alloc_fn, mempool_free_t *free_fn,
                               void *pool_data, gfp_t gfp_mask, int nid);
void mempool_destroy(mempool_t *pool);
void *mempool_alloc(mempool_t *pool, gfp_t gfp_mask);
void mempool_free(void *element, mempool_t *pool);
int mempool_resize(mempool_t *pool, int new_min_nr, gfp_t gfp_mask);

// Element allocators: a slab cache, kmalloc of a size, pages of an order
// (the element is the first page).
void *mempool_alloc_slab(gfp_t gfp_mask, void *pool_data);
void mempool_free_slab(void *element, void *pool_data);
void *mempool_kmalloc(gfp_t gfp_mask, void *pool_data);
void mempool_kfree(void *element, void *pool_data);
void *mempool_alloc_pages(gfp_t gfp_mask, void *pool_data);
void mempool_free_pages(void *element, void *pool_data);

} // extern "C"

static inline mempool_t *mempool_create_slab_pool(int min_nr, struct kmem_cache *cache)
{
    return mempool_create(min_nr, mempool_alloc_slab, mempool_free_slab, cache);
}
static inline mempool_t *mempool_create_kmalloc_pool(int min_nr, size_t size)
{
    return mempool_create(min_nr, mempool_kmalloc, mempool_kfree, (void *)size);
}
static inline mempool_t *mempool_create_page_pool(int min_nr, int order)
{
    return mempool_create(min_nr, mempool_alloc_pages, mempool_free_pages, (void *)(long)order);
}
