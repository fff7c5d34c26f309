// IPv6 route selection and maintenance on a table of its own (id 4901,
// never in a rule's path) with routes through two test Ethernet devices:
// router choice by neighbour state, preference and interface; per-
// destination clones; equal-cost siblings; path MTU and MSS; duplicate,
// replace and device-driven maintenance; collection of unused clones; and
// lookups, clone insertion and collection racing route changes on every
// CPU.
#include <tovix/completion.h>
#include <tovix/cpumask.h>
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/flow.h>
#include <tovix/if_inet6.h>
#include <tovix/ip_fib.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_route.h>
#include <tovix/ipv6.h>
#include <tovix/kthread.h>
#include <tovix/ktest.h>
#include <tovix/ndisc.h>
#include <tovix/neighbour.h>
#include <tovix/net_namespace.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/slab.h>
#include <tovix/string.h>
#include <tovix/sched.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/netlink.h>

#include "addrcf_fixture.h"
#include "../net/testeth.h"

namespace {

constexpr u32 TEST_TABLE = 4901;

struct in6_addr a6(u16 g0, u16 g1 = 0, u16 g2 = 0, u16 g3 = 0, u16 g7 = 0)
{
    struct in6_addr a = {};
    u16 g[8] = {g0, g1, g2, g3, 0, 0, 0, g7};
    for (int i = 0; i < 8; i++) {
        a.s6_addr[2 * i] = (u8)(g[i] >> 8);
        a.s6_addr[2 * i + 1] = (u8)g[i];
    }
    return a;
}

struct fixture {
    struct net *net = &init_net;
    struct fib6_table *tb = nullptr;
    struct net_device *dev[2] = {};

    bool up(ktest *t)
    {
        tb = fib6_new_table(net, TEST_TABLE);
        dev[0] = testeth_create6();
        dev[1] = testeth_create6();
        KT_EXPECT(t, tb && dev[0] && dev[1]);
        // Up, so that each has its IPv6 record; without the addresses (and
        // routes) the link gives them, so that the suite's counts are its own.
        rtnl_lock();
        for (struct net_device *d : dev)
            if (d)
                dev_open(d);
        rtnl_unlock();
        for (struct net_device *d : dev)
            if (d)
                addrcffx::strip_addresses(d);
        if (dev[0] && dev[1])
            flush();
        return tb && dev[0] && dev[1];
    }

    void down()
    {
        for (struct net_device *d : dev) {
            if (!d)
                continue;
            rtnl_lock();
            rt6_ifdown(net, d);
            rtnl_unlock();
            testeth_destroy(d);
        }
    }

    // Clears the table between cases.
    void flush()
    {
        rtnl_lock();
        rt6_ifdown(net, dev[0]);
        rt6_ifdown(net, dev[1]);
        rtnl_unlock();
    }

    // A route of the test table, inserted as the kernel inserts its own.
    struct rt6_info *add(const struct in6_addr &dst, int plen, int d, const struct in6_addr *gw, u32 flags,
                         u32 metric = 1024, int *err = nullptr, struct nl_info *info = nullptr, u32 mtu = 0)
    {
        // A route given an MTU gets metrics of its own, as configured
        // routes with metrics attributes do.
        struct {
            struct nlattr hdr;
            u32 value;
        } mx = {{8, RTAX_MTU}, mtu};
        struct rt6_info *rt = ip6_dst_alloc(net, dev[d], 0, tb);
        if (!rt)
            return nullptr;
        rt->dst.input = dst_discard;
        rt->dst.output = dst_discard_sk;
        ipv6_addr_prefix(&rt->rt6i_dst.addr, &dst, plen);
        rt->rt6i_dst.plen = plen;
        if (plen == 128)
            rt->dst.flags |= DST_HOST;
        if (gw)
            rt->rt6i_gateway = *gw;
        rt->rt6i_flags = flags | RTF_UP | (gw ? RTF_GATEWAY : 0);
        rt->rt6i_metric = metric;
        rt->rt6i_table = tb;
        rt->rt6i_idev = in6_dev_get(dev[d]);
        struct nl_info kinfo = {};
        kinfo.nl_net = net;
        write_lock_bh(&tb->tb6_lock);
        int e = fib6_add(&tb->tb6_root, rt, info ? info : &kinfo, mtu ? &mx.hdr : nullptr, mtu ? 8 : 0);
        write_unlock_bh(&tb->tb6_lock);
        if (err)
            *err = e;
        return e ? nullptr : rt;
    }

    struct rt6_info *out(const struct in6_addr &dst, int oif = 0, int flags = 0, u16 sport = 0)
    {
        struct flowi6 fl6 = {};
        fl6.daddr = dst;
        fl6.flowi6_oif = oif;
        fl6.flowi6_proto = 17;
        fl6.fl6_sport = htons(sport);
        fl6.fl6_dport = htons(53);
        if (oif)
            flags |= RT6_LOOKUP_F_IFACE;
        return ip6_pol_route_output(net, tb, &fl6, flags);
    }

    void set_neigh(int d, const struct in6_addr &gw, u8 state)
    {
        struct neighbour *n = neigh_create(&nd_tbl, &gw, dev[d]);
        if (IS_ERR_OR_NULL(n))
            return;
        static const u8 ll[6] = {2, 0, 0, 0, 0, 9};
        neigh_update(n, state & NUD_VALID ? ll : nullptr, state, NEIGH_UPDATE_F_OVERRIDE | NEIGH_UPDATE_F_ADMIN);
        neigh_release(n);
    }
};

// The route a lookup answer stands for: itself, or what it was cloned from.
struct rt6_info *origin(struct rt6_info *rt)
{
    return (rt->rt6i_flags & RTF_CACHE) && rt->dst.from ? (struct rt6_info *)rt->dst.from : rt;
}

// Default routers: which of two equal-metric routers on device 0 a lookup
// for ::/0 takes, by their neighbour states, preferences and the request.
struct router_case {
    const char *what;
    u8 nud[2];        // 0: no neighbour entry
    unsigned pref[2]; // ICMPV6_ROUTER_PREF_*
    bool forwarding;
    int oif_dev;      // -1: none requested, else that device (strict)
    int want;         // router index, -1: the null entry
};

const router_case router_cases[] = {
    {"failed first router: the other", {NUD_FAILED, 0}, {0, 0}, false, -1, 1},
    {"both reachable: the first, every time", {NUD_REACHABLE, NUD_REACHABLE}, {0, 0}, false, -1, 0},
    {"both failed: the first of the second pass", {NUD_FAILED, NUD_FAILED}, {0, 0}, false, -1, 0},
    {"high beats medium", {0, 0}, {ICMPV6_ROUTER_PREF_MEDIUM, ICMPV6_ROUTER_PREF_HIGH}, false, -1, 1},
    {"medium beats low", {0, 0}, {ICMPV6_ROUTER_PREF_LOW, ICMPV6_ROUTER_PREF_MEDIUM}, false, -1, 1},
    {"forwarding: no preference for reachable", {NUD_FAILED, 0}, {0, 0}, true, -1, 0},
    {"strict to an unused interface: nothing", {0, 0}, {0, 0}, false, 1, -1},
};

void router_selection_table(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    int saved_fwd = f.net->ipv6.devconf_all->forwarding;
    for (const router_case &c : router_cases) {
        struct in6_addr gw[2] = {a6(0xfe80, 0, 0, 0, 0x11), a6(0xfe80, 0, 0, 0, 0x12)};
        struct rt6_info *r[2];
        for (int i = 0; i < 2; i++) {
            r[i] = f.add(a6(0), 0, 0, &gw[i], RTF_ADDRCONF | RTF_DEFAULT | rt6_pref_to_flags(c.pref[i]));
            KT_EXPECT(t, r[i] != nullptr);
            if (c.nud[i])
                f.set_neigh(0, gw[i], c.nud[i]);
        }
        f.net->ipv6.devconf_all->forwarding = c.forwarding;
        for (int round = 0; round < 3 && r[0] && r[1]; round++) {
            int oif = c.oif_dev >= 0 ? f.dev[c.oif_dev]->ifindex : 0;
            struct rt6_info *got = f.out(a6(0x2001, 0xdb8, 0x77, 0, 1), oif);
            struct rt6_info *want = c.want < 0 ? f.net->ipv6.ip6_null_entry : r[c.want];
            if (origin(got) != want)
                ktest_fail(t, __FILE__, __LINE__, "%s", c.what);
            ip6_rt_put(got);
        }
        f.net->ipv6.devconf_all->forwarding = saved_fwd;
        f.flush();
    }
    f.down();
}

// An on-link /64 gives a /128 clone whose gateway is the destination; the
// next lookup finds that clone in the tree; packet-too-big reports change
// the clone, never the /64.
void clones_mtu_and_mss(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    struct rt6_info *net64 = f.add(a6(0x2001, 0xdb8, 1), 64, 0, nullptr, 0);
    KT_EXPECT(t, net64 != nullptr);
    if (net64) {
        struct in6_addr d = a6(0x2001, 0xdb8, 1, 0, 5);
        struct rt6_info *c1 = f.out(d);
        KT_EXPECT(t, c1->rt6i_flags & RTF_CACHE);
        KT_EXPECT_EQ(t, c1->rt6i_dst.plen, 128);
        KT_EXPECT(t, ipv6_addr_equal(&c1->rt6i_gateway, &d));
        KT_EXPECT(t, origin(c1) == net64);
        KT_EXPECT(t, c1->rt6i_node != nullptr);
        struct rt6_info *c2 = f.out(d);
        KT_EXPECT(t, c2 == c1);
        ip6_rt_put(c2);

        unsigned int before = dst_mtu(&net64->dst);
        net64->dst.ops->update_pmtu(&net64->dst, nullptr, nullptr, 1300);
        KT_EXPECT_EQ(t, dst_mtu(&net64->dst), before);
        c1->dst.ops->update_pmtu(&c1->dst, nullptr, nullptr, 1000);
        KT_EXPECT_EQ(t, dst_mtu(&c1->dst), 1280u);
        KT_EXPECT(t, dst_metric(&c1->dst, RTAX_FEATURES) & 0x8);
        KT_EXPECT(t, c1->rt6i_flags & RTF_MODIFIED);
        KT_EXPECT(t, c1->rt6i_flags & RTF_EXPIRES);
        ip6_rt_put(c1);
    }

    // MSS from the path MTU: 1500 -> 1440, below the floor 1220, and the
    // largest MTU stays below the "any MSS" value.
    static const struct {
        u32 mtu;
        unsigned int mss;
    } mss_cases[] = {{1500, 1440}, {1200, 1220}, {70000, 65515}};
    for (const auto &m : mss_cases) {
        struct rt6_info *h = f.add(a6(0x2001, 0xdb8, 9, 0, 1), 128, 1, nullptr, 0);
        KT_EXPECT(t, h != nullptr);
        if (!h)
            continue;
        dst_metric_set(&h->dst, RTAX_MTU, m.mtu);
        KT_EXPECT_EQ(t, h->dst.ops->default_advmss(&h->dst), m.mss);
        KT_EXPECT(t, dst_mtu(&h->dst) <= 65575u);
        f.flush();
    }
    f.down();
}

// Three gateway routes of one prefix and metric are siblings; a flow keeps
// its sibling, flows spread over all three; a deletion shrinks the group.
void multipath_siblings(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    struct rt6_info *r[3];
    for (int i = 0; i < 3; i++) {
        struct in6_addr gw = a6(0xfe80, 0, 0, 0, (u16)(0x21 + i));
        r[i] = f.add(a6(0x2001, 0xdb8, 0x100), 64, 0, &gw, 0);
        KT_EXPECT(t, r[i] != nullptr);
    }
    if (r[0] && r[1] && r[2]) {
        for (int i = 0; i < 3; i++)
            KT_EXPECT_EQ(t, r[i]->rt6i_nsiblings, 2u);
        bool seen[3] = {};
        for (u16 port = 1000; port < 1064; port++) {
            // A fresh destination per flow: a clone answers its own
            // destination from then on.
            struct in6_addr d = a6(0x2001, 0xdb8, 0x100, 0, port);
            struct rt6_info *a = f.out(d, 0, 0, port);
            struct rt6_info *o = origin(a);
            for (int i = 0; i < 3; i++)
                seen[i] |= o == r[i];
            ip6_rt_put(a);
        }
        KT_EXPECT(t, seen[0] && seen[1] && seen[2]);

        // The same flow, the same sibling (no clone in between: a plain
        // lookup of the tree).
        struct flowi6 fl6 = {};
        fl6.daddr = a6(0x2001, 0xdb8, 0x100, 0, 9);
        fl6.flowi6_proto = 6;
        fl6.fl6_sport = htons(4242);
        fl6.fl6_dport = htons(80);
        struct rt6_info *first = ip6_pol_route_lookup(f.net, f.tb, &fl6, 0);
        for (int i = 0; i < 4; i++) {
            struct rt6_info *again = ip6_pol_route_lookup(f.net, f.tb, &fl6, 0);
            KT_EXPECT(t, again == first);
            ip6_rt_put(again);
        }
        ip6_rt_put(first);

        dst_hold(&r[1]->dst);
        KT_EXPECT_EQ(t, ip6_del_rt(r[1]), 0);
        KT_EXPECT_EQ(t, r[0]->rt6i_nsiblings, 1u);
        KT_EXPECT_EQ(t, r[2]->rt6i_nsiblings, 1u);
    }
    f.flush();
    f.down();
}

// Duplicates refresh the lifetime only; replace without create finds
// nothing; device MTU changes; removal of a device's routes; unused
// clones collected.
void maintenance(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    struct in6_addr p = a6(0x2001, 0xdb8, 0x200);
    struct rt6_info *r = f.add(p, 48, 0, nullptr, RTF_EXPIRES);
    KT_EXPECT(t, r != nullptr);
    if (r) {
        r->dst.expires = jiffies + 100 * HZ;
        int err = 0;
        KT_EXPECT(t, f.add(p, 48, 0, nullptr, 0, 1024, &err) == nullptr);
        KT_EXPECT_EQ(t, err, -EEXIST);
        KT_EXPECT(t, !(r->rt6i_flags & RTF_EXPIRES));
    }

    struct nlmsghdr nlh = {};
    nlh.nlmsg_flags = NLM_F_REPLACE;
    struct nl_info info = {};
    info.nlh = &nlh;
    info.nl_net = f.net;
    int err = 0;
    KT_EXPECT(t, f.add(a6(0x2001, 0xdb8, 0x201), 48, 0, nullptr, 0, 1024, &err, &info) == nullptr);
    KT_EXPECT_EQ(t, err, -ENOENT);

    // MTU: raised only where the route's MTU was the device's former one.
    struct inet6_dev *idev = __in6_dev_get(f.dev[1]);
    if (idev) {
        idev->cnf.mtu6 = 1280;
        static const u32 start[] = {1280, 1400, 1500};
        struct rt6_info *m[3];
        for (int i = 0; i < 3; i++) {
            m[i] = f.add(a6(0x2001, 0xdb8, (u16)(0x300 + i)), 64, 1, nullptr, 0, 1024, nullptr, nullptr, start[i]);
            KT_EXPECT(t, m[i] && dst_mtu(&m[i]->dst) == start[i]);
        }
        rtnl_lock();
        rt6_mtu_change(f.dev[1], 1500);
        rtnl_unlock();
        static const u32 want[] = {1500, 1400, 1500};
        for (int i = 0; i < 3; i++)
            if (m[i])
                KT_EXPECT_EQ(t, dst_mtu(&m[i]->dst), want[i]);
    }

    // A device's routes go with it, the other device's stay.
    rtnl_lock();
    rt6_ifdown(f.net, f.dev[1]);
    rtnl_unlock();
    read_lock_bh(&f.tb->tb6_lock);
    KT_EXPECT(t, fib6_locate(&f.tb->tb6_root, &p, 48, nullptr, 0) != nullptr);
    struct in6_addr p300 = a6(0x2001, 0xdb8, 0x300);
    KT_EXPECT(t, fib6_locate(&f.tb->tb6_root, &p300, 64, nullptr, 0) == nullptr);
    read_unlock_bh(&f.tb->tb6_lock);

    // An unused clone is collected once older than the timeout.
    struct in6_addr d = a6(0x2001, 0xdb8, 0x200, 0, 3);
    struct rt6_info *c = f.out(d);
    KT_EXPECT(t, c->rt6i_flags & RTF_CACHE);
    c->dst.lastuse = jiffies - 10;
    ip6_rt_put(c);
    fib6_run_gc(1, f.net, true);
    read_lock_bh(&f.tb->tb6_lock);
    KT_EXPECT(t, fib6_locate(&f.tb->tb6_root, &d, 128, nullptr, 0) == nullptr);
    read_unlock_bh(&f.tb->tb6_lock);

    f.flush();
    f.down();
}

// Every CPU looks up destinations under a /64 (making clones) while one
// thread adds and removes a /65 over half of them, a neighbour /64 and
// runs the collection.  Every answer is a live route covering the
// destination, and the table's counters come back to where they were.
struct race {
    fixture *f;
    atomic_t left;
    atomic_t bad;
    atomic_t stop;
    struct completion done;
};

int race_lookups(void *arg)
{
    auto *r = (struct race *)arg;
    for (unsigned int i = 0; i < 3000; i++) {
        struct in6_addr d = a6(0x2001, 0xdb8, 0x400, 0, (u16)(i % 97 + 1));
        d.s6_addr[8] = (u8)((i & 1) ? 0x80 : 0);
        struct rt6_info *rt = r->f->out(d);
        struct rt6_info *o = origin(rt);
        if (rt->dst.error || !ipv6_prefix_equal(&o->rt6i_dst.addr, &d, o->rt6i_dst.plen))
            atomic_inc(&r->bad);
        ip6_rt_put(rt);
    }
    if (atomic_dec_and_test(&r->left))
        complete(&r->done);
    return 0;
}

int race_changes(void *arg)
{
    auto *r = (struct race *)arg;
    struct in6_addr half = a6(0x2001, 0xdb8, 0x400);
    half.s6_addr[8] = 0x80;
    while (!atomic_read(&r->stop)) {
        struct rt6_info *a = r->f->add(half, 65, 1, nullptr, 0);
        struct rt6_info *b = r->f->add(a6(0x2001, 0xdb8, 0x401), 64, 1, nullptr, 0);
        fib6_run_gc(1, r->f->net, true);
        if (a) {
            dst_hold(&a->dst);
            ip6_del_rt(a);
        }
        if (b) {
            dst_hold(&b->dst);
            ip6_del_rt(b);
        }
        cond_resched();
    }
    if (atomic_dec_and_test(&r->left))
        complete(&r->done);
    return 0;
}

void lookups_race_route_changes(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    struct rt6_statistics base = *f.net->ipv6.rt6_stats;
    struct rt6_info *net64 = f.add(a6(0x2001, 0xdb8, 0x400), 64, 0, nullptr, 0);
    KT_EXPECT(t, net64 != nullptr);

    struct race r;
    r.f = &f;
    atomic_set(&r.left, 1);
    atomic_set(&r.bad, 0);
    atomic_set(&r.stop, 0);
    init_completion(&r.done);

    // The changer first, so that it runs for the whole of the lookups.
    struct race rc = {};
    rc.f = &f;
    atomic_set(&rc.left, 1);
    atomic_set(&rc.stop, 0);
    init_completion(&rc.done);
    struct task_struct *ch = kthread_run(race_changes, &rc, "rt6_changer");
    KT_EXPECT(t, !IS_ERR(ch));

    unsigned int cpu;
    for_each_online_cpu(cpu)
    {
        struct task_struct *k = kthread_create(race_lookups, &r, "rt6_look%u", cpu);
        KT_EXPECT(t, !IS_ERR(k));
        if (IS_ERR(k))
            continue;
        kthread_bind(k, cpu);
        atomic_inc(&r.left);
        wake_up_process(k);
    }
    if (atomic_dec_and_test(&r.left))
        complete(&r.done);
    wait_for_completion(&r.done);
    atomic_set(&rc.stop, 1);
    if (!IS_ERR(ch))
        wait_for_completion(&rc.done);

    KT_EXPECT_EQ(t, atomic_read(&r.bad), 0);
    f.flush();
    fib6_run_gc(1, f.net, true);
    KT_EXPECT_EQ(t, f.net->ipv6.rt6_stats->fib_rt_entries, base.fib_rt_entries);
    KT_EXPECT_EQ(t, f.net->ipv6.rt6_stats->fib_nodes, base.fib_nodes);
    KT_EXPECT_EQ(t, f.net->ipv6.rt6_stats->fib_rt_cache, base.fib_rt_cache);
    f.down();
}

// A local address's host route (made as address configuration makes
// them, in the local table) is used as it is, no clone; through the rules
// an address nothing covers gets the null entry.  (The local table is
// asked directly: the rules are other suites' to change.)
void output_through_the_rules(ktest *t)
{
    struct net_device *lo = init_net.loopback_dev;
    bool was_up = lo->flags & IFF_UP;
    if (!was_up) {
        rtnl_lock();
        dev_open(lo);
        rtnl_unlock();
    }
    struct inet6_dev *idev = in6_dev_get(lo);
    KT_EXPECT(t, idev != nullptr);
    if (idev) {
        struct in6_addr local = a6(0x2001, 0xdb8, 7, 0, 1);
        struct rt6_info *host = addrconf_dst_alloc(idev, &local, false);
        KT_EXPECT(t, !IS_ERR(host));
        if (!IS_ERR(host)) {
            KT_EXPECT_EQ(t, ip6_ins_rt(host), 0);
            struct flowi6 fl6 = {};
            fl6.daddr = local;
            fl6.flowi6_iif = 1;
            struct dst_entry *dst = &ip6_pol_route_output(&init_net, host->rt6i_table, &fl6, 0)->dst;
            KT_EXPECT(t, dst == &host->dst);
            KT_EXPECT_EQ(t, dst->error, 0);
            KT_EXPECT(t, host->rt6i_flags & RTF_LOCAL);
            KT_EXPECT(t, !(host->rt6i_flags & RTF_CACHE));
            KT_EXPECT(t, host->rt6i_table == fib6_get_table(&init_net, RT6_TABLE_LOCAL));
            dst_release(dst);
            ip6_del_rt(host);
        }
        in6_dev_put(idev);
    }

    struct flowi6 none = {};
    none.daddr = a6(0x3fff, 0x1234, 0, 0, 1);
    struct dst_entry *dst = ip6_route_output(&init_net, nullptr, &none);
    KT_EXPECT(t, dst == &init_net.ipv6.ip6_null_entry->dst);
    KT_EXPECT_EQ(t, dst->error, -ENETUNREACH);
    dst_release(dst);
    if (!was_up) {
        rtnl_lock();
        dev_close(lo);
        rtnl_unlock();
    }
}

// Past `ip6_rt_max_size` entries, with every clone still held (so that
// the forced collection frees nothing of ours), new clones are refused:
// the lookup answers the null entry.  Limits are set just above the count
// the namespace has now; the allocation reads the count per CPU and other
// suites' entries may be freed meanwhile, so only "some clones, then
// refusals" is certain, not where the line falls.
void clone_cache_limit(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    struct dst_ops *ops = &f.net->ipv6.ip6_dst_ops;
    int saved_max = f.net->ipv6.ip6_rt_max_size;
    unsigned int saved_thresh = ops->gc_thresh;
    int now = dst_entries_get_slow(ops);
    ops->gc_thresh = (unsigned int)now + 8;
    f.net->ipv6.ip6_rt_max_size = now + 16;

    KT_EXPECT(t, f.add(a6(0x2001, 0xdb8, 0x600), 64, 0, nullptr, 0) != nullptr);
    constexpr int N = 256;
    auto **held = (struct rt6_info **)kzalloc(N * sizeof(struct rt6_info *), GFP_KERNEL_CTX);
    KT_EXPECT(t, held != nullptr);
    if (!held) {
        ops->gc_thresh = saved_thresh;
        f.net->ipv6.ip6_rt_max_size = saved_max;
        f.flush();
        f.down();
        return;
    }
    int clones = 0, refused = 0;
    for (int i = 0; i < N; i++) {
        held[i] = f.out(a6(0x2001, 0xdb8, 0x600, 0, (u16)(i + 1)));
        if (held[i]->rt6i_flags & RTF_CACHE)
            clones++;
        else if (held[i] == f.net->ipv6.ip6_null_entry)
            refused++;
    }
    KT_EXPECT(t, clones >= 1);
    KT_EXPECT(t, refused >= 1);
    KT_EXPECT_EQ(t, clones + refused, N);
    for (int i = 0; i < N; i++)
        ip6_rt_put(held[i]);
    kfree(held);

    ops->gc_thresh = saved_thresh;
    f.net->ipv6.ip6_rt_max_size = saved_max;
    f.flush();
    f.down();
}

// Route-information options: bad ones refused, a lifetime of 0 deletes,
// an infinite one never expires; a purge of learned default routers keeps
// those of a device accepting advertisements while forwarding.
struct rinfo_case {
    const char *what;
    u8 len, plen, flags;
    int opt_bytes;
    int want;
};

const rinfo_case rinfo_bad[] = {
    {"shorter than 8 bytes", 1, 0, 0, 7, -EINVAL},
    {"length above 3", 4, 48, 0, 32, -EINVAL},
    {"prefix above 128", 3, 129, 0, 24, -EINVAL},
    {"a /65 in one unit", 1, 65, 0, 8, -EINVAL},
    {"a /48 in no unit", 0, 48, 0, 8, -EINVAL},
    {"invalid preference", 2, 48, 2 << 3, 16, -EINVAL},
};

void route_information_and_default_routers(ktest *t)
{
    fixture f;
    if (!f.up(t)) {
        f.down();
        return;
    }
    u8 opt[24] = {};
    struct in6_addr router = a6(0xfe80, 0, 0, 0, 0x31);
    for (const rinfo_case &c : rinfo_bad) {
        opt[0] = 24;
        opt[1] = c.len;
        opt[2] = c.plen;
        opt[3] = c.flags;
        rtnl_lock();
        int err = rt6_route_rcv(f.dev[0], opt, c.opt_bytes, &router);
        rtnl_unlock();
        if (err != c.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d", c.what, err);
    }

    // 2001:db8:500::/48 from the router, for ever, then withdrawn.
    struct in6_addr pfx = a6(0x2001, 0xdb8, 0x500);
    opt[1] = 2;
    opt[2] = 48;
    opt[3] = 0;
    memset(opt + 4, 0xff, 4);
    memcpy(opt + 8, &pfx, 8);
    struct fib6_table *main_tb = fib6_get_table(f.net, RT6_TABLE_MAIN);
    rtnl_lock();
    KT_EXPECT_EQ(t, rt6_route_rcv(f.dev[0], opt, 16, &router), 0);
    rtnl_unlock();
    read_lock_bh(&main_tb->tb6_lock);
    struct fib6_node *fn = fib6_locate(&main_tb->tb6_root, &pfx, 48, nullptr, 0);
    KT_EXPECT(t, fn != nullptr);
    if (fn)
        KT_EXPECT_EQ(t, fn->leaf->rt6i_flags & (RTF_ROUTEINFO | RTF_EXPIRES), (u32)RTF_ROUTEINFO);
    read_unlock_bh(&main_tb->tb6_lock);
    memset(opt + 4, 0, 4);
    rtnl_lock();
    KT_EXPECT_EQ(t, rt6_route_rcv(f.dev[0], opt, 16, &router), 0);
    rtnl_unlock();
    read_lock_bh(&main_tb->tb6_lock);
    KT_EXPECT(t, fib6_locate(&main_tb->tb6_root, &pfx, 48, nullptr, 0) == nullptr);
    read_unlock_bh(&main_tb->tb6_lock);

    // Learned default routers on both devices; device 1 accepts
    // advertisements even while forwarding.
    struct inet6_dev *idev1 = __in6_dev_get(f.dev[1]);
    if (idev1) {
        int saved = idev1->cnf.accept_ra;
        idev1->cnf.accept_ra = 2;
        rtnl_lock();
        struct rt6_info *d0 = rt6_add_dflt_router(&router, f.dev[0], ICMPV6_ROUTER_PREF_MEDIUM);
        struct rt6_info *d1 = rt6_add_dflt_router(&router, f.dev[1], ICMPV6_ROUTER_PREF_MEDIUM);
        KT_EXPECT(t, d0 && d1);
        if (d0)
            ip6_rt_put(d0);
        if (d1)
            ip6_rt_put(d1);
        rt6_purge_dflt_routers(f.net);
        struct rt6_info *left0 = rt6_get_dflt_router(&router, f.dev[0]);
        struct rt6_info *left1 = rt6_get_dflt_router(&router, f.dev[1]);
        rtnl_unlock();
        KT_EXPECT(t, left0 == nullptr);
        KT_EXPECT(t, left1 != nullptr);
        if (left1)
            ip6_rt_put(left1);
        idev1->cnf.accept_ra = saved;
    }
    f.flush();
    f.down();
}

} // namespace

KTEST_SUITE(route6, KTEST_CASE(output_through_the_rules), KTEST_CASE(router_selection_table), KTEST_CASE(clones_mtu_and_mss),
            KTEST_CASE(multipath_siblings), KTEST_CASE(maintenance), KTEST_CASE(clone_cache_limit),
            KTEST_CASE(route_information_and_default_routers),
            KTEST_CASE(lookups_race_route_changes));
