// The dummy network device: an Ethernet-like device that takes every frame
// it is given and drops it, counting what it dropped.  The module makes
// `numdummies` devices "dummy%d" at load; more come and go through
// rtnetlink as links of kind "dummy" (whose alias lets a link request load
// the module).  Unloading removes every one of them, however made.
//
// Transmission takes no lock (the device is LLTX): each processor counts
// into its own record, under a sequence count so that a reader on this
// 32-bit machine sees both 64-bit counters of one update together.
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/module.h>
#include <tovix/moduleparam.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/percpu-alloc.h>
#include <tovix/random.h>
#include <tovix/rtnetlink.h>
#include <tovix/sched.h>
#include <tovix/seqlock.h>
#include <tovix/skbuff.h>
#include <uapi/tovix/if_link.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int numdummies = 1;

struct pcpu_dstats {
    u64 tx_packets;
    u64 tx_bytes;
    seqcount_t syncp;
};

// How the address came to be: drawn at random (not the card's own, not the
// user's).
constexpr unsigned char ADDR_ASSIGNED_RANDOM = 1;

constexpr netdev_features_t F(int bit) { return netif_f(bit); }

netdev_tx_t dummy_xmit(struct sk_buff *skb, struct net_device *dev)
{
    // Transmit runs with bottom halves off: this CPU's record is ours alone
    // until the write section ends.
    struct pcpu_dstats *dstats = this_cpu_ptr((struct pcpu_dstats *)dev->dstats);
    write_seqcount_begin(&dstats->syncp);
    dstats->tx_packets++;
    dstats->tx_bytes += skb->len;
    write_seqcount_end(&dstats->syncp);
    consume_skb(skb);
    return NETDEV_TX_OK;
}

int dummy_dev_init(struct net_device *dev)
{
    struct pcpu_dstats *stats = alloc_percpu(struct pcpu_dstats);
    if (!stats)
        return -ENOMEM;
    int cpu;
    for_each_possible_cpu(cpu) {
        struct pcpu_dstats *s = per_cpu_ptr(stats, cpu);
        s->tx_packets = 0;
        s->tx_bytes = 0;
        seqcount_init(&s->syncp);
    }
    dev->dstats = stats;
    return 0;
}

void dummy_dev_uninit(struct net_device *dev) { free_percpu(dev->dstats); }

void dummy_set_multicast_list(struct net_device *) {}

struct rtnl_link_stats64 *dummy_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    int cpu;
    for_each_possible_cpu(cpu) {
        const struct pcpu_dstats *d = per_cpu_ptr((const struct pcpu_dstats *)dev->dstats, cpu);
        u64 packets, bytes;
        unsigned int start;
        do {
            start = read_seqcount_begin(&d->syncp);
            packets = d->tx_packets;
            bytes = d->tx_bytes;
        } while (read_seqcount_retry(&d->syncp, start));
        stats->tx_packets += packets;
        stats->tx_bytes += bytes;
    }
    return stats;
}

int dummy_change_carrier(struct net_device *dev, bool new_carrier)
{
    if (new_carrier)
        netif_carrier_on(dev);
    else
        netif_carrier_off(dev);
    return 0;
}

const struct net_device_ops dummy_netdev_ops = {
    .ndo_init = dummy_dev_init,
    .ndo_uninit = dummy_dev_uninit,
    .ndo_start_xmit = dummy_xmit,
    .ndo_set_rx_mode = dummy_set_multicast_list,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_get_stats64 = dummy_get_stats64,
    .ndo_change_carrier = dummy_change_carrier,
};

void dummy_setup(struct net_device *dev)
{
    ether_setup(dev);
    dev->netdev_ops = &dummy_netdev_ops;
    dev->destructor = free_netdev;

    dev->tx_queue_len = 0;
    dev->flags |= IFF_NOARP;
    dev->flags &= ~IFF_MULTICAST;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    dev->features |= F(NETIF_F_SG_BIT) | F(NETIF_F_FRAGLIST_BIT) | F(NETIF_F_TSO_BIT) |
                     F(NETIF_F_HW_CSUM_BIT) | F(NETIF_F_HIGHDMA_BIT) | F(NETIF_F_LLTX_BIT);

    get_random_bytes(dev->dev_addr, ETH_ALEN);
    dev->dev_addr[0] &= 0xfe; // a unicast address...
    dev->dev_addr[0] |= 0x02; // ...administered locally
    dev->addr_assign_type = ADDR_ASSIGNED_RANDOM;
}
static_assert((F(NETIF_F_SG_BIT) | F(NETIF_F_FRAGLIST_BIT) | F(NETIF_F_TSO_BIT) | F(NETIF_F_HW_CSUM_BIT) |
               F(NETIF_F_HIGHDMA_BIT) | F(NETIF_F_LLTX_BIT)) == 0x11069);

int dummy_validate(struct nlattr *tb[], struct nlattr *[])
{
    if (tb[IFLA_ADDRESS]) {
        if (nla_len(tb[IFLA_ADDRESS]) != ETH_ALEN)
            return -EINVAL;
        if (!is_valid_ether_addr((const u8 *)nla_data(tb[IFLA_ADDRESS])))
            return -EADDRNOTAVAIL;
    }
    return 0;
}

struct rtnl_link_ops dummy_link_ops = {
    .kind = "dummy",
    .setup = dummy_setup,
    .validate = dummy_validate,
};

int dummy_init_one()
{
    struct net_device *dev = alloc_netdev(0, "dummy%d", dummy_setup);
    if (!dev)
        return -ENOMEM;
    dev->rtnl_link_ops = &dummy_link_ops;
    int err = register_netdevice(dev);
    if (err < 0)
        free_netdev(dev);
    return err;
}

int dummy_init_module()
{
    rtnl_lock();
    int err = __rtnl_link_register(&dummy_link_ops);
    if (err < 0)
        goto out;
    for (int i = 0; i < numdummies && !err; i++) {
        err = dummy_init_one();
        cond_resched();
    }
    if (err < 0)
        __rtnl_link_unregister(&dummy_link_ops);
out:
    rtnl_unlock();
    return err;
}

void dummy_cleanup_module() { rtnl_link_unregister(&dummy_link_ops); }

} // namespace

module_param(numdummies, int, 0);
MODULE_PARM_DESC(numdummies, "Number of dummy pseudo devices");
MODULE_ALIAS("rtnl-link-dummy");

module_init(dummy_init_module);
module_exit(dummy_cleanup_module);
