// The IPsec records that key managers, transform types and modes exchange
// with the framework: addresses, selectors, SA identifiers, templates,
// lifetimes and the two replay-state layouts.  These layouts are ABI: a
// key manager built apart from the kernel fills them byte for byte, so
// each size is pinned below.
#pragma once

#include <uapi/tovix/in6.h>

#include <tovix/types.h>

// One address of either family: IPv4 uses only `a4`.
typedef union {
    __be32 a4;
    __be32 a6[4];
    struct in6_addr in6;
} xfrm_address_t;

// The traffic a policy or state covers.  Ports and masks are in network
// order; a prefix length of 0 and a protocol or interface of 0 match all.
struct xfrm_selector {
    xfrm_address_t daddr;
    xfrm_address_t saddr;
    __be16 dport;
    __be16 dport_mask;
    __be16 sport;
    __be16 sport_mask;
    u16 family;
    u8 prefixlen_d;
    u8 prefixlen_s;
    u8 proto;
    int ifindex;
    u32 user;
};

// Names one SA: destination, SPI (network order) and IPsec protocol.
struct xfrm_id {
    xfrm_address_t daddr;
    __be32 spi;
    u8 proto;
};

// One transformation a policy requires.
struct xfrm_tmpl {
    struct xfrm_id id;
    xfrm_address_t saddr;
    u16 encap_family; // family of the outer header
    u32 reqid;        // 0 = any
    u8 mode;          // XFRM_MODE_*
    u8 share;
    u8 optional;
    u8 allalgs;
    u32 aalgos; // bitmaps of permitted algorithm numbers
    u32 ealgos;
    u32 calgos;
};

// Limits; 0 (or XFRM_INF) means none.
struct xfrm_lifetime_cfg {
    u64 soft_byte_limit;
    u64 hard_byte_limit;
    u64 soft_packet_limit;
    u64 hard_packet_limit;
    u64 soft_add_expires_seconds;
    u64 hard_add_expires_seconds;
    u64 soft_use_expires_seconds;
    u64 hard_use_expires_seconds;
};

struct xfrm_lifetime_cur {
    u64 bytes;
    u64 packets;
    u64 add_time; // seconds
    u64 use_time; // seconds, 0 = never used
};

// The legacy anti-replay state: bit d of `bitmap` set = `seq` - d seen.
struct xfrm_replay_state {
    u32 oseq;
    u32 seq;
    u32 bitmap;
};

// The extended state: a ring of `bmp_len` words indexed modulo the window.
struct xfrm_replay_state_esn {
    unsigned int bmp_len;
    u32 oseq;
    u32 seq;
    u32 oseq_hi;
    u32 seq_hi;
    u32 replay_window;
    u32 bmp[];
};

// A flow matches when (mark & m) == v.
struct xfrm_mark {
    u32 v;
    u32 m;
};

// UDP encapsulation of an SA for NAT traversal.
struct xfrm_encap_tmpl {
    u16 encap_type; // UDP_ENCAP_ESPINUDP_NON_IKE (1) or UDP_ENCAP_ESPINUDP (2)
    __be16 encap_sport;
    __be16 encap_dport;
    xfrm_address_t encap_oa;
};

// Drop counters of one SA.
struct xfrm_stats {
    u32 replay_window;
    u32 replay;
    u32 integrity_failed;
};

// A security label as the databases keep it.
struct xfrm_sec_ctx {
    u8 ctx_doi;
    u8 ctx_alg;
    u16 ctx_len; // bytes of ctx_str
    u32 ctx_sid;
    char ctx_str[];
};

// A security label as key managers pass it: ctx_len bytes follow.
struct xfrm_user_sec_ctx {
    u16 len;
    u16 exttype;
    u8 ctx_alg;
    u8 ctx_doi;
    u16 ctx_len;
};

constexpr u64 XFRM_INF = ~(u64)0;

// Policy directions; the socket directions follow at +XFRM_POLICY_MAX.
enum {
    XFRM_POLICY_IN = 0,
    XFRM_POLICY_OUT = 1,
    XFRM_POLICY_FWD = 2,
    XFRM_POLICY_MASK = 3,
    XFRM_POLICY_MAX = 3
};

// Policy types.
enum {
    XFRM_POLICY_TYPE_MAIN = 0,
    XFRM_POLICY_TYPE_SUB = 1,
    XFRM_POLICY_TYPE_MAX = 2,
    XFRM_POLICY_TYPE_ANY = 255
};

// Policy actions.
enum {
    XFRM_POLICY_ALLOW = 0,
    XFRM_POLICY_BLOCK = 1
};

// Policy flags.
constexpr u8 XFRM_POLICY_LOCALOK = 1;
constexpr u8 XFRM_POLICY_ICMP = 2;

// Modes.
enum {
    XFRM_MODE_TRANSPORT = 0,
    XFRM_MODE_TUNNEL = 1,
    XFRM_MODE_ROUTEOPTIMIZATION = 2,
    XFRM_MODE_IN_TRIGGER = 3,
    XFRM_MODE_BEET = 4,
    XFRM_MODE_MAX = 5
};

// A selector protocol of 255 in a migration request: match by addresses only.
constexpr u8 IPSEC_ULPROTO_ANY = 255;

// "Any IPsec protocol" in a template.
constexpr u8 IPSEC_PROTO_ANY = 255;

// Largest per-socket policy option accepted.
constexpr int XFRM_SOCK_POLICY_MAX = 4096;

static_assert(sizeof(xfrm_address_t) == 16);
static_assert(sizeof(struct xfrm_selector) == 56);
static_assert(__builtin_offsetof(struct xfrm_selector, family) == 40);
static_assert(__builtin_offsetof(struct xfrm_selector, ifindex) == 48);
static_assert(sizeof(struct xfrm_id) == 24);
static_assert(sizeof(struct xfrm_tmpl) == 64);
static_assert(__builtin_offsetof(struct xfrm_tmpl, reqid) == 44);
static_assert(__builtin_offsetof(struct xfrm_tmpl, aalgos) == 52);
static_assert(sizeof(struct xfrm_lifetime_cfg) == 64);
static_assert(sizeof(struct xfrm_lifetime_cur) == 32);
static_assert(sizeof(struct xfrm_replay_state) == 12);
static_assert(sizeof(struct xfrm_replay_state_esn) == 24);
static_assert(sizeof(struct xfrm_mark) == 8);
static_assert(sizeof(struct xfrm_encap_tmpl) == 24);
static_assert(sizeof(struct xfrm_stats) == 12);
static_assert(sizeof(struct xfrm_sec_ctx) == 8);
static_assert(sizeof(struct xfrm_user_sec_ctx) == 8);
