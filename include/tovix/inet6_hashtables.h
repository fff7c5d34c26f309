// Lookups of IPv6 connection sockets in an inet_hashinfo (TCP's tables):
// established then listening, hashing a socket, and the port choice of an
// active open.
#pragma once

#include <tovix/inet_hashtables.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct inet_timewait_sock;
struct inet_timewait_death_row;

extern "C" {

// saddr/sport: the remote end; daddr/hnum (host order): the local end;
// dif: the arriving interface.  A referenced socket (full or TIME-WAIT).
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
                                        const struct in6_addr *saddr, __be16 sport, const struct in6_addr *daddr,
                                        u16 hnum, int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                                   __be16 sport, const struct in6_addr *daddr, u16 hnum, int dif);
// Established then listening, bottom halves off; dport in network order.
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo, const struct in6_addr *saddr,
                          __be16 sport, const struct in6_addr *daddr, __be16 dport, int dif);
int __inet6_hash(struct sock *sk, struct inet_timewait_sock *tw);
// The protocol `hash` operation of IPv6 connection sockets.
void inet6_hash(struct sock *sk);
u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, u16 lport, const struct in6_addr *faddr,
                  __be16 fport);
int inet6_hash_connect(struct inet_timewait_death_row *death_row, struct sock *sk);

} // extern "C"
