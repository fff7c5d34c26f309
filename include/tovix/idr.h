// ID allocators.
//
// An idr hands out small non-negative integer IDs (0 .. 0x7fffffff) and maps
// each to a caller's pointer; an ida hands out bare IDs, keeping one bitmap
// of 992 IDs per leaf slot of an embedded idr.  Both are trees of 256-way
// layers that grow and shrink at the top.  Lookups may run under
// rcu_read_lock() while the tree changes; every change is serialised by the
// caller (ida_simple_get and ida_simple_remove bring their own lock).
//
// Bitmap words are 32 bits in every build, as on the target.
#pragma once

#include <tovix/types.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>

#define IDR_BITS 8
#define IDR_SIZE (1 << IDR_BITS)
#define IDR_MASK ((1 << IDR_BITS) - 1)
// IDs are non-negative ints: 31 bits, four layers.
#define MAX_IDR_SHIFT 31
#define MAX_IDR_BIT (1u << MAX_IDR_SHIFT)
#define MAX_IDR_LEVEL ((MAX_IDR_SHIFT + IDR_BITS - 1) / IDR_BITS)
// Enough layers for one allocation that grows the tree to full height.
#define MAX_IDR_FREE (MAX_IDR_LEVEL * 2)

// An ida leaf bitmap: 128 bytes, the count first.
#define IDA_CHUNK_SIZE 128
#define IDA_BITMAP_LONGS (IDA_CHUNK_SIZE / 4 - 1)
#define IDA_BITMAP_BITS (IDA_BITMAP_LONGS * 32)

extern "C" {

struct idr_layer {
    int prefix; // the ID of slot 0 of this layer's leftmost leaf
    int layer;  // 0 for a leaf
    struct idr_layer *ary[IDR_SIZE]; // children; in a leaf the stored pointers
    int count;  // non-NULL slots
    union {
        // Leaf: the slot is allocated.  Inner layer: the subtree is full.
        u32 bitmap[IDR_SIZE / 32];
        struct rcu_head rcu_head; // once retired
    };
};

struct idr {
    struct idr_layer *hint; // leaf of the latest allocation, for idr_find
    struct idr_layer *top;
    int layers; // height; 0 when empty
    int cur;    // where idr_alloc_cyclic goes on
    spinlock_t lock; // guards id_free (and an ida's spare bitmap)
    int id_free_cnt;
    struct idr_layer *id_free; // private free layers, chained through ary[0]
};

struct ida_bitmap {
    s32 nr_busy;
    u32 bitmap[IDA_BITMAP_LONGS];
};

struct ida {
    struct idr idr; // leaf slot k holds the bitmap of IDs 992k .. 992k + 991
    struct ida_bitmap *free_bitmap; // one spare, or NULL
};

// Start-up: the layer cache.
void idr_init_cache(void);

void idr_init(struct idr *idp);
// Fills this CPU's reserve of layers and returns with preemption disabled;
// idr_preload_end() re-enables it after the allocation.
void idr_preload(gfp_t gfp_mask);
int idr_alloc(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
int idr_alloc_cyclic(struct idr *idp, void *ptr, int start, int end, gfp_t gfp_mask);
void *idr_find_slowpath(struct idr *idp, int id);
void *idr_replace(struct idr *idp, void *ptr, int id);
void idr_remove(struct idr *idp, int id);
int idr_for_each(struct idr *idp, int (*fn)(int id, void *p, void *data), void *data);
void *idr_get_next(struct idr *idp, int *nextid);
bool idr_is_empty(struct idr *idp);
void idr_destroy(struct idr *idp);

void ida_init(struct ida *ida);
int ida_pre_get(struct ida *ida, gfp_t gfp_mask);
int ida_get_new_above(struct ida *ida, int starting_id, int *p_id);
void ida_remove(struct ida *ida, int id);
void ida_destroy(struct ida *ida);
int ida_simple_get(struct ida *ida, unsigned int start, unsigned int end, gfp_t gfp_mask);
void ida_simple_remove(struct ida *ida, unsigned int id);

} // extern "C"

static inline void idr_preload_end(void) { preempt_enable(); }

// The pointer stored for id, or NULL.  The leaf of the latest allocation
// answers without a walk.
static inline void *idr_find(struct idr *idp, int id)
{
    struct idr_layer *hint = rcu_dereference_raw(idp->hint);
    if (hint && (id & ~IDR_MASK) == hint->prefix)
        return rcu_dereference_raw(hint->ary[id & IDR_MASK]);
    return idr_find_slowpath(idp, id);
}

#define IDR_INIT(name) {nullptr, nullptr, 0, 0, __SPIN_LOCK_UNLOCKED(name.lock), 0, nullptr}
#define DEFINE_IDR(name) struct idr name = IDR_INIT(name)
#define IDA_INIT(name) {IDR_INIT((name).idr), nullptr}
#define DEFINE_IDA(name) struct ida name = IDA_INIT(name)

static_assert(sizeof(struct ida_bitmap) == IDA_CHUNK_SIZE);
static_assert(IDA_BITMAP_BITS == 992);
