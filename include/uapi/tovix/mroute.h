// The multicast routing daemon's interface: socket options at level IP on
// a raw IGMP socket, the virtual-interface and forwarding-entry records,
// the counter ioctls and the upcall message the kernel queues on the
// daemon's socket.  Integers are in host order, addresses in network order.
#pragma once

#include <tovix/types.h>
#include <tovix/byteorder.h>

#define MRT_BASE 200
#define MRT_INIT (MRT_BASE)            // make this socket the table's daemon
#define MRT_DONE (MRT_BASE + 1)        // give the table up
#define MRT_ADD_VIF (MRT_BASE + 2)
#define MRT_DEL_VIF (MRT_BASE + 3)
#define MRT_ADD_MFC (MRT_BASE + 4)
#define MRT_DEL_MFC (MRT_BASE + 5)
#define MRT_VERSION (MRT_BASE + 6)
#define MRT_ASSERT (MRT_BASE + 7)
#define MRT_PIM (MRT_BASE + 8)
#define MRT_TABLE (MRT_BASE + 9)
#define MRT_ADD_MFC_PROXY (MRT_BASE + 10)
#define MRT_DEL_MFC_PROXY (MRT_BASE + 11)
#define MRT_MAX (MRT_BASE + 11)

#define SIOCGETVIFCNT 0x89E0
#define SIOCGETSGCNT 0x89E1

#define MAXVIFS 32

using vifi_t = unsigned short;

// vifc_flags.
#define VIFF_TUNNEL 0x1
#define VIFF_SRCRT 0x2
#define VIFF_REGISTER 0x4
#define VIFF_USE_IFINDEX 0x8

struct vifctl {
    vifi_t vifc_vifi;
    unsigned char vifc_flags;
    unsigned char vifc_threshold;
    unsigned int vifc_rate_limit;
    union {
        __be32 vifc_lcl_addr;
        int vifc_lcl_ifindex;
    };
    __be32 vifc_rmt_addr;
};
static_assert(sizeof(struct vifctl) == 16);

struct mfcctl {
    __be32 mfcc_origin;
    __be32 mfcc_mcastgrp;
    vifi_t mfcc_parent;
    unsigned char mfcc_ttls[MAXVIFS];
    unsigned int mfcc_pkt_cnt;
    unsigned int mfcc_byte_cnt;
    unsigned int mfcc_wrong_if;
    int mfcc_expire;
};
static_assert(sizeof(struct mfcctl) == 60);
static_assert(offsetof(struct mfcctl, mfcc_ttls) == 10);
static_assert(offsetof(struct mfcctl, mfcc_pkt_cnt) == 44);

struct sioc_sg_req {
    __be32 src;
    __be32 grp;
    unsigned long pktcnt;
    unsigned long bytecnt;
    unsigned long wrong_if;
};
static_assert(sizeof(struct sioc_sg_req) == 20 || sizeof(long) == 8);

struct sioc_vif_req {
    vifi_t vifi;
    unsigned long icount;
    unsigned long ocount;
    unsigned long ibytes;
    unsigned long obytes;
};
static_assert(sizeof(struct sioc_vif_req) == 20 || sizeof(long) == 8);

// The upcall, laid over an IPv4 header: im_msgtype sits where the TTL
// is and im_mbz where the protocol is, so a daemon tells an upcall from
// a real IGMP packet by the zero protocol.
struct igmpmsg {
    __u32 unused1, unused2;
    unsigned char im_msgtype;
    unsigned char im_mbz;
    unsigned char im_vif;
    unsigned char unused3;
    __be32 im_src;
    __be32 im_dst;
};
static_assert(sizeof(struct igmpmsg) == 20);
static_assert(offsetof(struct igmpmsg, im_msgtype) == 8);
static_assert(offsetof(struct igmpmsg, im_mbz) == 9);

#define IGMPMSG_NOCACHE 1
#define IGMPMSG_WRONGVIF 2
#define IGMPMSG_WHOLEPKT 3

// Counters of a multicast route answer (RTA_MFC_STATS).
struct rta_mfc_stats {
    __u64 mfcs_packets;
    __u64 mfcs_bytes;
    __u64 mfcs_wrong_if;
};
static_assert(sizeof(struct rta_mfc_stats) == 24);

// Version reported by the MRT_VERSION option.
#define MRT_VERSION_VALUE 0x0305
