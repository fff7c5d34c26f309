// IPv4 addresses and device configuration in the kernel: address messages
// over a real NETLINK_ROUTE socket made in the kernel (so every request
// takes a user program's path), the classic ioctls with a kernel buffer,
// the loopback address, promotion of secondaries, lifetimes and netconf.
// Each case works on a fresh test Ethernet device and removes it.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <tovix/arp.h>
#include <tovix/errno.h>
#include <tovix/neighbour.h>
#include <tovix/inetdevice.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <tovix/uio.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/socket.h>
#include <uapi/tovix/sockios.h>

#include "eth_fixture.h"
#include "../net/genl_fixture.h"

namespace {

using ethfx::from_user_space;
using ethfx::ifreq_addr;
using ethfx::inet_ioctl;

struct request {
    union {
        struct nlmsghdr nlh;
        unsigned char bytes[512];
    };
    request(u16 type, u16 flags, const void *hdr, size_t hdrlen)
    {
        memset(bytes, 0, sizeof(bytes));
        nlh.nlmsg_type = type;
        nlh.nlmsg_flags = static_cast<u16>(NLM_F_REQUEST | flags);
        nlh.nlmsg_seq = 9;
        memcpy(bytes + NLMSG_HDRLEN, hdr, hdrlen);
        nlh.nlmsg_len = static_cast<u32>(NLMSG_HDRLEN + hdrlen);
    }
    void put(u16 type, const void *data, size_t len)
    {
        struct nlattr *a = reinterpret_cast<struct nlattr *>(bytes + NLMSG_ALIGN(nlh.nlmsg_len));
        a->nla_len = static_cast<u16>(NLA_HDRLEN + len);
        a->nla_type = type;
        memcpy(reinterpret_cast<unsigned char *>(a) + NLA_HDRLEN, data, len);
        nlh.nlmsg_len = NLMSG_ALIGN(nlh.nlmsg_len) + a->nla_len;
    }
    void put_u32(u16 type, u32 v) { put(type, &v, sizeof(v)); }
    void put_s32(u16 type, s32 v) { put(type, &v, sizeof(v)); }
};

unsigned char rxbuf[8192];

// The error of the answer (0: acknowledged); 1 for another message, 2 for none.
int answer_error(nlsock &s)
{
    for (;;) {
        int n = s.recv(rxbuf, sizeof(rxbuf));
        if (n < static_cast<int>(NLMSG_HDRLEN + sizeof(int)))
            return 2;
        const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rxbuf);
        if (nlh->nlmsg_type == NLMSG_ERROR)
            return static_cast<const struct nlmsgerr *>(nlmsg_data(nlh))->error;
        return 1;
    }
}

int ask(nlsock &s, request &r)
{
    r.nlh.nlmsg_flags |= NLM_F_ACK;
    int n = s.send(r.bytes, r.nlh.nlmsg_len);
    if (n < 0)
        return n;
    return answer_error(s);
}

constexpr __be32 ip(u8 a, u8 b, u8 c, u8 d) { return htonl((u32)a << 24 | (u32)b << 16 | (u32)c << 8 | d); }

// RTM_NEWADDR (or DELADDR) of local/prefixlen on dev with the given scope;
// a zero local leaves IFA_LOCAL out.
int addr_msg(nlsock &s, int type, struct net_device *dev, __be32 local, int plen, int scope = 0, u16 flags = 0,
             const struct ifa_cacheinfo *ci = nullptr)
{
    struct ifaddrmsg ifm = {};
    ifm.ifa_family = AF_INET;
    ifm.ifa_prefixlen = (u8)plen;
    ifm.ifa_scope = (u8)scope;
    ifm.ifa_index = (u32)dev->ifindex;
    request r(static_cast<u16>(type), flags, &ifm, sizeof(ifm));
    if (local)
        r.put_u32(IFA_LOCAL, local);
    if (ci)
        r.put(IFA_CACHEINFO, ci, sizeof(*ci));
    return ask(s, r);
}

// The device's addresses as (local, secondary) in list order.
struct addr_view {
    __be32 local;
    bool secondary;
};
int addrs_of(struct net_device *dev, addr_view *out, int max)
{
    int n = 0;
    rtnl_lock();
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa && n < max; ifa = ifa->ifa_next)
        out[n++] = {ifa->ifa_local, (ifa->ifa_flags & IFA_F_SECONDARY) != 0};
    rtnl_unlock();
    return n;
}

struct in_ifaddr *find_addr(struct net_device *dev, __be32 local)
{
    struct in_device *in_dev = __in_dev_get_rtnl(dev);
    for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_local == local)
            return ifa;
    return nullptr;
}

// The address start-up runs from the IPv4 family's start-up; on an image
// where that does not call it yet, the boot suite "devinet_start" brings it
// up (start-up code is freed before the other suites run).
void need_devinet() {}

void address_startup_has_run(ktest *t)
{
    rtnl_lock();
    bool up = __in_dev_get_rtnl(init_net.loopback_dev) != nullptr;
    rtnl_unlock();
    if (!up) {
        // ARP's table comes first in the family's start-up: device records
        // take their ARP parameters from it.
        if (arp_tbl.family == 0)
            arp_init();
        devinet_init();
    }
    rtnl_lock();
    KT_EXPECT(t, __in_dev_get_rtnl(init_net.loopback_dev) != nullptr);
    rtnl_unlock();
}

void secondaries_duplicates_and_bad_requests(ktest *t)
{
    need_devinet();
    nlsock s(t, &init_net, NETLINK_ROUTE);
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, s.ok() && dev);
    if (!s.ok() || !dev)
        return;

    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 2), 24), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24), -EEXIST);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 3), 24, RT_SCOPE_LINK), -EINVAL);
    // Replace updates the lifetimes of the one already there.
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24, 0, NLM_F_REPLACE), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24, 0, NLM_F_REPLACE | NLM_F_EXCL), -EEXIST);
    // No IFA_LOCAL, a prefix past 32, a short header.
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, 0, 24), -EINVAL);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 9), 33), -EINVAL);
    {
        u32 shortpay = 2;
        request r(RTM_NEWADDR, 0, &shortpay, 4);
        KT_EXPECT_EQ(t, ask(s, r), -EINVAL);
        request d(RTM_DELADDR, 0, &shortpay, 4);
        KT_EXPECT_EQ(t, ask(s, d), -EINVAL);
    }

    addr_view v[4];
    KT_EXPECT_EQ(t, addrs_of(dev, v, 4), 2);
    KT_EXPECT_EQ(t, v[0].local, ip(10, 0, 0, 1));
    KT_EXPECT(t, !v[0].secondary);
    KT_EXPECT_EQ(t, v[1].local, ip(10, 0, 0, 2));
    KT_EXPECT(t, v[1].secondary);

    KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(10, 0, 0, 7), 24), -EADDRNOTAVAIL);
    // A record-less index: no such device.
    struct ifaddrmsg ifm = {AF_INET, 24, 0, 0, 0x7fffff};
    request r(RTM_DELADDR, 0, &ifm, sizeof(ifm));
    KT_EXPECT_EQ(t, ask(s, r), -ENODEV);
    testeth_destroy(dev);
}

// Deleting the primary of a subnet with two secondaries: without promotion
// all three go; with it the first secondary leads and the other stays
// secondary behind it.
void primary_delete_drops_or_promotes(ktest *t)
{
    need_devinet();
    nlsock s(t, &init_net, NETLINK_ROUTE);
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, s.ok() && dev);
    if (!s.ok() || !dev)
        return;
    for (int promote = 0; promote <= 1; promote++) {
        rtnl_lock();
        IN_DEV_CONF_SET(__in_dev_get_rtnl(dev), PROMOTE_SECONDARIES, promote);
        rtnl_unlock();
        KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(192, 168, 9, 1), 16, RT_SCOPE_LINK), 0);
        KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24), 0);
        KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 2), 24), 0);
        KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 3), 24), 0);
        KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(10, 0, 0, 1), 24), 0);
        addr_view v[5];
        int n = addrs_of(dev, v, 5);
        if (!promote) {
            KT_EXPECT_EQ(t, n, 1);
            KT_EXPECT_EQ(t, v[0].local, ip(192, 168, 9, 1));
        } else {
            KT_EXPECT_EQ(t, n, 3);
            KT_EXPECT_EQ(t, v[0].local, ip(192, 168, 9, 1));
            KT_EXPECT_EQ(t, v[1].local, ip(10, 0, 0, 2));
            KT_EXPECT(t, !v[1].secondary);
            KT_EXPECT_EQ(t, v[2].local, ip(10, 0, 0, 3));
            KT_EXPECT(t, v[2].secondary);
            KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(10, 0, 0, 2), 24), 0);
            n = addrs_of(dev, v, 5);
            KT_EXPECT_EQ(t, n, 2);
            KT_EXPECT_EQ(t, v[1].local, ip(10, 0, 0, 3));
            KT_EXPECT(t, !v[1].secondary);
            KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(10, 0, 0, 3), 24), 0);
        }
        KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(192, 168, 9, 1), 16), 0);
        KT_EXPECT_EQ(t, addrs_of(dev, v, 5), 0);
    }
    // The victim first in the list, a primary of another subnet after it:
    // the promoted address goes after that primary.
    rtnl_lock();
    IN_DEV_CONF_SET(__in_dev_get_rtnl(dev), PROMOTE_SECONDARIES, 1);
    rtnl_unlock();
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 1), 24), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 1, 0, 1), 24), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 0, 0, 2), 24), 0);
    KT_EXPECT_EQ(t, addr_msg(s, RTM_DELADDR, dev, ip(10, 0, 0, 1), 24), 0);
    addr_view v[4];
    KT_EXPECT_EQ(t, addrs_of(dev, v, 4), 2);
    KT_EXPECT_EQ(t, v[0].local, ip(10, 1, 0, 1));
    KT_EXPECT_EQ(t, v[1].local, ip(10, 0, 0, 2));
    KT_EXPECT(t, !v[1].secondary);
    testeth_destroy(dev);
}

void lifetimes_deprecate_and_refuse(ktest *t)
{
    need_devinet();
    nlsock s(t, &init_net, NETLINK_ROUTE);
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, s.ok() && dev);
    if (!s.ok() || !dev)
        return;
    struct ifa_cacheinfo ci = {};
    ci.ifa_valid = 0;
    ci.ifa_prefered = 0;
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 2, 0, 1), 24, 0, 0, &ci), -EINVAL);
    ci.ifa_valid = 10;
    ci.ifa_prefered = 11;
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 2, 0, 1), 24, 0, 0, &ci), -EINVAL);
    ci.ifa_valid = 100;
    ci.ifa_prefered = 0;
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 2, 0, 1), 24, 0, 0, &ci), 0);
    ci.ifa_valid = 0xFFFFFFFEu; // clamped
    ci.ifa_prefered = 50;
    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, dev, ip(10, 3, 0, 1), 24, 0, 0, &ci), 0);
    rtnl_lock();
    struct in_ifaddr *a = find_addr(dev, ip(10, 2, 0, 1));
    KT_EXPECT(t, a && (a->ifa_flags & IFA_F_DEPRECATED) && !(a->ifa_flags & IFA_F_PERMANENT));
    KT_EXPECT(t, a && a->ifa_valid_lft == 100);
    struct in_ifaddr *b = find_addr(dev, ip(10, 3, 0, 1));
    KT_EXPECT(t, b && b->ifa_valid_lft == 8589934u && b->ifa_preferred_lft == 50);
    KT_EXPECT(t, b && !(b->ifa_flags & (IFA_F_DEPRECATED | IFA_F_PERMANENT)));
    rtnl_unlock();
    testeth_destroy(dev);
}

void loopback_up_adds_127_0_0_1_once(ktest *t)
{
    need_devinet();
    struct net_device *lo = init_net.loopback_dev;
    rtnl_lock();
    int err = dev_change_flags(lo, lo->flags | IFF_UP);
    KT_EXPECT_EQ(t, err, 0);
    // A second up of a device already up: nothing more.
    dev_change_flags(lo, lo->flags | IFF_UP);
    struct in_device *in_dev = __in_dev_get_rtnl(lo);
    int n = 0;
    for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : nullptr; ifa; ifa = ifa->ifa_next)
        if (ifa->ifa_local == ip(127, 0, 0, 1))
            n++;
    KT_EXPECT_EQ(t, n, 1);
    struct in_ifaddr *ifa = find_addr(lo, ip(127, 0, 0, 1));
    KT_EXPECT(t, ifa != nullptr);
    if (ifa) {
        KT_EXPECT_EQ(t, ifa->ifa_prefixlen, 8);
        KT_EXPECT_EQ(t, ifa->ifa_scope, RT_SCOPE_HOST);
        KT_EXPECT_STREQ(t, ifa->ifa_label, "lo");
        KT_EXPECT(t, ifa->ifa_flags & IFA_F_PERMANENT);
    }
    KT_EXPECT_EQ(t, IN_DEV_CONF_GET(in_dev, NOXFRM), 1);
    rtnl_unlock();
    KT_EXPECT(t, inet_select_addr(lo, 0, RT_SCOPE_HOST) == ip(127, 0, 0, 1));
    // A host-scope address never answers for a wider scope.
    KT_EXPECT(t, inet_select_addr(lo, 0, RT_SCOPE_UNIVERSE) != ip(127, 0, 0, 1));
    struct net_device *found = __ip_dev_find(&init_net, ip(127, 0, 0, 1), false);
    KT_EXPECT(t, found == lo);
}

// The set-address ioctl takes the class mask; aliases are labelled
// addresses of their own.
void ioctl_class_masks_and_alias_labels(ktest *t)
{
    need_devinet();
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct {
        __be32 addr;
        int ret;
        int plen;
        __be32 bcast;
    } cases[] = {
        {ip(10, 1, 2, 3), 0, 8, ip(10, 255, 255, 255)},
        {ip(172, 16, 1, 1), 0, 16, ip(172, 16, 255, 255)},
        {ip(192, 168, 1, 1), 0, 24, ip(192, 168, 1, 255)},
        {ip(0, 0, 0, 5), 0, 0, ip(255, 255, 255, 255)},
        {ip(224, 0, 0, 1), -EINVAL, 0, 0},
        {ip(240, 0, 0, 1), -EINVAL, 0, 0},
    };
    for (const auto &c : cases) {
        struct ifreq ifr = ifreq_addr(dev->name, c.addr);
        KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFADDR, &ifr), c.ret);
        if (c.ret)
            continue;
        rtnl_lock();
        struct in_ifaddr *ifa = find_addr(dev, c.addr);
        KT_EXPECT(t, ifa != nullptr);
        if (ifa) {
            KT_EXPECT_EQ(t, ifa->ifa_prefixlen, c.plen);
            KT_EXPECT_EQ(t, ifa->ifa_broadcast, c.bcast);
        }
        rtnl_unlock();
        struct ifreq g = ifreq_addr(dev->name, 0);
        KT_EXPECT_EQ(t, inet_ioctl(SIOCGIFADDR, &g), 0);
        KT_EXPECT_EQ(t, reinterpret_cast<struct sockaddr_in *>(&g.ifr_addr)->sin_addr.s_addr, c.addr);
    }
    // An alias: its own address and label, found by the full name.
    char alias[IFNAMSIZ];
    snprintf(alias, sizeof(alias), "%s:1", dev->name);
    struct ifreq a = ifreq_addr(alias, ip(10, 9, 9, 9));
    KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFADDR, &a), 0);
    struct ifreq m = ifreq_addr(alias, ip(255, 255, 255, 0));
    KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFNETMASK, &m), 0);
    struct ifreq bad = ifreq_addr(alias, ip(255, 0, 255, 0));
    KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFNETMASK, &bad), -EINVAL);
    rtnl_lock();
    struct in_ifaddr *ifa = find_addr(dev, ip(10, 9, 9, 9));
    KT_EXPECT(t, ifa && !strcmp(ifa->ifa_label, alias));
    KT_EXPECT(t, ifa && ifa->ifa_prefixlen == 24 && ifa->ifa_broadcast == ip(10, 9, 9, 255));
    rtnl_unlock();
    struct ifreq g = ifreq_addr(alias, 0);
    KT_EXPECT_EQ(t, inet_ioctl(SIOCGIFNETMASK, &g), 0);
    KT_EXPECT_EQ(t, reinterpret_cast<struct sockaddr_in *>(&g.ifr_addr)->sin_addr.s_addr, ip(255, 255, 255, 0));
    // Flags without IFF_UP on the alias delete its address only.
    struct ifreq f;
    memset(&f, 0, sizeof(f));
    strlcpy(f.ifr_name, alias, IFNAMSIZ);
    f.ifr_flags = 0;
    KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFFLAGS, &f), 0);
    rtnl_lock();
    KT_EXPECT(t, find_addr(dev, ip(10, 9, 9, 9)) == nullptr);
    KT_EXPECT(t, find_addr(dev, ip(0, 0, 0, 5)) != nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(t, inet_ioctl(SIOCSIFFLAGS, &f), -EADDRNOTAVAIL);
    struct ifreq none = ifreq_addr("nosuchdev0", 0);
    KT_EXPECT_EQ(t, inet_ioctl(SIOCGIFADDR, &none), -ENODEV);
    KT_EXPECT_EQ(t, inet_ioctl(SIOCGIFBRDADDR + 0x100, &none), -EINVAL);
    testeth_destroy(dev);
}

// netconf for "default", an unknown index, and default propagation that
// stops at a device with an address of its own.
// A mask must be a run of ones from the top, and an address checked with
// it may carry no bits outside it (a network number, not a host).
void bad_mask_refuses_host_bits_and_holes(ktest *t)
{
    const struct {
        __be32 mask, addr;
        bool bad;
    } cases[] = {
        {ip(255, 255, 255, 0), ip(10, 9, 9, 0), false},
        {ip(255, 255, 255, 0), ip(10, 9, 9, 9), true},
        {ip(255, 255, 0, 0), ip(172, 16, 0, 0), false},
        {ip(255, 255, 0, 0), ip(172, 16, 1, 0), true},
        {ip(255, 255, 255, 255), ip(192, 168, 1, 1), false},
        {ip(0, 0, 0, 0), 0, false},
        {ip(255, 0, 255, 0), 0, true},
        {ip(0, 255, 255, 255), 0, true},
    };
    for (const auto &c : cases)
        KT_EXPECT_EQ(t, bad_mask(c.mask, c.addr), c.bad);
}

void netconf_and_default_propagation(ktest *t)
{
    need_devinet();
    nlsock s(t, &init_net, NETLINK_ROUTE);
    struct net_device *plain = testeth_create();
    struct net_device *addressed = testeth_create();
    KT_EXPECT(t, s.ok() && plain && addressed);
    if (!s.ok() || !plain || !addressed)
        return;

    struct netconfmsg ncm = {AF_INET};
    request r(RTM_GETNETCONF, 0, &ncm, sizeof(ncm));
    r.put_s32(NETCONFA_IFINDEX, NETCONFA_IFINDEX_DEFAULT);
    r.nlh.nlmsg_flags |= NLM_F_ACK;
    KT_EXPECT(t, s.send(r.bytes, r.nlh.nlmsg_len) > 0);
    int n = s.recv(rxbuf, sizeof(rxbuf));
    KT_EXPECT(t, n > (int)NLMSG_HDRLEN);
    const struct nlmsghdr *nlh = reinterpret_cast<const struct nlmsghdr *>(rxbuf);
    KT_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWNETCONF);
    KT_EXPECT_EQ(t, nlh->nlmsg_len, NLMSG_HDRLEN + 4 + 5 * 8);
    struct nlattr *tb[NETCONFA_MAX + 1];
    KT_EXPECT_EQ(t, nlmsg_parse(nlh, sizeof(struct netconfmsg), tb, NETCONFA_MAX, nullptr), 0);
    KT_EXPECT(t, tb[NETCONFA_IFINDEX] && nla_get_s32(tb[NETCONFA_IFINDEX]) == NETCONFA_IFINDEX_DEFAULT);
    answer_error(s); // the acknowledgement

    request bad(RTM_GETNETCONF, 0, &ncm, sizeof(ncm));
    bad.put_s32(NETCONFA_IFINDEX, 0x7ffffff);
    KT_EXPECT_EQ(t, ask(s, bad), -EINVAL);
    request noidx(RTM_GETNETCONF, 0, &ncm, sizeof(ncm));
    KT_EXPECT_EQ(t, ask(s, noidx), -EINVAL);

    KT_EXPECT_EQ(t, addr_msg(s, RTM_NEWADDR, addressed, ip(10, 4, 0, 1), 24), 0);
    // A write through the "default" handler, as the sysctl file does it.
    struct ipv4_devconf *dflt = init_net.ipv4.devconf_dflt;
    struct ctl_table *tbl = dflt->sysctl->ctl_table_arg;
    struct ctl_table *rp = nullptr;
    for (struct ctl_table *e = tbl; e->procname; e++)
        if (!strcmp(e->procname, "rp_filter"))
            rp = e;
    KT_EXPECT(t, rp != nullptr);
    if (rp) {
        char text[] = "2\n";
        size_t len = 2;
        loff_t pos = 0;
        KT_EXPECT_EQ(t, from_user_space([&] { return rp->proc_handler(rp, 1, text, &len, &pos); }), 0);
        rtnl_lock();
        KT_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(plain), RP_FILTER), 2);
        KT_EXPECT_EQ(t, IN_DEV_CONF_GET(__in_dev_get_rtnl(addressed), RP_FILTER), 0);
        rtnl_unlock();
        char zero[] = "0\n";
        len = 2;
        pos = 0;
        from_user_space([&] { return rp->proc_handler(rp, 1, zero, &len, &pos); });
    }
    testeth_destroy(plain);
    testeth_destroy(addressed);
}

} // namespace

KTEST_BOOT_SUITE(devinet_start, KTEST_CASE(address_startup_has_run));
KTEST_SUITE(devinet, KTEST_CASE(secondaries_duplicates_and_bad_requests), KTEST_CASE(primary_delete_drops_or_promotes),
            KTEST_CASE(lifetimes_deprecate_and_refuse), KTEST_CASE(loopback_up_adds_127_0_0_1_once),
            KTEST_CASE(ioctl_class_masks_and_alias_labels), KTEST_CASE(bad_mask_refuses_host_bits_and_holes),
            KTEST_CASE(netconf_and_default_propagation));
