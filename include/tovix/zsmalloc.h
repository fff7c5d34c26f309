// zsmalloc: a dense allocator for small objects (64 to 4096 bytes, most
// often compressed pages), for modules.
//
// Objects of one size class live in zspages: groups of up to four order-0
// pages, not physically contiguous and possibly high memory, across which
// the objects follow each other as if the pages were one run (an object
// may straddle two pages).  An object is named by an opaque handle, never
// by an address; zs_map_object gives a temporary address until
// zs_unmap_object.  Between the two the caller holds its processor (no
// sleeping, one mapping at a time per processor); a straddling object is
// reached through the processor's copy buffer, copied in at map unless
// the mode is ZS_MM_WO and back at unmap unless it is ZS_MM_RO.
//
// The class arithmetic below is plain integer code, shared with the host
// tests.
#pragma once

#include <tovix/types.h>

constexpr int ZS_MIN_ALLOC_SIZE = 64;
constexpr int ZS_MAX_ALLOC_SIZE = 4096;
constexpr int ZS_SIZE_CLASS_DELTA = 16;
constexpr int ZS_SIZE_CLASSES = (ZS_MAX_ALLOC_SIZE - ZS_MIN_ALLOC_SIZE) / ZS_SIZE_CLASS_DELTA + 1;
constexpr int ZS_MAX_PAGES_PER_ZSPAGE = 4;
constexpr int ZS_OBJ_INDEX_BITS = 8;
constexpr unsigned long ZS_OBJ_INDEX_MASK = (1ul << ZS_OBJ_INDEX_BITS) - 1;
// A zspage counts as almost empty up to this fraction of its objects.
constexpr int ZS_FULLNESS_THRESHOLD_FRAC = 4;
constexpr int ZS_PAGE_SIZE = 4096;

enum fullness_group {
    ZS_ALMOST_FULL = 0,
    ZS_ALMOST_EMPTY = 1,
    _ZS_NR_FULLNESS_GROUPS = 2, // the groups below have lists
    ZS_EMPTY = 3,
    ZS_FULL = 4,
};

enum zs_mapmode {
    ZS_MM_RW = 0,
    ZS_MM_RO = 1, // nothing is copied back at unmap
    ZS_MM_WO = 2, // nothing is copied in at map
};

// The class serving a request of `size` bytes (1..4096).
constexpr int zs_size_class_index(int size)
{
    return size <= ZS_MIN_ALLOC_SIZE ? 0 : (size - ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA - 1) / ZS_SIZE_CLASS_DELTA;
}

constexpr int zs_class_size(int index) { return ZS_MIN_ALLOC_SIZE + ZS_SIZE_CLASS_DELTA * index; }

// Pages per zspage of a class: the count that wastes the least of its
// pages, the smaller on ties.
constexpr int zs_pages_per_zspage(int size)
{
    int best = 1, best_used = 0;
    for (int k = 1; k <= ZS_MAX_PAGES_PER_ZSPAGE; k++) {
        int bytes = k * ZS_PAGE_SIZE;
        int used = (bytes - bytes % size) * 100 / bytes;
        if (used > best_used) {
            best_used = used;
            best = k;
        }
    }
    return best;
}

constexpr int zs_objects_per_zspage(int size) { return zs_pages_per_zspage(size) * ZS_PAGE_SIZE / size; }

// Offset in page `n` (0-based) of a zspage of objects of `size` bytes of
// the first object that starts in that page.
constexpr int zs_first_obj_offset(int size, int n) { return (int)(((long)n * ZS_PAGE_SIZE + size - 1) / size * size - (long)n * ZS_PAGE_SIZE); }

// The group of a zspage holding `inuse` of its `objects`.
constexpr fullness_group zs_fullness(int inuse, int objects)
{
    if (inuse == 0)
        return ZS_EMPTY;
    if (inuse == objects)
        return ZS_FULL;
    return inuse <= objects / ZS_FULLNESS_THRESHOLD_FRAC ? ZS_ALMOST_EMPTY : ZS_ALMOST_FULL;
}

struct zs_pool;

extern "C" {
// A pool whose zspage pages are allocated with `flags`; null without memory.
struct zs_pool *zs_create_pool(gfp_t flags);
// Frees the pool record; pages of objects still allocated stay (one info
// line per non-empty list tells of them).
void zs_destroy_pool(struct zs_pool *pool);
// A handle of `size` bytes, or 0 (no memory, or size outside 1..4096).
unsigned long zs_malloc(struct zs_pool *pool, size_t size);
// Handle 0 is ignored.
void zs_free(struct zs_pool *pool, unsigned long handle);
// Not from interrupt context; see above.
void *zs_map_object(struct zs_pool *pool, unsigned long handle, enum zs_mapmode mm);
void zs_unmap_object(struct zs_pool *pool, unsigned long handle);
// Bytes of all the pool's zspages.
u64 zs_get_total_size_bytes(struct zs_pool *pool);
}
