// Policy-rule messages of the routing netlink protocol: the rule header,
// its attributes (FRA_*), actions and flags.
#pragma once

#include <tovix/types.h>

// Rule flags.
#define FIB_RULE_PERMANENT 0x00000001
#define FIB_RULE_INVERT 0x00000002
#define FIB_RULE_UNRESOLVED 0x00000004 // reported: a goto without target
#define FIB_RULE_IIF_DETACHED 0x00000008 // reported: the input device is absent
#define FIB_RULE_OIF_DETACHED 0x00000010 // reported: the output device is absent
// IPv6: a rule with a source prefix may match a flow without a source;
// it then picks one, and keeps the route only if that source is inside.
#define FIB_RULE_FIND_SADDR 0x00010000

struct fib_rule_hdr {
    __u8 family;
    __u8 dst_len;
    __u8 src_len;
    __u8 tos;
    __u8 table;
    __u8 res1;
    __u8 res2;
    __u8 action; // FR_ACT_*
    __u32 flags; // FIB_RULE_*
};
static_assert(sizeof(struct fib_rule_hdr) == 12);

enum {
    FRA_UNSPEC,
    FRA_DST = 1,
    FRA_SRC = 2,
    FRA_IIFNAME = 3,
    FRA_GOTO = 4,
    FRA_UNUSED2 = 5,
    FRA_PRIORITY = 6,
    FRA_UNUSED3 = 7,
    FRA_UNUSED4 = 8,
    FRA_UNUSED5 = 9,
    FRA_FWMARK = 10,
    FRA_FLOW = 11,
    FRA_UNUSED6 = 12,
    FRA_SUPPRESS_IFGROUP = 13,
    FRA_SUPPRESS_PREFIXLEN = 14,
    FRA_TABLE = 15,
    FRA_FWMASK = 16,
    FRA_OIFNAME = 17,
    __FRA_MAX
};
#define FRA_MAX (__FRA_MAX - 1)

enum {
    FR_ACT_UNSPEC,
    FR_ACT_TO_TBL = 1,
    FR_ACT_GOTO = 2,
    FR_ACT_NOP = 3,
    FR_ACT_RES3 = 4,
    FR_ACT_RES4 = 5,
    FR_ACT_BLACKHOLE = 6,
    FR_ACT_UNREACHABLE = 7,
    FR_ACT_PROHIBIT = 8,
    __FR_ACT_MAX,
};
#define FR_ACT_MAX (__FR_ACT_MAX - 1)
