// IPv6 multicast routing, as the rest of the stack reaches it.  The
// routing itself comes later: until then no multicast packet is forwarded,
// no route message carries a multicast route and no socket controls it.
#pragma once

#include <tovix/types.h>

struct net;
struct rtmsg;
struct sk_buff;
struct sock;

extern "C" {

// Fills a route message for a multicast destination: 1 done, 0 pending,
// or a negative errno (-ENOENT: no such route).
int ip6mr_get_route(struct net *net, struct sk_buff *skb, struct rtmsg *rtm, int nowait, u32 portid);
// Multicast routing of a received packet; consumes it.
int ip6_mr_input(struct sk_buff *skb);
// The namespace's multicast-routing control socket for a packet, or NULL.
struct sock *mroute6_socket(struct net *net, struct sk_buff *skb);

} // extern "C"
