// Address-label messages (RTM_NEWADDRLABEL, RTM_DELADDRLABEL,
// RTM_GETADDRLABEL, family 10): the 12-byte header and its attributes.
#pragma once

#include <tovix/types.h>

struct ifaddrlblmsg {
    __u8 ifal_family;     // 10
    __u8 __ifal_reserved; // 0
    __u8 ifal_prefixlen;  // bits of IFAL_ADDRESS that count
    __u8 ifal_flags;      // 0
    __u32 ifal_index;     // device index, 0: any device
    __u32 ifal_seq;       // the table's change count when read
};
static_assert(sizeof(struct ifaddrlblmsg) == 12);
static_assert(__builtin_offsetof(struct ifaddrlblmsg, ifal_index) == 4);
static_assert(__builtin_offsetof(struct ifaddrlblmsg, ifal_seq) == 8);

enum {
    IFAL_ADDRESS = 1, // 16 bytes: the prefix
    IFAL_LABEL = 2,   // u32
    __IFAL_MAX,
};
constexpr int IFAL_MAX = __IFAL_MAX - 1;
