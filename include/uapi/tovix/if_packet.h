// Packet sockets (family 17) as user space sees them: the link-level
// addresses, the SOL_PACKET options and their records, the auxiliary data
// of a received frame, the statistics, the membership request, fanout
// modes and the shared-memory formats of the receive and transmit rings.
// Every record here is little-endian host order unless it says otherwise;
// the ring formats are shared memory, so each offset is fixed.
#pragma once

#include <cstdint>

// A link-level address.  12 + sll_halen bytes of it are meaningful.
struct sockaddr_ll {
    unsigned short sll_family;   // AF_PACKET
    uint16_t sll_protocol;       // EtherType, network order
    int sll_ifindex;             // 0: every device (bind), none given
    unsigned short sll_hatype;   // the device type (ARPHRD_*)
    unsigned char sll_pkttype;   // PACKET_HOST ... (received frames)
    unsigned char sll_halen;     // bytes of sll_addr in use
    unsigned char sll_addr[8];
};
static_assert(sizeof(struct sockaddr_ll) == 20);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_ifindex) == 4);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_hatype) == 8);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_pkttype) == 10);
static_assert(__builtin_offsetof(struct sockaddr_ll, sll_addr) == 12);

// The address of the obsolete SOCK_PACKET type: a device name.
struct sockaddr_pkt {
    unsigned short spkt_family;
    unsigned char spkt_device[14];
    uint16_t spkt_protocol; // network order
};
static_assert(sizeof(struct sockaddr_pkt) == 18);
static_assert(__builtin_offsetof(struct sockaddr_pkt, spkt_protocol) == 16);

// Kinds of received frame (sll_pkttype).
#define PACKET_HOST 0      // addressed to this host
#define PACKET_BROADCAST 1 // link-layer broadcast
#define PACKET_MULTICAST 2 // link-layer multicast
#define PACKET_OTHERHOST 3 // for another host, seen in promiscuous mode
#define PACKET_OUTGOING 4  // sent by this host, seen by a tap
#define PACKET_LOOPBACK 5  // internal: never delivered to packet sockets

// Options of level SOL_PACKET (263).
#define PACKET_ADD_MEMBERSHIP 1
#define PACKET_DROP_MEMBERSHIP 2
#define PACKET_RX_RING 5
#define PACKET_STATISTICS 6
#define PACKET_COPY_THRESH 7
#define PACKET_AUXDATA 8
#define PACKET_ORIGDEV 9
#define PACKET_VERSION 10
#define PACKET_HDRLEN 11
#define PACKET_RESERVE 12
#define PACKET_TX_RING 13
#define PACKET_LOSS 14
#define PACKET_VNET_HDR 15
#define PACKET_TX_TIMESTAMP 16
#define PACKET_TIMESTAMP 17
#define PACKET_FANOUT 18
#define PACKET_TX_HAS_OFF 19
#define PACKET_QDISC_BYPASS 20

// PACKET_STATISTICS: read and cleared; tp_packets counts the drops too.
struct tpacket_stats {
    unsigned int tp_packets;
    unsigned int tp_drops;
};
static_assert(sizeof(struct tpacket_stats) == 8);

struct tpacket_stats_v3 {
    unsigned int tp_packets;
    unsigned int tp_drops;
    unsigned int tp_freeze_q_cnt; // times the ring froze (version 3)
};
static_assert(sizeof(struct tpacket_stats_v3) == 12);

// PACKET_AUXDATA: the control message (level 263, type 8) with each frame.
struct tpacket_auxdata {
    uint32_t tp_status;
    uint32_t tp_len;     // length before the filter cut it
    uint32_t tp_snaplen; // bytes queued
    uint16_t tp_mac;
    uint16_t tp_net;
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
};
static_assert(sizeof(struct tpacket_auxdata) == 20);
static_assert(__builtin_offsetof(struct tpacket_auxdata, tp_mac) == 12);
static_assert(__builtin_offsetof(struct tpacket_auxdata, tp_vlan_tpid) == 18);

// Membership requests (PACKET_ADD_MEMBERSHIP, PACKET_DROP_MEMBERSHIP).
struct packet_mreq {
    int mr_ifindex;
    unsigned short mr_type;
    unsigned short mr_alen;
    unsigned char mr_address[8];
};
static_assert(sizeof(struct packet_mreq) == 16);

#define PACKET_MR_MULTICAST 0
#define PACKET_MR_PROMISC 1
#define PACKET_MR_ALLMULTI 2
#define PACKET_MR_UNICAST 3

// PACKET_FANOUT: group id in bits 0-15, mode in 16-23, flags in 24-31.
#define PACKET_FANOUT_HASH 0
#define PACKET_FANOUT_LB 1
#define PACKET_FANOUT_CPU 2
#define PACKET_FANOUT_ROLLOVER 3
#define PACKET_FANOUT_RND 4
#define PACKET_FANOUT_QM 5
#define PACKET_FANOUT_FLAG_ROLLOVER 0x1000 // of the upper half (mode | flags << 8)
#define PACKET_FANOUT_FLAG_DEFRAG 0x8000

// Frame and block status words.  Receive: 0 belongs to the kernel, the
// rest to the process; transmit: the process asks with SEND_REQUEST.
#define TP_STATUS_KERNEL 0
#define TP_STATUS_USER 0x1
#define TP_STATUS_COPY 0x2
#define TP_STATUS_LOSING 0x4
#define TP_STATUS_CSUMNOTREADY 0x8
#define TP_STATUS_VLAN_VALID 0x10
#define TP_STATUS_BLK_TMO 0x20
#define TP_STATUS_VLAN_TPID_VALID 0x40
#define TP_STATUS_AVAILABLE 0
#define TP_STATUS_SEND_REQUEST 0x1
#define TP_STATUS_SENDING 0x2
#define TP_STATUS_WRONG_FORMAT 0x4
#define TP_STATUS_TS_SOFTWARE 0x20000000
#define TP_STATUS_TS_SYS_HARDWARE 0x40000000
#define TP_STATUS_TS_RAW_HARDWARE 0x80000000

// Ring versions (PACKET_VERSION).
enum tpacket_versions {
    TPACKET_V1 = 0,
    TPACKET_V2 = 1,
    TPACKET_V3 = 2,
};

// Ring requests (PACKET_RX_RING, PACKET_TX_RING).
struct tpacket_req {
    unsigned int tp_block_size; // a multiple of 4096
    unsigned int tp_block_nr;
    unsigned int tp_frame_size; // a multiple of 16
    unsigned int tp_frame_nr;   // frames per block times blocks
};
static_assert(sizeof(struct tpacket_req) == 16);

struct tpacket_req3 {
    unsigned int tp_block_size;
    unsigned int tp_block_nr;
    unsigned int tp_frame_size;
    unsigned int tp_frame_nr;
    unsigned int tp_retire_blk_tov;   // milliseconds; 0: from the link speed
    unsigned int tp_sizeof_priv;      // private bytes after each block header
    unsigned int tp_feature_req_word; // TP_FT_REQ_FILL_RXHASH
};
static_assert(sizeof(struct tpacket_req3) == 28);
#define TP_FT_REQ_FILL_RXHASH 0x1

// Frame headers are padded to 16 bytes, then the sockaddr_ll follows.
#define TPACKET_ALIGNMENT 16
#define TPACKET_ALIGN(x) (((x) + TPACKET_ALIGNMENT - 1) & ~(TPACKET_ALIGNMENT - 1))

// Version 1 frame header.
struct tpacket_hdr {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac; // from the frame start
    uint16_t tp_net;
    uint32_t tp_sec;
    uint32_t tp_usec;
};
static_assert(sizeof(struct tpacket_hdr) == 24);
#define TPACKET_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket_hdr)) + sizeof(struct sockaddr_ll))

// Version 2 frame header.
struct tpacket2_hdr {
    uint32_t tp_status;
    uint32_t tp_len;
    uint32_t tp_snaplen;
    uint16_t tp_mac;
    uint16_t tp_net;
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint16_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint8_t tp_padding[4];
};
static_assert(sizeof(struct tpacket2_hdr) == 32);
static_assert(__builtin_offsetof(struct tpacket2_hdr, tp_nsec) == 20);
static_assert(__builtin_offsetof(struct tpacket2_hdr, tp_vlan_tpid) == 26);
#define TPACKET2_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket2_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_hdr_variant1 {
    uint32_t tp_rxhash;
    uint32_t tp_vlan_tci;
    uint16_t tp_vlan_tpid;
    uint16_t tp_padding;
};

// Version 3 packet header inside a block.
struct tpacket3_hdr {
    uint32_t tp_next_offset; // to the next packet; 0 in the last
    uint32_t tp_sec;
    uint32_t tp_nsec;
    uint32_t tp_snaplen;
    uint32_t tp_len;
    uint32_t tp_status;
    uint16_t tp_mac; // from this header
    uint16_t tp_net;
    union {
        struct tpacket_hdr_variant1 hv1;
    };
    uint8_t tp_padding[8];
};
static_assert(sizeof(struct tpacket3_hdr) == 48);
static_assert(__builtin_offsetof(struct tpacket3_hdr, tp_mac) == 24);
static_assert(__builtin_offsetof(struct tpacket3_hdr, hv1) == 28);
static_assert(__builtin_offsetof(struct tpacket3_hdr, tp_padding) == 40);
#define TPACKET3_HDRLEN (TPACKET_ALIGN(sizeof(struct tpacket3_hdr)) + sizeof(struct sockaddr_ll))

struct tpacket_bd_ts {
    unsigned int ts_sec;
    union {
        unsigned int ts_usec;
        unsigned int ts_nsec;
    };
};

struct tpacket_hdr_v1 {
    uint32_t block_status;
    uint32_t num_pkts;
    uint32_t offset_to_first_pkt; // from the block start
    uint32_t blk_len;             // bytes used, from the block start
    uint64_t seq_num __attribute__((aligned(8)));
    struct tpacket_bd_ts ts_first_pkt;
    struct tpacket_bd_ts ts_last_pkt;
};

union tpacket_bd_header_u {
    struct tpacket_hdr_v1 bh1;
};

// The descriptor at the start of every version-3 block.
struct tpacket_block_desc {
    uint32_t version;
    uint32_t offset_to_priv;
    union tpacket_bd_header_u hdr;
};
static_assert(sizeof(struct tpacket_block_desc) == 48);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr.bh1.block_status) == 8);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr.bh1.blk_len) == 20);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr.bh1.seq_num) == 24);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr.bh1.ts_first_pkt) == 32);
static_assert(__builtin_offsetof(struct tpacket_block_desc, hdr.bh1.ts_last_pkt) == 40);
#define BLK_HDR_LEN 48 // the descriptor, aligned to 8
