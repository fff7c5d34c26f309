// The fixed IPv6 header (40 bytes, network order); extension headers and
// the upper-layer header follow it.
#pragma once

#include <uapi/tovix/in6.h>

#ifdef __cplusplus
extern "C" {
#endif

struct ipv6hdr {
    unsigned char priority : 4, version : 4; // little-endian bit order
    unsigned char flow_lbl[3];
    unsigned short payload_len;
    unsigned char nexthdr;
    unsigned char hop_limit;
    struct in6_addr saddr;
    struct in6_addr daddr;
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct ipv6hdr) == 40, "ipv6hdr");
static_assert(__builtin_offsetof(struct ipv6hdr, nexthdr) == 6, "ipv6hdr");
static_assert(__builtin_offsetof(struct ipv6hdr, saddr) == 8, "ipv6hdr");
static_assert(__builtin_offsetof(struct ipv6hdr, daddr) == 24, "ipv6hdr");
#endif
