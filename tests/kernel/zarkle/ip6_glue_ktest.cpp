// IPv6's family table for the packet-hook framework on two test devices
// (A: 2001:db8:1::/64, B: 2001:db8:2::/64): re-routing a packet whose key
// a hook changed, the headroom a re-routed packet gets, the strict route
// lookup, and which checksums are verified at which hook.  The table is
// reached as the framework reaches it, through zk_get_afinfo.
#include <initializer_list>

#include <tovix/checksum.h>
#include <tovix/dst.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/zarkle.h>
#include <uapi/tovix/in.h>

#include "../ipv6/ip6_fixture.h"

namespace {

using namespace ip6fx;

// The route the family table finds for `daddr`, strictly through `oif` when asked.
struct dst_entry *route_to(const struct in6_addr &daddr, int oif, bool strict, int *err)
{
    const struct zk_afinfo *af = zk_get_afinfo(ZKPROTO_IPV6);
    struct flowi fl = {};
    fl.u.ip6.daddr = daddr;
    fl.u.ip6.flowi6_oif = oif;
    struct dst_entry *dst = nullptr;
    *err = af->route(&init_net, &dst, &fl, strict);
    return *err ? nullptr : dst;
}

// A locally made IPv6 packet A_ADDR -> daddr with `headroom` bytes before
// its header and the given route attached.
struct sk_buff *local_packet(const struct in6_addr &daddr, unsigned int headroom, struct dst_entry *dst)
{
    struct sk_buff *skb = alloc_skb(headroom + sizeof(struct ipv6hdr) + 8, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)(headroom - skb_headroom(skb)));
    auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr) + 8));
    memset(ip6, 0, sizeof(*ip6) + 8);
    ip6->version = 6;
    ip6->nexthdr = 59;
    ip6->hop_limit = 64;
    ip6->payload_len = __builtin_bswap16(8);
    ip6->saddr = A_ADDR;
    ip6->daddr = daddr;
    skb_reset_network_header(skb);
    skb_dst_set(skb, dst);
    return skb;
}

// A queue entry carrying the family's route key of `skb` saved at `hook`.
struct zk_queue_entry *saved_entry(struct sk_buff *skb, unsigned int hook)
{
    const struct zk_afinfo *af = zk_get_afinfo(ZKPROTO_IPV6);
    auto *entry = static_cast<struct zk_queue_entry *>(
        kzalloc(sizeof(struct zk_queue_entry) + (size_t)af->route_key_size, GFP_KERNEL_CTX));
    if (!entry)
        return nullptr;
    entry->skb = skb;
    entry->hook = hook;
    entry->pf = ZKPROTO_IPV6;
    af->saveroute(skb, entry);
    return entry;
}

// A packet queued at local output is re-routed on reinjection only when
// a hook changed its addresses or mark; at other hooks nothing is kept.
void reroute_on_changed_key(ktest *t)
{
    ip6_pair pair;
    REQUIRE(t, pair.open(t));
    const struct zk_afinfo *af = zk_get_afinfo(ZKPROTO_IPV6);
    REQUIRE(t, af && af->family == AF_INET6);

    struct rcase {
        unsigned int hook;
        bool change_mark;
        bool change_daddr;
        struct net_device *want;
    };
    const rcase cases[] = {
        {ZK_INET_LOCAL_OUT, false, false, pair.a}, // unchanged: the old route stays
        {ZK_INET_LOCAL_OUT, true, false, pair.b},  // only the mark: re-routed
        {ZK_INET_LOCAL_OUT, false, true, pair.a},  // new destination on A's link
        {ZK_INET_POST_ROUTING, true, false, pair.a},
        {ZK_INET_PRE_ROUTING, true, false, pair.a},
    };
    for (const rcase &c : cases) {
        int err;
        // The packet goes to B's peer but starts on A's route, so a new
        // lookup is visible as the route's device.
        struct dst_entry *via_a = route_to(A_PEER, 0, false, &err);
        KT_EXPECT_EQ(t, err, 0);
        if (!via_a)
            continue;
        KT_EXPECT(t, via_a->dev == pair.a);
        struct sk_buff *skb = local_packet(B_PEER, 64, via_a);
        KT_EXPECT(t, skb != nullptr);
        if (!skb) {
            dst_release(via_a);
            continue;
        }
        struct zk_queue_entry *entry = saved_entry(skb, c.hook);
        KT_EXPECT(t, entry != nullptr);
        if (entry) {
            if (c.change_mark)
                skb->mark = 5;
            if (c.change_daddr)
                ipv6_hdr(skb)->daddr = A_PEER;
            KT_EXPECT_EQ(t, af->reroute(skb, entry), 0);
            if (skb_dst(skb)->dev != c.want)
                ktest_fail(t, __FILE__, __LINE__, "hook %u mark %d daddr %d: route through %s, want %s",
                           c.hook, c.change_mark, c.change_daddr, skb_dst(skb)->dev->name, c.want->name);
            kfree(entry);
        }
        kfree_skb(skb);
    }
}

// A re-routed packet with too little room for the new device's link-layer
// header gets the missing bytes rounded up to 16.
void reroute_headroom(ktest *t)
{
    ip6_pair pair;
    REQUIRE(t, pair.open(t));
    const unsigned int hh = pair.b->hard_header_len;
    REQUIRE(t, hh > 0 && hh < 16);
    for (unsigned int room : {0u, hh - 1, hh, 32u}) {
        int err;
        struct dst_entry *via_a = route_to(A_PEER, 0, false, &err);
        KT_EXPECT_EQ(t, err, 0);
        if (!via_a)
            continue;
        struct sk_buff *skb = local_packet(B_PEER, room, via_a);
        KT_EXPECT(t, skb != nullptr);
        if (!skb) {
            dst_release(via_a);
            continue;
        }
        KT_EXPECT_EQ(t, skb_headroom(skb), room);
        KT_EXPECT_EQ(t, ip6_route_me_harder(skb), 0);
        KT_EXPECT(t, skb_dst(skb)->dev == pair.b);
        unsigned int want = room < hh ? room + ((hh - room + 15) & ~15u) : room;
        KT_EXPECT_EQ(t, skb_headroom(skb), want);
        KT_EXPECT(t, ipv6_addr_equal(&ipv6_hdr(skb)->daddr, &B_PEER));
        kfree_skb(skb);
    }
}

// The strict lookup keeps to the flow's output interface; without it the
// destination decides.
void strict_route(ktest *t)
{
    ip6_pair pair;
    REQUIRE(t, pair.open(t));
    int err;
    struct dst_entry *dst = route_to(B_PEER, pair.a->ifindex, true, &err);
    if (dst) {
        KT_EXPECT(t, dst->dev == pair.a);
        dst_release(dst);
    } else {
        KT_EXPECT(t, err < 0);
    }
    dst = route_to(B_PEER, 0, true, &err);
    KT_EXPECT_EQ(t, err, 0);
    if (dst) {
        KT_EXPECT(t, dst->dev == pair.b);
        dst_release(dst);
    }
    dst = route_to(B_PEER, pair.a->ifindex, false, &err);
    KT_EXPECT_EQ(t, err, 0);
    if (dst) {
        KT_EXPECT(t, dst->dev == pair.b);
        dst_release(dst);
    }
}

// A UDP datagram A_PEER -> B_PEER with a correct checksum.
struct sk_buff *udp_packet(void)
{
    constexpr unsigned int ULEN = 8 + 24;
    struct sk_buff *skb = alloc_skb(64 + sizeof(struct ipv6hdr) + ULEN, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, 64);
    auto *ip6 = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr) + ULEN));
    memset(ip6, 0, sizeof(*ip6));
    ip6->version = 6;
    ip6->nexthdr = IPPROTO_UDP;
    ip6->hop_limit = 64;
    ip6->payload_len = __builtin_bswap16(ULEN);
    ip6->saddr = A_PEER;
    ip6->daddr = B_PEER;
    u8 *udp = reinterpret_cast<u8 *>(ip6 + 1);
    for (unsigned int i = 0; i < ULEN; i++)
        udp[i] = (u8)(i * 7 + 3);
    udp[4] = 0;
    udp[5] = ULEN;
    udp[6] = udp[7] = 0;
    __sum16 sum = csum_ipv6_magic(&ip6->saddr, &ip6->daddr, ULEN, IPPROTO_UDP, csum_partial(udp, ULEN, 0));
    memcpy(udp + 6, &sum, 2);
    skb_reset_network_header(skb);
    return skb;
}

// Which hooks check which sums: a hardware sum is trusted at forward and
// output, checked at pre-routing and local input; software checks any.
void checksums(ktest *t)
{
    const struct zk_afinfo *af = zk_get_afinfo(ZKPROTO_IPV6);
    REQUIRE(t, af != nullptr);
    constexpr unsigned int OFF = sizeof(struct ipv6hdr);
    struct ccase {
        u8 summed;     // ip_summed before
        bool corrupt;  // a payload byte damaged
        unsigned int hook;
        bool bad;      // a non-zero answer
        int summed_after; // -1: not fixed
    };
    static constexpr ccase cases[] = {
        {CHECKSUM_COMPLETE, true, ZK_INET_FORWARD, false, CHECKSUM_COMPLETE},
        {CHECKSUM_COMPLETE, true, ZK_INET_LOCAL_OUT, false, CHECKSUM_COMPLETE},
        {CHECKSUM_COMPLETE, false, ZK_INET_LOCAL_IN, false, CHECKSUM_UNNECESSARY},
        {CHECKSUM_COMPLETE, true, ZK_INET_PRE_ROUTING, true, -1},
        {CHECKSUM_NONE, false, ZK_INET_FORWARD, false, -1},
        {CHECKSUM_NONE, true, ZK_INET_FORWARD, true, -1},
        {CHECKSUM_UNNECESSARY, true, ZK_INET_LOCAL_IN, false, CHECKSUM_UNNECESSARY},
    };
    for (const ccase &c : cases) {
        struct sk_buff *skb = udp_packet();
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        skb->ip_summed = c.summed;
        // Damaged on the way; the device's sum covers what arrived,
        // headers included.
        if (c.corrupt)
            skb->data[OFF + 20] ^= 0x5a;
        skb->csum = csum_partial(skb->data, (int)skb->len, 0);
        bool bad = af->checksum(skb, c.hook, OFF, IPPROTO_UDP) != 0;
        if (bad != c.bad || (c.summed_after >= 0 && skb->ip_summed != c.summed_after))
            ktest_fail(t, __FILE__, __LINE__, "summed %u corrupt %d hook %u: bad %d summed %u", c.summed,
                       c.corrupt, c.hook, bad, skb->ip_summed);
        kfree_skb(skb);
    }
}

} // namespace

KTEST_SUITE(zarkle6, KTEST_CASE(reroute_on_changed_key), KTEST_CASE(reroute_headroom), KTEST_CASE(strict_route),
            KTEST_CASE(checksums));
