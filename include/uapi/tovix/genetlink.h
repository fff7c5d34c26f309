// Generic netlink, protocol 16 (NETLINK_GENERIC): many small families over
// one netlink protocol.  Every message carries, after the netlink header,
// the 4-byte generic header below; a family's own fixed header (if any)
// and its attributes follow.  The controller family "nlctrl" (id 16)
// resolves family names to ids and announces families as they come and
// go.  Shared with user space.
#pragma once

#include <tovix/types.h>

#define GENL_NAMSIZ 16 // family and group names, with their NUL

struct genlmsghdr {
    __u8 cmd;
    __u8 version;
    __u16 reserved;
};
static_assert(sizeof(struct genlmsghdr) == 4);
static_assert(__builtin_offsetof(struct genlmsghdr, version) == 1);
static_assert(__builtin_offsetof(struct genlmsghdr, reserved) == 2);

#define GENL_HDRLEN ((int)sizeof(struct genlmsghdr))

// Command flags, as reported in CTRL_ATTR_OP_FLAGS.
#define GENL_ADMIN_PERM 0x01 // the sender needs CAP_NET_ADMIN
#define GENL_CMD_CAP_DO 0x02
#define GENL_CMD_CAP_DUMP 0x04
#define GENL_CMD_CAP_HASPOL 0x08

// Family ids: 0 asks for one at registration; the controller is 16.
#define GENL_ID_GENERATE 0
#define GENL_ID_CTRL 16
#define GENL_MIN_ID GENL_ID_CTRL
#define GENL_MAX_ID 1023

// Controller commands.  Only CTRL_CMD_GETFAMILY is a request; NEWFAMILY,
// DELFAMILY, NEWMCAST_GRP and DELMCAST_GRP are replies and notifications.
enum {
    CTRL_CMD_UNSPEC = 0,
    CTRL_CMD_NEWFAMILY = 1,
    CTRL_CMD_DELFAMILY = 2,
    CTRL_CMD_GETFAMILY = 3,
    CTRL_CMD_NEWOPS = 4,
    CTRL_CMD_DELOPS = 5,
    CTRL_CMD_GETOPS = 6,
    CTRL_CMD_NEWMCAST_GRP = 7,
    CTRL_CMD_DELMCAST_GRP = 8,
    CTRL_CMD_GETMCAST_GRP = 9,
    __CTRL_CMD_MAX,
};
#define CTRL_CMD_MAX (__CTRL_CMD_MAX - 1)

// Controller attributes.
enum {
    CTRL_ATTR_UNSPEC = 0,
    CTRL_ATTR_FAMILY_ID = 1,     // u16
    CTRL_ATTR_FAMILY_NAME = 2,   // NUL-terminated string
    CTRL_ATTR_VERSION = 3,       // u32
    CTRL_ATTR_HDRSIZE = 4,       // u32
    CTRL_ATTR_MAXATTR = 5,       // u32
    CTRL_ATTR_OPS = 6,           // nest of nests numbered from 1
    CTRL_ATTR_MCAST_GROUPS = 7,  // nest of nests numbered from 1
    __CTRL_ATTR_MAX,
};
#define CTRL_ATTR_MAX (__CTRL_ATTR_MAX - 1)

// Inside one command's nest of CTRL_ATTR_OPS.
enum {
    CTRL_ATTR_OP_UNSPEC = 0,
    CTRL_ATTR_OP_ID = 1,    // u32, the command
    CTRL_ATTR_OP_FLAGS = 2, // u32, GENL_* command flags
    __CTRL_ATTR_OP_MAX,
};
#define CTRL_ATTR_OP_MAX (__CTRL_ATTR_OP_MAX - 1)

// Inside one group's nest of CTRL_ATTR_MCAST_GROUPS.
enum {
    CTRL_ATTR_MCAST_GRP_UNSPEC = 0,
    CTRL_ATTR_MCAST_GRP_NAME = 1, // string
    CTRL_ATTR_MCAST_GRP_ID = 2,   // u32, the group's global number
    __CTRL_ATTR_MCAST_GRP_MAX,
};
#define CTRL_ATTR_MCAST_GRP_MAX (__CTRL_ATTR_MCAST_GRP_MAX - 1)
