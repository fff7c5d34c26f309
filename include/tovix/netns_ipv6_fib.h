// The IPv6 namespace state of the routing tree and the route entries.  Only that area adds fields here.
#pragma once

#include <tovix/dst.h>
#include <tovix/list.h>
#include <tovix/timer.h>
#include <tovix/types.h>

struct fib6_table;
struct rt6_info;
struct rt6_statistics;
struct inet_peer_base;

struct netns_ipv6_fib {
    struct hlist_head *fib_table_hash; // FIB6_TABLE_HASHSZ heads, id & 255
    struct fib6_table *fib6_main_tbl;
    struct fib6_table *fib6_local_tbl;
    struct rt6_statistics *rt6_stats;
    struct timer_list ip6_fib_timer;
    unsigned long ip6_rt_last_gc;

    struct rt6_info *ip6_null_entry;
    struct rt6_info *ip6_prohibit_entry;
    struct rt6_info *ip6_blk_hole_entry;
    struct dst_ops ip6_dst_ops;
    struct inet_peer_base *peers; // for routes of no table

    // Route settings (net.ipv6.route), in ticks where timed; defaults set
    // when the namespace starts.
    int flush_delay;
    int ip6_rt_max_size;
    int ip6_rt_gc_min_interval;
    int ip6_rt_gc_timeout;
    int ip6_rt_gc_interval;
    int ip6_rt_gc_elasticity;
    int ip6_rt_mtu_expires;
    int ip6_rt_min_advmss;
    int ip6_rt_gc_expire;
};
