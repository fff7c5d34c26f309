// Interface address messages (RTM_NEWADDR, RTM_DELADDR, RTM_GETADDR):
// the header `ifaddrmsg` lives with the other rtnetlink headers; these are
// its attributes, its flag bits and the lifetime record.
#pragma once

#include <uapi/tovix/if_addr_flags.h>
#include <uapi/tovix/rtnetlink.h>

enum {
    IFA_UNSPEC = 0,
    IFA_ADDRESS = 1,   // the peer on point-to-point links, else the local address
    IFA_LOCAL = 2,     // the local address
    IFA_LABEL = 3,     // "eth0" or an alias "eth0:1", NUL-terminated
    IFA_BROADCAST = 4,
    IFA_ANYCAST = 5,
    IFA_CACHEINFO = 6, // struct ifa_cacheinfo
    IFA_MULTICAST = 7,
    IFA_FLAGS = 8,     // u32: every flag bit (the header carries the low 8)
    __IFA_MAX,
};
constexpr int IFA_MAX = __IFA_MAX - 1;

// Remaining lifetimes in seconds (0xFFFFFFFF: infinite) and the creation
// and last-update times in hundredths of a second since boot.
struct ifa_cacheinfo {
    __u32 ifa_prefered;
    __u32 ifa_valid;
    __u32 cstamp;
    __u32 tstamp;
};
static_assert(sizeof(struct ifa_cacheinfo) == 16);
static_assert(__builtin_offsetof(struct ifa_cacheinfo, cstamp) == 8);
