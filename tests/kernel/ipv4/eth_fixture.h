// IPv4 on test Ethernet devices, for the suites that drive ARP and
// forwarding through the real receive path: devices that are up with an
// address and a capture of what they send, frames handed to their NAPI
// ring, and waits that poll for a condition rather than assume a speed.
//
// Addresses come from the documentation ranges (192.0.2.0/24,
// 198.51.100.0/24, 203.0.113.0/24); SIOCSIFADDR gives them their /24.
#pragma once

#include <tovix/arp.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/uaccess.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/ip.h>
#include <uapi/tovix/sockios.h>

#include "../net/testeth.h"

namespace ethfx {

constexpr __be32 ip4(u8 a, u8 b, u8 c, u8 d)
{
    return __builtin_bswap32(((u32)a << 24) | ((u32)b << 16) | ((u32)c << 8) | d);
}

constexpr u8 BCAST[ETH_ALEN] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

// A hardware address of a host on the wire (not one of our devices).
struct mac {
    u8 a[ETH_ALEN];
};
constexpr mac host_mac(u8 n) { return mac{{0x02, 0x00, 0x5e, 0x10, 0x00, n}}; }

// Polls `cond` every 10 ms for at most 30 s.
template <typename F> bool wait_for(F cond)
{
    for (int i = 0; i < 3000; i++) {
        if (cond())
            return true;
        msleep(10);
    }
    return cond();
}

// Runs `call` (a handler that copies from and to user space) on kernel
// buffers, as the ioctl and sysctl paths are entered from user space.
template <typename F> inline int from_user_space(F call)
{
    mm_segment_t old = get_fs();
    set_fs(KERNEL_DS);
    int err = call();
    set_fs(old);
    return err;
}

// `addr` in the generic socket address an ioctl request carries.
inline void set_sin(struct sockaddr *sa, __be32 addr)
{
    auto *sin = reinterpret_cast<struct sockaddr_in *>(sa);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = addr;
}

// An interface request naming `name` and carrying `addr`.
inline struct ifreq ifreq_addr(const char *name, __be32 addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    strlcpy(ifr.ifr_name, name, IFNAMSIZ);
    set_sin(&ifr.ifr_addr, addr);
    return ifr;
}

// An interface ioctl of IPv4 issued as from user space.
inline int inet_ioctl(unsigned int cmd, struct ifreq *ifr)
{
    return from_user_space([&] { return devinet_ioctl(&init_net, cmd, ifr); });
}

inline int if_ioctl(unsigned int cmd, struct net_device *dev, __be32 addr)
{
    struct ifreq ifr = ifreq_addr(dev->name, addr);
    return inet_ioctl(cmd, &ifr);
}

// Adds `addr` with its class mask (a /24 for the ranges used here).
inline int add_addr(struct net_device *dev, __be32 addr) { return if_ioctl(SIOCSIFADDR, dev, addr); }

// A further address on the device, under the alias label "<dev>:<n>".
inline int add_alias(struct net_device *dev, int n, __be32 addr)
{
    struct ifreq ifr = ifreq_addr("", addr);
    snprintf(ifr.ifr_name, IFNAMSIZ, "%s:%d", dev->name, n);
    return inet_ioctl(SIOCSIFADDR, &ifr);
}

inline struct in_device *in_dev_of(struct net_device *dev)
{
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    rtnl_unlock();
    return in_dev;
}

// A test device that is up and keeps what it sends; none (the case's
// failure) when it cannot be made or opened.  With `ipv6` its IPv6 record
// is on (testeth_create6).
inline struct net_device *up_device(ktest *t, bool ipv6 = false)
{
    struct net_device *dev = ipv6 ? testeth_create6() : testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return nullptr;
    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        testeth_destroy(dev);
        return nullptr;
    }
    testeth_capture(dev, true);
    return dev;
}

// An up test device of the IPv6 suites.
inline struct net_device *up_device6(ktest *t) { return up_device(t, true); }

// A test device that is up, carries `addr` and keeps what it sends.
inline struct net_device *addressed_device(ktest *t, __be32 addr)
{
    struct net_device *dev = up_device(t);
    if (!dev)
        return nullptr;
    KT_EXPECT(t, in_dev_of(dev) != nullptr);
    if (!in_dev_of(dev)) {
        testeth_destroy(dev);
        return nullptr;
    }
    KT_EXPECT_EQ(t, add_addr(dev, addr), 0);
    return dev;
}

// An Ethernet frame from `src` to `dst` of `type` with `len` bytes after
// the header (zeroed), padded to the 60-byte minimum as a real link
// would unless `exact`.  The payload starts at the returned pointer.
inline struct sk_buff *eth_frame(struct net_device *dev, const u8 *dst, const u8 *src, u16 type, unsigned int len,
                                 u8 **payload, bool exact = false)
{
    unsigned int total = ETH_HLEN + len;
    if (!exact && total < 60)
        total = 60;
    struct sk_buff *skb = alloc_skb(total + NET_SKB_PAD + 64, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD + 32);
    u8 *f = (u8 *)skb_put(skb, total);
    memset(f, 0, total);
    memcpy(f, dst, ETH_ALEN);
    memcpy(f + ETH_ALEN, src, ETH_ALEN);
    f[12] = (u8)(type >> 8);
    f[13] = (u8)type;
    skb->dev = dev;
    *payload = f + ETH_HLEN;
    return skb;
}

// The fields of an IPv4 header a test sets; lengths and the fragment
// word in host order.  No checksum: callers that need one compute it.
struct ip4_fields {
    unsigned int ihl = 5;
    u8 tos = 0;
    unsigned int tot_len = 20;
    u16 id = 0;
    u16 frag_off = 0;
    u8 ttl = 64;
    u8 protocol = 0;
    __be32 saddr = 0;
    __be32 daddr = 0;
};

// Writes the header's fixed 20 bytes at `at` (options, if any, follow).
inline struct iphdr *put_iphdr(void *at, const ip4_fields &f)
{
    auto *iph = static_cast<struct iphdr *>(at);
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = (u8)f.ihl;
    iph->tos = f.tos;
    iph->tot_len = htons((u16)f.tot_len);
    iph->id = htons(f.id);
    iph->frag_off = htons(f.frag_off);
    iph->ttl = f.ttl;
    iph->protocol = f.protocol;
    iph->saddr = f.saddr;
    iph->daddr = f.daddr;
    return iph;
}

// Hands the frame to the device's ring and waits until the stack has
// returned from it (whatever it sent at once is then captured).
inline bool receive(struct net_device *dev, struct sk_buff *skb)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    int target = atomic_read(&p->rx_done) + 1;
    testeth_inject_skb(dev, skb);
    return wait_for([&] { return atomic_read(&p->rx_done) >= target; });
}

inline unsigned int sent_count(struct net_device *dev) { return skb_queue_len(&testeth_priv_of(dev)->txq); }

inline void drain(struct net_device *dev)
{
    struct sk_buff *skb;
    while ((skb = testeth_sent(dev)) != nullptr)
        kfree_skb(skb);
}

constexpr __be32 A_ADDR = ip4(192, 0, 2, 1);
constexpr __be32 B_ADDR = ip4(198, 51, 100, 1);

// Device A with 192.0.2.1/24 and, when `two`, B with 198.51.100.1/24, up
// with their captures empty; a case's devices go at its end and take
// their routes and neighbour entries with them.
struct ab_devices {
    struct net_device *a = nullptr;
    struct net_device *b = nullptr;

    ab_devices() = default;
    ab_devices(const ab_devices &) = delete;
    ab_devices &operator=(const ab_devices &) = delete;
    ~ab_devices() { close(); }

    bool open(ktest *t, bool two)
    {
        a = addressed_device(t, A_ADDR);
        if (two)
            b = addressed_device(t, B_ADDR);
        if (!a || (two && !b))
            return false;
        drain(a);
        if (b)
            drain(b);
        return true;
    }

    void close()
    {
        if (a)
            testeth_destroy(a);
        if (b)
            testeth_destroy(b);
        a = b = nullptr;
    }
};

// The first captured frame of EtherType `type`, waiting for it; frames of
// other types before it are dropped.  None after 30 s.
inline struct sk_buff *next_sent(struct net_device *dev, u16 type)
{
    struct sk_buff *found = nullptr;
    wait_for([&] {
        struct sk_buff *skb;
        while ((skb = testeth_sent(dev)) != nullptr) {
            if (skb->len >= ETH_HLEN && ((skb->data[12] << 8) | skb->data[13]) == type) {
                found = skb;
                return true;
            }
            kfree_skb(skb);
        }
        return false;
    });
    return found;
}

// A permanent entry of table `tbl`: `key` is at `ha` on `dev`.
inline int put_neigh_in(struct neigh_table *tbl, const void *key, struct net_device *dev, const mac &ha)
{
    struct neighbour *n = __neigh_lookup_errno(tbl, key, dev);
    if (IS_ERR(n))
        return (int)PTR_ERR(n);
    int err = neigh_update(n, ha.a, NUD_PERMANENT, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
    neigh_release(n);
    return err;
}

// The state of `tbl`'s entry for `key` on `dev` (NUD_NONE when there is
// none) and, when `ha` is given, its address.
inline u8 neigh_state_in(struct neigh_table *tbl, const void *key, struct net_device *dev, u8 *ha = nullptr)
{
    struct neighbour *n = neigh_lookup(tbl, key, dev);
    if (!n)
        return NUD_NONE;
    read_lock_bh(&n->lock);
    u8 state = n->nud_state;
    if (ha)
        memcpy(ha, n->ha, ETH_ALEN);
    read_unlock_bh(&n->lock);
    neigh_release(n);
    return state;
}

// A permanent neighbour entry: `ip` is at `ha` on `dev`.
inline int put_neigh(struct net_device *dev, __be32 ip, const mac &ha) { return put_neigh_in(&arp_tbl, &ip, dev, ha); }

inline u8 neigh_state(struct net_device *dev, __be32 ip, u8 *ha = nullptr)
{
    return neigh_state_in(&arp_tbl, &ip, dev, ha);
}

} // namespace ethfx
