// The radix tree: a sparse map from a 32-bit index to a pointer, 64 slots
// per node, with three tags per item that every node sums up for the
// subtree below it, so that tagged items are found without visiting the
// rest.
//
// Lookups, gang lookups and the chunk iterator may run under
// rcu_read_lock() while a writer changes the tree; writers (insert, delete,
// tag changes) are serialised by the caller's lock.  A reader that finds
// bit 0 set on a slot it read has raced with the tree shrinking and must
// repeat its lookup.
//
// The index is 32 bits wide in every build, so the host tests see the
// target's geometry: six levels of six bits reach 0xffffffff.
#pragma once

#include <tovix/types.h>
#include <tovix/list.h>
#include <tovix/preempt.h>
#include <tovix/rcupdate.h>

#define RADIX_TREE_MAP_SHIFT 6
#define RADIX_TREE_MAP_SIZE (1u << RADIX_TREE_MAP_SHIFT)
#define RADIX_TREE_MAP_MASK (RADIX_TREE_MAP_SIZE - 1)
#define RADIX_TREE_MAX_TAGS 3
// Tag maps are kept in 32-bit words, as on the target.
#define RADIX_TREE_TAG_LONGS (RADIX_TREE_MAP_SIZE / 32)
#define RADIX_TREE_INDEX_BITS 32
#define RADIX_TREE_MAX_PATH \
    ((RADIX_TREE_INDEX_BITS + RADIX_TREE_MAP_SHIFT - 1) / RADIX_TREE_MAP_SHIFT)
// `path`: the node's height in bits 0-6, its slot in the parent above.
#define RADIX_TREE_HEIGHT_SHIFT (RADIX_TREE_MAX_PATH + 1)
#define RADIX_TREE_HEIGHT_MASK ((1u << RADIX_TREE_HEIGHT_SHIFT) - 1)
// Enough nodes for one insertion that grows the tree to full height.
#define RADIX_TREE_PRELOAD_SIZE (RADIX_TREE_MAX_PATH * 2 - 1)
// Bit 0 of a root pointer marks a node; items never have it set.
#define RADIX_TREE_INDIRECT_PTR 1u

// radix_tree_next_chunk() flags: a tag number in the low byte, then modes.
#define RADIX_TREE_ITER_TAG_MASK 0x00ffu
#define RADIX_TREE_ITER_TAGGED 0x0100u // only slots that carry the tag
#define RADIX_TREE_ITER_CONTIG 0x0200u // stop at the first hole

extern "C" {

struct radix_tree_node {
    unsigned int path;  // height above the items (1: leaf), slot in parent << 7
    unsigned int count; // non-NULL slots; users may pack more above bit 6
    union {
        struct {
            struct radix_tree_node *parent;
            void *private_data;
        };
        struct rcu_head rcu_head; // once retired
    };
    struct list_head private_list; // the user's own bookkeeping
    void *slots[RADIX_TREE_MAP_SIZE];
    u32 tags[RADIX_TREE_MAX_TAGS][RADIX_TREE_TAG_LONGS];
};

// Bits 25-27 of gfp_mask are the root's tag flags; the bits below are the
// allocation mask for nodes.
struct radix_tree_root {
    unsigned int height; // 0: empty, or one item at index 0 held in rnode
    gfp_t gfp_mask;
    struct radix_tree_node *rnode; // an item at height 0, else a node | 1
};

// State of the chunk iterator.
struct radix_tree_iter {
    u32 index;      // the current slot
    u32 next_index; // one past the chunk; 0 once the walk wrapped
    u32 tags;       // tagged walks: the chunk's tag bits, bit 0 = current slot
};

// The per-CPU reserve that radix_tree_preload() fills.
struct radix_tree_preload {
    int nr;
    struct radix_tree_node *nodes[RADIX_TREE_PRELOAD_SIZE];
};

// Start-up: the height table and the node cache.
void radix_tree_init(void);

int radix_tree_insert(struct radix_tree_root *root, u32 index, void *item);
void *radix_tree_lookup(struct radix_tree_root *root, u32 index);
void **radix_tree_lookup_slot(struct radix_tree_root *root, u32 index);
void *__radix_tree_lookup(struct radix_tree_root *root, u32 index,
                          struct radix_tree_node **nodep, void ***slotp);
// Makes the path to index exist; the slot may already hold an item.
int __radix_tree_create(struct radix_tree_root *root, u32 index,
                        struct radix_tree_node **nodep, void ***slotp);
void *radix_tree_delete(struct radix_tree_root *root, u32 index);
// Deletes only when the slot holds exactly item (any item when it is NULL).
void *radix_tree_delete_item(struct radix_tree_root *root, u32 index, void *item);
bool __radix_tree_delete_node(struct radix_tree_root *root, struct radix_tree_node *node);

void *radix_tree_tag_set(struct radix_tree_root *root, u32 index, unsigned int tag);
void *radix_tree_tag_clear(struct radix_tree_root *root, u32 index, unsigned int tag);
int radix_tree_tag_get(struct radix_tree_root *root, u32 index, unsigned int tag);
int radix_tree_tagged(struct radix_tree_root *root, unsigned int tag);
unsigned long radix_tree_range_tag_if_tagged(struct radix_tree_root *root, u32 *first_indexp,
                                             u32 last_index, unsigned long nr_to_tag,
                                             unsigned int iftag, unsigned int settag);

unsigned int radix_tree_gang_lookup(struct radix_tree_root *root, void **results,
                                    u32 first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_slot(struct radix_tree_root *root, void ***results,
                                         u32 *indices, u32 first_index, unsigned int max_items);
unsigned int radix_tree_gang_lookup_tag(struct radix_tree_root *root, void **results,
                                        u32 first_index, unsigned int max_items,
                                        unsigned int tag);
unsigned int radix_tree_gang_lookup_tag_slot(struct radix_tree_root *root, void ***results,
                                             u32 first_index, unsigned int max_items,
                                             unsigned int tag);
void **radix_tree_next_chunk(struct radix_tree_root *root, struct radix_tree_iter *iter,
                             unsigned int flags);
// The index holding item, or all ones.
u32 radix_tree_locate_item(struct radix_tree_root *root, void *item);

// 0 with preemption disabled and this CPU's reserve full, or -ENOMEM with
// preemption enabled.
int radix_tree_preload(gfp_t gfp_mask);
int radix_tree_maybe_preload(gfp_t gfp_mask);

} // extern "C"

// Ends the section that a successful preload began.
static inline void radix_tree_preload_end(void) { preempt_enable(); }

#define RADIX_TREE_INIT(mask) {0, (mask), nullptr}
#define RADIX_TREE(name, mask) struct radix_tree_root name = RADIX_TREE_INIT(mask)

static inline void INIT_RADIX_TREE(struct radix_tree_root *root, gfp_t mask)
{
    root->height = 0;
    root->gfp_mask = mask;
    root->rnode = nullptr;
}

// ---- Walking the tree chunk by chunk.  next_chunk finds the next slot
// worth visiting and the span of its leaf; the caller steps through that
// span with radix_tree_next_slot and asks for the next chunk when it ends.

static inline void **radix_tree_iter_init(struct radix_tree_iter *iter, u32 start)
{
    iter->index = 0;
    iter->next_index = start;
    return nullptr;
}

static inline void **radix_tree_next_slot(void **slot, struct radix_tree_iter *iter,
                                          unsigned int flags)
{
    if (flags & RADIX_TREE_ITER_TAGGED) {
        iter->tags >>= 1;
        if (!iter->tags)
            return nullptr;
        unsigned int skip = (unsigned int)__builtin_ctz(iter->tags);
        iter->tags >>= skip;
        iter->index += skip + 1;
        return slot + skip + 1;
    }
    // Unsigned difference: right even for the last chunk, whose
    // next_index wrapped to 0.
    for (u32 left = iter->next_index - iter->index - 1; left; left--) {
        slot++;
        iter->index++;
        if (rcu_dereference_raw(*slot))
            return slot;
        if (flags & RADIX_TREE_ITER_CONTIG) {
            iter->next_index = 0; // the hole ends the walk
            break;
        }
    }
    return nullptr;
}

// Visits every slot the flags select, from index start up, in index order.
#define __radix_tree_for_each(slot, root, iter, start, flags)                      \
    for (slot = radix_tree_iter_init(iter, start);                                 \
         slot || (slot = radix_tree_next_chunk(root, iter, flags));                \
         slot = radix_tree_next_slot(slot, iter, flags))

#define radix_tree_for_each_slot(slot, root, iter, start) \
    __radix_tree_for_each(slot, root, iter, start, 0)

#define radix_tree_for_each_contig(slot, root, iter, start) \
    __radix_tree_for_each(slot, root, iter, start, RADIX_TREE_ITER_CONTIG)

#define radix_tree_for_each_tagged(slot, root, iter, start, tag) \
    __radix_tree_for_each(slot, root, iter, start, RADIX_TREE_ITER_TAGGED | (tag))

#ifndef TOVIX_HOST
static_assert(sizeof(struct radix_tree_node) == 304);
#endif
