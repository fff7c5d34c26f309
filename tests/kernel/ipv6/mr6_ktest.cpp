// IPv6 multicast routing driven as a routing daemon drives it (see
// mr6_fixture.h): the option and ioctl rules of the control interface,
// the unresolved queue's limits and its replay when the daemon answers,
// forwarding by hop-limit thresholds, (*,G) entries, wrong-interface
// messages and their pacing, the PIM register MIF both ways, and what a
// daemon's close leaves behind.
//
// Every case makes its own devices and daemon socket and closes them;
// static MIFs and entries a case makes through a bystander socket it
// deletes itself.  Forwarded copies leave within the receiving call, so
// "nothing was sent" is read as soon as a frame was handed over.
#include <tovix/capability.h>
#include <tovix/checksum.h>
#include <tovix/cred.h>
#include <tovix/errno.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/uio.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/netconf.h>
#include <uapi/tovix/netlink.h>
#include <uapi/tovix/rtnetlink.h>

#include "mr6_fixture.h"

using namespace mr6fx;

namespace {

// A distinct source on A's link for flow `n`.
struct in6_addr source_n(unsigned int n) { return in6(0x2001, 0xdb8, 1, 0, 0, 0, 0, (u16)(0x100 + n)); }

// Checks a no-cache or wrong-MIF message: the packet's IPv6 header, then
// the message naming the MIF and the flow.
void expect_upcall(ktest *t, struct sk_buff *m, u8 type, mifi_t mif, const struct in6_addr &src,
                   const struct in6_addr &dst)
{
    KT_EXPECT(t, m != nullptr);
    if (!m)
        return;
    KT_EXPECT_EQ(t, m->len, sizeof(struct ipv6hdr) + sizeof(struct mrt6msg));
    if (m->len >= sizeof(struct ipv6hdr) + sizeof(struct mrt6msg)) {
        const auto *h = reinterpret_cast<const struct ipv6hdr *>(m->data);
        const auto *msg = reinterpret_cast<const struct mrt6msg *>(m->data + sizeof(*h));
        KT_EXPECT(t, same_addr(h->saddr, src));
        KT_EXPECT(t, same_addr(h->daddr, dst));
        KT_EXPECT_EQ(t, msg->im6_mbz, 0);
        KT_EXPECT_EQ(t, msg->im6_msgtype, type);
        KT_EXPECT_EQ(t, msg->im6_mif, mif);
        KT_EXPECT_EQ(t, msg->im6_pad, 0u);
        KT_EXPECT(t, same_addr(msg->im6_src, src));
        KT_EXPECT(t, same_addr(msg->im6_dst, dst));
    }
    kfree_skb(m);
}

// The forwarded copy `dev` sent: to the group's MAC, one hop less.
void expect_copy(ktest *t, struct net_device *dev, const struct in6_addr &src, u8 hop_limit)
{
    struct sk_buff *skb = next_copy(dev);
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    const u8 group_mac[ETH_ALEN] = {0x33, 0x33, GROUP.s6_addr[12], GROUP.s6_addr[13], GROUP.s6_addr[14],
                                    GROUP.s6_addr[15]};
    KT_EXPECT(t, !memcmp(skb->data, group_mac, ETH_ALEN));
    const struct ipv6hdr *h = ip6_of(skb);
    KT_EXPECT(t, same_addr(h->saddr, src));
    KT_EXPECT(t, same_addr(h->daddr, GROUP));
    KT_EXPECT_EQ(t, h->hop_limit, hop_limit);
    kfree_skb(skb);
}

// ---- the control interface

void control_option_rules(ktest *t)
{
    mr6_devices d;
    if (!d.open(t))
        return;
    mr6_socket daemon, other, wrong;
    REQUIRE(t, daemon.open(t) && other.open(t) && wrong.open(t, IPPROTO_RAW));
    const int forwarding_before = init_net.ipv6.devconf_all->mc_forwarding;

    int one = 1;
    KT_EXPECT_EQ(t, wrong.attach(), -EOPNOTSUPP);
    KT_EXPECT_EQ(t, daemon.set(MRT6_INIT, &one, 3), -EINVAL);
    KT_EXPECT_EQ(t, daemon.attach(), 0);
    KT_EXPECT_EQ(t, init_net.ipv6.devconf_all->mc_forwarding, forwarding_before + 1);
    KT_EXPECT_EQ(t, other.attach(), -EADDRINUSE);

    struct mif6ctl m;
    memset(&m, 0, sizeof(m));
    m.mif6c_pifi = (unsigned short)d.p.a->ifindex;
    struct mf6cctl c;
    memset(&c, 0, sizeof(c));
    c.mf6cc_mcastgrp = sin6(GROUP);
    u32 table = 0;
    struct row {
        const char *what;
        int opt;
        const void *val;
        unsigned int len;
        int err;
    } rows[] = {
        {"short MIF record", MRT6_ADD_MIF, &m, sizeof(m) - 1, -EINVAL},
        {"short MIF index", MRT6_DEL_MIF, &m, 1, -EINVAL},
        {"short entry record", MRT6_ADD_MFC, &c, sizeof(c) - 1, -EINVAL},
        {"short entry to delete", MRT6_DEL_MFC_PROXY, &c, sizeof(c) - 1, -EINVAL},
        {"assert, long", MRT6_ASSERT, &c, 8, -EINVAL},
        {"pim, short", MRT6_PIM, &one, 2, -EINVAL},
        {"table, long", MRT6_TABLE, &c, 5, -EINVAL},
        {"version is read only", MRT6_VERSION, &one, sizeof(one), -ENOPROTOOPT},
        {"past the options", MRT6_MAX + 1, &one, sizeof(one), -ENOPROTOOPT},
        {"the daemon cannot switch tables", MRT6_TABLE, &table, sizeof(table), -EBUSY},
    };
    for (const row &r : rows) {
        int err = daemon.set(r.opt, r.val, r.len);
        if (err != r.err)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, not %d", r.what, err, r.err);
    }
    // a kernel address where a user one belongs
    {
        mm_segment_t old = get_fs();
        set_fs(USER_DS);
        KT_EXPECT_EQ(t, ip6_mroute_setsockopt(daemon.sk(), MRT6_ADD_MIF, (char *)&m, sizeof(m)), -EFAULT);
        KT_EXPECT_EQ(t, ip6_mroute_setsockopt(daemon.sk(), MRT6_ADD_MFC, (char *)&c, sizeof(c)), -EFAULT);
        int len = sizeof(int);
        KT_EXPECT_EQ(t, ip6_mroute_getsockopt(daemon.sk(), MRT6_VERSION, (char *)&one, &len), -EFAULT);
        set_fs(old);
    }
    table = MR6_TABLE_ID_LIMIT;
    KT_EXPECT_EQ(t, other.set(MRT6_TABLE, &table, sizeof(table)), -EINVAL);

    // MIF slots
    KT_EXPECT_EQ(t, daemon.add_mif(MAXMIFS, d.p.a), -ENFILE);
    KT_EXPECT_EQ(t, daemon.add_mif(0, d.p.a, 2), -EINVAL);
    m.mif6c_pifi = 0x7fff;
    KT_EXPECT_EQ(t, daemon.set(MRT6_ADD_MIF, &m, sizeof(m)), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, daemon.add_mif(0, d.p.a), 0);
    KT_EXPECT_EQ(t, daemon.add_mif(0, d.p.b), -EADDRINUSE);
    KT_EXPECT_EQ(t, daemon.add_mif(3, d.p.b), 0);
    KT_EXPECT_EQ(t, daemon.add_mif(5, d.c), 0);
    struct sioc_mif_req6 vr;
    KT_EXPECT_EQ(t, daemon.mif_counts(4, &vr), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, daemon.mif_counts(6, &vr), -EINVAL);
    // deleting the highest MIF lowers the bound past the free slots below
    KT_EXPECT_EQ(t, daemon.del_mif(5), 0);
    KT_EXPECT_EQ(t, daemon.mif_counts(4, &vr), -EINVAL);
    KT_EXPECT_EQ(t, daemon.del_mif(3), 0);
    KT_EXPECT_EQ(t, daemon.mif_counts(1, &vr), -EINVAL);
    KT_EXPECT_EQ(t, daemon.mif_counts(0, &vr), 0);
    KT_EXPECT_EQ(t, daemon.del_mif(3), -EADDRNOTAVAIL);

    // without the network-administration capability only the daemon
    // itself changes its table
    {
        struct cred *weak = prepare_creds();
        REQUIRE(t, weak != nullptr);
        cap_lower(weak->cap_effective, CAP_NET_ADMIN);
        const struct cred *old = override_creds(weak);
        const int by_other = other.add_mif(7, d.c), by_daemon = daemon.add_mif(7, d.c);
        revert_creds(old);
        put_cred(weak);
        KT_EXPECT_EQ(t, by_other, -EACCES);
        KT_EXPECT_EQ(t, by_daemon, 0);
        KT_EXPECT_EQ(t, daemon.del_mif(7), 0);
    }

    // entries
    const struct in6_addr any = {};
    const struct in6_addr unicast = in6(0x2001, 0xdb8, 0, 0, 0, 0, 0, 1);
    KT_EXPECT_EQ(t, daemon.add_mfc(SOURCE, unicast, 0, 1), -EINVAL);
    KT_EXPECT_EQ(t, daemon.add_mfc(SOURCE, GROUP, MAXMIFS, 1), -ENFILE);
    KT_EXPECT_EQ(t, daemon.add_mfc(any, any, 0, 1), 0);
    KT_EXPECT_EQ(t, daemon.del_mfc(SOURCE, GROUP), -ENOENT);
    KT_EXPECT_EQ(t, daemon.add_mfc(SOURCE, GROUP, 0, 1), 0);
    KT_EXPECT_EQ(t, daemon.mfc(MRT6_DEL_MFC_PROXY, SOURCE, GROUP, 1, 0), -ENOENT);
    KT_EXPECT_EQ(t, daemon.mfc(MRT6_DEL_MFC_PROXY, SOURCE, GROUP, 0, 0), 0);
    struct sioc_sg_req6 sr;
    KT_EXPECT_EQ(t, daemon.sg_counts(SOURCE, GROUP, &sr), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, daemon.sg_counts(any, any, &sr), 0);
    KT_EXPECT_EQ(t, daemon.ioctl(0x89E2, &sr), -ENOIOCTLCMD);

    // reading: the version, and the modes PIM sets together
    int v = 0, len = sizeof(v);
    KT_EXPECT_EQ(t, daemon.get(MRT6_VERSION, &v, &len), 0);
    KT_EXPECT_EQ(t, v, MRT6_VERSION_VALUE);
    KT_EXPECT_EQ(t, len, (int)sizeof(v));
    KT_EXPECT_EQ(t, daemon.set_int(MRT6_PIM, 7), 0);
    v = 0;
    KT_EXPECT_EQ(t, daemon.get(MRT6_ASSERT, &v, &len), 0);
    KT_EXPECT_EQ(t, v, 1);
    v = 0x5a5a5a5a;
    len = 1;
    KT_EXPECT_EQ(t, daemon.get(MRT6_PIM, &v, &len), 0);
    KT_EXPECT_EQ(t, len, 1);
    KT_EXPECT_EQ(t, v, 0x5a5a5a01);
    len = -1;
    KT_EXPECT_EQ(t, daemon.get(MRT6_PIM, &v, &len), -EINVAL);
    len = sizeof(v);
    KT_EXPECT_EQ(t, daemon.get(MRT6_INIT, &v, &len), -ENOPROTOOPT);

    // another table for a bystander; the daemon's stays its own
    table = 100;
    KT_EXPECT_EQ(t, other.set(MRT6_TABLE, &table, sizeof(table)), 0);
    KT_EXPECT_EQ(t, other.attach(), 0);
    KT_EXPECT_EQ(t, init_net.ipv6.devconf_all->mc_forwarding, forwarding_before + 2);
    KT_EXPECT_EQ(t, other.mif_counts(0, &vr), -EINVAL);
    KT_EXPECT_EQ(t, other.set(MRT6_DONE, nullptr, 0), 0);
    KT_EXPECT_EQ(t, other.set(MRT6_DONE, nullptr, 0), -EACCES);
    KT_EXPECT_EQ(t, daemon.set_int(MRT6_PIM, 0), 0);
    daemon.close();
    KT_EXPECT_EQ(t, init_net.ipv6.devconf_all->mc_forwarding, forwarding_before);
}

// ---- the unresolved queue

// Ten flows wait for the daemon, the eleventh is refused; one flow holds
// four packets, the fifth is dropped; once the daemon installs the flow's
// entry the four go out, and the freed place takes a new flow.
void unresolved_queue_limits(ktest *t)
{
    mr6_routed d;
    if (!d.open(t, 2))
        return;
    mr6_socket &daemon = d.daemon;
    struct mr6_table *mrt = default_table();
    REQUIRE(t, mrt != nullptr);

    for (unsigned int n = 0; n < MFC6_UNRES_MAX + 1; n++)
        KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, source_n(n), GROUP));
    KT_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), MFC6_UNRES_MAX);
    KT_EXPECT_EQ(t, daemon.queued(), (unsigned int)MFC6_UNRES_MAX);
    for (unsigned int n = 0; n < MFC6_UNRES_MAX; n++)
        expect_upcall(t, daemon.next_msg(), MRT6MSG_NOCACHE, 0, source_n(n), GROUP);
    KT_EXPECT_EQ(t, daemon.queued(), 0u);

    // flow 0 holds one packet: three more fit, the fifth does not
    for (int i = 0; i < 4; i++)
        KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, source_n(0), GROUP));
    KT_EXPECT_EQ(t, daemon.queued(), 0u);
    KT_EXPECT_EQ(t, copies(d.p.b), 0u);

    KT_EXPECT_EQ(t, daemon.add_mfc(source_n(0), GROUP, 0, 1u << 1), 0);
    KT_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), MFC6_UNRES_MAX - 1);
    for (int i = 0; i < MFC6_UNRES_QLEN; i++)
        expect_copy(t, d.p.b, source_n(0), 63);
    KT_EXPECT_EQ(t, copies(d.p.b), 0u);
    struct sioc_sg_req6 sr;
    KT_EXPECT_EQ(t, daemon.sg_counts(source_n(0), GROUP, &sr), 0);
    KT_EXPECT_EQ(t, sr.pktcnt, (unsigned long)MFC6_UNRES_QLEN);

    // the eleventh flow now finds room
    KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, source_n(MFC6_UNRES_MAX), GROUP));
    expect_upcall(t, daemon.next_msg(), MRT6MSG_NOCACHE, 0, source_n(MFC6_UNRES_MAX), GROUP);
    KT_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), MFC6_UNRES_MAX);

    // a device that is no MIF asks nothing
    KT_EXPECT(t, send_mc(d.c, C_PEER_MAC, SOURCE, GROUP));
    KT_EXPECT_EQ(t, daemon.queued(), 0u);

    // Waiting flows expire.  Rather than wait ten seconds the case ages
    // them and runs the timer now: no packet is in flight to race it.
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list)
        c->mfc_un.unres.expires = jiffies - 1;
    mod_timer(&mrt->ipmr_expire_timer, jiffies);
    KT_EXPECT(t, ethfx::wait_for([&] { return atomic_read(&mrt->cache_resolve_queue_len) == 0; }));
    KT_EXPECT(t, list_empty(&mrt->mfc6_unres_queue));
}

// ---- forwarding

// A copy goes out of each output whose threshold (1 from the daemon's
// output set) the hop limit exceeds, one hop less; the counters follow.
void hop_limit_thresholds(ktest *t)
{
    mr6_routed d;
    if (!d.open(t, 3))
        return;
    mr6_socket &daemon = d.daemon;
    REQUIRE(t, daemon.add_mfc(SOURCE, GROUP, 0, 1u << 1 | 1u << 2) == 0);
    struct row {
        u8 hop_limit;
        bool out;
    } rows[] = {{0, false}, {1, false}, {2, true}, {255, true}};
    unsigned long packets = 0, sent = 0, bytes = 0;
    for (const row &r : rows) {
        KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, SOURCE, GROUP, r.hop_limit));
        packets++;
        bytes += sizeof(struct ipv6hdr) + 32;
        if (r.out) {
            sent++;
            expect_copy(t, d.p.b, SOURCE, (u8)(r.hop_limit - 1));
            expect_copy(t, d.c, SOURCE, (u8)(r.hop_limit - 1));
        }
        if (copies(d.p.b) || copies(d.c) || copies(d.p.a))
            ktest_fail(t, __FILE__, __LINE__, "hop limit %u: more copies than expected", r.hop_limit);
        d.drain_all();
    }
    struct sioc_sg_req6 sr;
    KT_EXPECT_EQ(t, daemon.sg_counts(SOURCE, GROUP, &sr), 0);
    KT_EXPECT_EQ(t, sr.pktcnt, packets);
    KT_EXPECT_EQ(t, sr.bytecnt, bytes);
    KT_EXPECT_EQ(t, sr.wrong_if, 0ul);
    struct sioc_mif_req6 vr;
    KT_EXPECT_EQ(t, daemon.mif_counts(0, &vr), 0);
    KT_EXPECT_EQ(t, vr.icount, packets);
    KT_EXPECT_EQ(t, vr.ocount, 0ul);
    KT_EXPECT_EQ(t, daemon.mif_counts(2, &vr), 0);
    KT_EXPECT_EQ(t, vr.ocount, sent);
    KT_EXPECT_EQ(t, vr.icount, 0ul);
    // a deleted output MIF no longer gets copies, though the entry names it
    KT_EXPECT_EQ(t, daemon.del_mif(2), 0);
    KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, SOURCE, GROUP));
    expect_copy(t, d.p.b, SOURCE, 63);
    KT_EXPECT_EQ(t, copies(d.c), 0u);
}

// An entry of a source may send a packet back out of its arrival MIF; a
// (*,G) entry never does.
void star_g_never_sends_back(ktest *t)
{
    const struct in6_addr any = {};
    struct row {
        const char *what;
        struct in6_addr origin;
        bool back_on_a;
    } rows[] = {{"(S,G)", SOURCE, true}, {"(*,G)", any, false}};
    for (const row &r : rows) {
        mr6_routed d;
        if (!d.open(t, 3))
            return;
        mr6_socket &daemon = d.daemon;
        REQUIRE(t, daemon.add_mfc(r.origin, GROUP, 0, 0x7) == 0);
        KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, SOURCE, GROUP));
        expect_copy(t, d.p.b, SOURCE, 63);
        expect_copy(t, d.c, SOURCE, 63);
        if (r.back_on_a)
            expect_copy(t, d.p.a, SOURCE, 63);
        else if (copies(d.p.a))
            ktest_fail(t, __FILE__, __LINE__, "%s sent the packet back", r.what);
        KT_EXPECT_EQ(t, daemon.queued(), 0u);
    }
}

// A packet on another MIF than the entry's is dropped and counted; the
// daemon hears of it only with asserts on, when the MIF is an output or
// PIM mode is on, and at most once per 3 s per entry (the case ages the
// entry's last message instead of waiting).
void wrong_interface_messages(ktest *t)
{
    mr6_routed d;
    if (!d.open(t, 3))
        return;
    mr6_socket &daemon = d.daemon;
    REQUIRE(t, daemon.add_mfc(SOURCE, GROUP, 0, 1u << 1) == 0);
    struct row {
        const char *what;
        int mif; // arrival: 1 (B, an output) or 2 (C, none)
        int assert, pim;
        bool age;
        bool message;
    } rows[] = {
        {"asserts off", 1, 0, 0, true, false},
        {"asserts on", 1, 1, 0, false, true},
        {"again at once", 1, 1, 0, false, false},
        {"again, 3 s later", 1, 1, 0, true, true},
        {"not an output", 2, 1, 0, true, false},
        {"not an output, PIM mode", 2, 1, 1, true, true},
    };
    unsigned long wrong = 0;
    for (const row &r : rows) {
        KT_EXPECT_EQ(t, daemon.set_int(MRT6_PIM, r.pim), 0);
        KT_EXPECT_EQ(t, daemon.set_int(MRT6_ASSERT, r.assert), 0);
        if (r.age)
            KT_EXPECT(t, with_entry(SOURCE, GROUP, [](struct mfc6_cache *c) {
                          c->mfc_un.res.last_assert = jiffies - MFC6_ASSERT_THRESH - 1;
                      }));
        struct net_device *in = r.mif == 1 ? d.p.b : d.c;
        KT_EXPECT(t, send_mc(in, r.mif == 1 ? B_PEER_MAC : C_PEER_MAC, SOURCE, GROUP));
        wrong++;
        struct sk_buff *m = daemon.next_msg();
        if (r.message)
            expect_upcall(t, m, MRT6MSG_WRONGMIF, (mifi_t)r.mif, SOURCE, GROUP);
        else if (m) {
            ktest_fail(t, __FILE__, __LINE__, "%s: a message", r.what);
            kfree_skb(m);
        }
        if (copies(d.p.a) || copies(d.p.b) || copies(d.c))
            ktest_fail(t, __FILE__, __LINE__, "%s: forwarded", r.what);
        d.drain_all();
    }
    struct sioc_sg_req6 sr;
    KT_EXPECT_EQ(t, daemon.sg_counts(SOURCE, GROUP, &sr), 0);
    KT_EXPECT_EQ(t, sr.wrong_if, wrong);
    KT_EXPECT_EQ(t, sr.pktcnt, wrong);
}

// ---- the PIM register MIF

// A PIM register from B's peer to B's address carrying a packet for
// `inner_dst`; `flags` is the register header's flags word.
bool send_register(struct net_device *dev, const struct in6_addr &inner_dst, u32 flags, bool good_sum)
{
    constexpr unsigned int inner_payload = 16;
    const unsigned int len = 8 + sizeof(struct ipv6hdr) + inner_payload;
    ip6_fields f;
    f.saddr = B_PEER;
    f.daddr = B_ADDR;
    f.nexthdr = IPPROTO_PIM;
    u8 *pim = nullptr;
    struct sk_buff *skb = ip6_frame(dev, B_PEER_MAC, f, len, &pim);
    if (!skb)
        return false;
    pim[0] = 0x21;
    pim[4] = (u8)(flags >> 24);
    pim[5] = (u8)(flags >> 16);
    pim[6] = (u8)(flags >> 8);
    pim[7] = (u8)flags;
    auto *inner = reinterpret_cast<struct ipv6hdr *>(pim + 8);
    inner->version = 6;
    inner->payload_len = htons(inner_payload);
    inner->nexthdr = 59;
    inner->hop_limit = 9;
    inner->saddr = SOURCE;
    inner->daddr = inner_dst;
    __sum16 sum = csum_ipv6_magic(&f.saddr, &f.daddr, 8, IPPROTO_PIM, csum_partial(pim, 8, 0));
    memcpy(pim + 2, &sum, 2);
    if (!good_sum)
        pim[3] ^= 0x55;
    return inject(dev, skb);
}

void pim_register_both_ways(ktest *t)
{
    mr6_routed d;
    if (!d.open(t, 2))
        return;
    mr6_socket &daemon = d.daemon;
    REQUIRE(t, daemon.add_mif(5, nullptr, MIFF_REGISTER) == 0);
    KT_EXPECT_EQ(t, daemon.add_mif(6, nullptr, MIFF_REGISTER), -EADDRINUSE);
    struct net_device *reg = dev_get_by_name(&init_net, "pim6reg");
    REQUIRE(t, reg != nullptr);
    KT_EXPECT_EQ(t, reg->type, ARPHRD_PIM6REG);
    KT_EXPECT_EQ(t, reg->mtu, 1452u);
    KT_EXPECT(t, reg->flags & IFF_UP);

    // to the register MIF: the whole packet goes up to the daemon
    REQUIRE(t, daemon.add_mfc(SOURCE, GROUP, 0, 1u << 5) == 0);
    const unsigned long tx_before = reg->stats.tx_packets;
    KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, SOURCE, GROUP, 20, 24));
    struct sk_buff *m = daemon.next_msg();
    KT_EXPECT(t, m != nullptr);
    if (m) {
        KT_EXPECT_EQ(t, m->len, sizeof(struct mrt6msg) + sizeof(struct ipv6hdr) + 24);
        const auto *msg = reinterpret_cast<const struct mrt6msg *>(m->data);
        const auto *h = reinterpret_cast<const struct ipv6hdr *>(m->data + sizeof(*msg));
        KT_EXPECT_EQ(t, msg->im6_mbz, 0);
        KT_EXPECT_EQ(t, msg->im6_msgtype, MRT6MSG_WHOLEPKT);
        KT_EXPECT_EQ(t, msg->im6_mif, 5);
        KT_EXPECT(t, same_addr(msg->im6_src, SOURCE) && same_addr(msg->im6_dst, GROUP));
        KT_EXPECT(t, same_addr(h->daddr, GROUP));
        KT_EXPECT_EQ(t, h->hop_limit, 20);
        kfree_skb(m);
    }
    KT_EXPECT_EQ(t, reg->stats.tx_packets, tx_before + 1);
    struct sioc_mif_req6 vr;
    KT_EXPECT_EQ(t, daemon.mif_counts(5, &vr), 0);
    KT_EXPECT_EQ(t, vr.ocount, 1ul);

    // from the far router: only a checked register of a multicast packet
    // comes out of the register device
    struct row {
        const char *what;
        struct in6_addr inner;
        u32 flags;
        bool good_sum, taken;
    } rows[] = {
        {"register", GROUP, 0, true, true},
        {"null register", GROUP, 0x40000000, true, false},
        {"unicast inside", B_PEER, 0, true, false},
        {"bad checksum", GROUP, 0, false, false},
    };
    for (const row &r : rows) {
        const unsigned long rx = reg->stats.rx_packets;
        KT_EXPECT(t, send_register(d.p.b, r.inner, r.flags, r.good_sum));
        const bool taken = reg->stats.rx_packets == rx + 1;
        if (taken != r.taken)
            ktest_fail(t, __FILE__, __LINE__, "%s: %s", r.what, taken ? "decapsulated" : "dropped");
    }
    dev_put(reg);

    // deleting the register MIF takes its device
    KT_EXPECT_EQ(t, daemon.del_mif(5), 0);
    reg = dev_get_by_name(&init_net, "pim6reg");
    KT_EXPECT(t, reg == nullptr);
    if (reg)
        dev_put(reg);
}

// ---- the daemon going

char g_proc[4096];

// The daemon's close removes its MIFs, its entries and every unresolved
// flow; what a privileged bystander added stays, marked static.
void daemon_close_keeps_static(ktest *t)
{
    mr6_devices d;
    if (!d.open(t))
        return;
    mr6_socket daemon, admin;
    REQUIRE(t, daemon.open(t) && admin.open(t));
    REQUIRE(t, daemon.attach() == 0);
    const struct in6_addr other_group = in6(0xff0e, 0, 0, 0, 0, 0, 0, 0x202);
    REQUIRE(t, daemon.add_mif(0, d.p.a) == 0);
    REQUIRE(t, admin.add_mif(1, d.p.b) == 0);
    REQUIRE(t, daemon.add_mif(2, d.c) == 0);
    REQUIRE(t, daemon.add_mfc(SOURCE, GROUP, 0, 1u << 1) == 0);
    REQUIRE(t, admin.add_mfc(SOURCE, other_group, 1, 1u << 2) == 0);
    KT_EXPECT(t, send_mc(d.p.a, A_PEER_MAC, source_n(1), GROUP)); // unresolved
    struct mr6_table *mrt = default_table();
    REQUIRE(t, mrt != nullptr);
    KT_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), 1);

    daemon.close();
    struct sioc_mif_req6 vr;
    struct sioc_sg_req6 sr;
    KT_EXPECT_EQ(t, admin.mif_counts(0, &vr), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, admin.mif_counts(1, &vr), 0);
    KT_EXPECT_EQ(t, admin.mif_counts(2, &vr), -EINVAL);
    KT_EXPECT_EQ(t, mrt->vif6_table[1].flags, MIFF_STATIC);
    KT_EXPECT_EQ(t, admin.sg_counts(SOURCE, GROUP, &sr), -EADDRNOTAVAIL);
    KT_EXPECT_EQ(t, admin.sg_counts(SOURCE, other_group, &sr), 0);
    KT_EXPECT_EQ(t, atomic_read(&mrt->cache_resolve_queue_len), 0);
    KT_EXPECT(t, READ_ONCE(mrt->mroute6_sk) == nullptr);

    // a new daemon finds the table free, and the static state still works
    mr6_socket next;
    REQUIRE(t, next.open(t));
    KT_EXPECT_EQ(t, next.attach(), 0);
    KT_EXPECT_EQ(t, next.add_mif(2, d.c), 0);
    KT_EXPECT_EQ(t, next.add_mfc(SOURCE, other_group, 1, 1u << 2), 0);
    KT_EXPECT(t, send_mc(d.p.b, B_PEER_MAC, SOURCE, other_group));
    KT_EXPECT_EQ(t, copies(d.c), 1u);

    // /proc/net: the static MIF with its flag, the entry with its counts
    // and its one output
    char want[160];
    long n = proc_net_text("ip6_mr_vif", g_proc, sizeof(g_proc));
    KT_EXPECT(t, n > 0 && !strncmp(g_proc, "Interface      BytesIn  PktsIn  BytesOut PktsOut Flags\n", 55));
    snprintf(want, sizeof(want), "%2d %-10s %8ld %7ld  %8ld %7ld %05X\n", 1, d.p.b->name, 72L, 1L, 0L, 0L, 0x8000);
    KT_EXPECT(t, n > 0 && strstr(g_proc, want) != nullptr);
    n = proc_net_text("ip6_mr_cache", g_proc, sizeof(g_proc));
    KT_EXPECT(t, n > 0 && !strncmp(g_proc, "Group                            Origin", 38));
    KT_EXPECT(t, n > 0 && strstr(g_proc, "ff0e:0000:0000:0000:0000:0000:0000:0202 2001:0db8:0001:0000:0000:0000:0000:0077 "
                                         "1          1       72        0  2:1  \n") != nullptr);
    next.close();
    KT_EXPECT_EQ(t, admin.sg_counts(SOURCE, other_group, &sr), 0);
    KT_EXPECT_EQ(t, admin.del_mfc(SOURCE, other_group), 0);
    KT_EXPECT_EQ(t, admin.del_mif(1), 0);
}

// ---- route messages

// A routing-netlink socket of the test, bound to a port of its own and to
// the multicast routing group.
struct rt_listener {
    struct socket *s = nullptr;
    static constexpr u32 PORT = 0x6d7236;

    rt_listener() = default;
    rt_listener(const rt_listener &) = delete;
    rt_listener &operator=(const rt_listener &) = delete;
    ~rt_listener()
    {
        if (s)
            sock_release(s);
    }
    bool open(ktest *t)
    {
        if (sock_create_kern(PF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &s) != 0) {
            ktest_fail(t, __FILE__, __LINE__, "routing netlink socket");
            s = nullptr;
            return false;
        }
        struct sockaddr_nl a = {AF_NETLINK, 0, PORT, 1u << (RTNLGRP_IPV6_MROUTE - 1)};
        return kernel_bind(s, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) == 0;
    }
    int send(const void *msg, size_t len)
    {
        struct sockaddr_nl to = {AF_NETLINK, 0, 0, 0};
        struct msghdr mh;
        memset(&mh, 0, sizeof(mh));
        mh.msg_name = &to;
        mh.msg_namelen = sizeof(to);
        struct kvec v = {const_cast<void *>(msg), len};
        return kernel_sendmsg(s, &mh, &v, 1, len);
    }
    int join(int group)
    {
        return kernel_setsockopt(s, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, reinterpret_cast<char *>(&group),
                                 sizeof(group));
    }
    // The next message with sequence number `seq` (0: a notification) and,
    // given, of `type`; others before it dropped.  The caller frees it.
    struct sk_buff *next(u32 seq, int type = -1)
    {
        struct sk_buff *skb;
        while ((skb = skb_dequeue(&s->sk->sk_receive_queue)) != nullptr) {
            const struct nlmsghdr *h = nlmsg_hdr(skb);
            if (h->nlmsg_seq == seq && (type < 0 || h->nlmsg_type == type))
                return skb;
            kfree_skb(skb);
        }
        return nullptr;
    }
};

// A netconf notification for `ifindex` with its multicast forwarding count.
void expect_netconf(ktest *t, struct sk_buff *skb, int ifindex, int mc_forwarding)
{
    KT_EXPECT(t, skb != nullptr);
    if (!skb)
        return;
    struct nlattr *tb[NETCONFA_MAX + 1];
    struct nlmsghdr *h = nlmsg_hdr(skb);
    KT_EXPECT_EQ(t, nlmsg_parse(h, sizeof(struct netconfmsg), tb, NETCONFA_MAX, nullptr), 0);
    KT_EXPECT_EQ(t, ((struct netconfmsg *)nlmsg_data(h))->ncm_family, AF_INET6);
    KT_EXPECT(t, tb[NETCONFA_IFINDEX] && (int)nla_get_u32(tb[NETCONFA_IFINDEX]) == ifindex);
    KT_EXPECT(t, tb[NETCONFA_MC_FORWARDING] && (int)nla_get_u32(tb[NETCONFA_MC_FORWARDING]) == mc_forwarding);
    kfree_skb(skb);
}

// A route request for (src, dst) arriving on `iif`.
struct route_request {
    struct nlmsghdr nlh;
    struct rtmsg rtm;
    struct {
        struct nlattr hdr;
        struct in6_addr addr;
    } src, dst;
    struct {
        struct nlattr hdr;
        u32 ifindex;
    } iif;
};

route_request make_request(u32 seq, const struct in6_addr &src, const struct in6_addr &dst, int iif)
{
    route_request r;
    memset(&r, 0, sizeof(r));
    r.nlh.nlmsg_len = sizeof(r);
    r.nlh.nlmsg_type = RTM_GETROUTE;
    r.nlh.nlmsg_flags = NLM_F_REQUEST;
    r.nlh.nlmsg_seq = seq;
    r.nlh.nlmsg_pid = rt_listener::PORT;
    r.rtm.rtm_family = AF_INET6;
    r.src.hdr = {(u16)sizeof(r.src), RTA_SRC};
    r.src.addr = src;
    r.dst.hdr = {(u16)sizeof(r.dst), RTA_DST};
    r.dst.addr = dst;
    r.iif.hdr = {(u16)sizeof(r.iif), RTA_IIF};
    r.iif.ifindex = (u32)iif;
    return r;
}

// A route request for a flow without an entry waits for the daemon: the
// daemon is asked with a pseudo header naming the flow (the route's
// source prefix, here none, and the group), the requester is answered
// with the route once the entry comes, or with -ETIMEDOUT when the flow
// expires first.  Unresolved entries are announced to the group; a dump
// of family 129 lists the entries.
void route_requests_wait_for_the_daemon(ktest *t)
{
    mr6_devices d;
    if (!d.open(t))
        return;
    mr6_socket daemon;
    rt_listener nl;
    REQUIRE(t, daemon.open(t) && nl.open(t));
    REQUIRE(t, nl.join(RTNLGRP_IPV6_NETCONF) == 0);
    // the forwarding counts as they change: the namespace's, a device's
    const int before = init_net.ipv6.devconf_all->mc_forwarding;
    REQUIRE(t, daemon.attach() == 0);
    expect_netconf(t, nl.next(0, RTM_NEWNETCONF), NETCONFA_IFINDEX_ALL, before + 1);
    REQUIRE(t, daemon.add_mif(0, d.p.a) == 0 && daemon.add_mif(1, d.p.b) == 0);
    expect_netconf(t, nl.next(0, RTM_NEWNETCONF), d.p.a->ifindex, 1);
    struct mr6_table *mrt = default_table();
    REQUIRE(t, mrt != nullptr);

    const struct in6_addr any = {};
    const struct in6_addr group2 = in6(0xff0e, 0, 0, 0, 0, 0, 0, 0x202);
    route_request req = make_request(11, any, GROUP, d.p.a->ifindex);
    KT_EXPECT_EQ(t, nl.send(&req, sizeof(req)), (int)sizeof(req));
    KT_EXPECT(t, nl.next(11) == nullptr);
    struct sk_buff *m = daemon.next_msg();
    KT_EXPECT(t, m != nullptr);
    if (m) {
        const auto *pseudo = reinterpret_cast<const struct ipv6hdr *>(m->data);
        KT_EXPECT_EQ(t, pseudo->version, 0);
        KT_EXPECT_EQ(t, pseudo->nexthdr, NEXTHDR_NONE);
        KT_EXPECT_EQ(t, pseudo->payload_len, 0);
        expect_upcall(t, m, MRT6MSG_NOCACHE, 0, any, GROUP);
    }

    KT_EXPECT_EQ(t, daemon.add_mfc(any, GROUP, 0, 1u << 1), 0);
    struct sk_buff *reply = nl.next(11);
    KT_EXPECT(t, reply != nullptr);
    if (reply) {
        struct nlmsghdr *h = nlmsg_hdr(reply);
        KT_EXPECT_EQ(t, h->nlmsg_type, RTM_NEWROUTE);
        KT_EXPECT_EQ(t, h->nlmsg_len, reply->len);
        struct nlattr *tb[RTA_MAX + 1];
        KT_EXPECT_EQ(t, nlmsg_parse(h, sizeof(struct rtmsg), tb, RTA_MAX, nullptr), 0);
        KT_EXPECT_EQ(t, ((struct rtmsg *)nlmsg_data(h))->rtm_type, RTN_MULTICAST);
        KT_EXPECT(t, tb[RTA_IIF] && nla_get_u32(tb[RTA_IIF]) == (u32)d.p.a->ifindex);
        KT_EXPECT(t, tb[RTA_MFC_STATS] != nullptr);
        KT_EXPECT(t, tb[RTA_MULTIPATH] && nla_len(tb[RTA_MULTIPATH]) == (int)sizeof(struct rtnexthop));
        if (tb[RTA_MULTIPATH] && nla_len(tb[RTA_MULTIPATH]) == (int)sizeof(struct rtnexthop)) {
            const auto *nh = reinterpret_cast<const struct rtnexthop *>(nla_data(tb[RTA_MULTIPATH]));
            KT_EXPECT_EQ(t, nh->rtnh_ifindex, d.p.b->ifindex);
            KT_EXPECT_EQ(t, nh->rtnh_hops, 1);
        }
        kfree_skb(reply);
    }

    // a second flow's request expires with its entry
    req = make_request(12, any, group2, d.p.a->ifindex);
    KT_EXPECT_EQ(t, nl.send(&req, sizeof(req)), (int)sizeof(req));
    struct sk_buff *note = nl.next(0);
    KT_EXPECT(t, note != nullptr);
    if (note) {
        KT_EXPECT_EQ(t, nlmsg_hdr(note)->nlmsg_type, RTM_NEWROUTE);
        KT_EXPECT_EQ(t, ((struct rtmsg *)nlmsg_data(nlmsg_hdr(note)))->rtm_family, RTNL_FAMILY_IP6MR);
        kfree_skb(note);
    }
    daemon.drop_msgs();
    struct mfc6_cache *c;
    list_for_each_entry(c, &mrt->mfc6_unres_queue, list)
        c->mfc_un.unres.expires = jiffies - 1;
    mod_timer(&mrt->ipmr_expire_timer, jiffies);
    KT_EXPECT(t, ethfx::wait_for([&] { return atomic_read(&mrt->cache_resolve_queue_len) == 0; }));
    reply = nl.next(12);
    KT_EXPECT(t, reply != nullptr);
    if (reply) {
        struct nlmsghdr *h = nlmsg_hdr(reply);
        KT_EXPECT_EQ(t, h->nlmsg_type, NLMSG_ERROR);
        KT_EXPECT_EQ(t, ((struct nlmsgerr *)nlmsg_data(h))->error, -ETIMEDOUT);
        kfree_skb(reply);
    }

    // the dump: the one resolved entry, as the daemon's
    struct {
        struct nlmsghdr nlh;
        struct rtgenmsg g;
        u8 pad[3];
    } dump;
    memset(&dump, 0, sizeof(dump));
    dump.nlh.nlmsg_len = sizeof(dump);
    dump.nlh.nlmsg_type = RTM_GETROUTE;
    dump.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    dump.nlh.nlmsg_seq = 13;
    dump.g.rtgen_family = RTNL_FAMILY_IP6MR;
    KT_EXPECT_EQ(t, nl.send(&dump, sizeof(dump)), (int)sizeof(dump));
    // (one part holds it; the end of the dump comes as the reader reads)
    int routes = 0;
    struct sk_buff *part = nl.next(13);
    KT_EXPECT(t, part != nullptr);
    if (part) {
        int rem = (int)part->len;
        struct nlmsghdr *h;
        nlmsg_for_each_msg(h, nlmsg_hdr(part), rem, rem) {
            if (h->nlmsg_type == NLMSG_DONE)
                break;
            const auto *rtm = (const struct rtmsg *)nlmsg_data(h);
            KT_EXPECT_EQ(t, h->nlmsg_type, RTM_NEWROUTE);
            KT_EXPECT_EQ(t, rtm->rtm_family, RTNL_FAMILY_IP6MR);
            KT_EXPECT_EQ(t, rtm->rtm_dst_len, 128);
            KT_EXPECT_EQ(t, rtm->rtm_table, RT6_TABLE_MROUTE_DEFAULT);
            KT_EXPECT_EQ(t, rtm->rtm_protocol, RTPROT_MROUTED);
            KT_EXPECT_EQ(t, h->nlmsg_flags & NLM_F_MULTI, NLM_F_MULTI);
            routes++;
        }
        kfree_skb(part);
    }
    KT_EXPECT_EQ(t, routes, 1);
}

} // namespace

KTEST_SUITE(mr6, KTEST_CASE(control_option_rules), KTEST_CASE(unresolved_queue_limits),
            KTEST_CASE(hop_limit_thresholds), KTEST_CASE(star_g_never_sends_back),
            KTEST_CASE(wrong_interface_messages), KTEST_CASE(pim_register_both_ways),
            KTEST_CASE(daemon_close_keeps_static), KTEST_CASE(route_requests_wait_for_the_daemon));
