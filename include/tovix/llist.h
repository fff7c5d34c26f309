// Lock-free NULL-terminated singly linked lists.  Adders need no lock: they
// compare-and-exchange the head pointer in a loop.  Removing single nodes
// (llist_del_first) needs the removers to exclude each other, or a node
// could be freed and re-added under a remover's feet; taking the whole list
// at once (llist_del_all) is a single exchange and needs nothing.
#pragma once

#include <tovix/types.h>

struct llist_head {
    struct llist_node *first;
};

struct llist_node {
    struct llist_node *next;
};

#define LLIST_HEAD_INIT(name) { nullptr }
#define LLIST_HEAD(name) struct llist_head name = LLIST_HEAD_INIT(name)

static inline void init_llist_head(struct llist_head *list)
{
    list->first = nullptr;
}

#define llist_entry(ptr, type, member) container_of(ptr, type, member)

// Walks a chain already taken off its list (by llist_del_all, say).
#define llist_for_each(pos, node) for ((pos) = (node); pos; (pos) = (pos)->next)

// The cursor is the link itself, so the end test never forms an entry
// address from NULL.
#define llist_for_each_entry(pos, node, member)                                       \
    for (struct llist_node *__ll = (node);                                           \
         __ll && ((pos) = llist_entry(__ll, __typeof__(*(pos)), member), true);      \
         __ll = __ll->next)

// The body may free pos; n is the next entry (NULL at the end).
#define llist_for_each_entry_safe(pos, n, node, member)                               \
    for (struct llist_node *__ll = (node);                                           \
         __ll && ((pos) = llist_entry(__ll, __typeof__(*(pos)), member),             \
                  (n) = (pos)->member.next                                           \
                            ? llist_entry((pos)->member.next, __typeof__(*(pos)), member) \
                            : nullptr,                                               \
                  true);                                                             \
         __ll = (n) ? &(n)->member : nullptr)

// A snapshot only: other CPUs may add at any moment.
static inline bool llist_empty(const struct llist_head *head)
{
    return READ_ONCE(head->first) == nullptr;
}

static inline struct llist_node *llist_next(struct llist_node *node)
{
    return node->next;
}

extern "C" {
// Links the chain new_first..new_last in front of the list; true when the
// list was empty before.
bool llist_add_batch(struct llist_node *new_first, struct llist_node *new_last,
                     struct llist_head *head);
// Takes the first node off, or NULL when the list is empty.  Removers of
// single nodes must exclude each other.
struct llist_node *llist_del_first(struct llist_head *head);
// Reverses a detached chain; returns its new first node.
struct llist_node *llist_reverse_order(struct llist_node *head);
}

static inline bool llist_add(struct llist_node *new_, struct llist_head *head)
{
    return llist_add_batch(new_, new_, head);
}

// Takes the whole list (newest first) in one exchange.
static inline struct llist_node *llist_del_all(struct llist_head *head)
{
    return __atomic_exchange_n(&head->first, (struct llist_node *)nullptr, __ATOMIC_SEQ_CST);
}
