// The IPv6 namespace state of multicast routing.  Only that area adds fields here.
#pragma once

#include <tovix/list.h>
#include <tovix/types.h>

struct fib_rules_ops;

struct netns_ipv6_mroute {
    // The tables, table 254 first; the head stays zero until the
    // namespace's multicast routing is set up.
    struct list_head mr6_tables;
    struct fib_rules_ops *mr6_rules_ops; // family 129's rules
};
