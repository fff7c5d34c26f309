// Lists whose nodes are reference-counted, so that an iterator can walk
// one without holding its lock between steps while nodes come and go: a
// node deleted under an iterator is only marked dead and leaves the list
// with its last reference.
#pragma once

#include <tovix/kref.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>

struct klist_node;

struct klist {
    spinlock_t k_lock;
    struct list_head k_list;
    // Called when the list takes or drops its own reference on a node.
    void (*get)(struct klist_node *n);
    void (*put)(struct klist_node *n);
};

struct klist_node {
    // The owning list; bit 0 marks the node dead (deleted, awaiting its
    // last reference).  Null when on no list.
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
void klist_del(struct klist_node *n);
void klist_remove(struct klist_node *n);
int klist_node_attached(struct klist_node *n);
void klist_iter_init(struct klist *k, struct klist_iter *i);
void klist_iter_init_node(struct klist *k, struct klist_iter *i, struct klist_node *n);
struct klist_node *klist_next(struct klist_iter *i);
void klist_iter_exit(struct klist_iter *i);
}
