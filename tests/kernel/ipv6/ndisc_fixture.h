// Neighbour discovery on one test Ethernet device acting as a host: the
// device is up with forwarding off, carries HOST_ADDR/64 and its
// confirmed link-local address (detection and router solicitation off
// for it), the on-link
// routes of both, and a capture of what it sends.  A peer router sits on
// the link at PEER_LL / PEER_MAC.
//
// Messages are built as bytes (`nd_msg_bytes`) and either handed to the
// neighbour-discovery receive as if they had just arrived on the device
// (`deliver`, any destination, as multicast filtering would let them in)
// or injected as whole frames through the real receive path
// (`inject_frame`).  What the device sends is read from its capture:
// `next_nd` waits for a message of one type, and `after_sentinel` asks a
// question whose answer is known to come and returns what was sent
// before it, so "nothing was sent" never depends on a wait.
#pragma once

#include <tovix/checksum.h>
#include <tovix/ip6_route.h>
#include <tovix/ndisc.h>
#include <tovix/rcupdate.h>
#include <tovix/string.h>
#include <uapi/tovix/icmpv6.h>

#include "addrcf_fixture.h"
#include "ip6_fixture.h"

namespace ndfx {

using namespace ip6fx;

constexpr struct in6_addr ALL_NODES = in6(0xff02, 0, 0, 0, 0, 0, 0, 1);
constexpr struct in6_addr HOST_PREFIX = in6(0x2001, 0xdb8, 7);
constexpr struct in6_addr HOST_ADDR = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
constexpr struct in6_addr PEER_LL = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x71);
constexpr mac PEER_MAC = host_mac(0x71);

inline struct in6_addr solicited_node(const struct in6_addr &a)
{
    struct in6_addr m;
    addrconf_addr_solict_mult(&a, &m);
    return m;
}

// An ND message from its ICMPv6 header: type, code, header bytes 4-7,
// then body bytes appended in order.
struct nd_msg_bytes {
    struct in6_addr saddr = PEER_LL;
    struct in6_addr daddr = HOST_ADDR;
    u8 hop_limit = 255;
    u8 b[600] = {};
    int len = 8;

    nd_msg_bytes(u8 type, const struct in6_addr &src, const struct in6_addr &dst) : saddr(src), daddr(dst)
    {
        b[0] = type;
    }
    nd_msg_bytes &code(u8 c)
    {
        b[1] = c;
        return *this;
    }
    nd_msg_bytes &hdr4(u8 b4, u8 b5 = 0, u8 b6 = 0, u8 b7 = 0)
    {
        b[4] = b4;
        b[5] = b5;
        b[6] = b6;
        b[7] = b7;
        return *this;
    }
    nd_msg_bytes &put(const void *p, int n)
    {
        memcpy(b + len, p, (size_t)n);
        len += n;
        return *this;
    }
    nd_msg_bytes &put_addr(const struct in6_addr &a) { return put(&a, 16); }
    nd_msg_bytes &put_be32(u32 v)
    {
        const __be32 w = htonl(v);
        return put(&w, 4);
    }
    // A link-layer address option of `units` × 8 bytes (1 fits Ethernet).
    nd_msg_bytes &put_lladdr(u8 type, const mac &m, int units = 1)
    {
        u8 o[32] = {};
        o[0] = type;
        o[1] = (u8)units;
        memcpy(o + 2, m.a, ETH_ALEN);
        return put(o, units * 8);
    }
    // Any option: type, length in units, then `body` (zero-filled).
    nd_msg_bytes &put_opt(u8 type, u8 units, const u8 *body = nullptr, int body_len = 0)
    {
        u8 o[64] = {};
        o[0] = type;
        o[1] = units;
        if (body)
            memcpy(o + 2, body, (size_t)body_len);
        return put(o, units ? units * 8 : 2);
    }
};

// Hands `m` to neighbour-discovery receive as arrived on `dev`, bottom
// halves off as in packet receive.  `pkt_type` tells how the link saw it.
inline void deliver(struct net_device *dev, const nd_msg_bytes &m, u8 pkt_type = PACKET_HOST)
{
    struct sk_buff *skb = alloc_skb(128 + 40 + (unsigned)m.len, GFP_KERNEL_CTX);
    if (!skb)
        return;
    skb_reserve(skb, 128);
    skb_reset_network_header(skb);
    auto *h = reinterpret_cast<struct ipv6hdr *>(skb_put(skb, sizeof(struct ipv6hdr)));
    memset(h, 0, sizeof(*h));
    h->version = 6;
    h->payload_len = htons((u16)m.len);
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = m.hop_limit;
    h->saddr = m.saddr;
    h->daddr = m.daddr;
    memcpy(skb_put(skb, (unsigned)m.len), m.b, (size_t)m.len);
    skb_pull(skb, sizeof(struct ipv6hdr));
    skb_reset_transport_header(skb);
    skb->dev = dev;
    skb->protocol = htons(ETH_P_IPV6_HOST);
    skb->pkt_type = pkt_type;
    local_bh_disable();
    rcu_read_lock();
    ndisc_rcv(skb);
    rcu_read_unlock();
    local_bh_enable();
    kfree_skb(skb);
}

// The same message as a whole frame from PEER_MAC to `dst_mac` through
// the device's receive path (checksum filled in).
inline bool inject_frame(struct net_device *dev, const nd_msg_bytes &m, const u8 *dst_mac)
{
    u8 *p = nullptr;
    struct sk_buff *skb =
        ethfx::eth_frame(dev, dst_mac, PEER_MAC.a, ETH_P_IPV6_HOST, (unsigned)(sizeof(struct ipv6hdr) + m.len), &p);
    if (!skb)
        return false;
    auto *h = reinterpret_cast<struct ipv6hdr *>(p);
    p[0] = 0x60;
    h->payload_len = htons((u16)m.len);
    h->nexthdr = IPPROTO_ICMPV6;
    h->hop_limit = m.hop_limit;
    h->saddr = m.saddr;
    h->daddr = m.daddr;
    u8 *icmp = p + sizeof(struct ipv6hdr);
    memcpy(icmp, m.b, (size_t)m.len);
    icmp[2] = icmp[3] = 0;
    const __sum16 sum =
        csum_ipv6_magic(&m.saddr, &m.daddr, (u32)m.len, IPPROTO_ICMPV6, csum_partial(icmp, m.len, 0));
    memcpy(icmp + 2, &sum, 2);
    return inject(dev, skb);
}

// One sent ND message, copied out of its frame.
struct sent_nd {
    bool found = false;
    u8 dst_mac[ETH_ALEN] = {};
    struct in6_addr saddr{}, daddr{};
    u8 hop_limit = 0;
    u8 b[1300] = {};
    int len = 0;

    u8 type() const { return b[0]; }
    const struct in6_addr &target() const { return *reinterpret_cast<const struct in6_addr *>(b + 8); }
    // The first option of `type` after `off` bytes of fixed part, or null.
    const u8 *option(u8 type, int off) const
    {
        for (int i = off; i + 2 <= len && b[i + 1];) {
            if (b[i] == type)
                return b + i;
            i += b[i + 1] * 8;
        }
        return nullptr;
    }
};

// Parses a captured frame into `out` when it is an ICMPv6 ND message of
// one of the types 133-137 (no extension headers); frees it.
inline bool take_nd(struct sk_buff *skb, sent_nd *out)
{
    bool ok = false;
    if (skb->len >= ETH_HLEN + sizeof(struct ipv6hdr) + 8 && ((skb->data[12] << 8) | skb->data[13]) == 0x86DD) {
        const struct ipv6hdr *h = ip6_of(skb);
        const u8 *icmp = skb->data + ETH_HLEN + sizeof(struct ipv6hdr);
        if (h->nexthdr == IPPROTO_ICMPV6 && icmp[0] >= 133 && icmp[0] <= 137) {
            memcpy(out->dst_mac, skb->data, ETH_ALEN);
            out->saddr = h->saddr;
            out->daddr = h->daddr;
            out->hop_limit = h->hop_limit;
            out->len = (int)(skb->len - ETH_HLEN - sizeof(struct ipv6hdr));
            if (out->len > (int)sizeof(out->b))
                out->len = (int)sizeof(out->b);
            memcpy(out->b, icmp, (size_t)out->len);
            out->found = true;
            ok = true;
        }
    }
    kfree_skb(skb);
    return ok;
}

// The next sent message of `type` (for solicitations and advertisements
// with `target` when given), others before it dropped; none after the
// fixture's patience.
inline sent_nd next_nd(struct net_device *dev, u8 type, const struct in6_addr *target = nullptr)
{
    sent_nd m;
    ethfx::wait_for([&] {
        struct sk_buff *skb;
        while ((skb = testeth_sent(dev)) != nullptr) {
            sent_nd c;
            if (take_nd(skb, &c) && c.type() == type && (!target || same_addr(c.target(), *target))) {
                m = c;
                return true;
            }
        }
        return false;
    });
    return m;
}

// Solicits the device's link-local address from the peer and hands
// `each` every ND message sent before that answer.  False when the
// sentinel's answer never came.
template <typename F> bool before_sentinel(struct net_device *dev, const struct in6_addr &ll, F each)
{
    nd_msg_bytes ns(NDISC_NEIGHBOUR_SOLICITATION, PEER_LL, ll);
    ns.put_addr(ll).put_lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);
    deliver(dev, ns);
    bool done = false;
    ethfx::wait_for([&] {
        struct sk_buff *skb;
        while ((skb = testeth_sent(dev)) != nullptr) {
            sent_nd c;
            if (!take_nd(skb, &c))
                continue;
            if (c.type() == NDISC_NEIGHBOUR_ADVERTISEMENT && same_addr(c.target(), ll) &&
                same_addr(c.daddr, PEER_LL)) {
                done = true;
                return true;
            }
            each(c);
        }
        return false;
    });
    return done;
}

// The advertisement for `target` sent before the sentinel's answer, if
// any, in `*out`.
inline bool after_sentinel(struct net_device *dev, const struct in6_addr &ll, const struct in6_addr &target,
                           sent_nd *out)
{
    return before_sentinel(dev, ll, [&](const sent_nd &c) {
        if (c.type() == NDISC_NEIGHBOUR_ADVERTISEMENT && same_addr(c.target(), target))
            *out = c;
    });
}

// The host device.  The destructor takes it and everything on it.
struct nd_host {
    struct net_device *dev = nullptr;
    struct in6_addr ll{};

    nd_host() = default;
    nd_host(const nd_host &) = delete;
    nd_host &operator=(const nd_host &) = delete;
    ~nd_host()
    {
        if (dev)
            testeth_destroy(dev);
    }

    bool open(ktest *t)
    {
        // No detection or router solicitation of its own: what it sends
        // is what a case asked for.
        dev = addrcffx::quiet_device(t);
        if (!dev)
            return false;
        struct inet6_dev *idev = idev_of(dev);
        KT_EXPECT(t, idev != nullptr);
        if (!idev)
            return false;
        WRITE_ONCE(idev->cnf.forwarding, 0);
        ll = link_local_of(dev);
        KT_EXPECT_EQ(t, give_addr(dev, HOST_ADDR, 64, IFA_GLOBAL), 0);
        KT_EXPECT_EQ(t, give_addr(dev, ll, 64, IFA_LINK), 0);
        // The device may have made fe80::/64 itself when it came up.
        const int r1 = add_route6(dev, HOST_PREFIX, 64), r2 = add_route6(dev, LL_PREFIX, 64);
        KT_EXPECT(t, r1 == 0 || r1 == -EEXIST);
        KT_EXPECT(t, r2 == 0 || r2 == -EEXIST);
        drain(dev);
        return !t->failures;
    }

    struct inet6_dev *idev() const { return idev_of(dev); }
};

} // namespace ndfx
