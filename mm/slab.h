// Private to the slab allocator (mm/slab.cpp, mm/slab_common.cpp).
//
// The first half is arithmetic with no state: how a cache's slabs are laid
// out, which alignment an object gets, how large the per-CPU stacks are,
// which size class a request falls in.  It builds on the host as well, so
// the test program checks the exact rules the kernel uses.  The second
// half is the allocator's shared state and the steps that the boot
// sequence, creation, tuning and shrinking share between the two files.
#pragma once

#include <tovix/errno.h>
#include <tovix/kernel.h>
#include <tovix/slab.h>
#include <tovix/slab_def.h>
#include <tovix/types.h>

// ---- Layout arithmetic

namespace slab_layout {

constexpr size_t SLAB_PAGE_SIZE = 4096;
// The highest order the search looks at: objects up to 4 MiB.
constexpr unsigned int MAX_GFPORDER = 10;
// Free indices are one byte each.
constexpr unsigned int MAX_OBJS_PER_SLAB = 255;
// Below this an object would let a page hold more objects than one-byte
// indices can number.
constexpr size_t MIN_OBJ_SIZE = 16;
// From this size up management may live off the slab (a 32nd of a page).
constexpr size_t OFF_SLAB_MIN_SIZE = SLAB_PAGE_SIZE >> 5;
constexpr size_t WORD = 4;

constexpr size_t align_up(size_t x, size_t a) { return (x + a - 1) / a * a; }

struct estimate {
    unsigned int num;  // objects per slab
    size_t left_over;  // bytes used by neither objects nor management
};

// Objects of buffer_size bytes in a slab of 2^order pages, with the free
// index array inside the slab unless off_slab.
constexpr estimate cache_estimate(unsigned int order, size_t buffer_size, size_t align, bool off_slab)
{
    size_t slab = SLAB_PAGE_SIZE << order;
    if (off_slab) {
        size_t num = slab / buffer_size;
        return {(unsigned int)num, slab - num * buffer_size};
    }
    // One index byte per object, the array padded to the alignment.
    size_t num = slab / (buffer_size + 1);
    if (num && slab - num * buffer_size < align_up(num, align))
        num--;
    size_t mgmt = align_up(num, align);
    return {(unsigned int)num, slab - num * buffer_size - mgmt};
}

struct order_choice {
    unsigned int num;
    unsigned int gfporder;
    size_t left_over;
};

// The smallest order that wastes at most an eighth of the slab, searching
// no further than max_order unless nothing fits below it.  num is 0 when
// no order up to MAX_GFPORDER holds one object.
constexpr order_choice calculate_slab_order(size_t size, size_t align, unsigned long flags,
                                            unsigned int max_order)
{
    order_choice best{0, 0, 0};
    bool off_slab = flags & SLAB_MGMT_OFF_SLAB;
    for (unsigned int order = 0; order <= MAX_GFPORDER; order++) {
        estimate e = cache_estimate(order, size, align, off_slab);
        if (!e.num)
            continue;
        if (e.num > MAX_OBJS_PER_SLAB)
            break;
        // An off-slab index array must fit in a cache no larger than the
        // objects themselves, or it would be served from this very cache.
        if (off_slab && e.num > size)
            break;
        best = {e.num, order, e.left_over};
        if (flags & SLAB_RECLAIMABLE)
            break;
        if (order >= max_order)
            break;
        if (e.left_over * 8 <= (SLAB_PAGE_SIZE << order))
            break;
    }
    return best;
}

struct layout {
    size_t size;          // distance between objects
    size_t align;
    unsigned long flags;  // with SLAB_MGMT_OFF_SLAB when management is off the slab
    unsigned int num;
    unsigned int gfporder;
    size_t freelist_size; // bytes of the free index array
    unsigned int colour;
    unsigned int colour_off;
};

// Everything __kmem_cache_create decides about a cache's slabs: 0, or
// -E2BIG when not even one object fits in the largest slab.  early: the
// classes that off-slab index arrays come from do not exist yet.
constexpr int compute_layout(size_t object_size, size_t align, unsigned long flags, bool early,
                             unsigned int max_order, size_t cache_line, layout *out)
{
    size_t size = align_up(object_size, WORD);
    if (align < WORD)
        align = WORD;
    if (size >= OFF_SLAB_MIN_SIZE && !early && !(flags & SLAB_KEEP_ON_SLAB))
        flags |= SLAB_MGMT_OFF_SLAB;
    size = align_up(size, align);
    if (size < MIN_OBJ_SIZE)
        size = align_up(MIN_OBJ_SIZE, align);

    order_choice c = calculate_slab_order(size, align, flags, max_order);
    if (!c.num)
        return -E2BIG;

    size_t left_over = c.left_over;
    size_t freelist_size = align_up(c.num, align);
    if ((flags & SLAB_MGMT_OFF_SLAB) && left_over >= freelist_size) {
        flags &= ~SLAB_MGMT_OFF_SLAB;
        left_over -= freelist_size;
    }
    if (flags & SLAB_MGMT_OFF_SLAB)
        freelist_size = c.num;

    size_t colour_off = cache_line < align ? align : cache_line;
    *out = {size, align, flags, c.num, c.gfporder, freelist_size, (unsigned int)(left_over / colour_off),
            (unsigned int)colour_off};
    return 0;
}

// An object's alignment from its creator's request.
constexpr size_t calculate_alignment(unsigned long flags, size_t align, size_t size, size_t cache_line)
{
    if (flags & SLAB_ALIGN_CACHELINE) {
        // Small objects share a line rather than each wasting most of one.
        size_t ralign = cache_line;
        while (size <= ralign / 2)
            ralign /= 2;
        if (ralign > align)
            align = ralign;
    }
    if (align < 8)
        align = 8;
    return align_up(align, WORD);
}

struct tunables {
    unsigned int limit;
    unsigned int batchcount;
    unsigned int shared;
};

// The per-CPU stack sizes enable_cpucache gives a cache of this buffer
// size: large objects are few and expensive to hoard.
constexpr tunables cpucache_sizing(size_t size, unsigned int possible_cpus)
{
    unsigned int limit;
    if (size > 131072)
        limit = 1;
    else if (size > SLAB_PAGE_SIZE)
        limit = 8;
    else if (size > 1024)
        limit = 24;
    else if (size > 256)
        limit = 54;
    else
        limit = 120;
    unsigned int shared = size <= SLAB_PAGE_SIZE && possible_cpus > 1 ? 8 : 0;
    return {limit, (limit + 1) / 2, shared};
}

// Requests of 1 to 192 bytes find their class through a table indexed by
// (size - 1) / 8; larger ones by their highest bit.
constexpr size_t SIZE_INDEX_ENTRIES = 24;
constexpr size_t SIZE_INDEX_MAX = SIZE_INDEX_ENTRIES * 8;

// size_index as loaded: its first two entries name classes that do not
// exist (8 and 16 bytes); the boot sequence points them, and the third, at
// the 32-byte class.
#define SLAB_SIZE_INDEX_INIT                                                                   \
    {                                                                                          \
        3, 4, 5, 5, 6, 6, 6, 6, /* 8 .. 64 */                                                  \
        1, 1, 1, 1,             /* 72 .. 96 */                                                 \
        7, 7, 7, 7,             /* 104 .. 128 */                                               \
        2, 2, 2, 2, 2, 2, 2, 2, /* 136 .. 192 */                                               \
    }
constexpr s8 SIZE_INDEX_INIT[SIZE_INDEX_ENTRIES] = SLAB_SIZE_INDEX_INIT;
constexpr int SIZE_INDEX_BOOT_ENTRIES = 3;

constexpr int size_class_index(const s8 *size_index, size_t size)
{
    if (size <= SIZE_INDEX_MAX)
        return size_index[(size - 1) / 8];
    // The class is the bit length of size - 1 (nonzero here): one bit
    // scan rather than a shift per bit on every kmalloc of a size known
    // only at run time.
    return (int)(sizeof(unsigned long) * 8) - __builtin_clzl((unsigned long)(size - 1));
}

// The byte size of class i.
constexpr size_t class_size(int i)
{
    if (i == 1)
        return 96;
    if (i == 2)
        return 192;
    return (size_t)1 << i;
}

} // namespace slab_layout

// ---- Shared state and steps (kernel only)

#ifndef TOVIX_HOST
#include <tovix/list.h>
#include <tovix/mutex.h>

// How far the boot sequence has come.
enum slab_state {
    DOWN,               // nothing exists
    PARTIAL,            // the cache of cache records exists
    PARTIAL_ARRAYCACHE, // the 32-byte class exists: per-CPU stacks can be allocated
    PARTIAL_NODE,       // the 64-byte class exists: node records can be allocated
    UP,                 // every class exists; creations may sleep
    FULL,               // stacks have their real sizes
};

// The boot caches' static node records: the cache of cache records, the
// 32-byte class, the 64-byte class.
constexpr int CACHE_CACHE = 0;
constexpr int SIZE_AC = 1;
constexpr int SIZE_NODE = 2;
constexpr int NUM_INIT_LISTS = 3;
// The classes the per-CPU stacks and node records come from while booting.
constexpr int INDEX_AC = 5;
constexpr int INDEX_NODE = 6;

// A node is reaped at most this often (jiffies).
constexpr unsigned long REAPTIMEOUT_NODE = 1000;

// The hand-over record of re-tuning: before the swap the new stack of
// each online CPU, after it the old one.
struct ccupdate_struct {
    struct kmem_cache *cachep;
    struct array_cache *new_[];
};

extern "C" {
extern enum slab_state slab_state;
extern struct mutex slab_mutex;
extern struct list_head slab_caches;
// The cache whose objects are cache records.
extern struct kmem_cache *kmem_cache;
extern s8 size_index[slab_layout::SIZE_INDEX_ENTRIES];
extern int slab_max_order;
extern bool slab_max_order_set;
extern int slab_early_init;
extern int use_alien_caches;
extern bool pfmemalloc_active;
// Enabled while sockets may use the emergency reserves (the socket layer
// counts them); off, the object paths carry no reserve tags at no cost.
extern struct static_key memalloc_socks;
extern struct arraycache_init initarray_generic;
extern struct kmem_cache_node init_kmem_cache_node[NUM_INIT_LISTS];

// Lays out a cache whose name, size, object_size, align and ctor are set,
// and gives it per-CPU stacks and a node record.
int __kmem_cache_create(struct kmem_cache *cachep, unsigned long flags);
int __kmem_cache_shrink(struct kmem_cache *cachep);
// 0 after freeing the stacks and the node record; 1 while objects are in use.
int __kmem_cache_shutdown(struct kmem_cache *cachep);
void slab_kmem_cache_release(struct kmem_cache *cachep);
int enable_cpucache(struct kmem_cache *cachep, gfp_t gfp);
// The CPU notifier: stacks for a CPU coming up, and their removal when it
// goes or does not come.
int cpuup_callback(struct notifier_block *nb, unsigned long action, void *hcpu);

// The boot sequence's steps (slab_common.cpp).
void create_boot_cache(struct kmem_cache *s, const char *name, size_t size, unsigned long flags);
struct kmem_cache *create_kmalloc_cache(const char *name, size_t size, unsigned long flags);
void create_kmalloc_caches(unsigned long flags);
size_t calculate_alignment(unsigned long flags, size_t align, size_t size);
}

// The boot CPU's cache-line size, or the usual one before it is known.
size_t cache_line_size(void);

static inline struct kmem_cache_node *get_node(struct kmem_cache *s, int node) { return s->node[node]; }
#endif
