// Netlink as user programs see it: the socket address, the message
// header with its reserved types and flags, the error/acknowledgement
// payload, the attribute header, the socket options of level
// SOL_NETLINK and the protocol numbers.
//
// Framing: a message is a 16-byte header followed by its payload; each
// message starts on a 4-byte boundary.  An attribute is a 4-byte header
// (length including the header, type), the payload, padding to 4 bytes.
// All lengths and header fields are in host byte order.
#pragma once

#include <tovix/types.h>

// ---- protocols (the third argument of socket(AF_NETLINK, ...))
#define NETLINK_ROUTE 0          // routing and link configuration
#define NETLINK_UNUSED 1
#define NETLINK_USERSOCK 2       // reserved for user-space protocols
#define NETLINK_FIREWALL 3
#define NETLINK_SOCK_DIAG 4      // socket monitoring
#define NETLINK_ZKLOG 5          // packet-hook logging
#define NETLINK_XFRM 6           // IPsec
#define NETLINK_SETOVIX 7        // security-module notifications
#define NETLINK_ISCSI 8
#define NETLINK_AUDIT 9
#define NETLINK_FIB_LOOKUP 10
#define NETLINK_CONNECTOR 11
#define NETLINK_ZARKLE 12        // packet-hook control
#define NETLINK_IP6_FW 13
#define NETLINK_DNRTMSG 14
#define NETLINK_KOBJECT_UEVENT 15 // kernel-object events to user space
#define NETLINK_GENERIC 16
#define NETLINK_SCSITRANSPORT 18
#define NETLINK_ECRYPTFS 19
#define NETLINK_RDMA 20
#define NETLINK_CRYPTO 21
#define NETLINK_INET_DIAG NETLINK_SOCK_DIAG

#define MAX_LINKS 32

// ---- socket address
struct sockaddr_nl {
    u16 nl_family; // AF_NETLINK
    u16 nl_pad;    // zero
    u32 nl_pid;    // port id; 0 is the kernel (on bind: let the kernel choose)
    u32 nl_groups; // multicast groups 1-32: bit n-1 is group n
};

// ---- message header
struct nlmsghdr {
    u32 nlmsg_len;   // header plus payload, without trailing padding
    u16 nlmsg_type;
    u16 nlmsg_flags;
    u32 nlmsg_seq;
    u32 nlmsg_pid;   // sender's port id
};

// Flags of every message.
#define NLM_F_REQUEST 0x1   // a request: the kernel acts only on these
#define NLM_F_MULTI 0x2     // part of a multipart reply
#define NLM_F_ACK 0x4       // answer with an acknowledgement
#define NLM_F_ECHO 0x8      // unicast the resulting notification back
#define NLM_F_DUMP_INTR 0x10 // the dumped data changed during the dump

// Flags of get requests.
#define NLM_F_ROOT 0x100
#define NLM_F_MATCH 0x200
#define NLM_F_ATOMIC 0x400
#define NLM_F_DUMP (NLM_F_ROOT | NLM_F_MATCH)

// Flags of new requests.
#define NLM_F_REPLACE 0x100
#define NLM_F_EXCL 0x200
#define NLM_F_CREATE 0x400
#define NLM_F_APPEND 0x800

#define NLMSG_ALIGNTO 4U
#define NLMSG_ALIGN(len) (((len) + NLMSG_ALIGNTO - 1) & ~(NLMSG_ALIGNTO - 1))
#define NLMSG_HDRLEN ((int)NLMSG_ALIGN(sizeof(struct nlmsghdr)))
#define NLMSG_LENGTH(len) ((len) + NLMSG_HDRLEN)
#define NLMSG_SPACE(len) NLMSG_ALIGN(NLMSG_LENGTH(len))
#define NLMSG_DATA(nlh) ((void *)(((char *)(nlh)) + NLMSG_LENGTH(0)))
#define NLMSG_NEXT(nlh, len)                                   \
    ((len) -= NLMSG_ALIGN((nlh)->nlmsg_len),                   \
     (struct nlmsghdr *)(((char *)(nlh)) + NLMSG_ALIGN((nlh)->nlmsg_len)))
#define NLMSG_OK(nlh, len)                                                              \
    ((len) >= (int)sizeof(struct nlmsghdr) && (nlh)->nlmsg_len >= sizeof(struct nlmsghdr) && \
     (nlh)->nlmsg_len <= (unsigned int)(len))
#define NLMSG_PAYLOAD(nlh, len) ((nlh)->nlmsg_len - NLMSG_SPACE((len)))

// Reserved message types; protocols number theirs from NLMSG_MIN_TYPE.
#define NLMSG_NOOP 0x1
#define NLMSG_ERROR 0x2   // payload: struct nlmsgerr
#define NLMSG_DONE 0x3    // end of a dump; payload: int, 0 or -errno
#define NLMSG_OVERRUN 0x4
#define NLMSG_MIN_TYPE 0x10

// Payload of NLMSG_ERROR: 0 acknowledges, a negative errno refuses; the
// request's header follows (the whole request when refused).
struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};

// ---- socket options, level SOL_NETLINK (270)
#define NETLINK_ADD_MEMBERSHIP 1
#define NETLINK_DROP_MEMBERSHIP 2
#define NETLINK_PKTINFO 3
#define NETLINK_BROADCAST_ERROR 4
#define NETLINK_NO_ENOBUFS 5
#define NETLINK_RX_RING 6
#define NETLINK_TX_RING 7

// Control message of NETLINK_PKTINFO (level SOL_NETLINK, type 3).
struct nl_pktinfo {
    u32 group;
};

// Option value of NETLINK_RX_RING / NETLINK_TX_RING.
struct nl_mmap_req {
    unsigned int nm_block_size;
    unsigned int nm_block_nr;
    unsigned int nm_frame_size;
    unsigned int nm_frame_nr;
};

// The header at the start of every ring frame; the message follows at
// NL_MMAP_HDRLEN.  The kernel writes nm_status last, after the fields.
struct nl_mmap_hdr {
    unsigned int nm_status;
    unsigned int nm_len;   // message bytes
    u32 nm_group;          // destination group, 0 for unicast
    u32 nm_pid;            // sender's process id
    u32 nm_uid;            // sender's ids in the receiving socket's user namespace
    u32 nm_gid;
};

// Frame states: the kernel fills UNUSED receive frames (RESERVED while it
// writes) and marks them VALID (message in the frame) or COPY (message on
// the socket's queue, for an ordinary receive); the process sets them back
// to UNUSED, or SKIP to have the kernel pass over them.  The process marks
// transmit frames VALID; the kernel takes them and sets them UNUSED.
enum nl_mmap_status {
    NL_MMAP_STATUS_UNUSED = 0,
    NL_MMAP_STATUS_RESERVED = 1,
    NL_MMAP_STATUS_VALID = 2,
    NL_MMAP_STATUS_COPY = 3,
    NL_MMAP_STATUS_SKIP = 4,
};

#define NL_MMAP_HDRLEN ((unsigned int)sizeof(struct nl_mmap_hdr))

// ---- attributes
struct nlattr {
    u16 nla_len;
    u16 nla_type;
};

// The two top bits of nla_type are flags; the type is the rest.
#define NLA_F_NESTED (1 << 15)
#define NLA_F_NET_BYTEORDER (1 << 14)
#define NLA_TYPE_MASK (~(NLA_F_NESTED | NLA_F_NET_BYTEORDER))

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))

static_assert(sizeof(struct sockaddr_nl) == 12);
static_assert(sizeof(struct nlmsghdr) == 16);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_type) == 4);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_flags) == 6);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_seq) == 8);
static_assert(__builtin_offsetof(struct nlmsghdr, nlmsg_pid) == 12);
static_assert(sizeof(struct nlmsgerr) == 20);
static_assert(sizeof(struct nlattr) == 4);
static_assert(sizeof(struct nl_mmap_req) == 16);
static_assert(__builtin_offsetof(struct nl_mmap_req, nm_frame_size) == 8);
static_assert(__builtin_offsetof(struct nl_mmap_req, nm_frame_nr) == 12);
static_assert(sizeof(struct nl_mmap_hdr) == 24);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_len) == 4);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_group) == 8);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_pid) == 12);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_uid) == 16);
static_assert(__builtin_offsetof(struct nl_mmap_hdr, nm_gid) == 20);
