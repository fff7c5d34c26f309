// The IPv4 state each network namespace keeps.  Every area of the IPv4
// stack owns one block below and adds its fields there only.
#pragma once

#include <tovix/atomic.h>
#include <tovix/inet_frag.h>
#include <tovix/list.h>
#include <tovix/seqlock.h>
#include <tovix/types.h>
#include <tovix/uidgid.h>

struct ctl_table_header;
struct fib_table;
struct fib_rules_ops;
struct hlist_head;
struct sock;
struct inet_peer_base;

struct netns_ipv4 {
    // ---- receive, output, options, counters
    // net.ipv4.ip_forward_use_pmtu: forwarded packets are held to the
    // path MTU, not the device's.
    int sysctl_ip_fwd_use_pmtu;
    // net.ipv4.fwmark_reflect: replies without a socket carry the mark of
    // the packet they answer.
    int sysctl_fwmark_reflect;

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
    struct hlist_head *fib_table_hash; // FIB_TABLE_HASHSZ buckets by id % 256
    struct fib_table *fib_local;       // tables 255, 254, 253 once made
    struct fib_table *fib_main;
    struct fib_table *fib_default;
    struct fib_rules_ops *rules_ops;
    bool fib_has_custom_rules; // set at the first rule change, never cleared
    int fib_num_tclassid_users; // nexthops and rules with a realm
    struct sock *fibnl;         // the FIB lookup netlink socket

    // ---- neighbours and ARP

    // ---- addresses, device configuration, sysctls and /proc counters
    struct ipv4_devconf *devconf_all;  // "net/ipv4/conf/all"
    struct ipv4_devconf *devconf_dflt; // "net/ipv4/conf/default": new devices copy it
    struct ctl_table_header *forw_hdr; // "net/ipv4" holding ip_forward
    struct ctl_table_header *ipv4_hdr; // the per-namespace "net/ipv4" table
    // ip_local_reserved_ports: 65536 bits.
    unsigned long *sysctl_local_reserved_ports;
    // Settings of protocols not built yet; they read them when they are.
    int sysctl_tcp_ecn;
    int sysctl_tcp_fwmark_accept;
    // ip_forward_use_pmtu: the output block's sysctl_ip_fwd_use_pmtu.

    // ---- the socket family, ICMP, raw sockets, socket options
    // Local port range and ping group range, each read under its
    // sequence lock.
    struct {
        seqlock_t lock;
        int range[2];
    } ip_local_ports;
    struct {
        seqlock_t lock;
        kgid_t range[2];
    } ping_group_range;
    int sysctl_ip_no_pmtu_disc;
    struct sock **icmp_sk;              // one control socket per possible CPU
    int sysctl_icmp_echo_ignore_all;
    int sysctl_icmp_echo_ignore_broadcasts;
    int sysctl_icmp_ignore_bogus_error_responses;
    int sysctl_icmp_ratelimit;          // ticks
    int sysctl_icmp_ratemask;           // bit n: type n is limited
    int sysctl_icmp_errors_use_inbound_ifaddr;

    // ---- fragments, forwarding, datagram connect, offloads
    struct netns_frags frags;
    struct ctl_table_header *frags_hdr;
    // "ip_forward_use_pmtu" is the output block's sysctl_ip_fwd_use_pmtu.

    // ---- multicast membership, multicast routing, tunnel helpers
    // Multicast routing tables (struct mr_table, by `list`), and the
    // policy rules of family 128 that pick one for a flow.  Both are set
    // up with the namespace and read under RCU.
    struct list_head mr_tables;
    struct fib_rules_ops *mr_rules_ops;

    // ---- the TCP metrics cache, 2^log chains (tcp_metrics.cpp)
    struct tcpm_hash_bucket *tcp_metrics_hash;
    unsigned int tcp_metrics_hash_log;
};
