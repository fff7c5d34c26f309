// The VLAN core with test devices: test Ethernet devices as real devices
// (with a receive filter whose operations record their calls), and VLAN
// devices made here as a VLAN driver would make them.  Registrations are
// counted per id and reach the filter once; ids copy between stacked
// devices and are undone on failure; a tagged frame moves over to its
// VLAN device, with the tag back in the frame unless the device reorders
// headers, both when handed to the VLAN core directly and through the
// test device's receive path; lookups follow masters and VLAN stacks.
#include <initializer_list>

#include <tovix/delay.h>
#include <tovix/errno.h>
#include <tovix/etherdevice.h>
#include <tovix/if_vlan.h>
#include <tovix/interrupt.h>
#include <tovix/ktest.h>
#include <tovix/netdevice.h>
#include <tovix/percpu-alloc.h>
#include <tovix/rcupdate.h>
#include <tovix/rtnetlink.h>
#include <tovix/skbuff.h>
#include <tovix/string.h>
#include <tovix/vsprintf.h>

#include "testeth.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

constexpr __be16 Q = htons(ETH_P_8021Q);
constexpr __be16 AD = htons(ETH_P_8021AD);
constexpr u16 INNER = ETH_P_802_EX1; // nothing else receives it

// ---- The real device's receive filter.

struct filter_log {
    char ops[64] = {}; // "+5 -5 ..." : add or kill, and the id
    int n = 0;
    int fail_add_vid = -1; // the id whose add fails, with fail_err
    int fail_err = 0;
    int kill_err = 0;
    void reset()
    {
        ops[0] = 0;
        n = 0;
        fail_add_vid = -1;
        fail_err = 0;
        kill_err = 0;
    }
    void add(char op, u16 vid)
    {
        n += snprintf(ops + n, sizeof(ops) - (size_t)n, "%s%c%u", n ? " " : "", op, vid);
        if (n >= (int)sizeof(ops))
            n = (int)sizeof(ops) - 1;
    }
};
constinit filter_log filter;

int rec_add_vid(struct net_device *, u16 proto, u16 vid)
{
    filter.add(proto == AD ? 'A' : '+', vid);
    return vid == filter.fail_add_vid ? filter.fail_err : 0;
}
int rec_kill_vid(struct net_device *, u16 proto, u16 vid)
{
    filter.add(proto == AD ? 'a' : '-', vid);
    return filter.kill_err;
}

// A test Ethernet device with a receive filter for the protocols that
// `features` names.
struct real_dev {
    struct net_device *dev = nullptr;
    struct net_device_ops ops;
    bool ok(ktest *t, netdev_features_t features)
    {
        dev = testeth_create();
        KT_EXPECT(t, dev != nullptr);
        if (!dev)
            return false;
        ops = *dev->netdev_ops;
        ops.ndo_vlan_rx_add_vid = rec_add_vid;
        ops.ndo_vlan_rx_kill_vid = rec_kill_vid;
        rtnl_lock();
        dev->netdev_ops = &ops;
        dev->features |= features;
        __rtnl_unlock();
        return true;
    }
    ~real_dev()
    {
        if (dev)
            testeth_destroy(dev);
    }
};

constexpr netdev_features_t CTAG_FILTER = netif_f(NETIF_F_HW_VLAN_CTAG_FILTER_BIT);
constexpr netdev_features_t STAG_FILTER = netif_f(NETIF_F_HW_VLAN_STAG_FILTER_BIT);

int vid_add(struct net_device *dev, __be16 proto, u16 vid)
{
    rtnl_lock();
    int err = vlan_vid_add(dev, proto, vid);
    __rtnl_unlock();
    return err;
}
void vid_del(struct net_device *dev, __be16 proto, u16 vid)
{
    rtnl_lock();
    vlan_vid_del(dev, proto, vid);
    __rtnl_unlock();
}

// The registration count of (proto, vid) on dev; 0 without one.
int vid_refs(struct net_device *dev, __be16 proto, u16 vid)
{
    struct vlan_info *vi = dev->vlan_info;
    if (!vi)
        return 0;
    struct vlan_vid_info *v;
    list_for_each_entry(v, &vi->vid_list, list)
        if (v->proto == proto && v->vid == vid)
            return v->refcount;
    return 0;
}

// ---- VLAN devices, as a VLAN driver makes them.

int vlan_open(struct net_device *) { return 0; }
netdev_tx_t vlan_xmit(struct sk_buff *skb, struct net_device *)
{
    consume_skb(skb);
    return NETDEV_TX_OK;
}
const struct net_device_ops vlan_ops = {
    .ndo_open = vlan_open,
    .ndo_start_xmit = vlan_xmit,
};

unsigned char next_vlan_mac = 1;

// A VLAN device for (proto, vid) on `real`, in its table; none on failure.
struct net_device *vlan_create(struct net_device *real, __be16 proto, u16 vid, u16 flags)
{
    struct net_device *dev = alloc_netdev(sizeof(struct vlan_dev_priv), "ktvlan%d", ether_setup);
    if (!dev)
        return nullptr;
    dev->netdev_ops = &vlan_ops;
    dev->priv_flags |= IFF_802_1Q_VLAN;
    const unsigned char mac[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x71, next_vlan_mac++};
    memcpy(dev->dev_addr, mac, ETH_ALEN);
    struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
    vlan->vlan_proto = proto;
    vlan->vlan_id = vid;
    vlan->flags = flags;
    vlan->real_dev = real;
    for (u32 prio = 0; prio < 8; prio++)
        vlan->ingress_priority_map[prio] = 100 + prio;
    vlan->vlan_pcpu_stats = alloc_percpu(struct vlan_pcpu_stats);
    if (!vlan->vlan_pcpu_stats || register_netdev(dev)) {
        free_percpu(vlan->vlan_pcpu_stats);
        free_netdev(dev);
        return nullptr;
    }
    rtnl_lock();
    int err = vlan_vid_add(real, proto, vid);
    if (!err) {
        struct vlan_group *grp = &real->vlan_info->grp;
        err = vlan_group_prealloc_vid(grp, proto, vid);
        if (!err) {
            vlan_group_set_device(grp, proto, vid, dev);
            grp->nr_vlan_devs++;
        } else {
            vlan_vid_del(real, proto, vid);
        }
    }
    __rtnl_unlock();
    if (err) {
        unregister_netdev(dev);
        free_percpu(vlan->vlan_pcpu_stats);
        free_netdev(dev);
        return nullptr;
    }
    return dev;
}

void vlan_destroy(struct net_device *dev)
{
    if (!dev)
        return;
    struct vlan_dev_priv *vlan = vlan_dev_priv(dev);
    rtnl_lock();
    struct vlan_group *grp = &vlan->real_dev->vlan_info->grp;
    vlan_group_set_device(grp, vlan->vlan_proto, vlan->vlan_id, nullptr);
    grp->nr_vlan_devs--;
    vlan_vid_del(vlan->real_dev, vlan->vlan_proto, vlan->vlan_id);
    __rtnl_unlock();
    // Unregistering waits until no receive still sees the device.
    unregister_netdev(dev);
    free_percpu(vlan->vlan_pcpu_stats);
    free_netdev(dev);
}

struct rx_counts {
    u64 packets, bytes, multicast;
};
rx_counts rx_of(struct net_device *dev)
{
    rx_counts c = {};
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        const struct vlan_pcpu_stats *s = per_cpu_ptr(vlan_dev_priv(dev)->vlan_pcpu_stats, cpu);
        c.packets += s->rx_packets;
        c.bytes += s->rx_bytes;
        c.multicast += s->rx_multicast;
    }
    return c;
}

// ---- Frames.

constexpr unsigned char OTHER_MAC[ETH_ALEN] = {0x02, 0x00, 0x00, 0x00, 0x99, 0x01};
constexpr unsigned char GROUP_MAC[ETH_ALEN] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x42};
constexpr unsigned int PAYLOAD = 46;

// A frame to `dst` with an in-band tag (tpid, tci) before the type INNER,
// `headroom` bytes in front of it, its payload bytes i + 1; none on failure.
struct sk_buff *tagged_frame(struct net_device *dev, const unsigned char *dst, __be16 tpid, u16 tci,
                             unsigned int headroom = NET_SKB_PAD)
{
    struct sk_buff *skb = alloc_skb(headroom + VLAN_ETH_HLEN + PAYLOAD, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)headroom);
    struct vlan_ethhdr *veth = (struct vlan_ethhdr *)skb_put(skb, VLAN_ETH_HLEN + PAYLOAD);
    memcpy(veth->h_dest, dst, ETH_ALEN);
    memcpy(veth->h_source, OTHER_MAC, ETH_ALEN);
    veth->h_vlan_proto = tpid;
    veth->h_vlan_TCI = htons(tci);
    veth->h_vlan_encapsulated_proto = htons(INNER);
    for (unsigned int i = 0; i < PAYLOAD; i++)
        ((unsigned char *)(veth + 1))[i] = (unsigned char)(i + 1);
    skb->dev = dev;
    return skb;
}

// The same frame without the tag, which the hardware separated: it comes
// in the packet instead.
struct sk_buff *hw_tagged_frame(struct net_device *dev, const unsigned char *dst, __be16 tpid, u16 tci,
                                unsigned int headroom = NET_SKB_PAD)
{
    struct sk_buff *skb = alloc_skb(headroom + ETH_HLEN + PAYLOAD, GFP_KERNEL_CTX);
    if (!skb)
        return nullptr;
    skb_reserve(skb, (int)headroom);
    struct ethhdr *eth = (struct ethhdr *)skb_put(skb, ETH_HLEN + PAYLOAD);
    memcpy(eth->h_dest, dst, ETH_ALEN);
    memcpy(eth->h_source, OTHER_MAC, ETH_ALEN);
    eth->h_proto = htons(INNER);
    for (unsigned int i = 0; i < PAYLOAD; i++)
        ((unsigned char *)(eth + 1))[i] = (unsigned char)(i + 1);
    __vlan_hwaccel_put_tag(skb, tpid, tci);
    skb->dev = dev;
    return skb;
}

// The frame as the receive path hands it to the VLAN core: classified by
// the real device, the tag taken out into the packet.
struct sk_buff *received(struct sk_buff *skb)
{
    skb->protocol = eth_type_trans(skb, skb->dev);
    skb_reset_network_header(skb);
    skb_reset_mac_len(skb);
    return skb_vlan_untag(skb);
}

bool do_receive(struct sk_buff **skbp)
{
    local_bh_disable();
    rcu_read_lock();
    bool moved = vlan_do_receive(skbp);
    rcu_read_unlock();
    local_bh_enable();
    return moved;
}

bool payload_intact(const struct sk_buff *skb)
{
    if (skb->len != PAYLOAD)
        return false;
    for (unsigned int i = 0; i < PAYLOAD; i++)
        if (skb->data[i] != (unsigned char)(i + 1))
            return false;
    return true;
}

// ---- Cases.

// Per protocol: two registrations of one id reach the filter once, the
// first removal keeps it, the second takes it out and, as the last id,
// the table with it.  Without a filter for the protocol the driver is
// never called, but the ids are counted all the same.
void registrations_are_counted_and_filtered(ktest *t)
{
    real_dev r;
    if (!r.ok(t, CTAG_FILTER | STAG_FILTER))
        return;
    struct net_device *plain = testeth_create();
    KT_EXPECT(t, plain != nullptr);
    if (!plain)
        return;
    const struct {
        struct net_device *dev;
        __be16 proto;
        const char *after_adds;
        const char *after_dels;
    } cases[] = {
        {r.dev, Q, "+10", "+10 -10"},
        {r.dev, AD, "A10", "A10 a10"},
        {plain, Q, "", ""},
    };
    for (const auto &c : cases) {
        filter.reset();
        KT_EXPECT_EQ(t, vid_add(c.dev, c.proto, 10), 0);
        KT_EXPECT_EQ(t, vid_add(c.dev, c.proto, 10), 0);
        KT_EXPECT_STREQ(t, filter.ops, c.after_adds);
        KT_EXPECT_EQ(t, vid_refs(c.dev, c.proto, 10), 2);
        KT_EXPECT(t, c.dev->vlan_info && c.dev->vlan_info->nr_vids == 1 && c.dev->vlan_info->real_dev == c.dev);
        vid_del(c.dev, c.proto, 10);
        KT_EXPECT_STREQ(t, filter.ops, c.after_adds);
        KT_EXPECT_EQ(t, vid_refs(c.dev, c.proto, 10), 1);
        vid_del(c.dev, c.proto, 10);
        KT_EXPECT_STREQ(t, filter.ops, c.after_dels);
        KT_EXPECT(t, c.dev->vlan_info == nullptr);
        // Nothing registered: nothing to do.
        vid_del(c.dev, c.proto, 10);
        KT_EXPECT_STREQ(t, filter.ops, c.after_dels);
    }

    // One id of each protocol and a second: counted apart, one table.
    filter.reset();
    KT_EXPECT_EQ(t, vid_add(r.dev, Q, 7), 0);
    KT_EXPECT_EQ(t, vid_add(r.dev, AD, 7), 0);
    KT_EXPECT_EQ(t, vid_add(r.dev, Q, 4095), 0);
    KT_EXPECT(t, r.dev->vlan_info && r.dev->vlan_info->nr_vids == 3);
    vid_del(r.dev, Q, 7);
    KT_EXPECT(t, vid_refs(r.dev, AD, 7) == 1 && vid_refs(r.dev, Q, 7) == 0);

    // The driver refuses an id: it is not registered, and the table stays
    // for the others; refused as the first id, no table is left.
    filter.fail_add_vid = 20;
    filter.fail_err = -ENOSPC;
    KT_EXPECT_EQ(t, vid_add(r.dev, Q, 20), -ENOSPC);
    KT_EXPECT(t, r.dev->vlan_info && r.dev->vlan_info->nr_vids == 2 && vid_refs(r.dev, Q, 20) == 0);
    vid_del(r.dev, AD, 7);
    vid_del(r.dev, Q, 4095);
    KT_EXPECT(t, r.dev->vlan_info == nullptr);
    KT_EXPECT_EQ(t, vid_add(r.dev, Q, 20), -ENOSPC);
    KT_EXPECT(t, r.dev->vlan_info == nullptr);
    KT_EXPECT_STREQ(t, filter.ops, "+7 A7 +4095 -7 +20 a7 -4095 +20");

    // The driver cannot take an id out: a warning, and it goes anyway.
    filter.reset();
    filter.kill_err = -EIO;
    KT_EXPECT_EQ(t, vid_add(r.dev, Q, 12), 0);
    ktest_capture_begin();
    vid_del(r.dev, Q, 12);
    const char *out = ktest_capture_end();
    char message[64];
    snprintf(message, sizeof(message), "failed to kill vid 8100/12 for device %s\n", r.dev->name);
    KT_EXPECT(t, out && strstr(out, message));
    KT_EXPECT(t, r.dev->vlan_info == nullptr);

    testeth_destroy(plain);
}

// Copying ids to a stacked device registers them in the source's list
// order; a failure removes those already copied, latest first; removing
// by device takes them all out.
void ids_copy_to_stacked_devices(ktest *t)
{
    real_dev src, dst;
    if (!src.ok(t, 0) || !dst.ok(t, CTAG_FILTER | STAG_FILTER))
        return;
    rtnl_lock();
    // A source without ids: nothing.
    filter.reset();
    KT_EXPECT_EQ(t, vlan_vids_add_by_dev(dst.dev, src.dev), 0);
    KT_EXPECT(t, dst.dev->vlan_info == nullptr);
    for (u16 vid : {1, 2, 3})
        vlan_vid_add(src.dev, Q, vid);
    vlan_vid_add(src.dev, AD, 9);
    // The source lists newest first.
    KT_EXPECT_EQ(t, vlan_vids_add_by_dev(dst.dev, src.dev), 0);
    KT_EXPECT_STREQ(t, filter.ops, "A9 +3 +2 +1");
    KT_EXPECT(t, dst.dev->vlan_info && dst.dev->vlan_info->nr_vids == 4);
    vlan_vids_del_by_dev(dst.dev, src.dev);
    KT_EXPECT_STREQ(t, filter.ops, "A9 +3 +2 +1 a9 -3 -2 -1");
    KT_EXPECT(t, dst.dev->vlan_info == nullptr);

    filter.reset();
    filter.fail_add_vid = 2;
    filter.fail_err = -ENOSPC;
    KT_EXPECT_EQ(t, vlan_vids_add_by_dev(dst.dev, src.dev), -ENOSPC);
    KT_EXPECT_STREQ(t, filter.ops, "A9 +3 +2 -3 a9");
    KT_EXPECT(t, dst.dev->vlan_info == nullptr);

    // Ids the destination had before stay, with their own counts.
    filter.reset();
    filter.fail_add_vid = 2;
    filter.fail_err = -ENOSPC;
    vlan_vid_add(dst.dev, Q, 3);
    KT_EXPECT_EQ(t, vlan_vids_add_by_dev(dst.dev, src.dev), -ENOSPC);
    KT_EXPECT_EQ(t, vid_refs(dst.dev, Q, 3), 1);
    KT_EXPECT(t, dst.dev->vlan_info && dst.dev->vlan_info->nr_vids == 1);
    vlan_vid_del(dst.dev, Q, 3);
    for (u16 vid : {1, 2, 3})
        vlan_vid_del(src.dev, Q, vid);
    vlan_vid_del(src.dev, AD, 9);
    KT_EXPECT(t, src.dev->vlan_info == nullptr && dst.dev->vlan_info == nullptr);
    __rtnl_unlock();
}

// A tagged frame whose id has no VLAN device on the receiving device
// stays as it is; so does one on a device without a table.
void frame_without_vlan_device_stays(ktest *t)
{
    real_dev r;
    if (!r.ok(t, 0))
        return;
    for (bool with_table : {false, true}) {
        struct net_device *vlan = with_table ? vlan_create(r.dev, Q, 7, 0) : nullptr;
        KT_EXPECT(t, !with_table || vlan);
        struct sk_buff *skb = received(tagged_frame(r.dev, r.dev->dev_addr, Q, 0x2005));
        KT_EXPECT(t, skb != nullptr);
        if (skb) {
            struct sk_buff *orig = skb;
            KT_EXPECT(t, !do_receive(&skb));
            KT_EXPECT(t, skb == orig && skb->dev == r.dev && skb->vlan_tci == (0x2005 | VLAN_TAG_PRESENT));
            KT_EXPECT(t, skb->mac_len == ETH_HLEN && payload_intact(skb));
            kfree_skb(skb);
        }
        vlan_destroy(vlan);
    }
}

// A frame for a VLAN device belongs to it afterwards: its priority from
// the device's ingress map, its tag cleared from the packet and, unless
// the device reorders headers, put back into the frame as it was stored;
// counted in the device's receive counters.  A frame the real device saw
// as someone else's is the VLAN device's own when addressed to it.  The
// two tag protocols have tables of their own.
void frame_moves_to_its_vlan_device(ktest *t)
{
    real_dev r;
    if (!r.ok(t, 0))
        return;
    struct net_device *keep = vlan_create(r.dev, Q, 7, 0);
    struct net_device *reorder = vlan_create(r.dev, Q, 8, VLAN_FLAG_REORDER_HDR);
    struct net_device *outer = vlan_create(r.dev, AD, 7, 0);
    KT_EXPECT(t, keep && reorder && outer);
    if (!keep || !reorder || !outer) {
        vlan_destroy(keep);
        vlan_destroy(reorder);
        vlan_destroy(outer);
        return;
    }
    enum dest { REAL, VLAN, OTHER, GROUP };
    const struct {
        struct net_device *vlan;
        __be16 tpid;
        u16 tci;
        dest to;
        bool hw_tag;
        unsigned int headroom;
        u8 pkt_type;
    } cases[] = {
        {keep, Q, 0xa007, REAL, false, NET_SKB_PAD, PKT_TYPE_HOST},
        {keep, Q, 0x0007, VLAN, false, NET_SKB_PAD, PKT_TYPE_HOST},
        {keep, Q, 0x6007, OTHER, false, NET_SKB_PAD, PKT_TYPE_OTHERHOST},
        {keep, Q, 0xe007, GROUP, false, NET_SKB_PAD, PKT_TYPE_MULTICAST},
        {keep, Q, 0x2007, VLAN, true, NET_SKB_PAD, PKT_TYPE_HOST},
        // No room in front of the frame: the head grows for the tag.
        {keep, Q, 0x2007, REAL, true, 0, PKT_TYPE_HOST},
        {reorder, Q, 0xa008, REAL, false, NET_SKB_PAD, PKT_TYPE_HOST},
        {reorder, Q, 0x0008, VLAN, false, NET_SKB_PAD, PKT_TYPE_HOST},
        {reorder, Q, 0x4008, GROUP, true, 0, PKT_TYPE_MULTICAST},
        {outer, AD, 0x8007, VLAN, false, NET_SKB_PAD, PKT_TYPE_HOST},
        {outer, AD, 0x0007, OTHER, true, NET_SKB_PAD, PKT_TYPE_OTHERHOST},
    };
    for (const auto &c : cases) {
        const unsigned char *dst = c.to == REAL    ? r.dev->dev_addr
                                   : c.to == VLAN  ? c.vlan->dev_addr
                                   : c.to == OTHER ? OTHER_MAC
                                                   : GROUP_MAC;
        rx_counts before = rx_of(c.vlan);
        struct sk_buff *skb = received(c.hw_tag ? hw_tagged_frame(r.dev, dst, c.tpid, c.tci,
                                                                  c.headroom)
                                                 : tagged_frame(r.dev, dst, c.tpid, c.tci, c.headroom));
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        bool moved = do_receive(&skb);
        KT_EXPECT(t, moved && skb);
        if (!moved || !skb) {
            kfree_skb(skb);
            continue;
        }
        bool reorders = vlan_dev_priv(c.vlan)->flags & VLAN_FLAG_REORDER_HDR;
        const unsigned char *mac = skb_mac_header(skb);
        bool ok = skb->dev == c.vlan && skb->vlan_tci == 0 && skb->pkt_type == c.pkt_type &&
                  skb->priority == 100u + (c.tci >> 13) && skb->protocol == htons(INNER) && payload_intact(skb) &&
                  !memcmp(mac, dst, ETH_ALEN) && !memcmp(mac + ETH_ALEN, OTHER_MAC, ETH_ALEN) &&
                  skb_network_header(skb) == skb->data;
        if (reorders) {
            ok = ok && skb->mac_len == ETH_HLEN && get_unaligned_be16(mac + 12) == INNER;
        } else {
            ok = ok && skb->mac_len == VLAN_ETH_HLEN && get_unaligned_be16(mac + 12) == ntohs(c.tpid) &&
                 get_unaligned_be16(mac + 14) == c.tci && get_unaligned_be16(mac + 16) == INNER;
        }
        rx_counts after = rx_of(c.vlan);
        ok = ok && after.packets == before.packets + 1 && after.bytes == before.bytes + PAYLOAD &&
             after.multicast == before.multicast + (c.pkt_type == PKT_TYPE_MULTICAST);
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__,
                       "%s tci %#x to %d: dev %s tci %#x type %u prio %u mac_len %u, %llu packets",
                       c.vlan->name, c.tci, c.to, skb->dev->name, skb->vlan_tci, skb->pkt_type, skb->priority,
                       skb->mac_len, (unsigned long long)(after.packets - before.packets));
        kfree_skb(skb);
    }

    // A shared packet is cloned: the holder of the other reference keeps
    // the original, unchanged.
    struct sk_buff *skb = received(tagged_frame(r.dev, r.dev->dev_addr, Q, 0x0007));
    KT_EXPECT(t, skb != nullptr);
    if (skb) {
        struct sk_buff *orig = skb_get(skb);
        KT_EXPECT(t, do_receive(&skb));
        KT_EXPECT(t, skb && skb != orig && skb->dev == keep && skb->mac_len == VLAN_ETH_HLEN);
        KT_EXPECT(t, atomic_read(&orig->users) == 1 && orig->dev == r.dev && orig->vlan_tci == (0x0007 | VLAN_TAG_PRESENT));
        kfree_skb(skb);
        kfree_skb(orig);
    }
    vlan_destroy(keep);
    vlan_destroy(reorder);
    vlan_destroy(outer);
}

// ---- Through the receive path.

struct seen_frame {
    struct packet_type pt;
    unsigned int count;
    struct net_device *dev;
    u16 vlan_tci;
    u8 pkt_type;
    u16 mac_len;
    u32 priority;
    bool payload_ok;
};

int seen_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *)
{
    seen_frame *s = container_of(pt, seen_frame, pt);
    s->dev = dev;
    s->vlan_tci = skb->vlan_tci;
    s->pkt_type = skb->pkt_type;
    s->mac_len = skb->mac_len;
    s->priority = skb->priority;
    s->payload_ok = payload_intact(skb);
    __atomic_fetch_add(&s->count, 1, __ATOMIC_RELEASE);
    kfree_skb(skb);
    return RX_RESULT_SUCCESS;
}

void seen_add(seen_frame *s, u16 type, struct net_device *dev)
{
    memset(s, 0, sizeof(*s));
    s->pt.type = htons(type);
    s->pt.dev = dev;
    s->pt.func = seen_rcv;
    dev_add_pack(&s->pt);
}

unsigned int count_of(const seen_frame *s) { return __atomic_load_n(&s->count, __ATOMIC_ACQUIRE); }

// Waits until the test device's receive has returned from `n` frames in
// all; a long run of sleeps without progress fails the case instead.
bool wait_rx(ktest *t, struct net_device *dev, int n)
{
    atomic_t *done = &testeth_priv_of(dev)->rx_done;
    int last = atomic_read(done), idle = 0;
    while (last < n) {
        if (++idle > 1000) {
            KT_EXPECT_EQ(t, last, n);
            return false;
        }
        msleep(1);
        int now = atomic_read(done);
        if (now != last)
            idle = 0;
        last = now;
    }
    return true;
}

// Frames received by the test device: one for an id with a VLAN device
// reaches the protocol on the VLAN device, untagged in the packet and
// tagged again in the frame; the real device's taps see it first with
// its tag separated, the VLAN device's taps after.  One for an id without
// a device reaches the protocol on the real device as someone else's, a
// priority-only tag as the host's.  A tag the hardware separated goes the
// same way as one in the frame.
void receive_path_hands_tags_to_vlan_devices(ktest *t)
{
    real_dev r;
    if (!r.ok(t, 0))
        return;
    struct net_device *vlan = vlan_create(r.dev, Q, 7, 0);
    KT_EXPECT(t, vlan != nullptr);
    if (!vlan)
        return;
    rtnl_lock();
    KT_EXPECT_EQ(t, dev_open(r.dev), 0);
    __rtnl_unlock();

    static seen_frame proto, real_tap, vlan_tap;
    seen_add(&proto, INNER, nullptr);
    seen_add(&real_tap, ETH_P_ALL, r.dev);
    seen_add(&vlan_tap, ETH_P_ALL, vlan);

    const struct {
        u16 tci;
        bool hw_tag; // separated by the hardware, not in the frame
        struct net_device *on;
        u8 pkt_type;
    } cases[] = {
        {0x6007, false, vlan, PKT_TYPE_HOST},
        {0x6007, true, vlan, PKT_TYPE_HOST},
        {0x0009, false, r.dev, PKT_TYPE_OTHERHOST},
        {0x0009, true, r.dev, PKT_TYPE_OTHERHOST},
        {0x4000, false, r.dev, PKT_TYPE_HOST},
    };
    int injected = 0;
    for (const auto &c : cases) {
        unsigned int p0 = count_of(&proto), r0 = count_of(&real_tap), v0 = count_of(&vlan_tap);
        struct sk_buff *skb;
        if (c.hw_tag) {
            skb = testeth_frame(r.dev, INNER, ETH_HLEN + PAYLOAD);
            if (skb) {
                for (unsigned int i = 0; i < PAYLOAD; i++)
                    skb->data[ETH_HLEN + i] = (unsigned char)(i + 1);
                __vlan_hwaccel_put_tag(skb, Q, c.tci);
            }
        } else {
            skb = tagged_frame(r.dev, r.dev->dev_addr, Q, c.tci);
        }
        KT_EXPECT(t, skb != nullptr);
        if (!skb)
            continue;
        testeth_inject_skb(r.dev, skb);
        if (!wait_rx(t, r.dev, ++injected))
            break;
        bool to_vlan = c.on == vlan;
        bool ok = count_of(&proto) == p0 + 1 && count_of(&real_tap) == r0 + 1 &&
                  count_of(&vlan_tap) == v0 + (to_vlan ? 1 : 0);
        ok = ok && proto.dev == c.on && proto.vlan_tci == 0 && proto.pkt_type == c.pkt_type && proto.payload_ok;
        ok = ok && real_tap.dev == r.dev && real_tap.vlan_tci == (c.tci | VLAN_TAG_PRESENT) && real_tap.payload_ok;
        if (to_vlan)
            ok = ok && proto.mac_len == VLAN_ETH_HLEN && proto.priority == 100u + (c.tci >> 13) &&
                 vlan_tap.dev == vlan && vlan_tap.vlan_tci == 0 && vlan_tap.mac_len == VLAN_ETH_HLEN;
        if (!ok)
            ktest_fail(t, __FILE__, __LINE__,
                       "tci %#x hw %d: counts %u %u %u, on %s tci %#x type %u mac_len %u; tap tci %#x", c.tci, c.hw_tag,
                       count_of(&proto) - p0, count_of(&real_tap) - r0, count_of(&vlan_tap) - v0,
                       proto.dev ? proto.dev->name : "-", proto.vlan_tci, proto.pkt_type, proto.mac_len,
                       real_tap.vlan_tci);
    }
    dev_remove_pack(&proto.pt);
    dev_remove_pack(&real_tap.pt);
    dev_remove_pack(&vlan_tap.pt);
    vlan_destroy(vlan);
}

// Lookups: a device's own table, else its master's (a bond keeps the ids
// of its slaves), recursively; the real device under a stack of VLAN
// devices; a device is in use while VLAN devices sit on it.
void lookups_follow_masters_and_stacks(ktest *t)
{
    real_dev bond, slave;
    if (!bond.ok(t, 0) || !slave.ok(t, 0))
        return;
    struct net_device *vlan = vlan_create(bond.dev, Q, 7, 0);
    struct net_device *vlan2 = vlan ? vlan_create(vlan, AD, 3, 0) : nullptr;
    KT_EXPECT(t, vlan && vlan2);
    if (!vlan || !vlan2) {
        vlan_destroy(vlan);
        return;
    }
    rtnl_lock();
    KT_EXPECT_EQ(t, netdev_master_upper_dev_link(slave.dev, bond.dev), 0);
    __rtnl_unlock();

    rcu_read_lock();
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(bond.dev, Q, 7) == vlan);
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(slave.dev, Q, 7) == vlan);
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(slave.dev, Q, 8) == nullptr);
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(slave.dev, AD, 7) == nullptr);
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(vlan, AD, 3) == vlan2);
    rcu_read_unlock();

    KT_EXPECT(t, vlan_dev_real_dev(vlan) == bond.dev);
    KT_EXPECT(t, vlan_dev_real_dev(vlan2) == bond.dev);
    KT_EXPECT(t, vlan_dev_vlan_id(vlan2) == 3 && vlan_dev_vlan_proto(vlan2) == AD);

    rtnl_lock();
    KT_EXPECT(t, vlan_uses_dev(bond.dev) && vlan_uses_dev(vlan) && !vlan_uses_dev(slave.dev));
    // Ids without devices: not in use.
    vlan_vid_add(slave.dev, Q, 5);
    KT_EXPECT(t, !vlan_uses_dev(slave.dev));
    // The slave's own table is searched, not the master's.
    rcu_read_lock();
    KT_EXPECT(t, __vlan_find_dev_deep_rcu(slave.dev, Q, 7) == nullptr);
    rcu_read_unlock();
    vlan_vid_del(slave.dev, Q, 5);
    netdev_upper_dev_unlink(slave.dev, bond.dev);
    __rtnl_unlock();

    vlan_destroy(vlan2);
    rtnl_lock();
    KT_EXPECT(t, !vlan_uses_dev(vlan));
    __rtnl_unlock();
    vlan_destroy(vlan);
    rtnl_lock();
    KT_EXPECT(t, !vlan_uses_dev(bond.dev) && bond.dev->vlan_info == nullptr);
    __rtnl_unlock();
}

} // namespace

KTEST_SUITE(vlan, KTEST_CASE(registrations_are_counted_and_filtered), KTEST_CASE(ids_copy_to_stacked_devices),
            KTEST_CASE(frame_without_vlan_device_stays), KTEST_CASE(frame_moves_to_its_vlan_device),
            KTEST_CASE(receive_path_hands_tags_to_vlan_devices), KTEST_CASE(lookups_follow_masters_and_stacks));
