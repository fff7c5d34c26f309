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

// The multicast-routing pseudo-families of route and rule messages.
#define RTNL_FAMILY_IPMR 128
#define RTNL_FAMILY_IP6MR 129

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

// ---- IPv4 routes: the route message header, its attributes, and the
// ---- types, scopes, origins and table numbers a route carries.

// Route messages: this header, then RTA_* attributes.
struct rtmsg {
    __u8 rtm_family;
    __u8 rtm_dst_len;
    __u8 rtm_src_len;
    __u8 rtm_tos;
    __u8 rtm_table; // RT_TABLE_*; RT_TABLE_COMPAT when the id is above 255
    __u8 rtm_protocol; // RTPROT_*
    __u8 rtm_scope; // RT_SCOPE_*
    __u8 rtm_type; // RTN_*
    __u32 rtm_flags; // RTM_F_* and RTNH_F_*
};
static_assert(sizeof(struct rtmsg) == 12);
static_assert(__builtin_offsetof(struct rtmsg, rtm_table) == 4);
static_assert(__builtin_offsetof(struct rtmsg, rtm_flags) == 8);

// Route types.
enum {
    RTN_UNSPEC = 0,
    RTN_UNICAST = 1,     // a gateway or a direct route
    RTN_LOCAL = 2,       // an address of this host
    RTN_BROADCAST = 3,   // accepted locally as broadcast, sent as broadcast
    RTN_ANYCAST = 4,     // accepted locally as broadcast, sent as unicast
    RTN_MULTICAST = 5,
    RTN_BLACKHOLE = 6,   // dropped silently
    RTN_UNREACHABLE = 7, // destination unreachable
    RTN_PROHIBIT = 8,    // administratively prohibited
    RTN_THROW = 9,       // not in this table: the next rule decides
    RTN_NAT = 10,
    RTN_XRESOLVE = 11,
    __RTN_MAX
};
#define RTN_MAX (__RTN_MAX - 1)

// Who made a route.
#define RTPROT_UNSPEC 0
#define RTPROT_REDIRECT 1 // an ICMP redirect (not used by IPv4 tables)
#define RTPROT_KERNEL 2   // the kernel, for an address
#define RTPROT_BOOT 3     // boot-time configuration and the route ioctls
#define RTPROT_STATIC 4   // the administrator
#define RTPROT_RA 9       // an IPv6 router advertisement
#define RTPROT_MROUTED 17 // a multicast routing daemon

// How far a route reaches; larger is nearer.
enum rt_scope_t {
    RT_SCOPE_UNIVERSE = 0,
    RT_SCOPE_SITE = 200,
    RT_SCOPE_LINK = 253,
    RT_SCOPE_HOST = 254,
    RT_SCOPE_NOWHERE = 255
};

// Route message flags.
#define RTM_F_NOTIFY 0x100   // tell the user about the change
#define RTM_F_CLONED 0x200   // cached (cloned) routes only
#define RTM_F_EQUALIZE 0x400
#define RTM_F_PREFIX 0x800

// Table numbers; any 32-bit number names a table (RTA_TABLE above 255).
enum rt_class_t {
    RT_TABLE_UNSPEC = 0,
    RT_TABLE_COMPAT = 252,
    RT_TABLE_DEFAULT = 253,
    RT_TABLE_MAIN = 254,
    RT_TABLE_LOCAL = 255,
    RT_TABLE_MAX = 0xFFFFFFFF
};

// Route attributes (RTA_METRICS 8 and RTA_CACHEINFO 12 are above).
#define RTA_UNSPEC 0
#define RTA_DST 1
#define RTA_SRC 2
#define RTA_IIF 3
#define RTA_OIF 4
#define RTA_GATEWAY 5
#define RTA_PRIORITY 6
#define RTA_PREFSRC 7
#define RTA_MULTIPATH 9
#define RTA_PROTOINFO 10
#define RTA_FLOW 11
#define RTA_SESSION 13
#define RTA_MP_ALGO 14
#define RTA_TABLE 15
#define RTA_MARK 16
#define RTA_MFC_STATS 17
#define RTA_MAX 17

// One nexthop of RTA_MULTIPATH, followed by its own attributes
// (RTA_GATEWAY, RTA_FLOW), the whole padded to 4 bytes.
struct rtnexthop {
    __u16 rtnh_len; // bytes including the attributes
    __u8 rtnh_flags; // RTNH_F_*
    __u8 rtnh_hops;  // weight - 1
    __s32 rtnh_ifindex;
};
static_assert(sizeof(struct rtnexthop) == 8);

#define RTNH_F_DEAD 1
#define RTNH_F_PERVASIVE 2
#define RTNH_F_ONLINK 4

#define RTNH_ALIGNTO 4
#define RTNH_ALIGN(len) (((len) + RTNH_ALIGNTO - 1) & ~(RTNH_ALIGNTO - 1))
#define RTNH_OK(rtnh, len) ((rtnh)->rtnh_len >= sizeof(struct rtnexthop) && ((int)(rtnh)->rtnh_len) <= (len))
#define RTNH_NEXT(rtnh) ((struct rtnexthop *)(((char *)(rtnh)) + RTNH_ALIGN((rtnh)->rtnh_len)))
#define RTNH_LENGTH(len) (RTNH_ALIGN(sizeof(struct rtnexthop)) + (len))
#define RTNH_DATA(rtnh) ((struct nlattr *)(((char *)(rtnh)) + RTNH_LENGTH(0)))

// ---- Prefix notifications (RTM_NEWPREFIX, family 10).
struct prefixmsg {
    __u8 prefix_family; // 10
    __u8 prefix_pad1;
    __u16 prefix_pad2;
    int prefix_ifindex;
    __u8 prefix_type;  // the option type the prefix came in
    __u8 prefix_len;
    __u8 prefix_flags; // PREFIX_FLAG_*
    __u8 prefix_pad3;
};
static_assert(sizeof(struct prefixmsg) == 12);
static_assert(__builtin_offsetof(struct prefixmsg, prefix_type) == 8);

#define PREFIX_FLAG_ONLINK 0x01
#define PREFIX_FLAG_AUTOCONF 0x02

enum {
    PREFIX_UNSPEC,
    PREFIX_ADDRESS = 1,   // 16 bytes
    PREFIX_CACHEINFO = 2, // struct prefix_cacheinfo
    __PREFIX_MAX,
};
#define PREFIX_MAX (__PREFIX_MAX - 1)

// Seconds, host order, as received.
struct prefix_cacheinfo {
    __u32 preferred_time;
    __u32 valid_time;
};
static_assert(sizeof(struct prefix_cacheinfo) == 8);
