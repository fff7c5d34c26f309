// The IPv6 wire headers (network order): the fixed 40-byte header, the
// generic extension header, the routing, fragment and home-address
// records, the next-header numbers and the option types the stack reads.
// Shared with user space.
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

// SIOCSIFADDR / SIOCDIFADDR on an IPv6 socket: an address, its prefix
// length and the device by index.
struct in6_ifreq {
    struct in6_addr ifr6_addr;
    unsigned int ifr6_prefixlen;
    int ifr6_ifindex;
};

// Every extension header starts this way; `hdrlen` counts 8-byte units
// after the first 8 bytes.
struct ipv6_opt_hdr {
    unsigned char nexthdr;
    unsigned char hdrlen;
    // TLV options follow
};

struct ipv6_rt_hdr {
    unsigned char nexthdr;
    unsigned char hdrlen;
    unsigned char type;
    unsigned char segments_left;
    // type-specific data follows
};

// Type 0 (deprecated source routing): reserved word, then the addresses.
struct rt0_hdr {
    struct ipv6_rt_hdr rt_hdr;
    unsigned int reserved;
    struct in6_addr addr[0];
};

// Type 2 (mobile IPv6): one home address.
struct rt2_hdr {
    struct ipv6_rt_hdr rt_hdr;
    unsigned int reserved;
    struct in6_addr addr;
};

// The home-address destination option.
struct ipv6_destopt_hao {
    unsigned char type;
    unsigned char length;
    struct in6_addr addr;
} __attribute__((packed));

struct frag_hdr {
    unsigned char nexthdr;
    unsigned char reserved;
    unsigned short frag_off;      // network order: offset in 8-byte units << 3, IP6_MF
    unsigned int identification; // network order
};

// Next-header values the stack acts on.
#define NEXTHDR_HOP 0        // hop-by-hop options
#define NEXTHDR_TCP 6
#define NEXTHDR_UDP 17
#define NEXTHDR_IPV6 41      // IPv6 in IPv6
#define NEXTHDR_ROUTING 43
#define NEXTHDR_FRAGMENT 44
#define NEXTHDR_GRE 47
#define NEXTHDR_ESP 50
#define NEXTHDR_AUTH 51
#define NEXTHDR_ICMP 58
#define NEXTHDR_NONE 59
#define NEXTHDR_DEST 60      // destination options
#define NEXTHDR_SCTP 132
#define NEXTHDR_MOBILITY 135
#define NEXTHDR_MAX 255

// `frag_off` in host order (after ntohs).
#define IP6_MF 0x0001
#define IP6_OFFSET 0xFFF8

// Routing header types.
#define IPV6_SRCRT_STRICT 0x01
#define IPV6_SRCRT_TYPE_0 0
#define IPV6_SRCRT_TYPE_2 2

// TLV option types of hop-by-hop and destination options.
#define IPV6_TLV_PAD1 0
#define IPV6_TLV_PADN 1
#define IPV6_TLV_ROUTERALERT 5
#define IPV6_TLV_JUMBO 194
#define IPV6_TLV_HAO 201

// Sizes.
#define IPV6_MIN_MTU 1280
#define IPV6_MAXPLEN 65535

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct ipv6hdr) == 40, "ipv6hdr");
static_assert(sizeof(struct in6_ifreq) == 24, "in6_ifreq");
static_assert(__builtin_offsetof(struct in6_ifreq, ifr6_prefixlen) == 16, "in6_ifreq");
static_assert(__builtin_offsetof(struct in6_ifreq, ifr6_ifindex) == 20, "in6_ifreq");
static_assert(__builtin_offsetof(struct ipv6hdr, nexthdr) == 6, "ipv6hdr");
static_assert(__builtin_offsetof(struct ipv6hdr, saddr) == 8, "ipv6hdr");
static_assert(__builtin_offsetof(struct ipv6hdr, daddr) == 24, "ipv6hdr");
static_assert(sizeof(struct ipv6_opt_hdr) == 2, "ipv6_opt_hdr");
static_assert(sizeof(struct ipv6_rt_hdr) == 4, "ipv6_rt_hdr");
static_assert(sizeof(struct rt2_hdr) == 24, "rt2_hdr");
static_assert(sizeof(struct ipv6_destopt_hao) == 18, "ipv6_destopt_hao");
static_assert(sizeof(struct frag_hdr) == 8, "frag_hdr");
#endif
