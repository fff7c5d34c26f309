// A chained hash table with caller-supplied hash and comparison.  Each
// chain is kept sorted by `keycmp`, so iteration order (buckets in order,
// chains in order) is fixed by the keys alone: the policy writer's output
// order depends on it.  Keys and data belong to the caller; the table owns
// its nodes and bucket array.  No lock: built by one writer (the policy
// loader), read afterwards under the policy lock.
#pragma once

#include <tovix/types.h>

constexpr u32 HASHTAB_MAX_NODES = 0xffffffffu;

struct hashtab;

struct hashtab_node {
    void *key;
    void *datum;
    struct hashtab_node *next;
};

struct hashtab {
    struct hashtab_node **htable;  // `size` chain heads
    u32 size;                      // a power of two for every policy table
    u32 nel;                       // entries
    u32 (*hash_value)(struct hashtab *h, const void *key);   // already below `size`
    int (*keycmp)(struct hashtab *h, const void *key1, const void *key2);
};

extern "C" {
// Empty table of `size` buckets, or null when allocation fails.
struct hashtab *hashtab_create(u32 (*hash_value)(struct hashtab *h, const void *key),
                               int (*keycmp)(struct hashtab *h, const void *key1, const void *key2),
                               u32 size);
// 0, -EINVAL (null or full table), -EEXIST or -ENOMEM.  May sleep.
int hashtab_insert(struct hashtab *h, void *key, void *datum);
// The datum of `key`, or null.
void *hashtab_search(struct hashtab *h, const void *key);
// Frees nodes, buckets and the table (not keys or data).  Null is fine.
void hashtab_destroy(struct hashtab *h);
// Calls apply on every entry in bucket and chain order; stops at and
// returns the first nonzero result.
int hashtab_map(struct hashtab *h, int (*apply)(void *k, void *d, void *args), void *args);
}
