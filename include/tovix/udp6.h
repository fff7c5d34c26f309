// UDP and UDP-Lite over IPv6: the socket object, the protocol records,
// the hashes that put IPv6 and IPv4-mapped sockets on the same chains as
// IPv4 ones, the local-address overlap rule every IPv6 port table uses,
// and the checksum helpers of both protocols.
//
// The tables, the port search, the UDP-level options and the queueing
// rules are IPv4's (<tovix/udp.h>); an IPv6 socket whose peer is an
// IPv4-mapped address sends and receives through the IPv4 code.
#pragma once

#include <tovix/ipv6_sock.h>
#include <tovix/udp.h>
#include <uapi/tovix/in6.h>

struct inet_protosw;
struct net;
struct sk_buff;
struct udphdr;

// Both IPv6 protocol records allocate this: the UDP socket, then the IPv6
// part at the very end, where inet6_sk_generic finds it.
struct udp6_sock {
    struct udp_sock udp;
    struct ipv6_pinfo inet6;
};

extern "C" {

// udpv6_prot, udplitev6_prot, pingv6_prot, ipv6_rcv_saddr_equal and the
// start-up calls: <tovix/ipv6_sock.h>.
extern struct inet_protosw udpv6_protosw;
extern struct inet_protosw udplite6_protosw;

// ---- hashes

// Secondary-chain hash of (address, port): a mapped address hashes as
// its IPv4 address would, :: as 0.0.0.0.
u32 udp6_portaddr_hash(const struct net *net, const struct in6_addr *addr, unsigned int port);
// Reuse-port spreading of one four-tuple.
u32 udp6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                 __be16 fport);

// ---- tables
int udp_v6_get_port(struct sock *sk, unsigned short snum);
void udp_v6_rehash(struct sock *sk);
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                               const struct in6_addr *daddr, __be16 dport, int dif, struct udp_table *table);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
                             const struct in6_addr *daddr, __be16 dport, int dif);

// ---- checksums
// 0: the datagram may go on (checked now or when copied); non-zero: drop
// it as a checksum error.  Sets the UDP control block's coverage.
int udp6_csum_init(struct sk_buff *skb, struct udphdr *uh, int proto);
// The checksum field of an outgoing datagram of `len` bytes from its UDP
// header on.
void udp6_set_csum(bool nocheck, struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr,
                   int len);

// ---- receive, errors, send (the IPv6 input path and the socket calls)
int udpv6_rcv(struct sk_buff *skb);
int udplitev6_rcv(struct sk_buff *skb);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *table, int proto);
int udpv6_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
int udpv6_sendmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len);
int udpv6_recvmsg(struct kiocb *iocb, struct sock *sk, struct msghdr *msg, size_t len, int noblock, int flags,
                  int *addr_len);
int udp_v6_push_pending_frames(struct sock *sk);
void udp_v6_flush_pending_frames(struct sock *sk);
int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
void udpv6_destroy_sock(struct sock *sk);
void udp_v6_clear_sk(struct sock *sk, int size);
// Turns the IPv6 encapsulation hook on (tunnel modules); never off again.
void udpv6_encap_enable(void);

// The transports' offload records over IPv6 (the IPv6 offload start-up
// adds them before its own).
int tcpv6_offload_init(void);
int udpv6_offload_init(void);

// /proc/net/udp6 and udplite6 lines.
int udp6_seq_show(struct seq_file *seq, void *v);

} // extern "C"
