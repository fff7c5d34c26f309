// Lists of reclaimable items (unused dentries and inodes, shadow nodes),
// one per memory node, walked by shrinkers with an isolate callback.
#pragma once

#include <tovix/list.h>
#include <tovix/nodemask.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct list_lru_node {
    spinlock_t lock;
    struct list_head list; // oldest first
    long nr_items;
} __attribute__((aligned(64)));

struct list_lru {
    struct list_lru_node *node;
    nodemask_t active_nodes;
};

// An isolate callback's answer.
enum lru_status {
    LRU_REMOVED,       // removed, the lock held throughout
    LRU_REMOVED_RETRY, // removed, the lock was dropped: restart the walk
    LRU_ROTATE,        // move to the tail
    LRU_SKIP,
    LRU_RETRY, // not removed, the lock was dropped: restart the walk
};

typedef enum lru_status (*list_lru_walk_cb)(struct list_head *item, spinlock_t *lock, void *cb_arg);

extern "C" {
// ---- mm/list_lru.cpp
int list_lru_init(struct list_lru *lru);
int list_lru_init_key(struct list_lru *lru, struct lock_class_key *key);
void list_lru_destroy(struct list_lru *lru);
// True when the item was added (it was not on a list).
bool list_lru_add(struct list_lru *lru, struct list_head *item);
// True when the item was removed (it was on this list).
bool list_lru_del(struct list_lru *lru, struct list_head *item);
unsigned long list_lru_count_node(struct list_lru *lru, int nid);
unsigned long list_lru_count(struct list_lru *lru);
unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk);
unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                            unsigned long nr_to_walk);
}
