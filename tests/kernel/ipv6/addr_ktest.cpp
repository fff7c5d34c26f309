// IPv6 device and address records on the loopback device, in a new
// namespace and on test Ethernet devices: ::1/128 and its host route,
// adding and deleting addresses with their host routes and the refusals,
// the lookups' device and scope rules, device down and MTU events, source
// selection over two devices, the neighbour table's entries (permanent,
// no-ARP, multicast, and an unresolved one failing), and lookups racing
// address changes on other CPUs.
#include <tovix/addrconf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sched.h>

#include "../capture.h"
#include "addrcf_fixture.h"
#include "ip6_fixture.h"

using namespace ip6fx;
using addrcffx::bare_device;
using addrcffx::quiet_device;
using ethfx::up_device6;

namespace {

constexpr struct in6_addr LOOPBACK = in6(0, 0, 0, 0, 0, 0, 0, 1);

// What the local table holds for `addr`/128, if anything.
struct host_route {
    bool found = false;
    u32 flags = 0;
    struct net_device *dev = nullptr;
};

host_route local_route(struct net *net, const struct in6_addr &addr)
{
    host_route r;
    struct fib6_table *table = fib6_get_table(net, RT6_TABLE_LOCAL);
    if (!table)
        return r;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, &addr, 128, nullptr, 0);
    if (fn && fn->leaf) {
        r.found = true;
        r.flags = fn->leaf->rt6i_flags;
        r.dev = fn->leaf->dst.dev;
    }
    read_unlock_bh(&table->tb6_lock);
    return r;
}

bool is_host_route_of(const host_route &r, struct net *net)
{
    return r.found && (r.flags & RTF_LOCAL) && r.dev == net->loopback_dev;
}

int genid(struct net *net) { return atomic_read(&net->ipv6.dev_addr_genid); }

// ipv6_add_addr as configuration calls it, the reference dropped; the
// error, or 0.
int add_raw(struct net_device *dev, const struct in6_addr &addr, int plen, u32 flags)
{
    rtnl_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    struct inet6_ifaddr *ifp = idev ? ipv6_add_addr(idev, &addr, nullptr, plen, IFA_GLOBAL, flags,
                                                    INFINITY_LIFE_TIME, INFINITY_LIFE_TIME)
                                    : (struct inet6_ifaddr *)ERR_PTR(-ENODEV);
    rtnl_unlock();
    if (IS_ERR(ifp))
        return (int)PTR_ERR(ifp);
    in6_ifa_put(ifp);
    return 0;
}

// Whether `addr` is the one address of the record.
bool only_address_is(struct inet6_dev *idev, const struct in6_addr &addr)
{
    read_lock_bh(&idev->lock);
    bool one = list_is_singular(&idev->addr_list) &&
               same_addr(list_first_entry(&idev->addr_list, struct inet6_ifaddr, if_list)->addr, addr);
    read_unlock_bh(&idev->lock);
    return one;
}

bool dev_has(struct net_device *dev, const struct in6_addr &addr)
{
    return ipv6_chk_addr(dev_net(dev), &addr, dev, 1) == 1;
}

// ---- the loopback device

void loopback_record_and_address(ktest *t)
{
    struct net_device *lo = init_net.loopback_dev;
    struct inet6_dev *idev = idev_of(lo);
    KT_EXPECT(t, idev != nullptr);
    if (!idev)
        return;
    KT_EXPECT_EQ(t, idev->cnf.accept_dad, -1);
    KT_EXPECT_EQ(t, idev->cnf.use_tempaddr, -1);
    KT_EXPECT_EQ(t, idev->cnf.mtu6, (int)lo->mtu);

    // The record exists from IPv6's start; ::1 comes when lo is up.
    rtnl_lock();
    bool was_up = lo->flags & IFF_UP;
    if (!was_up)
        KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &LOOPBACK, lo, 1), 0);
    int err = dev_open(lo);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, idev_of(lo) == idev);
    KT_EXPECT(t, idev->if_flags & IF_READY);

    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &LOOPBACK, lo, 1), 1);
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &LOOPBACK, nullptr, 0), 1);
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &LOOPBACK, lo, 1);
    KT_EXPECT(t, ifp != nullptr);
    if (ifp) {
        KT_EXPECT_EQ(t, ifp->prefix_len, 128);
        KT_EXPECT_EQ(t, ifp->scope, IFA_HOST);
        KT_EXPECT_EQ(t, ifp->flags & (IFA_F_PERMANENT | IFA_F_TENTATIVE), IFA_F_PERMANENT);
        in6_ifa_put(ifp);
    }
    KT_EXPECT(t, is_host_route_of(local_route(&init_net, LOOPBACK), &init_net));

    struct in6_addr src{};
    KT_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, lo, &LOOPBACK, 0, &src), 0);
    KT_EXPECT(t, same_addr(src, LOOPBACK));

    // The namespace's default labels.
    const struct {
        struct in6_addr addr;
        u32 label;
    } labels[] = {
        {LOOPBACK, 0},
        {in6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1), 4},
        {in6(0x2002, 0xc000, 0x201, 0, 0, 0, 0, 1), 2},
        {in6(0x2001, 0, 5, 0, 0, 0, 0, 1), 6},
        {in6(0xfd00, 0, 0, 0, 0, 0, 0, 1), 5},
        {in6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1), 1},
    };
    for (const auto &l : labels)
        KT_EXPECT_EQ(t, ipv6_addr_label(&init_net, &l.addr, (int)ipv6_addr_type(&l.addr), 0), l.label);

    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
}

// Which namespace's exit has run (a record registered by the case).
struct net *exited_net;
void note_exit(struct net *net) { WRITE_ONCE(exited_net, net); }
struct pernet_operations exit_probe = {.exit = note_exit};

// A new namespace's loopback device gets ::1/128 when it comes up, with
// the host route in that namespace's local table, and its own labels; the
// namespace still goes away once released (no IPv6 record keeps its lo).
void namespace_loopback(ktest *t)
{
    KT_EXPECT_EQ(t, register_pernet_subsys(&exit_probe), 0);
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net)) {
        unregister_pernet_subsys(&exit_probe);
        return;
    }
    struct net_device *lo = net->loopback_dev;
    KT_EXPECT(t, net->ipv6.devconf_all != nullptr && net->ipv6.devconf_all != init_net.ipv6.devconf_all);
    KT_EXPECT(t, net->ipv6.devconf_dflt != nullptr && net->ipv6.devconf_dflt != init_net.ipv6.devconf_dflt);
    KT_EXPECT(t, idev_of(lo) != nullptr);
    KT_EXPECT_EQ(t, ipv6_chk_addr(net, &LOOPBACK, lo, 1), 0);

    rtnl_lock();
    int err = dev_open(lo);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, ipv6_chk_addr(net, &LOOPBACK, lo, 1), 1);
    KT_EXPECT(t, is_host_route_of(local_route(net, LOOPBACK), net));
    struct in6_addr mapped = in6(0, 0, 0, 0, 0, 0xffff, 0x0a00, 1);
    KT_EXPECT_EQ(t, ipv6_addr_label(net, &mapped, (int)ipv6_addr_type(&mapped), 0), 4);

    // Down takes ::1 and its route; up brings both back.
    rtnl_lock();
    dev_close(lo);
    rtnl_unlock();
    KT_EXPECT_EQ(t, ipv6_chk_addr(net, &LOOPBACK, lo, 1), 0);
    KT_EXPECT(t, !local_route(net, LOOPBACK).found);
    rtnl_lock();
    err = dev_open(lo);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, ipv6_chk_addr(net, &LOOPBACK, lo, 1), 1);
    KT_EXPECT(t, is_host_route_of(local_route(net, LOOPBACK), net));
    WRITE_ONCE(exited_net, nullptr);
    put_net(net);
    KT_EXPECT(t, ethfx::wait_for([&] { return READ_ONCE(exited_net) == net; }));
    unregister_pernet_subsys(&exit_probe);
}

// ---- addresses on a test device

void add_delete_host_route(ktest *t)
{
    struct net_device *dev = up_device6(t);
    if (!dev)
        return;
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, idev != nullptr && (idev->if_flags & IF_READY));
    // An Ethernet device comes up with its link-local address alone.
    KT_EXPECT(t, idev && only_address_is(idev, link_local_of(dev)));

    const struct in6_addr addr = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 1);
    int g0 = genid(&init_net);
    KT_EXPECT_EQ(t, give_addr(dev, addr, 64, IFA_GLOBAL), 0);
    KT_EXPECT(t, dev_has(dev, addr));
    KT_EXPECT(t, is_host_route_of(local_route(&init_net, addr), &init_net));
    KT_EXPECT(t, genid(&init_net) != g0);

    int g1 = genid(&init_net);
    KT_EXPECT_EQ(t, take_addr(dev, addr), 0);
    KT_EXPECT(t, !dev_has(dev, addr));
    KT_EXPECT(t, !local_route(&init_net, addr).found);
    KT_EXPECT(t, genid(&init_net) != g1);
    KT_EXPECT_EQ(t, take_addr(dev, addr), -EADDRNOTAVAIL);

    // Deleting one of two addresses keeps the other's route.
    const struct in6_addr other = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2);
    KT_EXPECT_EQ(t, give_addr(dev, addr, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(dev, other, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, take_addr(dev, addr), 0);
    KT_EXPECT(t, is_host_route_of(local_route(&init_net, other), &init_net));
    KT_EXPECT(t, !local_route(&init_net, addr).found);
    testeth_destroy(dev);
    // Unregistration takes the rest.
    KT_EXPECT(t, !local_route(&init_net, other).found);
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &other, nullptr, 0), 0);
}

void add_refusals(ktest *t)
{
    struct net_device *a = up_device6(t);
    struct net_device *b = up_device6(t);
    if (!a || !b)
        return;
    const struct in6_addr ll = in6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, add_raw(a, ll, 64, IFA_F_PERMANENT), 0);
    const struct {
        const char *what;
        struct net_device *dev;
        struct in6_addr addr;
        int err;
    } rows[] = {
        {"unspecified", a, in6(0), -EADDRNOTAVAIL},
        {"multicast", a, in6(0xff02, 0, 0, 0, 0, 0, 0, 1), -EADDRNOTAVAIL},
        {"loopback on Ethernet", a, LOOPBACK, -EADDRNOTAVAIL},
        {"twice on one device", a, ll, -EEXIST},
        {"the same on another device", b, ll, 0},
    };
    for (const auto &r : rows) {
        int err = add_raw(r.dev, r.addr, 64, IFA_F_PERMANENT);
        if (err != r.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.what, err, r.err);
    }
    testeth_destroy(a);
    testeth_destroy(b);
}

// ipv6_add_addr leaves an address tentative: the lookups that serve
// packets ignore it, the record lookup finds it.
void tentative_and_scopes(ktest *t)
{
    struct net_device *a = up_device6(t);
    struct net_device *b = up_device6(t);
    if (!a || !b)
        return;
    const struct in6_addr tent = in6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 9);
    KT_EXPECT_EQ(t, add_raw(a, tent, 64, 0), 0);
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &tent, a, 1), 0);
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &tent, a, 1);
    KT_EXPECT(t, ifp && (ifp->flags & IFA_F_TENTATIVE));
    if (ifp)
        in6_ifa_put(ifp);

    const struct in6_addr global = in6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 1);
    const struct in6_addr ll = in6(0xfe80, 0, 0, 0, 0, 0, 0, 8);
    KT_EXPECT_EQ(t, give_addr(b, global, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(b, ll, 64, IFA_LINK), 0);
    const struct {
        const char *what;
        struct in6_addr addr;
        struct net_device *dev;
        int strict;
        int found;
    } rows[] = {
        {"global, another device, not strict", global, a, 0, 1},
        {"global, another device, strict", global, a, 1, 0},
        {"global, its device, strict", global, b, 1, 1},
        {"link-local, another device, not strict", ll, a, 0, 0},
        {"link-local, its device", ll, b, 1, 1},
        {"link-local, any device", ll, nullptr, 0, 1},
        {"unknown", in6(0x2001, 0xdb8, 8, 0, 0, 0, 0, 7), nullptr, 0, 0},
    };
    for (const auto &r : rows) {
        int found = ipv6_chk_addr(&init_net, &r.addr, r.dev, r.strict);
        if (found != r.found)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, found);
    }
    testeth_destroy(a);
    testeth_destroy(b);
}

// The device list runs from global scope down, newest first within a
// scope; the link-local lookup takes the oldest one not banned.
void address_list_order(ktest *t)
{
    struct net_device *dev = bare_device(t);
    if (!dev)
        return;
    const struct in6_addr ll1 = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x11);
    const struct in6_addr ll2 = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x12);
    const struct in6_addr global = in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, give_addr(dev, ll1, 64, IFA_LINK), 0);
    KT_EXPECT_EQ(t, give_addr(dev, ll2, 64, IFA_LINK), 0);
    KT_EXPECT_EQ(t, give_addr(dev, global, 64, IFA_GLOBAL), 0);
    const struct in6_addr want[] = {global, ll2, ll1};
    unsigned int i = 0;
    rtnl_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        if (i < 3 && !same_addr(ifp->addr, want[i]))
            ktest_fail(t, __FILE__, __LINE__, "entry %u out of order", i);
        i++;
    }
    read_unlock_bh(&idev->lock);
    rtnl_unlock();
    KT_EXPECT_EQ(t, i, 3);

    struct in6_addr got{};
    KT_EXPECT_EQ(t, ipv6_get_lladdr(dev, &got, 0), 0);
    KT_EXPECT(t, same_addr(got, ll1));
    const struct in6_addr inside = in6(0x2001, 0xdb8, 9, 0, 5), outside = in6(0x2001, 0xdb8, 10);
    KT_EXPECT(t, ipv6_chk_prefix(&inside, dev));
    KT_EXPECT(t, !ipv6_chk_prefix(&outside, dev));
    testeth_destroy(dev);
}

// ---- device events

void down_flushes_up_configures_link_local(ktest *t)
{
    struct net_device *dev = up_device6(t);
    if (!dev)
        return;
    const struct in6_addr addr = in6(0x2001, 0xdb8, 0xa, 0, 0, 0, 0, 1);
    const struct in6_addr ll = link_local_of(dev);
    KT_EXPECT_EQ(t, give_addr(dev, addr, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(dev, ll, 64, IFA_LINK), 0);
    KT_EXPECT_EQ(t, put_neigh6(dev, A_PEER, A_PEER_MAC), 0);
    struct inet6_dev *before = idev_of(dev);

    rtnl_lock();
    dev_close(dev);
    rtnl_unlock();
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, idev == before);
    KT_EXPECT(t, idev && !(idev->if_flags & IF_READY));
    KT_EXPECT(t, idev && list_empty(&idev->addr_list));
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &addr, nullptr, 0), 0);
    KT_EXPECT(t, !local_route(&init_net, addr).found);
    KT_EXPECT(t, !local_route(&init_net, ll).found);
    KT_EXPECT_EQ(t, neigh6_state(dev, A_PEER), NUD_NONE);

    rtnl_lock();
    int err = dev_open(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT(t, idev_of(dev) == before);
    KT_EXPECT(t, idev && (idev->if_flags & IF_READY));
    // Up again: the link-local address alone is back, the rest is not.
    KT_EXPECT(t, idev && only_address_is(idev, ll));
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &addr, nullptr, 0), 0);
    testeth_destroy(dev);
}

// A device that comes up without a working queue (no carrier: its
// discipline stays the no-op one) is not ready; the carrier change that
// attaches its discipline makes it ready.
void link_ready_follows_the_queue(ktest *t)
{
    struct net_device *dev = testeth_create6();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    netif_carrier_off(dev);
    {
        ktest_util::capture log;
        rtnl_lock();
        int err = dev_open(dev);
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
        const char *text = log.finish();
        KT_EXPECT(t, strstr(text, "IPv6: ADDRCONF(NETDEV_UP): ") && strstr(text, ": link is not ready"));
    }
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, idev && !(idev->if_flags & IF_READY));
    {
        ktest_util::capture log;
        netif_carrier_on(dev);
        KT_EXPECT(t, ethfx::wait_for([&] { return idev && (READ_ONCE(idev->if_flags) & IF_READY); }));
        KT_EXPECT(t, strstr(log.finish(), ": link becomes ready"));
    }
    // The link that became ready is configured as one that came up ready.
    const struct in6_addr ll = link_local_of(dev);
    KT_EXPECT(t, ethfx::wait_for([&] { return idev && only_address_is(idev, ll); }));
    testeth_destroy(dev);
}

void mtu_events(ktest *t)
{
    struct net_device *dev = up_device6(t);
    if (!dev)
        return;
    const struct in6_addr addr = in6(0x2001, 0xdb8, 0xb, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, give_addr(dev, addr, 64, IFA_GLOBAL), 0);
    struct inet6_dev *prev = idev_of(dev);

    // Each step's MTU, whether the device then has a record, whether it is
    // the previous step's one, and whether the address is still there.
    const struct {
        int mtu;
        bool record;
        bool same_record;
        bool has_addr;
    } steps[] = {
        {1400, true, true, true},    // followed; record and address kept
        {1279, false, false, false}, // below the minimum the record goes
        {1280, true, false, false},  // the minimum gets a fresh one
        {1500, true, true, false},   // which then follows
    };
    for (const auto &s : steps) {
        rtnl_lock();
        int err = dev_set_mtu(dev, s.mtu);
        rtnl_unlock();
        KT_EXPECT_EQ(t, err, 0);
        struct inet6_dev *idev = idev_of(dev);
        if ((idev != nullptr) != s.record)
            ktest_fail(t, __FILE__, __LINE__, "MTU %d: record %p", s.mtu, idev);
        if (idev) {
            KT_EXPECT_EQ(t, idev->cnf.mtu6, s.mtu);
            if (s.same_record)
                KT_EXPECT(t, idev == prev);
        }
        KT_EXPECT_EQ(t, dev_has(dev, addr), s.has_addr);
        prev = idev;
    }
    KT_EXPECT(t, !local_route(&init_net, addr).found);
    testeth_destroy(dev);
}

// ---- source selection

void source_selection(ktest *t)
{
    struct net_device *a = quiet_device(t);
    struct net_device *b = quiet_device(t);
    struct net_device *bare = bare_device(t);
    if (!a || !b || !bare)
        return;
    const struct in6_addr a_glob = in6(0x2001, 0xdb8, 0xc, 0, 0, 0, 0, 1);
    const struct in6_addr b_glob = in6(0x2001, 0xdb8, 0xd, 0, 0, 0, 0, 1);
    const struct in6_addr a_ll = link_local_of(a);
    const struct in6_addr b_ll = link_local_of(b);
    KT_EXPECT_EQ(t, give_addr(a, a_glob, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(a, a_ll, 64, IFA_LINK), 0);
    KT_EXPECT_EQ(t, give_addr(b, b_glob, 64, IFA_GLOBAL), 0);
    KT_EXPECT_EQ(t, give_addr(b, b_ll, 64, IFA_LINK), 0);

    const struct {
        const char *what;
        struct in6_addr dst;
        struct net_device *dev;
        int err;
        struct in6_addr want;
    } rows[] = {
        {"longest prefix among globals", in6(0x2001, 0xdb8, 0xd, 0, 0, 0, 0, 5), nullptr, 0, b_glob},
        {"longest prefix, the other way", in6(0x2001, 0xdb8, 0xc, 0, 0, 0, 0, 5), nullptr, 0, a_glob},
        {"the outgoing device's address first", in6(0x2001, 0xdb8, 0xc, 0, 0, 0, 0, 5), b, 0, b_glob},
        {"link-local destination through A", in6(0xfe80, 0, 0, 0, 0, 0, 0, 5), a, 0, a_ll},
        {"link-local destination through B", in6(0xfe80, 0, 0, 0, 0, 0, 0, 5), b, 0, b_ll},
        {"link-scope multicast through B", in6(0xff02, 0, 0, 0, 0, 0, 0, 1), b, 0, b_ll},
        {"link-local through a device without addresses", in6(0xfe80, 0, 0, 0, 0, 0, 0, 5), bare,
         -EADDRNOTAVAIL, in6(0)},
    };
    for (const auto &r : rows) {
        struct in6_addr got{};
        int err = ipv6_dev_get_saddr(&init_net, r.dev, &r.dst, 0, &got);
        if (err != r.err || (!err && !same_addr(got, r.want)))
            ktest_fail(t, __FILE__, __LINE__, "%s: %d %pI6c", r.what, err, &got);
    }
    testeth_destroy(a);
    testeth_destroy(b);
    testeth_destroy(bare);
}

// ---- the neighbour table

void neighbour_entries(ktest *t)
{
    struct net_device *dev = bare_device(t);
    if (!dev)
        return;
    // Permanent: resolved, output without resolution, IPv6 operations.
    KT_EXPECT_EQ(t, put_neigh6(dev, A_PEER, A_PEER_MAC), 0);
    u8 ha[ETH_ALEN] = {};
    KT_EXPECT_EQ(t, neigh6_state(dev, A_PEER, ha), NUD_PERMANENT);
    KT_EXPECT_EQ(t, memcmp(ha, A_PEER_MAC.a, ETH_ALEN), 0);
    struct neighbour *n = neigh_lookup(&nd_tbl, &A_PEER, dev);
    KT_EXPECT(t, n != nullptr);
    if (n) {
        KT_EXPECT_EQ(t, n->ops->family, AF_INET6);
        KT_EXPECT(t, n->output == n->ops->connected_output);
        KT_EXPECT_EQ(t, n->type, RTN_UNICAST);
        neigh_release(n);
    }

    // Entries that need no resolution.
    const struct {
        const char *what;
        struct net_device *dev;
        struct in6_addr key;
        u8 type;
        u8 ha[ETH_ALEN];
        bool check_ha;
    } rows[] = {
        {"solicited-node multicast", dev, in6(0xff02, 0, 0, 0, 0, 1, 0xff12, 0x3456), RTN_MULTICAST,
         {0x33, 0x33, 0xff, 0x12, 0x34, 0x56}, true},
        {"all-nodes multicast", dev, in6(0xff02, 0, 0, 0, 0, 0, 0, 1), RTN_MULTICAST, {0x33, 0x33, 0, 0, 0, 1}, true},
        {"unicast on loopback", init_net.loopback_dev, in6(0x2001, 0xdb8, 0xe, 0, 0, 0, 0, 1), RTN_LOCAL, {}, false},
    };
    for (const auto &r : rows) {
        struct neighbour *m = neigh_create(&nd_tbl, &r.key, r.dev);
        if (IS_ERR(m)) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %ld", r.what, PTR_ERR(m));
            continue;
        }
        if (m->nud_state != NUD_NOARP || m->type != r.type || (r.check_ha && memcmp(m->ha, r.ha, ETH_ALEN)))
            ktest_fail(t, __FILE__, __LINE__, "%s: state %#x type %u", r.what, m->nud_state, m->type);
        neigh_release(m);
    }

    // A proxy entry (its constructor and destructor join and leave the
    // address's solicited-node group, under the RTNL as configuration is).
    const struct in6_addr proxied = in6(0x2001, 0xdb8, 0xe, 0, 0, 0, 0, 0x77);
    rtnl_lock();
    KT_EXPECT(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, dev, 1) != nullptr);
    KT_EXPECT(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, dev, 0) != nullptr);
    KT_EXPECT_EQ(t, pneigh_delete(&nd_tbl, &init_net, &proxied, dev), 0);
    KT_EXPECT(t, pneigh_lookup(&nd_tbl, &init_net, &proxied, dev, 0) == nullptr);
    rtnl_unlock();

    // With no address to solicit from nothing answers: the entry fails
    // once its probes are spent (kept short here), and nothing was sent
    // for it.
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, idev != nullptr);
    if (idev) {
        neigh_var_set(idev->nd_parms, NEIGH_VAR_RETRANS_TIME, HZ / 25);
        neigh_var_set(idev->nd_parms, NEIGH_VAR_MCAST_PROBES, 1);
        neigh_var_set(idev->nd_parms, NEIGH_VAR_UCAST_PROBES, 1);
    }
    // The listener reports of those joins and leaves end first.
    if (idev)
        KT_EXPECT(t, ethfx::wait_for([&] { return !timer_pending(&idev->mc_ifc_timer); }));
    drain(dev);
    const struct in6_addr unknown = in6(0x2001, 0xdb8, 0xe, 0, 0, 0, 0, 0x99);
    struct neighbour *u = neigh_create(&nd_tbl, &unknown, dev);
    KT_EXPECT(t, !IS_ERR(u));
    if (!IS_ERR(u)) {
        struct sk_buff *skb = alloc_skb(128, GFP_KERNEL_CTX);
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            skb->dev = dev;
            skb_put(skb, 64);
            KT_EXPECT_EQ(t, neigh_event_send(u, skb), 1);
        }
        KT_EXPECT(t, ethfx::wait_for([&] { return READ_ONCE(u->nud_state) == NUD_FAILED; }));
        KT_EXPECT_EQ(t, u->arp_queue_len_bytes, 0);
        neigh_release(u);
    }
    KT_EXPECT_EQ(t, sent_count(dev), 0);

    // A device without an IPv6 record has no IPv6 neighbours.
    rtnl_lock();
    dev_set_mtu(dev, 1200);
    rtnl_unlock();
    struct neighbour *none = neigh_create(&nd_tbl, &B_PEER, dev);
    KT_EXPECT_EQ(t, IS_ERR(none) ? PTR_ERR(none) : 0, -EINVAL);
    if (!IS_ERR(none))
        neigh_release(none);
    testeth_destroy(dev);
}

// ---- lookups while addresses come and go on another CPU

struct race_state {
    struct net_device *dev;
    struct in6_addr addr;
    unsigned long lookups;
    unsigned long bad;
};

int race_reader(void *arg)
{
    auto *st = static_cast<race_state *>(arg);
    const struct in6_addr dst = in6(0x2001, 0xdb8, 0xf, 0, 0, 0, 0, 5);
    while (!kthread_should_stop()) {
        int chk = ipv6_chk_addr(&init_net, &st->addr, st->dev, 1);
        struct inet6_ifaddr *ifp = ipv6_get_ifaddr(&init_net, &st->addr, st->dev, 1);
        if (ifp) {
            if (!same_addr(ifp->addr, st->addr))
                st->bad++;
            in6_ifa_put(ifp);
        }
        struct in6_addr src{};
        int err = ipv6_dev_get_saddr(&init_net, nullptr, &dst, 0, &src);
        if ((chk != 0 && chk != 1) || (err && err != -EADDRNOTAVAIL))
            st->bad++;
        st->lookups++;
        if ((st->lookups & 31) == 0)
            cond_resched();
    }
    return 0;
}

void lookups_race_changes(ktest *t)
{
    struct net_device *dev = up_device6(t);
    if (!dev)
        return;
    static race_state st;
    st.dev = dev;
    st.addr = in6(0x2001, 0xdb8, 0xf, 0, 0, 0, 0, 1);
    st.lookups = 0;
    st.bad = 0;
    struct task_struct *reader = kthread_run(race_reader, &st, "addr6_race");
    KT_EXPECT(t, !IS_ERR(reader));
    if (IS_ERR(reader)) {
        testeth_destroy(dev);
        return;
    }
    // The reader is looking up before the changes start and still after
    // they end, however late a busy host lets its CPU run (the bound is
    // reached only if it never runs at all).
    for (int i = 0; i < 30000 && READ_ONCE(st.lookups) == 0; i++)
        msleep(1);
    for (int round = 0; round < 200; round++) {
        KT_EXPECT_EQ(t, give_addr(dev, st.addr, 64, IFA_GLOBAL), 0);
        KT_EXPECT_EQ(t, take_addr(dev, st.addr), 0);
        if ((round & 15) == 0)
            cond_resched();
    }
    const unsigned long seen = READ_ONCE(st.lookups);
    for (int i = 0; i < 30000 && READ_ONCE(st.lookups) == seen; i++)
        msleep(1);
    kthread_stop(reader);
    KT_EXPECT_EQ(t, st.bad, 0);
    KT_EXPECT(t, st.lookups > 0);
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &st.addr, nullptr, 0), 0);
    testeth_destroy(dev);
}

// ---- the fixture the other IPv6 suites build on

void two_device_fixture(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    KT_EXPECT(t, dev_has(p.a, A_ADDR) && dev_has(p.a, p.a_ll));
    KT_EXPECT(t, dev_has(p.b, B_ADDR) && dev_has(p.b, p.b_ll));
    KT_EXPECT_EQ(t, neigh6_state(p.a, A_PEER), NUD_PERMANENT);
    KT_EXPECT_EQ(t, neigh6_state(p.b, B_PEER), NUD_PERMANENT);
    KT_EXPECT_EQ(t, init_net.ipv6.devconf_all->forwarding, 1);
    struct rt6_info *rt = rt6_lookup(&init_net, &B_PEER, nullptr, 0, 0);
    KT_EXPECT(t, rt && rt->dst.dev == p.b);
    if (rt)
        ip6_rt_put(rt);
    struct in6_addr src{};
    KT_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, p.a, &A_PEER, 0, &src), 0);
    KT_EXPECT(t, same_addr(src, A_ADDR));
}

} // namespace

KTEST_SUITE(addr6, KTEST_CASE(loopback_record_and_address), KTEST_CASE(namespace_loopback),
            KTEST_CASE(add_delete_host_route), KTEST_CASE(add_refusals), KTEST_CASE(tentative_and_scopes),
            KTEST_CASE(address_list_order), KTEST_CASE(down_flushes_up_configures_link_local),
            KTEST_CASE(link_ready_follows_the_queue), KTEST_CASE(mtu_events),
            KTEST_CASE(source_selection), KTEST_CASE(neighbour_entries), KTEST_CASE(lookups_race_changes),
            KTEST_CASE(two_device_fixture));
