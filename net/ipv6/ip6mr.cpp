// IPv6 multicast routing as the rest of the stack reaches it.  The
// routing comes later: until then there is no multicast route, no
// forwarding of multicast packets and no control socket.
#include <tovix/errno.h>
#include <tovix/mroute6.h>
#include <tovix/not_built.h>
#include <tovix/skbuff.h>

extern "C" {

int ip6mr_get_route(struct net *, struct sk_buff *, struct rtmsg *, int, u32)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: "
              "multicast routing (ip6mr_get_route -ENOENT)");
    return -ENOENT;
}

int ip6_mr_input(struct sk_buff *skb)
{
    NOT_BUILT("IPv6 addresses, neighbour discovery, MLD and multicast routing: "
              "multicast routing (ip6_mr_input: packet dropped)");
    kfree_skb(skb);
    return 0;
}

struct sock *mroute6_socket(struct net *, struct sk_buff *) { return nullptr; }

} // extern "C"
