// IPv6 route configuration: route requests in the kernel's own form
// (`fib6_config`) from rtnetlink messages of family 10, from the
// SIOCADDRT/SIOCDELRT ioctls or from address configuration; the route
// messages built for replies, dumps and change notifications; the
// per-namespace net.ipv6.route table.
//
// Locking: requests run under the RTNL (the rtnetlink core takes it for
// messages, the ioctl takes it itself); the tree changes go through
// `fib6_add`/`fib6_del` under the table's write lock.
#pragma once

#include <tovix/ip_fib.h> // struct nl_info
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct ctl_table;
struct net;
struct nlattr;
struct netlink_callback;
struct rt6_info;
struct sk_buff;

// One route request; zeroed before it is filled.
struct fib6_config {
    u32 fc_table;   // 0: the main table (254)
    u32 fc_metric;  // 0: 1024
    int fc_dst_len;
    int fc_src_len;
    int fc_ifindex;
    u32 fc_flags;   // RTF_* of <uapi/tovix/ipv6_route.h>
    u32 fc_protocol;
    u32 fc_type;    // RTN_*
    struct in6_addr fc_dst;
    struct in6_addr fc_src;
    struct in6_addr fc_prefsrc;
    struct in6_addr fc_gateway;
    unsigned long fc_expires; // in 1/100 s, with RTF_EXPIRES
    struct nlattr *fc_mx;     // RTA_METRICS payload
    int fc_mx_len;
    struct nlattr *fc_mp;     // RTA_MULTIPATH payload (rtnexthop records)
    int fc_mp_len;
    struct nl_info fc_nlinfo;
};

// The dump's state handed to `rt6_dump_route` per route.
struct rt6_rtnl_dump_arg {
    struct sk_buff *skb;
    struct netlink_callback *cb;
    struct net *net;
};

// Default metric of a route added without one.
constexpr u32 IP6_RT_PRIO_USER = 1024;
// The notification's buffer: header, rtmsg and every attribute a route
// message can carry.
constexpr int RT6_NLMSG_SIZE = 296;

extern "C" {

// 0 or -EINVAL, -ENODEV, -ENOBUFS, -ENOMEM, -EHOSTUNREACH, -EEXIST,
// -ENOENT.  RTNL held.
int ip6_route_add(struct fib6_config *cfg);
// 0, -ESRCH (no such route or table) or -ENOENT.  RTNL held.
int ip6_route_del(struct fib6_config *cfg);

// SIOCADDRT and SIOCDELRT with a user `in6_rtmsg` at `arg`: -EPERM without
// CAP_NET_ADMIN in the namespace's user namespace, -EFAULT, -EINVAL for
// other commands, else the add or delete's answer.
int ipv6_route_ioctl(struct net *net, unsigned int cmd, void *arg);

// RTM_NEWROUTE or RTM_DELROUTE for `rt` to the RTNLGRP_IPV6_ROUTE
// listeners; `info` names the requester (may be NULL).
void inet6_rt_notify(int event, struct rt6_info *rt, struct nl_info *info);

// One route of a dump (`arg` is a struct rt6_rtnl_dump_arg): the buffer
// length, 1 when the prefix-only filter skips it, or -EMSGSIZE when full.
int rt6_dump_route(struct rt6_info *rt, void *arg);

// The namespace's copy of the net.ipv6.route table, or NULL.
struct ctl_table *ipv6_route_sysctl_init(struct net *net);

// Routing start-up's configuration share: the rtnetlink handlers of family
// 10 and the per-namespace /proc/net/rt6_stats (0 or a negative errno);
// the exit undoes both.
int ip6_route_cfg_init(void);
void ip6_route_cfg_exit(void);

} // extern "C"
