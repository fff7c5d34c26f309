// What the compressed swap cache (mm/zswap.cpp) shares with its tests:
// the entry and tree records, the pool, the counters and the operations
// the frontswap table and zbud call.
#pragma once

#include <tovix/atomic.h>
#include <tovix/frontswap.h>
#include <tovix/rbtree.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <tovix/zbud.h>

struct page;

// One stored page.  refcount: 1 while in the tree, plus one per load or
// writeback under way; freed at 0.  All under its tree's lock.
struct zswap_entry {
    struct rb_node rbnode;
    u32 offset;
    s32 refcount;
    u32 length;
    unsigned long handle;
};

// In front of the compressed bytes in the pool.
struct zswap_header {
    u32 swpentry;
};
static_assert(sizeof(struct zswap_header) == 4);

struct zswap_tree {
    struct rb_root rbroot;
    spinlock_t lock;
    // Writebacks working on this tree's entries: area invalidation waits
    // for them before it frees entries and tree.
    atomic_t writebacks;
};

enum comp_op {
    ZSWAP_COMPOP_COMPRESS = 0,
    ZSWAP_COMPOP_DECOMPRESS = 1,
};

enum zswap_get_swap_ret {
    ZSWAP_SWAPCACHE_NEW = 0,
    ZSWAP_SWAPCACHE_EXIST = 1,
    ZSWAP_SWAPCACHE_FAIL = 2,
};

constexpr unsigned ZSWAP_MAX_SWAPFILES = 29;

extern "C" {

extern struct zswap_tree *zswap_trees[ZSWAP_MAX_SWAPFILES];
extern struct zbud_pool *zswap_pool;
extern struct frontswap_ops zswap_frontswap_ops;
extern bool zswap_enabled;
extern char *zswap_compressor;
extern unsigned int zswap_max_pool_percent;

extern u64 zswap_pool_limit_hit;
extern u64 zswap_reject_reclaim_fail;
extern u64 zswap_reject_alloc_fail;
extern u64 zswap_reject_kmemcache_fail;
extern u64 zswap_reject_compress_poor;
extern u64 zswap_written_back_pages;
extern u64 zswap_duplicate_entry;
extern u64 zswap_pool_pages;
extern atomic_t zswap_stored_pages;

void zswap_frontswap_init(unsigned type);
int zswap_frontswap_store(unsigned type, pgoff_t offset, struct page *page);
int zswap_frontswap_load(unsigned type, pgoff_t offset, struct page *page);
void zswap_frontswap_invalidate_page(unsigned type, pgoff_t offset);
void zswap_frontswap_invalidate_area(unsigned type);
int zswap_writeback_entry(struct zbud_pool *pool, unsigned long handle);
int zswap_comp_op(enum comp_op op, const u8 *src, unsigned int slen, u8 *dst, unsigned int *dlen);

// The entry at offset with a reference taken, or null; and the drop of a
// reference (freeing the entry at the last one).  Under no lock.
struct zswap_entry *zswap_entry_find_get(struct zswap_tree *tree, pgoff_t offset);
void zswap_entry_put_unlocked(struct zswap_tree *tree, struct zswap_entry *entry);

} // extern "C"
