// Item LRU lists: lists of cached objects (unused dentries and inodes of
// a superblock, shadow nodes of the page cache) with a count per memory
// node and a walk that lets the owner decide, item by item, what to do.
//
// Each node's list has its own spinlock; the walk calls the owner's
// isolate callback with it held.  A callback that has to drop the lock
// says so (a retry status) and the walk starts again from the head,
// because the item it would continue from may be gone by then.  Nothing
// here sleeps or allocates, except the node array at initialisation.
#include <tovix/bitops.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/list_lru.h>
#include <tovix/mm.h>
#include <tovix/slab.h>
#include <tovix/spinlock.h>

namespace {

// The node of the memory that holds the item: with one memory node,
// every item is on node 0.
int item_nid(struct list_head *) { return 0; }

void node_set_active(struct list_lru *lru, int nid) { __set_bit(nid, lru->active_nodes.bits); }
void node_clear_active(struct list_lru *lru, int nid) { __clear_bit(nid, lru->active_nodes.bits); }

} // namespace

extern "C" {

int list_lru_init_key(struct list_lru *lru, struct lock_class_key *)
{
    lru->node = static_cast<list_lru_node *>(kzalloc(sizeof(*lru->node) * MAX_NUMNODES, GFP_KERNEL_CTX));
    for (int i = 0; i < MAX_NUMNODES; i++)
        __clear_bit(i, lru->active_nodes.bits);
    if (!lru->node)
        return -ENOMEM;
    for (int i = 0; i < MAX_NUMNODES; i++) {
        spin_lock_init(&lru->node[i].lock);
        INIT_LIST_HEAD(&lru->node[i].list);
        lru->node[i].nr_items = 0;
    }
    return 0;
}

int list_lru_init(struct list_lru *lru) { return list_lru_init_key(lru, nullptr); }

void list_lru_destroy(struct list_lru *lru)
{
    kfree(lru->node);
    lru->node = nullptr;
}

bool list_lru_add(struct list_lru *lru, struct list_head *item)
{
    int nid = item_nid(item);
    struct list_lru_node *nlru = &lru->node[nid];
    spin_lock(&nlru->lock);
    bool added = list_empty(item);
    if (added) {
        list_add_tail(item, &nlru->list);
        if (nlru->nr_items++ == 0)
            node_set_active(lru, nid);
    }
    spin_unlock(&nlru->lock);
    return added;
}

bool list_lru_del(struct list_lru *lru, struct list_head *item)
{
    int nid = item_nid(item);
    struct list_lru_node *nlru = &lru->node[nid];
    spin_lock(&nlru->lock);
    bool removed = !list_empty(item);
    if (removed) {
        list_del_init(item);
        if (--nlru->nr_items == 0)
            node_clear_active(lru, nid);
    }
    spin_unlock(&nlru->lock);
    return removed;
}

unsigned long list_lru_count_node(struct list_lru *lru, int nid)
{
    struct list_lru_node *nlru = &lru->node[nid];
    spin_lock(&nlru->lock);
    unsigned long count = nlru->nr_items;
    spin_unlock(&nlru->lock);
    return count;
}

unsigned long list_lru_walk_node(struct list_lru *lru, int nid, list_lru_walk_cb isolate, void *cb_arg,
                                 unsigned long *nr_to_walk)
{
    struct list_lru_node *nlru = &lru->node[nid];
    unsigned long isolated = 0;

    spin_lock(&nlru->lock);
restart:
    for (struct list_head *item = nlru->list.next, *next = item->next; item != &nlru->list;
         item = next, next = item->next) {
        if (*nr_to_walk == 0)
            break;
        // Every visit uses up one unit, a retried one too: a callback that
        // keeps asking for a retry cannot hold the walk for ever.
        --*nr_to_walk;
        enum lru_status ret = isolate(item, &nlru->lock, cb_arg);
        switch (ret) {
        case LRU_REMOVED:
        case LRU_REMOVED_RETRY:
            if (--nlru->nr_items == 0)
                node_clear_active(lru, nid);
            isolated++;
            if (ret == LRU_REMOVED_RETRY)
                goto restart;
            break;
        case LRU_ROTATE:
            list_move_tail(item, &nlru->list);
            break;
        case LRU_SKIP:
            break;
        case LRU_RETRY:
            goto restart;
        }
    }
    spin_unlock(&nlru->lock);
    return isolated;
}

unsigned long list_lru_count(struct list_lru *lru)
{
    unsigned long count = 0;
    for (int nid = 0; nid < MAX_NUMNODES; nid++)
        if (test_bit(nid, lru->active_nodes.bits))
            count += list_lru_count_node(lru, nid);
    return count;
}

unsigned long list_lru_walk(struct list_lru *lru, list_lru_walk_cb isolate, void *cb_arg,
                            unsigned long nr_to_walk)
{
    unsigned long isolated = 0;
    for (int nid = 0; nid < MAX_NUMNODES && nr_to_walk > 0; nid++)
        if (test_bit(nid, lru->active_nodes.bits))
            isolated += list_lru_walk_node(lru, nid, isolate, cb_arg, &nr_to_walk);
    return isolated;
}

} // extern "C"
