// The IPv6 state each network namespace keeps.  Every area of the IPv6
// stack owns one part and adds its fields there only; the record is the
// sum of the parts, so `net->ipv6.field` reaches any of them.
#pragma once

#include <tovix/netns_ipv6_addrconf.h>
#include <tovix/netns_ipv6_addrmsg.h>
#include <tovix/netns_ipv6_core.h>
#include <tovix/netns_ipv6_fib.h>
#include <tovix/netns_ipv6_frags.h>
#include <tovix/netns_ipv6_icmp.h>
#include <tovix/netns_ipv6_mld.h>
#include <tovix/netns_ipv6_mroute.h>
#include <tovix/netns_ipv6_ndisc.h>
#include <tovix/netns_ipv6_rules.h>
#include <tovix/netns_ipv6_tcp.h>

// With fields in more than one part the record, and `struct net` around
// it, is no longer standard-layout, so offsetof() of a member of `struct
// net` (container_of over the namespace list) becomes "conditionally
// supported".  GCC supports it for non-virtual bases, which is all these
// are; the warning would otherwise fail every file that walks namespaces.
#pragma GCC diagnostic ignored "-Winvalid-offsetof"

struct netns_ipv6 : netns_ipv6_core,
                    netns_ipv6_fib,
                    netns_ipv6_rules,
                    netns_ipv6_frags,
                    netns_ipv6_icmp,
                    netns_ipv6_addrconf,
                    netns_ipv6_ndisc,
                    netns_ipv6_addrmsg,
                    netns_ipv6_mld,
                    netns_ipv6_mroute,
                    netns_ipv6_tcp {};
