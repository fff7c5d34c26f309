// The IPv6 namespace state of the routing tree and the route entries.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_fib {
};
