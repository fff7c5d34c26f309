// IPv6 route configuration and policy rules from inside the kernel: the
// route ioctls' record (refusals, reject routes on lo, expiry, a record
// the caller cannot read), and the rule walk: its answer when nothing
// matches, and rules that pick the flow's source themselves, on the two
// test devices of ip6_fixture.h; gateways that must be reached directly.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip6_fib.h>
#include <tovix/ip6_fib_rules.h>
#include <tovix/ip6_route.h>
#include <tovix/ip6_route_cfg.h>
#include <tovix/ipv6.h>
#include <tovix/jiffies.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/netlink.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>
#include <tovix/uaccess.h>
#include <uapi/tovix/ipv6_route.h>
#include <uapi/tovix/fib_rules.h>
#include <uapi/tovix/sockios.h>

#include "ip6_fixture.h"

namespace {

using ip6fx::A_ADDR;
using ip6fx::B_ADDR;

struct in6_addr a6(u16 a, u16 b = 0, u16 c = 0, u16 d = 0, u16 e = 0, u16 f = 0, u16 g = 0, u16 h = 0)
{
    struct in6_addr r;
    u16 w[8] = {a, b, c, d, e, f, g, h};
    for (int i = 0; i < 8; i++)
        r.s6_addr16[i] = htons(w[i]);
    return r;
}

struct in6_rtmsg rtmsg(const struct in6_addr &dst, int len, int ifindex, u32 flags = RTF_UP)
{
    struct in6_rtmsg m;
    memset(&m, 0, sizeof(m));
    m.rtmsg_dst = dst;
    m.rtmsg_dst_len = (unsigned short)len;
    m.rtmsg_ifindex = ifindex;
    m.rtmsg_flags = flags;
    return m;
}

// The main table's route with exactly this prefix, held; none if absent.
struct rt6_info *main_route(const struct in6_addr &dst, int len)
{
    struct fib6_table *table = fib6_get_table(&init_net, RT6_TABLE_MAIN);
    if (!table)
        return nullptr;
    read_lock_bh(&table->tb6_lock);
    struct fib6_node *fn = fib6_locate(&table->tb6_root, &dst, len, nullptr, 0);
    struct rt6_info *rt = fn ? fn->leaf : nullptr;
    if (rt)
        dst_hold(&rt->dst);
    read_unlock_bh(&table->tb6_lock);
    return rt;
}

void route_ioctls(ktest *t)
{
    const struct in6_addr net = a6(0x2001, 0xdb8, 0x60);
    struct in6_rtmsg add = rtmsg(net, 64, 1);
    struct {
        const char *what;
        unsigned int cmd;
        struct in6_rtmsg m;
        int want;
    } rows[] = {
        {"add through lo", SIOCADDRT, add, 0},
        {"the same again", SIOCADDRT, add, -EEXIST},
        {"dst 200", SIOCADDRT, rtmsg(net, 200, 1), -EINVAL},
        {"del dst 129", SIOCDELRT, rtmsg(net, 129, 1), -EINVAL},
        {"no such device", SIOCADDRT, rtmsg(a6(0x2001, 0xdb8, 0x61), 64, 99), -ENODEV},
        {"not a route ioctl", SIOCGIFFLAGS, add, -EINVAL},
    };
    for (auto &row : rows) {
        int err = ipv6_route_ioctl(&init_net, row.cmd, &row.m);
        if (err != row.want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", row.what, err, row.want);
    }

    // lo cannot carry a true route there: it became an unreachable route.
    struct rt6_info *rt = main_route(net, 64);
    KT_EXPECT(t, rt != nullptr);
    if (rt) {
        KT_EXPECT_EQ(t, (int)rt->dst.error, -ENETUNREACH);
        KT_EXPECT_EQ(t, rt->rt6i_flags & (RTF_REJECT | RTF_NONEXTHOP), (u32)(RTF_REJECT | RTF_NONEXTHOP));
        KT_EXPECT_EQ(t, rt->rt6i_metric, IP6_RT_PRIO_USER);
        KT_EXPECT_EQ(t, (int)rt->rt6i_protocol, RTPROT_BOOT);
        ip6_rt_put(rt);
    }

    // A record the caller may not read.
    mm_segment_t fs = get_fs();
    set_fs(USER_DS);
    KT_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, &add), -EFAULT);
    set_fs(fs);

    KT_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, &add), 0);
    KT_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, &add), -ESRCH);
    KT_EXPECT(t, main_route(net, 64) == nullptr);

    // An expiry in hundredths of a second becomes one in ticks.
    struct in6_rtmsg timed = rtmsg(net, 64, 1, RTF_UP | RTF_EXPIRES);
    timed.rtmsg_info = 100;
    unsigned long before = jiffies;
    KT_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCADDRT, &timed), 0);
    rt = main_route(net, 64);
    KT_EXPECT(t, rt != nullptr);
    if (rt) {
        KT_EXPECT(t, (rt->rt6i_flags & RTF_EXPIRES) != 0);
        KT_EXPECT(t, time_after_eq(rt->dst.expires, before + HZ) && time_before_eq(rt->dst.expires, jiffies + HZ));
        ip6_rt_put(rt);
    }
    KT_EXPECT_EQ(t, ipv6_route_ioctl(&init_net, SIOCDELRT, &timed), 0);
}

// With no rule matching and nothing in the tables the walk still answers:
// the null route, with a reference of the caller's.
void rule_lookup_never_null(ktest *t)
{
    struct flowi6 fl6;
    memset(&fl6, 0, sizeof(fl6));
    fl6.daddr = a6(0x2001, 0xdb8, 0x62, 0, 0, 0, 0, 1);
    struct rt6_info *null_entry = init_net.ipv6.ip6_null_entry;
    int refs = atomic_read(&null_entry->dst.__refcnt);
    struct dst_entry *d = fib6_rule_lookup(&init_net, &fl6, 0, ip6_pol_route_lookup);
    KT_EXPECT(t, d == &null_entry->dst);
    KT_EXPECT_EQ(t, atomic_read(&null_entry->dst.__refcnt), refs + 1);
    dst_release(d);
}

// An IPv6 rule request from `src`/`src_len` to table `table`, as the
// rtnetlink receive path hands it on: the handler's answer.
int rule6(int type, u32 pref, const struct in6_addr &src, int src_len, u32 table, u32 flags)
{
    struct sk_buff *skb = alloc_skb(256, GFP_KERNEL_CTX);
    if (!skb)
        return -ENOMEM;
    struct nlmsghdr *nlh = nlmsg_put(skb, 0, 1, type, sizeof(struct fib_rule_hdr), NLM_F_REQUEST);
    auto *frh = static_cast<struct fib_rule_hdr *>(nlmsg_data(nlh));
    memset(frh, 0, sizeof(*frh));
    frh->family = AF_INET6;
    frh->action = FR_ACT_TO_TBL;
    frh->src_len = (u8)src_len;
    frh->flags = flags;
    nla_put_u32(skb, FRA_PRIORITY, pref);
    nla_put_u32(skb, FRA_TABLE, table);
    nla_put(skb, FRA_SRC, sizeof(src), &src);
    nlmsg_end(skb, nlh);
    skb->sk = init_net.rtnl;
    NETLINK_CB(skb).portid = 0;
    rtnl_lock();
    int err = type == RTM_NEWRULE ? fib_nl_newrule(skb, nlh) : fib_nl_delrule(skb, nlh);
    rtnl_unlock();
    kfree_skb(skb);
    return err;
}

// A rule with a source prefix and the find-source flag matches a flow
// without a source, and keeps the route only when the source chosen for
// it lies in the prefix, which then becomes the flow's source.  Without
// the flag such a rule matches only flows that have a source.
void rules_find_the_source(ktest *t)
{
    ip6fx::ip6_pair p;
    if (!p.open(t))
        return;
    constexpr u32 TABLE = 300;
    const struct in6_addr far = a6(0x2001, 0xdb8, 9);
    const struct in6_addr far_host = a6(0x2001, 0xdb8, 9, 0, 0, 0, 0, 1);
    struct fib6_config cfg;
    memset(&cfg, 0, sizeof(cfg));
    cfg.fc_table = TABLE;
    cfg.fc_dst = far;
    cfg.fc_dst_len = 64;
    cfg.fc_ifindex = p.a->ifindex;
    cfg.fc_flags = RTF_UP;
    cfg.fc_nlinfo.nl_net = &init_net;
    rtnl_lock();
    KT_EXPECT_EQ(t, ip6_route_add(&cfg), 0);
    rtnl_unlock();

    struct {
        const char *what;
        struct in6_addr prefix; // of the rule's source
        u32 flags;              // of the rule
        const struct in6_addr *saddr; // the flow's, if any
        bool via_table;         // the lookup ends at the table's route
        struct in6_addr source; // the flow's source afterwards
    } rows[] = {
        {"chosen source outside", ip6fx::B_PREFIX, FIB_RULE_FIND_SADDR, nullptr, false, {}},
        {"chosen source inside", ip6fx::A_PREFIX, FIB_RULE_FIND_SADDR, nullptr, true, A_ADDR},
        {"flow's own source", ip6fx::B_PREFIX, FIB_RULE_FIND_SADDR, &B_ADDR, true, B_ADDR},
        {"no flag, no source", ip6fx::A_PREFIX, 0, nullptr, false, {}},
        {"no flag, source inside", ip6fx::A_PREFIX, 0, &A_ADDR, true, A_ADDR},
    };
    for (auto &row : rows) {
        KT_EXPECT_EQ(t, rule6(RTM_NEWRULE, 400, row.prefix, 64, TABLE, row.flags), 0);
        struct flowi6 fl6;
        memset(&fl6, 0, sizeof(fl6));
        fl6.daddr = far_host;
        int flags = 0;
        if (row.saddr) {
            fl6.saddr = *row.saddr;
            flags |= RT6_LOOKUP_F_HAS_SADDR;
        }
        struct rt6_info *rt = dst_rt6_info(fib6_rule_lookup(&init_net, &fl6, flags, ip6_pol_route_lookup));
        bool via_table = rt->rt6i_table && rt->rt6i_table->tb6_id == TABLE && rt->dst.dev == p.a;
        if (via_table != row.via_table || !ipv6_addr_equal(&fl6.saddr, &row.source))
            ktest_fail(t, __FILE__, __LINE__, "%s: %s the table's route, source %pI6c", row.what,
                       via_table ? "took" : "missed", &fl6.saddr);
        if (!via_table)
            KT_EXPECT(t, rt == init_net.ipv6.ip6_null_entry);
        ip6_rt_put(rt);
        KT_EXPECT_EQ(t, rule6(RTM_DELRULE, 400, row.prefix, 64, TABLE, 0), 0);
    }

    rtnl_lock();
    KT_EXPECT_EQ(t, ip6_route_del(&cfg), 0);
    rtnl_unlock();
}

// A gateway that is not link-local must be reached directly: not through
// another gateway route, nor on a device other than the one given.
// Without a device the route takes the one its gateway is reached on.
void gateways_reached_directly(ktest *t)
{
    ip6fx::ip6_pair p;
    if (!p.open(t))
        return;
    const struct in6_addr via_peer = a6(0x2001, 0xdb8, 0x70);
    const struct in6_addr beyond = a6(0x2001, 0xdb8, 0x70, 0, 0, 0, 0, 1);
    const struct in6_addr any = a6(0);
    struct {
        const char *what;
        const struct in6_addr *dst;
        int plen;
        const struct in6_addr *gw;
        struct net_device *dev;
        int want;
    } rows[] = {
        {"through A's peer", &via_peer, 64, &ip6fx::A_PEER, p.a, 0},
        {"default through a gateway route", &any, 0, &beyond, nullptr, -EHOSTUNREACH},
        {"default through A's peer on B", &any, 0, &ip6fx::A_PEER, p.b, -EHOSTUNREACH},
        {"default through A's peer", &any, 0, &ip6fx::A_PEER, nullptr, 0},
    };
    struct fib6_config cfgs[4];
    for (int i = 0; i < 4; i++) {
        struct fib6_config &cfg = cfgs[i];
        memset(&cfg, 0, sizeof(cfg));
        cfg.fc_dst = *rows[i].dst;
        cfg.fc_dst_len = rows[i].plen;
        cfg.fc_gateway = *rows[i].gw;
        cfg.fc_flags = RTF_UP | RTF_GATEWAY;
        cfg.fc_ifindex = rows[i].dev ? rows[i].dev->ifindex : 0;
        cfg.fc_nlinfo.nl_net = &init_net;
        rtnl_lock();
        int err = ip6_route_add(&cfg);
        rtnl_unlock();
        if (err != rows[i].want)
            ktest_fail(t, __FILE__, __LINE__, "%s: %d, wanted %d", rows[i].what, err, rows[i].want);
    }
    struct rt6_info *rt = main_route(any, 0);
    KT_EXPECT(t, rt && rt->dst.dev == p.a && (rt->rt6i_flags & RTF_GATEWAY));
    if (rt)
        ip6_rt_put(rt);
    rtnl_lock();
    KT_EXPECT_EQ(t, ip6_route_del(&cfgs[3]), 0);
    KT_EXPECT_EQ(t, ip6_route_del(&cfgs[0]), 0);
    rtnl_unlock();
}

} // namespace

KTEST_SUITE(route6_cfg, KTEST_CASE(route_ioctls), KTEST_CASE(rule_lookup_never_null),
            KTEST_CASE(rules_find_the_source), KTEST_CASE(gateways_reached_directly));
