// The IPv6 namespace state of ICMPv6, the kernel raw sockets and the flow labels.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct sock;

struct netns_ipv6_icmp {
    // One kernel raw ICMPv6 socket per possible CPU, indexed by CPU id;
    // errors and echo replies of this namespace leave through them.
    struct sock **icmp_sk;
    // net.ipv6.icmp.ratelimit: the error interval of a /128, in jiffies.
    int icmpv6_time;
};
