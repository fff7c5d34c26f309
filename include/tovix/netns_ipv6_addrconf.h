// The IPv6 namespace state of the device and address records, source selection and the neighbour table.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_addrconf {
};
