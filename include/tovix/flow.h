// The flow key of route, IPsec and flow-cache lookups: a common part that
// every per-family key begins with, the IPv4 key and the IPv6 key.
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


// ---- the IPv4 flow key (IPv4 routing)
#include <tovix/byteorder.h>

// Output lookups fill `saddr` and `daddr` when 0 and rewrite the output
// interface, tos and scope, so the caller sees what was resolved.

// `flowic_flags`
constexpr u8 FLOWI_FLAG_ANYSRC = 0x01;        // the source need not be local
constexpr u8 FLOWI_FLAG_KNOWN_NH = 0x02;      // the caller needs the next hop in rt_gateway
constexpr u8 FLOWI_FLAG_CAN_SLEEP = 0x04;

// Ports, ICMP type and code, an IPsec SPI or a GRE key: only carried for
// policy rules and the IPsec lookup.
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
    struct {
        u8 type;
    } mht; // mobility-header type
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
#define fl4_sport uli.ports.sport
#define fl4_dport uli.ports.dport
#define fl4_icmp_type uli.icmpt.type
#define fl4_icmp_code uli.icmpt.code
#define fl4_ipsec_spi uli.spi
#define fl4_gre_key uli.gre_key
};

// The loopback device's index: it is registered first in every
// namespace, and output lookups come "from" it.
constexpr int LOOPBACK_IFINDEX = 1;

static inline void flowi4_init_output(struct flowi4 *fl4, int oif, u32 mark, u8 tos, u8 scope, u8 proto,
                                      u8 flags, __be32 daddr, __be32 saddr, __be16 dport, __be16 sport)
{
    fl4->flowi4_oif = oif;
    fl4->flowi4_iif = LOOPBACK_IFINDEX;
    fl4->flowi4_mark = mark;
    fl4->flowi4_tos = tos;
    fl4->flowi4_scope = scope;
    fl4->flowi4_proto = proto;
    fl4->flowi4_flags = flags;
    fl4->flowi4_secid = 0;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
    fl4->uli.ports.dport = dport;
    fl4->uli.ports.sport = sport;
}

static inline void flowi4_update_output(struct flowi4 *fl4, int oif, u8 tos, __be32 daddr, __be32 saddr)
{
    fl4->flowi4_oif = oif;
    fl4->flowi4_tos = tos;
    fl4->daddr = daddr;
    fl4->saddr = saddr;
}

// ---- the IPv6 flow key (IPv6 routing)
#include <uapi/tovix/in6.h>

struct flowi6 {
    struct flowi_common __fl_common;
#define flowi6_oif __fl_common.flowic_oif
#define flowi6_iif __fl_common.flowic_iif
#define flowi6_mark __fl_common.flowic_mark
#define flowi6_tos __fl_common.flowic_tos
#define flowi6_scope __fl_common.flowic_scope
#define flowi6_proto __fl_common.flowic_proto
#define flowi6_flags __fl_common.flowic_flags
#define flowi6_secid __fl_common.flowic_secid
    struct in6_addr daddr;
    struct in6_addr saddr;
    __be32 flowlabel; // traffic class and label as the header's first word holds them
    union flowi_uli uli;
#define fl6_sport uli.ports.sport
#define fl6_dport uli.ports.dport
#define fl6_icmp_type uli.icmpt.type
#define fl6_icmp_code uli.icmpt.code
#define fl6_ipsec_spi uli.spi
#define fl6_mh_type uli.mht.type
#define fl6_gre_key uli.gre_key
};

struct flowi {
    union {
        struct flowi_common __fl_common;
        struct flowi4 ip4;
        struct flowi6 ip6;
    } u;
};

// A flowi4 seen as the generic key the policy rules take (its common part
// comes first).
static inline struct flowi *flowi4_to_flowi(struct flowi4 *fl4) { return reinterpret_cast<struct flowi *>(fl4); }
static inline struct flowi *flowi6_to_flowi(struct flowi6 *fl6) { return reinterpret_cast<struct flowi *>(fl6); }
