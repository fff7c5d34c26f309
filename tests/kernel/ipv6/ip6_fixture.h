// IPv6 on two test Ethernet devices, for the suites that drive receive,
// forwarding and ICMPv6 through the real paths: A carries 2001:db8:1::1/64
// and B 2001:db8:2::1/64, each with its link-local fe80::/64 address made
// from its hardware address (all from `add_addr`), the on-link routes of
// both prefixes and of fe80::/64, a permanent neighbour entry for one peer
// host on each link (2001:db8:1::2 and 2001:db8:2::2), forwarding on for
// "all" and both devices, and a capture of what each device sends.
//
// Frames handed to a device's ring take the real path (NAPI, `ipv6_rcv`,
// routing, delivery or forwarding, output, the neighbour); what leaves is
// read from the device's capture.  Waits poll for a condition (the IPv4
// fixture's helpers) and never assume a speed.
#pragma once

#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/ipv6.h>
#include <tovix/ktest.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6.h>

#include "../ipv4/eth_fixture.h"

// Ends the case when a precondition fails.
#define REQUIRE(t, cond)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            ktest_fail((t), __FILE__, __LINE__, "required: %s", #cond);    \
            return;                                                        \
        }                                                                  \
    } while (0)

namespace ip6fx {

using ethfx::host_mac;
using ethfx::mac;

constexpr u16 ETH_P_IPV6_HOST = 0x86DD;

// An address from its eight 16-bit groups.
constexpr struct in6_addr in6(u16 g0, u16 g1 = 0, u16 g2 = 0, u16 g3 = 0, u16 g4 = 0, u16 g5 = 0, u16 g6 = 0,
                              u16 g7 = 0)
{
    return {{{(u8)(g0 >> 8), (u8)g0, (u8)(g1 >> 8), (u8)g1, (u8)(g2 >> 8), (u8)g2, (u8)(g3 >> 8), (u8)g3,
              (u8)(g4 >> 8), (u8)g4, (u8)(g5 >> 8), (u8)g5, (u8)(g6 >> 8), (u8)g6, (u8)(g7 >> 8), (u8)g7}}};
}

constexpr struct in6_addr A_ADDR = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 1);
constexpr struct in6_addr B_ADDR = in6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 1);
constexpr struct in6_addr A_PEER = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 2);
constexpr struct in6_addr B_PEER = in6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 2);
constexpr struct in6_addr A_PREFIX = in6(0x2001, 0xdb8, 1);
constexpr struct in6_addr B_PREFIX = in6(0x2001, 0xdb8, 2);
constexpr struct in6_addr LL_PREFIX = in6(0xfe80);
constexpr mac A_PEER_MAC = host_mac(0x61);
constexpr mac B_PEER_MAC = host_mac(0x62);

inline bool same_addr(const struct in6_addr &a, const struct in6_addr &b) { return ipv6_addr_equal(&a, &b); }

// fe80::/64 with the modified EUI-64 identifier of the device's address.
struct in6_addr link_local_of(const struct net_device *dev);

// The device's IPv6 record (no reference), or none.
struct inet6_dev *idev_of(struct net_device *dev);

// `add_addr` under the RTNL; 0 when the address is then on the device.
int give_addr(struct net_device *dev, const struct in6_addr &addr, int plen, int scope);
// Deletes the address from the device; -EADDRNOTAVAIL when it is not there.
int take_addr(struct net_device *dev, const struct in6_addr &addr);

// A route in the main table through `dev` (to `gw` when given).
int add_route6(struct net_device *dev, const struct in6_addr &dst, int plen, const struct in6_addr *gw = nullptr,
               u32 metric = 0);

// A permanent neighbour entry: `addr` is at `ha` on `dev`.
int put_neigh6(struct net_device *dev, const struct in6_addr &addr, const mac &ha);
// The entry's state (NUD_NONE when there is none) and, given `ha`, its address.
u8 neigh6_state(struct net_device *dev, const struct in6_addr &addr, u8 *ha = nullptr);

// The IPv6 header fields a test sets; lengths in host order.  A negative
// `payload_len` means "the payload's true length".
struct ip6_fields {
    u8 version = 6;
    u8 tclass = 0;
    u32 flowlabel = 0;
    int payload_len = -1;
    u8 nexthdr = 59; // no next header
    u8 hop_limit = 64;
    struct in6_addr saddr = A_PEER;
    struct in6_addr daddr = B_PEER;
};

// An Ethernet frame from `src` to `dev`'s own address carrying the IPv6
// header of `f` and `payload` bytes (zeroed, returned in `*body`).
struct sk_buff *ip6_frame(struct net_device *dev, const mac &src, const ip6_fields &f, unsigned int payload,
                          u8 **body);
// Hands the frame to `dev`'s ring and waits until the stack returned from it.
inline bool inject(struct net_device *dev, struct sk_buff *skb) { return ethfx::receive(dev, skb); }
// The first IPv6 frame `dev` sent (waiting for it; none after the
// fixture's patience), with other frames before it dropped.  The caller
// frees it; the IPv6 header starts at ETH_HLEN.
inline struct sk_buff *next_sent6(struct net_device *dev) { return ethfx::next_sent(dev, ETH_P_IPV6_HOST); }
inline const struct ipv6hdr *ip6_of(const struct sk_buff *skb)
{
    return reinterpret_cast<const struct ipv6hdr *>(skb->data + ETH_HLEN);
}
inline void drain(struct net_device *dev) { ethfx::drain(dev); }
inline unsigned int sent_count(struct net_device *dev) { return ethfx::sent_count(dev); }

// The two devices.  `open` builds everything above (failures are the
// case's); the destructor takes the devices, and with them their
// addresses, routes and neighbour entries, and restores forwarding.
struct ip6_pair {
    struct net_device *a = nullptr;
    struct net_device *b = nullptr;
    struct in6_addr a_ll{}, b_ll{};

    ip6_pair() = default;
    ip6_pair(const ip6_pair &) = delete;
    ip6_pair &operator=(const ip6_pair &) = delete;
    ~ip6_pair() { close(); }

    bool open(ktest *t);
    void close();

private:
    int saved_forwarding = 0;
    bool forwarding_set = false;
};

} // namespace ip6fx
