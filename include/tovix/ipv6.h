// The IPv6 network layer's core: the per-packet control block
// (`inet6_skb_parm`, IP6CB), address helpers and classification, the IP
// and ICMPv6 counters (per namespace and per device), the family's socket
// calls, receive, transmit, forwarding and the small output functions.
//
// Contexts: receive and forwarding run in packet (softirq) context on any
// CPU under RCU; output runs in process context under the socket lock or
// in packet context; counter updates may come from any context.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/dst.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6_wire.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/rwlock.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>

struct flowi6;
struct ipv6_txoptions;
struct msghdr;
struct neigh_table;
struct net;
struct packet_type;
struct sock;
struct socket;
struct sockaddr;

constexpr int IPV6_HDRLEN = 40;
constexpr u16 ETH_P_IPV6_BE = 0xDD86; // 0x86DD in network order, as `protocol` holds it

// ---- The IPv6 part of a buffer's control area, zeroed on receive.
struct inet6_skb_parm {
    int iif;      // arrival interface
    __be16 ra;    // router-alert value
    u16 dst0;     // offsets from the network header; 0: absent
    u16 srcrt;
    u16 dst1;
    u16 lastopt;  // the last extension header processed
    u16 nhoff;    // the byte holding the current next-header value
    u16 flags;    // IP6SKB_*
    u16 dsthao;   // home-address option
    u16 frag_max_size; // largest fragment of a reassembled packet
    u16 hop;      // hop-by-hop header (always 40 when present)
};
static_assert(sizeof(struct inet6_skb_parm) <= sizeof(((struct sk_buff *)nullptr)->cb));

// `inet6_skb_parm.flags`
constexpr u16 IP6SKB_XFRM_TRANSFORMED = 0x01;
constexpr u16 IP6SKB_FORWARDED = 0x02;   // forwarded by this host
constexpr u16 IP6SKB_REROUTED = 0x04;    // the post-routing hook already ran
constexpr u16 IP6SKB_ROUTERALERT = 0x08; // a router-alert option was seen
constexpr u16 IP6SKB_FRAGMENTED = 0x10;  // the packet was reassembled

static inline struct inet6_skb_parm *IP6CB(const struct sk_buff *skb) { return (struct inet6_skb_parm *)skb->cb; }
static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb) { return (struct ipv6hdr *)skb_network_header(skb); }
static inline int inet6_iif(const struct sk_buff *skb) { return IP6CB(skb)->iif; }

// ---- The header's first word.
static inline u8 ipv6_get_dsfield(const struct ipv6hdr *h)
{
    return (u8)(ntohs(*(const __be16 *)h) >> 4);
}
// Traffic class and flow label, network order (the version cut off).
static inline __be32 ip6_flowinfo(const struct ipv6hdr *h) { return *(const __be32 *)h & htonl(0x0FFFFFFF); }
static inline __be32 ip6_flowlabel(const struct ipv6hdr *h) { return *(const __be32 *)h & htonl(IPV6_FLOWINFO_FLOWLABEL); }
static inline __be32 ip6_make_flowinfo(unsigned int tclass, __be32 flowlabel) { return htonl(tclass << 20) | flowlabel; }
static inline void ip6_flow_hdr(struct ipv6hdr *h, unsigned int tclass, __be32 flowlabel)
{
    *(__be32 *)h = htonl(0x60000000 | (tclass << 20)) | flowlabel;
}

// Link-layer room a device wants in front of the network header.
static inline unsigned int ip6_ll_reserved_space(const struct net_device *dev)
{
    return ((dev->hard_header_len + dev->needed_headroom) & ~15u) + 16;
}

// ---- Address helpers (network order addresses).
static inline bool ipv6_addr_equal(const struct in6_addr *a1, const struct in6_addr *a2)
{
    return ((a1->s6_addr32[0] ^ a2->s6_addr32[0]) | (a1->s6_addr32[1] ^ a2->s6_addr32[1]) |
            (a1->s6_addr32[2] ^ a2->s6_addr32[2]) | (a1->s6_addr32[3] ^ a2->s6_addr32[3])) == 0;
}
static inline int ipv6_addr_cmp(const struct in6_addr *a1, const struct in6_addr *a2)
{
    return __builtin_memcmp(a1, a2, sizeof(struct in6_addr));
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | a->s6_addr32[3]) == 0;
}
static inline bool ipv6_addr_loopback(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | a->s6_addr32[2] | (a->s6_addr32[3] ^ htonl(1))) == 0;
}
static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
    return (a->s6_addr32[0] | a->s6_addr32[1] | (a->s6_addr32[2] ^ htonl(0x0000ffff))) == 0;
}
static inline bool ipv6_addr_is_multicast(const struct in6_addr *a) { return a->s6_addr[0] == 0xff; }
static inline bool ipv6_addr_is_ll_all_nodes(const struct in6_addr *a)
{
    return (a->s6_addr32[0] ^ htonl(0xff020000)) == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 &&
           (a->s6_addr32[3] ^ htonl(1)) == 0;
}
static inline bool ipv6_addr_is_ll_all_routers(const struct in6_addr *a)
{
    return (a->s6_addr32[0] ^ htonl(0xff020000)) == 0 && a->s6_addr32[1] == 0 && a->s6_addr32[2] == 0 &&
           (a->s6_addr32[3] ^ htonl(2)) == 0;
}
static inline void ipv6_addr_copy(struct in6_addr *to, const struct in6_addr *from) { *to = *from; }
static inline void ipv6_addr_set(struct in6_addr *a, __be32 w1, __be32 w2, __be32 w3, __be32 w4)
{
    a->s6_addr32[0] = w1;
    a->s6_addr32[1] = w2;
    a->s6_addr32[2] = w3;
    a->s6_addr32[3] = w4;
}
static inline void ipv6_addr_set_v4mapped(__be32 v4, struct in6_addr *a)
{
    ipv6_addr_set(a, 0, 0, htonl(0x0000ffff), v4);
}
// The first `plen` bits of `addr` (0..128; more is taken as 128), the rest zero.
static inline void ipv6_addr_prefix(struct in6_addr *pfx, const struct in6_addr *addr, int plen)
{
    if (plen > 128) plen = 128;
    if (plen < 0) plen = 0;
    int o = plen >> 3, b = plen & 7;
    const struct in6_addr a = *addr; // `pfx` may be `addr` itself
    __builtin_memset(pfx->s6_addr, 0, sizeof(pfx->s6_addr));
    __builtin_memcpy(pfx->s6_addr, a.s6_addr, o);
    if (b != 0) pfx->s6_addr[o] = a.s6_addr[o] & (u8)(0xff00 >> b);
}
// Whether the first `plen` bits (0..128) agree.
static inline bool ipv6_prefix_equal(const struct in6_addr *a1, const struct in6_addr *a2, unsigned int plen)
{
    if (plen > 128) plen = 128;
    unsigned int o = plen >> 3, b = plen & 7;
    if (__builtin_memcmp(a1->s6_addr, a2->s6_addr, o) != 0) return false;
    if (b == 0) return true;
    return ((a1->s6_addr[o] ^ a2->s6_addr[o]) & (u8)(0xff00 >> b)) == 0;
}
// Whether `a1` and `a2` agree outside the bits `m` clears.
static inline bool ipv6_masked_addr_cmp(const struct in6_addr *a1, const struct in6_addr *m, const struct in6_addr *a2)
{
    for (int i = 0; i < 4; i++)
        if ((a1->s6_addr32[i] ^ a2->s6_addr32[i]) & m->s6_addr32[i]) return true;
    return false;
}
// The index (0 = most significant) of the first bit in which the two
// addresses differ; 128 when they are equal.
static inline int ipv6_addr_diff(const struct in6_addr *a1, const struct in6_addr *a2)
{
    for (int i = 0; i < 4; i++) {
        u32 x = ntohl(a1->s6_addr32[i] ^ a2->s6_addr32[i]);
        if (x != 0) return i * 32 + __builtin_clz(x);
    }
    return 128;
}
// The scope nibble of a multicast address.
static inline int IPV6_ADDR_MC_SCOPE(const struct in6_addr *a) { return a->s6_addr[1] & 0x0f; }

// The type bits alone.
static inline unsigned int ipv6_addr_type(const struct in6_addr *addr) { return __ipv6_addr_type(addr) & 0xffff; }
// The scope number (0 for the unspecified address).
static inline int ipv6_addr_scope(const struct in6_addr *addr) { return (__ipv6_addr_type(addr) >> 16) & 0xf; }
// Whether an address means nothing without an interface (link-local
// unicast, and multicast of interface- or link-local scope).
static inline bool __ipv6_addr_needs_scope_id(unsigned int type)
{
    return (type & IN6T_LINKLOCAL) || ((type & IN6T_MULTICAST) && (type & (IN6T_LOOPBACK | IN6T_LINKLOCAL)));
}
static inline bool ipv6_addr_linklocal(const struct in6_addr *a)
{
    return (a->s6_addr32[0] & htonl(0xffc00000)) == htonl(0xfe800000);
}

// ---- Counters.
// Per-CPU ICMPv6 counters of a namespace, and its shared per-type block.
struct icmpv6_mib {
    unsigned long mibs[__ICMP6_MIB_MAX];
};
struct icmpv6msg_mib {
    atomic_long_t mibs[__ICMP6MSG_MIB_MAX];
};

// Every IP counter is kept for the namespace and, when the device has
// IPv6 state, for the device; `idev` may be null.
static inline void IP6_ADD_STATS(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
    if (idev) snmp_detail::add64(idev->stats.ipv6, field, val);
    snmp_detail::add64(net->ipv6.ipv6_statistics, field, val);
}
static inline void IP6_INC_STATS(struct net *net, struct inet6_dev *idev, int field) { IP6_ADD_STATS(net, idev, field, 1); }
static inline void IP6_ADD_STATS_BH(struct net *net, struct inet6_dev *idev, int field, u64 val)
{
    IP6_ADD_STATS(net, idev, field, val);
}
static inline void IP6_INC_STATS_BH(struct net *net, struct inet6_dev *idev, int field) { IP6_ADD_STATS(net, idev, field, 1); }
// One packet in `pkts` and its bytes in `octets`.
static inline void IP6_UPD_PO_STATS(struct net *net, struct inet6_dev *idev, int pkts, int octets, u64 bytes)
{
    IP6_ADD_STATS(net, idev, pkts, 1);
    IP6_ADD_STATS(net, idev, octets, bytes);
}
static inline void IP6_UPD_PO_STATS_BH(struct net *net, struct inet6_dev *idev, int pkts, int octets, u64 bytes)
{
    IP6_UPD_PO_STATS(net, idev, pkts, octets, bytes);
}
static inline void ICMP6_INC_STATS(struct net *net, struct inet6_dev *idev, int field)
{
    if (idev) atomic_long_inc(&idev->stats.icmpv6dev->mibs[field]);
    snmp_detail::add(net->ipv6.icmpv6_statistics, field, 1);
}
static inline void ICMP6_INC_STATS_BH(struct net *net, struct inet6_dev *idev, int field) { ICMP6_INC_STATS(net, idev, field); }
static inline void ICMP6MSGOUT_INC_STATS(struct net *net, struct inet6_dev *idev, int type)
{
    if (idev) atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[(type & 0xff) + 256]);
    atomic_long_inc(&net->ipv6.icmpv6msg_statistics->mibs[(type & 0xff) + 256]);
}
static inline void ICMP6MSGIN_INC_STATS(struct net *net, struct inet6_dev *idev, int type)
{
    if (idev) atomic_long_inc(&idev->stats.icmpv6msgdev->mibs[type & 0xff]);
    atomic_long_inc(&net->ipv6.icmpv6msg_statistics->mibs[type & 0xff]);
}
static inline void ICMP6MSGIN_INC_STATS_BH(struct net *net, struct inet6_dev *idev, int type)
{
    ICMP6MSGIN_INC_STATS(net, idev, type);
}
static inline void UDP6_INC_STATS(struct net *net, int field, int is_udplite)
{
    snmp_detail::add(is_udplite ? net->ipv6.udplite_stats_in6 : net->ipv6.udp_stats_in6, field, 1);
}
// One IP item of a namespace summed over CPUs.
static inline u64 ip6_stats_fold(struct net *net, int field)
{
    return snmp_fold_field64(net->ipv6.ipv6_statistics, field, __builtin_offsetof(struct ipstats_mib, syncp));
}
// The device's IP counter block, allocated per CPU like the namespace's
// (the device record's creator calls these).
extern "C" struct ipstats_mib *ipv6_alloc_ipstats(void);
extern "C" void ipv6_free_ipstats(struct ipstats_mib *mib);

// ---- Boot settings ("ipv6.disable", "ipv6.disable_ipv6", "ipv6.autoconf").
struct ipv6_params {
    s32 disable_ipv6;
    s32 autoconf;
};
extern "C" struct ipv6_params ipv6_defaults;
// Whether IPv6 registered itself at boot ("ipv6.disable" unset).
extern "C" bool ipv6_mod_enabled(void);

// ---- Services other families reach without linking to IPv6 directly;
// null until IPv6 starts.
struct ipv6_stub_ops {
    int (*ipv6_sock_mc_join)(struct sock *sk, int ifindex, const struct in6_addr *addr);
    int (*ipv6_sock_mc_drop)(struct sock *sk, int ifindex, const struct in6_addr *addr);
    int (*ipv6_dst_lookup)(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
    void (*udpv6_encap_enable)(void);
    void (*ndisc_send_na)(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *daddr,
                          const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
                          bool inc_opt);
    struct neigh_table *nd_tbl;
};
extern "C" const struct ipv6_stub_ops *ipv6_stub;

// ---- Sockets that asked for router-alert packets of a value.
struct ip6_ra_chain {
    struct ip6_ra_chain *next;
    struct sock *sk;
    int sel; // router-alert value wanted
    void (*destructor)(struct sock *);
};
extern "C" struct ip6_ra_chain *ip6_ra_chain; // under ip6_ra_lock
extern rwlock_t ip6_ra_lock;
// Hands a packet with a router alert of value `sel` to the sockets that
// asked for it; true when one took it.
extern "C" bool ip6_call_ra_chain(struct sk_buff *skb, int sel);

struct inet_protosw;

extern "C" {

// ---- The family (net/ipv6/af_inet6.cpp).
// 0, -EINVAL for a type above 10, -EPERM over a permanent entry.
int inet6_register_protosw(struct inet_protosw *p);
// Removes a non-permanent entry and waits for readers.
void inet6_unregister_protosw(struct inet_protosw *p);
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int inet6_release(struct socket *sock);
int inet6_getname(struct socket *sock, struct sockaddr *uaddr, int *uaddr_len, int peer);
int inet6_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int inet6_sk_rebuild_header(struct sock *sk);
void inet6_destroy_sock(struct sock *sk);
bool ipv6_opt_accepted(const struct sock *sk, const struct sk_buff *skb);

// ---- Receive (net/ipv6/ip6_input.cpp).
extern struct packet_type ipv6_packet_type; // Ethernet protocol 0x86DD
int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
int ip6_rcv_finish(struct sk_buff *skb);
int ip6_input(struct sk_buff *skb);
int ip6_mc_input(struct sk_buff *skb);
// Whether the packet at `offset`, next header `nexthdr`, is an MLD message.
bool ipv6_is_mld(struct sk_buff *skb, int nexthdr, int offset);

// ---- Transmit and forwarding (net/ipv6/ip6_output.cpp).
int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, struct ipv6_txoptions *opt, int tclass);
int ip6_output(struct sock *sk, struct sk_buff *skb);
int ip6_finish_output(struct sk_buff *skb);
int ip6_finish_output2(struct sk_buff *skb);
int ip6_forward(struct sk_buff *skb);
int ip6_forward_finish(struct sk_buff *skb);
int ip6_dst_lookup(struct sock *sk, struct dst_entry **dst, struct flowi6 *fl6);
// A route or an error pointer.
struct dst_entry *ip6_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
struct dst_entry *ip6_sk_dst_lookup_flow(struct sock *sk, struct flowi6 *fl6, const struct in6_addr *final_dst);
// Makes `dst` (the caller's reference) the socket's cached route, valid
// for the addresses given (either may be null: checked by the cookie only).
void ip6_dst_store(struct sock *sk, struct dst_entry *dst, const struct in6_addr *daddr, const struct in6_addr *saddr);

// The socket's error queue and path-MTU notice (net/ipv6/datagram.cpp):
// a local EMSGSIZE with its MTU; a path-MTU notice for IPV6_RECVPATHMTU.
void ipv6_local_error(struct sock *sk, int err, struct flowi6 *fl6, u32 info);
void ipv6_local_rxpmtu(struct sock *sk, struct flowi6 *fl6, u32 mtu);

// ---- Output core (net/ipv6/output_core.cpp).
int __ip6_local_out(struct sk_buff *skb);
int ip6_local_out(struct sk_buff *skb);
int ip6_dst_hoplimit(struct dst_entry *dst);
void ipv6_proxy_select_ident(struct net *net, struct sk_buff *skb);

// ---- Address notifier chain (events NETDEV_UP / NETDEV_DOWN, data the
// `inet6_ifaddr`).
int register_inet6addr_notifier(struct notifier_block *nb);
int unregister_inet6addr_notifier(struct notifier_block *nb);
int inet6addr_notifier_call_chain(unsigned long val, void *v);

// ---- Core sysctls (net/ipv6/sysctl_net_ipv6.cpp).
int ipv6_sysctl_register(void);
void ipv6_sysctl_unregister(void);
extern int sysctl_mld_max_msf;

} // extern "C"
