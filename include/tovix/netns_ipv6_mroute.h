// The IPv6 namespace state of multicast routing.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_mroute {
};
