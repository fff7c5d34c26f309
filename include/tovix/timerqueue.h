// Timer queues: expiry times kept in order, with the earliest one cached in
// `next` so that reading it costs nothing.  Equal expiries keep the order in
// which they were added.  The caller serialises all access.
#pragma once

#include <tovix/rbtree.h>
#include <tovix/types.h>

struct timerqueue_node {
    rb_node node;
    ktime_t expires;
};

struct timerqueue_head {
    rb_root head;
    timerqueue_node *next; // the earliest node, NULL when empty
};

extern "C" {
void timerqueue_add(timerqueue_head *head, timerqueue_node *node);
// Leaves the node cleared, ready to be added again.
void timerqueue_del(timerqueue_head *head, timerqueue_node *node);
// In-order successor; NULL at the end and for NULL.
timerqueue_node *timerqueue_iterate_next(timerqueue_node *node);
}

static inline timerqueue_node *timerqueue_getnext(timerqueue_head *head) { return head->next; }

// A node starts cleared: in no queue.
static inline void timerqueue_init(timerqueue_node *node) { RB_CLEAR_NODE(&node->node); }

static inline void timerqueue_init_head(timerqueue_head *head)
{
    head->head = RB_ROOT;
    head->next = nullptr;
}
