// Anycast addresses through the kernel calls a socket option makes (no
// program can open an IPv6 socket yet): joins shared by two sockets on
// one entry, a socket's close leaving what it joined, the refusals of a
// host and of any node, the link-local rule of the source test, and the
// subnet-router address of a router's prefix.  On the two-device fixture.
#include <tovix/errno.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/ipv6_anycast.h>
#include <tovix/ipv6_sock.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/rtnetlink.h>
#include <tovix/sock.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/ipv6_route.h>

#include "ip6_fixture.h"

namespace {

using namespace ip6fx;

struct raw_socket {
    struct socket *s = nullptr;
    ~raw_socket() { close(); }
    void close()
    {
        if (s)
            sock_release(s);
        s = nullptr;
    }
};

// The entry of `addr` on `dev` and its joins, or -1 when there is none.
// (Any context: the RTNL may be held.)
int users_of(struct net_device *dev, const struct in6_addr &addr)
{
    int users = -1;
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev) {
        read_lock_bh(&idev->lock);
        for (struct ifacaddr6 *aca = idev->ac_list; aca; aca = aca->aca_next)
            if (ipv6_addr_equal(&aca->aca_addr, &addr))
                users = aca->aca_users;
        read_unlock_bh(&idev->lock);
    }
    rcu_read_unlock();
    return users;
}

// Whether a lookup of `addr` finds the anycast host route through `dev`.
bool anycast_route(struct net_device *dev, const struct in6_addr &addr)
{
    struct rt6_info *rt = rt6_lookup(&init_net, &addr, nullptr, dev->ifindex, 1);
    if (!rt)
        return false;
    bool ok = (rt->rt6i_flags & RTF_ANYCAST) && ipv6_addr_equal(&rt->rt6i_dst.addr, &addr) &&
              rt->rt6i_dst.plen == 128;
    ip6_rt_put(rt);
    return ok;
}

void joins_share_one_entry(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    const struct in6_addr any = in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x99);
    raw_socket s1, s2;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s1.s) == 0);
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s2.s) == 0);
    // Without a device: the one the route to the address leaves by.  (A
    // second join must name it: the route is then the address's own,
    // through the loopback device.)
    KT_EXPECT_EQ(t, ipv6_sock_ac_join(s1.s->sk, 0, &any), 0);
    KT_EXPECT_EQ(t, ipv6_sock_ac_join(s2.s->sk, p.a->ifindex, &any), 0);
    KT_EXPECT_EQ(t, users_of(p.a, any), 2);
    KT_EXPECT(t, ipv6_chk_acast_addr(&init_net, p.a, &any));
    KT_EXPECT(t, ipv6_chk_acast_addr(&init_net, nullptr, &any));
    KT_EXPECT(t, !ipv6_chk_acast_addr(&init_net, p.b, &any));
    KT_EXPECT(t, anycast_route(p.a, any));

    // One leaves: the address still answers.
    KT_EXPECT_EQ(t, ipv6_sock_ac_drop(s1.s->sk, p.b->ifindex, &any), -ENOENT);
    KT_EXPECT_EQ(t, ipv6_sock_ac_drop(s1.s->sk, p.a->ifindex, &any), 0);
    KT_EXPECT_EQ(t, ipv6_sock_ac_drop(s1.s->sk, p.a->ifindex, &any), -ENOENT);
    KT_EXPECT_EQ(t, users_of(p.a, any), 1);
    KT_EXPECT(t, ipv6_chk_acast_addr(&init_net, p.a, &any));
    // The other closes: entry and route gone.
    s2.close();
    KT_EXPECT_EQ(t, users_of(p.a, any), -1);
    KT_EXPECT(t, !ipv6_chk_acast_addr(&init_net, nullptr, &any));
    KT_EXPECT(t, !anycast_route(p.a, any));

    // The device calls count the same way.
    struct inet6_dev *b6 = idev_of(p.b);
    REQUIRE(t, b6 != nullptr);
    rtnl_lock();
    KT_EXPECT_EQ(t, ipv6_dev_ac_inc(p.b, &any), 0);
    KT_EXPECT_EQ(t, ipv6_dev_ac_inc(p.b, &any), 0);
    KT_EXPECT_EQ(t, __ipv6_dev_ac_dec(b6, &any), 0);
    int users = users_of(p.b, any);
    KT_EXPECT_EQ(t, __ipv6_dev_ac_dec(b6, &any), 0);
    KT_EXPECT_EQ(t, __ipv6_dev_ac_dec(b6, &any), -ENOENT);
    rtnl_unlock();
    KT_EXPECT_EQ(t, users, 1);
    KT_EXPECT_EQ(t, users_of(p.b, any), -1);
}

void joins_refused(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    raw_socket s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    struct {
        const char *what;
        bool host;
        int ifindex;
        struct in6_addr addr;
        int want;
    } rows[] = {
        {"multicast", false, p.a->ifindex, in6(0xff02, 0, 0, 0, 0, 0, 0, 1), -EINVAL},
        {"our own unicast", false, p.a->ifindex, A_ADDR, -EINVAL},
        {"no such device", false, 999, in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x98), -ENODEV},
        // A router may answer outside its prefixes; a host may not.
        {"router, outside the prefixes", false, p.a->ifindex, in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1), 0},
        {"host, outside the prefixes", true, p.a->ifindex, in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2), -EADDRNOTAVAIL},
        {"host, no route", true, 0, in6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1), -EADDRNOTAVAIL},
        {"host, inside the prefix", true, p.a->ifindex, in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x97), 0},
    };
    int saved = init_net.ipv6.devconf_all->forwarding;
    for (auto &row : rows) {
        int fwd = row.host ? 0 : 1;
        WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, fwd);
        WRITE_ONCE(idev_of(p.a)->cnf.forwarding, fwd);
        int err = ipv6_sock_ac_join(s.s->sk, row.ifindex, &row.addr);
        if (err != row.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", row.what, err, row.want);
    }
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, saved);
    WRITE_ONCE(idev_of(p.a)->cnf.forwarding, 1);
    KT_EXPECT_EQ(t, users_of(p.a, in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1)), 1);
    KT_EXPECT_EQ(t, users_of(p.a, in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2)), -1);
    // Closing leaves both joins.
    s.close();
    KT_EXPECT_EQ(t, users_of(p.a, in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1)), -1);
    KT_EXPECT_EQ(t, users_of(p.a, in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, 0x97)), -1);
}

// A link-local anycast address counts only on its own device for the
// source test; any other counts on every device.
void source_test_scopes(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    const struct in6_addr ll = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
    const struct in6_addr global = in6(0x2001, 0xdb8, 2, 0, 0, 0, 0, 0x99);
    raw_socket s;
    REQUIRE(t, sock_create_kern(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6, &s.s) == 0);
    KT_EXPECT_EQ(t, ipv6_sock_ac_join(s.s->sk, p.b->ifindex, &ll), 0);
    KT_EXPECT_EQ(t, ipv6_sock_ac_join(s.s->sk, p.b->ifindex, &global), 0);
    KT_EXPECT(t, !ipv6_chk_acast_addr_src(&init_net, p.a, &ll));
    KT_EXPECT(t, ipv6_chk_acast_addr_src(&init_net, p.b, &ll));
    KT_EXPECT(t, ipv6_chk_acast_addr_src(&init_net, p.a, &global));
    KT_EXPECT(t, ipv6_chk_acast_dev(p.b, &global) && !ipv6_chk_acast_dev(p.a, &global));
    // Leaving by address alone finds the join whatever its device.
    KT_EXPECT_EQ(t, ipv6_sock_ac_drop(s.s->sk, 0, &ll), 0);
    KT_EXPECT(t, !ipv6_chk_acast_addr_src(&init_net, p.b, &ll));
}

// A router's address joins the subnet-router address of its prefix; /127
// and longer, and an all-zero prefix, join nothing.
void subnet_router_anycast(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct {
        struct in6_addr addr;
        int plen;
        struct in6_addr joined;
        bool joins;
    } rows[] = {
        {in6(0x2001, 0xdb8, 0x31, 0, 0, 0, 0, 5), 64, in6(0x2001, 0xdb8, 0x31), true},
        {in6(0x2001, 0xdb8, 0x32, 0, 0, 0, 0, 0x105), 120, in6(0x2001, 0xdb8, 0x32, 0, 0, 0, 0, 0x100), true},
        {in6(0x2001, 0xdb8, 0x33, 0, 0, 0, 0, 5), 127, in6(0x2001, 0xdb8, 0x33, 0, 0, 0, 0, 4), false},
        {in6(0x2001, 0xdb8, 0x34, 0, 0, 0, 0, 5), 0, in6(0), false},
    };
    for (auto &row : rows) {
        REQUIRE(t, give_addr(p.a, row.addr, row.plen, IFA_GLOBAL) == 0);
        KT_EXPECT_EQ(t, users_of(p.a, row.joined), row.joins ? 1 : -1);
        KT_EXPECT_EQ(t, take_addr(p.a, row.addr), 0);
        KT_EXPECT_EQ(t, users_of(p.a, row.joined), -1);
    }
}

} // namespace

KTEST_SUITE(anycast6, KTEST_CASE(joins_share_one_entry), KTEST_CASE(joins_refused), KTEST_CASE(source_test_scopes),
            KTEST_CASE(subnet_router_anycast));
