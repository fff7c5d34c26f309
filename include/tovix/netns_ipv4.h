// The IPv4 state each network namespace keeps.  Every area of the IPv4
// stack owns one block below and adds its fields there only.
#pragma once

#include <tovix/types.h>

struct ctl_table_header;
struct sock;
struct inet_peer_base;

struct netns_ipv4 {
    // ---- receive, output, options, counters

    // ---- routes, route exceptions, peers
    // Generations read and bumped atomically (rt_genid_ipv4 & co in
    // route.h): a route, an exception or a cached preferred source made
    // under an older value is stale.
    int rt_genid;
    int fnhe_genid;
    int dev_addr_genid;
    struct inet_peer_base *peers;     // per-destination state (inetpeer.h)
    struct ctl_table_header *route_hdr; // net/ipv4/route/flush

    // ---- routing tables and rules

    // ---- neighbours and ARP

    // ---- addresses, device configuration, sysctls and /proc counters

    // ---- the socket family, ICMP, raw sockets, socket options

    // ---- fragments, forwarding, datagram connect, offloads

    // ---- multicast membership, multicast routing, tunnel helpers
};
