// RTM_NEWPREFIX (group RTNLGRP_IPV6_PREFIX): an on-link or autonomous
// prefix learnt from a router advertisement, as received.  Shared with
// user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct prefixmsg {
    unsigned char prefix_family; // 10
    unsigned char prefix_pad1;
    unsigned short prefix_pad2;
    int prefix_ifindex;
    unsigned char prefix_type; // the option's type (3)
    unsigned char prefix_len;
    unsigned char prefix_flags; // PREFIX_FLAG_*
    unsigned char prefix_pad3;
};

// `prefix_flags`.
#define PREFIX_FLAG_ONLINK 0x01
#define PREFIX_FLAG_AUTOCONF 0x02

// Attributes after the header.
enum {
    PREFIX_UNSPEC,
    PREFIX_ADDRESS,   // the option's 16-byte prefix
    PREFIX_CACHEINFO, // struct prefix_cacheinfo
    __PREFIX_MAX
};
#define PREFIX_MAX (__PREFIX_MAX - 1)

// Seconds, host order, as the router gave them.
struct prefix_cacheinfo {
    unsigned int preferred_time;
    unsigned int valid_time;
};

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct prefixmsg) == 12, "prefixmsg");
static_assert(__builtin_offsetof(struct prefixmsg, prefix_ifindex) == 4, "prefixmsg");
static_assert(__builtin_offsetof(struct prefixmsg, prefix_type) == 8, "prefixmsg");
static_assert(sizeof(struct prefix_cacheinfo) == 8, "prefix_cacheinfo");
#endif
