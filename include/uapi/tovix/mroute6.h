// The IPv6 multicast routing daemon's interface: socket options at level
// IPv6 on a raw ICMPv6 socket, the multicast-interface (MIF) and
// forwarding-entry records, the counter ioctls and the message the kernel
// queues on the daemon's socket.  Integers are in host order, addresses in
// network order.  Shared with user space.
#pragma once

#include <uapi/tovix/in6.h>

#define MRT6_BASE 200
#define MRT6_INIT (MRT6_BASE)             // make this socket the table's daemon
#define MRT6_DONE (MRT6_BASE + 1)         // give the table up
#define MRT6_ADD_MIF (MRT6_BASE + 2)
#define MRT6_DEL_MIF (MRT6_BASE + 3)
#define MRT6_ADD_MFC (MRT6_BASE + 4)      // any incoming MIF matches an existing entry
#define MRT6_DEL_MFC (MRT6_BASE + 5)
#define MRT6_VERSION (MRT6_BASE + 6)      // read only
#define MRT6_ASSERT (MRT6_BASE + 7)
#define MRT6_PIM (MRT6_BASE + 8)          // also sets assert mode
#define MRT6_TABLE (MRT6_BASE + 9)
#define MRT6_ADD_MFC_PROXY (MRT6_BASE + 10) // only the record's incoming MIF matches
#define MRT6_DEL_MFC_PROXY (MRT6_BASE + 11)
#define MRT6_MAX (MRT6_BASE + 11)

#define SIOCGETMIFCNT_IN6 0x89E0
#define SIOCGETSGCNT_IN6 0x89E1

#define MAXMIFS 32

typedef unsigned short mifi_t;

// mif6c_flags.
#define MIFF_REGISTER 0x1

// A set of MIFs: 256 bits of which the first 32 are MIFs.
#define IF_SETSIZE 256
#define NIFBITS 32
struct if_set {
    unsigned int ifs_bits[IF_SETSIZE / NIFBITS];
};
static inline void IF_SET(unsigned int n, struct if_set *p) { p->ifs_bits[n / NIFBITS] |= 1u << (n % NIFBITS); }
static inline void IF_CLR(unsigned int n, struct if_set *p) { p->ifs_bits[n / NIFBITS] &= ~(1u << (n % NIFBITS)); }
static inline int IF_ISSET(unsigned int n, const struct if_set *p)
{
    return (p->ifs_bits[n / NIFBITS] >> (n % NIFBITS)) & 1u;
}
static inline void IF_ZERO(struct if_set *p)
{
    for (unsigned int i = 0; i < IF_SETSIZE / NIFBITS; i++)
        p->ifs_bits[i] = 0;
}

struct mif6ctl {
    mifi_t mif6c_mifi;            // the slot
    unsigned char mif6c_flags;    // MIFF_REGISTER or 0
    unsigned char vifc_threshold; // hop-limit threshold
    unsigned short mif6c_pifi;    // the device's index (0 for the register MIF)
    unsigned int vifc_rate_limit; // kept, not applied
};
static_assert(sizeof(struct mif6ctl) == 12, "mif6ctl");
static_assert(__builtin_offsetof(struct mif6ctl, mif6c_pifi) == 4, "mif6ctl");
static_assert(__builtin_offsetof(struct mif6ctl, vifc_rate_limit) == 8, "mif6ctl");

struct mf6cctl {
    struct sockaddr_in6 mf6cc_origin;   // unspecified: any source
    struct sockaddr_in6 mf6cc_mcastgrp; // unspecified: any group
    mifi_t mf6cc_parent;                // incoming MIF
    struct if_set mf6cc_ifset;          // outgoing MIFs
};
static_assert(sizeof(struct mf6cctl) == 92, "mf6cctl");
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_mcastgrp) == 28, "mf6cctl");
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_parent) == 56, "mf6cctl");
static_assert(__builtin_offsetof(struct mf6cctl, mf6cc_ifset) == 60, "mf6cctl");

struct sioc_sg_req6 {
    struct sockaddr_in6 src;
    struct sockaddr_in6 grp;
    unsigned long pktcnt;
    unsigned long bytecnt;
    unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req6) == 68 || sizeof(long) == 8, "sioc_sg_req6");
static_assert(__builtin_offsetof(struct sioc_sg_req6, pktcnt) == 56, "sioc_sg_req6");

struct sioc_mif_req6 {
    mifi_t mifi;
    unsigned long icount; // input packets
    unsigned long ocount; // output packets
    unsigned long ibytes;
    unsigned long obytes;
};
static_assert(sizeof(struct sioc_mif_req6) == 20 || sizeof(long) == 8, "sioc_mif_req6");

// A message to the daemon.  Its first byte lies where an ICMPv6 message
// has its type, and is 0, which no ICMPv6 message has: the daemon tells
// the two apart by it.
struct mrt6msg {
    unsigned char im6_mbz;     // 0
    unsigned char im6_msgtype; // MRT6MSG_*
    unsigned short im6_mif;    // the MIF the packet arrived on
    unsigned int im6_pad;      // 0
    struct in6_addr im6_src;
    struct in6_addr im6_dst;
};
static_assert(sizeof(struct mrt6msg) == 40, "mrt6msg");
static_assert(__builtin_offsetof(struct mrt6msg, im6_src) == 8, "mrt6msg");
static_assert(__builtin_offsetof(struct mrt6msg, im6_dst) == 24, "mrt6msg");

#define MRT6MSG_NOCACHE 1  // no entry for the packet's flow
#define MRT6MSG_WRONGMIF 2 // the packet came in on another MIF than the entry's
#define MRT6MSG_WHOLEPKT 3 // a packet for the register MIF, whole

// Version reported by MRT6_VERSION.
#define MRT6_VERSION_VALUE 0x0305
