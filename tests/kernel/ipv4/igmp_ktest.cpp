// IGMP on the test Ethernet device: what a host sends when it joins and
// leaves groups under each protocol version, how it answers queries, and
// how the device group arithmetic decides what the device accepts.
//
// Transmitted frames are captured by a tap on the device.  Report timers
// are run by hand (stopped, then their function called).  A timer armed
// under the RTNL may also expire by itself before the case reaches it, so
// those cases drive the timers until nothing is pending and count what
// was sent; the query cases hold bottom halves off from the query to the
// answer, so that no timer of this CPU runs on its own in between.
#include <tovix/preempt.h>
#include <tovix/checksum.h>
#include <tovix/errno.h>
#include <tovix/igmp.h>
#include <tovix/inetdevice.h>
#include <tovix/ip.h>
#include <tovix/ktest.h>
#include <tovix/netdevice.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/timer.h>
#include <uapi/tovix/if_ether.h>
#include <uapi/tovix/igmp.h>

#include "../net/testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr __be32 group_a = __builtin_bswap32(0xEF010101); // 239.1.1.1
constexpr __be32 group_b = __builtin_bswap32(0xEF010102); // 239.1.1.2

// ---- the fixture: a test device that is up, with a tap on its output

struct capture {
    struct packet_type pt;
    struct sk_buff_head frames; // IGMP frames sent, oldest first
};

int capture_rcv(struct sk_buff *skb, struct net_device *, struct packet_type *pt, struct net_device *)
{
    capture *c = container_of(pt, capture, pt);
    const struct iphdr *iph = (const struct iphdr *)skb_network_header(skb);
    // what the device sends, not the copies looped back to this host
    if (skb->pkt_type == PKT_TYPE_OUTGOING && skb->protocol == __builtin_bswap16(ETH_P_IP) &&
        iph->protocol == IPPROTO_IGMP)
        skb_queue_tail(&c->frames, skb);
    else
        kfree_skb(skb);
    return 0;
}

struct fixture {
    struct net_device *dev = nullptr;
    struct in_device *in_dev = nullptr;
    capture cap;

    bool setup(ktest *t)
    {
        dev = testeth_create();
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            return false;
        rtnl_lock();
        KT_EXPECT_EQ(t, dev_open(dev), 0);
        in_dev = __in_dev_get_rtnl(dev);
        rtnl_unlock();
        KT_EXPECT(t, in_dev != nullptr);
        if (!in_dev)
            return false;
        memset(&cap, 0, sizeof(cap));
        skb_queue_head_init(&cap.frames);
        cap.pt.type = __builtin_bswap16(ETH_P_ALL);
        cap.pt.dev = dev;
        cap.pt.func = capture_rcv;
        dev_add_pack(&cap.pt);
        return true;
    }

    void teardown()
    {
        if (!dev)
            return;
        dev_remove_pack(&cap.pt);
        struct sk_buff *skb;
        while ((skb = skb_dequeue(&cap.frames)) != nullptr)
            kfree_skb(skb);
        testeth_destroy(dev);
    }

    void join(__be32 g)
    {
        rtnl_lock();
        ip_mc_inc_group(in_dev, g);
        rtnl_unlock();
    }

    void leave(__be32 g)
    {
        rtnl_lock();
        ip_mc_dec_group(in_dev, g);
        rtnl_unlock();
    }

    struct ip_mc_list *group(__be32 g)
    {
        for (struct ip_mc_list *im = in_dev->mc_list; im; im = im->next)
            if (im->multiaddr == g)
                return im;
        return nullptr;
    }

    // Drops what the joins of the set-up (224.0.0.1 is never reported)
    // and earlier steps sent.
    void flush()
    {
        struct sk_buff *skb;
        while ((skb = skb_dequeue(&cap.frames)) != nullptr)
            kfree_skb(skb);
    }

    unsigned int sent() const { return cap.frames.qlen; }
};

// Runs a pending timer now, as its expiry would; false when it was
// neither pending nor running.  A run that was under way on another CPU
// is waited for; whatever it re-armed is run here instead.
bool fire(struct timer_list *timer)
{
    if (!del_timer_sync(timer))
        return false;
    local_bh_disable();
    timer->function(timer->data);
    local_bh_enable();
    return true;
}

// Runs a timer until it stays idle.
void drain(struct timer_list *timer)
{
    while (fire(timer))
        ;
}

// The same inside a window with bottom halves off (no timer of this CPU
// can expire meanwhile).
bool fire_bh_off(struct timer_list *timer)
{
    if (!del_timer(timer))
        return false;
    timer->function(timer->data);
    return true;
}

// The IGMP part of the oldest captured frame, its IPv4 header in *iph_out.
const u8 *next_igmp(fixture &f, struct sk_buff **held, const struct iphdr **iph_out)
{
    struct sk_buff *skb = skb_dequeue(&f.cap.frames);
    *held = skb;
    if (!skb)
        return nullptr;
    const struct iphdr *iph = (const struct iphdr *)skb_network_header(skb);
    *iph_out = iph;
    return (const u8 *)iph + iph->ihl * 4;
}

// A query or report as the device would receive it, handed to IGMP.
void inject(fixture &f, const void *igmp, unsigned int len, __be32 daddr, u8 pkt_type)
{
    struct sk_buff *skb = alloc_skb(len + 64, GFP_KERNEL_CTX);
    skb_reserve(skb, 64);
    skb_reset_network_header(skb);
    struct iphdr *iph = (struct iphdr *)skb_put(skb, sizeof(struct iphdr));
    memset(iph, 0, sizeof(*iph));
    iph->version = 4;
    iph->ihl = 5;
    iph->ttl = 1;
    iph->protocol = IPPROTO_IGMP;
    iph->saddr = __builtin_bswap32(0x0A000001);
    iph->daddr = daddr;
    skb_pull(skb, sizeof(struct iphdr));
    skb_reset_transport_header(skb);
    memcpy(skb_put(skb, len), igmp, len);
    skb->dev = f.dev;
    skb->pkt_type = pkt_type;
    skb->protocol = __builtin_bswap16(ETH_P_IP);
    // called with bottom halves off, as the receive path runs
    igmp_rcv(skb);
}

__sum16 igmp_sum(const void *p, int len) { return csum_fold(csum_partial(p, len, 0)); }

void v2_query(fixture &f, u8 code, __be32 group)
{
    struct igmphdr q = {IGMP_HOST_MEMBERSHIP_QUERY, code, 0, group};
    q.csum = igmp_sum(&q, sizeof(q));
    inject(f, &q, sizeof(q), __builtin_bswap32(IGMP_ALL_HOSTS), PACKET_MULTICAST);
}

void set_force_version(fixture &f, int v)
{
    rtnl_lock();
    IN_DEV_CONF_SET(f.in_dev, FORCE_IGMP_VERSION, v);
    rtnl_unlock();
}

// ---- cases

// Under IGMPv3 a join is announced by a change-to-exclude record with no
// sources, in two state-change reports; the third timer run sends nothing.
void v3_join_sends_two_change_to_exclude_reports(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    drain(&f.in_dev->mr_ifc_timer);
    f.flush();
    f.join(group_a);
    drain(&f.in_dev->mr_ifc_timer);
    KT_EXPECT_EQ(t, f.sent(), 2u);
    for (int round = 0; round < 2; round++) {
        struct sk_buff *skb;
        const struct iphdr *iph;
        const u8 *p = next_igmp(f, &skb, &iph);
        KT_EXPECT(t, p != nullptr);
        if (!p)
            break;
        // the report's IPv4 header: router alert, TTL 1, TOS 0xC0, to 224.0.0.22
        KT_EXPECT_EQ(t, iph->ihl, 6);
        KT_EXPECT_EQ(t, iph->ttl, 1);
        KT_EXPECT_EQ(t, iph->tos, 0xC0);
        KT_EXPECT_EQ(t, ((const u8 *)iph)[20], 0x94);
        KT_EXPECT_EQ(t, iph->daddr, __builtin_bswap32(IGMPV3_ALL_MCR));
        const struct igmpv3_report *rep = (const struct igmpv3_report *)p;
        KT_EXPECT_EQ(t, rep->type, IGMPV3_HOST_MEMBERSHIP_REPORT);
        KT_EXPECT_EQ(t, __builtin_bswap16(rep->ngrec), 1);
        KT_EXPECT_EQ(t, rep->grec[0].grec_type, IGMPV3_CHANGE_TO_EXCLUDE);
        KT_EXPECT_EQ(t, rep->grec[0].grec_nsrcs, 0);
        KT_EXPECT_EQ(t, rep->grec[0].grec_mca, group_a);
        KT_EXPECT_EQ(t, igmp_sum(p, 16), 0);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, f.in_dev->mr_ifc_count, 0);
    f.leave(group_a);
    drain(&f.in_dev->mr_ifc_timer);
    f.teardown();
}

// Leaving an exclude-mode group under IGMPv3 reports a change-to-include
// with no sources robustness-many times, then the tombstone is gone.
void v3_leave_reports_change_to_include_then_forgets(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    f.join(group_a);
    drain(&f.in_dev->mr_ifc_timer);
    f.flush();
    f.leave(group_a);
    drain(&f.in_dev->mr_ifc_timer);
    KT_EXPECT_EQ(t, f.sent(), 2u);
    for (int round = 0; round < 2; round++) {
        struct sk_buff *skb;
        const struct iphdr *iph;
        const u8 *p = next_igmp(f, &skb, &iph);
        KT_EXPECT(t, p != nullptr);
        if (!p)
            break;
        const struct igmpv3_report *rep = (const struct igmpv3_report *)p;
        KT_EXPECT_EQ(t, __builtin_bswap16(rep->ngrec), 1);
        KT_EXPECT_EQ(t, rep->grec[0].grec_type, IGMPV3_CHANGE_TO_INCLUDE);
        KT_EXPECT_EQ(t, rep->grec[0].grec_nsrcs, 0);
        KT_EXPECT_EQ(t, rep->grec[0].grec_mca, group_a);
        kfree_skb(skb);
    }
    // reported often enough: the tombstone is gone
    KT_EXPECT(t, f.in_dev->mc_tomb == nullptr);
    f.teardown();
}

// An IGMPv2 query (8 bytes, code 100) switches the device to version 2:
// groups answer within 10 s with a version 2 report, a report from
// another host cancels ours, and a leave goes out only after we reported.
void v2_query_answered_and_leave_only_by_reporter(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    f.join(group_a);
    f.join(group_b);
    drain(&f.in_dev->mr_ifc_timer);
    f.flush();
    struct ip_mc_list *a = f.group(group_a), *b = f.group(group_b);
    KT_EXPECT(t, a && b);
    if (!a || !b)
        return f.teardown();

    local_bh_disable();
    v2_query(f, 100, 0);
    KT_EXPECT(t, f.in_dev->mr_v2_seen != 0);
    KT_EXPECT(t, timer_pending(&a->timer) && timer_pending(&b->timer));
    // within the maximum delay: 100 tenths of a second, plus the 2-tick
    // floor and the timer's slack (a 256th of the delay, rounded up)
    constexpr long most = 100 * (HZ / 10) + 2;
    KT_EXPECT(t, (long)(a->timer.expires - jiffies) <= most + most / 256);
    // another host answers for group b: our report for it is cancelled
    struct igmphdr r = {IGMPV2_HOST_MEMBERSHIP_REPORT, 0, 0, group_b};
    r.csum = igmp_sum(&r, sizeof(r));
    inject(f, &r, sizeof(r), group_b, PACKET_MULTICAST);
    KT_EXPECT(t, !timer_pending(&b->timer));
    KT_EXPECT_EQ(t, b->reporter, 0);
    // ours for group a goes out as a version 2 report to the group
    KT_EXPECT(t, fire_bh_off(&a->timer));
    local_bh_enable();

    KT_EXPECT_EQ(t, f.sent(), 1u);
    struct sk_buff *skb;
    const struct iphdr *iph;
    const u8 *p = next_igmp(f, &skb, &iph);
    if (p) {
        const struct igmphdr *ih = (const struct igmphdr *)p;
        KT_EXPECT_EQ(t, ih->type, IGMPV2_HOST_MEMBERSHIP_REPORT);
        KT_EXPECT_EQ(t, ih->group, group_a);
        KT_EXPECT_EQ(t, iph->daddr, group_a);
        KT_EXPECT_EQ(t, igmp_sum(ih, 8), 0);
        kfree_skb(skb);
    }
    KT_EXPECT_EQ(t, a->reporter, 1);

    // leaving a (we reported) sends a leave to 224.0.0.2; leaving b does not
    f.flush();
    f.leave(group_a);
    KT_EXPECT_EQ(t, f.sent(), 1u);
    p = next_igmp(f, &skb, &iph);
    if (p) {
        KT_EXPECT_EQ(t, ((const struct igmphdr *)p)->type, IGMP_HOST_LEAVE_MESSAGE);
        KT_EXPECT_EQ(t, iph->daddr, __builtin_bswap32(IGMP_ALL_ROUTER));
        kfree_skb(skb);
    }
    f.leave(group_b);
    KT_EXPECT_EQ(t, f.sent(), 0u);
    f.teardown();
}

// Forced to version 1: queries of any kind are answered with version 1
// reports, a join is reported three times (once, then twice more at the
// unsolicited interval), and no leave is sent.
void forced_v1_reports_and_never_leaves(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    set_force_version(f, 1);
    drain(&f.in_dev->mr_ifc_timer);
    f.flush();
    f.join(group_a);
    struct ip_mc_list *a = f.group(group_a);
    KT_EXPECT(t, a != nullptr);
    if (!a) {
        set_force_version(f, 0);
        return f.teardown();
    }
    // once at the join, twice more at the unsolicited interval
    drain(&a->timer);
    KT_EXPECT_EQ(t, f.sent(), 3u);
    struct sk_buff *skb;
    const struct iphdr *iph;
    const u8 *p;
    while ((p = next_igmp(f, &skb, &iph)) != nullptr) {
        KT_EXPECT_EQ(t, ((const struct igmphdr *)p)->type, IGMP_HOST_MEMBERSHIP_REPORT);
        KT_EXPECT_EQ(t, ((const struct igmphdr *)p)->group, group_a);
        kfree_skb(skb);
    }
    // a version 2 query is answered in version 1
    local_bh_disable();
    v2_query(f, 50, 0);
    KT_EXPECT(t, fire_bh_off(&a->timer));
    local_bh_enable();
    p = next_igmp(f, &skb, &iph);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        KT_EXPECT_EQ(t, ((const struct igmphdr *)p)->type, IGMP_HOST_MEMBERSHIP_REPORT);
        kfree_skb(skb);
    }
    f.leave(group_a);
    KT_EXPECT_EQ(t, f.sent(), 0u);
    set_force_version(f, 0);
    f.teardown();
}

// Version 3 queries: the robustness and the maximum delay are taken from
// them (code 0x80 is 12.8 s, code 0 one tick); a general query with
// sources is ignored; a general query arms the one answer for all groups.
void v3_query_codes_and_general_query(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    f.join(group_a);
    drain(&f.in_dev->mr_ifc_timer);
    f.flush();

    local_bh_disable();
    // a query with one source: 12 bytes of header, then the source
    u8 buf[16] __attribute__((aligned(4)));
    struct igmpv3_query *q = (struct igmpv3_query *)buf;
    memset(buf, 0, sizeof(buf));
    q->type = IGMP_HOST_MEMBERSHIP_QUERY;
    q->code = 0x80;
    q->qrv_s = 3;
    q->nsrcs = __builtin_bswap16(1);
    q->srcs[0] = __builtin_bswap32(0x0A000002);
    q->csum = igmp_sum(buf, 16);
    inject(f, buf, 16, __builtin_bswap32(IGMP_ALL_HOSTS), PACKET_MULTICAST);
    // general, with a source: ignored after the delay and robustness are read
    KT_EXPECT_EQ(t, f.in_dev->mr_gq_running, 0);
    KT_EXPECT_EQ(t, f.in_dev->mr_maxdelay, 128ul * (HZ / 10));
    KT_EXPECT_EQ(t, f.in_dev->mr_qrv, 3);

    memset(buf, 0, sizeof(buf));
    q->type = IGMP_HOST_MEMBERSHIP_QUERY;
    q->code = 0;
    q->csum = igmp_sum(buf, 12);
    inject(f, buf, 12, __builtin_bswap32(IGMP_ALL_HOSTS), PACKET_MULTICAST);
    KT_EXPECT_EQ(t, f.in_dev->mr_maxdelay, 1ul);
    KT_EXPECT_EQ(t, f.in_dev->mr_gq_running, 1);
    KT_EXPECT(t, fire_bh_off(&f.in_dev->mr_gq_timer));
    struct sk_buff *skb;
    const struct iphdr *iph;
    const u8 *p = next_igmp(f, &skb, &iph);
    KT_EXPECT(t, p != nullptr);
    if (p) {
        const struct igmpv3_report *rep = (const struct igmpv3_report *)p;
        KT_EXPECT_EQ(t, __builtin_bswap16(rep->ngrec), 1); // 224.0.0.1 is never reported
        KT_EXPECT_EQ(t, rep->grec[0].grec_type, IGMPV3_MODE_IS_EXCLUDE);
        KT_EXPECT_EQ(t, rep->grec[0].grec_mca, group_a);
        kfree_skb(skb);
    }
    // a query with a bad checksum is dropped
    struct igmphdr bad = {IGMP_HOST_MEMBERSHIP_QUERY, 100, 0x1234, 0};
    unsigned long v2_before = f.in_dev->mr_v2_seen;
    inject(f, &bad, sizeof(bad), __builtin_bswap32(IGMP_ALL_HOSTS), PACKET_MULTICAST);
    local_bh_enable();
    KT_EXPECT_EQ(t, f.in_dev->mr_v2_seen, v2_before);
    f.leave(group_a);
    f.teardown();
}

// The device group hash is built at the fourth group and answers as the
// list does; the device accepts IGMP for a joined group from anyone.
void group_hash_and_device_acceptance(ktest *t)
{
    fixture f;
    if (!f.setup(t))
        return f.teardown();
    __be32 groups[6];
    for (int i = 0; i < 6; i++)
        groups[i] = __builtin_bswap32(0xEF020000 + (u32)i);
    for (int i = 0; i < 5; i++) {
        f.join(groups[i]);
        if (f.in_dev->mc_count < IP_MC_HASH_MIN)
            KT_EXPECT(t, f.in_dev->mc_hash == nullptr);
    }
    KT_EXPECT(t, f.in_dev->mc_hash != nullptr);
    __be32 src = __builtin_bswap32(0x0A000009);
    rcu_read_lock();
    for (int i = 0; i < 6; i++) {
        int want = i < 5;
        KT_EXPECT_EQ(t, ip_check_mc_rcu(f.in_dev, groups[i], src, IPPROTO_UDP), want);
        KT_EXPECT_EQ(t, ip_check_mc_rcu(f.in_dev, groups[i], 0, IPPROTO_IGMP), want);
    }
    KT_EXPECT_EQ(t, ip_check_mc_rcu(f.in_dev, __builtin_bswap32(IGMP_ALL_HOSTS), src, IPPROTO_UDP), 1);
    rcu_read_unlock();
    for (int i = 0; i < 5; i++)
        f.leave(groups[i]);
    rcu_read_lock();
    KT_EXPECT_EQ(t, ip_check_mc_rcu(f.in_dev, groups[0], src, IPPROTO_UDP), 0);
    rcu_read_unlock();
    f.teardown();
}

} // namespace

KTEST_SUITE(igmp, KTEST_CASE(v3_join_sends_two_change_to_exclude_reports),
            KTEST_CASE(v3_leave_reports_change_to_include_then_forgets),
            KTEST_CASE(v2_query_answered_and_leave_only_by_reporter),
            KTEST_CASE(forced_v1_reports_and_never_leaves),
            KTEST_CASE(v3_query_codes_and_general_query),
            KTEST_CASE(group_hash_and_device_acceptance));
