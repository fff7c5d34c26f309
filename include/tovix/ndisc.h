// Neighbour discovery: `nd_tbl`, IPv6's instance of the neighbour engine
// (keyed by the 16-byte address), and the message and option formats of
// router solicitation (133), router advertisement (134), neighbour
// solicitation (135) and advertisement (136) and redirect (137).
//
// Sending lives in net/ipv6/ndisc_send.cpp, receiving and router
// advertisements in net/ipv6/ndisc_rcv.cpp; every message leaves through
// the namespace's control socket (`ndisc_sk`, hop limit 255).
#pragma once

#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/types.h>
#include <uapi/tovix/icmpv6.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ndisc.h>

// ---- message formats (network order)

enum {
    __ND_OPT_PREFIX_INFO_END = 0,
    ND_OPT_SOURCE_LL_ADDR = 1,
    ND_OPT_TARGET_LL_ADDR = 2,
    ND_OPT_PREFIX_INFO = 3,
    ND_OPT_REDIRECT_HDR = 4,
    ND_OPT_MTU = 5,
    __ND_OPT_ARRAY_MAX,
    ND_OPT_ROUTE_INFO = 24,
    ND_OPT_RDNSS = 25,
    ND_OPT_DNSSL = 31,
    __ND_OPT_MAX
};

constexpr u8 NDISC_ROUTER_SOLICITATION = 133;
constexpr u8 NDISC_ROUTER_ADVERTISEMENT = 134;
constexpr u8 NDISC_NEIGHBOUR_SOLICITATION = 135;
constexpr u8 NDISC_NEIGHBOUR_ADVERTISEMENT = 136;
constexpr u8 NDISC_REDIRECT = 137;

// Byte 4 of an advertisement's header.
constexpr u8 ND_NA_FLAG_ROUTER = 0x80;
constexpr u8 ND_NA_FLAG_SOLICITED = 0x40;
constexpr u8 ND_NA_FLAG_OVERRIDE = 0x20;

struct nd_msg {
    struct icmp6hdr icmph;
    struct in6_addr target;
    u8 opt[0];
};

struct rs_msg {
    struct icmp6hdr icmph;
    u8 opt[0];
};

// The hop limit, flags and router lifetime sit in the header's last four
// bytes.
struct ra_msg {
    struct icmp6hdr icmph;
    __be32 reachable_time; // ms
    __be32 retrans_timer;  // ms
};

struct rd_msg {
    struct icmp6hdr icmph;
    struct in6_addr target;
    struct in6_addr dest;
    u8 opt[0];
};

// Link-layer address option of a device: 2 bytes of header, the pad,
// the address, zero fill to a multiple of 8.
constexpr int NDISC_OPT_HDR_LEN = 2;

// The MTU option (type 5, length 1).
struct nd_opt_mtu {
    u8 type;
    u8 len;
    u16 reserved;
    __be32 mtu;
};

// Size of a message before its options: what the receive checks demand.
constexpr int NDISC_NA_NS_MIN = 24;
constexpr int NDISC_RS_MIN = 8;
constexpr int NDISC_RA_MIN = 16;
constexpr int NDISC_RD_MIN = 40;
// Room of a redirect: the minimum MTU less the IPv6 header and the
// redirect's own 40 bytes.
constexpr int NDISC_REDIRECT_ROOM = 1280 - 40 - 40;

// ra_msg header bytes 4-7.
constexpr u8 ND_RA_FLAG_MANAGED = 0x80;
constexpr u8 ND_RA_FLAG_OTHER = 0x40;
constexpr u8 ND_RA_PREF_SHIFT = 3; // 2-bit router preference in bits 3-4

// The options of one message: the first of types 1, 2, 4 and 5 at their
// index, the first prefix option at 3 and the last one at 0, first and
// last route-information and user (25, 31) options.
struct ndisc_options {
    struct nd_opt_hdr *nd_opt_array[__ND_OPT_ARRAY_MAX];
    struct nd_opt_hdr *nd_opts_ri;
    struct nd_opt_hdr *nd_opts_ri_end;
    struct nd_opt_hdr *nd_useropts;
    struct nd_opt_hdr *nd_useropts_end;
};

static_assert(sizeof(struct nd_msg) == 24, "nd_msg");
static_assert(sizeof(struct rs_msg) == 8, "rs_msg");
static_assert(sizeof(struct ra_msg) == 16, "ra_msg");
static_assert(sizeof(struct rd_msg) == 40, "rd_msg");
static_assert(sizeof(struct nd_opt_mtu) == 8, "nd_opt_mtu");

// ---- the table

extern "C" {

extern struct neigh_table nd_tbl;

// Table, its namespace operations and the device notifier; 0 or error.
int ndisc_init(void);
int ndisc_late_init(void);
void ndisc_late_cleanup(void);
void ndisc_cleanup(void);

// The link-layer multicast address of `addr` on `dev` into `buf`; 0 or -EINVAL.
int ndisc_mc_map(const struct in6_addr *addr, char *buf, struct net_device *dev, int dir);

// A received neighbour-discovery message (ICMPv6 types 133-137), which the
// caller frees afterwards: always 0.
int ndisc_rcv(struct sk_buff *skb);

// Parses `opt_len` bytes of options into `ndopts`: ndopts, or NULL when
// the area is malformed (a zero or overlong length, a lone last byte).
struct ndisc_options *ndisc_parse_options(const u8 *opt, int opt_len, struct ndisc_options *ndopts);
// The next option of cur's type after cur, up to and including end; NULL.
struct nd_opt_hdr *ndisc_next_option(struct nd_opt_hdr *cur, struct nd_opt_hdr *end);
// Bytes of a link-layer address option for `dev` (8 on Ethernet).
int ndisc_opt_addr_space(const struct net_device *dev);
// The address in a received link-layer option when its size fits `dev`;
// NULL otherwise (or without an option).
u8 *ndisc_opt_addr_data(struct nd_opt_hdr *p, const struct net_device *dev);

// The sending calls (the neigh arguments are not used).  Each drops the
// message silently when no source address, buffer or route can be had.
void ndisc_send_ns(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *solicit,
                   const struct in6_addr *daddr, const struct in6_addr *saddr);
void ndisc_send_na(struct net_device *dev, struct neighbour *neigh, const struct in6_addr *daddr,
                   const struct in6_addr *solicited_addr, bool router, bool solicited, bool override,
                   bool inc_opt);
void ndisc_send_rs(struct net_device *dev, const struct in6_addr *saddr, const struct in6_addr *daddr);
// A redirect for a packet leaving by the device it came in on.
void ndisc_send_redirect(struct sk_buff *skb, const struct in6_addr *target);
// Unsolicited advertisements to ff02::1 for every address of the device.
void ndisc_send_unsol_na(struct net_device *dev);
// Checksums, prepends the IPv6 header and sends a built message (routing
// it when it has no route yet); consumes skb.
void ndisc_send_skb(struct sk_buff *skb, const struct in6_addr *daddr, const struct in6_addr *saddr);

} // extern "C"

static inline u32 ndisc_hashfn(const void *pkey, const struct net_device *dev, const u32 *hash_rnd)
{
    const u32 *p32 = static_cast<const u32 *>(pkey);
    return ((p32[0] ^ (u32)(unsigned long)dev) * hash_rnd[0]) + (p32[1] * hash_rnd[1]) + (p32[2] * hash_rnd[2]) +
           (p32[3] * hash_rnd[3]);
}

// The entry for `pkey` on `dev` without a reference: for callers inside
// rcu_read_lock_bh().
static inline struct neighbour *__ipv6_neigh_lookup_noref(struct net_device *dev, const void *pkey)
{
    struct neigh_hash_table *nht = rcu_dereference(nd_tbl.nht);
    u32 hash_val = ndisc_hashfn(pkey, dev, nht->hash_rnd) >> (32 - nht->hash_shift);
    for (struct neighbour *n = rcu_dereference(nht->hash_buckets[hash_val]); n; n = rcu_dereference(n->next)) {
        const u32 *n32 = (const u32 *)n->primary_key;
        const u32 *p32 = static_cast<const u32 *>(pkey);
        if (n->dev == dev && ((n32[0] ^ p32[0]) | (n32[1] ^ p32[1]) | (n32[2] ^ p32[2]) | (n32[3] ^ p32[3])) == 0)
            return n;
    }
    return nullptr;
}

// The same with a reference, or NULL.
static inline struct neighbour *__ipv6_neigh_lookup(struct net_device *dev, const void *pkey)
{
    rcu_read_lock_bh();
    struct neighbour *n = __ipv6_neigh_lookup_noref(dev, pkey);
    if (n && !atomic_inc_not_zero(&n->refcnt))
        n = nullptr;
    rcu_read_unlock_bh();
    return n;
}
