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

void solicitations_checked_and_answered(ktest *t)
{
    nd_host h;
    REQUIRE(t, h.open(t));
    struct inet6_dev *idev = h.idev();
    // An address still under detection (no detection runs for it here).
    rtnl_lock();
    struct inet6_ifaddr *tent =
        ipv6_add_addr(idev, &TENTATIVE_ADDR, nullptr, 64, IFA_GLOBAL, IFA_F_TENTATIVE, 0xffffffff, 0xffffffff);
    rtnl_unlock();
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
    rtnl_lock();
    struct inet6_ifaddr *tent = ipv6_add_addr(__in6_dev_get(h.dev), &TENTATIVE_ADDR, nullptr, 64, IFA_GLOBAL, IFA_F_TENTATIVE,
                                              0xffffffff, 0xffffffff);
    rtnl_unlock();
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

// Short timers on the device's parameters, for entries made after.
void quick_timers(struct inet6_dev *idev)
{
    struct neigh_parms *p = idev->nd_parms;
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

    // Unanswered: three solicitations to the solicited-node group, then failed.
    struct neighbour *n = resolve(h.dev, NEIGH_Y);
    REQUIRE(t, n != nullptr);
    KT_EXPECT(t, state_is(NUD_FAILED));
    probe_count c = probes_sent(h, NEIGH_Y, nullptr, t);
    KT_EXPECT_EQ(t, c.mcast, 3);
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
    KT_EXPECT_EQ(t, c.ucast, 3);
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

} // namespace

KTEST_SUITE(ndisc, KTEST_CASE(option_areas), KTEST_CASE(solicitations_checked_and_answered),
            KTEST_CASE(advertisements_update_the_cache), KTEST_CASE(resolution_through_every_state),
            KTEST_CASE(proxy_entries_answered));
