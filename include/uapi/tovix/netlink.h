// Netlink attribute framing: a 4-byte header (length including the
// header, type), the payload, padding to 4 bytes.
#pragma once

#include <tovix/types.h>

struct nlattr {
    __u16 nla_len;
    __u16 nla_type;
};
static_assert(sizeof(struct nlattr) == 4);

#define NLA_ALIGNTO 4
#define NLA_ALIGN(len) (((len) + NLA_ALIGNTO - 1) & ~(NLA_ALIGNTO - 1))
#define NLA_HDRLEN ((int)NLA_ALIGN(sizeof(struct nlattr)))
