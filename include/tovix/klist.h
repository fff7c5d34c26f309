// Lists whose nodes are counted, so that a walker can let go of the list
// lock between steps while nodes come and go.  A node deleted under a
// walker is only marked dead; it leaves the list when the walker moves on.
// get and put, when given, let the owner pin the containing object for as
// long as the list itself holds the node: get runs before the node is
// linked, put after it has left the list, both outside k_lock.
#pragma once

#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/spinlock_types.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;
    struct list_head k_list;
    void (*get)(struct klist_node *n);
    void (*put)(struct klist_node *n);
} __aligned(sizeof(void *));

#define KLIST_INIT(_name, _get, _put) \
    { __SPIN_LOCK_UNLOCKED(_name.k_lock), LIST_HEAD_INIT(_name.k_list), _get, _put }
#define DEFINE_KLIST(_name, _get, _put) struct klist _name = KLIST_INIT(_name, _get, _put)

struct klist_node {
    // The owning list; bit 0 marks a node that is dead (deleted, waiting
    // for its last walker).  The klist alignment keeps that bit free.
    void *n_klist;
    struct list_head n_node;
    struct kref n_ref;
};

struct klist_iter {
    struct klist *i_klist;
    struct klist_node *i_cur;
};

extern "C" {
// ---- lib/klist.cpp
void klist_init(struct klist *k, void (*get)(struct klist_node *), void (*put)(struct klist_node *));
void klist_add_head(struct klist_node *n, struct klist *k);
void klist_add_tail(struct klist_node *n, struct klist *k);
void klist_add_after(struct klist_node *n, struct klist_node *pos);
void klist_add_before(struct klist_node *n, struct klist_node *pos);
// Drops the list's reference: the node leaves once no walker holds it.
void klist_del(struct klist_node *n);
// klist_del, then sleeps until the node has really left (task context).
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
// Starts just after n (which the walker then holds).
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
}
