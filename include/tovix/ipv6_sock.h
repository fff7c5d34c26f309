// The IPv6 part of every IPv6 socket (`ipv6_pinfo`), reached from the
// IPv4 part through `pinet6`, and the record of a raw IPv6 socket.
//
// The pinfo lies at the very end of the protocol's socket object, so the
// family finds it from the object size alone (inet6_sk_generic); sockets
// of other families have a null `pinet6`.  Settings change under the
// socket lock; `opt` is published with an atomic exchange so that senders
// reading it under RCU see either the old or the new set; the lease list
// `ipv6_fl_list` is written under the flow-label socket lock and read
// under RCU.
#pragma once

#include <tovix/inet6_connection_sock.h>
#include <tovix/inet6_hashtables.h>
#include <tovix/inet_connection_sock.h>
#include <tovix/inet_sock.h>
#include <tovix/sock.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct ipv6_txoptions;
struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;
struct sk_buff;
struct msghdr;
struct flowi;
struct flowi6;
struct seq_file;
struct inet_hashinfo;
struct inet_bind_bucket;
struct inet_timewait_sock;
struct inet_timewait_death_row;
struct request_sock;
struct dst_entry;
struct proto_ops;

// The IPv6 half of a corked datagram; the common half (route, flow,
// fragment size, length, flags) is the socket's inet_cork_full.
struct inet6_cork {
    struct ipv6_txoptions *opt; // private copy of the options sent with it
    u8 hop_limit;
    u8 tclass;
};

// Path-MTU discovery modes of `pmtudisc`.
constexpr int IPV6_PMTUDISC_DONT = 0;
constexpr int IPV6_PMTUDISC_WANT = 1;
constexpr int IPV6_PMTUDISC_DO = 2;
constexpr int IPV6_PMTUDISC_PROBE = 3;
constexpr int IPV6_PMTUDISC_INTERFACE = 4;
constexpr int IPV6_PMTUDISC_OMIT = 5;

// Source preference bits of `srcprefs`: IPV6_PREFER_SRC_* of <tovix/addrconf.h>.

struct ipv6_pinfo {
    struct in6_addr saddr; // source to send from; unspecified: per route
    struct {
        struct in6_addr ipi6_addr;
        int ipi6_ifindex;
    } sticky_pktinfo;
    // What the cached route was validated for.
    const struct in6_addr *daddr_cache;
    const struct in6_addr *saddr_cache;

    __be32 flow_label; // of a connected socket
    u32 frag_size;     // the MTU option; 0: the route's

    u16 __unused_1 : 7;
    s16 hop_limit : 9; // -1: the route's or the device's
    u16 mc_loop : 1, __unused_2 : 6;
    s16 mcast_hops : 9; // -1: resolved like hop_limit

    int ucast_oif;
    int mcast_oif;

    // Received information wanted as control messages.
    union {
        struct {
            u16 srcrt : 1, osrcrt : 1, rxinfo : 1, rxoinfo : 1, rxhlim : 1, rxohlim : 1, hopopts : 1, ohopopts : 1,
                dstopts : 1, odstopts : 1, rxflow : 1, rxtclass : 1, rxpmtu : 1, rxorigdstaddr : 1;
        } bits;
        u16 all;
    } rxopt;

    u16 recverr : 1, sndflow : 1, repflow : 1, pmtudisc : 3, ipv6only : 1, srcprefs : 3, dontfrag : 1;

    u8 min_hopcount; // drop received packets below it; 0: off
    u8 tclass;       // traffic class sent

    __be32 rcv_flowinfo; // class and label of the last packet received

    u32 dst_cookie;
    u32 rx_dst_cookie;

    struct ipv6_mc_socklist *ipv6_mc_list;
    struct ipv6_ac_socklist *ipv6_ac_list;
    struct ipv6_fl_socklist *ipv6_fl_list; // flow-label leases

    struct ipv6_txoptions *opt; // sticky options
    struct sk_buff *pktoptions;
    struct sk_buff *rxpmtu; // pending path-MTU notice

    struct inet6_cork cork;
};

// The socket's IPv6 part, or NULL for a socket of another family.
static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk) { return inet_sk(sk)->pinet6; }

// Where the protocol's object keeps its IPv6 part (always its tail): what
// the family stores in `pinet6` at creation.
static inline struct ipv6_pinfo *inet6_sk_generic(struct sock *sk)
{
    const unsigned int size = sk->sk_prot_creator->obj_size;
    return (struct ipv6_pinfo *)((u8 *)sk + size - sizeof(struct ipv6_pinfo));
}


// The socket's IPv6 addresses, kept in the common part.
static inline struct in6_addr *sk_v6_daddr(const struct sock *sk)
{
    return (struct in6_addr *)sk->__sk_common.skc_v6_daddr;
}
static inline struct in6_addr *sk_v6_rcv_saddr(const struct sock *sk)
{
    return (struct in6_addr *)sk->__sk_common.skc_v6_rcv_saddr;
}
// A connection request's IPv6 ends.
static inline struct in6_addr *ir_v6_rmt_addr(const struct request_sock *req)
{
    return (struct in6_addr *)req->__req_common.skc_v6_daddr;
}
static inline struct in6_addr *ir_v6_loc_addr(const struct request_sock *req)
{
    return (struct in6_addr *)req->__req_common.skc_v6_rcv_saddr;
}

// An IPv6 socket that refuses IPv4-mapped traffic.
static inline bool ipv6_only_sock(const struct sock *sk)
{
    return sk->sk_family == PF_INET6 && inet_sk(sk)->pinet6 && inet6_sk(sk)->ipv6only;
}

// The socket operations of stream and datagram IPv6 sockets
// (net/ipv6/af_inet6.cpp): what the protocol rows of udp6, tcp6, raw and
// ping name as their `ops`.
extern "C" {
extern const struct proto_ops inet6_stream_ops;
extern const struct proto_ops inet6_dgram_ops;

// ---- Socket options of level 41 (net/ipv6/ipv6_sockglue.cpp).  Level 0
// on a non-raw socket goes to IPv4's UDP handler.
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
// Installs `opt` as the sticky options; returns the previous set for the
// caller to free (sock_kfree_s with its tot_len).
struct ipv6_txoptions *ipv6_update_options(struct sock *sk, struct ipv6_txoptions *opt);
// Registers (sel >= 0) or removes (sel < 0) a raw socket of protocol 255
// on the router-alert chain.
int ip6_ra_control(struct sock *sk, int sel);

// ---- Datagram helpers (net/ipv6/datagram.cpp); the socket is locked by
// the caller.
int ip6_datagram_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ip6_datagram_connect_v6_only(struct sock *sk, struct sockaddr *uaddr, int addr_len);
// Parses level-41 control messages into the flow, the option set (its
// headers point into the control buffer) and the three integers.
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct msghdr *msg, struct flowi6 *fl6,
                          struct ipv6_txoptions *opt, int *hlimit, int *tclass, int *dontfrag);
void ip6_datagram_recv_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_common_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
void ip6_datagram_recv_specific_ctl(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
// The error queue: a received ICMPv6 error (`payload` is the offending
// packet's data after its headers) and recvmsg(MSG_ERRQUEUE).
void ipv6_icmp_error(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
int ipv6_recv_error(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
// recvmsg of the pending path-MTU notice (IPV6_RECVPATHMTU).
int ipv6_recv_rxpmtu(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
// One line of /proc/net/udp6, udplite6 and raw6.
void ip6_dgram_sock_seq_show(struct seq_file *seq, struct sock *sp, __u16 srcp, __u16 destp, int bucket);

// Whether two sockets' bound addresses clash (wildcard and IPv4-mapped
// rules; `sk2` may be a TIME-WAIT entry): net/ipv6/udp6_hash.cpp.
int ipv6_rcv_saddr_equal(const struct sock *sk, const struct sock *sk2);

} // extern "C"

// ---- The transport protocols over IPv6, started by inet6_init in its
// order (net/ipv6/udp*.cpp, tcp_ipv6.cpp, ping.cpp).  Each `*_init`
// registers the protocol's `inet6_protocol` and `inet_protosw` rows.
extern "C" {
extern struct proto tcpv6_prot;
extern struct proto udpv6_prot;
extern struct proto udplitev6_prot;
extern struct proto pingv6_prot;
int tcpv6_init(void);
void tcpv6_exit(void);
int udpv6_init(void);
void udpv6_exit(void);
int udplitev6_init(void);
void udplitev6_exit(void);
int pingv6_init(void);
void pingv6_exit(void);
// /proc/net files: raw6 and udplite6 once, udp6 and tcp6 per namespace.
int raw6_proc_init(void);
void raw6_proc_exit(void);
int udplite6_proc_init(void);
void udplite6_proc_exit(void);
int udp6_proc_init(struct net *net);
void udp6_proc_exit(struct net *net);
int tcp6_proc_init(struct net *net);
void tcp6_proc_exit(struct net *net);
} // extern "C"
