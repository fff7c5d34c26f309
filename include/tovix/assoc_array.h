// Associative arrays: a 16-way radix tree over index keys of any length,
// which the user hands out 32 bits at a time through its operations.
//
// Readers (assoc_array_find, assoc_array_iterate) take only the RCU read
// lock.  Writers hold the user's lock over the whole change: a change is
// first prepared as an edit (assoc_array_insert, _delete, _clear), which
// allocates everything it will need and is the only step that can fail;
// assoc_array_apply_edit then performs it with a few ordered stores and
// cannot fail; what it replaced is freed after an RCU grace period.  An
// edit that is not applied is given back with assoc_array_cancel_edit.
//
// Objects are the caller's pointers, at least 2-byte aligned (bit 0 tells
// the tree's own records from them).
#pragma once

#include <tovix/types.h>

// A tagged pointer: a leaf (the object itself) or, with bit 0 set, one of
// the tree's nodes or shortcuts (assoc_array_priv.h).
struct assoc_array_ptr;

struct assoc_array {
    struct assoc_array_ptr *root;
    unsigned long nr_leaves_on_tree;
};

// What the user supplies.  Key chunks are 32-bit words: the one holding
// bit `level` (word level / 32), bit 0 of a word being its lowest.
struct assoc_array_ops {
    unsigned long (*get_key_chunk)(const void *index_key, int level);
    unsigned long (*get_object_key_chunk)(const void *object, int level);
    bool (*compare_object)(const void *object, const void *index_key);
    // The first bit at which the two keys differ (they do differ).
    int (*diff_objects)(const void *object, const void *index_key);
    void (*free_object)(void *object);
};

struct assoc_array_edit;

static inline void assoc_array_init(struct assoc_array *array)
{
    array->root = nullptr;
    array->nr_leaves_on_tree = 0;
}

extern "C" {
// Readers: under the RCU read lock (or the writer's lock).
int assoc_array_iterate(const struct assoc_array *array,
                        int (*iterator)(const void *object, void *iterator_data), void *iterator_data);
void *assoc_array_find(const struct assoc_array *array, const struct assoc_array_ops *ops,
                       const void *index_key);

// Writers: under the user's lock; preparation may sleep.
void assoc_array_destroy(struct assoc_array *array, const struct assoc_array_ops *ops);
// Stores object, replacing the one with the same key; -ENOMEM error pointer.
struct assoc_array_edit *assoc_array_insert(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key, void *object);
void assoc_array_insert_set_object(struct assoc_array_edit *edit, void *object);
// NULL when there is no such key; -ENOMEM error pointer.
struct assoc_array_edit *assoc_array_delete(struct assoc_array *array, const struct assoc_array_ops *ops,
                                            const void *index_key);
// NULL when already empty; -ENOMEM error pointer.
struct assoc_array_edit *assoc_array_clear(struct assoc_array *array, const struct assoc_array_ops *ops);
void assoc_array_apply_edit(struct assoc_array_edit *edit);
void assoc_array_cancel_edit(struct assoc_array_edit *edit);
// Keeps the objects for which iterator answers true (it takes its own
// reference on them); 0, or -ENOMEM with the array unchanged.
int assoc_array_gc(struct assoc_array *array, const struct assoc_array_ops *ops,
                   bool (*iterator)(void *object, void *iterator_data), void *iterator_data);
}
