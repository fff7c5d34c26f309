// IPv6 fragments: the corked output of datagram sockets (data cut at
// fragment boundaries while it is appended), fragmentation of packets
// larger than the path MTU, fragment identifiers, and reassembly over the
// fragment-queue engine of <tovix/inet_frag.h>.
//
// Cork routines run under the sender's socket lock.  Reassembly runs in
// softirq context; the fragments of one datagram are serialised by their
// queue's lock, which the expiry timer takes as well.
#pragma once

#include <tovix/inet_frag.h>
#include <tovix/byteorder.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct sk_buff;
struct sock;
struct flowi6;
struct rt6_info;
struct frag_hdr;
struct ipv6_txoptions;

// ---- reassembly

// Who reassembles (`frag_queue.user`).
enum ip6_defrag_users : u32 {
    IP6_DEFRAG_LOCAL_DELIVER = 0,
};

// One reassembly queue.
struct frag_queue {
    struct inet_frag_queue q; // first: the engine's part
    __be32 id;                // identification, network order
    u32 user;
    struct in6_addr saddr;
    struct in6_addr daddr;
    int iif;      // device of the last fragment received
    u16 nhoffset; // from the IPv6 header: the byte naming the fragment header
    u8 ecn;       // codepoints seen: 1 << (traffic class & 3) each
};

// The queue key; `ecn` is recorded, not matched.
struct ip6_create_arg {
    __be32 id;
    u32 user;
    const struct in6_addr *src;
    const struct in6_addr *dst;
    u8 ecn;
};

// Reassembly defaults of a namespace.
constexpr int IPV6_FRAG_HIGH_THRESH = 4 * 1024 * 1024;
constexpr int IPV6_FRAG_LOW_THRESH = 3 * 1024 * 1024;
constexpr int IPV6_FRAG_TIMEOUT_SECS = 60;

// ---- corked output

// Copies (and checksums) `len` bytes at `offset` of the caller's data to `to`.
typedef int (*ip6_getfrag_t)(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

extern "C" {

// The IPv6 instance of the engine.
extern struct inet_frags ip6_frags;

// Next header 44: 1 with the whole packet to continue with, -1 when the
// fragment was queued or dropped.
int ipv6_frag_rcv(struct sk_buff *skb);
// Expires a queue (engine timer; also other reassembly users).
void ip6_expire_frag_queue(struct net *net, struct frag_queue *fq, struct inet_frags *frags);
unsigned int inet6_hash_frag(__be32 id, const struct in6_addr *saddr, const struct in6_addr *daddr, u32 rnd);
bool ip6_frag_match(const struct inet_frag_queue *q, const void *a);
void ip6_frag_init(struct inet_frag_queue *q, const void *a);
int ipv6_frag_init(void);
void ipv6_frag_exit(void);

// Appends `length` bytes to the socket's corked datagram; 0 or -errno
// (queued data stays for the caller to push or flush).
int ip6_append_data(struct sock *sk, ip6_getfrag_t getfrag, void *from, int length, int transhdrlen, int hlimit,
                    int tclass, struct ipv6_txoptions *opt, struct flowi6 *fl6, struct rt6_info *rt,
                    unsigned int flags, int dontfrag);
// Sends the corked datagram; the cork is released in every case.
int ip6_push_pending_frames(struct sock *sk);
// Discards the corked datagram and releases the cork.
void ip6_flush_pending_frames(struct sock *sk);
// Fragments skb (consumed) through `output`; 0 or -errno.
int ip6_fragment(struct sk_buff *skb, int (*output)(struct sk_buff *));
// A fragment identifier for the route's addresses, into fhdr.
void ipv6_select_ident(struct frag_hdr *fhdr, struct rt6_info *rt);

// ---- offloads
// Registers ipv6_packet_offload (0x86DD), the extension headers' records
// and sit_offload.
int ipv6_offload_init(void);
int ipv6_exthdrs_offload_init(void);

} // extern "C"
