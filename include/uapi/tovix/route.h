// The route ioctls' request (SIOCADDRT, SIOCDELRT): one route of the
// IPv4 main table in the socket-address form older tools use.
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/socket.h>

struct rtentry {
    unsigned long rt_pad1;
    struct sockaddr rt_dst;     // destination, AF_INET
    struct sockaddr rt_gateway; // gateway when RTF_GATEWAY
    struct sockaddr rt_genmask; // contiguous network mask
    unsigned short rt_flags;    // RTF_*
    short rt_pad2;
    unsigned long rt_pad3;
    void *rt_pad4;
    short rt_metric; // metric + 1; 0 keeps the default
    char *rt_dev;    // user pointer: device name, "dev:label" picks a source
    unsigned long rt_mtu;    // RTF_MTU
    unsigned long rt_window; // RTF_WINDOW
    unsigned short rt_irtt;  // RTF_IRTT
};
static_assert(sizeof(struct rtentry) == 84 || sizeof(void *) != 4);
static_assert(__builtin_offsetof(struct rtentry, rt_flags) == 52 || sizeof(void *) != 4);
static_assert(__builtin_offsetof(struct rtentry, rt_dev) == 68 || sizeof(void *) != 4);

#define RTF_UP 0x0001
#define RTF_GATEWAY 0x0002
#define RTF_HOST 0x0004
#define RTF_REINSTATE 0x0008
#define RTF_DYNAMIC 0x0010
#define RTF_MODIFIED 0x0020
#define RTF_MTU 0x0040
#define RTF_MSS RTF_MTU
#define RTF_WINDOW 0x0080
#define RTF_IRTT 0x0100
#define RTF_REJECT 0x0200
