// A routing table of its own (id 4900, never in a lookup path) driven
// through the table calls: tos and scope matching, the duplicate rules,
// replace, sharing of identical route information between tables,
// backtracking from a /16 to a /8, the flush, and address classes.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ip_fib.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <uapi/tovix/netlink.h>

namespace {

constexpr u32 ip(u32 a, u32 b, u32 c, u32 d) { return a | b << 8 | c << 16 | d << 24; }

struct fib_config route(u32 dst, int len, u8 type = RTN_UNREACHABLE, u8 tos = 0, int flags = NLM_F_CREATE)
{
    struct fib_config cfg = {};
    cfg.fc_dst = dst;
    cfg.fc_dst_len = (u8)len;
    cfg.fc_type = type;
    cfg.fc_tos = tos;
    cfg.fc_scope = RT_SCOPE_UNIVERSE;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = (u32)flags;
    cfg.fc_nlinfo.nl_net = &init_net;
    return cfg;
}

int lookup(struct fib_table *tb, u32 dst, struct fib_result *res, u8 tos = 0, u8 scope = RT_SCOPE_UNIVERSE)
{
    struct flowi4 fl4 = {};
    fl4.daddr = dst;
    fl4.flowi4_tos = tos;
    fl4.flowi4_scope = scope;
    *res = {};
    rcu_read_lock();
    int err = fib_table_lookup(tb, &fl4, res, FIB_LOOKUP_NOREF);
    rcu_read_unlock();
    return err;
}

// Error routes need no device: each type answers with its own error.
void table_matches_prefix_tos_and_scope(ktest *t)
{
    rtnl_lock();
    struct fib_table *tb = fib_new_table(&init_net, 4900);
    KT_EXPECT(t, tb != nullptr);
    if (!tb) {
        rtnl_unlock();
        return;
    }
    struct fib_config c8 = route(ip(10, 0, 0, 0), 8, RTN_PROHIBIT);
    struct fib_config c16 = route(ip(10, 1, 0, 0), 16, RTN_UNREACHABLE);
    struct fib_config ctos = route(ip(10, 2, 0, 0), 16, RTN_BLACKHOLE, 0x04);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c8), 0);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c16), 0);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &ctos), 0);
    // Host bits under the prefix; a second identical route; create missing.
    struct fib_config hostbits = route(ip(10, 0, 0, 1), 8);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &hostbits), -EINVAL);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &c16), -EEXIST);
    struct fib_config excl = route(ip(10, 1, 0, 0), 16, RTN_PROHIBIT, 0, NLM_F_CREATE | NLM_F_EXCL);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &excl), -EEXIST);
    struct fib_config nocreate = route(ip(10, 3, 0, 0), 16, RTN_PROHIBIT, 0, 0);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &nocreate), -ENOENT);

    struct fib_result res;
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 3), &res), -EHOSTUNREACH);
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 9, 2, 3), &res), -EACCES);
    KT_EXPECT_EQ(t, lookup(tb, ip(11, 0, 0, 1), &res), 1);
    // The tos route answers only its tos; others fall back to the /8.
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 2, 0, 1), &res, 0x04), -EINVAL);
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 2, 0, 1), &res, 0x08), -EACCES);
    // A universe route does not satisfy a lookup that asks for host scope.
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 3), &res, 0, RT_SCOPE_HOST), 1);

    // Replace swaps the type in place.
    struct fib_config repl = route(ip(10, 1, 0, 0), 16, RTN_BLACKHOLE, 0, NLM_F_REPLACE);
    KT_EXPECT_EQ(t, fib_table_insert(tb, &repl), 0);
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 3), &res), -EINVAL);

    struct fib_config del16 = route(ip(10, 1, 0, 0), 16, 0);
    del16.fc_scope = RT_SCOPE_NOWHERE;
    KT_EXPECT_EQ(t, fib_table_delete(tb, &del16), 0);
    KT_EXPECT_EQ(t, fib_table_delete(tb, &del16), -ESRCH);
    KT_EXPECT_EQ(t, lookup(tb, ip(10, 1, 2, 3), &res), -EACCES);
    rtnl_unlock();
}

// The same route in two tables shares one record, which outlives the
// deletion from one of them; a flush with nothing dead removes nothing.
void identical_routes_share_and_live_ones_survive_a_flush(ktest *t)
{
    rtnl_lock();
    struct fib_table *a = fib_new_table(&init_net, 4901);
    struct fib_table *b = fib_new_table(&init_net, 4902);
    KT_EXPECT(t, a && b);
    if (!a || !b) {
        rtnl_unlock();
        return;
    }
    struct fib_config c = route(ip(192, 168, 7, 0), 24, RTN_UNREACHABLE);
    c.fc_priority = 4900;
    struct fib_config keep = route(ip(192, 168, 8, 0), 24, RTN_PROHIBIT);
    KT_EXPECT_EQ(t, fib_table_insert(a, &c), 0);
    KT_EXPECT_EQ(t, fib_table_insert(b, &c), 0);
    KT_EXPECT_EQ(t, fib_table_insert(a, &keep), 0);
    struct fib_result ra, rb;
    // The record both tables share outlives the route deleted from one.
    struct fib_config del = route(ip(192, 168, 7, 0), 24, 0);
    del.fc_scope = RT_SCOPE_NOWHERE;
    KT_EXPECT_EQ(t, fib_table_delete(b, &del), 0);
    KT_EXPECT_EQ(t, lookup(a, ip(192, 168, 7, 1), &ra), -EHOSTUNREACH);
    KT_EXPECT_EQ(t, lookup(b, ip(192, 168, 7, 1), &rb), 1);
    // Nothing is dead: the flush keeps everything.
    KT_EXPECT_EQ(t, fib_table_flush(a), 0);
    KT_EXPECT_EQ(t, lookup(a, ip(192, 168, 8, 1), &ra), -EACCES);
    KT_EXPECT_EQ(t, fib_table_delete(a, &del), 0);
    struct fib_config delkeep = route(ip(192, 168, 8, 0), 24, 0);
    delkeep.fc_scope = RT_SCOPE_NOWHERE;
    KT_EXPECT_EQ(t, fib_table_delete(a, &delkeep), 0);
    KT_EXPECT_EQ(t, lookup(a, ip(192, 168, 8, 1), &ra), 1);
    rtnl_unlock();
}

void addresses_classify(ktest *t)
{
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, 0), (unsigned)RTN_BROADCAST);
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, ip(255, 255, 255, 255)), (unsigned)RTN_BROADCAST);
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, ip(224, 0, 0, 1)), (unsigned)RTN_MULTICAST);
    // Without a local table nothing is known to be unicast; with one, an
    // address it does not cover is.
    rtnl_lock();
    bool had_local = fib_get_table(&init_net, RT_TABLE_LOCAL) != nullptr;
    if (!had_local)
        KT_EXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 4, 9, 0)), (unsigned)RTN_BROADCAST);
    KT_EXPECT(t, fib_new_table(&init_net, RT_TABLE_LOCAL) != nullptr);
    rtnl_unlock();
    KT_EXPECT_EQ(t, inet_addr_type(&init_net, ip(10, 4, 9, 0)), (unsigned)RTN_UNICAST);
}

} // namespace

KTEST_SUITE(fib, KTEST_CASE(table_matches_prefix_tos_and_scope),
            KTEST_CASE(identical_routes_share_and_live_ones_survive_a_flush), KTEST_CASE(addresses_classify));
