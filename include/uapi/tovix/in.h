// IPv4 addresses and the SOL_IP level of the user ABI (i386): protocol
// numbers, socket addresses, packet information, multicast requests,
// the IP_* socket options and the path-MTU discovery modes.  Shared with
// user space; every number is fixed by the ABI.
#pragma once

#include <uapi/tovix/socket.h>

#ifdef __cplusplus
extern "C" {
#endif

// Protocol numbers of the IPv4 header and of socket(AF_INET, type, protocol).
enum {
    IPPROTO_IP = 0,
    IPPROTO_ICMP = 1,
    IPPROTO_IGMP = 2,
    IPPROTO_IPIP = 4,
    IPPROTO_TCP = 6,
    IPPROTO_EGP = 8,
    IPPROTO_PUP = 12,
    IPPROTO_UDP = 17,
    IPPROTO_IDP = 22,
    IPPROTO_TP = 29,
    IPPROTO_DCCP = 33,
    IPPROTO_IPV6 = 41,
    IPPROTO_RSVP = 46,
    IPPROTO_GRE = 47,
    IPPROTO_ESP = 50,
    IPPROTO_AH = 51,
    IPPROTO_ICMPV6 = 58,
    IPPROTO_MTP = 92,
    IPPROTO_BEETPH = 94,
    IPPROTO_ENCAP = 98,
    IPPROTO_PIM = 103,
    IPPROTO_COMP = 108,
    IPPROTO_SCTP = 132,
    IPPROTO_UDPLITE = 136,
    IPPROTO_RAW = 255,
    IPPROTO_MAX
};

typedef unsigned int in_addr_t;

// An IPv4 address in network byte order.
struct in_addr {
    unsigned int s_addr;
};

// SOL_IP option numbers.
#define IP_TOS 1
#define IP_TTL 2
#define IP_HDRINCL 3
#define IP_OPTIONS 4
#define IP_ROUTER_ALERT 5
#define IP_RECVOPTS 6
#define IP_RETOPTS 7
#define IP_PKTINFO 8
#define IP_PKTOPTIONS 9
#define IP_MTU_DISCOVER 10
#define IP_RECVERR 11
#define IP_RECVTTL 12
#define IP_RECVTOS 13
#define IP_MTU 14
#define IP_FREEBIND 15
#define IP_IPSEC_POLICY 16
#define IP_XFRM_POLICY 17
#define IP_PASSSEC 18
#define IP_TRANSPARENT 19
#define IP_ORIGDSTADDR 20
#define IP_RECVORIGDSTADDR IP_ORIGDSTADDR
#define IP_MINTTL 21
#define IP_NODEFRAG 22
#define IP_RECVRETOPTS IP_RETOPTS

// IP_MTU_DISCOVER values.
#define IP_PMTUDISC_DONT 0      // never send DF frames
#define IP_PMTUDISC_WANT 1      // use per-route hints
#define IP_PMTUDISC_DO 2        // always DF
#define IP_PMTUDISC_PROBE 3     // DF, ignore the path MTU
#define IP_PMTUDISC_INTERFACE 4 // the device MTU, never the path's
#define IP_PMTUDISC_OMIT 5      // the device MTU, fragment locally, no DF

#define IP_MULTICAST_IF 32
#define IP_MULTICAST_TTL 33
#define IP_MULTICAST_LOOP 34
#define IP_ADD_MEMBERSHIP 35
#define IP_DROP_MEMBERSHIP 36
#define IP_UNBLOCK_SOURCE 37
#define IP_BLOCK_SOURCE 38
#define IP_ADD_SOURCE_MEMBERSHIP 39
#define IP_DROP_SOURCE_MEMBERSHIP 40
#define IP_MSFILTER 41
#define MCAST_JOIN_GROUP 42
#define MCAST_BLOCK_SOURCE 43
#define MCAST_UNBLOCK_SOURCE 44
#define MCAST_LEAVE_GROUP 45
#define MCAST_JOIN_SOURCE_GROUP 46
#define MCAST_LEAVE_SOURCE_GROUP 47
#define MCAST_MSFILTER 48
#define IP_MULTICAST_ALL 49
#define IP_UNICAST_IF 50

// Source filter modes.
#define MCAST_EXCLUDE 0
#define MCAST_INCLUDE 1

#define IP_DEFAULT_MULTICAST_TTL 1
#define IP_DEFAULT_MULTICAST_LOOP 1

// IP_ADD_MEMBERSHIP and IP_DROP_MEMBERSHIP, short form.
struct ip_mreq {
    struct in_addr imr_multiaddr;
    struct in_addr imr_interface;
};

// The long form, with an interface index.
struct ip_mreqn {
    struct in_addr imr_multiaddr;
    struct in_addr imr_address;
    int imr_ifindex;
};

struct ip_mreq_source {
    unsigned int imr_multiaddr;
    unsigned int imr_interface;
    unsigned int imr_sourceaddr;
};

struct ip_msfilter {
    unsigned int imsf_multiaddr;
    unsigned int imsf_interface;
    unsigned int imsf_fmode;
    unsigned int imsf_numsrc;
    unsigned int imsf_slist[1];
};
// Bytes of an ip_msfilter with numsrc sources.
#define IP_MSFILTER_SIZE(numsrc) (sizeof(struct ip_msfilter) - sizeof(unsigned int) + (numsrc) * sizeof(unsigned int))

struct group_req {
    unsigned int gr_interface;
    struct sockaddr_storage gr_group;
};

struct group_source_req {
    unsigned int gsr_interface;
    struct sockaddr_storage gsr_group;
    struct sockaddr_storage gsr_source;
};

struct group_filter {
    unsigned int gf_interface;
    struct sockaddr_storage gf_group;
    unsigned int gf_fmode;
    unsigned int gf_numsrc;
    struct sockaddr_storage gf_slist[1];
};
#define GROUP_FILTER_SIZE(numsrc) \
    (sizeof(struct group_filter) - sizeof(struct sockaddr_storage) + (numsrc) * sizeof(struct sockaddr_storage))

// IP_PKTINFO, as control message and option.
struct in_pktinfo {
    int ipi_ifindex;
    struct in_addr ipi_spec_dst;
    struct in_addr ipi_addr;
};

#define __SOCK_SIZE__ 16
struct sockaddr_in {
    sa_family_t sin_family;
    unsigned short sin_port; // network order
    struct in_addr sin_addr;
    unsigned char __pad[__SOCK_SIZE__ - sizeof(short) - sizeof(unsigned short) - sizeof(struct in_addr)];
};
#define sin_zero __pad

// Address classes, in host order.
#define IN_CLASSA(a) ((((unsigned int)(a)) & 0x80000000u) == 0)
#define IN_CLASSA_NET 0xff000000u
#define IN_CLASSA_NSHIFT 24
#define IN_CLASSA_HOST (0xffffffffu & ~IN_CLASSA_NET)
#define IN_CLASSA_MAX 128
#define IN_CLASSB(a) ((((unsigned int)(a)) & 0xc0000000u) == 0x80000000u)
#define IN_CLASSB_NET 0xffff0000u
#define IN_CLASSB_NSHIFT 16
#define IN_CLASSB_HOST (0xffffffffu & ~IN_CLASSB_NET)
#define IN_CLASSB_MAX 65536
#define IN_CLASSC(a) ((((unsigned int)(a)) & 0xe0000000u) == 0xc0000000u)
#define IN_CLASSC_NET 0xffffff00u
#define IN_CLASSC_NSHIFT 8
#define IN_CLASSC_HOST (0xffffffffu & ~IN_CLASSC_NET)
#define IN_CLASSD(a) ((((unsigned int)(a)) & 0xf0000000u) == 0xe0000000u)
#define IN_MULTICAST(a) IN_CLASSD(a)
#define IN_MULTICAST_NET 0xF0000000u
#define IN_EXPERIMENTAL(a) ((((unsigned int)(a)) & 0xf0000000u) == 0xf0000000u)
#define IN_BADCLASS(a) IN_EXPERIMENTAL((a))

// Well-known addresses, in host order.
#define INADDR_ANY ((unsigned int)0x00000000)
#define INADDR_BROADCAST ((unsigned int)0xffffffff)
#define INADDR_NONE ((unsigned int)0xffffffff)
#define IN_LOOPBACKNET 127
#define INADDR_LOOPBACK 0x7f000001
#define IN_LOOPBACK(a) ((((unsigned int)(a)) & 0xff000000u) == 0x7f000000u)
#define INADDR_UNSPEC_GROUP 0xe0000000u
#define INADDR_ALLHOSTS_GROUP 0xe0000001u
#define INADDR_ALLRTRS_GROUP 0xe0000002u
#define INADDR_MAX_LOCAL_GROUP 0xe00000ffu

#ifdef __cplusplus
} // extern "C"
#endif

#if defined(__cplusplus) && !defined(TOVIX_HOST) && defined(__i386__)
static_assert(sizeof(struct sockaddr_in) == 16, "sockaddr_in");
static_assert(sizeof(struct in_pktinfo) == 12, "in_pktinfo");
static_assert(sizeof(struct ip_mreq) == 8, "ip_mreq");
static_assert(sizeof(struct ip_mreqn) == 12, "ip_mreqn");
static_assert(sizeof(struct ip_mreq_source) == 12, "ip_mreq_source");
static_assert(IP_MSFILTER_SIZE(0) == 16 && IP_MSFILTER_SIZE(3) == 28, "ip_msfilter");
static_assert(sizeof(struct group_req) == 132, "group_req");
static_assert(sizeof(struct group_source_req) == 260, "group_source_req");
static_assert(GROUP_FILTER_SIZE(0) == 140 && GROUP_FILTER_SIZE(2) == 396, "group_filter");
static_assert(__builtin_offsetof(struct group_filter, gf_fmode) == 132, "group_filter");
#endif
