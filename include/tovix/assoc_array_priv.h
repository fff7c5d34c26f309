// The records inside an associative array, for the array's own code and
// for users (and tests) that look at the tree's shape.
//
// A pointer in the tree is tagged in its two low bits: bit 0 clear, a leaf
// (the user's object); 01, a node; 11, a shortcut.  A node works at a level
// (a bit offset into the key, a multiple of 4): the slot of a key there is
// key bits level..level+3.  Metadata in a slot always sits in its key
// slot; leaves in a node whose subtree ends there may sit in any slot.  A
// shortcut stands for a run of levels that everything below it shares: it
// holds the key from bit 0 up to skip_to_level, where its node works.
#pragma once

#include <tovix/assoc_array.h>
#include <tovix/rcupdate.h>

constexpr int ASSOC_ARRAY_FAN_OUT = 16;
constexpr int ASSOC_ARRAY_FAN_MASK = ASSOC_ARRAY_FAN_OUT - 1;
constexpr int ASSOC_ARRAY_LEVEL_STEP = 4;
constexpr int ASSOC_ARRAY_LEVEL_STEP_MASK = ASSOC_ARRAY_LEVEL_STEP - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SIZE = 32;
constexpr int ASSOC_ARRAY_KEY_CHUNK_MASK = ASSOC_ARRAY_KEY_CHUNK_SIZE - 1;
constexpr int ASSOC_ARRAY_KEY_CHUNK_SHIFT = 5;

struct assoc_array_node {
    struct assoc_array_ptr *back_pointer;  // parent node or shortcut; NULL at the root
    u8 parent_slot;
    struct assoc_array_ptr *slots[ASSOC_ARRAY_FAN_OUT];
    unsigned long nr_leaves_on_branch;
};

struct assoc_array_shortcut {
    struct assoc_array_ptr *back_pointer;
    int parent_slot;
    int skip_to_level;
    struct assoc_array_ptr *next_node;
    // Key words 0 .. (skip_to_level - 1) / 32; bits from skip_to_level up
    // in the last word are zero.
    unsigned long index_key[];
};

// A prepared change (see assoc_array_apply_edit for the order of its
// stores).
struct assoc_array_edit {
    struct rcu_head rcu;
    struct assoc_array *array;
    const struct assoc_array_ops *ops;
    const struct assoc_array_ops *ops_for_excised_subtree;  // NULL: keep its objects
    struct assoc_array_ptr *leaf;
    struct assoc_array_ptr **leaf_p;
    struct assoc_array_ptr *dead_leaf;
    struct assoc_array_ptr *new_meta[3];      // freed only by a cancel
    struct assoc_array_ptr *excised_meta[1];  // freed after the grace period
    struct assoc_array_ptr *excised_subtree;  // destroyed after the grace period
    struct assoc_array_ptr **set_backpointers[ASSOC_ARRAY_FAN_OUT];
    struct assoc_array_ptr *set_backpointers_to;
    struct assoc_array_node *adjust_count_on;
    long adjust_count_by;
    struct {
        struct assoc_array_ptr **ptr;
        struct assoc_array_ptr *to;
    } set[2];
    struct {
        u8 *p;
        u8 to;
    } set_parent_slot[1];
    u8 segment_cache[ASSOC_ARRAY_FAN_OUT + 1];
};

constexpr unsigned long ASSOC_ARRAY_PTR_TYPE_MASK = 0x1;
constexpr unsigned long ASSOC_ARRAY_PTR_LEAF_TYPE = 0x0;
constexpr unsigned long ASSOC_ARRAY_PTR_META_TYPE = 0x1;
constexpr unsigned long ASSOC_ARRAY_PTR_SUBTYPE_MASK = 0x2;
constexpr unsigned long ASSOC_ARRAY_PTR_NODE_SUBTYPE = 0x0;
constexpr unsigned long ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE = 0x2;
constexpr unsigned long ASSOC_ARRAY_PTR_TAG_MASK = 0x3;

static inline bool assoc_array_ptr_is_meta(const struct assoc_array_ptr *x)
{
    return ((unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK) == ASSOC_ARRAY_PTR_META_TYPE;
}
static inline bool assoc_array_ptr_is_leaf(const struct assoc_array_ptr *x)
{
    return ((unsigned long)x & ASSOC_ARRAY_PTR_TYPE_MASK) == ASSOC_ARRAY_PTR_LEAF_TYPE;
}
static inline bool assoc_array_ptr_is_shortcut(const struct assoc_array_ptr *x)
{
    return ((unsigned long)x & ASSOC_ARRAY_PTR_TAG_MASK) == (ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
static inline bool assoc_array_ptr_is_node(const struct assoc_array_ptr *x)
{
    return ((unsigned long)x & ASSOC_ARRAY_PTR_TAG_MASK) == (ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}

static inline void *assoc_array_ptr_to_leaf(const struct assoc_array_ptr *x)
{
    return (void *)x;
}
static inline struct assoc_array_node *assoc_array_ptr_to_node(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_node *)((unsigned long)x & ~ASSOC_ARRAY_PTR_TAG_MASK);
}
static inline struct assoc_array_shortcut *assoc_array_ptr_to_shortcut(const struct assoc_array_ptr *x)
{
    return (struct assoc_array_shortcut *)((unsigned long)x & ~ASSOC_ARRAY_PTR_TAG_MASK);
}

static inline struct assoc_array_ptr *assoc_array_leaf_to_ptr(const void *p)
{
    return (struct assoc_array_ptr *)p;
}
static inline struct assoc_array_ptr *assoc_array_node_to_ptr(const struct assoc_array_node *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_NODE_SUBTYPE);
}
static inline struct assoc_array_ptr *assoc_array_shortcut_to_ptr(const struct assoc_array_shortcut *p)
{
    return (struct assoc_array_ptr *)((unsigned long)p | ASSOC_ARRAY_PTR_META_TYPE | ASSOC_ARRAY_PTR_SHORTCUT_SUBTYPE);
}
