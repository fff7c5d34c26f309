// Stand-ins, weak, for the services routing (and what it was merged
// with) calls that are built beside it and not yet linked in: the FIB, IPv4 output and delivery,
// forwarding, ICMP, multicast membership and multicast routing.  Each
// gives the answer of a system where that service has nothing
// configured, and each goes as soon as the real definition is linked
// (the strong symbol wins at link time).
#include "route_internal.h"

#include <tovix/errno.h>
#include <tovix/icmp.h>
#include <tovix/igmp.h>
#include <tovix/ip.h>
#include <tovix/mroute.h>
#include <tovix/not_built.h>
#include <tovix/skbuff.h>

extern "C" {

__attribute__((weak)) int fib_lookup(struct net *, struct flowi4 *, struct fib_result *)
{
    NOT_BUILT("IPv4 FIB lookups");
    return -ENETUNREACH; // no table holds a route
}

__attribute__((weak)) int fib_validate_source(struct sk_buff *, __be32, __be32, u8, int, struct net_device *,
                                              struct in_device *, u32 *itag)
{
    NOT_BUILT("IPv4 source validation");
    *itag = 0;
    return 0;
}

__attribute__((weak)) __be32 fib_compute_spec_dst(struct sk_buff *)
{
    NOT_BUILT("IPv4 reply source addresses");
    return 0;
}

__attribute__((weak)) int ip_rt_ioctl(struct net *, unsigned int, void *)
{
    NOT_BUILT("IPv4 route ioctls");
    return -ENOSYS;
}

__attribute__((weak)) __be32 fib_info_update_nh_saddr(struct net *, struct fib_nh *)
{
    NOT_BUILT("IPv4 nexthop source addresses");
    return 0;
}

__attribute__((weak)) void fib_select_multipath(struct fib_result *) { NOT_BUILT("IPv4 multipath routes"); }

__attribute__((weak)) void fib_select_default(struct fib_result *) { NOT_BUILT("IPv4 default route choice"); }

__attribute__((weak)) int ip_fib_check_default(__be32, struct net_device *)
{
    NOT_BUILT("IPv4 default gateways");
    return -1; // not a default gateway
}

__attribute__((weak)) unsigned inet_addr_type(struct net *, __be32 addr)
{
    NOT_BUILT("IPv4 address classification");
    if (route_impl::ipv4_is_zeronet(addr) || route_impl::ipv4_is_lbcast(addr))
        return RTN_BROADCAST;
    if (route_impl::ipv4_is_multicast(addr))
        return RTN_MULTICAST;
    return RTN_UNICAST;
}

__attribute__((weak)) int ip_check_mc_rcu(struct in_device *, __be32, __be32, u16)
{
    NOT_BUILT("IPv4 multicast membership");
    return 0; // no group joined
}

__attribute__((weak)) int ipmr_get_route(struct net *, struct sk_buff *, __be32, __be32, struct rtmsg *, int)
{
    NOT_BUILT("IPv4 multicast routing");
    return -ENODEV;
}

__attribute__((weak)) void icmp_send(struct sk_buff *, int, int, __be32) { NOT_BUILT("ICMP"); }

__attribute__((weak)) int __ip_local_out(struct sk_buff *skb)
{
    NOT_BUILT("IPv4 output");
    kfree_skb(skb);
    return -ENOSYS;
}

__attribute__((weak)) int ip_output(struct sock *, struct sk_buff *skb)
{
    NOT_BUILT("IPv4 output");
    kfree_skb(skb);
    return -ENOSYS;
}

__attribute__((weak)) int ip_mc_output(struct sock *, struct sk_buff *skb)
{
    NOT_BUILT("IPv4 multicast output");
    kfree_skb(skb);
    return -ENOSYS;
}

__attribute__((weak)) int ip_local_deliver(struct sk_buff *skb)
{
    NOT_BUILT("IPv4 local delivery");
    kfree_skb(skb);
    return 0;
}

__attribute__((weak)) int ip_forward(struct sk_buff *skb)
{
    NOT_BUILT("IPv4 forwarding");
    kfree_skb(skb);
    return 0;
}

__attribute__((weak)) int ip_mr_input(struct sk_buff *skb)
{
    NOT_BUILT("IPv4 multicast routing");
    kfree_skb(skb);
    return 0;
}

} // extern "C"
