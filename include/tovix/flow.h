// The flow key of route, IPsec and flow-cache lookups: a common part that
// every per-family key begins with.  Only the common part exists yet; the
// per-family keys come with networking.
#pragma once

#include <tovix/byteorder.h>
#include <tovix/types.h>

struct flowi_common {
    int flowic_oif;
    int flowic_iif;
    u32 flowic_mark;
    u8 flowic_tos;
    u8 flowic_scope;
    u8 flowic_proto;
    u8 flowic_flags;
    u32 flowic_secid; // filled by the security hooks
};

struct flowi {
    union {
        struct flowi_common __fl_common;
    } u;
};

// ---- The IPv4 flow key: the common part, then the addresses (network
// ---- order) and the upper-layer fields policy rules may look at.
union flowi_uli {
    struct {
        __be16 dport;
        __be16 sport;
    } ports;
    struct {
        u8 type;
        u8 code;
    } icmpt;
    __be32 spi;
    __be32 gre_key;
};

struct flowi4 {
    struct flowi_common __fl_common;
#define flowi4_oif __fl_common.flowic_oif
#define flowi4_iif __fl_common.flowic_iif
#define flowi4_mark __fl_common.flowic_mark
#define flowi4_tos __fl_common.flowic_tos
#define flowi4_scope __fl_common.flowic_scope
#define flowi4_proto __fl_common.flowic_proto
#define flowi4_flags __fl_common.flowic_flags
#define flowi4_secid __fl_common.flowic_secid
    __be32 saddr;
    __be32 daddr;
    union flowi_uli uli;
};

constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;

// A flowi4 seen as the generic key the policy rules take (its common part
// comes first).
static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4) { return reinterpret_cast<struct flowi *>(fl4); }
