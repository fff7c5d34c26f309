// Fibre Channel's link layer for drivers: the device defaults, allocation
// with the "fc%d" pattern and the header operations.  IPv4 and ARP frames
// carry an LLC/SNAP part naming their type; everything else has only the
// two addresses.
#include <tovix/arp.h>
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/fcdevice.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_arp.h>

extern "C" {

int fc_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
              const void *saddr, unsigned int)
{
    struct fch_hdr *fch;
    int hdr_len;
    if (type == ETH_P_IP || type == ETH_P_ARP) {
        hdr_len = FC_HLEN;
        fch = (struct fch_hdr *)skb_push(skb, (unsigned int)hdr_len);
        struct fcllc *llc = (struct fcllc *)(fch + 1);
        llc->dsap = llc->ssap = EXTENDED_SAP;
        llc->llc = UI_CMD;
        llc->protid[0] = llc->protid[1] = llc->protid[2] = 0;
        llc->ethertype = htons(type);
    } else {
        hdr_len = (int)sizeof(struct fch_hdr);
        fch = (struct fch_hdr *)skb_push(skb, (unsigned int)hdr_len);
    }
    memcpy(fch->saddr, saddr ? saddr : dev->dev_addr, dev->addr_len);
    if (daddr) {
        memcpy(fch->daddr, daddr, dev->addr_len);
        return hdr_len;
    }
    return -hdr_len;
}
EXPORT_SYMBOL(fc_header);

int fc_rebuild_header(struct sk_buff *skb)
{
    struct fch_hdr *fch = (struct fch_hdr *)skb->data;
    // Only a header with its LLC part names a type; a shorter frame is
    // not read past its end.
    __be16 type = 0;
    if (skb_headlen(skb) >= FC_HLEN)
        type = ((const struct fcllc *)(fch + 1))->ethertype;
    if (type != htons(ETH_P_IP)) {
        printk("fc_rebuild_header: Don't know how to resolve type %04X addresses ?\n", ntohs(type));
        return 0;
    }
    return arp_find(fch->daddr, skb);
}
EXPORT_SYMBOL(fc_rebuild_header);

const struct header_ops fc_header_ops = {
    .create = fc_header,
    .parse = nullptr,
    .rebuild = fc_rebuild_header,
    .cache = nullptr,
    .cache_update = nullptr,
};

void fc_setup(struct net_device *dev)
{
    dev->header_ops = &fc_header_ops;
    dev->type = ARPHRD_IEEE802;
    dev->hard_header_len = FC_HLEN;
    dev->mtu = 2024;
    dev->addr_len = FC_ALEN;
    dev->tx_queue_len = 100;
    dev->flags = IFF_BROADCAST;
    memset(dev->broadcast, 0xFF, FC_ALEN);
}
EXPORT_SYMBOL(fc_setup);

struct net_device *alloc_fcdev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "fc%d", fc_setup); }
EXPORT_SYMBOL(alloc_fcdev);

} // extern "C"
