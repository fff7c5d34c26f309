// The IPv6 namespace state of receive, transmit, forwarding, the protocol registries, the core settings and the counters.  Only that area adds fields here.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct ctl_table;
struct ctl_table_header;
struct ipstats_mib;
struct icmpv6_mib;
struct icmpv6msg_mib;
struct udp_mib;

struct netns_ipv6_core {
    // net.ipv6 switches (sysctl "net/ipv6").
    int bindv6only;
    int anycast_src_echo_reply;
    int flowlabel_consistency;
    int fwmark_reflect;
    // Bumped when every cached route of the namespace must be checked again.
    atomic_t rt_genid;

    // The counters: per-CPU blocks, except the per-type ICMPv6 block,
    // which all CPUs share.
    struct ipstats_mib *ipv6_statistics;
    struct icmpv6_mib *icmpv6_statistics;
    struct icmpv6msg_mib *icmpv6msg_statistics;
    struct udp_mib *udp_stats_in6;
    struct udp_mib *udplite_stats_in6;

    // The registered tables "net/ipv6", "net/ipv6/route", "net/ipv6/icmp".
    struct ctl_table_header *sysctl_hdr;
    struct ctl_table_header *sysctl_route_hdr;
    struct ctl_table_header *sysctl_icmp_hdr;
    // Their copies (freed at namespace exit).
    struct ctl_table *sysctl_table;
    struct ctl_table *sysctl_route_table;
    struct ctl_table *sysctl_icmp_table;
};
