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

#include <tovix/inet_sock.h>
#include <tovix/sock.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct ipv6_txoptions;
struct ipv6_mc_socklist;
struct ipv6_ac_socklist;
struct ipv6_fl_socklist;
struct sk_buff;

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

