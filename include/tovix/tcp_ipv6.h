// TCP over IPv6: the IPv6 TCP socket object, its protocol record and
// operation tables, the receive entry and per-socket receive, active and
// passive open, control replies and signatures over the IPv6
// pseudo-header, and SYN cookies of IPv6 listeners.
//
// A socket that connects to, or is accepted from, an IPv4-mapped peer
// switches to the IPv4 tables (`ipv6_mapped`, `tcp_v4_do_rcv`) and is
// from then on driven by TCP over IPv4 while keeping its IPv6 identity.
#pragma once

#include <tovix/ipv6_sock.h>
#include <tovix/tcp.h>
#include <tovix/types.h>

struct ipv6hdr;
struct inet6_skb_parm;
struct seq_file;
struct net;

// The IPv6 TCP socket: a tcp_sock and, at its very end (where
// inet6_sk_generic looks), the IPv6 part.
struct tcp6_sock {
    struct tcp_sock tcp;
    struct ipv6_pinfo inet6;
};

// Requests and TIME-WAIT entries keep both IPv6 addresses in their
// sock_common (skc_v6_daddr, skc_v6_rcv_saddr): the IPv4 records serve.
struct tcp6_request_sock {
    struct tcp_request_sock tcp6rsk_tcp;
};
struct tcp6_timewait_sock {
    struct tcp_timewait_sock tcp6tw_tcp;
};

// The IPv4 address fields of a native IPv6 TCP socket: IPv4-keyed code
// never matches it.
constexpr __be32 LOOPBACK4_IPV6 = __builtin_bswap32(0x7f000006); // 127.0.0.6

// The smallest IPv6 MTU less the two headers: the MSS clamp of connects
// and requests.
constexpr u16 TCP_V6_MSS_CLAMP = 1280 - 20 - 40;

// IPv6 SYN-cookie MSS table (1280, 1480, 1500 and 9000 less 60).
extern "C" const u16 msstab6[4];

extern "C" {

extern struct proto tcpv6_prot;
extern const struct inet_connection_sock_af_ops ipv6_specific;
extern const struct inet_connection_sock_af_ops ipv6_mapped;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_specific;
extern const struct tcp_sock_af_ops tcp_sock_ipv6_mapped_specific;
extern struct request_sock_ops tcp6_request_sock_ops;
extern const struct tcp_request_sock_ops tcp_request_sock_ipv6_ops;
extern struct timewait_sock_ops tcp6_timewait_sock_ops;

// Start-up from the IPv6 family initialisation, after
// proto_register(&tcpv6_prot, 1): the next-header handler, the socket
// type and the per-namespace control sockets.  0 or the error (with the
// earlier steps undone).
int tcpv6_init(void);
void tcpv6_exit(void);
// /proc/net/tcp6 of a namespace.
int tcp6_proc_init(struct net *net);
void tcp6_proc_exit(struct net *net);

int tcp_v6_init_sock(struct sock *sk);
void tcp_v6_destroy_sock(struct sock *sk);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_rcv(struct sk_buff *skb);
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
void tcp_v6_early_demux(struct sk_buff *skb);
void tcp_v6_err(struct sk_buff *skb, struct inet6_skb_parm *opt, u8 type, u8 code, int offset, __be32 info);
void tcp_v6_mtu_reduced(struct sock *sk);
void tcp_v6_hash(struct sock *sk);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr, const struct in6_addr *daddr);
void inet6_sk_rx_dst_set(struct sock *sk, const struct sk_buff *skb);

// Passive open.
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
                                  struct dst_entry *dst);
int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req);
void tcp_v6_reqsk_destructor(struct request_sock *req);

// Replies without a socket of their own.
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb);
void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req);

// Signatures over the IPv6 pseudo-header.
struct tcp_md5sig_key *tcp_v6_md5_lookup(struct sock *sk, struct sock *addr_sk);
struct tcp_md5sig_key *tcp_v6_reqsk_md5_lookup(struct sock *sk, struct request_sock *req);
int tcp_v6_md5_hash_pseudoheader(struct tcp_md5sig_pool *hp, const struct in6_addr *daddr,
                                 const struct in6_addr *saddr, int nbytes);
int tcp_v6_md5_hash_skb(char *md5_hash, struct tcp_md5sig_key *key, const struct sock *sk,
                        const struct request_sock *req, const struct sk_buff *skb);
int tcp_v6_parse_md5_keys(struct sock *sk, char __user *optval, int optlen);
// True when the segment must be dropped.
bool tcp_v6_inbound_md5_hash(struct sock *sk, const struct sk_buff *skb);

// SYN cookies.
u32 cookie_v6_init_sequence(struct sock *sk, const struct sk_buff *skb, u16 *mssp);
u32 __cookie_v6_init_sequence(const struct ipv6hdr *iph, const struct tcphdr *th, u16 *mssp);
int __cookie_v6_check(const struct ipv6hdr *iph, const struct tcphdr *th, u32 cookie);
struct sock *cookie_v6_check(struct sock *sk, struct sk_buff *skb);

} // extern "C"
