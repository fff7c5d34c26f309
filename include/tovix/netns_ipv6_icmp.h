// The IPv6 namespace state of ICMPv6, the kernel raw sockets and the flow labels.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_icmp {
};
