// IPv6 route entries and route queries.  An `rt6_info` is a destination
// entry followed by the IPv6 routing state; lookups go through the policy
// rules to the per-table routines here, which choose among a tree node's
// routes and clone per-destination host routes where needed.
//
// References: callers own one `dst` reference per route returned by a
// lookup.  `rt6i_ref` counts the tree's holds (membership, plus one per
// node that borrows the route as its key); the entry goes with the last
// of both.
#pragma once

#include <tovix/dst.h>
#include <tovix/ip6_fib.h>
#include <tovix/ipv6.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6_route.h>

struct inet6_dev;
struct inet6_ifaddr;
struct inet_peer;
struct inet_peer_base;
struct net;
struct net_device;
struct sock;
struct sk_buff;
struct flowi6;
struct neighbour;

struct rt6_info {
    struct dst_entry dst;

    struct fib6_table *rt6i_table;
    struct fib6_node *rt6i_node;

    struct in6_addr rt6i_gateway;

    // Equal-cost siblings: a circular list of the other members.
    struct list_head rt6i_siblings;
    unsigned int rt6i_nsiblings;

    atomic_t rt6i_ref;

    struct rt6key rt6i_dst;
    u32 rt6i_flags;
    struct rt6key rt6i_src;
    struct rt6key rt6i_prefsrc;

    struct inet6_dev *rt6i_idev;
    // The peer tree to use (low bit 1) or this host route's inet peer.
    unsigned long _rt6i_peer;

    u32 rt6i_metric;
    unsigned short rt6i_nfheader_len;
    u8 rt6i_protocol;
};

// Lookup flags
constexpr int RT6_LOOKUP_F_IFACE = 0x00000001;
constexpr int RT6_LOOKUP_F_REACHABLE = 0x00000002;
constexpr int RT6_LOOKUP_F_HAS_SADDR = 0x00000004;
constexpr int RT6_LOOKUP_F_SRCPREF_TMP = 0x00000008;
constexpr int RT6_LOOKUP_F_SRCPREF_PUBLIC = 0x00000010;
constexpr int RT6_LOOKUP_F_SRCPREF_COA = 0x00000020;

// Router preference field of `rt6i_flags`
constexpr u32 RT6_PREF_SHIFT = 27;
constexpr u32 RT6_PREF_MASK = 0x18000000;
static inline u32 rt6_pref_to_flags(unsigned int pref) { return (pref << RT6_PREF_SHIFT) & RT6_PREF_MASK; }
static inline unsigned int rt6_flags_to_pref(u32 flags) { return (flags & RT6_PREF_MASK) >> RT6_PREF_SHIFT; }

// Router preferences as route-information options and RTF_PREF carry them.
constexpr unsigned int ICMPV6_ROUTER_PREF_LOW = 0x3;
constexpr unsigned int ICMPV6_ROUTER_PREF_MEDIUM = 0x0;
constexpr unsigned int ICMPV6_ROUTER_PREF_HIGH = 0x1;
constexpr unsigned int ICMPV6_ROUTER_PREF_INVALID = 0x2;

// Low bit of `_metrics` besides read-only: a host route's block is copied
// over its destination's peer metrics even when those are not new.
constexpr unsigned long DST_METRICS_FORCE_OVERWRITE = 0x2UL;

// Cleaner arguments of the maintenance passes.
struct arg_dev_net {
    struct net_device *dev;
    struct net *net;
};

struct rt6_mtu_change_arg {
    struct net_device *dev;
    unsigned int mtu;
};

// Destinations that mean nothing without an interface: lookups for them
// are interface strict.
static inline bool rt6_need_strict(const struct in6_addr *daddr)
{
    // Multicast, link-local unicast (fe80::/10) or ::1, read from the
    // bytes: every output lookup asks.
    if (daddr->s6_addr[0] == 0xff)
        return true;
    if (daddr->s6_addr[0] == 0xfe && (daddr->s6_addr[1] & 0xc0) == 0x80)
        return true;
    return ipv6_addr_loopback(daddr);
}

static inline struct rt6_info *dst_rt6_info(struct dst_entry *dst) { return (struct rt6_info *)dst; }

static inline struct inet_peer_base *rt6_peer_base(const struct rt6_info *rt)
{
    return (rt->_rt6i_peer & 1UL) ? (struct inet_peer_base *)(rt->_rt6i_peer & ~1UL) : nullptr;
}

static inline struct inet_peer *rt6_peer_ptr(const struct rt6_info *rt)
{
    return (rt->_rt6i_peer & 1UL) ? nullptr : (struct inet_peer *)rt->_rt6i_peer;
}

static inline void rt6_init_peer(struct rt6_info *rt, struct inet_peer_base *base)
{
    rt->_rt6i_peer = (unsigned long)base | 1UL;
}

static inline void rt6_clean_expires(struct rt6_info *rt)
{
    rt->rt6i_flags &= ~RTF_EXPIRES;
    rt->dst.expires = 0;
}

static inline void rt6_set_expires(struct rt6_info *rt, unsigned long expires)
{
    rt->dst.expires = expires;
    rt->rt6i_flags |= RTF_EXPIRES;
}

extern "C" {

// ---- start-up
int ip6_route_init(void);
void ip6_route_cleanup(void);

// ---- lookups
struct dst_entry *ip6_route_output(struct net *net, const struct sock *sk, struct flowi6 *fl6);
void ip6_route_input(struct sk_buff *skb);
// The input route for a flow arriving on `dev` (interface strict for the
// destinations that need it, unless `dev` is a register device).
struct dst_entry *ip6_route_input_lookup(struct net *net, struct net_device *dev, struct flowi6 *fl6, int flags);
struct rt6_info *rt6_lookup(struct net *net, const struct in6_addr *daddr, const struct in6_addr *saddr, int oif,
                            int flags);
struct dst_entry *ip6_route_lookup(struct net *net, struct flowi6 *fl6, int flags);

// Per-table routines the rule framework calls.
struct rt6_info *ip6_pol_route_input(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_output(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);
struct rt6_info *ip6_pol_route_lookup(struct net *net, struct fib6_table *table, struct flowi6 *fl6, int flags);

// Multipath choice among `nsiblings` + 1 routes for a flow.
unsigned int rt6_multipath_hash(const struct flowi6 *fl6);

// ---- entries
struct rt6_info *ip6_dst_alloc(struct net *net, struct net_device *dev, int flags, struct fib6_table *table);
struct rt6_info *addrconf_dst_alloc(struct inet6_dev *idev, const struct in6_addr *addr, bool anycast);
struct dst_entry *icmp6_dst_alloc(struct net_device *dev, struct flowi6 *fl6);
int icmp6_dst_gc(void);
// Frees the ICMPv6 routes `func` answers negative for.
void icmp6_clean_all(int (*func)(struct rt6_info *rt, void *arg), void *arg);
struct dst_entry *ip6_blackhole_route(struct net *net, struct dst_entry *dst_orig);
int ip6_ins_rt(struct rt6_info *rt);
int ip6_del_rt(struct rt6_info *rt);
void rt6_release(struct rt6_info *rt);
bool rt6_check_expired(const struct rt6_info *rt);
int ip6_route_get_saddr(struct net *net, struct rt6_info *rt, const struct in6_addr *daddr, unsigned int prefs,
                        struct in6_addr *saddr);

// ---- destination operations
struct dst_entry *ip6_dst_check(struct dst_entry *dst, u32 cookie);
unsigned int ip6_mtu(const struct dst_entry *dst);
unsigned int ip6_default_advmss(const struct dst_entry *dst);
int ip6_dst_gc(struct dst_ops *ops);

// Reject handlers of the special entries.
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_discard_out(struct sock *sk, struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int ip6_pkt_prohibit_out(struct sock *sk, struct sk_buff *skb);

// ---- maintenance
void ip6_redirect(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_redirect_no_header(struct sk_buff *skb, struct net *net, int oif, u32 mark);
void ip6_sk_redirect(struct sk_buff *skb, struct sock *sk);
// The route a redirect from router `gateway` applies to for the flow: a
// gateway route through that router leaving by the flow's device, or the
// null entry; held.
struct dst_entry *ip6_route_redirect(struct net *net, struct flowi6 *fl6, const struct in6_addr *gateway);
void ip6_update_pmtu(struct sk_buff *skb, struct net *net, __be32 mtu, int oif, u32 mark);
void ip6_sk_update_pmtu(struct sk_buff *skb, struct sock *sk, __be32 mtu);
int rt6_route_rcv(struct net_device *dev, u8 *opt, int len, const struct in6_addr *gwaddr);
struct rt6_info *rt6_get_dflt_router(const struct in6_addr *addr, struct net_device *dev);
struct rt6_info *rt6_add_dflt_router(const struct in6_addr *gwaddr, struct net_device *dev, unsigned int pref);
void rt6_purge_dflt_routers(struct net *net);
void rt6_ifdown(struct net *net, struct net_device *dev);
void rt6_mtu_change(struct net_device *dev, unsigned int mtu);
void rt6_remove_prefsrc(struct inet6_ifaddr *ifp);
void rt6_clean_tohost(struct net *net, const struct in6_addr *gateway);

} // extern "C"

static inline void ip6_rt_put(struct rt6_info *rt) { dst_release(&rt->dst); }

// The IPv6 device state a route's packets are counted on.
static inline struct inet6_dev *ip6_dst_idev(struct dst_entry *dst) { return ((struct rt6_info *)dst)->rt6i_idev; }
