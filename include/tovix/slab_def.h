// The records of the slab allocator.
//
// A cache (`kmem_cache`) keeps, for each CPU, a stack of free object
// pointers (`array_cache`), and for the node a record of its slabs
// (`kmem_cache_node`): full, partial and free lists under `list_lock`,
// with an optional shared stack between the CPUs.  A slab has no record
// of its own: its first page describes it (slab_cache, s_mem, freelist,
// active).
//
// The boot sequence builds the first caches out of static records and
// then moves the per-CPU stacks into the 32-byte class and the node
// records into the 64-byte class: the sizes asserted below are what makes
// that possible.
#pragma once

#include <tovix/cpumask.h>
#include <tovix/list.h>
#include <tovix/reciprocal_div.h>
#include <tovix/spinlock_types.h>
#include <tovix/types.h>

extern "C" {

struct array_cache {
    unsigned int avail;      // pointers held
    unsigned int limit;      // capacity
    unsigned int batchcount; // moved at once; 0xbaadf00d in a shared stack
    unsigned int touched;    // used since the reaper last looked
    spinlock_t lock;         // initialised, otherwise unused
    // Last in, first out: entry[avail - 1] goes next.  Bit 0 may tag an
    // object from the emergency reserves.  (Zero-length rather than open,
    // so that arraycache_init can give it room.)
    void *entry[0];
};

// A stack with room for one entry: every cache's stack during boot.
struct arraycache_init {
    struct array_cache cache;
    void *entries[1];
};

struct kmem_cache_node {
    spinlock_t list_lock;
    struct list_head slabs_partial;
    struct list_head slabs_full;
    struct list_head slabs_free;
    unsigned long free_objects; // free objects in the listed slabs
    unsigned int free_limit;    // beyond this an empty slab is destroyed
    unsigned int colour_next;
    struct array_cache *shared;
    struct array_cache **alien; // always null: one node
    unsigned long next_reap;    // jiffies
    int free_touched;
};

struct kmem_cache {
    unsigned int batchcount;
    unsigned int limit;
    unsigned int shared;
    unsigned int size; // distance between objects
    struct reciprocal_value reciprocal_buffer_size;
    unsigned int flags;
    unsigned int num;  // objects per slab
    unsigned int gfporder;
    gfp_t allocflags;  // added to every page allocation of the cache
    unsigned int colour;
    unsigned int colour_off;
    struct kmem_cache *freelist_cache; // off-slab management: the index arrays' cache
    unsigned int freelist_size;
    void (*ctor)(void *obj);
    const char *name;
    struct list_head list; // in slab_caches
    int refcount;          // -1 for boot caches
    int object_size;       // as requested
    int align;
    // Points at array[nr_cpu_ids]: the record ends after the slots of the
    // possible CPUs and the node pointer.
    struct kmem_cache_node **node;
    struct array_cache *array[NR_CPUS + 1];
};

} // extern "C"

#ifndef TOVIX_HOST
#include <tovix/jump_label.h>
#include <tovix/percpu.h>

extern "C" {
// On while sockets may use the emergency reserves: stacked objects may
// then carry a reserve tag that only the allocator's own paths read.
extern struct static_key memalloc_socks;
}

// Bit 0 of a stacked pointer: the object's slab came from the reserves
// (objects are at least word-aligned).
constexpr unsigned long SLAB_OBJ_PFMEMALLOC = 1;

// A stacked pointer without its tag.  Without reserve sockets the tag is
// void, but it may still sit on a stack: pushed while the last one went,
// or by a CPU that saw the key still on while it was being switched off.
// It never leaves with the pointer.
static __always_inline void *slab_obj_untagged(void *objp)
{
    return (void *)((unsigned long)objp & ~SLAB_OBJ_PFMEMALLOC);
}

// ---- This CPU's stacks, for paths that take or give several objects
// under one stall (a socket buffer's header and data area).  The stage
// must stay stalled (local_irq_stall) from the call to the last use of
// what it returned: a stack is only ever swapped by its own CPU, from an
// IPI the stall holds off.  The caller owns every other rule: a pop
// ignores the caller's flags (no zeroing, no reserves), a push takes the
// object's cache on trust.

// One object from each of two caches' stacks (two caches: caches are
// never merged), or neither: false with both stacks untouched when one is
// empty or reserve sockets exist; kmem_cache_alloc then.  Without them a
// stack holds objects, never null.
static __always_inline bool kmem_cache_pop_pair_stalled(struct kmem_cache *s, void **objp, struct kmem_cache *t,
                                                        void **objq)
{
    int cpu = raw_smp_processor_id();
    struct array_cache *as = s->array[cpu];
    struct array_cache *at = t->array[cpu];
    if (unlikely(!as->avail || !at->avail) || static_key_false(&memalloc_socks))
        return false;
    as->touched = 1;
    at->touched = 1;
    *objp = slab_obj_untagged(as->entry[--as->avail]);
    *objq = slab_obj_untagged(at->entry[--at->avail]);
    return true;
}

// Puts objp on the stack of s and objq on that of t (two caches), or
// neither: false with both stacks untouched when one is full or the
// objects might need reserve tags; kmem_cache_free (or kfree) then.
static __always_inline bool kmem_cache_push_pair_stalled(struct kmem_cache *s, void *objp, struct kmem_cache *t,
                                                         void *objq)
{
    int cpu = raw_smp_processor_id();
    struct array_cache *as = s->array[cpu];
    struct array_cache *at = t->array[cpu];
    if (unlikely(as->avail >= as->limit || at->avail >= at->limit) || static_key_false(&memalloc_socks))
        return false;
    as->entry[as->avail++] = objp;
    at->entry[at->avail++] = objq;
    return true;
}
#endif

static_assert(sizeof(spinlock_t) <= 4, "the bootstrap records below are sized with a one-word lock");
#ifndef TOVIX_HOST
static_assert(sizeof(struct arraycache_init) <= 32, "boot stacks move into the 32-byte class");
static_assert(sizeof(struct kmem_cache_node) <= 64, "boot node records move into the 64-byte class");
#endif
