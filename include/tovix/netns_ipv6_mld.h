// The IPv6 namespace state of multicast listener discovery.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct sock;

struct netns_ipv6_mld {
    struct sock *igmp_sk; // the control socket every report leaves by (hop limit 1)
};
