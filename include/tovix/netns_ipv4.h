// The IPv4 state each network namespace keeps.  Every area of the IPv4
// stack owns one block below and adds its fields there only.
#pragma once

#include <tovix/inet_frag.h>
#include <tovix/types.h>

struct ctl_table_header;
struct sock;

struct netns_ipv4 {
    // ---- receive, output, options, counters

    // ---- routes, route exceptions, peers

    // ---- routing tables and rules

    // ---- neighbours and ARP

    // ---- addresses, device configuration, sysctls and /proc counters

    // ---- the socket family, ICMP, raw sockets, socket options

    // ---- fragments, forwarding, datagram connect, offloads
    struct netns_frags frags;
    struct ctl_table_header *frags_hdr;

    // ---- multicast membership, multicast routing, tunnel helpers
};
