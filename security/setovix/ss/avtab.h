// The access vector table: type enforcement rules keyed by (source type,
// target type, class) and rule kind.  Chains are sorted by the key, so
// searches stop early; several nodes may share a key with different kinds.
// Built once by the policy loader and read under the policy lock; the
// enabled bit of conditional rules is rewritten under the write lock.
#pragma once

#include <tovix/types.h>

struct policydb;
struct policy_file;

constexpr u16 AVTAB_ALLOWED = 0x0001;
constexpr u16 AVTAB_AUDITALLOW = 0x0002;
constexpr u16 AVTAB_AUDITDENY = 0x0004;
constexpr u16 AVTAB_AV = AVTAB_ALLOWED | AVTAB_AUDITALLOW | AVTAB_AUDITDENY;
constexpr u16 AVTAB_TRANSITION = 0x0010;
constexpr u16 AVTAB_MEMBER = 0x0020;
constexpr u16 AVTAB_CHANGE = 0x0040;
constexpr u16 AVTAB_TYPE = AVTAB_TRANSITION | AVTAB_MEMBER | AVTAB_CHANGE;
constexpr u16 AVTAB_ENABLED = 0x8000;                  // conditional rule in force

constexpr u32 AVTAB_HASH_BITS = 11;
constexpr u32 AVTAB_MAX_SIZE = 1u << AVTAB_HASH_BITS;  // at most 2048 buckets

struct avtab_key {
    u16 source_type;
    u16 target_type;
    u16 target_class;
    u16 specified;      // one kind, plus AVTAB_ENABLED for conditional rules
};

struct avtab_datum {
    u32 data;           // permission bits, or a type value for type kinds
};

struct avtab_node {
    struct avtab_key key;
    struct avtab_datum datum;
    struct avtab_node *next;
};

struct avtab {
    struct avtab_node **htable;  // nslot chain heads (null before avtab_alloc)
    u32 nel;
    u32 nslot;
    u16 mask;                    // nslot - 1
};

// Rule insertion as the reader's callback.
typedef int (*avtab_insert_fn)(struct avtab *a, struct avtab_key *k, struct avtab_datum *d, void *p);

extern "C" {
// Empty table without buckets.
void avtab_init(struct avtab *h);
// Buckets for `nrules` rules; 0 or -ENOMEM.
int avtab_alloc(struct avtab *h, u32 nrules);
// The unique insert (also the reader's callback; p unused): 0, -EINVAL (no
// buckets), -EEXIST or -ENOMEM.
int avtab_insertf(struct avtab *a, struct avtab_key *key, struct avtab_datum *datum, void *p);
// Inserts even beside an equal key and kind; the node or null.
struct avtab_node *avtab_insert_nonunique(struct avtab *h, struct avtab_key *key,
                                          struct avtab_datum *datum);
// First datum with the key and a kind sharing a bit with key->specified.
struct avtab_datum *avtab_search(struct avtab *h, struct avtab_key *key);
// As avtab_search, the node.
struct avtab_node *avtab_search_node(struct avtab *h, struct avtab_key *key);
// The next node after `node` with its key and a kind sharing a bit with
// `specified`.
struct avtab_node *avtab_search_node_next(struct avtab_node *node, int specified);
// Frees nodes and buckets.
void avtab_destroy(struct avtab *h);
// Reads one rule (the image's version decides the encoding) and hands each
// (key, datum) to insertf; 0, -EINVAL or insertf's error.
int avtab_read_item(struct avtab *a, struct policy_file *fp, struct policydb *pol,
                    avtab_insert_fn insertf, void *p);
// Reads the whole table; 0, -EINVAL, -EEXIST or -ENOMEM (table destroyed).
int avtab_read(struct avtab *a, struct policy_file *fp, struct policydb *pol);
int avtab_write_item(struct policydb *p, struct avtab_node *cur, struct policy_file *fp);
int avtab_write(struct policydb *p, struct avtab *a, struct policy_file *fp);
// The node slab cache "avtab_node"; created once, before the first load.
void avtab_cache_init(void);
void avtab_cache_destroy(void);
}
