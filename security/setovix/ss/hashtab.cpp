// Chained hash tables with sorted chains.  Built by the policy loader in
// process context (insertion may sleep), read afterwards under the policy
// lock; the table has no lock of its own.
#include "hashtab.h"

#include <tovix/errno.h>
#include <tovix/sched.h>
#include <tovix/slab.h>

extern "C" {

struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
                               int (*keycmp)(struct hashtab *h, const void *key1, const void *key2),
                               u32 size)
{
    if (!size || size > 0x7fffffffu / sizeof(struct hashtab_node *))
        return nullptr;
    auto *p = static_cast<struct hashtab *>(kzalloc(sizeof(struct hashtab), GFP_KERNEL_CTX));
    if (!p)
        return nullptr;
    p->size = size;
    p->hash_value = hash_value;
    p->keycmp = keycmp;
    p->htable = static_cast<struct hashtab_node **>(kzalloc(sizeof(*p->htable) * size, GFP_KERNEL_CTX));
    if (!p->htable) {
        kfree(p);
        return nullptr;
    }
    return p;
}

int hashtab_insert(struct hashtab *h, void *key, void *datum)
{
    _cond_resched();
    if (!h || h->nel == HASHTAB_MAX_NODES)
        return -EINVAL;
    u32 hvalue = h->hash_value(h, key);
    struct hashtab_node **pos = &h->htable[hvalue];
    for (; *pos; pos = &(*pos)->next) {
        int cmp = h->keycmp(h, key, (*pos)->key);
        if (cmp == 0)
            return -EEXIST;
        if (cmp < 0)
            break;
    }
    auto *n = static_cast<struct hashtab_node *>(kzalloc(sizeof(struct hashtab_node), GFP_KERNEL_CTX));
    if (!n)
        return -ENOMEM;
    n->key = key;
    n->datum = datum;
    n->next = *pos;
    *pos = n;
    h->nel++;
    return 0;
}

void *hashtab_search(struct hashtab *h, const void *key)
{
    if (!h)
        return nullptr;
    struct hashtab_node *cur = h->htable[h->hash_value(h, key)];
    while (cur && h->keycmp(h, key, cur->key) > 0)
        cur = cur->next;
    if (!cur || h->keycmp(h, key, cur->key) != 0)
        return nullptr;
    return cur->datum;
}

void hashtab_destroy(struct hashtab *h)
{
    if (!h)
        return;
    for (u32 i = 0; i < h->size; i++) {
        struct hashtab_node *cur = h->htable[i];
        while (cur) {
            struct hashtab_node *next = cur->next;
            kfree(cur);
            cur = next;
        }
    }
    kfree(h->htable);
    kfree(h);
}

int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args)
{
    if (!h)
        return 0;
    for (u32 i = 0; i < h->size; i++)
        for (struct hashtab_node *cur = h->htable[i]; cur;) {
            // The callback may free the node's key and datum (destroyers).
            struct hashtab_node *next = cur->next;
            int ret = apply(cur->key, cur->datum, args);
            if (ret)
                return ret;
            cur = next;
        }
    return 0;
}

}  // extern "C"
