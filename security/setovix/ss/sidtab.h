// The SID table: 32-bit security identifiers <-> contexts.  Lookups by
// SID are hashed (bucket = sid & 127, chains sorted by SID); lookups by
// context scan behind a three-entry cache.  Nodes are linked after a write
// barrier and never removed from a live table, so readers under the policy
// read lock need no table lock; new SIDs are created only under `lock`
// (interrupt-safe), so one context never gets two SIDs.  Every allocation
// is atomic: SIDs are made from packet and interrupt paths.
#pragma once

#include <tovix/spinlock.h>
#include "context.h"

constexpr u32 SIDTAB_HASH_BITS = 7;
constexpr u32 SIDTAB_SIZE = 1u << SIDTAB_HASH_BITS;   // 128 chains
constexpr u32 SIDTAB_HASH_MASK = SIDTAB_SIZE - 1;
constexpr u32 SIDTAB_CACHE_LEN = 3;

struct sidtab_node {
    u32 sid;
    struct context context;      // owned by the node
    struct sidtab_node *next;
};

struct sidtab {
    struct sidtab_node **htable;                   // SIDTAB_SIZE chain heads
    unsigned int nel;
    unsigned int next_sid;                         // 1 in a new table
    unsigned char shutdown;                        // 1: no new SIDs
    struct sidtab_node *cache[SIDTAB_CACHE_LEN];   // most recent first
    spinlock_t lock;
};

extern "C" {
// Empty table; 0 or -ENOMEM.
int sidtab_init(struct sidtab *s);
// Stores a deep copy of `context` under `sid`; 0, -EEXIST or -ENOMEM.
int sidtab_insert(struct sidtab *s, u32 sid, struct context *context);
// The context of `sid`; an absent SID or an unmapped context gives the
// unlabeled SID's context (or null without it).
struct context *sidtab_search(struct sidtab *s, u32 sid);
// As sidtab_search, but an unmapped context of `sid` itself is returned.
struct context *sidtab_search_force(struct sidtab *s, u32 sid);
// The SID of `context`, made if new; 0 or -ENOMEM (out_sid 0).
int sidtab_context_to_sid(struct sidtab *s, struct context *context, u32 *out_sid);
// Calls apply on every entry (buckets and chains in order); stops at and
// returns the first nonzero result.
int sidtab_map(struct sidtab *s, int (*apply)(u32 sid, struct context *context, void *args), void *args);
// Frees every node and the heads; empty, next_sid 1.
void sidtab_destroy(struct sidtab *s);
// dst takes src's chains, nel and next_sid (under src's lock); dst is open
// and its cache empty.
void sidtab_set(struct sidtab *dst, struct sidtab *src);
// Forbids new SIDs (under the lock).
void sidtab_shutdown(struct sidtab *s);
// Allows new SIDs again (under the lock); undoes sidtab_shutdown when a
// reload fails and the table stays in force.
void sidtab_reopen(struct sidtab *s);
}
