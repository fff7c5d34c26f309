// The two-device IPv6 fixture (ip6_fixture.h).
#include "ip6_fixture.h"

#include "addrcf_fixture.h"

#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>
#include <uapi/tovix/ipv6_route.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace ip6fx {

struct in6_addr link_local_of(const struct net_device *dev)
{
    struct in6_addr a = LL_PREFIX;
    const u8 *m = dev->dev_addr;
    a.s6_addr[8] = (u8)(m[0] ^ 0x02);
    a.s6_addr[9] = m[1];
    a.s6_addr[10] = m[2];
    a.s6_addr[11] = 0xff;
    a.s6_addr[12] = 0xfe;
    a.s6_addr[13] = m[3];
    a.s6_addr[14] = m[4];
    a.s6_addr[15] = m[5];
    return a;
}

struct inet6_dev *idev_of(struct net_device *dev)
{
    rtnl_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    rtnl_unlock();
    return idev;
}

int give_addr(struct net_device *dev, const struct in6_addr &addr, int plen, int scope)
{
    rtnl_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        add_addr(idev, &addr, plen, scope);
    rtnl_unlock();
    if (!idev)
        return -ENODEV;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &addr, dev, 1);
    if (!ifp)
        return -EADDRNOTAVAIL;
    in6_ifa_put(ifp);
    return 0;
}

int take_addr(struct net_device *dev, const struct in6_addr &addr)
{
    rtnl_lock();
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &addr, dev, 1);
    if (ifp)
        ipv6_del_addr(ifp);
    rtnl_unlock();
    return ifp ? 0 : -EADDRNOTAVAIL;
}

int add_route6(struct net_device *dev, const struct in6_addr &dst, int plen, const struct in6_addr *gw, u32 metric)
{
    struct fib6_config cfg = {};
    cfg.fc_table = RT6_TABLE_MAIN;
    cfg.fc_metric = metric ? metric : IP6_RT_PRIO_USER;
    cfg.fc_ifindex = dev->ifindex;
    cfg.fc_dst = dst;
    cfg.fc_dst_len = plen;
    cfg.fc_flags = RTF_UP;
    if (gw) {
        cfg.fc_gateway = *gw;
        cfg.fc_flags |= RTF_GATEWAY;
    }
    cfg.fc_protocol = RTPROT_KERNEL;
    cfg.fc_nlinfo.nl_net = dev_net(dev);
    rtnl_lock();
    int err = ip6_route_add(&cfg);
    rtnl_unlock();
    return err;
}

int put_neigh6(struct net_device *dev, const struct in6_addr &addr, const mac &ha)
{
    return ethfx::put_neigh_in(&nd_tbl, &addr, dev, ha);
}

u8 neigh6_state(struct net_device *dev, const struct in6_addr &addr, u8 *ha)
{
    return ethfx::neigh_state_in(&nd_tbl, &addr, dev, ha);
}

struct sk_buff *ip6_frame(struct net_device *dev, const mac &src, const ip6_fields &f, unsigned int payload,
                          u8 **body)
{
    u8 *p = nullptr;
    struct sk_buff *skb = ethfx::eth_frame(dev, dev->dev_addr, src.a, ETH_P_IPV6_HOST,
                                           (unsigned int)sizeof(struct ipv6hdr) + payload, &p);
    if (!skb)
        return nullptr;
    auto *h = reinterpret_cast<struct ipv6hdr *>(p);
    u32 word = (u32)f.version << 28 | (u32)f.tclass << 20 | (f.flowlabel & 0xfffff);
    p[0] = (u8)(word >> 24);
    p[1] = (u8)(word >> 16);
    p[2] = (u8)(word >> 8);
    p[3] = (u8)word;
    u16 plen = (u16)(f.payload_len < 0 ? payload : (unsigned int)f.payload_len);
    h->payload_len = htons(plen);
    h->nexthdr = f.nexthdr;
    h->hop_limit = f.hop_limit;
    h->saddr = f.saddr;
    h->daddr = f.daddr;
    if (body)
        *body = p + sizeof(struct ipv6hdr);
    return skb;
}

namespace {

// An up device that keeps what it sends, with its global and link-local
// addresses, the routes of both and its peer's neighbour entry.
struct net_device *addressed_device6(ktest *t, const struct in6_addr &addr, const struct in6_addr &prefix,
                                     const struct in6_addr &peer, const mac &peer_mac, struct in6_addr *ll)
{
    // Devices that send nothing of their own accord: no detection, no
    // router solicitation (their records copy "default" when they register).
    struct net_device *dev = addrcffx::quiet_device(t);
    if (!dev)
        return nullptr;
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, idev != nullptr);
    if (!idev) {
        testeth_destroy(dev);
        return nullptr;
    }
    *ll = link_local_of(dev);
    KT_EXPECT_EQ(t, give_addr(dev, addr, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(dev, *ll, 64, IFA_LINK), 0);
    KT_EXPECT_EQ(t, add_route6(dev, prefix, 64), 0);
    KT_EXPECT_EQ(t, add_route6(dev, LL_PREFIX, 64), 0);
    KT_EXPECT_EQ(t, put_neigh6(dev, peer, peer_mac), 0);
    return dev;
}

void set_forwarding(struct net_device *dev, int on)
{
    struct inet6_dev *idev = idev_of(dev);
    if (idev)
        WRITE_ONCE(idev->cnf.forwarding, on);
}

} // namespace

bool ip6_pair::open(ktest *t)
{
    a = addressed_device6(t, A_ADDR, A_PREFIX, A_PEER, A_PEER_MAC, &a_ll);
    b = addressed_device6(t, B_ADDR, B_PREFIX, B_PEER, B_PEER_MAC, &b_ll);
    if (!a || !b || t->failures)
        return false;
    rtnl_lock();
    saved_forwarding = init_net.ipv6.devconf_all->forwarding;
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, 1);
    forwarding_set = true;
    rtnl_unlock();
    set_forwarding(a, 1);
    set_forwarding(b, 1);
    drain(a);
    drain(b);
    return true;
}

void ip6_pair::close()
{
    if (forwarding_set) {
        rtnl_lock();
        WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, saved_forwarding);
        rtnl_unlock();
        forwarding_set = false;
    }
    if (a)
        testeth_destroy(a);
    if (b)
        testeth_destroy(b);
    a = b = nullptr;
}

} // namespace ip6fx
