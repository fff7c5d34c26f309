// The IPv6 namespace state of the address, label and netconf messages, anycast and the devconf sysctls.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_addrmsg {
};
