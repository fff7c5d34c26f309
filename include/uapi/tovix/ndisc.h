// Neighbour-discovery formats that user space sees: the option header,
// the prefix-information option, and the RTM_NEWNDUSEROPT message that
// carries an advertisement's DNS options to listeners of
// RTNLGRP_ND_USEROPT (the message, then the option itself, then the
// NDUSEROPT_SRCADDR attribute with the router's address).
#pragma once

#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct nd_opt_hdr {
    __u8 nd_opt_type;
    __u8 nd_opt_len; // whole option in units of 8 bytes; 0 is invalid
} __attribute__((packed));

struct prefix_info {
    __u8 type;
    __u8 length;
    __u8 prefix_len;
    __u8 flags; // PREFIX_INFO_ONLINK, PREFIX_INFO_AUTOCONF; low 6 bits reserved
    __be32 valid;    // seconds, 0xffffffff infinite
    __be32 prefered; // seconds, 0xffffffff infinite
    __be32 reserved2;
    struct in6_addr prefix;
};

#define PREFIX_INFO_ONLINK 0x80
#define PREFIX_INFO_AUTOCONF 0x40

struct nduseroptmsg {
    unsigned char nduseropt_family; // 10
    unsigned char nduseropt_pad1;
    unsigned short nduseropt_opts_len; // bytes of the option that follows
    int nduseropt_ifindex;
    __u8 nduseropt_icmp_type; // 134
    __u8 nduseropt_icmp_code; // 0
    unsigned short nduseropt_pad2;
    unsigned int nduseropt_pad3;
};

enum {
    NDUSEROPT_UNSPEC = 0,
    NDUSEROPT_SRCADDR = 1,
    __NDUSEROPT_MAX
};
#define NDUSEROPT_MAX (__NDUSEROPT_MAX - 1)

#ifdef __cplusplus
static_assert(sizeof(struct nd_opt_hdr) == 2, "nd_opt_hdr");
static_assert(sizeof(struct prefix_info) == 32, "prefix_info");
static_assert(sizeof(struct nduseroptmsg) == 16, "nduseroptmsg");
#endif
