// Multicast listening on one test Ethernet device: the device up with its
// link-local address (the reports' source), a capture of what it sends
// read back as listener messages, and queries and reports of other hosts
// handed to its ring as a router or a neighbour would send them (to a
// group's link-layer address, with a hop-by-hop router alert).
//
// Report timers are real; the fixture makes their random delays short
// (the interface's maximum delay and unsolicited intervals set to one
// tick) and every wait polls for a condition.
#pragma once

#include <tovix/checksum.h>
#include <tovix/mld.h>
#include <tovix/rtnetlink.h>

#include "ip6_fixture.h"

namespace mldfx {

using namespace ip6fx;

constexpr struct in6_addr ALL_NODES = in6(0xff02, 0, 0, 0, 0, 0, 0, 1);
constexpr struct in6_addr ALL_ROUTERS = in6(0xff02, 0, 0, 0, 0, 0, 0, 2);
constexpr struct in6_addr ALL_MLDV2_ROUTERS = in6(0xff02, 0, 0, 0, 0, 0, 0, 0x16);
constexpr struct in6_addr ANY = in6(0);
constexpr struct in6_addr ROUTER_LL = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x99); // the querier
constexpr mac ROUTER_MAC = host_mac(0x99);

// Link-layer address of a group (33:33 and its low 32 bits).
inline mac group_mac(const struct in6_addr &g)
{
    return mac{{0x33, 0x33, g.s6_addr[12], g.s6_addr[13], g.s6_addr[14], g.s6_addr[15]}};
}

// One listener message a device sent, as read off the wire.
struct mld_sent {
    bool ok = false;          // IPv6, hop-by-hop router alert, ICMPv6, checksum right
    unsigned frame_len = 0;
    struct in6_addr saddr{}, daddr{};
    u8 hop_limit = 0;
    mac dst_mac{};
    u8 type = 0;
    struct in6_addr v1_group{}; // version 1 messages
    // Version 2 reports: the records.
    static constexpr int MAX_REC = 8;
    int nrec = 0;
    u8 rec_type[MAX_REC]{};
    struct in6_addr rec_group[MAX_REC]{};
    unsigned rec_nsrcs[MAX_REC]{};
    struct in6_addr rec_src[MAX_REC][2]{}; // the first sources of each record
};

// Parses a captured frame; `ok` false when it is no listener message.
inline mld_sent parse(const struct sk_buff *skb)
{
    mld_sent m;
    m.frame_len = skb->len;
    if (skb->len < ETH_HLEN + 40 + 8 + 8)
        return m;
    memcpy(m.dst_mac.a, skb->data, ETH_ALEN);
    const u8 *ip = skb->data + ETH_HLEN;
    const auto *h = reinterpret_cast<const struct ipv6hdr *>(ip);
    const unsigned plen = ntohs(h->payload_len);
    if (h->nexthdr != NEXTHDR_HOP || skb->len < ETH_HLEN + 40 + plen || plen < 16)
        return m;
    static constexpr u8 ra[8] = {IPPROTO_ICMPV6, 0, IPV6_TLV_ROUTERALERT, 2, 0, 0, IPV6_TLV_PADN, 0};
    if (memcmp(ip + 40, ra, sizeof(ra)))
        return m;
    m.saddr = h->saddr;
    m.daddr = h->daddr;
    m.hop_limit = h->hop_limit;
    const u8 *msg = ip + 48;
    const unsigned mlen = plen - 8;
    if (csum_ipv6_magic(&h->saddr, &h->daddr, mlen, IPPROTO_ICMPV6, csum_partial(msg, (int)mlen, 0)))
        return m;
    m.type = msg[0];
    if (m.type == ICMPV6_MGM_REPORT || m.type == ICMPV6_MGM_REDUCTION) {
        if (mlen != sizeof(struct mld_msg))
            return m;
        memcpy(&m.v1_group, msg + 8, 16);
    } else if (m.type == ICMPV6_MLD2_REPORT) {
        m.nrec = (msg[6] << 8) | msg[7];
        unsigned at = 8;
        for (int r = 0; r < m.nrec; r++) {
            if (at + 20 > mlen)
                return m;
            const unsigned n = (msg[at + 2] << 8) | msg[at + 3];
            if (r < mld_sent::MAX_REC) {
                m.rec_type[r] = msg[at];
                memcpy(&m.rec_group[r], msg + at + 4, 16);
                m.rec_nsrcs[r] = n;
                for (unsigned k = 0; k < n && k < 2; k++)
                    memcpy(&m.rec_src[r][k], msg + at + 20 + 16 * k, 16);
            }
            at += 20 + 16 * n;
        }
        if (at != mlen)
            return m;
    } else {
        return m;
    }
    m.ok = true;
    return m;
}

// The next listener message `dev` sent (other frames skipped); `ok` false
// when none came within the fixture's patience.
inline mld_sent next_mld(struct net_device *dev)
{
    mld_sent m;
    ethfx::wait_for([&] {
        struct sk_buff *skb;
        while ((skb = testeth_sent(dev)) != nullptr) {
            const bool ip6 = skb->len >= ETH_HLEN && ((skb->data[12] << 8) | skb->data[13]) == ETH_P_IPV6_HOST;
            if (ip6)
                m = parse(skb);
            kfree_skb(skb);
            if (m.ok)
                return true;
        }
        return false;
    });
    return m;
}

// The wire's `mld2_query` fields a test sets.
struct query {
    struct in6_addr group = ANY;
    u16 mrc = 0;       // maximum response code (version 2) or delay (version 1)
    u8 qrv = 0;
    u8 qqic = 0;
    u16 nsrcs = 0;     // announced
    unsigned srcs = 0; // present (from `src`)
    struct in6_addr src[2]{};
    bool v1 = false;   // the 24-byte form
    struct in6_addr to = ANY; // destination; ANY: ff02::1 for a general query, else the group
    int length = -1;   // message length; -1: as the fields imply
    // The packet around it.
    struct in6_addr saddr = ROUTER_LL;
    u8 hop_limit = 1;
    bool router_alert = true;
    u16 ra_value = 0;
};

// A listener message from `saddr` to `daddr` (link-layer group address),
// with a hop-by-hop header carrying a router alert when asked.
inline struct sk_buff *mld_frame(struct net_device *dev, const mac &src, const struct in6_addr &saddr,
                                 const struct in6_addr &daddr, u8 hop_limit, bool ra, u16 ra_value, const u8 *msg,
                                 unsigned mlen)
{
    const unsigned hbh = 8;
    const mac dst = group_mac(daddr);
    u8 *p = nullptr;
    struct sk_buff *skb = ethfx::eth_frame(dev, dst.a, src.a, ETH_P_IPV6_HOST, 40 + hbh + mlen, &p);
    if (!skb)
        return nullptr;
    auto *h = reinterpret_cast<struct ipv6hdr *>(p);
    p[0] = 0x60;
    h->payload_len = htons((u16)(hbh + mlen));
    h->nexthdr = NEXTHDR_HOP;
    h->hop_limit = hop_limit;
    h->saddr = saddr;
    h->daddr = daddr;
    u8 *x = p + 40;
    x[0] = IPPROTO_ICMPV6;
    x[1] = 0;
    if (ra) {
        x[2] = IPV6_TLV_ROUTERALERT;
        x[3] = 2;
        x[4] = (u8)(ra_value >> 8);
        x[5] = (u8)ra_value;
        x[6] = IPV6_TLV_PADN;
        x[7] = 0;
    } else {
        x[2] = IPV6_TLV_PADN;
        x[3] = 4;
    }
    u8 *m = x + hbh;
    memcpy(m, msg, mlen);
    auto *ic = reinterpret_cast<struct icmp6hdr *>(m);
    ic->icmp6_cksum = 0;
    ic->icmp6_cksum = csum_ipv6_magic(&saddr, &daddr, mlen, IPPROTO_ICMPV6, csum_partial(m, (int)mlen, 0));
    return skb;
}

// Hands a query to `dev` (to ff02::1 for a general one, else to its group).
inline bool send_query(struct net_device *dev, const query &q)
{
    u8 msg[28 + 16 * 2] = {};
    msg[0] = ICMPV6_MGM_QUERY;
    msg[4] = (u8)(q.mrc >> 8);
    msg[5] = (u8)q.mrc;
    memcpy(msg + 8, &q.group, 16);
    unsigned len = 24;
    if (!q.v1) {
        msg[24] = q.qrv & 7;
        msg[25] = q.qqic;
        msg[26] = (u8)(q.nsrcs >> 8);
        msg[27] = (u8)q.nsrcs;
        for (unsigned k = 0; k < q.srcs; k++)
            memcpy(msg + 28 + 16 * k, &q.src[k], 16);
        len = 28 + 16 * q.srcs;
    }
    if (q.length >= 0)
        len = (unsigned)q.length;
    const struct in6_addr &daddr = !ipv6_addr_any(&q.to) ? q.to : ipv6_addr_any(&q.group) ? ALL_NODES : q.group;
    struct sk_buff *skb =
        mld_frame(dev, ROUTER_MAC, q.saddr, daddr, q.hop_limit, q.router_alert, q.ra_value, msg, len);
    return skb && inject(dev, skb);
}

// Another host's version 1 report of `group`.
inline bool send_v1_report(struct net_device *dev, const struct in6_addr &group)
{
    u8 msg[24] = {ICMPV6_MGM_REPORT};
    memcpy(msg + 8, &group, 16);
    struct sk_buff *skb = mld_frame(dev, host_mac(0x42), in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x42), group, 1, true, 0,
                                    msg, sizeof(msg));
    return skb && inject(dev, skb);
}

// What a test reads of one interface group (under the locks).
struct group_view {
    bool present = false;
    int users = 0;
    u32 flags = 0;
    u32 sfmode = 0;
    u32 sfcount[2]{};
    bool timer_pending = false;
};

inline group_view view(struct inet6_dev *idev, const struct in6_addr &g)
{
    group_view v;
    read_lock_bh(&idev->lock);
    for (struct ifmcaddr6 *mc = idev->mc_list; mc; mc = mc->next) {
        if (!ipv6_addr_equal(&mc->mca_addr, &g))
            continue;
        spin_lock_bh(&mc->mca_lock);
        v.present = true;
        v.users = mc->mca_users;
        v.flags = mc->mca_flags;
        v.sfmode = mc->mca_sfmode;
        v.sfcount[0] = mc->mca_sfcount[0];
        v.sfcount[1] = mc->mca_sfcount[1];
        v.timer_pending = timer_pending(&mc->mca_timer);
        spin_unlock_bh(&mc->mca_lock);
        break;
    }
    read_unlock_bh(&idev->lock);
    return v;
}

// Whether `dev`'s link-layer multicast filter holds `g`'s address.
inline bool in_device_filter(struct net_device *dev, const struct in6_addr &g)
{
    const mac m = group_mac(g);
    bool found = false;
    spin_lock_bh(&dev->addr_list_lock);
    struct netdev_hw_addr *ha;
    list_for_each_entry(ha, &dev->mc.list, list)
        if (!memcmp(ha->addr, m.a, ETH_ALEN))
            found = true;
    spin_unlock_bh(&dev->addr_list_lock);
    return found;
}

inline int dev_join(struct net_device *dev, const struct in6_addr &g)
{
    rtnl_lock();
    const int err = ipv6_dev_mc_inc(dev, &g);
    rtnl_unlock();
    return err;
}

inline int dev_leave(struct net_device *dev, const struct in6_addr &g)
{
    rtnl_lock();
    const int err = ipv6_dev_mc_dec(dev, &g);
    rtnl_unlock();
    return err;
}

// No report work left on the interface: its timers are idle.
inline bool reports_idle(struct inet6_dev *idev)
{
    return !timer_pending(&idev->mc_ifc_timer) && !timer_pending(&idev->mc_gq_timer) &&
           !timer_pending(&idev->mc_dad_timer);
}

// One up device with its link-local address, short report delays, the
// version `force` in force (0: automatic) and nothing captured yet.
struct mld_dev {
    struct net_device *dev = nullptr;
    struct inet6_dev *idev = nullptr;
    struct in6_addr ll{};

    mld_dev() = default;
    mld_dev(const mld_dev &) = delete;
    mld_dev &operator=(const mld_dev &) = delete;
    ~mld_dev()
    {
        if (dev)
            testeth_destroy(dev);
    }

    bool open(ktest *t, int force = 0)
    {
        dev = ethfx::up_device6(t);
        if (!dev)
            return false;
        idev = idev_of(dev);
        KT_EXPECT(t, idev != nullptr);
        if (!idev)
            return false;
        ll = link_local_of(dev);
        KT_EXPECT_EQ(t, give_addr(dev, ll, 64, IFA_LINK), 0);
        // Groups' packets arrive through the multicast route (the one
        // address configuration gives a device, when it does, is enough).
        const int rt = add_route6(dev, in6(0xff00), 8);
        KT_EXPECT(t, rt == 0 || rt == -EEXIST);
        // Reports come from the address once it is usable.
        KT_EXPECT(t, ethfx::wait_for([&] {
            struct in6_addr a;
            return ipv6_get_lladdr(dev, &a, IFA_F_TENTATIVE) == 0;
        }));
        WRITE_ONCE(idev->cnf.force_mld_version, force);
        WRITE_ONCE(idev->cnf.mldv1_unsolicited_report_interval, 1);
        WRITE_ONCE(idev->cnf.mldv2_unsolicited_report_interval, 1);
        WRITE_ONCE(idev->mc_maxdelay, 1UL);
        KT_EXPECT(t, ethfx::wait_for([&] { return reports_idle(idev); }));
        drain(dev);
        return !t->failures;
    }

    // Lets pending reports go and forgets them.
    void settle()
    {
        ethfx::wait_for([&] { return reports_idle(idev); });
        drain(dev);
    }
};

} // namespace mldfx
