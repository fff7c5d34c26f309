// Hash-chain lists whose head pointer carries a spin lock in bit 0.
// Dentry hash buckets are one word each; the bit lock guards the chain
// against writers while lock-free readers walk it under RCU.
#pragma once

#include <tovix/bitops.h>
#include <tovix/compiler.h>
#include <tovix/preempt.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>

struct hlist_bl_node {
    struct hlist_bl_node *next, **pprev;
};

struct hlist_bl_head {
    struct hlist_bl_node *first; // bit 0: the chain's lock
};

constexpr unsigned long LIST_BL_LOCKMASK = 1UL;

static inline void INIT_HLIST_BL_HEAD(struct hlist_bl_head *h) { h->first = nullptr; }
static inline void INIT_HLIST_BL_NODE(struct hlist_bl_node *h)
{
    h->next = nullptr;
    h->pprev = nullptr;
}
static inline bool hlist_bl_unhashed(const struct hlist_bl_node *h) { return !h->pprev; }

static inline struct hlist_bl_node *hlist_bl_first(struct hlist_bl_head *h)
{
    return (struct hlist_bl_node *)((unsigned long)READ_ONCE(h->first) & ~LIST_BL_LOCKMASK);
}

static inline void hlist_bl_set_first(struct hlist_bl_head *h, struct hlist_bl_node *n)
{
    WRITE_ONCE(h->first, (struct hlist_bl_node *)((unsigned long)n | ((unsigned long)h->first & LIST_BL_LOCKMASK)));
}

static inline bool hlist_bl_empty(struct hlist_bl_head *h) { return !hlist_bl_first(h); }

// Add at the head, visible to RCU readers once linked (caller holds the bit lock).
static inline void hlist_bl_add_head_rcu(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    struct hlist_bl_node *first = hlist_bl_first(h);
    n->next = first;
    if (first)
        first->pprev = &n->next;
    n->pprev = &h->first;
    __atomic_thread_fence(__ATOMIC_RELEASE);
    hlist_bl_set_first(h, n);
}

static inline void hlist_bl_add_head(struct hlist_bl_node *n, struct hlist_bl_head *h)
{
    hlist_bl_add_head_rcu(n, h);
}

// Unlink; `next` stays valid for RCU readers (caller holds the bit lock).
static inline void __hlist_bl_del(struct hlist_bl_node *n)
{
    struct hlist_bl_node *next = n->next;
    struct hlist_bl_node **pprev = n->pprev;
    // The head's word keeps its lock bit.
    WRITE_ONCE(*pprev, (struct hlist_bl_node *)((unsigned long)next | ((unsigned long)*pprev & LIST_BL_LOCKMASK)));
    if (next)
        next->pprev = pprev;
}

static inline void hlist_bl_del_init(struct hlist_bl_node *n)
{
    if (!hlist_bl_unhashed(n)) {
        __hlist_bl_del(n);
        INIT_HLIST_BL_NODE(n);
    }
}

static inline void hlist_bl_lock(struct hlist_bl_head *b)
{
    preempt_disable();
    while (__atomic_fetch_or((unsigned long *)&b->first, LIST_BL_LOCKMASK, __ATOMIC_ACQUIRE) & LIST_BL_LOCKMASK)
        while ((unsigned long)READ_ONCE(b->first) & LIST_BL_LOCKMASK)
            arch_cpu_relax();
}

static inline void hlist_bl_unlock(struct hlist_bl_head *b)
{
    __atomic_fetch_and((unsigned long *)&b->first, ~LIST_BL_LOCKMASK, __ATOMIC_RELEASE);
    preempt_enable();
}

#define hlist_bl_for_each_entry_rcu(tpos, pos, head, member)                                                    \
    for (pos = hlist_bl_first(head);                                                                          \
         pos && ({ tpos = container_of(pos, __typeof__(*tpos), member); true; });                             \
         pos = READ_ONCE(pos->next))
