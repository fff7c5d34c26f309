// HIPPI's link layer for drivers: the device defaults, allocation with the
// "hip%d" pattern, the header operations, the receive classifier, the MTU
// and address operations, and the neighbour parameters.  The driver finds
// the destination's I-field in the packet's control block (`hippi_cb`).
#include <tovix/arp.h>
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/export.h>
#include <tovix/hippidevice.h>
#include <tovix/neighbour.h>
#include <tovix/printk.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <uapi/tovix/if_arp.h>
#include <uapi/tovix/socket.h>

static_assert(sizeof(struct hippi_cb) <= sizeof(((struct sk_buff *)nullptr)->cb));

extern "C" {

int hippi_header(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                 const void *, unsigned int len)
{
    struct hippi_hdr *hip = (struct hippi_hdr *)skb_push(skb, HIPPI_HLEN);
    struct hippi_cb *hcb = (struct hippi_cb *)skb->cb;
    if (!len) {
        len = skb->len - HIPPI_HLEN;
        printk("hippi_header(): length not supplied\n");
    }
    hip->fp.fixed = htonl(HIPPI_FP_FIXED);
    hip->fp.d2_size = htonl(len + 8);
    hip->le.fc = 0;
    hip->le.double_wide = 0;
    hip->le.message_type = 0;
    hip->le.dest_addr_type = HIPPI_ADDR_TYPE_IEEE;
    hip->le.src_addr_type = HIPPI_ADDR_TYPE_IEEE;
    memcpy(hip->le.src_switch_addr, dev->dev_addr + 3, 3);
    // Reserved word, both addresses and the locally-administered word.
    memset(&hip->le.reserved, 0, 16);
    hip->snap.dsap = HIPPI_EXTENDED_SAP;
    hip->snap.ssap = HIPPI_EXTENDED_SAP;
    hip->snap.ctrl = HIPPI_UI_CMD;
    hip->snap.oui[0] = hip->snap.oui[1] = hip->snap.oui[2] = 0;
    hip->snap.ethertype = htons(type);
    if (daddr) {
        memcpy(hip->le.dest_switch_addr, (const u8 *)daddr + 3, 3);
        memcpy(&hcb->ifield, (const u8 *)daddr + 2, 4);
        return HIPPI_HLEN;
    }
    hcb->ifield = 0;
    return -HIPPI_HLEN;
}
EXPORT_SYMBOL(hippi_header);

int hippi_rebuild_header(struct sk_buff *skb)
{
    struct hippi_hdr *hip = (struct hippi_hdr *)skb->data;
    if (hip->snap.ethertype != htons(ETH_P_IP)) {
        pr_debug("%s: unable to resolve type %X addresses.\n", skb->dev->name, ntohs(hip->snap.ethertype));
        return 0;
    }
    return arp_find(hip->le.daddr, skb);
}
EXPORT_SYMBOL(hippi_rebuild_header);

__be16 hippi_type_trans(struct sk_buff *skb, struct net_device *dev)
{
    const struct hippi_hdr *hip = (const struct hippi_hdr *)skb->data;
    skb->dev = dev;
    skb_reset_mac_header(skb);
    skb_pull(skb, HIPPI_HLEN);
    return hip->snap.ethertype;
}
EXPORT_SYMBOL(hippi_type_trans);

int hippi_change_mtu(struct net_device *dev, int new_mtu)
{
    if (new_mtu < 68 || new_mtu > HIPPI_DATA_LEN)
        return -EINVAL;
    dev->mtu = (unsigned int)new_mtu;
    return 0;
}
EXPORT_SYMBOL(hippi_change_mtu);

int hippi_mac_addr(struct net_device *dev, void *p)
{
    const struct sockaddr *addr = (const struct sockaddr *)p;
    if (netif_running(dev))
        return -EBUSY;
    memcpy(dev->dev_addr, addr->sa_data, dev->addr_len);
    return 0;
}
EXPORT_SYMBOL(hippi_mac_addr);

// HIPPI has no dynamic address resolution: no probes, except that IPv6's
// table keeps its unicast ones.
int hippi_neigh_setup_dev(struct net_device *, struct neigh_parms *p)
{
    NEIGH_VAR_SET(p, MCAST_PROBES, 0);
    if (p->tbl->family != AF_INET6)
        NEIGH_VAR_SET(p, UCAST_PROBES, 0);
    return 0;
}
EXPORT_SYMBOL(hippi_neigh_setup_dev);

const struct header_ops hippi_header_ops = {
    .create = hippi_header,
    .parse = nullptr,
    .rebuild = hippi_rebuild_header,
    .cache = nullptr,
    .cache_update = nullptr,
};

void hippi_setup(struct net_device *dev)
{
    dev->header_ops = &hippi_header_ops;
    dev->type = ARPHRD_HIPPI;
    dev->hard_header_len = HIPPI_HLEN;
    dev->mtu = HIPPI_DATA_LEN;
    dev->addr_len = HIPPI_ALEN;
    dev->tx_queue_len = 25;
    dev->flags = 0;
    memset(dev->broadcast, 0xFF, HIPPI_ALEN);
}
EXPORT_SYMBOL(hippi_setup);

struct net_device *alloc_hippi_dev(int sizeof_priv) { return alloc_netdev(sizeof_priv, "hip%d", hippi_setup); }
EXPORT_SYMBOL(alloc_hippi_dev);

} // extern "C"
