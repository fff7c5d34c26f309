// The IPv6 namespace state of reassembly, fragmentation and the extension headers.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_frags {
};
