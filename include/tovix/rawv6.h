// Raw IPv6 sockets as the kernel uses them: the socket record, the table
// of raw sockets by next-header value, the delivery hook IPv6 input calls
// before a protocol handler, the ICMPv6 error hook, and the send path of
// kernel raw sockets (ICMPv6's control sockets among them).
//
// The table is IPv6's own raw_hashinfo: read under its read lock in
// softirq context, written with bottom halves off.  Delivery never
// consumes the packet it is offered; each matching socket gets a clone.
#pragma once

#include <tovix/inet_sock.h>
#include <tovix/ipv6_sock.h>
#include <tovix/raw.h>
#include <tovix/types.h>
#include <uapi/tovix/icmpv6.h>

struct sk_buff;
struct sock;
struct inet_protosw;
struct proto_ops;

struct raw6_sock {
    struct inet_sock inet; // first: a raw6_sock is an inet_sock
    u32 checksum;          // non-zero: the kernel computes and checks the checksum
    u32 offset;            // of the 16-bit checksum field in the transport data
    struct icmp6_filter filter; // a set bit blocks the ICMPv6 type
    u32 ip6mr_table;
    struct ipv6_pinfo inet6; // last: where inet6_sk_generic finds it
};

static inline struct raw6_sock *raw6_sk(const struct sock *sk) { return (struct raw6_sock *)sk; }

// Mobility Header filter: negative stops delivery, 0 delivers, positive
// skips the socket.
typedef int rawv6_mh_filter_t(struct sock *sk, struct sk_buff *skb);

extern "C" {

extern struct proto rawv6_prot;
extern struct raw_hashinfo raw_v6_hashinfo;
extern const struct proto_ops inet6_sockraw_ops;

// Clones of a received packet (data at its upper-layer header) to the raw
// sockets of `nexthdr`; 1 when at least one socket matched, even if all
// filtered it out.
int raw6_local_deliver(struct sk_buff *skb, int nexthdr);
// A received ICMPv6 error (data at the quoted IPv6 header) to the raw
// sockets of the quoted `nexthdr`.
void raw6_icmp_error(struct sk_buff *skb, int nexthdr, u8 type, u8 code, int inner_offset, __be32 info);
// One clone to one socket (consumed): 0, or 1 when dropped.
int rawv6_rcv(struct sock *sk, struct sk_buff *skb);
// Checksum test and queueing (also the backlog handler): 0 or 1 (dropped).
int rawv6_rcv_skb(struct sock *sk, struct sk_buff *skb);

int rawv6_mh_filter_register(rawv6_mh_filter_t *filter);
int rawv6_mh_filter_unregister(rawv6_mh_filter_t *filter);

// Registers rawv6_protosw into the family's socket types; its result.
int rawv6_init(void);
void rawv6_exit(void);

} // extern "C"
