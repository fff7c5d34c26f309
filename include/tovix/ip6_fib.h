// IPv6 routing tables: the per-namespace table set, route insertion and
// deletion on the tree of <tovix/ip6_fib_tree.h>, the cleaner passes,
// the garbage collection and the listings of the trees.
//
// Locking: a table's tree changes under `tb6_lock` held for writing with
// bottom halves off and is read under it held for reading; the table
// hash is read under RCU.  `fib6_gc_lock` serialises collection passes.
#pragma once

#include <tovix/inetpeer.h>
#include <tovix/ip6_fib_tree.h>
#include <tovix/list.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct net;
struct nlattr;
struct nl_info;
struct sk_buff;
struct netlink_callback;
struct rt6_info;
struct flowi6;
struct fib6_config;

constexpr u32 RT6_TABLE_MAIN = 254;
constexpr u32 RT6_TABLE_LOCAL = 255;
constexpr int FIB6_TABLE_HASHSZ = 256;

struct fib6_table {
    struct hlist_node tb6_hlist;
    u32 tb6_id;
    rwlock_t tb6_lock;
    struct fib6_node tb6_root;
    struct inet_peer_base tb6_peers;
};

// One pass over a namespace's trees calling `func` per route: negative
// deletes the route, 0 keeps it.
struct fib6_cleaner_t {
    struct fib6_walker_t w;
    struct net *net;
    int (*func)(struct rt6_info *rt, void *arg);
    void *arg;
};

struct fib6_gc_args {
    int timeout;
    int more;
};

// Per-table lookup a policy rule hands a table to.
typedef struct rt6_info *(*pol_lookup_t)(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);

extern "C" {

int fib6_init(void);
void fib6_gc_cleanup(void);

struct fib6_table *fib6_get_table(struct net *net, u32 id);
struct fib6_table *fib6_new_table(struct net *net, u32 id);

// 0, -ENOMEM, -ENOENT, -EEXIST or -EINVAL; the route is freed on failure.
int fib6_add(struct fib6_node *root, struct rt6_info *rt, struct nl_info *info, struct nlattr *mx, int mx_len);
int fib6_del(struct rt6_info *rt, struct nl_info *info);

void fib6_clean_all(struct net *net, int (*func)(struct rt6_info *rt, void *arg), void *arg);
void fib6_run_gc(unsigned long expires, struct net *net, bool force);
void fib6_gc_timer_cb(unsigned long arg);
void fib6_force_start_gc(struct net *net);
void fib6_flush_trees(struct net *net);

int inet6_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);

// The namespace's tree-flush hook, called by address changes.
extern void (*__fib6_flush_trees)(struct net *net);

} // extern "C"
