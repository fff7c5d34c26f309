// The IPv6 namespace state of multicast listener discovery.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_mld {
};
