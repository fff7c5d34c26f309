// IPv6 addresses and socket addresses of the user ABI: 16 bytes in network
// order, seen as bytes, 16-bit or 32-bit words; the IPv6 socket address;
// the flow-label request record; the header numbers of IPv6's own
// extension headers.  Shared with user space.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct in6_addr {
    union {
        unsigned char u6_addr8[16];
        unsigned short u6_addr16[8];
        unsigned int u6_addr32[4];
    } in6_u;
};
#define s6_addr in6_u.u6_addr8
#define s6_addr16 in6_u.u6_addr16
#define s6_addr32 in6_u.u6_addr32

struct sockaddr_in6 {
    unsigned short sin6_family; // AF_INET6
    unsigned short sin6_port;   // network order
    unsigned int sin6_flowinfo; // traffic class and flow label, network order
    struct in6_addr sin6_addr;
    unsigned int sin6_scope_id; // interface of a scoped address
};
// The size of the record before the scope id existed; binds accept it.
#define SIN6_LEN_RFC2133 24

// The flow-label manager's request (option IPV6_FLOWLABEL_MGR).
struct in6_flowlabel_req {
    struct in6_addr flr_dst;
    unsigned int flr_label; // network order, only the 20 label bits
    unsigned char flr_action;
    unsigned char flr_share;
    unsigned short flr_flags;
    unsigned short flr_expires; // seconds
    unsigned short flr_linger;  // seconds
    unsigned int __flr_pad;
};

// `flr_action`
#define IPV6_FL_A_GET 0
#define IPV6_FL_A_PUT 1
#define IPV6_FL_A_RENEW 2
// `flr_flags`
#define IPV6_FL_F_CREATE 1
#define IPV6_FL_F_EXCL 2
#define IPV6_FL_F_REFLECT 4
#define IPV6_FL_F_REMOTE 8
// `flr_share`
#define IPV6_FL_S_NONE 0
#define IPV6_FL_S_EXCL 1
#define IPV6_FL_S_PROCESS 2
#define IPV6_FL_S_USER 3
#define IPV6_FL_S_ANY 255

// The flow information word (sin6_flowinfo, the header's first word
// without the version), network order masks.
#define IPV6_FLOWINFO_FLOWLABEL 0x000fffff
#define IPV6_FLOWINFO_PRIORITY 0x0ff00000

// Socket options of level 41 (IPPROTO_IPV6).  The control messages of
// sendmsg and recvmsg at the same level use the same numbers as their
// types.  The group and source-filter requests 42-48 are MCAST_* of
// <uapi/tovix/in.h>.
#define IPV6_ADDRFORM 1
#define IPV6_2292PKTINFO 2
#define IPV6_2292HOPOPTS 3
#define IPV6_2292DSTOPTS 4
#define IPV6_2292RTHDR 5
#define IPV6_2292PKTOPTIONS 6
#define IPV6_CHECKSUM 7
#define IPV6_2292HOPLIMIT 8
#define IPV6_NEXTHOP 9
#define IPV6_AUTHHDR 10
#define IPV6_FLOWINFO 11
#define IPV6_UNICAST_HOPS 16
#define IPV6_MULTICAST_IF 17
#define IPV6_MULTICAST_HOPS 18
#define IPV6_MULTICAST_LOOP 19
#define IPV6_ADD_MEMBERSHIP 20
#define IPV6_DROP_MEMBERSHIP 21
#define IPV6_ROUTER_ALERT 22
#define IPV6_MTU_DISCOVER 23
#define IPV6_MTU 24
#define IPV6_RECVERR 25
#define IPV6_V6ONLY 26
#define IPV6_JOIN_ANYCAST 27
#define IPV6_LEAVE_ANYCAST 28
#define IPV6_FLOWLABEL_MGR 32
#define IPV6_FLOWINFO_SEND 33
#define IPV6_IPSEC_POLICY 34
#define IPV6_XFRM_POLICY 35
#define IPV6_RECVPKTINFO 49
#define IPV6_PKTINFO 50
#define IPV6_RECVHOPLIMIT 51
#define IPV6_HOPLIMIT 52
#define IPV6_RECVHOPOPTS 53
#define IPV6_HOPOPTS 54
#define IPV6_RTHDRDSTOPTS 55
#define IPV6_RECVRTHDR 56
#define IPV6_RTHDR 57
#define IPV6_RECVDSTOPTS 58
#define IPV6_DSTOPTS 59
#define IPV6_RECVPATHMTU 60
#define IPV6_PATHMTU 61
#define IPV6_DONTFRAG 62
#define IPV6_RECVTCLASS 66
#define IPV6_TCLASS 67
#define IPV6_ADDR_PREFERENCES 72
#define IPV6_MINHOPCOUNT 73
#define IPV6_ORIGDSTADDR 74
#define IPV6_RECVORIGDSTADDR IPV6_ORIGDSTADDR
#define IPV6_TRANSPARENT 75
#define IPV6_UNICAST_IF 76

// Values of IPV6_ADDR_PREFERENCES.
#define IPV6_PREFER_SRC_TMP 0x0001
#define IPV6_PREFER_SRC_PUBLIC 0x0002
#define IPV6_PREFER_SRC_PUBTMP_DEFAULT 0x0100
#define IPV6_PREFER_SRC_COA 0x0004
#define IPV6_PREFER_SRC_HOME 0x0400
#define IPV6_PREFER_SRC_CGA 0x0008
#define IPV6_PREFER_SRC_NONCGA 0x0800

// IPV6_ADD_MEMBERSHIP, IPV6_DROP_MEMBERSHIP, IPV6_JOIN_ANYCAST, IPV6_LEAVE_ANYCAST.
struct ipv6_mreq {
    struct in6_addr ipv6mr_multiaddr;
    int ipv6mr_ifindex;
};

// IPV6_PKTINFO (option and control message) and IPV6_2292PKTINFO.
struct in6_pktinfo {
    struct in6_addr ipi6_addr;
    int ipi6_ifindex;
};

// IPV6_PATHMTU (option and control message).
struct ip6_mtuinfo {
    struct sockaddr_in6 ip6m_addr;
    unsigned int ip6m_mtu;
};

// Header numbers of IPv6's own headers (the transport ones are in <uapi/tovix/in.h>).
#define IPPROTO_HOPOPTS 0   // hop-by-hop options
#define IPPROTO_ROUTING 43  // routing header
#define IPPROTO_FRAGMENT 44 // fragment header
#define IPPROTO_NONE 59     // no next header
#define IPPROTO_DSTOPTS 60  // destination options
#define IPPROTO_MH 135      // mobility header

// Address initialisers (network order byte by byte).
#define IN6ADDR_ANY_INIT                                                                                               \
    {                                                                                                                  \
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } }                                                         \
    }
#define IN6ADDR_LOOPBACK_INIT                                                                                          \
    {                                                                                                                  \
        { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }                                                         \
    }
#define IN6ADDR_LINKLOCAL_ALLNODES_INIT                                                                                \
    {                                                                                                                  \
        { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }                                                      \
    }
#define IN6ADDR_LINKLOCAL_ALLROUTERS_INIT                                                                              \
    {                                                                                                                  \
        { { 0xff, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } }                                                      \
    }
#define IN6ADDR_INTERFACELOCAL_ALLNODES_INIT                                                                           \
    {                                                                                                                  \
        { { 0xff, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } }                                                      \
    }
#define IN6ADDR_SITELOCAL_ALLROUTERS_INIT                                                                              \
    {                                                                                                                  \
        { { 0xff, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2 } }                                                      \
    }

#ifdef __cplusplus
} // extern "C"
static_assert(sizeof(struct in6_addr) == 16, "in6_addr");
static_assert(sizeof(struct sockaddr_in6) == 28, "sockaddr_in6");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_addr) == 8, "sockaddr_in6");
static_assert(__builtin_offsetof(struct sockaddr_in6, sin6_scope_id) == 24, "sockaddr_in6");
static_assert(sizeof(struct in6_flowlabel_req) == 32, "in6_flowlabel_req");
static_assert(sizeof(struct ipv6_mreq) == 20, "ipv6_mreq");
static_assert(sizeof(struct in6_pktinfo) == 20, "in6_pktinfo");
static_assert(sizeof(struct ip6_mtuinfo) == 32, "ip6_mtuinfo");
static_assert(__builtin_offsetof(struct ip6_mtuinfo, ip6m_mtu) == 28, "ip6_mtuinfo");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_action) == 20, "in6_flowlabel_req");
static_assert(__builtin_offsetof(struct in6_flowlabel_req, flr_linger) == 26, "in6_flowlabel_req");
#endif
