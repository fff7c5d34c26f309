// The IPv6 namespace state of the device and address records, source selection and the neighbour table.  Only that area adds fields here.
#pragma once

#include <tovix/atomic.h>
#include <tovix/types.h>

struct ipv6_devconf;
struct sock;

struct netns_ipv6_addrconf {
    // "net/ipv6/conf/all" and "net/ipv6/conf/default": every new device
    // record copies the second one.
    struct ipv6_devconf *devconf_all;
    struct ipv6_devconf *devconf_dflt;
    // Bumped by every address announcement: a route that cached a
    // preferred source under an older value chooses again.
    atomic_t dev_addr_genid;
    // The neighbour-discovery control socket; none until neighbour
    // discovery sends messages.
    struct sock *ndisc_sk;
};
