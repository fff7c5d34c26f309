// The IPv6 namespace state of route configuration, the policy rules and the statistics files.  Only that area adds fields here.
#pragma once

#include <tovix/types.h>

struct netns_ipv6_rules {
};
