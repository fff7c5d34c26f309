// List changes that readers under rcu_read_lock() may walk through: an
// entry is published only once its own links are set, and a removed entry
// keeps its forward link so a reader standing on it finds its way on.
#pragma once

#include <tovix/list.h>
#include <tovix/rcupdate.h>

static inline void list_add_tail_rcu(struct list_head *new_, struct list_head *head)
{
    struct list_head *prev = head->prev;
    new_->next = head;
    new_->prev = prev;
    rcu_assign_pointer(prev->next, new_);
    head->prev = new_;
}

static inline void list_add_rcu(struct list_head *new_, struct list_head *head)
{
    struct list_head *next = head->next;
    new_->next = next;
    new_->prev = head;
    rcu_assign_pointer(head->next, new_);
    next->prev = new_;
}

static inline void list_del_rcu(struct list_head *entry)
{
    entry->next->prev = entry->prev;
    WRITE_ONCE(entry->prev->next, entry->next);
    entry->prev = LIST_POISON2;
}

// Puts `new_` where `old` was: a reader sees one or the other, never
// neither.  `old` keeps its forward link for a reader standing on it.
static inline void list_replace_rcu(struct list_head *old, struct list_head *new_)
{
    new_->next = old->next;
    new_->prev = old->prev;
    rcu_assign_pointer(new_->prev->next, new_);
    new_->next->prev = new_;
    old->prev = LIST_POISON2;
}

// Hash-chain steps, same rules.
static inline void hlist_add_head_rcu(struct hlist_node *n, struct hlist_head *h)
{
    struct hlist_node *first = h->first;
    n->next = first;
    n->pprev = &h->first;
    rcu_assign_pointer(h->first, n);
    if (first)
        first->pprev = &n->next;
}

static inline void hlist_del_rcu(struct hlist_node *n)
{
    struct hlist_node *next = n->next;
    struct hlist_node **pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        next->pprev = pprev;
    n->pprev = nullptr;
}

static inline void hlist_replace_rcu(struct hlist_node *old, struct hlist_node *n)
{
    struct hlist_node *next = old->next;
    n->next = next;
    n->pprev = old->pprev;
    rcu_assign_pointer(*n->pprev, n);
    if (next)
        next->pprev = &n->next;
    old->pprev = nullptr;
}

#define list_entry_rcu(ptr, type, member) list_entry(rcu_dereference(ptr), type, member)

#define list_for_each_entry_rcu(pos, head, member)                          \
    for (pos = list_entry_rcu((head)->next, __typeof__(*pos), member);      \
         &pos->member != (head);                                            \
         pos = list_entry_rcu(pos->member.next, __typeof__(*pos), member))
