// IPv4 routes: the `rtable` entries that output and input resolution
// hand out, the nexthop exceptions that remember what a path learned
// (path MTU, redirect gateway), and the dst operations every IPv4 route
// answers for.
//
// There is no route cache to search.  A resolved route sits in a slot
// of its FIB nexthop (one per CPU for output, one shared for input) or
// of a per-destination exception, or, when no slot could take it, on
// the uncached list.  A route stays good while its `rt_genid` equals
// its namespace's generation and `dst.obsolete` is still -1, so
// rt_cache_flush invalidates a whole namespace with one increment;
// stale entries are rebuilt at their next use.
//
// Lookups run under RCU.  Slots change by compare-and-exchange only; an
// old occupant is freed a grace period after it was replaced.  Every
// exception change holds `fnhe_lock` (bottom halves off); the uncached
// list has its own lock; nobody holds both.
#pragma once

#include <tovix/dst.h>
#include <tovix/err.h>
#include <tovix/flow.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>

struct fib_info;
struct fib_nh;
struct fib_result;
struct in_device;
struct iphdr;
struct nlmsghdr;
struct sock;

// `rt_flags`; the upper 16 bits go out in route messages.
constexpr u32 RTCF_NOTIFY = 0x00010000;
constexpr u32 RTCF_REDIRECTED = 0x00040000;
constexpr u32 RTCF_DOREDIRECT = 0x01000000;
constexpr u32 RTCF_BROADCAST = 0x10000000;
constexpr u32 RTCF_MULTICAST = 0x20000000;
constexpr u32 RTCF_LOCAL = 0x80000000;

// The `tos` bit that asks for an on-link (link-scope) route.
constexpr u8 RTO_ONLINK = 0x01;
// The routing bits of a tos byte.
constexpr u8 IPTOS_RT_MASK = 0x1c;
#define RT_TOS(tos) ((tos) & IPTOS_RT_MASK)

struct rtable {
    struct dst_entry dst;

    int rt_genid;
    u32 rt_flags;
    u16 rt_type;
    u8 rt_is_input;
    u8 rt_uses_gateway;

    int rt_iif;

    // 0 means the packet's destination; uncached routes always carry it.
    __be32 rt_gateway;

    // Learned path MTU, valid while dst.expires lies ahead.
    u32 rt_pmtu;

    struct list_head rt_uncached;
};
static_assert(__builtin_offsetof(struct rtable, dst) == 0, "an rtable is handed around as its dst_entry");

// ---- nexthop exceptions

// What one destination behind one nexthop learned.
struct fib_nh_exception {
    struct fib_nh_exception *fnhe_next;
    int fnhe_genid;
    __be32 fnhe_daddr;
    u32 fnhe_pmtu;
    __be32 fnhe_gw;
    unsigned long fnhe_expires;
    struct rtable *fnhe_rth_input;
    struct rtable *fnhe_rth_output;
    unsigned long fnhe_stamp;
    struct callback_head rcu;
};

struct fnhe_hash_bucket {
    struct fib_nh_exception *chain;
};

constexpr unsigned int FNHE_HASH_SHIFT = 11;
constexpr unsigned int FNHE_HASH_SIZE = 1u << FNHE_HASH_SHIFT;
// A chain deeper than this reuses its oldest exception instead of growing.
constexpr int FNHE_RECLAIM_DEPTH = 5;

// ---- counters

// Per CPU; /proc/net/stat/rt_cache prints them.
struct rt_cache_stat {
    unsigned int in_slow_tot;
    unsigned int in_slow_mc;
    unsigned int in_no_route;
    unsigned int in_brd;
    unsigned int in_martian_dst;
    unsigned int in_martian_src;
    unsigned int out_slow_tot;
    unsigned int out_slow_mc;
};

// Realm accounting, per CPU, 256 realms; receive fills it.
struct ip_rt_acct {
    u32 o_bytes;
    u32 o_packets;
    u32 i_bytes;
    u32 i_packets;
};
constexpr int IP_RT_ACCT_REALMS = 256;

extern "C" {

extern struct dst_ops ipv4_dst_ops;
extern struct ip_rt_acct *ip_rt_acct; // per CPU, IP_RT_ACCT_REALMS entries each

// The rt_cache_stat of one CPU (for /proc and the tests).
struct rt_cache_stat *rt_cache_stat_cpu(int cpu);

// Start-up: the dst cache, counters, route sysctls and /proc files; then
// device configuration and the FIB.
int ip_rt_init(void);

// ---- output

struct rtable *__ip_route_output_key(struct net *net, struct flowi4 *flp);
struct rtable *ip_route_output_flow(struct net *net, struct flowi4 *flp, struct sock *sk);

// Output route for a socket's flow with ports (0 protocol skips nothing:
// the IPsec lookup runs for any non-zero protocol).
struct rtable *ip_route_output_ports(struct net *net, struct flowi4 *fl4, struct sock *sk, __be32 daddr,
                                     __be32 saddr, __be16 dport, __be16 sport, u8 proto, u8 tos, int oif);

// A connecting socket's route: resolves the source first when either
// address is missing, then the full route.
struct rtable *ip_route_connect(struct flowi4 *fl4, __be32 dst, __be32 src, u32 tos, int oif, u8 protocol,
                                __be16 sport, __be16 dport, struct sock *sk);
// The same after the ports changed (a port picked at connect).
struct rtable *ip_route_newports(struct flowi4 *fl4, struct rtable *rt, __be16 orig_sport, __be16 orig_dport,
                                 __be16 sport, __be16 dport, struct sock *sk);

// ---- input

// Attaches an input route to `skb` (cached routes without a reference).
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos, struct net_device *dev);
int ip_error(struct sk_buff *skb);
int ip_rt_bug(struct sock *sk, struct sk_buff *skb);

// ---- making and caching routes

struct rtable *rt_dst_alloc(struct net_device *dev, bool nopolicy, bool noxfrm, bool will_cache);
void rt_set_nexthop(struct rtable *rt, __be32 daddr, const struct fib_result *res, struct fib_nh_exception *fnhe,
                    struct fib_info *fi, u16 type, u32 itag);
bool rt_cache_route(struct fib_nh *nh, struct rtable *rt);
void rt_add_uncached_list(struct rtable *rt);
void rt_flush_dev(struct net_device *dev);
void dst_rcu_free(struct callback_head *head);

// A nexthop going away: its cached routes (the input slot, every CPU's
// output slot) and its exceptions with theirs.
void rt_fibinfo_free(struct rtable **rtp);
void rt_fibinfo_free_cpus(struct rtable **rtp); // per-CPU slot array
void free_nh_exceptions(struct fib_nh *nh);

// Invalidate every route of `net`.
void rt_cache_flush(struct net *net);
void ip_rt_multicast_event(struct in_device *in_dev);

// ---- exceptions, PMTU and redirects

struct fib_nh_exception *find_exception(struct fib_nh *nh, __be32 daddr);
void update_or_create_fnhe(struct fib_nh *nh, __be32 daddr, __be32 gw, u32 pmtu, unsigned long expires);
void fnhe_flush_routes(struct fib_nh_exception *fnhe);

void __ip_rt_update_pmtu(struct rtable *rt, struct flowi4 *fl4, u32 mtu);
void ipv4_update_pmtu(struct sk_buff *skb, struct net *net, u32 mtu, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, u32 mtu);
void ipv4_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark, u8 protocol, int flow_flags);
void ipv4_sk_redirect(struct sk_buff *skb, struct sock *sk);
void ip_rt_send_redirect(struct sk_buff *skb);

// ---- the rest

// IP identification: writes iph->id, reserving `segs` values.
void __ip_select_ident(struct iphdr *iph, int segs);
u32 ip_idents_reserve(u32 hash, int segs);

struct dst_entry *ipv4_blackhole_route(struct net *net, struct dst_entry *dst_orig);
int inet_rtm_getroute(struct sk_buff *in_skb, struct nlmsghdr *nlh);
void ip_rt_get_source(u8 *addr, struct sk_buff *skb, struct rtable *rt);

// The ARP entry of a route's next hop (the gateway, else the packet's
// destination, else `daddr`), made when missing; referenced.
struct neighbour *ipv4_neigh_lookup(const struct dst_entry *dst, struct sk_buff *skb, const void *daddr);

} // extern "C"

// ---- inline helpers

static inline struct rtable *skb_rtable(const struct sk_buff *skb) { return (struct rtable *)skb_dst(skb); }

static inline bool rt_is_input_route(const struct rtable *rt) { return rt->rt_is_input != 0; }
static inline bool rt_is_output_route(const struct rtable *rt) { return rt->rt_is_input == 0; }

// The neighbour address of a packet to `daddr` through `rt`.
static inline __be32 rt_nexthop(const struct rtable *rt, __be32 daddr) { return rt->rt_gateway ? rt->rt_gateway : daddr; }

static inline void ip_rt_put(struct rtable *rt) { dst_release(&rt->dst); }

static inline struct rtable *ip_route_output_key(struct net *net, struct flowi4 *flp)
{
    return ip_route_output_flow(net, flp, nullptr);
}

// Input route with a reference of its own (leaves the RCU section).
static inline int ip_route_input(struct sk_buff *skb, __be32 dst, __be32 src, u8 tos, struct net_device *devin)
{
    rcu_read_lock();
    int err = ip_route_input_noref(skb, dst, src, tos, devin);
    if (!err)
        skb_dst_force(skb);
    rcu_read_unlock();
    return err;
}

// The interface a packet came in on, as its route recorded it.
static inline int inet_iif(const struct sk_buff *skb)
{
    struct rtable *rt = skb_rtable(skb);
    if (rt && rt->rt_iif)
        return rt->rt_iif;
    return skb->skb_iif;
}

// ---- generations (fields of the namespace's IPv4 routes block)

static inline int rt_genid_ipv4(const struct net *net) { return __atomic_load_n(&net->ipv4.rt_genid, __ATOMIC_RELAXED); }
static inline void rt_genid_bump_ipv4(struct net *net) { __atomic_fetch_add(&net->ipv4.rt_genid, 1, __ATOMIC_RELAXED); }
static inline int fnhe_genid(const struct net *net) { return __atomic_load_n(&net->ipv4.fnhe_genid, __ATOMIC_RELAXED); }
static inline void fnhe_genid_bump(struct net *net) { __atomic_fetch_add(&net->ipv4.fnhe_genid, 1, __ATOMIC_RELAXED); }
static inline void rt_genid_bump_all(struct net *net) { rt_genid_bump_ipv4(net); }
// Interface addresses changed: cached preferred sources are stale.
static inline int dev_addr_genid(const struct net *net) { return __atomic_load_n(&net->ipv4.dev_addr_genid, __ATOMIC_RELAXED); }
static inline void dev_addr_genid_bump(struct net *net) { __atomic_fetch_add(&net->ipv4.dev_addr_genid, 1, __ATOMIC_RELAXED); }
