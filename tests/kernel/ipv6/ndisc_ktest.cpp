// Neighbour discovery in the kernel: the option parser, solicitations and
// advertisements checked and answered, resolution through every cache
// state, proxy entries, router advertisements, and redirects sent and
// received, on test Ethernet devices (ndisc_fixture.h).
//
// Timers that matter (retransmit, delay, reachable time) are set short on
// the device under test and every wait polls for the state or message it
// needs; "no answer" is read after a later question's answer came.
#include <tovix/addrconf.h>
#include <tovix/if_inet6.h>
#include <tovix/inetpeer.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net.h>
#include <tovix/net_namespace.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/uio.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if_addr_flags.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/ndisc.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>

#include "ndisc_fixture.h"

namespace {

using namespace ndfx;

#define ROW_FAIL(t, name, what) ktest_fail((t), __FILE__, __LINE__, "%s: %s", (name), (what))

// ---- options

struct opt_area {
    const char *name;
    u8 bytes[48];
    int len;
    bool valid;
};

void option_areas(ktest *t)
{
    static const opt_area rows[] = {
        {"empty", {}, 0, true},
        {"one byte", {1}, 1, false},
        {"last option of length 0", {1, 1, 0, 0, 0, 0, 0, 0, 5, 0}, 10, false},
        {"length past the end", {1, 2, 0, 0, 0, 0, 0, 0}, 8, false},
        {"trailing lone byte", {1, 1, 0, 0, 0, 0, 0, 0, 7}, 9, false},
        {"unknown type skipped", {99, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0}, 16, true},
    };
    for (const auto &r : rows) {
        struct ndisc_options o;
        const bool ok = ndisc_parse_options(r.bytes, r.len, &o) != nullptr;
        if (ok != r.valid)
            ROW_FAIL(t, r.name, r.valid ? "rejected" : "accepted");
    }
    KT_EXPECT(t, ndisc_parse_options(nullptr, 0, nullptr) == nullptr);

    // Firsts and lasts: two source options (the first counts), three
    // prefixes (first at 3, third at 0), route information, DNS options.
    u8 area[8 * 4 + 32 * 3 + 8 * 2 + 24 * 2] = {};
    int off = 0;
    auto opt = [&](u8 type, u8 units, u8 tag) {
        area[off] = type;
        area[off + 1] = units;
        area[off + 2] = tag;
        off += units * 8;
    };
    opt(ND_OPT_SOURCE_LL_ADDR, 1, 0xa1);
    opt(ND_OPT_PREFIX_INFO, 4, 0xb1);
    opt(ND_OPT_SOURCE_LL_ADDR, 1, 0xa2);
    opt(ND_OPT_PREFIX_INFO, 4, 0xb2);
    opt(ND_OPT_ROUTE_INFO, 1, 0xc1);
    opt(ND_OPT_RDNSS, 3, 0xd1);
    opt(ND_OPT_PREFIX_INFO, 4, 0xb3);
    opt(ND_OPT_ROUTE_INFO, 1, 0xc2);
    opt(ND_OPT_DNSSL, 3, 0xd2);
    opt(ND_OPT_MTU, 1, 0xe1);
    opt(ND_OPT_MTU, 1, 0xe2);
    struct ndisc_options o;
    KT_EXPECT(t, ndisc_parse_options(area, off, &o) == &o);
    auto tag = [](const struct nd_opt_hdr *h) { return h ? reinterpret_cast<const u8 *>(h)[2] : 0; };
    KT_EXPECT_EQ(t, tag(o.nd_opt_array[ND_OPT_SOURCE_LL_ADDR]), 0xa1);
    KT_EXPECT_EQ(t, tag(o.nd_opt_array[ND_OPT_PREFIX_INFO]), 0xb1);
    KT_EXPECT_EQ(t, tag(o.nd_opt_array[__ND_OPT_PREFIX_INFO_END]), 0xb3);
    KT_EXPECT_EQ(t, tag(o.nd_opt_array[ND_OPT_MTU]), 0xe1);
    KT_EXPECT(t, o.nd_opt_array[ND_OPT_TARGET_LL_ADDR] == nullptr);
    KT_EXPECT_EQ(t, tag(o.nd_opts_ri), 0xc1);
    KT_EXPECT_EQ(t, tag(o.nd_opts_ri_end), 0xc2);
    KT_EXPECT_EQ(t, tag(o.nd_useropts), 0xd1);
    KT_EXPECT_EQ(t, tag(o.nd_useropts_end), 0xd2);
    // The prefix walk visits the three in order and stops after the last.
    int seen = 0;
    u8 order[4] = {};
    for (struct nd_opt_hdr *p = o.nd_opt_array[ND_OPT_PREFIX_INFO]; p && seen < 4;
         p = ndisc_next_option(p, o.nd_opt_array[__ND_OPT_PREFIX_INFO_END]))
        order[seen++] = tag(p);
    KT_EXPECT_EQ(t, seen, 3);
    KT_EXPECT_EQ(t, order[0], 0xb1);
    KT_EXPECT_EQ(t, order[1], 0xb2);
    KT_EXPECT_EQ(t, order[2], 0xb3);

    // A link-layer option's size follows the device: 8 bytes on Ethernet,
    // 24 with two bytes of pad on InfiniBand.
    struct {
        const char *name;
        unsigned short type;
        unsigned char addr_len;
        int space;
        int pad;
    } const devs[] = {{"ethernet", ARPHRD_ETHER, 6, 8, 0}, {"infiniband", ARPHRD_INFINIBAND, 20, 24, 2}};
    auto *dev = static_cast<struct net_device *>(kzalloc(sizeof(struct net_device), GFP_KERNEL_CTX));
    REQUIRE(t, dev != nullptr);
    for (const auto &d : devs) {
        dev->type = d.type;
        dev->addr_len = d.addr_len;
        if (ndisc_opt_addr_space(dev) != d.space)
            ROW_FAIL(t, d.name, "option size");
        u8 o8[32] = {ND_OPT_SOURCE_LL_ADDR, (u8)(d.space / 8)};
        auto *h = reinterpret_cast<struct nd_opt_hdr *>(o8);
        if (ndisc_opt_addr_data(h, dev) != o8 + 2 + d.pad)
            ROW_FAIL(t, d.name, "address offset");
        o8[1] = (u8)(d.space / 8 + 1);
        if (ndisc_opt_addr_data(h, dev) != nullptr)
            ROW_FAIL(t, d.name, "wrong size accepted");
    }
    kfree(dev);
}

// ---- solicitations

struct ns_case {
    const char *name;
    // The solicitation, from the peer unless `from_any`.
    bool from_any;
    enum { TO_HOST, TO_SOLICITED, TO_ALL_NODES } to;
    bool target_multicast;
    bool target_tentative;
    int sll_units; // 0: no source option
    u8 hop_limit;
    u8 code;
    int bad_opt; // 0 none, 1 a trailing option of length 0, 2 one past the end
    // What comes back: nothing, or an advertisement with these bits.
    bool answered;
    bool to_all_nodes;
    u8 flags;
    bool with_tll;
};

constexpr struct in6_addr TENTATIVE_ADDR = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x77);

// TENTATIVE_ADDR on the device, under detection that never runs here; a
// reference for the caller, or an error pointer.
struct inet6_ifaddr *add_tentative(struct net_device *dev)
{
    rtnl_lock();
    struct inet6_ifaddr *ifp = ipv6_add_addr(__in6_dev_get(dev), &TENTATIVE_ADDR, nullptr, 64, IFA_GLOBAL,
                                             IFA_F_TENTATIVE, 0xffffffff, 0xffffffff);
    rtnl_unlock();
    return ifp;
}

void solicitations_checked_and_answered(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    struct inet6_ifaddr *tent = add_tentative(h.dev);
    REQUIRE(t, !IS_ERR(tent));
    in6_ifa_put(tent);

    constexpr u8 S = ND_NA_FLAG_SOLICITED, O = ND_NA_FLAG_OVERRIDE;
    static const ns_case rows[] = {
        {"unicast", false, ns_case::TO_HOST, false, false, 1, 255, 0, 0, true, false, S, false},
        {"multicast", false, ns_case::TO_SOLICITED, false, false, 1, 255, 0, 0, true, false, S | O, true},
        {"hop limit 254", false, ns_case::TO_SOLICITED, false, false, 1, 254, 0, 0, false, false, 0, false},
        {"code 1", false, ns_case::TO_SOLICITED, false, false, 1, 255, 1, 0, false, false, 0, false},
        {"option length 0", false, ns_case::TO_HOST, false, false, 1, 255, 0, 1, false, false, 0, false},
        {"option too long", false, ns_case::TO_HOST, false, false, 1, 255, 0, 2, false, false, 0, false},
        {"source option of 16 bytes", false, ns_case::TO_HOST, false, false, 2, 255, 0, 0, false, false, 0, false},
        {"multicast target", false, ns_case::TO_HOST, true, false, 1, 255, 0, 0, false, false, 0, false},
        {"detection", true, ns_case::TO_SOLICITED, false, false, 0, 255, 0, 0, true, true, O, true},
        {"detection to ff02::1", true, ns_case::TO_ALL_NODES, false, false, 0, 255, 0, 0, false, false, 0, false},
        {"detection with a source option", true, ns_case::TO_SOLICITED, false, false, 1, 255, 0, 0, false, false, 0,
         false},
        {"tentative target, unicast source", false, ns_case::TO_SOLICITED, false, true, 1, 255, 0, 0, false, false,
         0, false},
    };
    for (const auto &r : rows) {
        const struct in6_addr target =
            r.target_multicast ? ALL_NODES : r.target_tentative ? TENTATIVE_ADDR : HOST_ADDR;
        const struct in6_addr src = r.from_any ? in6(0) : PEER_LL;
        const struct in6_addr dst = r.to == ns_case::TO_HOST ? HOST_ADDR
                                    : r.to == ns_case::TO_ALL_NODES ? ALL_NODES
                                                                    : solicited_node(target);
        nd_msg_bytes m(NDISC_NEIGHBOUR_SOLICITATION, src, dst);
        m.hop_limit = r.hop_limit;
        m.code(r.code).put_addr(target);
        if (r.sll_units)
            m.put_lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC, r.sll_units);
        if (r.bad_opt == 1)
            m.put_opt(ND_OPT_MTU, 0);
        else if (r.bad_opt == 2)
            m.put_opt(ND_OPT_MTU, 1), m.b[m.len - 7] = 2; // claims 16 bytes, has 8
        drain(h.dev);
        deliver(h.dev, m);
        sent_nd na;
        if (!after_sentinel(h.dev, h.ll, target, &na)) {
            ROW_FAIL(t, r.name, "the sentinel went unanswered");
            continue;
        }
        if (na.found != r.answered) {
            ROW_FAIL(t, r.name, r.answered ? "no advertisement" : "answered");
            continue;
        }
        if (!na.found)
            continue;
        if (!same_addr(na.daddr, r.to_all_nodes ? ALL_NODES : PEER_LL))
            ROW_FAIL(t, r.name, "destination");
        if (na.hop_limit != 255)
            ROW_FAIL(t, r.name, "hop limit");
        if (na.b[4] != r.flags)
            ROW_FAIL(t, r.name, "flags");
        const u8 *tll = na.option(ND_OPT_TARGET_LL_ADDR, 24);
        if ((tll != nullptr) != r.with_tll || (tll && (tll[1] != 1 || memcmp(tll + 2, h.dev->dev_addr, ETH_ALEN))))
            ROW_FAIL(t, r.name, "target link-layer option");
        if (!same_addr(na.saddr, target))
            ROW_FAIL(t, r.name, "source is not the target");
    }
    // The unicast solicitation taught the cache the peer's address.
    u8 ha[ETH_ALEN] = {};
    KT_EXPECT(t, neigh6_state(h.dev, PEER_LL, ha) & (NUD_STALE | NUD_DELAY | NUD_PROBE | NUD_REACHABLE));
    KT_EXPECT(t, memcmp(ha, PEER_MAC.a, ETH_ALEN) == 0);

    // The whole way in, checksum and all: a unicast frame is answered.
    nd_msg_bytes m(NDISC_NEIGHBOUR_SOLICITATION, PEER_LL, HOST_ADDR);
    m.put_addr(HOST_ADDR).put_lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);
    drain(h.dev);
    KT_EXPECT(t, inject_frame(h.dev, m, h.dev->dev_addr));
    sent_nd na = next_nd(h.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &HOST_ADDR);
    KT_EXPECT(t, na.found);
    KT_EXPECT(t, memcmp(na.dst_mac, PEER_MAC.a, ETH_ALEN) == 0);

    // Told to notify its peers, the device advertises each address to
    // all nodes, overriding, with its hardware address.
    drain(h.dev);
    netdev_notify_peers(h.dev);
    int unsolicited = 0;
    KT_EXPECT(t, before_sentinel(h.dev, h.ll, [&](const sent_nd &c) {
        if (c.type() != NDISC_NEIGHBOUR_ADVERTISEMENT || !same_addr(c.daddr, ALL_NODES))
            return;
        const u8 *tll = c.option(ND_OPT_TARGET_LL_ADDR, 24);
        if (c.b[4] == ND_NA_FLAG_OVERRIDE && tll && !memcmp(tll + 2, h.dev->dev_addr, ETH_ALEN) &&
            (same_addr(c.target(), HOST_ADDR) || same_addr(c.target(), h.ll) || same_addr(c.target(), TENTATIVE_ADDR)))
            unsolicited++;
    }));
    KT_EXPECT_EQ(t, unsolicited, 3);
}


// ---- advertisements and the cache

constexpr struct in6_addr NEIGH_X = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x81);
constexpr mac MAC1 = host_mac(0x81), MAC2 = host_mac(0x82), MAC3 = host_mac(0x83);

nd_msg_bytes advert(const struct in6_addr &target, const struct in6_addr &dst, u8 flags, const mac *tll)
{
    nd_msg_bytes m(NDISC_NEIGHBOUR_ADVERTISEMENT, target, dst);
    m.hdr4(flags).put_addr(target);
    if (tll)
        m.put_lladdr(ND_OPT_TARGET_LL_ADDR, *tll);
    return m;
}

struct neigh_view {
    u8 state;
    u8 ha[ETH_ALEN];
    u8 flags;
};

neigh_view view(struct net_device *dev, const struct in6_addr &a)
{
    neigh_view v = {};
    struct neighbour *n = neigh_lookup(&nd_tbl, &a, dev);
    if (!n)
        return v;
    read_lock_bh(&n->lock);
    v.state = n->nud_state;
    memcpy(v.ha, n->ha, ETH_ALEN);
    v.flags = n->flags;
    read_unlock_bh(&n->lock);
    neigh_release(n);
    return v;
}

// Starts resolving `a`: the entry goes incomplete and the first probe leaves.
struct neighbour *resolve(struct net_device *dev, const struct in6_addr &a)
{
    struct neighbour *n = __neigh_lookup(&nd_tbl, &a, dev, 1);
    if (!n || IS_ERR(n))
        return nullptr;
    neigh_event_send(n, nullptr);
    return n;
}

void advertisements_update_the_cache(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    constexpr u8 R = ND_NA_FLAG_ROUTER, S = ND_NA_FLAG_SOLICITED, O = ND_NA_FLAG_OVERRIDE;
    struct neighbour *n = resolve(h.dev, NEIGH_X);
    REQUIRE(t, n != nullptr);
    KT_EXPECT_EQ(t, view(h.dev, NEIGH_X).state, NUD_INCOMPLETE);

    struct step {
        const char *name;
        struct in6_addr dst;
        u8 flags;
        const mac *tll;
        u8 state; // expected afterwards
        const mac *ha;
        bool router;
    } const steps[] = {
        {"solicited answer", HOST_ADDR, S | O | R, &MAC1, NUD_REACHABLE, &MAC1, true},
        {"solicited to a group: dropped", ALL_NODES, S | O, &MAC3, NUD_REACHABLE, &MAC1, true},
        {"unsolicited override", ALL_NODES, O | R, &MAC2, NUD_STALE, &MAC2, true},
        {"target option of 16 bytes: dropped", HOST_ADDR, S | O, nullptr, NUD_STALE, &MAC2, true},
    };
    for (const auto &st : steps) {
        nd_msg_bytes m = advert(NEIGH_X, st.dst, st.flags, st.tll);
        if (!st.tll)
            m.put_lladdr(ND_OPT_TARGET_LL_ADDR, MAC3, 2);
        deliver(h.dev, m);
        const neigh_view v = view(h.dev, NEIGH_X);
        if (v.state != st.state)
            ROW_FAIL(t, st.name, "state");
        if (memcmp(v.ha, st.ha->a, ETH_ALEN))
            ROW_FAIL(t, st.name, "hardware address");
        if (((v.flags & NTF_ROUTER) != 0) != st.router)
            ROW_FAIL(t, st.name, "router flag");
    }

    // A router that stops being one takes its default route with it.
    struct rt6_info *rt = rt6_add_dflt_router(&NEIGH_X, h.dev, ICMPV6_ROUTER_PREF_MEDIUM);
    KT_EXPECT(t, rt != nullptr);
    if (rt)
        ip6_rt_put(rt);
    deliver(h.dev, advert(NEIGH_X, HOST_ADDR, S | O, &MAC2));
    KT_EXPECT(t, !(view(h.dev, NEIGH_X).flags & NTF_ROUTER));
    rt = rt6_get_dflt_router(&NEIGH_X, h.dev);
    KT_EXPECT(t, rt == nullptr);
    if (rt)
        ip6_rt_put(rt);
    neigh_release(n);

    // Advertisements of our own addresses: one we sent ourselves, looped
    // back, leaves an address under detection alone.
    struct inet6_ifaddr *tent = add_tentative(h.dev);
    REQUIRE(t, !IS_ERR(tent));
    deliver(h.dev, advert(TENTATIVE_ADDR, ALL_NODES, O, &MAC1), PACKET_LOOPBACK);
    KT_EXPECT(t, tent->flags & IFA_F_TENTATIVE);
    KT_EXPECT(t, !(tent->flags & IFA_F_DADFAILED));
    KT_EXPECT_EQ(t, view(h.dev, TENTATIVE_ADDR).state, NUD_NONE);
    // Nor does one for a settled address of ours teach the cache anything.
    deliver(h.dev, advert(HOST_ADDR, ALL_NODES, O, &MAC1));
    KT_EXPECT_EQ(t, view(h.dev, HOST_ADDR).state, NUD_NONE);
    in6_ifa_put(tent);
}

// ---- resolution

constexpr struct in6_addr NEIGH_Y = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x91);
constexpr mac MAC_Y = host_mac(0x91);

// Short timers and two probes of each kind on the device's parameters,
// for entries made after (the engine re-arms no sooner than half a second).
void quick_timers(struct inet6_dev *idev)
{
    struct neigh_parms *p = idev->nd_parms;
    NEIGH_VAR_SET(p, MCAST_PROBES, 2);
    NEIGH_VAR_SET(p, UCAST_PROBES, 2);
    NEIGH_VAR_SET(p, RETRANS_TIME, 5);
    NEIGH_VAR_SET(p, DELAY_PROBE_TIME, 5);
    NEIGH_VAR_SET(p, BASE_REACHABLE_TIME, 10);
    p->reachable_time = 10;
}

struct probe_count {
    int mcast = 0, ucast = 0, other = 0;
    bool sll_ok = true;
};

// Sorts the solicitations for `target` sent before the sentinel.
probe_count probes_sent(const nd_host &h, const struct in6_addr &target, const mac *ucast_mac, ktest *t)
{
    probe_count c;
    const struct in6_addr group = solicited_node(target);
    KT_EXPECT(t, before_sentinel(h.dev, h.ll, [&](const sent_nd &m) {
        if (m.type() != NDISC_NEIGHBOUR_SOLICITATION || !same_addr(m.target(), target))
            return;
        if (!same_addr(m.saddr, h.ll))
            c.other++;
        const u8 *sll = m.option(ND_OPT_SOURCE_LL_ADDR, 24);
        if (!sll || memcmp(sll + 2, h.dev->dev_addr, ETH_ALEN))
            c.sll_ok = false;
        if (same_addr(m.daddr, group) && m.dst_mac[0] == 0x33 && m.dst_mac[1] == 0x33 && m.dst_mac[2] == 0xff)
            c.mcast++;
        else if (same_addr(m.daddr, target) && ucast_mac && !memcmp(m.dst_mac, ucast_mac->a, ETH_ALEN))
            c.ucast++;
        else
            c.other++;
    }));
    return c;
}

void resolution_through_every_state(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    quick_timers(h.idev());
    auto state_is = [&](u8 s) { return ethfx::wait_for([&] { return view(h.dev, NEIGH_Y).state == s; }); };

    // Unanswered: the multicast probes to the solicited-node group, then failed.
    struct neighbour *n = resolve(h.dev, NEIGH_Y);
    REQUIRE(t, n != nullptr);
    KT_EXPECT(t, state_is(NUD_FAILED));
    probe_count c = probes_sent(h, NEIGH_Y, nullptr, t);
    KT_EXPECT_EQ(t, c.mcast, 2);
    KT_EXPECT_EQ(t, c.other, 0);
    KT_EXPECT(t, c.sll_ok);

    // Answered: reachable, then stale once the reachable time passes.
    neigh_event_send(n, nullptr);
    KT_EXPECT_EQ(t, view(h.dev, NEIGH_Y).state, NUD_INCOMPLETE);
    deliver(h.dev, advert(NEIGH_Y, HOST_ADDR, ND_NA_FLAG_SOLICITED | ND_NA_FLAG_OVERRIDE, &MAC_Y));
    KT_EXPECT(t, view(h.dev, NEIGH_Y).state == NUD_REACHABLE || view(h.dev, NEIGH_Y).state == NUD_STALE);
    KT_EXPECT(t, state_is(NUD_STALE));
    KT_EXPECT(t, memcmp(view(h.dev, NEIGH_Y).ha, MAC_Y.a, ETH_ALEN) == 0);
    drain(h.dev);

    // Used while stale: delay, then probe with unicast solicitations to
    // the known address, and failed when none is answered.
    neigh_event_send(n, nullptr);
    const u8 s = view(h.dev, NEIGH_Y).state;
    KT_EXPECT(t, s == NUD_DELAY || s == NUD_PROBE || s == NUD_FAILED);
    KT_EXPECT(t, state_is(NUD_FAILED));
    c = probes_sent(h, NEIGH_Y, &MAC_Y, t);
    KT_EXPECT_EQ(t, c.ucast, 2);
    KT_EXPECT_EQ(t, c.mcast, 0);
    KT_EXPECT_EQ(t, c.other, 0);
    neigh_release(n);
}

// ---- proxy entries

constexpr struct in6_addr PROXIED = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x99);

void proxy_entries_answered(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    struct inet6_dev *idev = h.idev();
    rtnl_lock();
    struct pneigh_entry *pn = pneigh_lookup(&nd_tbl, &init_net, &PROXIED, h.dev, 1);
    if (pn)
        pn->flags |= NTF_ROUTER;
    rtnl_unlock();
    REQUIRE(t, pn != nullptr);

    auto ns_for = [&](bool multicast) {
        nd_msg_bytes m(NDISC_NEIGHBOUR_SOLICITATION, PEER_LL, multicast ? solicited_node(PROXIED) : PROXIED);
        m.put_addr(PROXIED).put_lladdr(ND_OPT_SOURCE_LL_ADDR, PEER_MAC);
        return m;
    };
    // A host does not proxy, nor does a router without proxy_ndp.
    for (int fwd = 0; fwd <= 1; fwd++) {
        WRITE_ONCE(idev->cnf.forwarding, fwd);
        deliver(h.dev, ns_for(false));
        sent_nd na;
        KT_EXPECT(t, after_sentinel(h.dev, h.ll, PROXIED, &na));
        KT_EXPECT(t, !na.found);
    }
    WRITE_ONCE(idev->cnf.proxy_ndp, 1);
    // A unicast solicitation is answered at once, for the proxied
    // address, as a router and without overriding the owner.
    deliver(h.dev, ns_for(false));
    sent_nd na;
    KT_EXPECT(t, after_sentinel(h.dev, h.ll, PROXIED, &na));
    KT_EXPECT(t, na.found);
    KT_EXPECT_EQ(t, na.b[4], ND_NA_FLAG_ROUTER | ND_NA_FLAG_SOLICITED);
    KT_EXPECT(t, same_addr(na.daddr, PEER_LL));
    // A multicast one after the proxy delay, from the proxy queue.
    deliver(h.dev, ns_for(true), PACKET_MULTICAST);
    na = next_nd(h.dev, NDISC_NEIGHBOUR_ADVERTISEMENT, &PROXIED);
    KT_EXPECT(t, na.found);
    KT_EXPECT_EQ(t, na.b[4], ND_NA_FLAG_ROUTER | ND_NA_FLAG_SOLICITED);
    KT_EXPECT(t, na.option(ND_OPT_TARGET_LL_ADDR, 24) != nullptr);
    WRITE_ONCE(idev->cnf.forwarding, 0);
    WRITE_ONCE(idev->cnf.proxy_ndp, 0);
    rtnl_lock();
    KT_EXPECT_EQ(t, pneigh_delete(&nd_tbl, &init_net, &PROXIED, h.dev), 0);
    rtnl_unlock();
}

// ---- router advertisements

struct ra_fields {
    u8 hop = 0;
    u8 flags = 0;
    u16 lifetime = 1800;
    u32 reachable = 0;
    u32 retrans = 0;
};

nd_msg_bytes ra_msg_of(const ra_fields &f, const mac *sll = &PEER_MAC)
{
    nd_msg_bytes m(NDISC_ROUTER_ADVERTISEMENT, PEER_LL, ALL_NODES);
    m.hdr4(f.hop, f.flags, (u8)(f.lifetime >> 8), (u8)f.lifetime).put_be32(f.reachable).put_be32(f.retrans);
    if (sll)
        m.put_lladdr(ND_OPT_SOURCE_LL_ADDR, *sll);
    return m;
}

nd_msg_bytes &put_mtu(nd_msg_bytes &m, u32 mtu)
{
    u8 b[6] = {0, 0, (u8)(mtu >> 24), (u8)(mtu >> 16), (u8)(mtu >> 8), (u8)mtu};
    return m.put_opt(ND_OPT_MTU, 1, b, 6);
}

// The learnt default route through the peer: its flags, or 0 without one.
u32 dflt_flags(struct net_device *dev, unsigned long *expires = nullptr)
{
    struct rt6_info *rt = rt6_get_dflt_router(&PEER_LL, dev);
    if (!rt)
        return 0;
    const u32 f = rt->rt6i_flags;
    if (expires)
        *expires = rt->dst.expires;
    ip6_rt_put(rt);
    return f;
}

// A routing-netlink socket in the user-option group.
struct useropt_listener {
    struct socket *sock = nullptr;
    u8 *buf = nullptr;
    static constexpr int BUF = 2048;

    explicit useropt_listener(ktest *t)
    {
        buf = (u8 *)kmalloc(BUF, GFP_KERNEL_CTX);
        KT_EXPECT_EQ(t, sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock), 0);
        if (!sock)
            return;
        struct sockaddr_nl nl = {};
        nl.nl_family = AF_NETLINK;
        nl.nl_groups = 1u << (RTNLGRP_ND_USEROPT - 1);
        KT_EXPECT_EQ(t, kernel_bind(sock, (struct sockaddr *)&nl, sizeof(nl)), 0);
    }
    ~useropt_listener()
    {
        if (sock)
            sock_release(sock);
        kfree(buf);
    }
    // The next queued message (notifications are queued before the
    // advertisement's handling returns); its length, or <= 0.
    int next()
    {
        if (!sock || !buf)
            return -1;
        struct msghdr msg = {};
        struct kvec v = {buf, BUF};
        return kernel_recvmsg(sock, &msg, &v, 1, BUF, MSG_DONTWAIT);
    }
};

void router_advertisements(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    struct inet6_dev *idev = h.idev();
    struct neigh_parms *p = idev->nd_parms;

    // A default router, its preference, the hop limit, the MTU and the
    // managed and other-configuration bits.
    ra_fields f;
    f.hop = 77;
    f.flags = ND_RA_FLAG_MANAGED | ND_RA_FLAG_OTHER | (ICMPV6_ROUTER_PREF_HIGH << ND_RA_PREF_SHIFT);
    nd_msg_bytes m = ra_msg_of(f);
    put_mtu(m, 1400);
    const unsigned long before = jiffies;
    deliver(h.dev, m);
    unsigned long expires = 0;
    u32 rf = dflt_flags(h.dev, &expires);
    KT_EXPECT(t, rf & RTF_GATEWAY);
    KT_EXPECT_EQ(t, rf & RTF_PREF_MASK, RTF_PREF(ICMPV6_ROUTER_PREF_HIGH));
    KT_EXPECT(t, rf & RTF_EXPIRES);
    KT_EXPECT(t, time_after_eq(expires, before + 1800UL * HZ) && time_before_eq(expires, jiffies + 1800UL * HZ));
    neigh_view nv = view(h.dev, PEER_LL);
    KT_EXPECT_EQ(t, nv.state, NUD_STALE);
    KT_EXPECT(t, nv.flags & NTF_ROUTER);
    KT_EXPECT(t, memcmp(nv.ha, PEER_MAC.a, ETH_ALEN) == 0);
    KT_EXPECT_EQ(t, idev->cnf.hop_limit, 77);
    KT_EXPECT_EQ(t, idev->cnf.mtu6, 1400);
    KT_EXPECT_EQ(t, idev->if_flags & (IF_RA_MANAGED | IF_RA_OTHERCONF), IF_RA_MANAGED | IF_RA_OTHERCONF);

    // Preference 2 is reserved: medium.
    f.flags = ICMPV6_ROUTER_PREF_INVALID << ND_RA_PREF_SHIFT;
    deliver(h.dev, ra_msg_of(f));
    KT_EXPECT_EQ(t, dflt_flags(h.dev) & RTF_PREF_MASK, RTF_PREF(ICMPV6_ROUTER_PREF_MEDIUM));
    KT_EXPECT_EQ(t, idev->if_flags & (IF_RA_MANAGED | IF_RA_OTHERCONF), 0u);

    // Timers in milliseconds become ticks; the reachable time is taken
    // only while three times it fits, the retransmit timer is clamped.
    const int base0 = NEIGH_VAR(p, BASE_REACHABLE_TIME);
    struct {
        u32 retrans, reachable;
        int want_retrans, want_base;
    } const timers[] = {
        {2000, 0, 500, base0},
        {1, 0, 25, base0},
        {17179869, 0, 4294967, base0},
        {17179870, 0, 0x7fffffff, base0},
        {0, 2863311000u, 0x7fffffff, base0},
        {0, 2863310999u, 0x7fffffff, 715827749},
        {0, 40000, 0x7fffffff, 10000},
    };
    for (const auto &r : timers) {
        ra_fields g;
        g.retrans = r.retrans;
        g.reachable = r.reachable;
        deliver(h.dev, ra_msg_of(g));
        KT_EXPECT_EQ(t, NEIGH_VAR(p, RETRANS_TIME), r.want_retrans);
        KT_EXPECT_EQ(t, NEIGH_VAR(p, BASE_REACHABLE_TIME), r.want_base);
        if (r.want_base != base0)
            KT_EXPECT_EQ(t, NEIGH_VAR(p, GC_STALETIME), 3 * r.want_base);
    }
    KT_EXPECT(t, p->reachable_time >= 5000 && p->reachable_time <= 15000);

    // An MTU below the minimum or above the device's is ignored.
    const u32 mtus[][2] = {{1279, 1400}, {h.dev->mtu + 1, 1400}, {1280, 1280}};
    for (const auto &r : mtus) {
        nd_msg_bytes mm = ra_msg_of(ra_fields{});
        put_mtu(mm, r[0]);
        deliver(h.dev, mm);
        KT_EXPECT_EQ(t, idev->cnf.mtu6, (int)r[1]);
    }

    // Dropped whole: hop limit 254, a source that is not link-local.
    ra_fields zero;
    zero.lifetime = 0;
    zero.hop = 9;
    nd_msg_bytes bad = ra_msg_of(zero);
    bad.hop_limit = 254;
    deliver(h.dev, bad);
    nd_msg_bytes global = ra_msg_of(zero);
    global.saddr = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x55);
    deliver(h.dev, global);
    KT_EXPECT(t, dflt_flags(h.dev) & RTF_GATEWAY);
    KT_EXPECT_EQ(t, idev->cnf.hop_limit, 77);

    // Route information up to accept_ra_rt_info_max_plen only.
    const struct in6_addr ri_dst = in6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
    auto ri_route = [&]() {
        struct rt6_info *rt = rt6_lookup(&init_net, &ri_dst, nullptr, h.dev->ifindex, 0);
        bool ours = rt && (rt->rt6i_flags & RTF_ROUTEINFO) && rt->rt6i_dst.plen == 48 &&
                    same_addr(rt->rt6i_gateway, PEER_LL);
        if (rt)
            ip6_rt_put(rt);
        return ours;
    };
    static const int max_plens[] = {0, 64};
    for (const int max_plen : max_plens) {
        WRITE_ONCE(idev->cnf.accept_ra_rt_info_max_plen, max_plen);
        nd_msg_bytes mr = ra_msg_of(ra_fields{});
        const u8 ri[14] = {48, 0, 0, 0, 0x02, 0x58, 0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0};
        mr.put_opt(ND_OPT_ROUTE_INFO, 2, ri, 14);
        deliver(h.dev, mr);
        KT_EXPECT_EQ(t, ri_route(), max_plen == 64);
    }

    // DNS options reach user space, one message each, with the router.
    {
        useropt_listener l(t);
        nd_msg_bytes md = ra_msg_of(ra_fields{});
        u8 rdnss[22] = {0, 0, 0, 0, 0x0e, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
        md.put_opt(ND_OPT_RDNSS, 3, rdnss, 22);
        const u8 dnssl[14] = {0, 0, 0, 0, 0x0e, 0x10, 3, 'l', 'a', 'n', 0};
        md.put_opt(ND_OPT_DNSSL, 2, dnssl, 14);
        deliver(h.dev, md);
        const u8 want_types[2] = {ND_OPT_RDNSS, ND_OPT_DNSSL};
        const int want_len[2] = {24, 16};
        for (int i = 0; i < 2; i++) {
            const int n = l.next();
            KT_EXPECT(t, n > 0);
            if (n <= 0)
                break;
            const auto *nlh = (const struct nlmsghdr *)l.buf;
            KT_EXPECT_EQ(t, nlh->nlmsg_type, RTM_NEWNDUSEROPT);
            const auto *um = (const struct nduseroptmsg *)nlmsg_data(nlh);
            KT_EXPECT_EQ(t, um->nduseropt_family, AF_INET6);
            KT_EXPECT_EQ(t, um->nduseropt_opts_len, want_len[i]);
            KT_EXPECT_EQ(t, um->nduseropt_ifindex, h.dev->ifindex);
            KT_EXPECT_EQ(t, um->nduseropt_icmp_type, NDISC_ROUTER_ADVERTISEMENT);
            KT_EXPECT_EQ(t, um->nduseropt_icmp_code, 0);
            const u8 *opt = (const u8 *)(um + 1);
            KT_EXPECT_EQ(t, opt[0], want_types[i]);
            if (i == 0)
                KT_EXPECT(t, memcmp(opt + 2, rdnss, 22) == 0);
            const auto *a = (const struct nlattr *)((const u8 *)um + NLMSG_ALIGN(sizeof(*um) + want_len[i]));
            KT_EXPECT_EQ(t, a->nla_type, NDUSEROPT_SRCADDR);
            KT_EXPECT_EQ(t, a->nla_len, NLA_HDRLEN + 16);
            KT_EXPECT(t, same_addr(*(const struct in6_addr *)nla_data(a), PEER_LL));
        }
        KT_EXPECT(t, l.next() == -EAGAIN);
    }

    // Lifetime 0 removes the route; the router's entry still learns.
    ra_fields gone;
    gone.lifetime = 0;
    const mac moved = host_mac(0x7a);
    deliver(h.dev, ra_msg_of(gone, &moved));
    KT_EXPECT_EQ(t, dflt_flags(h.dev), 0u);
    nv = view(h.dev, PEER_LL);
    KT_EXPECT(t, memcmp(nv.ha, moved.a, ETH_ALEN) == 0);
    KT_EXPECT(t, nv.flags & NTF_ROUTER);

    // A device that does not accept advertisements learns no router.
    WRITE_ONCE(idev->cnf.accept_ra, 0);
    deliver(h.dev, ra_msg_of(ra_fields{}));
    KT_EXPECT_EQ(t, dflt_flags(h.dev), 0u);
    WRITE_ONCE(idev->cnf.accept_ra, 1);

    // A prefix for autoconfiguration: the address from the device's
    // identifier appears, and the prefix is on-link.
    {
        nd_msg_bytes mp = ra_msg_of(ra_fields{});
        u8 pi[30] = {64, PREFIX_INFO_ONLINK | PREFIX_INFO_AUTOCONF, 0, 1, 0x51, 0x80, 0, 0, 0x38, 0x40, 0, 0, 0, 0,
                     0x20, 0x01, 0x0d, 0xb8, 0, 5};
        mp.put_opt(ND_OPT_PREFIX_INFO, 4, pi, 30);
        deliver(h.dev, mp);
        struct in6_addr autoconf = link_local_of(h.dev);
        memcpy(autoconf.s6_addr, in6(0x2001, 0xdb8, 5).s6_addr, 8);
        KT_EXPECT(t, ethfx::wait_for([&] { return ipv6_chk_addr(&init_net, &autoconf, h.dev, 1) != 0; }));
        struct rt6_info *rt = rt6_lookup(&init_net, &autoconf, nullptr, h.dev->ifindex, 0);
        KT_EXPECT(t, rt && rt->rt6i_dst.plen >= 64 && !(rt->rt6i_flags & RTF_GATEWAY));
        if (rt)
            ip6_rt_put(rt);
    }

    // The whole way in: an advertisement unicast to the host.
    nd_msg_bytes mu = ra_msg_of(ra_fields{});
    mu.daddr = HOST_ADDR;
    KT_EXPECT(t, inject_frame(h.dev, mu, h.dev->dev_addr));
    KT_EXPECT(t, dflt_flags(h.dev) & RTF_GATEWAY);
}

// ---- redirects

constexpr struct in6_addr FAR = in6(0x2001, 0xdb8, 0x44, 0, 0, 0, 0, 5);
constexpr struct in6_addr BETTER_GW = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x72);
constexpr mac BETTER_MAC = host_mac(0x72);

// A redirect from the peer router: FAR (or `dest`) is better reached
// through `target`; with the redirected header of our packet to it.
nd_msg_bytes redirect_of(const struct in6_addr &target, const struct in6_addr &dest, bool with_header)
{
    nd_msg_bytes m(NDISC_REDIRECT, PEER_LL, HOST_ADDR);
    m.put_addr(target).put_addr(dest).put_lladdr(ND_OPT_TARGET_LL_ADDR, BETTER_MAC);
    if (with_header) {
        u8 rh[6 + 48] = {};
        u8 *ip = rh + 6;
        ip[0] = 0x60;
        ip[5] = 8;
        ip[6] = IPPROTO_ICMPV6;
        ip[7] = 64;
        memcpy(ip + 8, &HOST_ADDR, 16);
        memcpy(ip + 24, &dest, 16);
        ip[40] = ICMPV6_ECHO_REQUEST;
        m.put_opt(ND_OPT_REDIRECT_HDR, 7, rh, (int)sizeof(rh));
    }
    return m;
}

// The gateway of the route to `dst`, as output would take it.
struct in6_addr gateway_to(struct net_device *dev, const struct in6_addr &dst, u32 *flags)
{
    struct flowi6 fl6 = {};
    fl6.daddr = dst;
    fl6.saddr = HOST_ADDR;
    fl6.flowi6_oif = dev->ifindex;
    struct dst_entry *d = ip6_route_output(&init_net, nullptr, &fl6);
    auto *rt = (struct rt6_info *)d;
    struct in6_addr gw = rt->rt6i_gateway;
    *flags = d->error ? 0 : rt->rt6i_flags;
    dst_release(d);
    return gw;
}

void redirects_received(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    deliver(h.dev, ra_msg_of(ra_fields{}));
    REQUIRE(t, dflt_flags(h.dev) & RTF_GATEWAY);
    u32 flags = 0;
    KT_EXPECT(t, same_addr(gateway_to(h.dev, FAR, &flags), PEER_LL));

    // Ignored: from a global source, hop limit 254, to a router.
    nd_msg_bytes from_global = redirect_of(BETTER_GW, FAR, true);
    from_global.saddr = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 0x55);
    deliver(h.dev, from_global);
    nd_msg_bytes hop = redirect_of(BETTER_GW, FAR, true);
    hop.hop_limit = 254;
    deliver(h.dev, hop);
    WRITE_ONCE(h.idev()->cnf.forwarding, 1);
    deliver(h.dev, redirect_of(BETTER_GW, FAR, true));
    WRITE_ONCE(h.idev()->cnf.forwarding, 0);
    KT_EXPECT(t, same_addr(gateway_to(h.dev, FAR, &flags), PEER_LL));
    KT_EXPECT_EQ(t, view(h.dev, BETTER_GW).state, NUD_NONE);

    // Taken: the clone for FAR goes through the better router, whose entry
    // is learnt as a router; with or without the redirected header.
    const struct in6_addr far2 = in6(0x2001, 0xdb8, 0x44, 0, 0, 0, 0, 6);
    const struct in6_addr dests[] = {FAR, far2};
    for (int i = 0; i < 2; i++) {
        deliver(h.dev, redirect_of(BETTER_GW, dests[i], i == 0));
        KT_EXPECT(t, same_addr(gateway_to(h.dev, dests[i], &flags), BETTER_GW));
        KT_EXPECT_EQ(t, flags & (RTF_GATEWAY | RTF_DYNAMIC | RTF_CACHE), RTF_GATEWAY | RTF_DYNAMIC | RTF_CACHE);
    }
    const neigh_view nv = view(h.dev, BETTER_GW);
    KT_EXPECT_EQ(t, nv.state, NUD_STALE);
    KT_EXPECT(t, nv.flags & NTF_ROUTER);
    KT_EXPECT(t, memcmp(nv.ha, BETTER_MAC.a, ETH_ALEN) == 0);

    // Target equal to destination: FAR3 is on the link itself.
    const struct in6_addr far3 = in6(0x2001, 0xdb8, 0x44, 0, 0, 0, 0, 7);
    deliver(h.dev, redirect_of(far3, far3, true));
    KT_EXPECT(t, same_addr(gateway_to(h.dev, far3, &flags), far3));
    KT_EXPECT_EQ(t, flags & RTF_GATEWAY, 0u);
    KT_EXPECT(t, !(view(h.dev, far3).flags & NTF_ROUTER));
}

// Forwarding back out of the arrival link tells the sender, once the
// burst of its peer record is spent at most once a second; a sender
// beyond a router is never told.
void redirects_sent(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    const struct in6_addr neighbour = in6(0x2001, 0xdb8, 7, 0, 0, 0, 0, 2);
    const struct in6_addr far_src = in6(0x2001, 0xdb8, 0x33, 0, 0, 0, 0, 5);
    const struct in6_addr dest = in6(0x2001, 0xdb8, 0x55, 0, 0, 0, 0, 5);
    const mac gw_mac = host_mac(0x6a);
    // dest lies beyond a router on the same link; far_src beyond the peer.
    REQUIRE(t, put_neigh6(h.dev, neighbour, PEER_MAC) == 0);
    REQUIRE(t, put_neigh6(h.dev, BETTER_GW, gw_mac) == 0);
    REQUIRE(t, add_route6(h.dev, dest, 128, &BETTER_GW) == 0);
    REQUIRE(t, add_route6(h.dev, in6(0x2001, 0xdb8, 0x33), 64, &neighbour) == 0);
    rtnl_lock();
    const int saved_all = init_net.ipv6.devconf_all->forwarding;
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, 1);
    rtnl_unlock();
    WRITE_ONCE(h.idev()->cnf.forwarding, 1);

    auto send = [&](const struct in6_addr &src) {
        ip6_fields f;
        f.saddr = src;
        f.daddr = dest;
        f.nexthdr = IPPROTO_ICMPV6;
        u8 *body = nullptr;
        struct sk_buff *skb = ip6_frame(h.dev, PEER_MAC, f, 64, &body);
        if (!skb)
            return false;
        body[0] = ICMPV6_ECHO_REQUEST;
        return inject(h.dev, skb);
    };
    // The first from the neighbour: a redirect to the better router, from
    // our link-local address, with its hardware address and our packet.
    drain(h.dev);
    KT_EXPECT(t, send(neighbour));
    sent_nd rd = next_nd(h.dev, NDISC_REDIRECT);
    KT_EXPECT(t, rd.found);
    if (rd.found) {
        KT_EXPECT(t, same_addr(rd.saddr, h.ll));
        KT_EXPECT(t, same_addr(rd.daddr, neighbour));
        KT_EXPECT_EQ(t, rd.hop_limit, 255);
        KT_EXPECT(t, same_addr(rd.target(), BETTER_GW));
        KT_EXPECT(t, same_addr(*reinterpret_cast<const struct in6_addr *>(rd.b + 24), dest));
        const u8 *tll = rd.option(ND_OPT_TARGET_LL_ADDR, 40);
        KT_EXPECT(t, tll && tll[1] == 1 && memcmp(tll + 2, gw_mac.a, ETH_ALEN) == 0);
        const u8 *rh = rd.option(ND_OPT_REDIRECT_HDR, 40);
        KT_EXPECT(t, rh && rh[1] * 8 == 8 + 40 + 64);
        if (rh)
            KT_EXPECT(t, same_addr(*reinterpret_cast<const struct in6_addr *>(rh + 8 + 8), neighbour));
    }

    // A burst, then no more than one a second.
    const unsigned long start = jiffies;
    int redirects = 0;
    for (int i = 0; i < 30; i++) {
        KT_EXPECT(t, send(neighbour));
        KT_EXPECT(t, before_sentinel(h.dev, h.ll, [&](const sent_nd &m) { redirects += m.type() == NDISC_REDIRECT; }));
    }
    const unsigned long secs = (jiffies - start) / HZ;
    KT_EXPECT(t, (unsigned long)redirects <= 6 + secs + 1);

    // From beyond a router: forwarded, never redirected.
    drain(h.dev);
    KT_EXPECT(t, send(far_src));
    int late = 0;
    KT_EXPECT(t, before_sentinel(h.dev, h.ll, [&](const sent_nd &m) { late += m.type() == NDISC_REDIRECT; }));
    KT_EXPECT_EQ(t, late, 0);

    WRITE_ONCE(h.idev()->cnf.forwarding, 0);
    rtnl_lock();
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, saved_all);
    rtnl_unlock();
}

// A host that picks a router of unknown reachability solicits it from
// the workqueue; a forwarding node does not.
void router_probes(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    const struct in6_addr gw = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x5a);
    REQUIRE(t, add_route6(h.dev, in6(0x2001, 0xdb8, 0x66), 48, &gw) == 0);
    const struct in6_addr dst = in6(0x2001, 0xdb8, 0x66, 0, 0, 0, 0, 1);
    u32 flags = 0;
    drain(h.dev);
    KT_EXPECT(t, same_addr(gateway_to(h.dev, dst, &flags), gw));
    sent_nd ns = next_nd(h.dev, NDISC_NEIGHBOUR_SOLICITATION, &gw);
    KT_EXPECT(t, ns.found);
    KT_EXPECT(t, same_addr(ns.daddr, solicited_node(gw)));
    KT_EXPECT(t, same_addr(ns.saddr, h.ll));

    rtnl_lock();
    const int saved_all = init_net.ipv6.devconf_all->forwarding;
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, 1);
    rtnl_unlock();
    const struct in6_addr dst2 = in6(0x2001, 0xdb8, 0x66, 0, 0, 0, 0, 2);
    flush_scheduled_work();
    drain(h.dev);
    KT_EXPECT(t, same_addr(gateway_to(h.dev, dst2, &flags), gw));
    flush_scheduled_work();
    int probes = 0;
    KT_EXPECT(t, before_sentinel(h.dev, h.ll, [&](const sent_nd &m) {
        probes += m.type() == NDISC_NEIGHBOUR_SOLICITATION && same_addr(m.target(), gw);
    }));
    KT_EXPECT_EQ(t, probes, 0);
    rtnl_lock();
    WRITE_ONCE(init_net.ipv6.devconf_all->forwarding, saved_all);
    rtnl_unlock();
}

} // namespace

KTEST_SUITE(ndisc, KTEST_CASE(option_areas), KTEST_CASE(solicitations_checked_and_answered),
            KTEST_CASE(advertisements_update_the_cache), KTEST_CASE(resolution_through_every_state),
            KTEST_CASE(proxy_entries_answered), KTEST_CASE(router_advertisements), KTEST_CASE(redirects_received),
            KTEST_CASE(redirects_sent), KTEST_CASE(router_probes));
