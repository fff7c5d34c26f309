// The SID table.
//
// Readers walk the chains without the table lock (under the policy read
// lock): nodes are fully built before a release store links them and are
// never unlinked from a live table.  Writers (new SIDs) hold `lock` with
// interrupts off, so a context converted twice at once gets one SID.  The
// three-entry cache is updated without synchronisation: its entries point
// at nodes of the same table, so a lost update only costs a later scan.
#include "sidtab.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

namespace {

constexpr u32 UNLABELED_SID = 3;

inline u32 sidtab_hash(u32 sid) { return sid & SIDTAB_HASH_MASK; }

struct sidtab_node *load_node(struct sidtab_node *const *slot)
{
    return __atomic_load_n(slot, __ATOMIC_ACQUIRE);
}

// First node of sid's chain with a SID at or above `sid`.
struct sidtab_node *find_node(struct sidtab *s, u32 sid)
{
    if (!s->htable)
        return nullptr;
    struct sidtab_node *cur = load_node(&s->htable[sidtab_hash(sid)]);
    while (cur && sid > cur->sid)
        cur = load_node(&cur->next);
    return cur;
}

struct context *search_context(struct sidtab *s, u32 sid, bool force)
{
    struct sidtab_node *cur = find_node(s, sid);
    if (force && cur && cur->sid == sid && cur->context.len)
        return &cur->context;
    if (!cur || cur->sid != sid || cur->context.len) {
        cur = find_node(s, UNLABELED_SID);
        if (!cur || cur->sid != UNLABELED_SID)
            return nullptr;
    }
    return &cur->context;
}

// Puts `node` at the front of the cache; entries before its old place (or
// all of them, when it was not cached) move back by one.
void cache_promote(struct sidtab *s, struct sidtab_node *node, u32 from)
{
    for (u32 i = from; i > 0; i--)
        WRITE_ONCE(s->cache[i], READ_ONCE(s->cache[i - 1]));
    WRITE_ONCE(s->cache[0], node);
}

int search_cache(struct sidtab *s, struct context *context, u32 *sid)
{
    for (u32 i = 0; i < SIDTAB_CACHE_LEN; i++) {
        struct sidtab_node *node = READ_ONCE(s->cache[i]);
        if (!node)
            return 0;
        if (context_cmp(&node->context, context)) {
            cache_promote(s, node, i);
            *sid = node->sid;
            return 1;
        }
    }
    return 0;
}

// Full scan in bucket order; a hit enters the cache's front.
u32 search_context_scan(struct sidtab *s, struct context *context)
{
    if (!s->htable)
        return 0;
    for (u32 i = 0; i < SIDTAB_SIZE; i++)
        for (struct sidtab_node *cur = load_node(&s->htable[i]); cur; cur = load_node(&cur->next))
            if (context_cmp(&cur->context, context)) {
                cache_promote(s, cur, SIDTAB_CACHE_LEN - 1);
                return cur->sid;
            }
    return 0;
}

// Under the lock, so a SID being made sees the old state or the new one.
void set_shutdown(struct sidtab *s, unsigned char value)
{
    unsigned long flags;
    spin_lock_irqsave(&s->lock, flags);
    s->shutdown = value;
    spin_unlock_irqrestore(&s->lock, flags);
}

}  // namespace

extern "C" {

int sidtab_init(struct sidtab *s)
{
    s->htable = static_cast<struct sidtab_node **>(
        kzalloc(sizeof(*s->htable) * SIDTAB_SIZE, GFP_ATOMIC_CTX));
    if (!s->htable)
        return -ENOMEM;
    s->nel = 0;
    s->next_sid = 1;
    s->shutdown = 0;
    for (auto &c : s->cache)
        c = nullptr;
    spin_lock_init(&s->lock);
    return 0;
}

int sidtab_insert(struct sidtab *s, u32 sid, struct context *context)
{
    if (!s || !s->htable)
        return -ENOMEM;
    struct sidtab_node **pos = &s->htable[sidtab_hash(sid)];
    while (*pos && sid > (*pos)->sid)
        pos = &(*pos)->next;
    if (*pos && (*pos)->sid == sid)
        return -EEXIST;
    auto *node = static_cast<struct sidtab_node *>(kmalloc(sizeof(struct sidtab_node), GFP_ATOMIC_CTX));
    if (!node)
        return -ENOMEM;
    node->sid = sid;
    if (context_cpy(&node->context, context)) {
        kfree(node);
        return -ENOMEM;
    }
    node->next = *pos;
    // Unlocked readers see the node only once it is complete.
    __atomic_store_n(pos, node, __ATOMIC_RELEASE);
    s->nel++;
    if (sid >= s->next_sid)
        s->next_sid = sid + 1;
    return 0;
}

struct context *sidtab_search(struct sidtab *s, u32 sid)
{
    return search_context(s, sid, false);
}

struct context *sidtab_search_force(struct sidtab *s, u32 sid)
{
    return search_context(s, sid, true);
}

int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid)
{
    *out_sid = 0;
    u32 sid = 0;
    if (search_cache(s, context, &sid)) {
        *out_sid = sid;
        return 0;
    }
    sid = search_context_scan(s, context);
    if (sid) {
        *out_sid = sid;
        return 0;
    }

    unsigned long flags;
    int ret = 0;
    spin_lock_irqsave(&s->lock, flags);
    // Another caller may have made the SID meanwhile.
    sid = search_context_scan(s, context);
    if (!sid) {
        if (s->shutdown || s->next_sid == 0xffffffffu) {
            ret = -ENOMEM;
        } else {
            sid = s->next_sid++;
            if (context->len)
                pr_info("SETovix:  Context %s is not valid (left unmapped).\n", context->str);
            ret = sidtab_insert(s, sid, context);
            if (ret) {
                s->next_sid--;
                sid = 0;
            }
        }
    }
    spin_unlock_irqrestore(&s->lock, flags);
    if (!ret)
        *out_sid = sid;
    return ret;
}

int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args)
{
    if (!s || !s->htable)
        return 0;
    for (u32 i = 0; i < SIDTAB_SIZE; i++)
        for (struct sidtab_node *cur = s->htable[i]; cur; cur = cur->next) {
            int rc = apply(cur->sid, &cur->context, args);
            if (rc)
                return rc;
        }
    return 0;
}

void sidtab_destroy(struct sidtab *s)
{
    if (!s)
        return;
    if (s->htable) {
        for (u32 i = 0; i < SIDTAB_SIZE; i++) {
            struct sidtab_node *cur = s->htable[i];
            while (cur) {
                struct sidtab_node *next = cur->next;
                context_destroy(&cur->context);
                kfree(cur);
                cur = next;
            }
        }
        kfree(s->htable);
    }
    s->htable = nullptr;
    s->nel = 0;
    s->next_sid = 1;
    for (auto &c : s->cache)
        c = nullptr;
}

void sidtab_set(struct sidtab *dst, struct sidtab *src)
{
    unsigned long flags;
    spin_lock_irqsave(&src->lock, flags);
    dst->htable = src->htable;
    dst->nel = src->nel;
    dst->next_sid = src->next_sid;
    dst->shutdown = 0;
    for (auto &c : dst->cache)
        c = nullptr;
    spin_unlock_irqrestore(&src->lock, flags);
}

void sidtab_shutdown(struct sidtab *s)
{
    set_shutdown(s, 1);
}

void sidtab_reopen(struct sidtab *s)
{
    set_shutdown(s, 0);
}

}  // extern "C"
