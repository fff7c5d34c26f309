// FDDI's link layer for drivers: the device defaults, allocation with the
// "fddi%d" pattern, the header operations, the receive classifier and the
// MTU range.  IPv4, IPv6 and ARP frames carry a SNAP part; other types get
// frame control and the addresses only, the driver adding the rest.
#include <tovix/arp.h>
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/export.h>
#include <tovix/fddidevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_arp.h>

extern "C" {

int fddi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                const void *saddr, unsigned int)
{
    bool snap = type == ETH_P_IP || type == ETH_P_IPV6 || type == ETH_P_ARP;
    int hl = snap ? FDDI_K_SNAP_HLEN : FDDI_K_LLC_ZLEN;
    struct fddihdr *fddi = (struct fddihdr *)skb_push(skb, (unsigned int)hl);
    fddi->fc = FDDI_FC_K_ASYNC_LLC_DEF;
    if (snap) {
        fddi->hdr.llc_snap.dsap = fddi->hdr.llc_snap.ssap = FDDI_EXTENDED_SAP;
        fddi->hdr.llc_snap.ctrl = FDDI_UI_CMD;
        fddi->hdr.llc_snap.oui[0] = fddi->hdr.llc_snap.oui[1] = fddi->hdr.llc_snap.oui[2] = 0;
        fddi->hdr.llc_snap.ethertype = htons(type);
    }
    memcpy(fddi->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
    if (daddr) {
        memcpy(fddi->daddr, daddr, dev->addr_len);
        return hl;
    }
    return -hl;
}
EXPORT_SYMBOL(fddi_header);

int fddi_rebuild_header(struct sk_buff *skb)
{
    struct fddihdr *fddi = (struct fddihdr *)skb->data;
    __be16 type = 0;
    if (skb_headlen(skb) >= FDDI_K_SNAP_HLEN)
        type = fddi->hdr.llc_snap.ethertype;
    if (type == htons(ETH_P_IP))
        return arp_find(fddi->daddr, skb);
    printk("%s: Don't know how to resolve type %04X addresses.\n", skb->dev->name, ntohs(type));
    return 0;
}
EXPORT_SYMBOL(fddi_rebuild_header);

__be16 fddi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    struct fddihdr *fddi = (struct fddihdr *)skb->data;
    __be16 type;
    skb->dev = dev;
    skb_reset_mac_header(skb);
    if (fddi->hdr.llc_8022_1.dsap == FDDI_8022_DSAP) {
        skb_pull(skb, FDDI_K_LLC_ZLEN);
        type = htons(ETH_P_802_2);
    } else {
        skb_pull(skb, FDDI_K_SNAP_HLEN);
        type = fddi->hdr.llc_snap.ethertype;
    }
    if (is_multicast_ether_addr(fddi->daddr)) {
        skb->pkt_type = ether_addr_equal(fddi->daddr, dev->broadcast) ? PKT_TYPE_BROADCAST : PKT_TYPE_MULTICAST;
    } else if ((dev->flags & IFF_PROMISC) && !ether_addr_equal(fddi->daddr, dev->dev_addr)) {
        // Only a promiscuous device sees other stations' frames at all.
        skb->pkt_type = PKT_TYPE_OTHERHOST;
    }
    return type;
}
EXPORT_SYMBOL(fddi_type_trans);

int fddi_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < FDDI_K_SNAP_HLEN || new_mtu > FDDI_K_SNAP_DLEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(fddi_change_mtu);

const struct header_ops fddi_header_ops = {
    .create = fddi_header,
    .parse = nullptr,
    .rebuild = fddi_rebuild_header,
    .cache = nullptr,
    .cache_update = nullptr,
};

void fddi_setup(struct net_device *dev)
{
    dev->header_ops = &fddi_header_ops;
    dev->type = ARPHRD_FDDI;
    dev->hard_header_len = FDDI_K_SNAP_HLEN + 3; // room for the driver's alignment bytes
    dev->mtu = FDDI_K_SNAP_DLEN;
    dev->addr_len = FDDI_K_ALEN;
    dev->tx_queue_len = 100;
    dev->flags = IFF_BROADCAST | IFF_MULTICAST;
    memset(dev->broadcast, 0xFF, FDDI_K_ALEN);
}
EXPORT_SYMBOL(fddi_setup);

struct net_device *alloc_fddidev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "fddi%d", fddi_setup); }
EXPORT_SYMBOL(alloc_fddidev);

} // extern "C"
