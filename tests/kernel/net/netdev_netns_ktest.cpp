// Devices and network namespaces: a new namespace's own loopback device,
// moving a device between namespaces (a taken index or name), and the
// device that may not move.
#include <tovix/err.h>
#include <tovix/errno.h>
#include <tovix/ktest.h>
#include <tovix/net_namespace.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>
#include <tovix/user_namespace.h>
#include <uapi/tovix/sched.h>

#include "testeth.h"

namespace {

void devices_move_between_namespaces(ktest *t)
{
    struct net *net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    KT_EXPECT(t, !IS_ERR(net));
    if (IS_ERR(net))
        return;
    KT_EXPECT(t, net->loopback_dev != nullptr);
    if (!net->loopback_dev) {
        put_net(net);
        return;
    }
    KT_EXPECT_EQ(t, net->loopback_dev->ifindex, 1);
    KT_EXPECT_STREQ(t, net->loopback_dev->name, "lo");
    KT_EXPECT(t, net->loopback_dev != init_net.loopback_dev);

    struct net_device *a = testeth_create();
    KT_EXPECT(t, a != nullptr);
    if (!a) {
        put_net(net);
        return;
    }
    // In the new namespace, a device holding a's index and name.
    struct net_device *c = testeth_create_in(net, a->name, a->ifindex);
    KT_EXPECT(t, c != nullptr);
    int a_index = a->ifindex;

    rtnl_lock();
    // Loopback is namespace-local.
    KT_EXPECT_EQ(t, dev_change_net_namespace(net->loopback_dev, &init_net, "dev%d"), -EINVAL);
    // The name is taken there: refused without a pattern, renamed with one.
    KT_EXPECT_EQ(t, dev_change_net_namespace(a, net, nullptr), -EEXIST);
    KT_EXPECT(t, dev_net(a) == &init_net);
    KT_EXPECT_EQ(t, dev_change_net_namespace(a, net, "dev%d"), 0);
    KT_EXPECT(t, dev_net(a) == net);
    KT_EXPECT_STREQ(t, a->name, "dev0");
    // The index is taken there too: a fresh one, and iflink follows.
    KT_EXPECT(t, a->ifindex != a_index);
    KT_EXPECT_EQ(t, a->iflink, a->ifindex);
    KT_EXPECT(t, __dev_get_by_name(net, "dev0") == a);
    KT_EXPECT(t, __dev_get_by_index(&init_net, a_index) == nullptr);
    KT_EXPECT_EQ(t, a->reg_state, NETREG_REGISTERED);
    // And back.
    KT_EXPECT_EQ(t, dev_change_net_namespace(a, &init_net, nullptr), 0);
    KT_EXPECT(t, __dev_get_by_name(&init_net, "dev0") == a);
    rtnl_unlock();

    if (c)
        testeth_destroy(c);
    testeth_destroy(a);
    put_net(net);
}

} // namespace

KTEST_SUITE(netdev_netns, KTEST_CASE(devices_move_between_namespaces));
