// The connector's message as user programs see it: after the 16-byte
// netlink header of protocol NETLINK_CONNECTOR (11) comes a 20-byte
// connector header naming the addressee, then `len` payload bytes.
#pragma once

#include <tovix/types.h>

// Identifiers of the kernel's connector users (idx, val).
#define CN_IDX_PROC 0x1
#define CN_VAL_PROC 0x1

// Multicast groups: one per connector user plus spare ones.
#define CN_NETLINK_USERS 11
#define CN_NETLINK_GROUPS (CN_NETLINK_USERS + 0xf)

// The largest payload a message may carry.
#define CONNECTOR_MAX_MSG_SIZE 16384

struct cb_id {
    u32 idx;
    u32 val;
};

struct cn_msg {
    struct cb_id id; // addressee
    u32 seq;         // chosen by the sender
    u32 ack;
    u16 len;         // payload bytes
    u16 flags;       // 0
    u8 data[];
};

static_assert(sizeof(struct cb_id) == 8);
static_assert(sizeof(struct cn_msg) == 20);
static_assert(__builtin_offsetof(struct cn_msg, seq) == 8 && __builtin_offsetof(struct cn_msg, len) == 16);
