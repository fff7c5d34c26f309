// The class "net" from inside: handlers that find the RTNL taken restart
// the call instead of waiting, the receive steering switch counts exactly
// the maps that exist (a queue released with its map drops its count),
// and the queue objects follow the real queue counts.
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ethtool.h>
#include <tovix/kernfs.h>
#include <tovix/ktest.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/signal.h>
#include <tovix/slab.h>
#include <tovix/string.h>

#include "testeth.h"

namespace {

// The attribute behind a file of a kobject's directory (or of one of its
// subdirectories, "a/b"); none when there is no such file.
struct attribute *attr_of(struct kobject *kobj, const char *path)
{
    struct kernfs_node *kn = kobj->sd;
    kernfs_get(kn);
    char part[32];
    while (kn && *path) {
        size_t n = 0;
        while (path[n] && path[n] != '/' && n < sizeof(part) - 1) {
            part[n] = path[n];
            n++;
        }
        part[n] = '\0';
        path += n + (path[n] == '/');
        struct kernfs_node *next = kernfs_find_and_get(kn, part);
        kernfs_put(kn);
        kn = next;
    }
    if (!kn)
        return nullptr;
    auto *attr = static_cast<struct attribute *>(kn->priv);
    kernfs_put(kn);
    return attr;
}

struct device_attribute *dev_attr_of(struct net_device *dev, const char *name)
{
    struct attribute *a = attr_of(&dev->dev.kobj, name);
    return a ? container_of(a, struct device_attribute, attr) : nullptr;
}

ssize_t queue_store(struct kobject *kobj, const char *name, const char *value)
{
    struct attribute *a = attr_of(kobj, name);
    if (!a)
        return -ENOENT;
    return kobj->ktype->sysfs_ops->store(kobj, a, value, strlen(value));
}

bool has_file(struct kobject *kobj, const char *path) { return attr_of(kobj, path) != nullptr; }

void take_back_the_restart()
{
    clear_tsk_thread_flag(current, TIF_SIGPENDING);
    recalc_sigpending();
}

// With the RTNL held elsewhere, writes and the reads that need it answer
// -ERESTARTNOINTR with a signal marked pending (so the call is entered
// again), and change nothing; reads of plain fields do not need it.
void busy_rtnl_restarts_the_call(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct device_attribute *mtu = dev_attr_of(dev, "mtu");
    struct device_attribute *alias = dev_attr_of(dev, "ifalias");
    struct device_attribute *index = dev_attr_of(dev, "ifindex");
    KT_EXPECT(t, mtu && alias && index);
    if (!mtu || !alias || !index) {
        testeth_destroy(dev);
        return;
    }
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    KT_EXPECT(t, buf != nullptr);
    if (!buf) {
        testeth_destroy(dev);
        return;
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, mtu->store(&dev->dev, mtu, "1400", 4), -ERESTARTNOINTR);
    KT_EXPECT(t, signal_pending(current));
    take_back_the_restart();
    KT_EXPECT_EQ(t, dev->mtu, 1500u);
    KT_EXPECT_EQ(t, alias->store(&dev->dev, alias, "x", 1), -ERESTARTNOINTR);
    take_back_the_restart();
    KT_EXPECT_EQ(t, alias->show(&dev->dev, alias, buf), -ERESTARTNOINTR);
    take_back_the_restart();
    KT_EXPECT(t, index->show(&dev->dev, index, buf) > 0);
    rtnl_unlock();

    KT_EXPECT_EQ(t, mtu->store(&dev->dev, mtu, "1400", 4), 4);
    KT_EXPECT(t, !signal_pending(current));
    KT_EXPECT_EQ(t, dev->mtu, 1400u);
    kfree(buf);
    testeth_destroy(dev);
}

// speed and duplex come from the driver's link settings while the device
// runs; without them, or while it is down, they are -EINVAL.
struct ethtool_cmd link_settings;

int report_settings(struct net_device *, struct ethtool_cmd *cmd)
{
    *cmd = link_settings;
    return 0;
}

struct ethtool_ops settings_ops; // get_settings set by the case
struct ethtool_ops silent_ops;   // reports nothing

void speed_and_duplex_from_link_settings(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct device_attribute *speed = dev_attr_of(dev, "speed");
    struct device_attribute *duplex = dev_attr_of(dev, "duplex");
    char *buf = static_cast<char *>(kmalloc(PAGE_SIZE, GFP_KERNEL_CTX));
    KT_EXPECT(t, speed && duplex && buf);
    if (!speed || !duplex || !buf) {
        kfree(buf);
        testeth_destroy(dev);
        return;
    }
    const struct ethtool_ops *own = dev->ethtool_ops;
    settings_ops.get_settings = report_settings;
    dev->ethtool_ops = &settings_ops;
    link_settings = {};
    link_settings.speed = 0x86a0; // 100000 Mb/s: the high half counts
    link_settings.speed_hi = 1;
    link_settings.duplex = DUPLEX_FULL;
    KT_EXPECT_EQ(t, speed->show(&dev->dev, speed, buf), -EINVAL); // down
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(dev), 0);
    rtnl_unlock();
    KT_EXPECT(t, speed->show(&dev->dev, speed, buf) == 7 && !memcmp(buf, "100000\n", 7));
    KT_EXPECT(t, duplex->show(&dev->dev, duplex, buf) == 5 && !memcmp(buf, "full\n", 5));
    struct {
        u8 value;
        const char *text;
    } duplexes[] = {{DUPLEX_HALF, "half\n"}, {0xff, "unknown\n"}, {2, "unknown\n"}};
    for (auto &d : duplexes) {
        link_settings.duplex = d.value;
        ssize_t n = duplex->show(&dev->dev, duplex, buf);
        KT_EXPECT(t, n == (ssize_t)strlen(d.text) && !memcmp(buf, d.text, (size_t)n));
    }
    dev->ethtool_ops = &silent_ops;
    KT_EXPECT_EQ(t, speed->show(&dev->dev, speed, buf), -EINVAL);
    KT_EXPECT_EQ(t, duplex->show(&dev->dev, duplex, buf), -EINVAL);
    dev->ethtool_ops = own;
    kfree(buf);
    testeth_destroy(dev);
}

// The switch counts maps: replacing a map keeps it, clearing drops it,
// and a device that goes away with a map installed takes its count along.
void steering_switch_counts_the_maps_that_exist(ktest *t)
{
    struct net_device *dev = testeth_create();
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    struct kobject *rx0 = &dev->_rx[0].kobj;
    int before = __atomic_load_n(&rps_needed, __ATOMIC_SEQ_CST);
    KT_EXPECT_EQ(t, queue_store(rx0, "rps_cpus", "1"), 1);
    KT_EXPECT_EQ(t, rps_needed, before + 1);
    KT_EXPECT_EQ(t, queue_store(rx0, "rps_cpus", "1"), 1);
    KT_EXPECT_EQ(t, rps_needed, before + 1);
    KT_EXPECT_EQ(t, queue_store(rx0, "rps_cpus", "0"), 1);
    KT_EXPECT_EQ(t, rps_needed, before);
    KT_EXPECT(t, dev->_rx[0].rps_map == nullptr);
    KT_EXPECT_EQ(t, queue_store(rx0, "rps_cpus", "1"), 1);
    KT_EXPECT_EQ(t, queue_store(rx0, "rps_flow_cnt", "100"), 3);
    KT_EXPECT(t, dev->_rx[0].rps_flow_table && dev->_rx[0].rps_flow_table->mask == 127);
    KT_EXPECT_EQ(t, dev->_rx[0].rps_flow_table->flows[127].cpu, RPS_NO_CPU);
    testeth_destroy(dev);
    KT_EXPECT_EQ(t, rps_needed, before);
}

// Queue objects come and go with the real counts; every transmit queue
// has its byte queue limits.
void queue_objects_follow_the_real_counts(ktest *t)
{
    struct net_device *dev = alloc_etherdev_mqs(0, 4, 4);
    KT_EXPECT(t, dev != nullptr);
    if (!dev)
        return;
    strlcpy(dev->name, "mq%d", IFNAMSIZ);
    static const struct net_device_ops ops = {};
    dev->netdev_ops = &ops;
    rtnl_lock();
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 1), 0);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 1), 0);
    int err = register_netdevice(dev);
    KT_EXPECT_EQ(t, err, 0);
    if (err) {
        rtnl_unlock();
        free_netdev(dev);
        return;
    }
    struct kobject *queues = &dev->queues_kset->kobj;
    KT_EXPECT(t, has_file(queues, "rx-0/rps_cpus") && !has_file(queues, "rx-1/rps_cpus"));
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 3), 0);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 4), 0);
    KT_EXPECT(t, has_file(queues, "rx-2/rps_flow_cnt") && !has_file(queues, "rx-3/rps_cpus"));
    KT_EXPECT(t, has_file(queues, "tx-3/xps_cpus") && has_file(queues, "tx-3/byte_queue_limits/inflight"));
    KT_EXPECT_EQ(t, netif_set_real_num_rx_queues(dev, 1), 0);
    KT_EXPECT_EQ(t, netif_set_real_num_tx_queues(dev, 2), 0);
    KT_EXPECT(t, !has_file(queues, "rx-1/rps_cpus") && has_file(queues, "rx-0/rps_cpus"));
    KT_EXPECT(t, !has_file(queues, "tx-2/tx_timeout") && has_file(queues, "tx-1/byte_queue_limits/limit"));
    // Each queue object holds a device reference of its own; growing and
    // shrinking left none behind (the unregistration would wait for it).
    unregister_netdevice_queue(dev, nullptr);
    rtnl_unlock();
    free_netdev(dev);
}

} // namespace

KTEST_SUITE(net_sysfs, KTEST_CASE(busy_rtnl_restarts_the_call), KTEST_CASE(speed_and_duplex_from_link_settings),
            KTEST_CASE(steering_switch_counts_the_maps_that_exist),
            KTEST_CASE(queue_objects_follow_the_real_counts));
