// The IPsec policy side: the per-namespace policy database, per-socket
// policies, output bundles (chains of `xfrm_dst` route entries), the
// per-family policy operations, security paths and the input check.
//
// Locking: `xfrm_policy_lock` of the namespace (read-write, bottom halves
// off) covers every table, list and count and every socket's policy
// slots.  A policy's own `lock` covers its lifetimes and templates.
// Killing a policy always happens after the table lock is dropped.
//
// References: the tables hold one, an armed lifetime or hold timer one
// each, the flow cache and bundles their own; the last put destroys.
#pragma once

#include <tovix/atomic.h>
#include <tovix/dst.h>
#include <tovix/flow.h>
#include <tovix/flow_cache.h>
#include <tovix/ip6_route.h>
#include <tovix/list.h>
#include <tovix/net_namespace.h>
#include <tovix/route.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/xfrm_hash.h>
#include <tovix/xfrm_state.h>
#include <uapi/tovix/xfrm.h>

struct net_device;

constexpr unsigned int XFRM_POLICY_HASHMAX = 1048576; // chains a table may grow to
constexpr int XFRM_MAX_QUEUE_LEN = 100;     // held packets before refusing
constexpr unsigned long XFRM_QUEUE_TMO_MIN = 25;    // jiffies
constexpr unsigned long XFRM_QUEUE_TMO_MAX = 15000; // jiffies: purge from here
constexpr int XFRM_POLICY_EXPIRE_RETRY = 30; // seconds between soft notices

// Output lookup flags.
constexpr int XFRM_LOOKUP_ICMP = 1;
constexpr int XFRM_LOOKUP_QUEUE = 2;

// Direction bit of the input check: decode the flow reversed.
constexpr int XFRM_POLICY_REVERSE_FLAG = 4;

// Route flags of bundle entries beyond those of dst.h: none; the tunnel
// and queueing flags are DST_XFRM_TUNNEL and DST_XFRM_QUEUE.

struct xfrm_policy_walk_entry {
    struct list_head all;
    u8 dead;
};

struct xfrm_policy_walk {
    struct xfrm_policy_walk_entry walk; // cursor in policy_all, dead = 1
    u8 type;
    u32 seq;
};

struct xfrm_policy_queue {
    struct sk_buff_head hold_queue;
    struct timer_list hold_timer;
    unsigned long timeout;
};

struct xfrm_policy {
    struct net *xp_net;
    struct hlist_node bydst;
    struct hlist_node byidx;
    rwlock_t lock;
    atomic_t refcnt;
    struct timer_list timer;
    struct flow_cache_object flo;
    atomic_t genid;
    u32 priority;
    u32 index; // low 3 bits: the direction
    struct xfrm_mark mark;
    struct xfrm_selector selector;
    struct xfrm_lifetime_cfg lft;
    struct xfrm_lifetime_cur curlft;
    struct xfrm_policy_walk_entry walk;
    struct xfrm_policy_queue polq;
    u8 type;
    u8 action;
    u8 flags;
    u8 xfrm_nr;
    u16 family;
    struct xfrm_sec_ctx *security;
    struct xfrm_tmpl xfrm_vec[XFRM_MAX_DEPTH];
};

struct xfrmk_spdinfo {
    u32 incnt;
    u32 outcnt;
    u32 fwdcnt;
    u32 inscnt;
    u32 outscnt;
    u32 fwdscnt;
    u32 spdhcnt;
    u32 spdhmcnt;
};

// One entry of a migration request from a key manager.
struct xfrm_migrate {
    xfrm_address_t old_daddr;
    xfrm_address_t old_saddr;
    xfrm_address_t new_daddr;
    xfrm_address_t new_saddr;
    u8 proto;
    u8 mode;
    u16 reserved;
    u32 reqid;
    u16 old_family;
    u16 new_family;
};

// The key manager's own end-points of a migration.
struct xfrm_kmaddress {
    xfrm_address_t local;
    xfrm_address_t remote;
    u32 reserved;
    u16 family;
};

// A bundle entry.  `u` is read as the family's route record.
struct xfrm_dst {
    union {
        struct dst_entry dst;
        struct rtable rt;
        struct rt6_info rt6;
    } u;
    struct dst_entry *route;
    struct flow_cache_object flo;
    struct xfrm_policy *pols[XFRM_POLICY_TYPE_MAX];
    int num_pols;
    int num_xfrms; // -1 blocked, 0 untransformed
    struct flowi *origin;
    struct xfrm_selector *partner;
    u32 xfrm_genid;
    u32 policy_genid;
    u32 route_mtu_cached;
    u32 child_mtu_cached;
    u32 route_cookie;
    u32 path_cookie;
};

// The flow-cache context of an output lookup.
struct xfrm_flo {
    struct dst_entry *dst_orig;
    u8 flags;
};

// Per-family policy operations (IPv4 and IPv6 glue).
struct xfrm_policy_afinfo {
    unsigned short family;
    struct dst_ops *dst_ops;
    void (*garbage_collect)(struct net *net);
    struct dst_entry *(*dst_lookup)(struct net *net, int tos, const xfrm_address_t *saddr,
                                    const xfrm_address_t *daddr);
    int (*get_saddr)(struct net *net, xfrm_address_t *saddr, xfrm_address_t *daddr);
    void (*decode_session)(struct sk_buff *skb, struct flowi *fl, int reverse);
    int (*get_tos)(const struct flowi *fl);
    void (*init_dst)(struct net *net, struct xfrm_dst *dst);
    int (*init_path)(struct xfrm_dst *path, struct dst_entry *dst, int nfheader_len);
    int (*fill_dst)(struct xfrm_dst *xdst, struct net_device *dev, const struct flowi *fl);
    struct dst_entry *(*blackhole_route)(struct net *net, struct dst_entry *dst_orig);
};

// The transformations applied to one packet on the way in.
struct sec_path {
    atomic_t refcnt;
    int len;
    struct xfrm_state *xvec[XFRM_MAX_DEPTH]; // outermost first, each held
};

extern "C" {

// ---- namespace life and sysctls
// The namespace operations of the whole framework: states, the bundle
// cache, policy tables, device notifier, per-family route operations,
// sysctls, flow cache, locks (xfrm_init registers it).
extern struct pernet_operations xfrm_net_ops;
// Creates "secpath_cache" (failure halts the system).
void secpath_cache_init(void);
int xfrm_sysctl_init(struct net *net);
void xfrm_sysctl_fini(struct net *net);
// Zeroed table memory chosen by size; NULL on failure.
struct hlist_head *xfrm_hash_alloc(unsigned int sz);
void xfrm_hash_free(struct hlist_head *n, unsigned int sz);

// ---- policies
struct xfrm_policy *xfrm_policy_alloc(struct net *net, gfp_t gfp);
void xfrm_policy_destroy(struct xfrm_policy *policy);
// 0, or -EEXIST when `excl` and an equal policy exists.
int xfrm_policy_insert(int dir, struct xfrm_policy *policy, int excl);
struct xfrm_policy *xfrm_policy_bysel_ctx(struct net *net, u32 mark, u8 type, int dir,
                                          struct xfrm_selector *sel, struct xfrm_sec_ctx *ctx, int del,
                                          int *err);
struct xfrm_policy *xfrm_policy_byid(struct net *net, u32 mark, u8 type, int dir, u32 id, int del, int *err);
int xfrm_policy_delete(struct xfrm_policy *pol, int dir);
// 0, -ESRCH when nothing matched, or the security hook's refusal.
int xfrm_policy_flush(struct net *net, u8 type, bool task_valid);
void xfrm_policy_walk_init(struct xfrm_policy_walk *walk, u8 type);
int xfrm_policy_walk(struct net *net, struct xfrm_policy_walk *walk,
                     int (*func)(struct xfrm_policy *, int, int, void *), void *data);
void xfrm_policy_walk_done(struct xfrm_policy_walk *walk, struct net *net);
void xfrm_spd_getinfo(struct net *net, struct xfrmk_spdinfo *si);
// Best policy (held), NULL, or an error pointer.
struct xfrm_policy *__xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir);
// The flow-cache resolver over __xfrm_policy_lookup.
struct flow_cache_object *xfrm_policy_lookup(struct net *net, const struct flowi *fl, u16 family, u8 dir,
                                             struct flow_cache_object *old_obj, void *ctx);
// Index generation: a requested free index, else counter | dir, never 0.
u32 xfrm_gen_index(struct net *net, int dir, u32 index);
// Bumped-at-death generation, timers and table reference: see above.
void xfrm_policy_kill(struct xfrm_policy *policy);

// ---- per-socket policies (directions dir + XFRM_POLICY_MAX)
int xfrm_sk_policy_insert(struct sock *sk, int dir, struct xfrm_policy *pol);
struct xfrm_policy *xfrm_sk_policy_lookup(struct sock *sk, int dir, const struct flowi *fl);
int __xfrm_sk_clone_policy(struct sock *sk);
// IP 16/17 and IPv6 34/35: 0, -EMSGSIZE, -ENOMEM, -EFAULT, -EINVAL.
int xfrm_user_policy(struct sock *sk, int optname, u8 __user *optval, int optlen);
// Socket teardown: deletes both socket policies.
void xfrm_sk_free_policy(struct sock *sk);

int xfrm_migrate(const struct xfrm_selector *sel, u8 dir, u8 type, struct xfrm_migrate *m, int num_bundles,
                 struct xfrm_kmaddress *k, struct net *net);

// ---- output lookup and bundles
// The route to use (consumes dst_orig except on -EREMOTE) or an error pointer.
struct dst_entry *xfrm_lookup(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
                              struct sock *sk, int flags);
// xfrm_lookup with queueing allowed; -EREMOTE becomes the blackhole route.
struct dst_entry *xfrm_lookup_route(struct net *net, struct dst_entry *dst_orig, const struct flowi *fl,
                                    struct sock *sk, int flags);
int __xfrm_route_forward(struct sk_buff *skb, unsigned short family);
int __xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family, int reverse);
int xfrm_policy_register_afinfo(struct xfrm_policy_afinfo *afinfo);
int xfrm_policy_unregister_afinfo(struct xfrm_policy_afinfo *afinfo);
// The family's operations under the RCU read lock (NULL: not held).
struct xfrm_policy_afinfo *xfrm_policy_get_afinfo(unsigned int family);
void xfrm_policy_put_afinfo(struct xfrm_policy_afinfo *afinfo);
void xfrm_garbage_collect(struct net *net);
void xfrm_garbage_collect_deferred(struct net *net);
void xfrm_dst_ifdown(struct dst_entry *dst, struct net_device *dev);
// Moves the held packets of `old` to `new` and fires `new`'s timer.
void xfrm_policy_requeue(struct xfrm_policy *old, struct xfrm_policy *new_pol);

// ---- security paths and the input check
struct sec_path *secpath_dup(struct sec_path *src);
void __secpath_destroy(struct sec_path *sp);
// 1 accept, 0 reject.
int __xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family);

} // extern "C"

// ---- references

static inline void xfrm_pol_hold(struct xfrm_policy *policy)
{
    if (policy)
        atomic_inc(&policy->refcnt);
}

static inline void xfrm_pol_put(struct xfrm_policy *policy)
{
    if (atomic_dec_and_test(&policy->refcnt))
        xfrm_policy_destroy(policy);
}

static inline void secpath_put(struct sec_path *sp)
{
    if (sp && atomic_dec_and_test(&sp->refcnt))
        __secpath_destroy(sp);
}

static inline struct sec_path *secpath_get(struct sec_path *sp)
{
    if (sp)
        atomic_inc(&sp->refcnt);
    return sp;
}

static inline int xfrm_policy_id2dir(u32 index) { return index & 7; }

static inline struct net *xp_net(const struct xfrm_policy *xp) { return xp->xp_net; }

// ---- the inline gates of the input and forwarding paths

static inline int __xfrm_policy_check2(struct sock *sk, int dir, struct sk_buff *skb, unsigned int family,
                                       int reverse)
{
    struct net *net = dev_net(skb->dev);
    int ndir = dir | (reverse ? XFRM_POLICY_REVERSE_FLAG : 0);

    if (sk && sk->sk_policy[XFRM_POLICY_IN])
        return __xfrm_policy_check(sk, ndir, skb, family);

    return (!net->xfrm.policy_count[dir] && !skb->sp) ||
           (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOPOLICY)) ||
           __xfrm_policy_check(sk, ndir, skb, family);
}

static inline int xfrm_policy_check(struct sock *sk, int dir, struct sk_buff *skb, unsigned short family)
{
    return __xfrm_policy_check2(sk, dir, skb, family, 0);
}

static inline int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
    return xfrm_policy_check(sk, dir, skb, AF_INET);
}

static inline int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
    return xfrm_policy_check(sk, dir, skb, AF_INET6);
}

static inline int xfrm4_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
    return __xfrm_policy_check2(sk, dir, skb, AF_INET, 1);
}

static inline int xfrm6_policy_check_reverse(struct sock *sk, int dir, struct sk_buff *skb)
{
    return __xfrm_policy_check2(sk, dir, skb, AF_INET6, 1);
}

static inline int xfrm_route_forward(struct sk_buff *skb, unsigned short family)
{
    struct net *net = dev_net(skb->dev);

    return !net->xfrm.policy_count[XFRM_POLICY_OUT] ||
           (skb_dst(skb) && (skb_dst(skb)->flags & DST_NOXFRM)) || __xfrm_route_forward(skb, family);
}

static inline int xfrm4_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, AF_INET); }
static inline int xfrm6_route_forward(struct sk_buff *skb) { return xfrm_route_forward(skb, AF_INET6); }

static inline int xfrm_decode_session(struct sk_buff *skb, struct flowi *fl, unsigned int family)
{
    return __xfrm_decode_session(skb, fl, family, 0);
}

static inline int xfrm_decode_session_reverse(struct sk_buff *skb, struct flowi *fl, unsigned int family)
{
    return __xfrm_decode_session(skb, fl, family, 1);
}

// Clone of a socket's policies at accept/clone time: nothing to do unless
// the parent has one.
static inline int xfrm_sk_clone_policy(struct sock *sk)
{
    if (sk->sk_policy[0] || sk->sk_policy[1])
        return __xfrm_sk_clone_policy(sk);
    return 0;
}
