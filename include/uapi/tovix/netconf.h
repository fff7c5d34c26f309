// Per-device IPv4 configuration messages (RTM_NEWNETCONF, RTM_GETNETCONF):
// a one-byte family header padded to 4, then s32 attributes.
#pragma once

#include <tovix/types.h>

struct netconfmsg {
    __u8 ncm_family;
};

enum {
    NETCONFA_UNSPEC = 0,
    NETCONFA_IFINDEX = 1,       // a device index, or one of the two below
    NETCONFA_FORWARDING = 2,
    NETCONFA_RP_FILTER = 3,
    NETCONFA_MC_FORWARDING = 4,
    NETCONFA_PROXY_NEIGH = 5,   // IPv4: the proxy_arp value
    __NETCONFA_MAX,
};
constexpr int NETCONFA_MAX = __NETCONFA_MAX - 1;

// NETCONFA_IFINDEX values naming the namespace's two shared copies.
constexpr int NETCONFA_IFINDEX_ALL = -1;
constexpr int NETCONFA_IFINDEX_DEFAULT = -2;
