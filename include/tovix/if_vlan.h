// The part of IEEE 802.1Q / 802.1ad VLAN support that is always present
// (net/8021q/vlan_core.cpp): each real device's table from (tag protocol,
// VLAN id) to its VLAN device, the receive step that hands a tagged packet
// to that device, the registration of ids on a real device (with its
// hardware receive filter), and accessors of VLAN devices.
//
// VLAN devices themselves come from a VLAN driver: it makes a device whose
// private area is `vlan_dev_priv` and `IFF_802_1Q_VLAN` in its private
// flags, registers the id on the real device with `vlan_vid_add` and
// stores the device in the table (`vlan_group_prealloc_vid`,
// `vlan_group_set_device`, `nr_vlan_devs`), all under the RTNL.
//
// A received packet carries its separated tag in `vlan_proto` (network
// order) and `vlan_tci` (VLAN_TAG_PRESENT set while a tag is there, the
// low 12 bits the id, the top 3 the priority).  The table is published
// and freed with RCU: receive and lookup run under the RCU read lock in
// the receive soft interrupt, registration and removal under the RTNL.
#pragma once

#include <tovix/bug.h>
#include <tovix/byteorder.h>
#include <tovix/errno.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/skbuff.h>
#include <tovix/slab.h>
#include <tovix/snmp.h>
#include <uapi/tovix/if_ether.h>

constexpr int VLAN_HLEN = 4;       // the tag's bytes in a frame
constexpr int VLAN_ETH_HLEN = 18;  // an Ethernet header with one tag
constexpr u16 VLAN_PRIO_MASK = 0xe000;
constexpr int VLAN_PRIO_SHIFT = 13;
constexpr u16 VLAN_VID_MASK = 0x0fff;
constexpr unsigned int VLAN_N_VID = 4096;

// An Ethernet header with the tag in the frame.
struct vlan_ethhdr {
    unsigned char h_dest[ETH_ALEN];
    unsigned char h_source[ETH_ALEN];
    __be16 h_vlan_proto;
    __be16 h_vlan_TCI;
    __be16 h_vlan_encapsulated_proto;
};
static_assert(sizeof(struct vlan_ethhdr) == VLAN_ETH_HLEN);

// The table: per tag protocol, the 4096 ids in 8 parts of 512 device
// pointers, each part allocated when its first id gets a device.
enum vlan_protos {
    VLAN_PROTO_8021Q = 0,
    VLAN_PROTO_8021AD = 1,
    VLAN_PROTO_NUM = 2,
};
constexpr unsigned int VLAN_GROUP_ARRAY_SPLIT_PARTS = 8;
constexpr unsigned int VLAN_GROUP_ARRAY_PART_LEN = VLAN_N_VID / VLAN_GROUP_ARRAY_SPLIT_PARTS;

struct vlan_group {
    unsigned int nr_vlan_devs; // VLAN devices in the arrays
    struct hlist_node hlist;
    struct net_device **vlan_devices_arrays[VLAN_PROTO_NUM][VLAN_GROUP_ARRAY_SPLIT_PARTS];
};

// Hung off a real device (`net_device.vlan_info`) while it has ids.
struct vlan_info {
    struct net_device *real_dev;
    struct vlan_group grp;
    struct list_head vid_list; // vlan_vid_info, newest first
    unsigned int nr_vids;
    struct rcu_head rcu;
};

// One registered (protocol, id), counted per registration.
struct vlan_vid_info {
    struct list_head list;
    __be16 proto;
    u16 vid;
    int refcount;
};

// A VLAN device's counters on one CPU; the 64-bit ones are written inside
// `syncp`'s odd phase so that a 32-bit reader sees whole values.
struct vlan_pcpu_stats {
    u64 rx_packets;
    u64 rx_bytes;
    u64 rx_multicast;
    u64 tx_packets;
    u64 tx_bytes;
    struct u64_stats_sync syncp;
    u32 rx_errors;
    u32 tx_dropped;
};

// One egress mapping from a packet priority to the tag's priority bits.
struct vlan_priority_tci_mapping {
    u32 priority;
    u16 vlan_qos;
    struct vlan_priority_tci_mapping *next;
};

enum vlan_flags {
    // The tag stays out of the frame the VLAN device receives.
    VLAN_FLAG_REORDER_HDR = 0x1,
};

struct proc_dir_entry;
struct netpoll;

// The private area of a VLAN device.
struct vlan_dev_priv {
    unsigned int nr_ingress_mappings;
    u32 ingress_priority_map[8]; // packet priority per tag priority
    unsigned int nr_egress_mappings;
    struct vlan_priority_tci_mapping *egress_priority_map[16];
    __be16 vlan_proto;
    u16 vlan_id;
    u16 flags; // vlan_flags
    struct net_device *real_dev;
    unsigned char real_dev_addr[ETH_ALEN];
    struct proc_dir_entry *dent;
    struct vlan_pcpu_stats *vlan_pcpu_stats; // per-CPU
    struct netpoll *netpoll;
    unsigned int nest_level;
};

// The VLAN driver, a module, lays these out as the image does.
#if UINTPTR_MAX == 0xffffffffu
static_assert(sizeof(struct vlan_vid_info) == 16 && offsetof(struct vlan_vid_info, refcount) == 12);
static_assert(sizeof(struct vlan_group) == 76 && offsetof(struct vlan_group, vlan_devices_arrays) == 12);
static_assert(sizeof(struct vlan_info) == 100 && offsetof(struct vlan_info, grp) == 4 &&
              offsetof(struct vlan_info, nr_vids) == 88);
static_assert(sizeof(struct vlan_pcpu_stats) == 52 && offsetof(struct vlan_pcpu_stats, syncp) == 40);
static_assert(sizeof(struct vlan_dev_priv) == 140 && offsetof(struct vlan_dev_priv, vlan_proto) == 104 &&
              offsetof(struct vlan_dev_priv, flags) == 108 && offsetof(struct vlan_dev_priv, real_dev) == 112 &&
              offsetof(struct vlan_dev_priv, vlan_pcpu_stats) == 128);
#endif

static inline struct vlan_dev_priv *vlan_dev_priv(const struct net_device *dev)
{
    return static_cast<struct vlan_dev_priv *>(netdev_priv(dev));
}

static inline bool is_vlan_dev(const struct net_device *dev) { return dev->priv_flags & IFF_802_1Q_VLAN; }

// The table index of a tag protocol; only the two VLAN protocols have one.
static inline unsigned int vlan_proto_idx(__be16 proto)
{
    switch (proto) {
    case htons(ETH_P_8021Q):
        return VLAN_PROTO_8021Q;
    case htons(ETH_P_8021AD):
        return VLAN_PROTO_8021AD;
    default:
        BUG();
    }
}

// The VLAN device of (proto, vid), or none.  RCU read lock or RTNL held.
static inline struct net_device *vlan_group_get_device(struct vlan_group *vg, __be16 vlan_proto, u16 vlan_id)
{
    struct net_device **array = READ_ONCE(
        vg->vlan_devices_arrays[vlan_proto_idx(vlan_proto)][vlan_id / VLAN_GROUP_ARRAY_PART_LEN]);
    return array ? READ_ONCE(array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN]) : nullptr;
}

// For the VLAN driver, under the RTNL: makes the part that holds vid
// (0 or -ENOMEM), then stores or clears its device.
static inline int vlan_group_prealloc_vid(struct vlan_group *vg, __be16 vlan_proto, u16 vlan_id)
{
    struct net_device ***slot =
        &vg->vlan_devices_arrays[vlan_proto_idx(vlan_proto)][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
    if (*slot)
        return 0;
    struct net_device **array =
        static_cast<struct net_device **>(kzalloc(sizeof(struct net_device *) * VLAN_GROUP_ARRAY_PART_LEN,
                                                  GFP_KERNEL_CTX));
    if (!array)
        return -ENOMEM;
    // Readers find the part zeroed before they find it at all.
    rcu_assign_pointer(*slot, array);
    return 0;
}
static inline void vlan_group_set_device(struct vlan_group *vg, __be16 vlan_proto, u16 vlan_id,
                                         struct net_device *dev)
{
    struct net_device **array =
        vg->vlan_devices_arrays[vlan_proto_idx(vlan_proto)][vlan_id / VLAN_GROUP_ARRAY_PART_LEN];
    // A reader that finds the device finds it registered and set up.
    if (array)
        rcu_assign_pointer(array[vlan_id % VLAN_GROUP_ARRAY_PART_LEN], dev);
}

// The tag of a packet, without the presence bit; its id.
static inline u16 vlan_tx_tag_get(const struct sk_buff *skb) { return (u16)(skb->vlan_tci & ~VLAN_TAG_PRESENT); }
static inline u16 vlan_tx_tag_get_id(const struct sk_buff *skb) { return skb->vlan_tci & VLAN_VID_MASK; }

// What a driver whose hardware separates the tag stores for each frame.
static inline void __vlan_hwaccel_put_tag(struct sk_buff *skb, __be16 vlan_proto, u16 vlan_tci)
{
    skb->vlan_proto = vlan_proto;
    skb->vlan_tci = (u16)(VLAN_TAG_PRESENT | vlan_tci);
}

extern "C" {

// The receive step for a packet with a separated tag, under the RCU read
// lock in the receive path: true when the packet now belongs to a VLAN
// device (`*skbp`, perhaps a new buffer, has it as `dev`, and receive
// starts again there); false when it stays with the real device, or when
// it was dropped (`*skbp` is then none).
bool vlan_do_receive(struct sk_buff **skbp);

// Registers (proto, vid) on a real device, counted; the first
// registration programs the device's hardware filter when it has one for
// that protocol.  RTNL held.  0, -ENOMEM or the driver's error.
int vlan_vid_add(struct net_device *dev, __be16 proto, u16 vid);
// Drops one registration; the last one leaves the hardware filter, and
// the last id frees the table after a grace period.  RTNL held.
void vlan_vid_del(struct net_device *dev, __be16 proto, u16 vid);
// Registers on `dev` every id of `by_dev` (stacked devices); on a failure
// undoes those added and returns the error.  RTNL held.
int vlan_vids_add_by_dev(struct net_device *dev, const struct net_device *by_dev);
void vlan_vids_del_by_dev(struct net_device *dev, const struct net_device *by_dev);
// Whether VLAN devices sit on this device.  RTNL held.
bool vlan_uses_dev(const struct net_device *dev);

// The VLAN device of (proto, id) on `dev` or, when it has no table, on its
// master upper device, recursively; none when there is none.  RCU.
struct net_device *__vlan_find_dev_deep_rcu(struct net_device *dev, __be16 vlan_proto, u16 vlan_id);
// The first device under a stack of VLAN devices that is not one.
struct net_device *vlan_dev_real_dev(const struct net_device *dev);
u16 vlan_dev_vlan_id(const struct net_device *dev);
__be16 vlan_dev_vlan_proto(const struct net_device *dev);

} // extern "C"
