// The IPv6 namespace state of ICMPv6, the kernel raw sockets and the flow labels.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct sock;
struct icmpv6_mib;
struct icmpv6msg_mib;

struct netns_ipv6_icmp {
    // One kernel raw ICMPv6 socket per possible CPU, indexed by CPU id;
    // errors and echo replies of this namespace leave through them.
    struct sock **icmp_sk;
    // net.ipv6.icmp.ratelimit: the error interval of a /128, in jiffies.
    int icmpv6_time;
    // ICMPv6 counters of the namespace (per CPU) and per message type
    // (received types 0-255, sent types at +256; shared, atomic).
    struct icmpv6_mib *icmpv6_statistics;
    struct icmpv6msg_mib *icmpv6msg_statistics;
};
