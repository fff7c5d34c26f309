// The level-compressed trie behind every IPv4 routing table.
//
// Internal nodes (`tnode`) index 2^bits children by the key bits from
// `pos`; bits a subtree's keys share are skipped (path compression).
// Leaves hold one full key and the prefix lengths that end there
// (`leaf_info`, longest first), each with its route aliases.
//
// Contract:
// - Keys are host order; bit 0 is the most significant.
// - Readers (lookups, walks) hold the RCU read lock only: every child is
//   published fully built, and a replaced node goes to RCU only after the
//   new structure is in place (`tnode_free_flush`).
// - Writers hold the RTNL; the deferred-free list is theirs.
// - The engine knows nothing of routes: a lookup asks its caller's
//   `check` about each candidate leaf.
#pragma once

#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>

using t_key = u32;
constexpr int KEYLENGTH = 32;

constexpr unsigned long T_TNODE = 0;
constexpr unsigned long T_LEAF = 1;
constexpr unsigned long NODE_TYPE_MASK = 1;

// The head every node starts with: the parent with the type in bit 0.
struct rt_trie_node {
    unsigned long parent;
    t_key key;
};

struct leaf {
    unsigned long parent;
    t_key key;
    struct hlist_head list; // leaf_info, longest prefix first
    struct rcu_head rcu;
};

struct leaf_info {
    struct hlist_node hlist;
    int plen;
    u32 mask_plen; // host order; 0 for length 0
    struct list_head falh; // fib_alias
    struct rcu_head rcu;
};

struct tnode {
    unsigned long parent;
    t_key key;
    unsigned char pos;  // first key bit this node indexes
    unsigned char bits; // 2^bits children
    unsigned int full_children;  // children with pos == our pos + bits
    unsigned int empty_children; // NULL slots
    union {
        struct rcu_head rcu;
        struct tnode *tnode_free;
    };
    struct rt_trie_node *child[];
};

struct trie_use_stats {
    unsigned int gets;
    unsigned int backtrack;
    unsigned int semantic_match_passed;
    unsigned int semantic_match_miss;
    unsigned int null_node_hit;
    unsigned int resize_node_skipped;
};

struct trie {
    struct rt_trie_node *trie;
    struct trie_use_stats stats;
};

static inline bool IS_LEAF(const struct rt_trie_node *n) { return (n->parent & NODE_TYPE_MASK) == T_LEAF; }
static inline bool IS_TNODE(const struct rt_trie_node *n) { return (n->parent & NODE_TYPE_MASK) == T_TNODE; }

static inline struct tnode *node_parent(const struct rt_trie_node *n)
{
    return reinterpret_cast<struct tnode *>(__atomic_load_n(&n->parent, __ATOMIC_ACQUIRE) & ~NODE_TYPE_MASK);
}

static inline struct rt_trie_node *tnode_get_child(const struct tnode *tn, unsigned int i)
{
    return __atomic_load_n(&tn->child[i], __ATOMIC_ACQUIRE);
}

static inline unsigned int tnode_child_length(const struct tnode *tn) { return 1u << tn->bits; }

// n bits of `a` from bit `offset`; 0 past the key.
static inline t_key tkey_extract_bits(t_key a, unsigned int offset, unsigned int bits)
{
    if (offset >= (unsigned)KEYLENGTH || bits == 0)
        return 0;
    return (t_key)(a << offset) >> (KEYLENGTH - bits);
}

// `k` with all but its top `l` bits cleared.
static inline t_key mask_pfx(t_key k, unsigned int l)
{
    return l == 0 ? 0 : l >= (unsigned)KEYLENGTH ? k : k & ~(~0u >> l);
}

static inline u32 inet_make_mask_host(int plen) { return plen ? ~0u << (32 - plen) : 0; }

extern "C" {

// The leaf holding exactly `key`, or NULL (RCU or RTNL).
struct leaf *fib_find_node(struct trie *t, u32 key);
// The leaf_info of `plen` in `l`, or NULL.
struct leaf_info *find_leaf_info(struct leaf *l, int plen);
// Adds prefix length `plen` at `key` (which has none yet) and rebalances;
// its alias list, or NULL when out of memory (the trie unchanged).
struct list_head *fib_insert_node(struct trie *t, u32 key, int plen);
// Unlinks `li` from its leaf and frees it after a grace period.
void trie_remove_leaf_info(struct leaf *l, struct leaf_info *li);
// Removes an empty leaf, rebalances and frees it after a grace period.
void trie_leaf_remove(struct trie *t, struct leaf *l);
// Longest-prefix walk: `check` answers for a leaf with 0 or an error (the
// lookup ends with it) or a positive value (no match there, backtrack).
// 1 when nothing matched.  Caller holds the RCU read lock.
int trie_lookup(struct trie *t, t_key key, int (*check)(struct trie *t, struct leaf *l, t_key key, void *arg),
                void *arg);
// Leaves in ascending key order (RCU or RTNL).
struct leaf *trie_firstleaf(struct trie *t);
struct leaf *trie_nextleaf(struct leaf *l);
struct leaf *trie_leafindex(struct trie *t, int index);
// Hands the nodes replaced by the last change to RCU.
void tnode_free_flush(void);
// Walks every prefix of every leaf: `flush_list` drops what it will from
// the prefix's alias list and answers how many it dropped; a prefix left
// with no alias goes, and a leaf left with no prefix.  The sum of the
// answers.  Under the RTNL.
int trie_flush(struct trie *t, int (*flush_list)(struct leaf_info *li, void *arg), void *arg);

} // extern "C"

// Internal nodes in depth-first order, with their depth, for the /proc
// listings and the statistics.  Caller holds the RCU read lock.
struct fib_trie_iter {
    struct tnode *tnode;
    unsigned int index;
    unsigned int depth;
};
struct rt_trie_node *fib_trie_get_first(struct fib_trie_iter *iter, struct trie *t);
struct rt_trie_node *fib_trie_get_next(struct fib_trie_iter *iter);

// The shape of a trie, as /proc/net/fib_triestat reports it.
constexpr int MAX_STAT_DEPTH = 32;
struct trie_stat {
    unsigned int totdepth;
    unsigned int maxdepth;
    unsigned int tnodes;
    unsigned int leaves;
    unsigned int nullpointers;
    unsigned int prefixes;
    unsigned int nodesizes[MAX_STAT_DEPTH];
};
void trie_collect_stats(struct trie *t, struct trie_stat *s);
