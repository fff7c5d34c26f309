// zbud: a pool of whole pages, each holding at most two objects of up to
// 3968 bytes: a "first" buddy packed against the page's header chunk and
// a "last" buddy packed against the page's end.  Space is counted in
// 64-byte chunks.  A handle is the object's kernel address (pool pages
// are low memory, always mapped), valid until it is freed.
//
// Contract: every call takes the pool's spinlock itself and never sleeps
// under it; zbud_alloc sleeps only when its gfp allows.  zbud_reclaim_page
// calls the owner's evict without the lock; evict may sleep and must free
// the handle (zbud_free) when it answers 0.
#pragma once

#include <tovix/errno.h>
#include <tovix/gfp.h>
#include <tovix/types.h>

struct zbud_pool;

struct zbud_ops {
    int (*evict)(struct zbud_pool *pool, unsigned long handle);
};

// The chunk arithmetic, shared by the allocator and its tests.
constexpr unsigned ZBUD_PAGE_SIZE = 4096;
constexpr unsigned ZBUD_NCHUNKS_ORDER = 6;
constexpr unsigned ZBUD_CHUNK_SHIFT = 12 - ZBUD_NCHUNKS_ORDER;
constexpr unsigned ZBUD_CHUNK_SIZE = 1u << ZBUD_CHUNK_SHIFT;        // 64 bytes
constexpr unsigned ZBUD_NCHUNKS = ZBUD_PAGE_SIZE >> ZBUD_CHUNK_SHIFT; // 64 per page
// The header takes the first chunk; one more is the least the other
// buddy can be.
constexpr unsigned ZBUD_MAX_SIZE = ZBUD_PAGE_SIZE - 2 * ZBUD_CHUNK_SIZE; // 3968

// Chunks an object of size bytes takes.
constexpr unsigned zbud_size_to_chunks(size_t size) { return (unsigned)((size + ZBUD_CHUNK_SIZE - 1) >> ZBUD_CHUNK_SHIFT); }
// Chunks still free in a page with these buddies (the header counts).
constexpr unsigned zbud_free_chunks(unsigned first_chunks, unsigned last_chunks)
{
    return ZBUD_NCHUNKS - first_chunks - last_chunks - 1;
}
// 0 when an allocation of size bytes with gfp may be tried.
constexpr int zbud_check_size(size_t size, gfp_t gfp)
{
    if (!size || (gfp & GFP_ZONE_HIGHMEM))
        return -EINVAL;
    if (size > ZBUD_MAX_SIZE)
        return -ENOSPC;
    return 0;
}
// Handles from the page's address: the first buddy right behind the
// header, the last ending at the page end.
constexpr unsigned long zbud_first_handle(unsigned long page_addr) { return page_addr + ZBUD_CHUNK_SIZE; }
constexpr unsigned long zbud_last_handle(unsigned long page_addr, unsigned last_chunks)
{
    return page_addr + ZBUD_PAGE_SIZE - ((unsigned long)last_chunks << ZBUD_CHUNK_SHIFT);
}
constexpr bool zbud_handle_is_first(unsigned long handle)
{
    return ((handle - ZBUD_CHUNK_SIZE) & (ZBUD_PAGE_SIZE - 1)) == 0;
}

extern "C" {

struct zbud_pool *zbud_create_pool(gfp_t gfp, struct zbud_ops *ops);
void zbud_destroy_pool(struct zbud_pool *pool);
// 0, -EINVAL (size 0 or high memory asked), -ENOSPC (above 3968), -ENOMEM.
int zbud_alloc(struct zbud_pool *pool, size_t size, gfp_t gfp, unsigned long *handle);
void zbud_free(struct zbud_pool *pool, unsigned long handle);
// 0 when a page was freed, -EINVAL (no evict, empty pool, retries 0), -EAGAIN.
int zbud_reclaim_page(struct zbud_pool *pool, unsigned int retries);
void *zbud_map(struct zbud_pool *pool, unsigned long handle);
void zbud_unmap(struct zbud_pool *pool, unsigned long handle);
u64 zbud_get_pool_size(struct zbud_pool *pool);

} // extern "C"
