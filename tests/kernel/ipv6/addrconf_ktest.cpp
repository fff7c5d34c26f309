// Address configuration on test Ethernet devices: duplicate detection and
// its ends, router solicitation, prefixes from advertisements with the
// two-hour rule and privacy addresses, the verify work, user additions and
// deletions with their prefix routes, the address ioctls, and the
// configuration of IPv6-in-IPv4 and GRE devices.
//
// Time never decides a case: the detection work is run step by step
// (`flush_delayed_work` runs a pending step now and waits for it), the
// solicitation timer's handler is called after taking the timer back, and
// lifetimes "pass" by moving an address's stamps into the past before a
// scan.
#include <initializer_list>
#include <tovix/addrconf.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/if_inet6.h>
#include <tovix/inetdevice.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/ipv6.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/rtnetlink.h>
#include <uapi/tovix/sockios.h>

#include "../../../net/ipv6/addrconf_internal.h"
#include "../capture.h"
#include "addrcf_fixture.h"
#include "ip6_fixture.h"
#include "ndisc_fixture.h"

using namespace ip6fx;
using namespace addrcffx;

namespace {

// ---- looking at addresses and routes

struct ifa_view {
    bool found = false;
    u32 flags = 0;
    int state = -1;
    u32 valid = 0, prefered = 0;
};

ifa_view view(struct net_device *dev, const struct in6_addr &addr)
{
    ifa_view v;
    struct inet6_ifaddr *ifp = ipv6_get_ifaddr(dev_net(dev), &addr, dev, 1);
    if (!ifp)
        return v;
    spin_lock_bh(&ifp->lock);
    v.found = true;
    v.flags = ifp->flags;
    v.valid = ifp->valid_lft;
    v.prefered = ifp->prefered_lft;
    spin_unlock_bh(&ifp->lock);
    v.state = READ_ONCE(ifp->state);
    in6_ifa_put(ifp);
    return v;
}

// A main-table route for the prefix on `dev`: its flags, whether it
// expires and when.
struct route_view {
    bool found = false;
    u32 flags = 0;
    unsigned long expires = 0;
};

route_view prefix_route(struct net_device *dev, const struct in6_addr &pfx, int plen)
{
    route_view v;
    struct rt6_info *rt = addrconf::addrconf_get_prefix_route(&pfx, plen, dev, 0, RTF_GATEWAY | RTF_DEFAULT);
    if (!rt)
        return v;
    v.found = true;
    v.flags = rt->rt6i_flags;
    v.expires = rt->dst.expires;
    ip6_rt_put(rt);
    return v;
}

int genid() { return atomic_read(&init_net.ipv6.dev_addr_genid); }

struct inet6_ifaddr *ifa_of(struct net_device *dev, const struct in6_addr &addr)
{
    return ipv6_get_ifaddr(dev_net(dev), &addr, dev, 1);
}

// Runs the address's pending detection step now, waiting for it.
void dad_step(struct net_device *dev, const struct in6_addr &addr)
{
    struct inet6_ifaddr *ifp = ifa_of(dev, addr);
    if (!ifp)
        return;
    flush_delayed_work(&ifp->dad_work);
    in6_ifa_put(ifp);
}

// Steps detection until it has sent its solicitations (in the detection
// state, no probe left, the confirming step pending) or ended.
void dad_until_probed(struct net_device *dev, const struct in6_addr &addr)
{
    for (int i = 0; i < 8; i++) {
        struct inet6_ifaddr *ifp = ifa_of(dev, addr);
        if (!ifp)
            return;
        bool probed = READ_ONCE(ifp->state) == INET6_IFADDR_STATE_DAD && ifp->dad_probes == 0 &&
                      delayed_work_pending(&ifp->dad_work);
        bool ended = !(READ_ONCE(ifp->flags) & IFA_F_TENTATIVE) || READ_ONCE(ifp->state) != INET6_IFADDR_STATE_DAD;
        if (probed || (ended && i > 0)) {
            in6_ifa_put(ifp);
            return;
        }
        flush_delayed_work(&ifp->dad_work);
        in6_ifa_put(ifp);
    }
}

// Steps detection to its end (confirmed, failed or deleted).
void dad_to_end(struct net_device *dev, const struct in6_addr &addr)
{
    for (int i = 0; i < 8; i++) {
        ifa_view v = view(dev, addr);
        if (!v.found || !(v.flags & IFA_F_TENTATIVE) || (v.flags & IFA_F_DADFAILED))
            return;
        if (v.state != INET6_IFADDR_STATE_PREDAD && v.state != INET6_IFADDR_STATE_DAD &&
            v.state != INET6_IFADDR_STATE_ERRDAD)
            return;
        dad_step(dev, addr);
    }
}

// Someone else on the link uses the address: its own detection's
// solicitation from ::, or an advertisement of it.
enum class dup_kind { solicitation, advertisement };

void duplicate_seen(struct net_device *dev, const struct in6_addr &addr, dup_kind kind = dup_kind::solicitation)
{
    const struct in6_addr any = {};
    if (kind == dup_kind::solicitation) {
        ndfx::nd_msg_bytes ns(NDISC_NEIGHBOUR_SOLICITATION, any, ndfx::solicited_node(addr));
        ns.put_addr(addr);
        ndfx::deliver(dev, ns);
    } else {
        ndfx::nd_msg_bytes na(NDISC_NEIGHBOUR_ADVERTISEMENT, ndfx::PEER_LL, ndfx::ALL_NODES);
        na.hdr4(ND_NA_FLAG_OVERRIDE).put_addr(addr).put_lladdr(ND_OPT_TARGET_LL_ADDR, ndfx::PEER_MAC);
        ndfx::deliver(dev, na);
    }
}

// Detection's solicitations for `addr` as the device sent them: from ::,
// to its solicited-node group, with no option.  Counts them, failing the
// case for a malformed one.
int detection_probes_sent(ktest *t, struct net_device *dev, const struct in6_addr &addr, int expected)
{
    int n = 0;
    for (int i = 0; i < expected; i++) {
        ndfx::sent_nd m = ndfx::next_nd(dev, NDISC_NEIGHBOUR_SOLICITATION, &addr);
        if (!m.found)
            break;
        n++;
        KT_EXPECT(t, ipv6_addr_any(&m.saddr));
        KT_EXPECT(t, same_addr(m.daddr, ndfx::solicited_node(addr)));
        KT_EXPECT_EQ(t, m.len, 24);
        KT_EXPECT_EQ(t, m.hop_limit, 255);
        KT_EXPECT(t, m.dst_mac[0] == 0x33 && m.dst_mac[1] == 0x33 && m.dst_mac[2] == 0xff);
    }
    return n;
}

int user_add(struct net_device *dev, const struct in6_addr &addr, unsigned int plen, u32 flags, u32 prefered,
             u32 valid)
{
    rtnl_lock();
    int err = inet6_addr_add(dev_net(dev), dev->ifindex, &addr, nullptr, plen, flags, prefered, valid);
    rtnl_unlock();
    return err;
}

int user_del(struct net_device *dev, const struct in6_addr &addr, unsigned int plen, u32 flags = 0)
{
    rtnl_lock();
    int err = inet6_addr_del(dev_net(dev), dev->ifindex, flags, &addr, plen);
    rtnl_unlock();
    return err;
}

// Moves the address's stamps `ticks` into the past: its lifetimes ran
// that long.
void age_by(struct net_device *dev, const struct in6_addr &addr, unsigned long ticks)
{
    struct inet6_ifaddr *ifp = ifa_of(dev, addr);
    if (!ifp)
        return;
    spin_lock_bh(&ifp->lock);
    ifp->tstamp -= ticks;
    ifp->cstamp -= ticks;
    spin_unlock_bh(&ifp->lock);
    in6_ifa_put(ifp);
}

void verify_now()
{
    rtnl_lock();
    addrconf_verify_rtnl();
    rtnl_unlock();
}

void set_retrans(struct net_device *dev, int ticks)
{
    struct inet6_dev *idev = idev_of(dev);
    if (idev)
        NEIGH_VAR_SET(idev->nd_parms, RETRANS_TIME, ticks);
}

// The first address of `dev` (newest first within a scope) that matches.
template <typename F> bool find_addr(struct net_device *dev, F match, struct in6_addr *out)
{
    bool found = false;
    struct inet6_dev *idev = idev_of(dev);
    if (!idev)
        return false;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) {
        if (match(ifp)) {
            *out = ifp->addr;
            found = true;
            break;
        }
    }
    read_unlock_bh(&idev->lock);
    return found;
}

int count_addrs(struct net_device *dev, u32 with_flags = 0)
{
    int n = 0;
    struct inet6_dev *idev = idev_of(dev);
    if (!idev)
        return 0;
    read_lock_bh(&idev->lock);
    struct inet6_ifaddr *ifp;
    list_for_each_entry(ifp, &idev->addr_list, if_list) if ((ifp->flags & with_flags) == with_flags) n++;
    read_unlock_bh(&idev->lock);
    return n;
}

const struct in6_addr GLOBAL1 = in6(0x2001, 0xdb8, 0x51, 0, 0, 0, 0, 1);

// ---- duplicate address detection

// Each row: how the address is made, what happens during detection, and
// how it must end.
enum class dad_event { none, duplicate_ns, duplicate_na, device_down };
enum class dad_end { confirmed, failed_kept, deleted, waits_for_link };

void detection_table(ktest *t)
{
    const struct {
        const char *what;
        u32 valid; // lifetime of the user address (all ones: permanent)
        int dad_transmits;
        int accept_dad;
        u32 flags;
        dad_event event;
        dad_end end;
    } rows[] = {
        {"permanent, nobody answers", INFINITY_LIFE_TIME, 1, 1, 0, dad_event::none, dad_end::confirmed},
        {"three probes, nobody answers", INFINITY_LIFE_TIME, 3, 1, 0, dad_event::none, dad_end::confirmed},
        {"dad_transmits 0: no probe at all", INFINITY_LIFE_TIME, 0, 1, 0, dad_event::none, dad_end::confirmed},
        {"accept_dad 0", INFINITY_LIFE_TIME, 1, 0, 0, dad_event::none, dad_end::confirmed},
        {"no-DAD flag", INFINITY_LIFE_TIME, 1, 1, IFA_F_NODAD, dad_event::none, dad_end::confirmed},
        {"permanent, a duplicate solicitation", INFINITY_LIFE_TIME, 1, 1, 0, dad_event::duplicate_ns,
         dad_end::failed_kept},
        {"permanent, a duplicate advertisement", INFINITY_LIFE_TIME, 1, 1, 0, dad_event::duplicate_na,
         dad_end::failed_kept},
        {"finite, a duplicate solicitation", 3600, 1, 1, 0, dad_event::duplicate_ns, dad_end::deleted},
        {"finite, a duplicate advertisement", 3600, 2, 1, 0, dad_event::duplicate_na, dad_end::deleted},
        {"permanent on a device going down", INFINITY_LIFE_TIME, 1, 1, 0, dad_event::device_down,
         dad_end::waits_for_link},
        {"finite on a device going down", 3600, 1, 1, 0, dad_event::device_down, dad_end::deleted},
    };
    for (const auto &r : rows) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        const struct in6_addr ll = link_local_of(dev);
        struct inet6_dev *idev = idev_of(dev);
        idev->cnf.dad_transmits = r.dad_transmits;
        idev->cnf.accept_dad = r.accept_dad;
        // The confirming step waits for the case, never for the clock.
        set_retrans(dev, 1000 * HZ);
        bool down = r.event == dad_event::device_down;
        if (down) {
            rtnl_lock();
            dev_close(dev);
            rtnl_unlock();
        }
        int g0 = genid();
        ktest_util::capture log;
        int err = user_add(dev, GLOBAL1, 64, r.flags, r.valid, r.valid);
        if (err)
            ktest_fail(t, __FILE__, __LINE__, "%s: add %d", r.what, err);
        // Detection that probes holds the address back until it ends.
        bool probes = r.accept_dad > 0 && !(r.flags & IFA_F_NODAD) && !down && r.dad_transmits > 0;
        ifa_view v = view(dev, GLOBAL1);
        if (probes && (!(v.flags & IFA_F_TENTATIVE) || ipv6_chk_addr(&init_net, &GLOBAL1, dev, 1)))
            ktest_fail(t, __FILE__, __LINE__, "%s: usable before detection", r.what);
        bool dup = r.event == dad_event::duplicate_ns || r.event == dad_event::duplicate_na;
        if (down) {
            dad_step(dev, GLOBAL1);
        } else {
            if (probes) {
                dad_until_probed(dev, GLOBAL1);
                int sent = detection_probes_sent(t, dev, GLOBAL1, r.dad_transmits);
                if (sent != r.dad_transmits)
                    ktest_fail(t, __FILE__, __LINE__, "%s: %d solicitations", r.what, sent);
            }
            if (dup)
                duplicate_seen(dev, GLOBAL1,
                               r.event == dad_event::duplicate_ns ? dup_kind::solicitation : dup_kind::advertisement);
            dad_to_end(dev, GLOBAL1);
            if (!probes) {
                // Nothing asked the link before the sentinel's answer.
                bool asked = false;
                KT_EXPECT(t, ndfx::before_sentinel(dev, ll, [&](const ndfx::sent_nd &m) {
                    asked |= m.type() == NDISC_NEIGHBOUR_SOLICITATION && same_addr(m.target(), GLOBAL1);
                }));
                if (asked)
                    ktest_fail(t, __FILE__, __LINE__, "%s: solicited", r.what);
            }
        }
        v = view(dev, GLOBAL1);
        const char *text = log.finish();
        bool announced_dup = strstr(text, "IPv6 duplicate address 2001:db8:51::1 detected!") != nullptr;
        switch (r.end) {
        case dad_end::confirmed:
            if (!v.found || (v.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) ||
                !ipv6_chk_addr(&init_net, &GLOBAL1, dev, 1) ||
                (v.state != INET6_IFADDR_STATE_POSTDAD && v.state != INET6_IFADDR_STATE_DAD))
                ktest_fail(t, __FILE__, __LINE__, "%s: not confirmed (flags %x state %d)", r.what, v.flags,
                           v.state);
            break;
        case dad_end::failed_kept:
            if (!v.found || (v.flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) != (IFA_F_TENTATIVE | IFA_F_DADFAILED) ||
                ipv6_chk_addr(&init_net, &GLOBAL1, dev, 1) || !announced_dup)
                ktest_fail(t, __FILE__, __LINE__, "%s: flags %x, message %d", r.what, v.flags, announced_dup);
            // Never used until it is deleted and added again.
            if (prefix_route(dev, in6(0x2001, 0xdb8, 0x51), 64).found == false)
                ktest_fail(t, __FILE__, __LINE__, "%s: its prefix route went", r.what);
            break;
        case dad_end::deleted:
            if (v.found)
                ktest_fail(t, __FILE__, __LINE__, "%s: still there (flags %x)", r.what, v.flags);
            break;
        case dad_end::waits_for_link:
            if (!v.found || !(v.flags & IFA_F_TENTATIVE) || ipv6_chk_addr(&init_net, &GLOBAL1, dev, 1))
                ktest_fail(t, __FILE__, __LINE__, "%s: flags %x", r.what, v.flags);
            // The device comes up: detection starts over and ends.
            rtnl_lock();
            dev_open(dev);
            rtnl_unlock();
            KT_EXPECT(t, (READ_ONCE(idev->if_flags) & IF_READY) != 0);
            dad_to_end(dev, GLOBAL1);
            KT_EXPECT(t, confirmed(dev, GLOBAL1));
            break;
        }
        if (r.end == dad_end::confirmed && genid() == g0)
            ktest_fail(t, __FILE__, __LINE__, "%s: confirmation not announced", r.what);
        testeth_destroy(dev);
    }
}

// An optimistic link-local address is usable while it is checked: its
// host route is in at once and source selection takes it.  A second
// link-local address confirmed next to it solicits no router.
void optimistic_addresses(ktest *t)
{
    struct net_device *dev = bare_device(t);
    if (!dev)
        return;
    struct inet6_dev *idev = idev_of(dev);
    idev->cnf.optimistic_dad = 1;
    idev->cnf.accept_dad = 1;
    idev->cnf.rtr_solicits = 0;
    set_retrans(dev, 1000 * HZ);
    const struct in6_addr ll = link_local_of(dev);
    rtnl_lock();
    addrconf_add_linklocal(idev, &ll);
    rtnl_unlock();
    dad_until_probed(dev, ll);
    ifa_view v = view(dev, ll);
    KT_EXPECT_EQ(t, v.flags & (IFA_F_OPTIMISTIC | IFA_F_TENTATIVE), IFA_F_OPTIMISTIC | IFA_F_TENTATIVE);
    KT_EXPECT_EQ(t, v.state, INET6_IFADDR_STATE_DAD);
    KT_EXPECT_EQ(t, ipv6_chk_addr(&init_net, &ll, dev, 1), 0);
    struct inet6_ifaddr *ifp = ifa_of(dev, ll);
    KT_EXPECT(t, ifp && ifp->rt && ifp->rt->rt6i_node);
    if (ifp)
        in6_ifa_put(ifp);
    struct in6_addr src{};
    const struct in6_addr peer = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x98);
    KT_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, dev, &peer, 0, &src), 0);
    KT_EXPECT(t, same_addr(src, ll));
    dad_to_end(dev, ll);
    v = view(dev, ll);
    KT_EXPECT_EQ(t, v.flags & (IFA_F_OPTIMISTIC | IFA_F_TENTATIVE), 0u);

    idev->cnf.rtr_solicits = 3;
    const struct in6_addr ll2 = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99);
    rtnl_lock();
    addrconf_add_linklocal(idev, &ll2);
    rtnl_unlock();
    dad_to_end(dev, ll2);
    KT_EXPECT(t, confirmed(dev, ll2));
    KT_EXPECT_EQ(t, idev->rs_probes, 0);
    KT_EXPECT(t, !timer_pending(&idev->rs_timer));
    testeth_destroy(dev);
}

// accept_dad 2: a duplicate of the address the hardware gives turns IPv6
// off on the device; one of another link-local address does not.
void accept_dad_2_disables(ktest *t)
{
    const struct {
        bool hardware_address;
        int disabled;
    } rows[] = {{true, 1}, {false, 0}};
    for (const auto &r : rows) {
        struct net_device *dev = bare_device(t);
        if (!dev)
            return;
        struct inet6_dev *idev = idev_of(dev);
        idev->cnf.accept_dad = 2;
        set_retrans(dev, 1000 * HZ);
        struct in6_addr addr = r.hardware_address ? link_local_of(dev) : in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77);
        rtnl_lock();
        addrconf_add_linklocal(idev, &addr);
        rtnl_unlock();
        dad_until_probed(dev, addr);
        ktest_util::capture log;
        duplicate_seen(dev, addr);
        dad_to_end(dev, addr);
        KT_EXPECT_EQ(t, idev->cnf.disable_ipv6, r.disabled);
        KT_EXPECT_EQ(t, strstr(log.finish(), "IPv6 being disabled!") != nullptr, r.disabled == 1);
        KT_EXPECT(t, (view(dev, addr).flags & IFA_F_DADFAILED) != 0);
        testeth_destroy(dev);
    }
}

// ---- router solicitation

// A timer armed `want` ticks ahead between `from` and `to` is due then, or
// later by no more than the timer code's slack (1/256 of the distance).
bool due_after(unsigned long expires, unsigned long from, unsigned long to, unsigned long want)
{
    return !time_before(expires, from + want) && !time_after(expires, to + want + want / 256 + 1);
}

// Takes the solicitation timer back and runs its handler as its expiry
// would: false when it was not pending.  `delay` is what it was armed for.
bool fire_rs_timer(struct inet6_dev *idev, unsigned long *delay, unsigned long armed_at)
{
    if (!del_timer(&idev->rs_timer))
        return false;
    *delay = idev->rs_timer.expires - armed_at;
    // As from the timer's soft interrupt; it takes the timer's reference.
    local_bh_disable();
    addrconf_rs_timer((unsigned long)idev);
    local_bh_enable();
    return true;
}

void router_solicitation(ktest *t)
{
    // Whether an advertisement arrives after the first solicitation.
    KT_EXPECT_EQ(t, ipv6_devconf_dflt.rtr_solicit_interval, 4 * HZ);
    KT_EXPECT_EQ(t, ipv6_devconf_dflt.rtr_solicit_delay, 1 * HZ);
    KT_EXPECT_EQ(t, ipv6_devconf_dflt.rtr_solicits, 3);
    for (bool advertised : {false, true}) {
        // Long gaps, so that the timer only ever runs when the case runs
        // it; the link-local address comes once the capture is on.
        struct net_device *dev = bare_device(t);
        if (!dev)
            return;
        struct inet6_dev *idev = idev_of(dev);
        idev->cnf.rtr_solicits = 3;
        idev->cnf.rtr_solicit_interval = 400 * HZ;
        idev->cnf.rtr_solicit_delay = 100 * HZ;
        const struct in6_addr ll = link_local_of(dev);
        unsigned long before = jiffies;
        rtnl_lock();
        addrconf_add_linklocal(idev, &ll);
        rtnl_unlock();
        // Confirmation of the first link-local address solicits at once.
        KT_EXPECT(t, ethfx::wait_for([&] { return READ_ONCE(idev->rs_probes) == 1; }));
        auto solicited = [&] {
            ndfx::sent_nd m = ndfx::next_nd(dev, NDISC_ROUTER_SOLICITATION);
            return m.found && same_addr(m.saddr, ll) && same_addr(m.daddr, in6(0xff02, 0, 0, 0, 0, 0, 0, 2)) &&
                   m.hop_limit == 255;
        };
        KT_EXPECT(t, solicited());
        unsigned long after = jiffies;
        KT_EXPECT(t, (READ_ONCE(idev->if_flags) & IF_RS_SENT) != 0);
        KT_EXPECT(t, confirmed(dev, ll));
        KT_EXPECT(t, timer_pending(&idev->rs_timer));
        KT_EXPECT(t, due_after(idev->rs_timer.expires, before, after, 400 * HZ));

        unsigned long delay = 0;
        if (advertised) {
            // A router answers (lifetime 0: no default route from it).
            ndfx::nd_msg_bytes ra(NDISC_ROUTER_ADVERTISEMENT, ndfx::PEER_LL, ndfx::ALL_NODES);
            ra.hdr4(64, 0, 0, 0).put_be32(0).put_be32(0);
            ndfx::deliver(dev, ra);
            KT_EXPECT(t, (READ_ONCE(idev->if_flags) & IF_RA_RCVD) != 0);
            KT_EXPECT(t, fire_rs_timer(idev, &delay, 0));
            KT_EXPECT(t, !timer_pending(&idev->rs_timer));
            KT_EXPECT_EQ(t, idev->rs_probes, 1);
            testeth_destroy(dev);
            continue;
        }
        // An interval after the first twice; then the delay's wait and
        // silence.  (The defaults: 4 s, 8 s, and 1 s after the third.)
        const struct {
            u8 probes_after;
            bool rearmed;
            unsigned long next_delay;
        } steps[] = {{2, true, 400 * HZ}, {3, true, 100 * HZ}, {4, false, 0}};
        for (const auto &s : steps) {
            unsigned long now = jiffies;
            KT_EXPECT(t, fire_rs_timer(idev, &delay, 0));
            KT_EXPECT_EQ(t, idev->rs_probes, s.probes_after);
            if (s.rearmed)
                KT_EXPECT(t, solicited());
            KT_EXPECT_EQ(t, timer_pending(&idev->rs_timer), s.rearmed);
            if (s.rearmed)
                KT_EXPECT(t, due_after(idev->rs_timer.expires, now, jiffies, s.next_delay));
        }
        testeth_destroy(dev);
    }
}

// ---- prefixes from router advertisements

struct prefix_info prefix_opt(const struct in6_addr &pfx, u8 plen, u8 flags, u32 valid, u32 prefered)
{
    struct prefix_info p = {};
    p.type = ND_OPT_PREFIX_INFO;
    p.length = 4;
    p.prefix_len = plen;
    p.flags = flags;
    p.valid = htonl(valid);
    p.prefered = htonl(prefered);
    p.prefix = pfx;
    return p;
}

void receive_prefix(struct net_device *dev, struct prefix_info p, bool sllao = true)
{
    addrconf_prefix_rcv(dev, reinterpret_cast<u8 *>(&p), sizeof(p), sllao);
}

constexpr u8 ONLINK_AUTO = PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF;
const struct in6_addr PFX = in6(0x2001, 0xdb8, 0x60);

// The prefix with the device's EUI-64 identifier.
struct in6_addr autoconf_addr(struct net_device *dev, const struct in6_addr &pfx)
{
    struct in6_addr a = link_local_of(dev);
    memcpy(a.s6_addr, pfx.s6_addr, 8);
    return a;
}

void prefix_autoconfiguration(ktest *t)
{
    const struct {
        const char *what;
        u8 plen;
        u8 flags;
        u32 valid, prefered;
        bool autoconf_on;
        bool want_route, want_addr;
    } rows[] = {
        {"on-link and autonomous /64", 64, ONLINK_AUTO, 86400, 14400, true, true, true},
        {"on-link only", 64, PREFIX_INFO_ONLINK, 86400, 14400, true, true, false},
        {"autonomous only", 64, PREFIX_INFO_AUTOCONF, 86400, 14400, true, false, true},
        {"a /48 forms no address", 48, ONLINK_AUTO, 86400, 14400, true, true, false},
        {"preferred above valid: ignored", 64, ONLINK_AUTO, 100, 200, true, false, false},
        {"autoconf off on the device", 64, ONLINK_AUTO, 86400, 14400, false, true, false},
        {"valid lifetime 0 creates nothing", 64, ONLINK_AUTO, 0, 0, true, false, false},
    };
    for (const auto &r : rows) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        struct inet6_dev *idev = idev_of(dev);
        idev->cnf.autoconf = r.autoconf_on;
        idev->cnf.accept_dad = 1;
        set_retrans(dev, 1000 * HZ);
        receive_prefix(dev, prefix_opt(PFX, r.plen, r.flags, r.valid, r.prefered));
        route_view rt = prefix_route(dev, PFX, r.plen);
        const struct in6_addr a = autoconf_addr(dev, PFX);
        ifa_view v = view(dev, a);
        if (rt.found != r.want_route || v.found != r.want_addr)
            ktest_fail(t, __FILE__, __LINE__, "%s: route %d address %d", r.what, rt.found, v.found);
        if (rt.found && ((rt.flags & (RTF_ADDRCONF | RTF_PREFIX_RT | RTF_EXPIRES)) !=
                             (RTF_ADDRCONF | RTF_PREFIX_RT | RTF_EXPIRES) ||
                         time_after(rt.expires, jiffies + r.valid * HZ)))
            ktest_fail(t, __FILE__, __LINE__, "%s: route flags %x", r.what, rt.flags);
        if (v.found) {
            if (!(v.flags & IFA_F_MANAGETEMPADDR) || !(v.flags & IFA_F_TENTATIVE) || v.valid != r.valid ||
                v.prefered != r.prefered)
                ktest_fail(t, __FILE__, __LINE__, "%s: flags %x valid %u preferred %u", r.what, v.flags,
                           v.valid, v.prefered);
            dad_to_end(dev, a);
            if (!confirmed(dev, a))
                ktest_fail(t, __FILE__, __LINE__, "%s: not confirmed", r.what);
        }
        testeth_destroy(dev);
    }
}

// A refresh keeps at least two hours of what an address has left; one
// that ran out is not refreshed; lifetime 0 takes the prefix route.
void two_hour_rule(ktest *t)
{
    const struct {
        u32 first_valid;
        unsigned long aged; // seconds the address has lived since
        u32 advertised;
        u32 want_valid;
    } rows[] = {
        {10000, 0, 600, 7200},
        {3000, 0, 600, 3000},
        {10000, 0, 20000, 20000},
        {10000, 9000, 600, 1000},  // 1000 s left: all of it
        {600, 700, 5000, 600},     // ran out: nothing changes
    };
    for (const auto &r : rows) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        const struct in6_addr a = autoconf_addr(dev, PFX);
        receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, r.first_valid, r.first_valid / 2));
        age_by(dev, a, r.aged * HZ);
        // The RTNL keeps the verify work from deleting an address that
        // ran out before it is looked at.
        rtnl_lock();
        receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, r.advertised, r.advertised / 2));
        ifa_view v = view(dev, a);
        rtnl_unlock();
        if (!v.found || v.valid != r.want_valid)
            ktest_fail(t, __FILE__, __LINE__, "%u, %lu s later %u: valid %u", r.first_valid, r.aged, r.advertised,
                       v.valid);
        testeth_destroy(dev);
    }

    struct net_device *dev = quiet_device(t);
    if (!dev)
        return;
    receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, 5000, 1000));
    KT_EXPECT(t, prefix_route(dev, PFX, 64).found);
    receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, 0, 0));
    KT_EXPECT(t, !prefix_route(dev, PFX, 64).found);
    // Infinite clears the route's expiry.
    receive_prefix(dev, prefix_opt(PFX, 64, PREFIX_INFO_ONLINK, 5000, 1000));
    receive_prefix(dev, prefix_opt(PFX, 64, PREFIX_INFO_ONLINK, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME));
    KT_EXPECT(t, prefix_route(dev, PFX, 64).found && !(prefix_route(dev, PFX, 64).flags & RTF_EXPIRES));
    testeth_destroy(dev);
}

// With the limit reached a new prefix forms no address, but its route is
// still added; an unlimited device takes it.
void max_addresses(ktest *t)
{
    for (int limit : {2, 0}) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        KT_EXPECT_EQ(t, user_add(dev, GLOBAL1, 64, IFA_F_NODAD, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
        KT_EXPECT_EQ(t, count_addrs(dev), 2);
        idev_of(dev)->cnf.max_addresses = limit;
        receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, 86400, 14400));
        KT_EXPECT(t, prefix_route(dev, PFX, 64).found);
        KT_EXPECT_EQ(t, view(dev, autoconf_addr(dev, PFX)).found, limit == 0);
        testeth_destroy(dev);
    }
}

// use_tempaddr 1 and 2: one temporary address per public one, bounded
// lifetimes, preferred as a source only with 2; replaced before its
// preferred lifetime ends; a duplicate of one makes another.
void privacy_addresses(ktest *t)
{
    for (int use : {1, 2}) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        struct inet6_dev *idev = idev_of(dev);
        idev->cnf.use_tempaddr = use;
        idev->cnf.dad_transmits = 0;
        const struct in6_addr pub = autoconf_addr(dev, PFX);
        receive_prefix(dev, prefix_opt(PFX, 64, ONLINK_AUTO, 2592000, 2592000));
        struct in6_addr tmp{};
        auto is_temp = [](struct inet6_ifaddr *ifp) { return (ifp->flags & IFA_F_TEMPORARY) != 0; };
        KT_EXPECT(t, find_addr(dev, is_temp, &tmp));
        KT_EXPECT(t, ipv6_prefix_equal(&tmp, &PFX, 64) && !same_addr(tmp, pub));
        ifa_view tv = view(dev, tmp);
        KT_EXPECT(t, tv.valid <= 604800 && tv.prefered <= 85800 && tv.prefered > 0);
        KT_EXPECT_EQ(t, count_addrs(dev, IFA_F_TEMPORARY), 1);
        // The random half is no reserved identifier and not the public one.
        KT_EXPECT(t, !ipv6_rndid_reserved(tmp.s6_addr + 8) && (tmp.s6_addr[8] & 0x02) == 0);

        dad_to_end(dev, pub);
        dad_to_end(dev, tmp);
        const struct in6_addr far = in6(0x2001, 0xdb8, 0x99, 0, 0, 0, 0, 1);
        struct in6_addr src{};
        KT_EXPECT_EQ(t, ipv6_dev_get_saddr(&init_net, dev, &far, 0, &src), 0);
        KT_EXPECT(t, same_addr(src, use >= 2 ? tmp : pub));

        // Just before its preferred lifetime ends the verify work makes the
        // next one, once (checked this time).
        idev->cnf.accept_dad = 1;
        idev->cnf.dad_transmits = 1;
        set_retrans(dev, 1000 * HZ);
        age_by(dev, tmp, (tv.prefered - 1) * HZ);
        verify_now();
        KT_EXPECT_EQ(t, count_addrs(dev, IFA_F_TEMPORARY), 2);
        verify_now();
        KT_EXPECT_EQ(t, count_addrs(dev, IFA_F_TEMPORARY), 2);

        // A duplicate of the newest: it goes and another takes its place.
        struct in6_addr newest{};
        auto is_fresh_temp = [&](struct inet6_ifaddr *ifp) {
            return (ifp->flags & IFA_F_TEMPORARY) && !same_addr(ifp->addr, tmp);
        };
        KT_EXPECT(t, find_addr(dev, is_fresh_temp, &newest));
        dad_until_probed(dev, newest);
        duplicate_seen(dev, newest);
        dad_to_end(dev, newest);
        KT_EXPECT(t, !view(dev, newest).found);
        KT_EXPECT_EQ(t, count_addrs(dev, IFA_F_TEMPORARY), 2);
        testeth_destroy(dev);
    }
}

// The random identifier: drawn at record creation, its timer due when the
// first temporary address made from it must be replaced (85797 s with the
// defaults), a fresh one at each run.
void random_identifier(ktest *t)
{
    struct net_device *dev = quiet_device(t);
    if (!dev)
        return;
    struct inet6_dev *idev = idev_of(dev);
    KT_EXPECT(t, timer_pending(&idev->regen_timer));
    u8 first[8];
    memcpy(first, idev->rndid, 8);
    KT_EXPECT(t, !ipv6_rndid_reserved(first));
    KT_EXPECT(t, del_timer(&idev->regen_timer));
    unsigned long now = jiffies;
    local_bh_disable();
    ipv6_regen_rndid((unsigned long)idev); // takes the timer's reference
    local_bh_enable();
    KT_EXPECT(t, memcmp(first, idev->rndid, 8) != 0);
    KT_EXPECT(t, timer_pending(&idev->regen_timer));
    KT_EXPECT(t, due_after(idev->regen_timer.expires, now, jiffies, 85797UL * HZ));
    // A record of a loopback or tunnel type never draws one.
    KT_EXPECT_EQ(t, __in6_dev_get(init_net.loopback_dev)->cnf.use_tempaddr, -1);
    testeth_destroy(dev);
}

// ---- the verify work

// With the RTNL held: one scan at the current tick, the address exactly
// `age` ticks old by then.  The scan is told that tick, so a CPU held
// back between the aging and the scan changes nothing, and no other scan
// can come between them or before the caller has looked.
unsigned long scan_at_age(struct net_device *dev, const struct in6_addr &addr, unsigned long age)
{
    ASSERT_RTNL();
    unsigned long now = jiffies;
    struct inet6_ifaddr *ifp = ifa_of(dev, addr);
    if (ifp) {
        spin_lock_bh(&ifp->lock);
        unsigned long shift = ifp->tstamp - (now - age);
        ifp->tstamp -= shift;
        ifp->cstamp -= shift;
        spin_unlock_bh(&ifp->lock);
        in6_ifa_put(ifp);
    }
    addrconf::addrconf_verify_at(now);
    return now;
}

void verify_work(ktest *t)
{
    struct net_device *dev = quiet_device(t);
    if (!dev)
        return;
    // Preferred for 100 s, valid for 200 s.
    KT_EXPECT_EQ(t, user_add(dev, GLOBAL1, 64, IFA_F_NODAD, 100, 200), 0);
    // Without detection the address still leaves the tentative state in
    // the detection work, which a busy CPU may not have run yet.
    dad_to_end(dev, GLOBAL1);
    KT_EXPECT(t, confirmed(dev, GLOBAL1));
    KT_EXPECT_EQ(t, view(dev, GLOBAL1).flags & IFA_F_DEPRECATED, 0u);

    rtnl_lock();
    // Deprecated once the preferred lifetime has run, announced once.
    int g0 = genid();
    scan_at_age(dev, GLOBAL1, 100 * HZ);
    KT_EXPECT(t, (view(dev, GLOBAL1).flags & IFA_F_DEPRECATED) != 0);
    KT_EXPECT_EQ(t, genid(), g0 + 1);
    scan_at_age(dev, GLOBAL1, 100 * HZ);
    KT_EXPECT_EQ(t, genid(), g0 + 1);

    // The next run comes when the valid lifetime ends, 100 s on.
    unsigned long now = scan_at_age(dev, GLOBAL1, 100 * HZ);
    unsigned long due = addrconf::addr_chk_work.timer.expires;
    KT_EXPECT(t, delayed_work_pending(&addrconf::addr_chk_work));
    KT_EXPECT(t, !time_before(due, now + 100 * HZ) && !time_after(due, jiffies + 101 * HZ));

    // Due within the second: the run still waits a second.
    now = scan_at_age(dev, GLOBAL1, 200 * HZ - 10);
    due = addrconf::addr_chk_work.timer.expires;
    KT_EXPECT(t, !time_before(due, now + HZ));
    KT_EXPECT(t, view(dev, GLOBAL1).found);

    // Expired: gone; its prefix route runs out by itself.
    scan_at_age(dev, GLOBAL1, 200 * HZ + 10);
    KT_EXPECT(t, !view(dev, GLOBAL1).found);
    rtnl_unlock();
    route_view rt = prefix_route(dev, in6(0x2001, 0xdb8, 0x51), 64);
    KT_EXPECT(t, !rt.found || (rt.flags & RTF_EXPIRES));
    testeth_destroy(dev);
}

// ---- user additions and deletions

void user_addresses(ktest *t)
{
    struct net_device *a = quiet_device(t);
    struct net_device *b = quiet_device(t);
    if (!a || !b)
        return;
    const struct in6_addr fe1 = in6(0xfe80, 0, 0, 0, 0, 0, 0, 1);
    const struct {
        const char *what;
        struct net_device *dev;
        struct in6_addr addr;
        unsigned int plen;
        u32 flags, prefered, valid;
        int err;
    } rows[] = {
        {"fe80::1", a, fe1, 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 0},
        {"fe80::1 again", a, fe1, 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, -EEXIST},
        {"fe80::1 on another device", b, fe1, 64, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME, 0},
        {"preferred above valid", a, GLOBAL1, 64, 0, 200, 100, -EINVAL},
        {"valid 0", a, GLOBAL1, 64, 0, 0, 0, -EINVAL},
        {"prefix length 129", a, GLOBAL1, 129, 0, 10, 10, -EINVAL},
        {"managed temporaries need a /64", a, GLOBAL1, 48, IFA_F_MANAGETEMPADDR, 10, 10, -EINVAL},
        {"multicast", a, in6(0xff02, 0, 0, 0, 0, 0, 0, 1), 64, 0, 10, 10, -EADDRNOTAVAIL},
    };
    for (const auto &r : rows) {
        int err = user_add(r.dev, r.addr, r.plen, r.flags, r.prefered, r.valid);
        if (err != r.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", r.what, err);
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, inet6_addr_add(&init_net, 0x7ffffff0, &GLOBAL1, nullptr, 64, 0, 10, 10), -ENODEV);
    rtnl_unlock();

    // Infinite valid: permanent, prefix route without expiry; preferred 0
    // starts deprecated.
    const struct in6_addr g2 = in6(0x2001, 0xdb8, 0x52, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, user_add(a, g2, 64, 0, 0, INFINITY_LIFE_TIME), 0);
    ifa_view v = view(a, g2);
    KT_EXPECT_EQ(t, v.flags & (IFA_F_PERMANENT | IFA_F_DEPRECATED), IFA_F_PERMANENT | IFA_F_DEPRECATED);
    route_view rt = prefix_route(a, in6(0x2001, 0xdb8, 0x52), 64);
    KT_EXPECT(t, rt.found && !(rt.flags & RTF_EXPIRES));
    // Finite valid: the route expires with it.
    const struct in6_addr g3 = in6(0x2001, 0xdb8, 0x53, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, user_add(a, g3, 64, 0, 300, 600), 0);
    rt = prefix_route(a, in6(0x2001, 0xdb8, 0x53), 64);
    KT_EXPECT(t, rt.found && (rt.flags & RTF_EXPIRES) && !time_after(rt.expires, jiffies + 600 * HZ));
    KT_EXPECT_EQ(t, view(a, g3).flags & IFA_F_PERMANENT, 0u);
    // No prefix route when asked.
    const struct in6_addr g4 = in6(0x2001, 0xdb8, 0x54, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, user_add(a, g4, 64, IFA_F_NOPREFIXROUTE, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
    KT_EXPECT(t, !prefix_route(a, in6(0x2001, 0xdb8, 0x54), 64).found);

    // Deletion: refusals, then the address.
    KT_EXPECT_EQ(t, user_del(a, g2, 129), -EINVAL);
    KT_EXPECT_EQ(t, user_del(a, g2, 48), -EADDRNOTAVAIL);
    rtnl_lock();
    KT_EXPECT_EQ(t, inet6_addr_del(&init_net, 0x7ffffff0, 0, &g2, 64), -ENODEV);
    rtnl_unlock();
    KT_EXPECT_EQ(t, user_del(a, g2, 64), 0);
    KT_EXPECT(t, !view(a, g2).found);
    testeth_destroy(a);
    testeth_destroy(b);
}

// Changing an address in place: new lifetimes and flags, the prefix route
// following the no-prefix-route flag.
void modify_address(ktest *t)
{
    struct net_device *dev = quiet_device(t);
    if (!dev)
        return;
    KT_EXPECT_EQ(t, user_add(dev, GLOBAL1, 64, IFA_F_NODAD, 100, 200), 0);
    struct inet6_ifaddr *ifp = ifa_of(dev, GLOBAL1);
    KT_EXPECT(t, ifp != nullptr);
    if (!ifp) {
        testeth_destroy(dev);
        return;
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, inet6_addr_modify(ifp, 0, 300, 200), -EINVAL);
    KT_EXPECT_EQ(t, inet6_addr_modify(ifp, 0, 0, 0), -EINVAL);
    KT_EXPECT_EQ(t, inet6_addr_modify(ifp, IFA_F_NOPREFIXROUTE, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
    rtnl_unlock();
    ifa_view v = view(dev, GLOBAL1);
    KT_EXPECT_EQ(t, v.flags & (IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE | IFA_F_NODAD),
                 IFA_F_PERMANENT | IFA_F_NOPREFIXROUTE);
    KT_EXPECT_EQ(t, v.valid, INFINITY_LIFE_TIME);
    // Asking for the prefix route again makes it last as the address does.
    rtnl_lock();
    KT_EXPECT_EQ(t, inet6_addr_modify(ifp, 0, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
    rtnl_unlock();
    route_view rt = prefix_route(dev, in6(0x2001, 0xdb8, 0x51), 64);
    KT_EXPECT(t, rt.found && !(rt.flags & RTF_EXPIRES));
    rtnl_lock();
    KT_EXPECT_EQ(t, inet6_addr_modify(ifp, IFA_F_NOPREFIXROUTE, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
    rtnl_unlock();
    KT_EXPECT(t, !prefix_route(dev, in6(0x2001, 0xdb8, 0x51), 64).found);
    // Its own route goes once it says it needs none.
    in6_ifa_put(ifp);
    testeth_destroy(dev);
}

// An address as prefix information makes them: not permanent, no route
// of its own.
void autoconf_like(ktest *t, struct net_device *dev, const struct in6_addr &addr, u32 valid)
{
    struct inet6_dev *idev = idev_of(dev);
    rtnl_lock();
    struct inet6_ifaddr *ifp = ipv6_add_addr(idev, &addr, nullptr, 64, 0, IFA_F_NODAD, valid, valid);
    KT_EXPECT(t, !IS_ERR(ifp));
    if (!IS_ERR(ifp)) {
        addrconf_dad_start(ifp);
        in6_ifa_put(ifp);
    }
    rtnl_unlock();
}

// What deleting a permanent address does to the prefix route it shares.
void prefix_route_cleanup(ktest *t)
{
    const struct in6_addr pfx = in6(0x2001, 0xdb8, 0x70);
    const struct in6_addr gone = in6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 1);
    const struct in6_addr others[] = {in6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 2),
                                      in6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 3)};
    enum kind { none, permanent, autoconf };
    const struct {
        const char *what;
        kind k;
        u32 valid[2]; // the others' valid lifetimes, 0 for absent
        bool route_stays;
        bool expires;
        u32 expires_in; // seconds: the longest lifetime left
    } rows[] = {
        {"last permanent address", none, {0, 0}, false, false, 0},
        {"another permanent remains", permanent, {INFINITY_LIFE_TIME, 0}, true, false, 0},
        {"only autoconfigured ones remain", autoconf, {1000, 3000}, true, true, 3000},
        {"the longer-lived first", autoconf, {3000, 1000}, true, true, 3000},
        {"an autoconfigured infinite one remains", autoconf, {INFINITY_LIFE_TIME, 1000}, true, false, 0},
    };
    for (const auto &r : rows) {
        struct net_device *dev = quiet_device(t);
        if (!dev)
            return;
        KT_EXPECT_EQ(t, user_add(dev, gone, 64, IFA_F_NODAD, INFINITY_LIFE_TIME, INFINITY_LIFE_TIME), 0);
        for (int i = 0; i < 2; i++) {
            if (!r.valid[i])
                continue;
            if (r.k == permanent)
                KT_EXPECT_EQ(t, user_add(dev, others[i], 64, IFA_F_NODAD, r.valid[i], r.valid[i]), 0);
            else
                autoconf_like(t, dev, others[i], r.valid[i]);
        }
        unsigned long now = jiffies;
        KT_EXPECT_EQ(t, user_del(dev, gone, 64), 0);
        route_view rt = prefix_route(dev, pfx, 64);
        if (rt.found != r.route_stays || (rt.found && ((rt.flags & RTF_EXPIRES) != 0) != r.expires))
            ktest_fail(t, __FILE__, __LINE__, "%s: route %d flags %x", r.what, rt.found, rt.flags);
        if (r.expires && (time_before(rt.expires, now + (r.expires_in - 1) * HZ) ||
                          time_after(rt.expires, jiffies + r.expires_in * HZ)))
            ktest_fail(t, __FILE__, __LINE__, "%s: expires in %ld", r.what, (long)(rt.expires - now));
        testeth_destroy(dev);
    }
}

// SIOCSIFADDR and SIOCDIFADDR with an `in6_ifreq`, as from user space.
void address_ioctls(ktest *t)
{
    struct net_device *dev = quiet_device(t);
    if (!dev)
        return;
    struct in6_ifreq req = {};
    req.ifr6_addr = GLOBAL1;
    req.ifr6_prefixlen = 64;
    req.ifr6_ifindex = dev->ifindex;
    auto call = [&](int (*fn)(struct net *, void __user *), void *arg) {
        return ethfx::from_user_space([&] { return fn(&init_net, (void __user *)arg); });
    };
    KT_EXPECT_EQ(t, call(addrconf_add_ifaddr, &req), 0);
    ifa_view v = view(dev, GLOBAL1);
    KT_EXPECT(t, v.found && (v.flags & IFA_F_PERMANENT) && v.valid == INFINITY_LIFE_TIME);
    KT_EXPECT_EQ(t, call(addrconf_add_ifaddr, &req), -EEXIST);
    KT_EXPECT_EQ(t, call(addrconf_del_ifaddr, &req), 0);
    KT_EXPECT(t, !view(dev, GLOBAL1).found);
    KT_EXPECT_EQ(t, call(addrconf_del_ifaddr, &req), -EADDRNOTAVAIL);
    // Unreadable argument.
    KT_EXPECT_EQ(t, addrconf_add_ifaddr(&init_net, (void __user *)16), -EFAULT);
    KT_EXPECT_EQ(t, addrconf_del_ifaddr(&init_net, (void __user *)16), -EFAULT);
    KT_EXPECT_EQ(t, addrconf_set_dstaddr(&init_net, (void __user *)16), -EFAULT);
    // A tunnel destination only on an IPv6-in-IPv4 tunnel.
    KT_EXPECT_EQ(t, call(addrconf_set_dstaddr, &req), -ENODEV);
    testeth_destroy(dev);
}

// ---- device types

// A test device of hardware type `type` with `v4` (network order) as the
// first four bytes of its hardware address, brought up.
struct net_device *typed_device(ktest *t, unsigned short type, __be32 v4, unsigned int flags = 0,
                                unsigned int priv = 0)
{
    struct net_device *dev = testeth_create6();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return nullptr;
    rtnl_lock();
    dev->type = type;
    memcpy(dev->dev_addr, &v4, 4);
    dev->flags |= flags;
    dev->priv_flags |= priv;
    int err = dev_open(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    return dev;
}

void tunnel_configuration(ktest *t)
{
    // (An address whose first byte is even: the test device's hardware
    // address must stay a valid Ethernet one.)
    const __be32 own = ethfx::ip4(198, 51, 100, 7);
    const struct in6_addr compat = in6(0, 0, 0, 0, 0, 0, 0xc633, 0x6407);
    const struct in6_addr p2p_ll = in6(0xfe80, 0, 0, 0, 0, 0, 0xc633, 0x6407);
    const struct in6_addr isatap_ll = in6(0xfe80, 0, 0, 0, 0x0200, 0x5efe, 0xc633, 0x6407);
    const struct in6_addr isatap_priv = in6(0xfe80, 0, 0, 0, 0x0000, 0x5efe, 0x0a00, 0x0001);
    const struct {
        const char *what;
        unsigned short type;
        __be32 v4;
        unsigned int flags, priv;
        struct in6_addr want;
        int want_scope;
        unsigned int plen;
    } rows[] = {
        {"IPv6-in-IPv4 with its own address", ARPHRD_SIT, own, 0, 0, compat, IFA_COMPATV4, 96},
        {"point-to-point IPv6-in-IPv4", ARPHRD_SIT, own, IFF_POINTOPOINT, 0, p2p_ll, IFA_LINK, 64},
        {"ISATAP", ARPHRD_SIT, own, 0, IFF_ISATAP, isatap_ll, IFA_LINK, 64},
        {"GRE", ARPHRD_IPGRE, own, 0, 0, isatap_ll, IFA_LINK, 64},
        {"GRE from a private address", ARPHRD_IPGRE, ethfx::ip4(10, 0, 0, 1), 0, 0, isatap_priv, IFA_LINK, 64},
    };
    for (const auto &r : rows) {
        struct net_device *dev = typed_device(t, r.type, r.v4, r.flags, r.priv);
        if (!dev)
            return;
        struct inet6_ifaddr *ifp = ifa_of(dev, r.want);
        if (!ifp || ifp->scope != r.want_scope || ifp->prefix_len != r.plen) {
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", r.what, ifp ? "wrong scope or length" : "missing");
        } else {
            struct in6_addr pfx;
            ipv6_addr_prefix(&pfx, &r.want, (int)r.plen);
            route_view rt = prefix_route(dev, pfx, (int)r.plen);
            if (!rt.found)
                ktest_fail(t, __FILE__, __LINE__, "%s: no prefix route", r.what);
            if (r.type == ARPHRD_SIT && !(r.flags & IFF_POINTOPOINT) && !r.priv && !(rt.flags & RTF_NONEXTHOP))
                ktest_fail(t, __FILE__, __LINE__, "%s: route flags %x", r.what, rt.flags);
        }
        if (ifp)
            in6_ifa_put(ifp);
        testeth_destroy(dev);
    }

    // GRE without an IPv4 address: only the link-local prefix route.
    struct net_device *gre = typed_device(t, ARPHRD_IPGRE, 0);
    if (gre) {
        KT_EXPECT_EQ(t, count_addrs(gre), 0);
        KT_EXPECT(t, prefix_route(gre, LL_PREFIX, 64).found);
        testeth_destroy(gre);
    }

    // A tunnel without an address of its own speaks from every IPv4
    // address of the up devices: ::a.b.c.d for each.
    struct net_device *v4dev = ethfx::up_device6(t);
    if (!v4dev)
        return;
    KT_EXPECT_EQ(t, ethfx::add_addr(v4dev, ethfx::ip4(203, 0, 113, 9)), 0);
    struct net_device *sit = typed_device(t, ARPHRD_SIT, 0);
    if (sit) {
        const struct in6_addr from_v4 = in6(0, 0, 0, 0, 0, 0, 0xcb00, 0x7109);
        ifa_view v = view(sit, from_v4);
        KT_EXPECT(t, v.found && !(v.flags & IFA_F_TENTATIVE));
        struct inet6_ifaddr *ifp = ifa_of(sit, from_v4);
        KT_EXPECT(t, ifp && ifp->scope == IFA_COMPATV4 && ifp->prefix_len == 96);
        if (ifp)
            in6_ifa_put(ifp);
        // The host-scope ones of an up lo carry the host bit in their scope.
        rtnl_lock();
        struct net_device *lo = init_net.loopback_dev;
        struct in_device *lo4 = (lo->flags & IFF_UP) ? __in_dev_get_rtnl(lo) : nullptr;
        for (struct in_ifaddr *ifa = lo4 ? lo4->ifa_list : nullptr; ifa; ifa = ifa->ifa_next) {
            if (ifa->ifa_scope < RT_SCOPE_HOST)
                continue;
            struct in6_addr a = {};
            a.s6_addr32[3] = ifa->ifa_local;
            struct inet6_ifaddr *l = ifa_of(sit, a);
            if (!l || l->scope != (IFA_COMPATV4 | IFA_HOST))
                ktest_fail(t, __FILE__, __LINE__, "%pI6c: %s", &a, l ? "wrong scope" : "missing");
            if (l)
                in6_ifa_put(l);
        }
        rtnl_unlock();
        testeth_destroy(sit);
    }
    testeth_destroy(v4dev);
}

// A bonding slave's up event configures nothing; another type without an
// identifier gets its record and nothing else.
void devices_left_alone(ktest *t)
{
    struct net_device *dev = testeth_create6();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    rtnl_lock();
    dev->flags |= IFF_SLAVE;
    int err = dev_open(dev);
    rtnl_unlock();
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, count_addrs(dev), 0);
    testeth_destroy(dev);

    struct net_device *odd = typed_device(t, ARPHRD_NONE, 0);
    if (odd) {
        KT_EXPECT(t, idev_of(odd) != nullptr);
        KT_EXPECT_EQ(t, count_addrs(odd), 0);
        testeth_destroy(odd);
    }
}

} // namespace

KTEST_SUITE(addrconf, KTEST_CASE(detection_table), KTEST_CASE(optimistic_addresses),
            KTEST_CASE(accept_dad_2_disables),
            KTEST_CASE(router_solicitation), KTEST_CASE(prefix_autoconfiguration), KTEST_CASE(two_hour_rule),
            KTEST_CASE(max_addresses), KTEST_CASE(privacy_addresses), KTEST_CASE(random_identifier),
            KTEST_CASE(verify_work), KTEST_CASE(user_addresses), KTEST_CASE(modify_address),
            KTEST_CASE(prefix_route_cleanup), KTEST_CASE(address_ioctls), KTEST_CASE(tunnel_configuration),
            KTEST_CASE(devices_left_alone));
