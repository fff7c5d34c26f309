// The IPv4 part of every AF_INET (and AF_INET6) socket: `inet_sock`, which
// begins with the generic `sock`, its pending-datagram state (`inet_cork`,
// `inet_cork_full`) and the IPv4 header options a socket sends or a packet
// carries (`ip_options` and its RCU and reply forms).
//
// `inet_opt` is published under RCU: writers hold the socket lock and free
// the old options after a grace period; the output path reads it under
// the RCU read lock.  Everything else is the socket lock's.
#pragma once

#include <tovix/flow.h>
#include <tovix/rcupdate.h>
#include <tovix/sock.h>
#include <tovix/types.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>

struct ipv6_pinfo;
struct ip_mc_socklist;
struct dst_entry;

// The parsed options of one header.  Offsets count from the header's
// first byte; 0 means the option is absent.  `__data` holds the option
// bytes only when the descriptor stands alone (socket options, replies).
struct ip_options {
    __be32 faddr;   // first hop of a user's source route
    __be32 nexthop; // next hop chosen by a received source route
    unsigned char optlen;
    unsigned char srr;
    unsigned char rr;
    unsigned char ts;
    unsigned char is_strictroute : 1, srr_is_hit : 1, is_changed : 1, rr_needaddr : 1, ts_needtime : 1,
        ts_needaddr : 1;
    unsigned char router_alert;
    unsigned char cipso;
    unsigned char __pad2;
    unsigned char __data[0];
};

// The form kept by sockets and control data.
struct ip_options_rcu {
    struct callback_head rcu;
    struct ip_options opt;
};

// The form used for replies: room for the longest option area.
struct ip_options_data {
    struct ip_options_rcu opt;
    char data[40];
};

// `inet_cork.flags`
constexpr unsigned int IPCORK_OPT = 1;    // options are held in `opt`
constexpr unsigned int IPCORK_ALLFRAG = 2;

// A datagram being built from several appends.
struct inet_cork {
    unsigned int flags;
    __be32 addr;             // destination given with the options
    struct ip_options *opt;  // private copy, 40 option bytes of room
    unsigned int fragsize;   // MTU the data is cut with
    int length;              // payload bytes queued, transport header included
    struct dst_entry *dst;   // the route; the cork holds its reference
    u8 tx_flags;
    u8 ttl;                // 0: default
    s16 tos;               // -1: the socket's
    char priority;
};

struct inet_cork_full {
    struct inet_cork base;
    union {
        struct flowi fl;   // the flow the socket routed with,
        struct flowi4 fl4; // as the IPv4 key it is
    };
};

// `cmsg_flags`
constexpr unsigned int IP_CMSG_PKTINFO = 0x01;
constexpr unsigned int IP_CMSG_TTL = 0x02;
constexpr unsigned int IP_CMSG_TOS = 0x04;
constexpr unsigned int IP_CMSG_RECVOPTS = 0x08;
constexpr unsigned int IP_CMSG_RETOPTS = 0x10;
constexpr unsigned int IP_CMSG_PASSSEC = 0x20;
constexpr unsigned int IP_CMSG_ORIGDSTADDR = 0x40;

struct inet_sock {
    struct sock sk; // first: an inet_sock is a sock
    struct ipv6_pinfo *pinet6;
    // The remote and local addresses and ports live in the generic part.
#define inet_daddr sk.__sk_common.skc_daddr
#define inet_rcv_saddr sk.__sk_common.skc_rcv_saddr
#define inet_dport sk.__sk_common.skc_dport
#define inet_num sk.__sk_common.skc_num
    __be32 inet_saddr;  // source used for sending; 0: chosen by routing
    s16 uc_ttl;       // -1: the route's
    u16 cmsg_flags;   // IP_CMSG_* wanted on receive
    __be16 inet_sport;  // local port, network order
    u16 inet_id;      // identification counter of DF datagrams
    struct ip_options_rcu *inet_opt; // under RCU
    int rx_dst_ifindex;
    u8 tos;
    u8 min_ttl;
    u8 mc_ttl;
    u8 pmtudisc;      // IP_PMTUDISC_*
    u8 recverr : 1, is_icsk : 1, freebind : 1, hdrincl : 1, mc_loop : 1, transparent : 1, mc_all : 1,
        nodefrag : 1;
    u8 rcv_tos;
    int uc_index;
    int mc_index;
    __be32 mc_addr;
    struct ip_mc_socklist *mc_list; // under RCU
    struct inet_cork_full cork;
    u32 mr_table_id; // multicast routing table chosen with MRT_TABLE; 0: the default one
};

static inline struct inet_sock *inet_sk(const struct sock *sk) { return (struct inet_sock *)sk; }

// The output flow flags a socket asks for: the any-source flag (0x01) when
// it is transparent or builds its own headers.
static inline u8 inet_sk_flowi_flags(const struct sock *sk)
{
    return (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl) ? 0x01 : 0;
}

// The socket's own IP options for one datagram whose control data named
// none: copied under RCU into the caller's room, since a setsockopt may
// replace them while the datagram is built.  Null when the socket has none.
static inline struct ip_options_rcu *inet_sk_opt_copy(struct inet_sock *inet, struct ip_options_data *room)
{
    struct ip_options_rcu *opt = nullptr;
    rcu_read_lock();
    struct ip_options_rcu *inet_opt = rcu_dereference(inet->inet_opt);
    if (inet_opt) {
        __builtin_memcpy(room, inet_opt, sizeof(*inet_opt) + inet_opt->opt.optlen);
        opt = &room->opt;
    }
    rcu_read_unlock();
    return opt;
}
