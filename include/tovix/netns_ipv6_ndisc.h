// The IPv6 namespace state of neighbour-discovery messages and router advertisements.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_ndisc {
};
