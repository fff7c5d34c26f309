// The IPv6 side of connection sockets: bind conflicts, the peer's
// address, routing of sockets and requests, transmission, path-MTU
// update, and the listener's table of requests.
#pragma once

#include <tovix/inet_connection_sock.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct flowi;
struct flowi6;
struct request_sock;
struct inet_bind_bucket;

extern "C" {

int inet6_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb, bool relax);
void inet6_csk_addr2sockaddr(struct sock *sk, struct sockaddr *uaddr);
struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6, const struct request_sock *req);
int inet6_csk_xmit(struct sock *sk, struct sk_buff *skb, struct flowi *fl);
// The connection socket's cached route, or a new one stored in it (an
// error pointer when none is found); fills the flow it routed.
struct dst_entry *inet6_csk_route_socket(struct sock *sk, struct flowi6 *fl6);
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
void inet6_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, const unsigned long timeout);
struct request_sock *inet6_csk_search_req(const struct sock *sk, struct request_sock ***prevp, const __be16 rport,
                                          const struct in6_addr *raddr, const struct in6_addr *laddr,
                                          const int iif);

} // extern "C"

struct proto_ops;
extern "C" {
// The IPv6 socket calls of stream sockets and the level-41 options.
extern const struct proto_ops inet6_stream_ops;
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
} // extern "C"
