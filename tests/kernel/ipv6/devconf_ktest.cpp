// The "forwarding" file of net/ipv6/conf/all written as a program writes
// it (its handler, with a buffer of the caller's): a router forgets the
// default routers it learnt as a host, and the write's result and file
// position follow the handler's rule.  On the two-device fixture, where
// a router is learnt the way an advertisement makes one.
#include <tovix/errno.h>
#include <tovix/ip6_route.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/sysctl.h>

#include "ip6_fixture.h"

namespace {

using namespace ip6fx;

// Writes `text` to "all"'s forwarding entry: the handler's result.
int write_all_forwarding(const char *text, loff_t *pos)
{
    struct ctl_table *tbl = init_net.ipv6.devconf_all->sysctl->ctl_table_arg;
    size_t len = 1;
    char buf[2] = {text[0], 0};
    return tbl[0].proc_handler(&tbl[0], 1, buf, &len, pos);
}

void forwarding_purges_learnt_routers(ktest *t)
{
    ip6_pair p;
    if (!p.open(t))
        return;
    struct ctl_table *tbl = init_net.ipv6.devconf_all->sysctl->ctl_table_arg;
    REQUIRE(t, tbl && !strcmp(tbl[0].procname, "forwarding"));

    // A host first; it learns a router.
    int saved_all = init_net.ipv6.devconf_all->forwarding, saved_dflt = init_net.ipv6.devconf_dflt->forwarding;
    loff_t pos = 0;
    KT_EXPECT_EQ(t, write_all_forwarding("0", &pos), 1);
    KT_EXPECT_EQ(t, (int)pos, 0); // a non-zero result puts the position back
    KT_EXPECT_EQ(t, idev_of(p.a)->cnf.forwarding, 0);
    const struct in6_addr gw = in6(0xfe80, 0, 0, 0, 0, 0, 0, 0x77);
    struct rt6_info *rt = rt6_add_dflt_router(&gw, p.a, 0);
    REQUIRE(t, rt != nullptr);
    ip6_rt_put(rt);
    rt = rt6_get_dflt_router(&gw, p.a);
    KT_EXPECT(t, rt != nullptr);
    if (rt)
        ip6_rt_put(rt);

    // A router: the learnt default route is gone, every device forwards.
    KT_EXPECT_EQ(t, write_all_forwarding("1", &pos), 1);
    rt = rt6_get_dflt_router(&gw, p.a);
    KT_EXPECT(t, rt == nullptr);
    if (rt)
        ip6_rt_put(rt);
    KT_EXPECT_EQ(t, idev_of(p.a)->cnf.forwarding, 1);
    KT_EXPECT_EQ(t, idev_of(p.b)->cnf.forwarding, 1);
    KT_EXPECT_EQ(t, init_net.ipv6.devconf_dflt->forwarding, 1);

    // Every other device (lo) back as it was; the fixture restores "all".
    KT_EXPECT_EQ(t, write_all_forwarding(saved_all ? "1" : "0", &pos), 1);
    WRITE_ONCE(init_net.ipv6.devconf_dflt->forwarding, saved_dflt);
}

} // namespace

KTEST_SUITE(devconf6, KTEST_CASE(forwarding_purges_learnt_routers));
