// IPv6 forwarding between the two test Ethernet devices of the IPv6
// fixture (A 2001:db8:1::1/64, B 2001:db8:2::1/64, permanent neighbours
// A_PEER and B_PEER, forwarding on).  Frames handed to A's ring take the
// real path (ipv6_rcv, input routing, ip6_forward, output, the
// neighbour); what leaves either device is read from its capture: the
// forwarded packet with its hop limit, and the ICMPv6 errors forwarding
// sends back, with the counters that follow each.
//
// Every case builds its own pair of devices and destroys it (and with it
// the routes, neighbours and learned state).  Output to a permanent
// neighbour leaves within the receiving call, so "nothing was sent" is
// read as soon as the frame was handed over.
#include <tovix/checksum.h>
#include <tovix/icmpv6.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/snmp.h>
#include <tovix/string.h>
#include <uapi/tovix/icmpv6.h>

#include "ip6_fixture.h"

using namespace ip6fx;

namespace {

u8 pattern(unsigned int i) { return (u8)(i * 7 + 3); }

struct counters {
    u64 forwarded, hdr_errors, too_big, addr_errors, frag_fails;
};

void read_counters(counters *c)
{
    struct net *net = &init_net;
    c->forwarded = ip6_stats_fold(net, IPSTATS_MIB_OUTFORWDATAGRAMS);
    c->hdr_errors = ip6_stats_fold(net, IPSTATS_MIB_INHDRERRORS);
    c->too_big = ip6_stats_fold(net, IPSTATS_MIB_INTOOBIGERRORS);
    c->addr_errors = ip6_stats_fold(net, IPSTATS_MIB_INADDRERRORS);
    c->frag_fails = ip6_stats_fold(net, IPSTATS_MIB_FRAGFAILS);
}

// A packet of `total` bytes (fixed header included) from `saddr` on A's
// link, sent by A's peer host, to `daddr`.
void send_on_a(ktest *t, ip6_pair &p, const struct in6_addr &saddr, const struct in6_addr &daddr, u8 hop_limit,
               unsigned int total)
{
    ip6_fields f;
    f.saddr = saddr;
    f.daddr = daddr;
    f.hop_limit = hop_limit;
    u8 *body = nullptr;
    struct sk_buff *skb = ip6_frame(p.a, A_PEER_MAC, f, total - (unsigned int)sizeof(struct ipv6hdr), &body);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    for (unsigned int i = 0; i + sizeof(struct ipv6hdr) < total; i++)
        body[i] = pattern(i);
    KT_EXPECT(t, inject(p.a, skb));
}

// The forwarded packet `dev` sent to the neighbour at `to`: from `dev`'s
// address, the same addresses and body, one hop less.
void expect_forwarded(ktest *t, struct net_device *dev, const mac &to, const struct in6_addr &saddr,
                      const struct in6_addr &daddr, u8 hop_limit, unsigned int total)
{
    struct sk_buff *skb = next_sent6(dev);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    KT_EXPECT(t, !memcmp(skb->data, to.a, ETH_ALEN));
    KT_EXPECT(t, !memcmp(skb->data + ETH_ALEN, dev->dev_addr, ETH_ALEN));
    KT_EXPECT_EQ(t, skb->len, ETH_HLEN + total);
    const struct ipv6hdr *h = ip6_of(skb);
    KT_EXPECT_EQ(t, h->hop_limit, hop_limit - 1);
    KT_EXPECT(t, same_addr(h->saddr, saddr));
    KT_EXPECT(t, same_addr(h->daddr, daddr));
    KT_EXPECT_EQ(t, ntohs(h->payload_len), total - sizeof(struct ipv6hdr));
    bool same = true;
    const u8 *body = skb->data + ETH_HLEN + sizeof(struct ipv6hdr);
    for (unsigned int i = 0; i + sizeof(struct ipv6hdr) < total && ETH_HLEN + sizeof(struct ipv6hdr) + i < skb->len; i++)
        same &= body[i] == pattern(i);
    KT_EXPECT(t, same);
    kfree_skb(skb);
}

// The ICMPv6 error A sent back to its peer about a packet from `saddr`:
// from `from`, with a checksum that verifies, quoting the offending header.
void expect_error(ktest *t, ip6_pair &p, const struct in6_addr &saddr, const struct in6_addr &from, u8 type,
                  u8 code, u32 info)
{
    struct sk_buff *skb = next_sent6(p.a);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    KT_EXPECT(t, !memcmp(skb->data, A_PEER_MAC.a, ETH_ALEN));
    const struct ipv6hdr *h = ip6_of(skb);
    const unsigned int len = ntohs(h->payload_len);
    bool whole = skb->len >= ETH_HLEN + sizeof(*h) + len && len >= sizeof(struct icmp6hdr) + sizeof(*h);
    KT_EXPECT(t, whole);
    KT_EXPECT_EQ(t, h->nexthdr, IPPROTO_ICMPV6);
    KT_EXPECT(t, same_addr(h->saddr, from));
    KT_EXPECT(t, same_addr(h->daddr, saddr));
    if (whole) {
        const u8 *icmp = skb->data + ETH_HLEN + sizeof(*h);
        const auto *ih = reinterpret_cast<const struct icmp6hdr *>(icmp);
        KT_EXPECT_EQ(t, ih->icmp6_type, type);
        KT_EXPECT_EQ(t, ih->icmp6_code, code);
        KT_EXPECT_EQ(t, ntohl(ih->icmp6_dataun.un_data32[0]), info);
        KT_EXPECT_EQ(t, csum_ipv6_magic(&h->saddr, &h->daddr, len, IPPROTO_ICMPV6, csum_partial(icmp, (int)len, 0)),
                     0);
        const auto *quoted = reinterpret_cast<const struct ipv6hdr *>(icmp + sizeof(*ih));
        KT_EXPECT(t, same_addr(quoted->saddr, saddr));
    }
    kfree_skb(skb);
}

int set_mtu(struct net_device *dev, int mtu)
{
    rtnl_lock();
    int err = dev_set_mtu(dev, mtu);
    rtnl_unlock();
    return err;
}

// Hop limit 2 leaves B as 1; hop limit 1 (and 0) cannot be forwarded:
// time exceeded goes back out of A from A's address, nothing leaves B.
void hop_limit_expiry(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    counters before, after;
    read_counters(&before);
    send_on_a(t, p, A_PEER, B_PEER, 2, 100);
    expect_forwarded(t, p.b, B_PEER_MAC, A_PEER, B_PEER, 2, 100);
    const u8 expiring[] = {1, 0};
    for (u8 hl : expiring) {
        send_on_a(t, p, A_PEER, B_PEER, hl, 100);
        expect_error(t, p, A_PEER, A_ADDR, ICMPV6_TIME_EXCEED, ICMPV6_EXC_HOPLIMIT, 0);
    }
    KT_EXPECT_EQ(t, sent_count(p.b), 0u);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
    KT_EXPECT_EQ(t, after.hdr_errors - before.hdr_errors, 2u);
}

// Exactly the outgoing MTU passes; one byte more is refused with packet
// too big carrying that MTU, counted as too big and as a failed
// fragmentation.  The MTU reported is never below 1280.
void forwarding_mtu(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct mtu_case {
        int dev_mtu;
        u32 reported;
    };
    const mtu_case cases[] = {{1400, 1400}, {1280, 1280}, {1500, 1500}};
    for (const auto &c : cases) {
        KT_EXPECT_EQ(t, set_mtu(p.b, c.dev_mtu), 0);
        counters before, after;
        read_counters(&before);
        send_on_a(t, p, A_PEER, B_PEER, 64, c.reported);
        expect_forwarded(t, p.b, B_PEER_MAC, A_PEER, B_PEER, 64, c.reported);
        send_on_a(t, p, A_PEER, B_PEER, 64, c.reported + 1);
        expect_error(t, p, A_PEER, A_ADDR, ICMPV6_PKT_TOOBIG, 0, c.reported);
        KT_EXPECT_EQ(t, sent_count(p.b), 0u);
        read_counters(&after);
        KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
        KT_EXPECT_EQ(t, after.too_big - before.too_big, 1u);
        KT_EXPECT_EQ(t, after.frag_fails - before.frag_fails, 1u);
        KT_EXPECT(t, c.reported >= IPV6_MIN_MTU);
    }
}

// A packet for another host on the link it came from is still forwarded,
// back out of A (the redirect telling the sender comes with neighbour
// discovery's messages).
void back_out_of_the_arrival_link(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    const struct in6_addr other = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 3);
    const mac other_mac = host_mac(0x63);
    KT_EXPECT_EQ(t, put_neigh6(p.a, other, other_mac), 0);
    counters before, after;
    read_counters(&before);
    send_on_a(t, p, A_PEER, other, 64, 200);
    // The sender first hears that `other` is on its own link: a redirect
    // from A's link-local address whose target is the destination itself.
    struct sk_buff *rd = next_sent6(p.a);
    KT_EXPECT(t, rd != nullptr);
    if (rd) {
        const struct ipv6hdr *h = ip6_of(rd);
        const u8 *icmp = rd->data + ETH_HLEN + sizeof(struct ipv6hdr);
        KT_EXPECT(t, !memcmp(rd->data, A_PEER_MAC.a, ETH_ALEN));
        KT_EXPECT_EQ(t, h->nexthdr, IPPROTO_ICMPV6);
        KT_EXPECT_EQ(t, h->hop_limit, 255);
        KT_EXPECT(t, same_addr(h->saddr, p.a_ll));
        KT_EXPECT(t, same_addr(h->daddr, A_PEER));
        KT_EXPECT_EQ(t, icmp[0], 137);
        KT_EXPECT(t, !memcmp(icmp + 8, &other, 16));
        KT_EXPECT(t, !memcmp(icmp + 24, &other, 16));
        kfree_skb(rd);
    }
    expect_forwarded(t, p.a, other_mac, A_PEER, other, 64, 200);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.forwarded - before.forwarded, 1u);
    KT_EXPECT_EQ(t, sent_count(p.b), 0u);
}

// A link-local source means nothing beyond its link: destination
// unreachable, beyond the scope of the source address, and a drop; the
// same packet from A's peer's global address is forwarded.  Unspecified
// and loopback sources are dropped as address errors without an answer.
void source_scope(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    const struct in6_addr peer_ll = in6(0xfe80, 0, 0, 0, 0x0200, 0x5eff, 0xfe00, 0x61);
    KT_EXPECT_EQ(t, put_neigh6(p.a, peer_ll, A_PEER_MAC), 0);
    counters before, after;
    read_counters(&before);
    send_on_a(t, p, peer_ll, B_PEER, 64, 120);
    expect_error(t, p, peer_ll, p.a_ll, ICMPV6_DEST_UNREACH, ICMPV6_NOT_NEIGHBOUR, 0);
    KT_EXPECT_EQ(t, sent_count(p.b), 0u);
    read_counters(&after);
    KT_EXPECT_EQ(t, after.addr_errors - before.addr_errors, 1u);
    KT_EXPECT_EQ(t, after.forwarded, before.forwarded);

    const struct in6_addr refused[] = {in6(0), in6(0, 0, 0, 0, 0, 0, 0, 1)};
    for (const struct in6_addr &src : refused) {
        read_counters(&before);
        send_on_a(t, p, src, B_PEER, 64, 120);
        read_counters(&after);
        KT_EXPECT_EQ(t, sent_count(p.a) + sent_count(p.b), 0u);
        KT_EXPECT_EQ(t, after.addr_errors - before.addr_errors, 1u);
        KT_EXPECT_EQ(t, after.forwarded, before.forwarded);
    }

    send_on_a(t, p, A_PEER, B_PEER, 64, 120);
    expect_forwarded(t, p.b, B_PEER_MAC, A_PEER, B_PEER, 64, 120);
}

} // namespace

KTEST_SUITE(ip6fwd, KTEST_CASE(hop_limit_expiry), KTEST_CASE(forwarding_mtu), KTEST_CASE(back_out_of_the_arrival_link),
            KTEST_CASE(source_scope));
