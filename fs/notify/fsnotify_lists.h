// Object mark lists: hash-list nodes linked with publication ordering so
// that delivery can walk them inside an SRCU read section while the
// object's lock serialises writers.
#pragma once

#include <tovix/fsnotify_backend.h>
#include <tovix/rcupdate.h>

namespace fsnotify_lists {

static inline struct hlist_node *first(struct hlist_head *h) { return rcu_dereference(h->first); }
static inline struct hlist_node *next(struct hlist_node *n) { return rcu_dereference(n->next); }

static inline void add_head(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *f = h->first;
    n->next = f;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (f)
        f->pprev = &n->next;
}

static inline void add_before(struct hlist_node *n, struct hlist_node *next_node)
{
    n->pprev = next_node->pprev;
    n->next = next_node;
    rcu_assign_pointer(*n->pprev, n);
    next_node->pprev = &n->next;
}

static inline void add_behind(struct hlist_node *n, struct hlist_node *prev)
{
    n->next = prev->next;
    n->pprev = &prev->next;
    rcu_assign_pointer(prev->next, n);
    if (n->next)
        n->next->pprev = &n->next;
}

// Readers already on the node keep following its next pointer.
static inline void del_init(struct hlist_node *n)
{
    if (!n->pprev)
        return;
    struct hlist_node *nx = n->next;
    WRITE_ONCE(*n->pprev, nx);
    if (nx)
        nx->pprev = n->pprev;
    n->pprev = nullptr;
}

} // namespace fsnotify_lists

// Shared between the core's files.
void fsnotify_recalc_inode_mask_locked(struct inode *inode);
void fsnotify_destroy_inode_mark(struct fsnotify_mark *mark);
void fsnotify_destroy_vfsmount_mark(struct fsnotify_mark *mark);
