// IPv6 routes in the user ABI: the route flags seen in messages, ioctl
// requests and /proc/net/ipv6_route, and the route ioctls' request.
// Shared with user space.
#pragma once

#include <uapi/tovix/in6.h>
#include <uapi/tovix/route.h> // RTF_UP, RTF_GATEWAY, RTF_HOST, RTF_DYNAMIC, RTF_MODIFIED, RTF_REJECT ...

#ifdef __cplusplus
extern "C" {
#endif

#define RTF_DEFAULT 0x00010000   // default router learned from advertisements
#define RTF_ADDRCONF 0x00040000  // made by address configuration or neighbour discovery
#define RTF_PREFIX_RT 0x00080000 // on-link prefix
#define RTF_ANYCAST 0x00100000
#define RTF_NONEXTHOP 0x00200000 // reached directly, no router to resolve
#define RTF_EXPIRES 0x00400000
#define RTF_ROUTEINFO 0x00800000 // route-information option
#define RTF_CACHE 0x01000000     // per-destination clone
#define RTF_PREF_MASK 0x18000000 // router preference, two bits from bit 27
#define RTF_PREF(pref) ((pref) << 27)
#define RTF_LOCAL 0x80000000

// SIOCADDRT / SIOCDELRT on an IPv6 socket.
struct in6_rtmsg {
    struct in6_addr rtmsg_dst;
    struct in6_addr rtmsg_src;
    struct in6_addr rtmsg_gateway;
    unsigned int rtmsg_type; // ignored
    unsigned short rtmsg_dst_len;
    unsigned short rtmsg_src_len;
    unsigned int rtmsg_metric;
    unsigned long rtmsg_info; // expiry, clock ticks
    unsigned int rtmsg_flags;
    int rtmsg_ifindex;
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct in6_rtmsg) == 72 || sizeof(long) != 4, "in6_rtmsg");
static_assert(__builtin_offsetof(struct in6_rtmsg, rtmsg_flags) == 64 || sizeof(long) != 4, "in6_rtmsg");
#endif
