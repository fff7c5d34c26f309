// Ping sockets: ICMP echo for programs without CAP_NET_RAW.
//
// socket(AF_INET, SOCK_DGRAM, IPPROTO_ICMP) gives a datagram socket whose
// local "port" is the echo identifier: every request it sends carries it,
// and echo replies and ICMP errors about its requests find the socket by
// it.  Who may open one is decided by the namespace's ping_group_range.
//
// The identifier table is a set of nulls-terminated chains under one
// reader-writer lock: packet input reads it in softirq context, hashing
// writes it with bottom halves off.  A hashed socket holds a reference for
// its chain.  Sending runs under the socket lock.
#pragma once

#include <tovix/list_nulls.h>
#include <tovix/rwlock.h>
#include <tovix/skbuff.h>
#include <tovix/seq_file_net.h>
#include <tovix/types.h>
#include <uapi/tovix/icmp.h>

struct in6_addr;
struct msghdr;
struct net;
struct net_device;
struct proto;
struct sock;

constexpr int PING_HTABLE_SIZE = 64;
constexpr int PING_HTABLE_MASK = PING_HTABLE_SIZE - 1;

struct ping_table {
    struct hlist_nulls_head hash[PING_HTABLE_SIZE];
    rwlock_t lock;
};

// The hooks through which the shared core reaches IPv6.  Until IPv6 fills
// them they answer as an absent family.
struct pingv6_operations {
    int (*ipv6_recv_error)(struct sock *sk, struct msghdr *msg, int len, int *addr_len);
    void (*ip6_datagram_recv_common_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
    void (*ip6_datagram_recv_specific_ctl)(struct sock *sk, struct msghdr *msg, struct sk_buff *skb);
    int (*icmpv6_err_convert)(u8 type, u8 code, int *err);
    void (*ipv6_icmp_error)(struct sock *sk, struct sk_buff *skb, int err, __be16 port, u32 info, u8 *payload);
    int (*ipv6_chk_addr)(struct net *net, const struct in6_addr *addr, const struct net_device *dev, int strict);
};

// What one send carries to its fragment callback: the header written at
// the end, the caller's bytes (the header's 8 included, at their start)
// and the running sum of the bytes behind the header.
struct pingfakehdr {
    struct icmphdr icmph;
    struct iovec *iov;
    __wsum wcheck;
    unsigned short family;
};

constexpr int PING_HDR_LEN = (int)sizeof(struct icmphdr);

// The /proc listing's walk position: the family it lists.
struct ping_iter_state {
    struct seq_net_private p;
    int bucket;
    unsigned short family;
};

struct iovec;
struct kiocb;
struct sockaddr;
struct seq_file;

extern "C" {

extern struct proto ping_prot;
extern struct pingv6_operations pingv6_ops;

// Echo replies (data just past the ICMP header); the packet stays the
// caller's.  Always true: a reply nobody waits for is simply dropped.
bool ping_rcv(struct sk_buff *skb);
// An ICMP error about an echo request: data at the quoted IPv4 header,
// `offset` the quoted ICMP header's position from there.
void ping_err(struct sk_buff *skb, int offset, u32 info);

// Creation check against the namespace's group range: 0 or -EACCES.
int ping_init_sock(struct sock *sk);
// Takes identifier `ident` (0: the next free one); 0, or 1 when taken or
// none is free.
int ping_get_port(struct sock *sk, unsigned short ident);
void ping_unhash(struct sock *sk);

// /proc/net/icmp in every namespace.
int ping_proc_init(void);
// The table's set-up at boot.
void ping_init(void);
// Puts the IPv6 hooks back to their placeholders.
void pingv6_exit(void);

// ---- the core both families' records use
int ping_getfrag(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb);
// Size, flags, and the caller's header (an echo request of the family).
int ping_common_sendmsg(int family, struct msghdr *msg, size_t len, void *user_icmph, size_t icmph_len);
void ping_hash(struct sock *sk);
void ping_close(struct sock *sk, long timeout);
int ping_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int ping_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                 int *addr_len);
int ping_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
void *ping_seq_start(struct seq_file *seq, loff_t *pos);
void *ping_seq_next(struct seq_file *seq, void *v, loff_t *pos);
void ping_seq_stop(struct seq_file *seq, void *v);

} // extern "C"
