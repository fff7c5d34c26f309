// The access vector table and its image encoding.
//
// The bucket count follows the rule count (about four rules a bucket, at
// most AVTAB_MAX_SIZE buckets), never the reverse: a hostile rule count
// sizes at most that many buckets, and each rule must be read before it
// takes memory.
#include "avtab.h"

#include <tovix/errno.h>
#include <tovix/printk.h>
#include <tovix/slab.h>

#include "policydb.h"

namespace {

struct kmem_cache *avtab_node_cachep;

inline u32 avtab_hash(const struct avtab_key *k, u16 mask)
{
    return (static_cast<u32>(k->target_class) + (static_cast<u32>(k->target_type) << 2) +
            (static_cast<u32>(k->source_type) << 9)) & mask;
}

inline u16 kinds(u16 specified) { return specified & static_cast<u16>(~AVTAB_ENABLED); }

inline bool same_triple(const struct avtab_key *a, const struct avtab_key *b)
{
    return a->source_type == b->source_type && a->target_type == b->target_type &&
           a->target_class == b->target_class;
}

// Order of the (source, target, class) triples in a chain.
inline int triple_cmp(const struct avtab_key *a, const struct avtab_key *b)
{
    if (a->source_type != b->source_type)
        return a->source_type < b->source_type ? -1 : 1;
    if (a->target_type != b->target_type)
        return a->target_type < b->target_type ? -1 : 1;
    if (a->target_class != b->target_class)
        return a->target_class < b->target_class ? -1 : 1;
    return 0;
}

struct avtab_node *new_node(struct avtab *h, struct avtab_node **pos, const struct avtab_key *key,
                            const struct avtab_datum *datum)
{
    auto *n = static_cast<struct avtab_node *>(kmem_cache_zalloc(avtab_node_cachep, GFP_KERNEL_CTX));
    if (!n)
        return nullptr;
    n->key = *key;
    n->datum = *datum;
    n->next = *pos;
    *pos = n;
    h->nel++;
    return n;
}

// Where `key` goes in its chain: before the first node with a greater
// triple, or (with *clash set) at the first node of the same triple whose
// kind shares a bit with key's.
struct avtab_node **find_slot(struct avtab *h, const struct avtab_key *key, bool *clash)
{
    struct avtab_node **pos = &h->htable[avtab_hash(key, h->mask)];
    *clash = false;
    for (; *pos; pos = &(*pos)->next) {
        int cmp = triple_cmp(key, &(*pos)->key);
        if (cmp == 0 && (kinds(key->specified) & (*pos)->key.specified)) {
            *clash = true;
            break;
        }
        if (cmp < 0)
            break;
    }
    return pos;
}

constexpr u16 spec_order[] = {AVTAB_ALLOWED, AVTAB_AUDITDENY, AVTAB_AUDITALLOW,
                              AVTAB_TRANSITION, AVTAB_CHANGE, AVTAB_MEMBER};

constexpr u32 OLD_ENTRY_MAX_ITEMS = 7;

// The rule encoding of images before the compact form: one entry, one
// datum per kind it names.
int read_old_item(struct avtab *a, struct policy_file *fp, struct policydb *pol, avtab_insert_fn insertf,
                  void *p)
{
    u32 items2;
    if (next_entry(&items2, fp, sizeof(items2))) {
        pr_err("SETovix: avtab: truncated entry\n");
        return -EINVAL;
    }
    if (items2 > OLD_ENTRY_MAX_ITEMS) {
        pr_err("SETovix: avtab: entry overflow\n");
        return -EINVAL;
    }
    u32 buf[OLD_ENTRY_MAX_ITEMS] = {};
    if (next_entry(buf, fp, sizeof(u32) * items2)) {
        pr_err("SETovix: avtab: truncated entry\n");
        return -EINVAL;
    }
    // Items past the entry's own count read as 0 and are caught by the
    // count check below; none is read outside `buf`.
    u32 items = 0;
    struct avtab_key key;
    u32 val = buf[items++];
    if (val & ~0xffffu) {
        pr_err("SETovix: avtab: truncated source type\n");
        return -EINVAL;
    }
    key.source_type = static_cast<u16>(val);
    val = buf[items++];
    if (val & ~0xffffu) {
        pr_err("SETovix: avtab: truncated target type\n");
        return -EINVAL;
    }
    key.target_type = static_cast<u16>(val);
    val = buf[items++];
    if (val & ~0xffffu) {
        pr_err("SETovix: avtab: truncated target class\n");
        return -EINVAL;
    }
    key.target_class = static_cast<u16>(val);
    val = buf[items++];
    u16 enabled = (val & 0x80000000u) ? AVTAB_ENABLED : 0;
    if (!(val & (AVTAB_AV | AVTAB_TYPE))) {
        pr_err("SETovix: avtab: null entry\n");
        return -EINVAL;
    }
    if ((val & AVTAB_AV) && (val & AVTAB_TYPE)) {
        pr_err("SETovix: avtab: entry has both access vectors and types\n");
        return -EINVAL;
    }
    // The same checks as the compact form: a rule naming no type or class
    // of the policy is refused in every version.
    if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
        !policydb_class_isvalid(pol, key.target_class)) {
        pr_err("SETovix: avtab: invalid type or class\n");
        return -EINVAL;
    }
    for (u16 spec : spec_order) {
        if (!(val & spec))
            continue;
        key.specified = spec | enabled;
        struct avtab_datum datum = {buf[items++]};
        if ((spec & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.data)) {
            pr_err("SETovix: avtab: invalid type\n");
            return -EINVAL;
        }
        int rc = insertf(a, &key, &datum, p);
        if (rc)
            return rc;
    }
    if (items != items2) {
        pr_err("SETovix: avtab: entry only had %d items, expected %d\n", static_cast<int>(items2),
               static_cast<int>(items));
        return -EINVAL;
    }
    return 0;
}

}  // namespace

extern "C" {

void avtab_init(struct avtab *h)
{
    h->htable = nullptr;
    h->nel = 0;
    h->nslot = 0;
    h->mask = 0;
}

int avtab_alloc(struct avtab *h, u32 nrules)
{
    u32 nslot = 0;
    if (nrules) {
        u32 shift = 32 - static_cast<u32>(__builtin_clz(nrules));   // bits of nrules
        if (shift > 2)
            shift -= 2;
        nslot = shift > AVTAB_HASH_BITS ? AVTAB_MAX_SIZE : 1u << shift;
        h->htable = static_cast<struct avtab_node **>(kzalloc(sizeof(*h->htable) * nslot, GFP_KERNEL_CTX));
        if (!h->htable)
            return -ENOMEM;
    }
    h->nel = 0;
    h->nslot = nslot;
    h->mask = static_cast<u16>(nslot ? nslot - 1 : 0);
    pr_debug("SETovix: %d avtab hash slots, %d rules.\n", static_cast<int>(nslot), static_cast<int>(nrules));
    return 0;
}

int avtab_insertf(struct avtab *a, struct avtab_key *key, struct avtab_datum *datum, void *)
{
    if (!a || !a->htable)
        return -EINVAL;
    bool clash;
    struct avtab_node **pos = find_slot(a, key, &clash);
    if (clash)
        return -EEXIST;
    return new_node(a, pos, key, datum) ? 0 : -ENOMEM;
}

struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key, struct avtab_datum *datum)
{
    if (!h || !h->htable)
        return nullptr;
    bool clash;
    return new_node(h, find_slot(h, key, &clash), key, datum);
}

struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key)
{
    if (!h || !h->htable)
        return nullptr;
    u16 spec = kinds(key->specified);
    for (struct avtab_node *cur = h->htable[avtab_hash(key, h->mask)]; cur; cur = cur->next) {
        int cmp = triple_cmp(key, &cur->key);
        if (cmp == 0 && (spec & cur->key.specified))
            return cur;
        if (cmp < 0)
            break;
    }
    return nullptr;
}

struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key)
{
    struct avtab_node *n = avtab_search_node(h, key);
    return n ? &n->datum : nullptr;
}

struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified)
{
    if (!node)
        return nullptr;
    u16 spec = kinds(static_cast<u16>(specified));
    for (struct avtab_node *cur = node->next; cur; cur = cur->next) {
        if (!same_triple(&node->key, &cur->key))
            return nullptr;   // chains are sorted: the triple's nodes are adjacent
        if (spec & cur->key.specified)
            return cur;
    }
    return nullptr;
}

void avtab_destroy(struct avtab *h)
{
    if (!h)
        return;
    if (h->htable) {
        for (u32 i = 0; i < h->nslot; i++) {
            struct avtab_node *cur = h->htable[i];
            while (cur) {
                struct avtab_node *next = cur->next;
                kmem_cache_free(avtab_node_cachep, cur);
                cur = next;
            }
        }
        kfree(h->htable);
    }
    avtab_init(h);
}

int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol, avtab_insert_fn insertf,
                    void *p)
{
    if (pol->policyvers < POLICYDB_VERSION_AVTAB)
        return read_old_item(a, fp, pol, insertf, p);

    u16 buf16[4];
    if (next_entry(buf16, fp, sizeof(buf16))) {
        pr_err("SETovix: avtab: truncated entry\n");
        return -EINVAL;
    }
    struct avtab_key key = {buf16[0], buf16[1], buf16[2], buf16[3]};
    if (!policydb_type_isvalid(pol, key.source_type) || !policydb_type_isvalid(pol, key.target_type) ||
        !policydb_class_isvalid(pol, key.target_class)) {
        pr_err("SETovix: avtab: invalid type or class\n");
        return -EINVAL;
    }
    // One kind, optionally enabled; any other bit is no kind at all.
    u16 k = kinds(key.specified);
    if (!k || (k & (k - 1)) || (k & ~(AVTAB_AV | AVTAB_TYPE))) {
        pr_err("SETovix:  avtab:  more than one specifier\n");
        return -EINVAL;
    }
    struct avtab_datum datum;
    if (next_entry(&datum.data, fp, sizeof(datum.data))) {
        pr_err("SETovix: avtab: truncated entry\n");
        return -EINVAL;
    }
    if ((k & AVTAB_TYPE) && !policydb_type_isvalid(pol, datum.data)) {
        pr_err("SETovix: avtab: invalid type\n");
        return -EINVAL;
    }
    return insertf(a, &key, &datum, p);
}

int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol)
{
    u32 nel;
    if (next_entry(&nel, fp, sizeof(nel))) {
        pr_err("SETovix: avtab: truncated table\n");
        return -EINVAL;
    }
    if (!nel) {
        pr_err("SETovix: avtab: table is empty\n");
        return -EINVAL;
    }
    int rc = avtab_alloc(a, nel);
    for (u32 i = 0; !rc && i < nel; i++) {
        rc = avtab_read_item(a, fp, pol, avtab_insertf, nullptr);
        if (rc == -ENOMEM)
            pr_err("SETovix: avtab: out of memory\n");
        else if (rc == -EEXIST)
            pr_err("SETovix: avtab: duplicate entry\n");
    }
    if (rc)
        avtab_destroy(a);
    return rc;
}

int avtab_write_item(struct policydb *, struct avtab_node *cur, struct policy_file *fp)
{
    u16 buf16[4] = {cur->key.source_type, cur->key.target_type, cur->key.target_class, cur->key.specified};
    int rc = put_entry(buf16, sizeof(buf16), fp);
    if (!rc)
        rc = put_entry(&cur->datum.data, sizeof(cur->datum.data), fp);
    return rc;
}

int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp)
{
    u32 nel = a->nel;
    int rc = put_entry(&nel, sizeof(nel), fp);
    for (u32 i = 0; !rc && i < a->nslot; i++)
        for (struct avtab_node *cur = a->htable[i]; cur && !rc; cur = cur->next)
            rc = avtab_write_item(p, cur, fp);
    return rc;
}

void avtab_cache_init(void)
{
    if (avtab_node_cachep)
        return;
    // Without it no policy can ever load: a failure stops the system.
    avtab_node_cachep = kmem_cache_create("avtab_node", sizeof(struct avtab_node), 0, SLAB_PANIC_ON_FAILURE,
                                          nullptr);
}

void avtab_cache_destroy(void)
{
    kmem_cache_destroy(avtab_node_cachep);
    avtab_node_cachep = nullptr;
}

}  // extern "C"
