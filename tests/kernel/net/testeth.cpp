// The test Ethernet device: see testeth.h.
#include <tovix/etherdevice.h>
#include <tovix/if_inet6.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>

#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

int testeth_poll(struct napi_struct *napi, int quota)
{
    struct testeth_priv *p = container_of(napi, struct testeth_priv, napi);
    p->polls++;
    p->last_quota = (unsigned int)quota;
    int work = 0;
    while (work < quota) {
        struct sk_buff *skb = skb_dequeue(&p->ring);
        if (!skb)
            break;
        skb->protocol = eth_type_trans(skb, napi->dev);
        if (p->use_gro)
            napi_gro_receive(napi, skb);
        else
            netif_receive_skb(skb);
        atomic_inc(&p->rx_done);
        work++;
    }
    if (work < quota)
        napi_complete(napi);
    return work;
}

int testeth_open(struct net_device *dev)
{
    napi_enable(&testeth_priv_of(dev)->napi);
    return 0;
}

int testeth_stop(struct net_device *dev)
{
    napi_disable(&testeth_priv_of(dev)->napi);
    return 0;
}

netdev_tx_t testeth_xmit(struct sk_buff *skb, struct net_device *dev)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    p->tx_packets++;
    dev->stats.tx_packets++;
    dev->stats.tx_bytes += skb->len;
    if (__atomic_load_n(&p->capture, __ATOMIC_ACQUIRE))
        skb_queue_tail(&p->txq, skb);
    else
        consume_skb(skb);
    return NETDEV_TX_OK;
}

const struct net_device_ops testeth_ops = {
    .ndo_open = testeth_open,
    .ndo_stop = testeth_stop,
    .ndo_start_xmit = testeth_xmit,
    .ndo_set_mac_address = eth_mac_addr,
    .ndo_validate_addr = eth_validate_addr,
    .ndo_change_mtu = eth_change_mtu,
};

unsigned char next_mac = 1;

struct net_device *testeth_make(struct net *net, const char *name, int ifindex, bool ipv6)
{
    struct net_device *dev = alloc_etherdev(sizeof(struct testeth_priv));
    if (!dev)
        return nullptr;
    if (net)
        dev_net_set(dev, net);
    if (name)
        strlcpy(dev->name, name, IFNAMSIZ);
    dev->ifindex = ifindex;
    dev->netdev_ops = &testeth_ops;
    dev->tx_queue_len = 0;
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x47, next_mac++};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    struct testeth_priv *p = testeth_priv_of(dev);
    skb_queue_head_init(&p->ring);
    skb_queue_head_init(&p->txq);
    atomic_set(&p->rx_done, 0);
    netif_napi_add(dev, &p->napi, testeth_poll, 64);
    if (register_netdev(dev)) {
        free_netdev(dev);
        return nullptr;
    }
    if (!ipv6)
        testeth_ipv6_off(dev);
    return dev;
}

} // namespace

struct net_device *testeth_create(void) { return testeth_make(nullptr, nullptr, 0, false); }
struct net_device *testeth_create6(void) { return testeth_make(nullptr, nullptr, 0, true); }

struct net_device *testeth_create_in(struct net *net, const char *name, int ifindex)
{
    return testeth_make(net, name, ifindex, false);
}

void testeth_ipv6_off(struct net_device *dev)
{
    // The record came with the registration and has not seen the device
    // up yet.
    rtnl_lock();
    if (struct inet6_dev *idev = __in6_dev_get(dev))
        WRITE_ONCE(idev->cnf.disable_ipv6, 1);
    rtnl_unlock();
}

void testeth_destroy(struct net_device *dev)
{
    unregister_netdev(dev);
    skb_queue_purge(&testeth_priv_of(dev)->ring);
    testeth_capture(dev, false);
    free_netdev(dev);
}

struct sk_buff *testeth_frame(struct net_device *dev, u16 type, unsigned int len)
{
    struct sk_buff *skb = alloc_skb(len + NET_SKB_PAD, GFP_ATOMIC_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, NET_SKB_PAD);
    struct ethhdr *eth = (struct ethhdr *)skb_put(skb, len);
    memset(eth, 0, len);
    memcpy(eth->h_dest, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    eth->h_proto = __builtin_bswap16(type);
    for (unsigned int i = ETH_HLEN; i < len; i++)
        ((unsigned char *)eth)[i] = (unsigned char)i;
    skb->dev = dev;
    return skb;
}

void testeth_inject(struct net_device *dev, unsigned int n, u16 type)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    for (unsigned int i = 0; i < n; i++) {
        struct sk_buff *skb = testeth_frame(dev, type, 64);
        if (skb)
            skb_queue_tail(&p->ring, skb);
    }
    local_bh_disable();
    napi_schedule(&p->napi);
    local_bh_enable();
}

void testeth_inject_skb(struct net_device *dev, struct sk_buff *skb)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    skb_queue_tail(&p->ring, skb);
    local_bh_disable();
    napi_schedule(&p->napi);
    local_bh_enable();
}

void testeth_capture(struct net_device *dev, bool on)
{
    struct testeth_priv *p = testeth_priv_of(dev);
    __atomic_store_n(&p->capture, on, __ATOMIC_RELEASE);
    if (!on)
        skb_queue_purge(&p->txq);
}

struct sk_buff *testeth_sent(struct net_device *dev) { return skb_dequeue(&testeth_priv_of(dev)->txq); }
