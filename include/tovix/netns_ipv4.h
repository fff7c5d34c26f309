// The IPv4 state each network namespace keeps.  Every area of the IPv4
// stack owns one block below and adds its fields there only.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct ctl_table_header;
struct fib_table;
struct fib_rules_ops;
struct hlist_head;
struct sock;

struct netns_ipv4 {
    // ---- receive, output, options, counters

    // ---- routes, route exceptions, peers

    // ---- routing tables and rules
    struct hlist_head *fib_table_hash; // FIB_TABLE_HASHSZ buckets by id % 256
    struct fib_table *fib_local;       // tables 255, 254, 253 once made
    struct fib_table *fib_main;
    struct fib_table *fib_default;
    struct fib_rules_ops *rules_ops;
    bool fib_has_custom_rules; // set at the first rule change, never cleared
    int fib_num_tclassid_users; // nexthops and rules with a realm
    struct sock *fibnl;         // the FIB lookup netlink socket
    atomic_t dev_addr_genid;    // bumped on address and device-up events

    // ---- neighbours and ARP

    // ---- addresses, device configuration, sysctls and /proc counters

    // ---- the socket family, ICMP, raw sockets, socket options

    // ---- fragments, forwarding, datagram connect, offloads

    // ---- multicast membership, multicast routing, tunnel helpers
};
