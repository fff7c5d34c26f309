// The IPv6 namespace state of receive, transmit, forwarding, the protocol registries, the core settings and the counters.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_core {
};
