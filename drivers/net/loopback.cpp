// The loopback device "lo": whatever is sent on it is received again at
// once, through the sending processor's backlog.  One per namespace,
// registered first there (index 1), down until configured.
//
// Statistics are per processor: the sender runs with bottom halves off and
// updates only its own record, under a sequence count so that a reader on
// this 32-bit machine sees the two 64-bit counters consistently.
#include <tovix/bug.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/ethtool.h>
#include <tovix/init.h>
#include <tovix/net_namespace.h>
#include <tovix/panic.h>
#include <tovix/percpu-alloc.h>
#include <tovix/printk.h>
#include <tovix/seqlock.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#ifdef CONFIG_KTEST
// The test image's fault table (tests/kernel/net/lo_hook.cpp): the rules in
// use, and whether the table took the packet to drop, duplicate or hold it.
extern "C" int lo_hook_nrules;
extern "C" bool lo_hook_xmit(struct sk_buff *skb);
#endif

namespace {

struct pcpu_lstats {
    u64 packets;
    u64 bytes;
    seqcount_t syncp;
};

// The record's write section: write_seqcount_begin and _end, each with
// one add to the count.  Only this CPU writes the record (bottom halves
// off) and this machine keeps stores in order, so the add need not be
// atomic and the barriers are the compiler's alone; readers use the
// ordinary read side.
__always_inline void lstats_write_begin(struct pcpu_lstats *s)
{
    __asm__ __volatile__("incl %0" : "+m"(s->syncp.sequence) : : "memory");
}
__always_inline void lstats_write_end(struct pcpu_lstats *s)
{
    __asm__ __volatile__("incl %0" : "+m"(s->syncp.sequence) : : "memory");
}

} // namespace

extern "C" {

netdev_tx_t loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
    skb_orphan(skb);
    // Routes are borrowed only by the IPv4 issue's output path; a packet
    // that carries one keeps what it has (no destination cache yet).
    skb->protocol = __eth_type_trans(skb, dev);
    unsigned int len = skb->len;
#ifdef CONFIG_KTEST
    if (unlikely(READ_ONCE(lo_hook_nrules) != 0) && lo_hook_xmit(skb))
        return NETDEV_TX_OK;
#endif
    if (netif_rx_here(skb) == RX_RESULT_SUCCESS) {
        struct pcpu_lstats *lb_stats = this_cpu_ptr((struct pcpu_lstats *)dev->lstats);
        lstats_write_begin(lb_stats);
        lb_stats->bytes += len;
        lb_stats->packets++;
        lstats_write_end(lb_stats);
    }
    return NETDEV_TX_OK;
}

struct rtnl_link_stats64 *loopback_get_stats64(struct net_device *dev, struct rtnl_link_stats64 *stats)
{
    u64 bytes = 0, packets = 0;
    int i;
    for_each_possible_cpu(i) {
        const struct pcpu_lstats *lb_stats = per_cpu_ptr((const struct pcpu_lstats *)dev->lstats, i);
        u64 tbytes, tpackets;
        unsigned int start;
        do {
            start = read_seqcount_begin(&lb_stats->syncp);
            tbytes = lb_stats->bytes;
            tpackets = lb_stats->packets;
        } while (read_seqcount_retry(&lb_stats->syncp, start));
        bytes += tbytes;
        packets += tpackets;
    }
    stats->rx_packets = packets;
    stats->tx_packets = packets;
    stats->rx_bytes = bytes;
    stats->tx_bytes = bytes;
    return stats;
}

int loopback_dev_init(struct net_device *dev)
{
    struct pcpu_lstats *stats = alloc_percpu(struct pcpu_lstats);
    if (!stats)
        return -ENOMEM;
    int i;
    for_each_possible_cpu(i) {
        struct pcpu_lstats *s = per_cpu_ptr(stats, i);
        s->packets = 0;
        s->bytes = 0;
        seqcount_init(&s->syncp);
    }
    dev->lstats = stats;
    return 0;
}

void loopback_dev_free(struct net_device *dev)
{
    dev_net(dev)->loopback_dev = nullptr;
    free_percpu(dev->lstats);
    free_netdev(dev);
}

} // extern "C"

namespace {

const struct ethtool_ops loopback_ethtool_ops = {
    .get_link = always_on,
};

const struct net_device_ops loopback_ops = {
    .ndo_init = loopback_dev_init,
    .ndo_start_xmit = loopback_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_get_stats64 = loopback_get_stats64,
};

constexpr netdev_features_t F(int bit) { return netif_f(bit); }

void loopback_setup(struct net_device *dev)
{
    dev->mtu = 64 * 1024;
    dev->hard_header_len = ETH_HLEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 0;
    dev->type = ARPHRD_LOOPBACK;
    dev->flags = IFF_LOOPBACK;
    dev->priv_flags |= IFF_LIVE_ADDR_CHANGE;
    dev->priv_flags &= ~IFF_XMIT_DST_RELEASE;
    constexpr netdev_features_t gso_software =
        F(NETIF_F_TSO_BIT) | F(NETIF_F_UFO_BIT) | F(NETIF_F_TSO_ECN_BIT) | F(NETIF_F_TSO6_BIT);
    dev->hw_features = gso_software;
    dev->features = F(NETIF_F_SG_BIT) | F(NETIF_F_FRAGLIST_BIT) | gso_software | F(NETIF_F_HW_CSUM_BIT) |
                    F(NETIF_F_SCTP_CSUM_BIT) | F(NETIF_F_HIGHDMA_BIT) | F(NETIF_F_LLTX_BIT) |
                    F(NETIF_F_NETNS_LOCAL_BIT) | F(NETIF_F_VLAN_CHALLENGED_BIT) | F(NETIF_F_LOOPBACK_BIT) |
                    F(NETIF_F_RXCSUM_BIT);
    dev->ethtool_ops = &loopback_ethtool_ops;
    dev->header_ops = &eth_header_ops;
    dev->netdev_ops = &loopback_ops;
    dev->destructor = loopback_dev_free;
}

int loopback_net_init(struct net *net)
{
    int err = -ENOMEM;
    struct net_device *dev = alloc_netdev(0, "lo", loopback_setup);
    if (!dev)
        goto out;
    dev_net_set(dev, net);
    err = register_netdev(dev);
    if (err)
        goto out_free_netdev;
    BUG_ON(dev->ifindex != 1);
    net->loopback_dev = dev;
    return 0;

out_free_netdev:
    free_netdev(dev);
out:
    if (net_eq(net, &init_net))
        panic("loopback: Failed to register netdevice: %d\n", err);
    return err;
}

struct pernet_operations loopback_net_ops = {
    .init = loopback_net_init,
};

} // namespace

// Registered by the device core's start-up, before its own device records.
extern "C" int loopback_register_pernet(void) { return register_pernet_device(&loopback_net_ops); }
