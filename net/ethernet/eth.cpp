// Ethernet's link layer for drivers: the device defaults, allocation with
// the "eth%d" pattern, the header operations the neighbour and packet
// layers use, the receive classifier every driver calls, and the address
// and MTU operations.
#include <tovix/arp.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/sock.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>
#include <uapi/tovix/socket.h>
#include <tovix/export.h>

namespace {

u16 be16(u16 host) { return __builtin_bswap16(host); }

} // namespace

extern "C" {

int eth_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
               const void *saddr, unsigned int len)
{
    struct ethhdr *eth = (struct ethhdr *)skb_push(skb, ETH_HLEN);
    if (type != ETH_P_802_3 && type != ETH_P_802_2)
        eth->h_proto = be16(type);
    else
        eth->h_proto = be16((u16)len);
    if (!saddr)
        saddr = dev->dev_addr;
    memcpy(eth->h_source, saddr, ETH_ALEN);
    if (daddr) {
        memcpy(eth->h_dest, daddr, ETH_ALEN);
        return ETH_HLEN;
    }
    if (dev->flags & (IFF_LOOPBACK | IFF_NOARP)) {
        eth_zero_addr(eth->h_dest);
        return ETH_HLEN;
    }
    return -ETH_HLEN;
}

int eth_header_parse(const struct sk_buff *skb, unsigned char *haddr)
{
    const struct ethhdr *eth = (const struct ethhdr *)skb_mac_header(skb);
    memcpy(haddr, eth->h_source, ETH_ALEN);
    return ETH_ALEN;
}

int eth_rebuild_header(struct sk_buff *skb)
{
    struct ethhdr *eth = (struct ethhdr *)skb->data;
    struct net_device *dev = skb->dev;
    if (eth->h_proto == be16(ETH_P_IP))
        return arp_find(eth->h_dest, skb);
    pr_debug("%s: unable to resolve type %X addresses.\n", dev->name, be16(eth->h_proto));
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    return 0;
}

// The cached header sits right-aligned in the first 16 bytes of `hh_data`,
// so that copying those 16 bytes in front of the packet lays it down.
int eth_header_cache(const struct neighbour *neigh, struct hh_cache *hh, u16 type)
{
    if (type == be16(ETH_P_802_3))
        return -1;
    const struct net_device *dev = neigh->dev;
    struct ethhdr *eth = (struct ethhdr *)((u8 *)hh->hh_data + HH_DATA_OFF(sizeof(*eth)));
    eth->h_proto = type;
    memcpy(eth->h_source, dev->dev_addr, ETH_ALEN);
    memcpy(eth->h_dest, neigh->ha, ETH_ALEN);
    hh->hh_len = ETH_HLEN;
    return 0;
}

void eth_header_cache_update(struct hh_cache *hh, const struct net_device *, const unsigned char *haddr)
{
    memcpy((u8 *)hh->hh_data + HH_DATA_OFF(sizeof(struct ethhdr)), haddr, ETH_ALEN);
}

const struct header_ops eth_header_ops = {
    .create = eth_header,
    .parse = eth_header_parse,
    .rebuild = eth_rebuild_header,
    .cache = eth_header_cache,
    .cache_update = eth_header_cache_update,
};

u16 eth_type_trans(struct sk_buff *skb, struct net_device *dev) { return __eth_type_trans(skb, dev); }
EXPORT_SYMBOL(eth_type_trans);

// Raw 802.3 frames (IPX) start with the 0xFFFF checksum word.  Kept out of
// line, so that the common path keeps no stack copy.
u16 eth_type_trans_length(const struct sk_buff *skb)
{
    u16 raw = 0;
    const void *p = skb_header_pointer(skb, 0, 2, &raw);
    if (p && *(const u16 *)p == 0xFFFF)
        return be16(ETH_P_802_3);
    return be16(ETH_P_802_2);
}

int eth_prepare_mac_addr_change(struct net_device *dev, void *p)
{
    struct sockaddr *addr = (struct sockaddr *)p;
    if (!(dev->priv_flags & IFF_LIVE_ADDR_CHANGE) && netif_running(dev))
        return -EBUSY;
    if (!is_valid_ether_addr((const u8 *)addr->sa_data))
        return -EADDRNOTAVAIL;
    return 0;
}

void eth_commit_mac_addr_change(struct net_device *dev, void *p)
{
    struct sockaddr *addr = (struct sockaddr *)p;
    memcpy(dev->dev_addr, addr->sa_data, ETH_ALEN);
}

int eth_mac_addr(struct net_device *dev, void *p)
{
    int ret = eth_prepare_mac_addr_change(dev, p);
    if (ret < 0)
        return ret;
    eth_commit_mac_addr_change(dev, p);
    return 0;
}
EXPORT_SYMBOL(eth_mac_addr);

int eth_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > ETH_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(eth_change_mtu);

int eth_validate_addr(struct net_device *dev)
{
    if (!is_valid_ether_addr(dev->dev_addr))
        return -EADDRNOTAVAIL;
    return 0;
}
EXPORT_SYMBOL(eth_validate_addr);

void ether_setup(struct net_device *dev)
{
    dev->header_ops = &eth_header_ops;
    dev->type = ARPHRD_ETHER;
    dev->hard_header_len = ETH_HLEN;
    dev->mtu = ETH_DATA_LEN;
    dev->addr_len = ETH_ALEN;
    dev->tx_queue_len = 1000;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    dev->priv_flags |= IFF_TX_SKB_SHARING;
    memset(dev->broadcast, 0xFF, ETH_ALEN);
}
EXPORT_SYMBOL(ether_setup);

struct net_device *alloc_etherdev_mqs(int sizeof_priv, unsigned int txqs, unsigned int rxqs)
{
    return alloc_netdev_mqs(sizeof_priv, "eth%d", ether_setup, txqs, rxqs);
}

ssize_t sysfs_format_mac(char *buf, const unsigned char *addr, int len)
{
    return scnprintf(buf, 4096, "%*phC\n", len, addr);
}

} // extern "C"
