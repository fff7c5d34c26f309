// The VLAN core: each real device's id table and its registrations, the
// receive step that moves a tagged packet over to its VLAN device, and the
// accessors of VLAN devices (see <tovix/if_vlan.h>).
//
// The table is published on the device once it holds its first id and
// freed a grace period after its last one goes, so the receive step reads
// it under the RCU read lock alone.  Everything that changes it runs under
// the RTNL, which also serialises it against the VLAN driver's own filling
// of the device arrays.  The id list itself is only ever walked under the
// RTNL.
#include <tovix/etherdevice.h>
#include <tovix/export.h>
#include <tovix/if_vlan.h>
#include <tovix/percpu.h>
#include <tovix/printk.h>
#include <tovix/rtnetlink.h>
#include <tovix/string.h>

namespace {

// The 802.1Q or 802.1ad receive filter of the device's hardware, for the
// protocol.
bool vlan_hw_filter_capable(const struct net_device *dev, __be16 proto)
{
    if (proto == htons(ETH_P_8021Q))
        return dev->features & netif_f(NETIF_F_HW_VLAN_CTAG_FILTER_BIT);
    if (proto == htons(ETH_P_8021AD))
        return dev->features & netif_f(NETIF_F_HW_VLAN_STAG_FILTER_BIT);
    return false;
}

struct vlan_vid_info *vlan_vid_info_get(struct vlan_info *vlan_info, __be16 proto, u16 vid)
{
    struct vlan_vid_info *vid_info;
    list_for_each_entry(vid_info, &vlan_info->vid_list, list)
        if (vid_info->proto == proto && vid_info->vid == vid)
            return vid_info;
    return nullptr;
}

struct vlan_info *vlan_info_alloc(struct net_device *dev)
{
    struct vlan_info *vlan_info = static_cast<struct vlan_info *>(kzalloc(sizeof(*vlan_info), GFP_KERNEL_CTX));
    if (!vlan_info)
        return nullptr;
    vlan_info->real_dev = dev;
    INIT_LIST_HEAD(&vlan_info->vid_list);
    return vlan_info;
}

void vlan_info_rcu_free(struct rcu_head *rcu)
{
    struct vlan_info *vlan_info = container_of(rcu, struct vlan_info, rcu);
    for (auto &proto_parts : vlan_info->grp.vlan_devices_arrays)
        for (struct net_device **array : proto_parts)
            kfree(array);
    kfree(vlan_info);
}

int vlan_add_rx_filter_info(struct net_device *dev, __be16 proto, u16 vid)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!vlan_hw_filter_capable(dev, proto) || !ops->ndo_vlan_rx_add_vid)
        return 0;
    return ops->ndo_vlan_rx_add_vid(dev, proto, vid);
}

void vlan_kill_rx_filter_info(struct net_device *dev, __be16 proto, u16 vid)
{
    const struct net_device_ops *ops = dev->netdev_ops;
    if (!vlan_hw_filter_capable(dev, proto) || !ops->ndo_vlan_rx_kill_vid)
        return;
    // The id goes from the table all the same: what the hardware still
    // passes, no VLAN device takes.
    if (ops->ndo_vlan_rx_kill_vid(dev, proto, vid))
        pr_warn("failed to kill vid %04x/%d for device %s\n", ntohs(proto), vid, dev->name);
}

// Puts the packet's tag back between the addresses and the type field:
// `skb->data` is at the link header.  None when the head cannot be made
// private with room for the tag (the packet is then freed).
struct sk_buff *vlan_insert_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
    if (skb_cow_head(skb, VLAN_HLEN) < 0) {
        kfree_skb(skb);
        return nullptr;
    }
    struct vlan_ethhdr *veth = (struct vlan_ethhdr *)skb_push(skb, VLAN_HLEN);
    memmove(skb->data, skb->data + VLAN_HLEN, 2 * ETH_ALEN);
    skb->mac_header = (u16)(skb->mac_header - VLAN_HLEN);
    veth->h_vlan_proto = vlan_proto;
    veth->h_vlan_TCI = htons(vlan_tci);
    return skb;
}

// The receive counters of a VLAN device on this CPU: the receive soft
// interrupt (bottom halves off) is the only writer here.
void vlan_count_rx(struct net_device *vlan_dev, const struct sk_buff *skb)
{
    struct vlan_pcpu_stats *rx_stats = this_cpu_ptr(vlan_dev_priv(vlan_dev)->vlan_pcpu_stats);
    WRITE_ONCE(rx_stats->syncp.seq, rx_stats->syncp.seq + 1);
    barrier();
    rx_stats->rx_packets++;
    rx_stats->rx_bytes += skb->len;
    if (skb->pkt_type == PKT_TYPE_MULTICAST)
        rx_stats->rx_multicast++;
    barrier();
    WRITE_ONCE(rx_stats->syncp.seq, rx_stats->syncp.seq + 1);
}

} // namespace

extern "C" {

bool vlan_do_receive(struct sk_buff **skbp)
{
    struct sk_buff *skb = *skbp;
    __be16 vlan_proto = skb->vlan_proto;
    u16 vlan_id = vlan_tx_tag_get_id(skb);

    struct vlan_info *vlan_info = rcu_dereference(skb->dev->vlan_info);
    if (!vlan_info)
        return false;
    struct net_device *vlan_dev = vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id);
    if (!vlan_dev)
        return false;

    skb = *skbp = skb_share_check(skb, GFP_ATOMIC_CTX);
    if (unlikely(!skb))
        return false;

    skb->dev = vlan_dev;
    // A VLAN device with an address of its own receives its unicast
    // traffic, which the real device saw as someone else's.
    if (unlikely(skb->pkt_type == PKT_TYPE_OTHERHOST) &&
        ether_addr_equal(((const struct ethhdr *)skb_mac_header(skb))->h_dest, vlan_dev->dev_addr))
        skb->pkt_type = PKT_TYPE_HOST;

    struct vlan_dev_priv *vlan = vlan_dev_priv(vlan_dev);
    if (!(vlan->flags & VLAN_FLAG_REORDER_HDR)) {
        // The tag goes back as it arrived: without the presence bit, which
        // shares its place with the tag's drop-eligible bit.
        unsigned int offset = (unsigned int)(skb->data - skb_mac_header(skb));
        skb_push(skb, offset);
        skb = *skbp = vlan_insert_tag(skb, skb->vlan_proto, vlan_tx_tag_get(skb));
        if (!skb)
            return false;
        skb_pull(skb, offset + VLAN_HLEN);
        skb_reset_mac_len(skb);
    }

    skb->priority = vlan->ingress_priority_map[(skb->vlan_tci >> VLAN_PRIO_SHIFT) & 7];
    skb->vlan_tci = 0;
    vlan_count_rx(vlan_dev, skb);
    return true;
}

int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = dev->vlan_info;
    bool vlan_info_created = false;
    if (!vlan_info) {
        vlan_info = vlan_info_alloc(dev);
        if (!vlan_info)
            return -ENOMEM;
        vlan_info_created = true;
    }

    struct vlan_vid_info *vid_info = vlan_vid_info_get(vlan_info, proto, vid);
    if (!vid_info) {
        vid_info = static_cast<struct vlan_vid_info *>(kzalloc(sizeof(*vid_info), GFP_KERNEL_CTX));
        int err = vid_info ? vlan_add_rx_filter_info(dev, proto, vid) : -ENOMEM;
        if (err) {
            kfree(vid_info);
            if (vlan_info_created)
                kfree(vlan_info);
            return err;
        }
        vid_info->proto = proto;
        vid_info->vid = vid;
        list_add(&vid_info->list, &vlan_info->vid_list);
        vlan_info->nr_vids++;
    }
    vid_info->refcount++;
    // The table is whole before a reader can find it.
    if (vlan_info_created)
        rcu_assign_pointer(dev->vlan_info, vlan_info);
    return 0;
}
EXPORT_SYMBOL(vlan_vid_add);

void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = dev->vlan_info;
    if (!vlan_info)
        return;
    struct vlan_vid_info *vid_info = vlan_vid_info_get(vlan_info, proto, vid);
    if (!vid_info)
        return;
    if (--vid_info->refcount)
        return;

    vlan_kill_rx_filter_info(dev, proto, vid);
    list_del(&vid_info->list);
    kfree(vid_info);
    if (--vlan_info->nr_vids)
        return;
    // Receive may still be reading the device arrays on another CPU.
    WRITE_ONCE(dev->vlan_info, nullptr);
    call_rcu(&vlan_info->rcu, vlan_info_rcu_free);
}
EXPORT_SYMBOL(vlan_vid_del);

int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = by_dev->vlan_info;
    if (!vlan_info)
        return 0;
    struct vlan_vid_info *vid_info;
    list_for_each_entry(vid_info, &vlan_info->vid_list, list) {
        int err = vlan_vid_add(dev, vid_info->proto, vid_info->vid);
        if (err) {
            list_for_each_entry_continue_reverse(vid_info, &vlan_info->vid_list, list)
                vlan_vid_del(dev, vid_info->proto, vid_info->vid);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(vlan_vids_add_by_dev);

void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = by_dev->vlan_info;
    if (!vlan_info)
        return;
    // When `dev` is `by_dev`, the last removal frees the list being
    // walked: the next entry is taken first.
    struct vlan_vid_info *vid_info, *next;
    list_for_each_entry_safe(vid_info, next, &vlan_info->vid_list, list) {
        bool last = list_is_last(&vid_info->list, &vlan_info->vid_list);
        vlan_vid_del(dev, vid_info->proto, vid_info->vid);
        if (last)
            break;
    }
}
EXPORT_SYMBOL(vlan_vids_del_by_dev);

bool vlan_uses_dev(const struct net_device *dev)
{
    ASSERT_RTNL();
    struct vlan_info *vlan_info = dev->vlan_info;
    return vlan_info && vlan_info->grp.nr_vlan_devs;
}
EXPORT_SYMBOL(vlan_uses_dev);

struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id)
{
    for (;;) {
        struct vlan_info *vlan_info = rcu_dereference(dev->vlan_info);
        if (vlan_info)
            return vlan_group_get_device(&vlan_info->grp, vlan_proto, vlan_id);
        // A bond or team keeps the ids of the devices stacked on it.
        dev = netdev_master_upper_dev_get_rcu(dev);
        if (!dev)
            return nullptr;
    }
}
EXPORT_SYMBOL(__vlan_find_dev_deep_rcu);

struct net_device *vlan_dev_real_dev(const struct net_device *dev)
{
    struct net_device *ret = vlan_dev_priv(dev)->real_dev;
    while (is_vlan_dev(ret))
        ret = vlan_dev_priv(ret)->real_dev;
    return ret;
}
EXPORT_SYMBOL(vlan_dev_real_dev);

u16 vlan_dev_vlan_id(const struct net_device *dev) { return vlan_dev_priv(dev)->vlan_id; }
EXPORT_SYMBOL(vlan_dev_vlan_id);

__be16 vlan_dev_vlan_proto(const struct net_device *dev) { return vlan_dev_priv(dev)->vlan_proto; }
EXPORT_SYMBOL(vlan_dev_vlan_proto);

} // extern "C"
