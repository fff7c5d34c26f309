// The radix tree behind every IPv6 routing table: one bit decides each
// branch, prefixes are keys, and a destination node may carry a second
// tree keyed by source prefix.
//
// Contract:
// - The engine knows routes only as keys: a route's destination and
//   source keys (`rt6key`) sit at byte offsets the route layer publishes
//   (`fib6_key_dst_off`, `fib6_key_src_off`), and a node without routes
//   of its own borrows a route below it as its key, holding a tree
//   reference through `fib6_leaf_hold`/`fib6_leaf_release`, which the
//   route layer supplies.  The route lists of nodes are the route
//   layer's business.
// - Callers hold the table's lock: for reading around lookups and walks,
//   for writing around every change.  `fib6_walker_lock` guards the list
//   of active walkers; tree changes read it while they move walkers.
// - Bit 0 of a key is the most significant bit of the address.
#pragma once

#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct rt6_info;

struct rt6key {
    struct in6_addr addr;
    int plen;
};

// `fn_flags`
constexpr u16 RTN_TL_ROOT = 0x0001; // top-level root of a table
constexpr u16 RTN_ROOT = 0x0002;    // root of a tree or subtree
constexpr u16 RTN_RTINFO = 0x0004;  // carries routes of its own

struct fib6_node {
    struct fib6_node *parent;
    struct fib6_node *left;  // bit `fn_bit` of the key clear
    struct fib6_node *right; // bit `fn_bit` of the key set
    struct fib6_node *subtree;
    // First route of the node's list; without RTN_RTINFO a borrowed route
    // from below that gives the node its key.
    struct rt6_info *leaf;
    u16 fn_bit;
    u16 fn_flags;
    u32 fn_sernum;
    struct rt6_info *rr_ptr;
};

struct rt6_statistics {
    u32 fib_nodes;
    u32 fib_route_nodes;
    u32 fib_rt_alloc;
    u32 fib_rt_entries;
    u32 fib_rt_cache;
    u32 fib_discarded_routes;
};

enum fib6_walk_state {
    FWS_S = 0, // subtree
    FWS_L = 1, // left child
    FWS_R = 2, // right child
    FWS_C = 3, // the node's own routes
    FWS_U = 4, // going up
};

struct fib6_walker_t {
    struct list_head lh;
    struct fib6_node *root;
    struct fib6_node *node;
    struct rt6_info *leaf;
    enum fib6_walk_state state;
    bool prune;
    unsigned int skip;
    unsigned int count;
    int (*func)(struct fib6_walker_t *w);
    void *args;
};

// What one tree's changes need besides the tree: the namespace's null
// route (the key of roots without routes) and its counters.
struct fib6_tree_env {
    struct rt6_info *null_entry;
    struct rt6_statistics *stats;
};

extern "C" {

// ---- supplied by the route layer
extern const size_t fib6_key_dst_off;
extern const size_t fib6_key_src_off;
void fib6_leaf_hold(struct rt6_info *rt);
void fib6_leaf_release(struct rt6_info *rt);

// ---- the engine
extern struct list_head fib6_walkers;
extern rwlock_t fib6_walker_lock;

int fib6_node_cache_init(void);
void fib6_node_cache_exit(void);

// The next change serial: positive, wrapping to 1.
u32 fib6_new_sernum(void);

// Finds or creates the node of `addr`/`plen` under `root` (the key at
// `offset` of routes).  nullptr with *err = -ENOMEM or -ENOENT.
struct fib6_node *fib6_add_1(struct fib6_tree_env *env, struct fib6_node *root, const struct in6_addr *addr,
                             int plen, size_t offset, bool allow_create, bool replace_required, int *err);
// A fresh subtree root (RTN_ROOT) keyed by the null route, not yet
// attached; nullptr on allocation failure.
struct fib6_node *fib6_new_subtree_root(struct fib6_tree_env *env);
void fib6_node_free(struct fib6_tree_env *env, struct fib6_node *fn);

// Best node for the destination (and source); `root` when nothing more
// specific carries routes.
struct fib6_node *fib6_lookup(struct fib6_node *root, const struct in6_addr *daddr, const struct in6_addr *saddr);
// The node with exactly these prefixes that carries routes, or nullptr.
struct fib6_node *fib6_locate(struct fib6_node *root, const struct in6_addr *daddr, int dst_len,
                              const struct in6_addr *saddr, int src_len);

// Steps of a route insertion that shape the tree: the node the route goes
// to (the source node for a source route, creating the subtree), with the
// destination node in *dst_node; nullptr with *err, the tree repaired.
struct fib6_node *fib6_add_nodes(struct fib6_tree_env *env, struct fib6_node *root, struct rt6_info *rt,
                                 bool allow_create, bool replace_required, struct fib6_node **dst_node, int *err);
// Undoes what fib6_add_nodes left when the route could not be placed in
// `sn`'s list: borrowed keys go, emptied nodes are repaired away.
void fib6_add_failed(struct fib6_tree_env *env, struct fib6_node *dn, struct fib6_node *sn, struct rt6_info *rt);
// `fn` lost its last route (its `leaf` already cleared): clears its route
// flag and repairs; answers where fib6_unborrow should start.
struct fib6_node *fib6_node_emptied(struct fib6_tree_env *env, struct fib6_node *fn);

// First route found below `fn` through left, right, then subtree.
struct rt6_info *fib6_find_prefix(struct fib6_tree_env *env, struct fib6_node *fn);
// Removes or re-keys empty nodes from `fn` (without routes) upwards;
// answers the node where repair stopped.
struct fib6_node *fib6_repair_tree(struct fib6_tree_env *env, struct fib6_node *fn);
// Nodes from `fn` upwards that borrow `rt` as their key borrow another
// route (or the null route for roots), releasing `rt`'s reference.
void fib6_unborrow(struct fib6_tree_env *env, struct fib6_node *fn, struct rt6_info *rt);
// Walkers standing in FWS_C on `rt` move to `next`, or up when none.
void fib6_walkers_route_gone(struct rt6_info *rt, struct rt6_info *next);

// Resumable traversal; 0 when finished, else the callback's result (the
// walk can then be continued).  fib6_walk links and unlinks the walker.
int fib6_walk(struct fib6_walker_t *w);
int fib6_walk_continue(struct fib6_walker_t *w);
void fib6_walker_link(struct fib6_walker_t *w);
void fib6_walker_unlink(struct fib6_walker_t *w);

// The flow fields equal-cost multipath spreads by; ports and ICMPv6
// type/code as the flow carries them.
struct fib6_mp_key {
    const struct in6_addr *daddr;
    const struct in6_addr *saddr;
    u8 proto;
    u16 sport, dport;
    u8 icmp_type, icmp_code;
    u32 flowlabel;
};
// Which of `nsiblings` + 1 routes a flow takes: 0 the route found, k its
// k-th sibling.
unsigned int fib6_multipath_choice(const struct fib6_mp_key *key, unsigned int nsiblings);

} // extern "C"

// Bit `fn_bit` of an address (bit 0 the most significant).
static inline int fib6_addr_bit(const struct in6_addr *a, int fn_bit)
{
    if (fn_bit >= 128)
        return 0;
    return (a->s6_addr[fn_bit >> 3] >> (7 - (fn_bit & 7))) & 1;
}

// The first `plen` bits of a and b agree, compared a 32-bit word at a
// time (addresses are in network order, the machines little-endian).
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__);
static inline bool fib6_prefix_equal(const struct in6_addr *a, const struct in6_addr *b, int plen)
{
    int words = plen >> 5;
    for (int i = 0; i < words; i++)
        if (a->s6_addr32[i] != b->s6_addr32[i])
            return false;
    int bits = plen & 31;
    if (!bits)
        return true;
    u32 mask = __builtin_bswap32(0xFFFFFFFFu << (32 - bits));
    return ((a->s6_addr32[words] ^ b->s6_addr32[words]) & mask) == 0;
}

static inline struct rt6key *fib6_rt_key(struct rt6_info *rt, size_t offset)
{
    return (struct rt6key *)((char *)rt + offset);
}
