// The routing netlink protocol (NETLINK_ROUTE): message types, the
// family-byte headers that start every request, the link and address
// headers, and the multicast groups of its notifications.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/if_link.h>
#include <uapi/tovix/netlink.h>

// Message types come in groups of four: NEW, DEL, GET, then SET or
// another; (type - RTM_BASE) % 4 == 2 is a GET.
enum {
    RTM_BASE = 16,
    RTM_NEWLINK = 16,
    RTM_DELLINK = 17,
    RTM_GETLINK = 18,
    RTM_SETLINK = 19,
    RTM_NEWADDR = 20,
    RTM_DELADDR = 21,
    RTM_GETADDR = 22,
    RTM_NEWROUTE = 24,
    RTM_DELROUTE = 25,
    RTM_GETROUTE = 26,
    RTM_NEWNEIGH = 28,
    RTM_DELNEIGH = 29,
    RTM_GETNEIGH = 30,
    RTM_NEWRULE = 32,
    RTM_DELRULE = 33,
    RTM_GETRULE = 34,
    RTM_NEWQDISC = 36,
    RTM_DELQDISC = 37,
    RTM_GETQDISC = 38,
    RTM_NEWTCLASS = 40,
    RTM_DELTCLASS = 41,
    RTM_GETTCLASS = 42,
    RTM_NEWTFILTER = 44,
    RTM_DELTFILTER = 45,
    RTM_GETTFILTER = 46,
    RTM_NEWACTION = 48,
    RTM_DELACTION = 49,
    RTM_GETACTION = 50,
    RTM_NEWPREFIX = 52,
    RTM_GETMULTICAST = 58,
    RTM_GETANYCAST = 62,
    RTM_NEWNEIGHTBL = 64,
    RTM_GETNEIGHTBL = 66,
    RTM_SETNEIGHTBL = 67,
    RTM_NEWNDUSEROPT = 68,
    RTM_NEWADDRLABEL = 72,
    RTM_DELADDRLABEL = 73,
    RTM_GETADDRLABEL = 74,
    RTM_GETDCB = 78,
    RTM_SETDCB = 79,
    RTM_NEWNETCONF = 80,
    RTM_GETNETCONF = 82,
    RTM_NEWMDB = 84,
    RTM_DELMDB = 85,
    RTM_GETMDB = 86,
    RTM_MAX = 87, // the largest type a request may carry
};
#define RTM_NR_MSGTYPES (RTM_MAX + 1 - RTM_BASE)

// The family byte every request starts with; longer headers begin with it.
struct rtgenmsg {
    __u8 rtgen_family;
};
static_assert(sizeof(struct rtgenmsg) == 1);

// Link messages: this header, then IFLA_* attributes.
struct ifinfomsg {
    __u8 ifi_family;
    __u8 __ifi_pad;
    __u16 ifi_type;  // device type (ARPHRD_*)
    __s32 ifi_index; // device index
    __u32 ifi_flags; // IFF_* flags
    __u32 ifi_change; // IFF_* flags a change request touches
};
static_assert(sizeof(struct ifinfomsg) == 16);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_index) == 4);
static_assert(__builtin_offsetof(struct ifinfomsg, ifi_change) == 12);

// Address messages: this header, then the protocol's address attributes.
struct ifaddrmsg {
    __u8 ifa_family;
    __u8 ifa_prefixlen;
    __u8 ifa_flags;
    __u8 ifa_scope;
    __u32 ifa_index;
};
static_assert(sizeof(struct ifaddrmsg) == 8);

// Multicast groups of the protocol (numbers as given to
// NETLINK_ADD_MEMBERSHIP; group n is bit n - 1 of sockaddr_nl.nl_groups).
enum rtnetlink_groups {
    RTNLGRP_NONE,
    RTNLGRP_LINK = 1,
    RTNLGRP_NOTIFY = 2,
    RTNLGRP_NEIGH = 3,
    RTNLGRP_TC = 4,
    RTNLGRP_IPV4_IFADDR = 5,
    RTNLGRP_IPV4_MROUTE = 6,
    RTNLGRP_IPV4_ROUTE = 7,
    RTNLGRP_IPV4_RULE = 8,
    RTNLGRP_IPV6_IFADDR = 9,
    RTNLGRP_IPV6_MROUTE = 10,
    RTNLGRP_IPV6_ROUTE = 11,
    RTNLGRP_IPV6_IFINFO = 12,
    RTNLGRP_DECnet_IFADDR = 13,
    RTNLGRP_NOP2 = 14,
    RTNLGRP_DECnet_ROUTE = 15,
    RTNLGRP_DECnet_RULE = 16,
    RTNLGRP_NOP4 = 17,
    RTNLGRP_IPV6_PREFIX = 18,
    RTNLGRP_IPV6_RULE = 19,
    RTNLGRP_ND_USEROPT = 20,
    RTNLGRP_PHONET_IFADDR = 21,
    RTNLGRP_PHONET_ROUTE = 22,
    RTNLGRP_DCB = 23,
    RTNLGRP_IPV4_NETCONF = 24,
    RTNLGRP_IPV6_NETCONF = 25,
    RTNLGRP_MDB = 26,
    __RTNLGRP_MAX
};
#define RTNLGRP_MAX (__RTNLGRP_MAX - 1)

// Route attributes the core writes for the route families.
#define RTA_METRICS 8
#define RTA_CACHEINFO 12

// Route metrics nest in RTA_METRICS, each as a u32 attribute whose type is
// the metric number (RTAX_* of the route entries).

// RTA_CACHEINFO: a route entry's use, in clock ticks.
struct rta_cacheinfo {
    __u32 rta_clntref;
    __u32 rta_lastuse;
    __s32 rta_expires;
    __u32 rta_error;
    __u32 rta_used;
    __u32 rta_id;
    __u32 rta_ts;
    __u32 rta_tsage;
};
static_assert(sizeof(struct rta_cacheinfo) == 32);
