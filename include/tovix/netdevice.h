// Network devices: the `net_device` record, its transmit and receive queues,
// NAPI contexts, protocol handlers (`packet_type`), the driver operation
// tables and the netdevice notifier chain.
//
// Contract in short:
// - Registration, unregistration, configuration and every call into the
//   notifier chain run under the RTNL mutex (rtnl_lock).  The per-namespace
//   device list and its two hashes change under `dev_base_lock` (written
//   with bottom halves off) and are read under that lock, the RTNL or RCU.
// - A device reference is a per-CPU counter (dev_hold/dev_put); only the sum
//   means anything, read once no new reference can be taken.  The record is
//   freed by its class device's release after the last device-model
//   reference, which netdev_run_todo (run by rtnl_unlock) drops.
// - Transmit runs with bottom halves off; the receive backlog and NAPI run in
//   the receive soft interrupt of the processor that owns them.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/device.h>
#include <tovix/dynamic_queue_limits.h>
#include <tovix/list.h>
#include <tovix/notifier.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/if.h>
#include <uapi/tovix/if_link.h>

struct sk_buff;
struct sk_buff_head;
struct net;
struct Qdisc;
struct ifreq;
struct ifmap;
struct sockaddr;
struct sock;
struct neigh_parms;
struct neighbour;
struct hh_cache;
struct ethtool_ops;
struct iw_handler_def;
struct iw_public_data;
struct kset;
struct nlattr;
struct ndmsg;
struct nlmsghdr;
struct netlink_callback;
struct vlan_info;
struct netpoll_info;
struct phy_device;
struct cpu_rmap;
struct xps_dev_maps;
struct rps_map;
struct rps_dev_flow_table;
struct netprio_map;
struct rtnl_link_ops;
struct netdev_tc_txq_unused;

extern "C" {

typedef u64 netdev_features_t;

// Feature bit numbers.  Segmentation bits 16..28 mirror the buffer's
// `gso_type` bits shifted left by 16.
enum netdev_feature_bits {
    NETIF_F_SG_BIT = 0,
    NETIF_F_IP_CSUM_BIT = 1,
    __UNUSED_NETIF_F_1 = 2,
    NETIF_F_HW_CSUM_BIT = 3,
    NETIF_F_IPV6_CSUM_BIT = 4,
    NETIF_F_HIGHDMA_BIT = 5,
    NETIF_F_FRAGLIST_BIT = 6,
    NETIF_F_HW_VLAN_CTAG_TX_BIT = 7,
    NETIF_F_HW_VLAN_CTAG_RX_BIT = 8,
    NETIF_F_HW_VLAN_CTAG_FILTER_BIT = 9,
    NETIF_F_VLAN_CHALLENGED_BIT = 10,
    NETIF_F_GSO_BIT = 11,
    NETIF_F_LLTX_BIT = 12,
    NETIF_F_NETNS_LOCAL_BIT = 13,
    NETIF_F_GRO_BIT = 14,
    NETIF_F_LRO_BIT = 15,
    NETIF_F_TSO_BIT = 16,
    NETIF_F_GSO_SHIFT = NETIF_F_TSO_BIT,
    NETIF_F_UFO_BIT = 17,
    NETIF_F_GSO_ROBUST_BIT = 18,
    NETIF_F_TSO_ECN_BIT = 19,
    NETIF_F_TSO6_BIT = 20,
    NETIF_F_FSO_BIT = 21,
    NETIF_F_GSO_GRE_BIT = 22,
    NETIF_F_GSO_GRE_CSUM_BIT = 23,
    NETIF_F_GSO_IPIP_BIT = 24,
    NETIF_F_GSO_SIT_BIT = 25,
    NETIF_F_GSO_UDP_TUNNEL_BIT = 26,
    NETIF_F_GSO_UDP_TUNNEL_CSUM_BIT = 27,
    NETIF_F_GSO_MPLS_BIT = 28,
    NETIF_F_GSO_LAST = NETIF_F_GSO_MPLS_BIT,
    NETIF_F_FCOE_CRC_BIT = 29,
    NETIF_F_SCTP_CSUM_BIT = 30,
    NETIF_F_FCOE_MTU_BIT = 31,
    NETIF_F_NTUPLE_BIT = 32,
    NETIF_F_RXHASH_BIT = 33,
    NETIF_F_RXCSUM_BIT = 34,
    NETIF_F_NOCACHE_COPY_BIT = 35,
    NETIF_F_LOOPBACK_BIT = 36,
    NETIF_F_RXFCS_BIT = 37,
    NETIF_F_RXALL_BIT = 38,
    NETIF_F_HW_VLAN_STAG_TX_BIT = 39,
    NETIF_F_HW_VLAN_STAG_RX_BIT = 40,
    NETIF_F_HW_VLAN_STAG_FILTER_BIT = 41,
    NETIF_F_HW_L2FW_DOFFLOAD_BIT = 42,
    NETIF_F_BUSY_POLL_BIT = 43,
};

constexpr netdev_features_t netif_f(int bit) { return netdev_features_t(1) << bit; }
constexpr netdev_features_t NETIF_F_GSO_MASK =
    ((netdev_features_t(1) << (NETIF_F_GSO_LAST + 1)) - 1) & ~((netdev_features_t(1) << NETIF_F_GSO_SHIFT) - 1);

// `state` bits of a device.
enum netdev_state_t {
    __LINK_STATE_START = 0,
    __LINK_STATE_PRESENT = 1,
    __LINK_STATE_NOCARRIER = 2,
    __LINK_STATE_LINKWATCH_PENDING = 3,
    __LINK_STATE_DORMANT = 4,
};

// `priv_flags`.
enum netdev_priv_flags {
    IFF_802_1Q_VLAN = 0x1,
    IFF_EBRIDGE = 0x2,
    IFF_SLAVE_INACTIVE = 0x4,
    IFF_MASTER_8023AD = 0x8,
    IFF_MASTER_ALB = 0x10,
    IFF_BONDING = 0x20,
    IFF_SLAVE_NEEDARP = 0x40,
    IFF_ISATAP = 0x80,
    IFF_MASTER_ARPMON = 0x100,
    IFF_WAN_HDLC = 0x200,
    IFF_XMIT_DST_RELEASE = 0x400,
    IFF_DONT_BRIDGE = 0x800,
    IFF_DISABLE_NETPOLL = 0x1000,
    IFF_MACVLAN_PORT = 0x2000,
    IFF_BRIDGE_PORT = 0x4000,
    IFF_OVS_DATAPATH = 0x8000,
    IFF_TX_SKB_SHARING = 0x10000,
    IFF_UNICAST_FLT = 0x20000,
    IFF_TEAM_PORT = 0x40000,
    IFF_SUPP_NOFCS = 0x80000,
    IFF_LIVE_ADDR_CHANGE = 0x100000,
    IFF_MACVLAN = 0x200000,
};

// `reg_state`.
enum {
    NETREG_UNINITIALIZED = 0,
    NETREG_REGISTERED = 1,
    NETREG_UNREGISTERING = 2,
    NETREG_UNREGISTERED = 3,
    NETREG_RELEASED = 4,
    NETREG_DUMMY = 5,
};

// `rtnl_link_state`.
enum { RTNL_LINK_INITIALIZED = 0, RTNL_LINK_INITIALIZING = 1 };

// `operstate` and `link_mode`: IF_OPER_* and IF_LINK_MODE_* of the interface ABI.

// Notifier events.
enum {
    NETDEV_EVT_UP = 1,
    NETDEV_EVT_DOWN = 2,
    NETDEV_EVT_CHANGE = 4,
    NETDEV_EVT_REGISTER = 5,
    NETDEV_EVT_UNREGISTER = 6,
    NETDEV_EVT_CHANGEMTU = 7,
    NETDEV_EVT_CHANGEADDR = 8,
    NETDEV_EVT_GOING_DOWN = 9,
    NETDEV_EVT_CHANGENAME = 10,
    NETDEV_EVT_FEAT_CHANGE = 11,
    NETDEV_EVT_PRE_UP = 13,
    NETDEV_EVT_POST_INIT = 16,
    NETDEV_EVT_UNREGISTER_FINAL = 17,
    NETDEV_EVT_NOTIFY_PEERS = 19,
    NETDEV_EVT_CHANGEUPPER = 21,
    NETDEV_EVT_PRECHANGEMTU = 23,
};

// Driver transmit status.  Anything below 15 is a completed transmit,
// a negative error number among them (the packet was consumed).
enum netdev_tx : int {
    NETDEV_TX_OK = 0x00,
    NETDEV_TX_BUSY = 0x10,
    NETDEV_TX_LOCKED = 0x20,
};
typedef enum netdev_tx netdev_tx_t;
static inline bool dev_xmit_complete(int rc) { return rc < 15; }

// Results of dev_queue_xmit and the queueing disciplines.
enum {
    XMIT_RESULT_SUCCESS = 0,
    XMIT_RESULT_DROP = 1,
    XMIT_RESULT_CONGESTED = 2,
    XMIT_RESULT_POLICED = 3,
};

// Receive results.
enum { RX_RESULT_SUCCESS = 0, RX_RESULT_DROP = 1 };

// Results of a stacked device's receive hook.
enum rx_handler_result {
    RX_HANDLER_CONSUMED = 0,
    RX_HANDLER_ANOTHER = 1,
    RX_HANDLER_EXACT = 2,
    RX_HANDLER_PASS = 3,
};
typedef enum rx_handler_result rx_handler_result_t;
typedef rx_handler_result_t rx_handler_func_t(struct sk_buff **pskb);

// Transmit queue `state` bits.
enum netdev_queue_state_t {
    __QUEUE_STATE_DRV_XOFF = 0,
    __QUEUE_STATE_STACK_XOFF = 1,
    __QUEUE_STATE_FROZEN = 2,
};

// NAPI `state` bits.
enum {
    NAPI_STATE_SCHED = 0,
    NAPI_STATE_DISABLE = 1,
    NAPI_STATE_NPSVC = 2,
    NAPI_STATE_HASHED = 3,
};

enum gro_result {
    GRO_MERGED = 0,
    GRO_MERGED_FREE = 1,
    GRO_HELD = 2,
    GRO_NORMAL = 3,
    GRO_DROP = 4,
};
typedef enum gro_result gro_result_t;

// The EtherType of a tap that sees every packet (network order on the
// wire, compared as stored in `packet_type.type`).
constexpr u16 ETH_PROTO_ALL = 0x0003;

// Classic counters of a device.
struct net_device_stats {
    unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes, rx_errors, tx_errors, rx_dropped, tx_dropped,
        multicast, collisions, rx_length_errors, rx_over_errors, rx_crc_errors, rx_frame_errors,
        rx_fifo_errors, rx_missed_errors, tx_aborted_errors, tx_carrier_errors, tx_fifo_errors,
        tx_heartbeat_errors, tx_window_errors, rx_compressed, tx_compressed;
};
static_assert(sizeof(struct net_device_stats) == 23 * sizeof(unsigned long));

// The identifier a device may report for its physical port.
constexpr int MAX_PHYS_PORT_ID_LEN = 32;
struct netdev_phys_port_id {
    unsigned char id[MAX_PHYS_PORT_ID_LEN];
    unsigned char id_len;
};

// The same 23 counters, 64 bits wide: `rtnl_link_stats64` of the link ABI.

// One list of hardware addresses (unicast filter, multicast, own addresses).
struct netdev_hw_addr_list {
    struct list_head list;
    int count;
};

struct netdev_hw_addr {
    struct list_head list;
    unsigned char addr[32];
    unsigned char type;
    bool global_use;
    int sync_cnt;
    int refcount;
    int synced;
    struct rcu_head callback_head;
};

enum {
    NETDEV_HW_ADDR_T_LAN = 1,
    NETDEV_HW_ADDR_T_SAN = 2,
    NETDEV_HW_ADDR_T_SLAVE = 3,
    NETDEV_HW_ADDR_T_UNICAST = 4,
    NETDEV_HW_ADDR_T_MULTICAST = 5,
};

struct net_device;
struct dcbnl_rtnl_ops;

// Link-layer header operations.
struct header_ops {
    int (*create)(struct sk_buff *skb, struct net_device *dev, unsigned short type, const void *daddr,
                  const void *saddr, unsigned int len);
    int (*parse)(const struct sk_buff *skb, unsigned char *haddr);
    int (*rebuild)(struct sk_buff *skb);
    int (*cache)(const struct neighbour *neigh, struct hh_cache *hh, u16 type);
    void (*cache_update)(struct hh_cache *hh, const struct net_device *dev, const unsigned char *haddr);
};

// One transmit queue.
struct netdev_queue {
    struct net_device *dev;
    struct Qdisc *qdisc;
    struct Qdisc *qdisc_sleeping;
    struct kobject kobj;
    spinlock_t _xmit_lock;
    int xmit_lock_owner;
    unsigned long trans_start;
    unsigned long trans_timeout;
    unsigned long state;
    struct dql dql; // byte queue limits, hold time 250 ticks
} __aligned(64);

struct netdev_rx_queue {
    struct rps_map *rps_map;
    struct rps_dev_flow_table *rps_flow_table;
    struct kobject kobj;
    struct net_device *dev;
} __aligned(64);

struct netdev_tc_txq {
    u16 count;
    u16 offset;
};

// One NAPI context.
struct napi_struct {
    struct list_head poll_list;
    unsigned long state;
    int weight;
    unsigned int gro_count;
    int (*poll)(struct napi_struct *n, int quota);
    spinlock_t poll_lock;
    int poll_owner;
    struct net_device *dev;
    struct sk_buff *gro_list;
    struct sk_buff *skb;
    struct list_head dev_list;
    struct hlist_node napi_hash_node;
    unsigned int napi_id;
};

// A protocol handler or tap.
struct packet_type {
    u16 type; // network order
    struct net_device *dev;
    int (*func)(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt, struct net_device *orig_dev);
    bool (*id_match)(struct packet_type *pt, struct sock *sk);
    void *af_packet_priv;
    struct list_head list;
};

struct offload_callbacks {
    struct sk_buff *(*gso_segment)(struct sk_buff *skb, netdev_features_t features);
    int (*gso_send_check)(struct sk_buff *skb);
    struct sk_buff **(*gro_receive)(struct sk_buff **head, struct sk_buff *skb);
    int (*gro_complete)(struct sk_buff *skb, int nhoff);
};

struct packet_offload {
    u16 type; // network order
    struct offload_callbacks callbacks;
    struct list_head list;
};

// GRO state kept in a received buffer's control block.
struct napi_gro_cb {
    void *frag0;
    u32 frag0_len;
    int data_offset;
    u16 flush;
    u16 flush_id;
    u16 count;
    u8 same_flow;
    u8 free;
    unsigned long age;
    u16 proto;
    u16 udp_mark;
    u32 csum;
    struct sk_buff *last;
};

// Entry of a stacked-device adjacency list.
struct netdev_adjacent {
    struct net_device *dev;
    bool master;
    u16 ref_nr;
    void *private_; // "private" is a keyword here
    struct list_head list;
    struct rcu_head rcu;
};

typedef u16 (*select_queue_fallback_t)(struct net_device *dev, struct sk_buff *skb);

struct net_device_ops {
    int (*ndo_init)(struct net_device *dev);
    void (*ndo_uninit)(struct net_device *dev);
    int (*ndo_open)(struct net_device *dev);
    int (*ndo_stop)(struct net_device *dev);
    netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
    u16 (*ndo_select_queue)(struct net_device *dev, struct sk_buff *skb, void *accel_priv,
                            select_queue_fallback_t fallback);
    void (*ndo_change_rx_flags)(struct net_device *dev, int flags);
    void (*ndo_set_rx_mode)(struct net_device *dev);
    int (*ndo_set_mac_address)(struct net_device *dev, void *addr);
    int (*ndo_validate_addr)(struct net_device *dev);
    int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
    int (*ndo_set_config)(struct net_device *dev, struct ifmap *map);
    int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
    int (*ndo_neigh_setup)(struct net_device *dev, struct neigh_parms *p);
    void (*ndo_tx_timeout)(struct net_device *dev);
    struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev, struct rtnl_link_stats64 *storage);
    struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
    int (*ndo_vlan_rx_add_vid)(struct net_device *dev, u16 proto, u16 vid);
    int (*ndo_vlan_rx_kill_vid)(struct net_device *dev, u16 proto, u16 vid);
    void (*ndo_poll_controller)(struct net_device *dev);
    int (*ndo_netpoll_setup)(struct net_device *dev, struct netpoll_info *info, gfp_t gfp);
    void (*ndo_netpoll_cleanup)(struct net_device *dev);
    int (*ndo_busy_poll)(struct napi_struct *napi);
    int (*ndo_set_vf_mac)(struct net_device *dev, int queue, u8 *mac);
    int (*ndo_set_vf_vlan)(struct net_device *dev, int queue, u16 vlan, u8 qos);
    int (*ndo_set_vf_rate)(struct net_device *dev, int vf, int min_tx_rate, int max_tx_rate);
    int (*ndo_set_vf_spoofchk)(struct net_device *dev, int vf, bool setting);
    int (*ndo_get_vf_config)(struct net_device *dev, int vf, void *ivf);
    int (*ndo_set_vf_link_state)(struct net_device *dev, int vf, int link_state);
    int (*ndo_set_vf_port)(struct net_device *dev, int vf, struct nlattr *port[]);
    int (*ndo_get_vf_port)(struct net_device *dev, int vf, struct sk_buff *skb);
    int (*ndo_setup_tc)(struct net_device *dev, u8 tc);
    int (*ndo_fcoe_enable)(struct net_device *dev);
    int (*ndo_fcoe_disable)(struct net_device *dev);
    int (*ndo_fcoe_ddp_setup)(struct net_device *dev, u16 xid, void *sgl, unsigned int sgc);
    int (*ndo_fcoe_ddp_done)(struct net_device *dev, u16 xid);
    int (*ndo_fcoe_ddp_target)(struct net_device *dev, u16 xid, void *sgl, unsigned int sgc);
    int (*ndo_fcoe_get_hbainfo)(struct net_device *dev, void *info);
    int (*ndo_fcoe_get_wwn)(struct net_device *dev, u64 *wwn, int type);
    int (*ndo_rx_flow_steer)(struct net_device *dev, const struct sk_buff *skb, u16 rxq_index, u32 flow_id);
    int (*ndo_add_slave)(struct net_device *dev, struct net_device *slave_dev);
    int (*ndo_del_slave)(struct net_device *dev, struct net_device *slave_dev);
    netdev_features_t (*ndo_fix_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_set_features)(struct net_device *dev, netdev_features_t features);
    int (*ndo_neigh_construct)(struct neighbour *n);
    void (*ndo_neigh_destroy)(struct neighbour *n);
    int (*ndo_fdb_add)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                       u16 flags);
    int (*ndo_fdb_del)(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr);
    int (*ndo_fdb_dump)(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx);
    int (*ndo_bridge_setlink)(struct net_device *dev, struct nlmsghdr *nlh);
    int (*ndo_bridge_getlink)(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u32 filter_mask);
    int (*ndo_bridge_dellink)(struct net_device *dev, struct nlmsghdr *nlh);
    int (*ndo_change_carrier)(struct net_device *dev, bool new_carrier);
    int (*ndo_get_phys_port_id)(struct net_device *dev, void *ppid);
    void (*ndo_add_vxlan_port)(struct net_device *dev, unsigned short family, u16 port);
    void (*ndo_del_vxlan_port)(struct net_device *dev, unsigned short family, u16 port);
    void *(*ndo_dfwd_add_station)(struct net_device *pdev, struct net_device *dev);
    void (*ndo_dfwd_del_station)(struct net_device *pdev, void *priv);
    netdev_tx_t (*ndo_dfwd_start_xmit)(struct sk_buff *skb, struct net_device *dev, void *priv);
    int (*ndo_get_lock_subclass)(struct net_device *dev);
};

// The interface record.  The driver's private area follows at the next
// 32-byte boundary (netdev_priv).
struct net_device {
    char name[IFNAMSIZ];
    struct hlist_node name_hlist;
    char *ifalias;
    unsigned long mem_end;
    unsigned long mem_start;
    unsigned long base_addr;
    int irq;
    unsigned long state;
    struct list_head dev_list;
    struct list_head napi_list;
    struct list_head unreg_list;
    struct list_head close_list;
    struct {
        struct list_head upper;
        struct list_head lower;
    } adj_list;
    struct {
        struct list_head upper;
        struct list_head lower;
    } all_adj_list;
    netdev_features_t features;
    netdev_features_t hw_features;
    netdev_features_t wanted_features;
    netdev_features_t vlan_features;
    netdev_features_t hw_enc_features;
    netdev_features_t mpls_features;
    int ifindex;
    int iflink;
    struct net_device_stats stats;
    atomic_long_t rx_dropped;
    atomic_long_t tx_dropped;
    atomic_t carrier_changes;
    const struct iw_handler_def *wireless_handlers;
    struct iw_public_data *wireless_data;
    const struct net_device_ops *netdev_ops;
    const struct ethtool_ops *ethtool_ops;
    const void *fwd_ops;
    const struct header_ops *header_ops;
    unsigned int flags;
    unsigned int priv_flags;
    unsigned short gflags;
    unsigned short padded;
    unsigned char operstate;
    unsigned char link_mode;
    unsigned char if_port;
    unsigned char dma;
    unsigned int mtu;
    unsigned short type;
    unsigned short hard_header_len;
    unsigned short needed_headroom;
    unsigned short needed_tailroom;
    unsigned char perm_addr[32];
    unsigned char addr_assign_type;
    unsigned char addr_len;
    unsigned short neigh_priv_len;
    unsigned short dev_id;
    unsigned short dev_port;
    spinlock_t addr_list_lock;
    struct netdev_hw_addr_list uc;
    struct netdev_hw_addr_list mc;
    struct netdev_hw_addr_list dev_addrs;
    struct kset *queues_kset;
    bool uc_promisc;
    unsigned int promiscuity;
    unsigned int allmulti;
    struct vlan_info *vlan_info; // the VLAN ids and devices on this one (RCU)
    void *tipc_ptr;
    void *atalk_ptr;
    void *ip_ptr;
    void *dn_ptr;
    void *ip6_ptr;
    void *ax25_ptr;
    void *ieee80211_ptr;
    unsigned long last_rx;
    unsigned char *dev_addr;
    struct netdev_rx_queue *_rx;
    unsigned int num_rx_queues;
    unsigned int real_num_rx_queues;
    rx_handler_func_t *rx_handler;
    void *rx_handler_data;
    struct netdev_queue *ingress_queue;
    unsigned char broadcast[32];
    struct netdev_queue *_tx;
    unsigned int num_tx_queues;
    unsigned int real_num_tx_queues;
    struct Qdisc *qdisc;
    unsigned long tx_queue_len;
    spinlock_t tx_global_lock;
    struct xps_dev_maps *xps_maps;
    struct cpu_rmap *rx_cpu_rmap;
    unsigned long trans_start;
    int watchdog_timeo;
    struct timer_list watchdog_timer;
    int *pcpu_refcnt; // per-CPU
    struct list_head todo_list;
    struct hlist_node index_hlist;
    struct list_head link_watch_list;
    unsigned char reg_state;
    bool dismantle;
    unsigned short rtnl_link_state;
    void (*destructor)(struct net_device *dev);
    struct netpoll_info *npinfo;
    struct net *nd_net;
    union {
        void *ml_priv;
        void *lstats;
        void *tstats;
        void *dstats;
        void *vstats;
    };
    void *garp_port;
    void *mrp_port;
    struct device dev;
    const struct attribute_group *sysfs_groups[4];
    const struct attribute_group *sysfs_rx_queue_group;
    const struct rtnl_link_ops *rtnl_link_ops;
    unsigned int gso_max_size;
    u16 gso_max_segs;
    const struct dcbnl_rtnl_ops *dcbnl_ops;
    u8 num_tc;
    struct netdev_tc_txq tc_to_txq[16];
    u8 prio_tc_map[16];
    unsigned int fcoe_ddp_xid;
    struct netprio_map *priomap;
    struct phy_device *phydev;
    void *qdisc_tx_busylock;
    int group;
    struct {
        int dummy;
    } pm_qos_req;
};

// The interface's name as messages give it.
static inline const char *netdev_name(const struct net_device *dev)
{
    return dev->reg_state == NETREG_REGISTERED ? dev->name : "(unregistered net_device)";
}

static inline void *netdev_priv(const struct net_device *dev)
{
    return (char *)dev + ((sizeof(struct net_device) + 31) & ~size_t(31));
}

static inline struct net *dev_net(const struct net_device *dev) { return dev->nd_net; }
static inline void dev_net_set(struct net_device *dev, struct net *net) { dev->nd_net = net; }

static inline struct net_device *to_net_dev(struct device *d)
{
    return (struct net_device *)((char *)d - __builtin_offsetof(struct net_device, dev));
}

static inline struct netdev_queue *netdev_get_tx_queue(const struct net_device *dev, unsigned int index)
{
    return &dev->_tx[index];
}

// Notifier information blocks.
struct netdev_notifier_info {
    struct net_device *dev;
};
struct netdev_notifier_change_info {
    struct netdev_notifier_info info;
    unsigned int flags_changed;
};
static inline struct net_device *netdev_notifier_info_to_dev(const struct netdev_notifier_info *info)
{
    return info->dev;
}

// Boot-time settings ("netdev=", "ether=").
struct netdev_boot_setup {
    char name[16];
    struct {
        unsigned long mem_start;
        unsigned long mem_end;
        unsigned short base_addr;
        unsigned char irq;
        unsigned char dma;
        unsigned char port;
    } map;
};
constexpr int NETDEV_BOOT_SETUP_MAX = 8;

// Tunables.
extern int netdev_max_backlog;
extern int netdev_tstamp_prequeue;
extern int weight_p;
extern int netdev_budget;
extern int netdev_flow_limit_table_len;
extern rwlock_t dev_base_lock;

// Registration and lifecycle.
struct net_device *alloc_netdev_mqs(int sizeof_priv, const char *name, void (*setup)(struct net_device *),
                                    unsigned int txqs, unsigned int rxqs);
void free_netdev(struct net_device *dev);
void netdev_freemem(struct net_device *dev);
int register_netdevice(struct net_device *dev);
int register_netdev(struct net_device *dev);
void unregister_netdevice_queue(struct net_device *dev, struct list_head *head);
void unregister_netdevice_many(struct list_head *head);
void unregister_netdev(struct net_device *dev);
int dev_change_net_namespace(struct net_device *dev, struct net *net, const char *pat);
void netdev_run_todo(void);
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);
int call_netdevice_notifiers(unsigned long val, struct net_device *dev);
int call_netdevice_notifiers_info(unsigned long val, struct net_device *dev, struct netdev_notifier_info *info);
bool dev_valid_name(const char *name);
int dev_alloc_name(struct net_device *dev, const char *name);
int dev_get_valid_name(struct net *net, struct net_device *dev, const char *name);
int dev_new_index(struct net *net);
void init_dummy_netdev(struct net_device *dev);
void synchronize_net(void);
int netdev_refcnt_read(const struct net_device *dev);
void netdev_set_default_ethtool_ops(struct net_device *dev, const struct ethtool_ops *ops);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);

// State and configuration.
int dev_open(struct net_device *dev);
int dev_close(struct net_device *dev);
int dev_close_many(struct list_head *head);
int __dev_close(struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags);
int __dev_change_flags(struct net_device *dev, unsigned int flags);
void __dev_notify_flags(struct net_device *dev, unsigned int old_flags, unsigned int gchanges);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_set_promiscuity(struct net_device *dev, int inc);
int dev_set_allmulti(struct net_device *dev, int inc);
void dev_set_rx_mode(struct net_device *dev);
void __dev_set_rx_mode(struct net_device *dev);
int dev_set_mtu(struct net_device *dev, int new_mtu);
int dev_set_mac_address(struct net_device *dev, struct sockaddr *sa);
int dev_change_name(struct net_device *dev, const char *newname);
int dev_set_alias(struct net_device *dev, const char *alias, size_t len);
void dev_set_group(struct net_device *dev, int group);
int dev_change_carrier(struct net_device *dev, bool new_carrier);
// The driver's identifier of the device's physical port, or -EOPNOTSUPP.
int dev_get_phys_port_id(struct net_device *dev, struct netdev_phys_port_id *ppid);
void netdev_state_change(struct net_device *dev);
void netdev_features_change(struct net_device *dev);
void netdev_notify_peers(struct net_device *dev);
void netdev_update_features(struct net_device *dev);
int __netdev_update_features(struct net_device *dev);
void netdev_change_features(struct net_device *dev);
void dev_disable_lro(struct net_device *dev);
netdev_features_t netdev_increment_features(netdev_features_t all, netdev_features_t one,
                                            netdev_features_t mask);

// Transmit.
int dev_queue_xmit(struct sk_buff *skb);
int dev_queue_xmit_accel(struct sk_buff *skb, void *accel_priv);
int dev_hard_start_xmit(struct sk_buff *skb, struct net_device *dev, struct netdev_queue *txq);
void dev_queue_xmit_nit(struct sk_buff *skb, struct net_device *dev);
netdev_features_t netif_skb_features(struct sk_buff *skb);
u16 skb_network_protocol(struct sk_buff *skb, int *depth);
struct sk_buff *__skb_gso_segment(struct sk_buff *skb, netdev_features_t features, bool tx_path);
struct sk_buff *skb_mac_gso_segment(struct sk_buff *skb, netdev_features_t features);
int skb_checksum_help(struct sk_buff *skb);
void __netif_schedule(struct Qdisc *q);
void __dev_kfree_skb_irq(struct sk_buff *skb, int reason);
void __dev_kfree_skb_any(struct sk_buff *skb, int reason);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
int dev_loopback_xmit(struct sk_buff *skb);
u16 __skb_tx_hash(const struct net_device *dev, struct sk_buff *skb, unsigned int num_tx_queues);
struct netdev_queue *netdev_pick_tx(struct net_device *dev, struct sk_buff *skb, void *accel_priv);
enum { SKB_REASON_CONSUMED = 0, SKB_REASON_DROPPED = 1 };

// Receive.
void dev_add_pack(struct packet_type *pt);
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
void dev_add_offload(struct packet_offload *po);
void dev_remove_offload(struct packet_offload *po);
struct packet_offload *gro_find_receive_by_type(u16 type);
struct packet_offload *gro_find_complete_by_type(u16 type);
int netif_rx(struct sk_buff *skb);
int netif_rx_ni(struct sk_buff *skb);
int netif_receive_skb(struct sk_buff *skb);
int netdev_rx_handler_register(struct net_device *dev, rx_handler_func_t *rx_handler, void *rx_handler_data);
void netdev_rx_handler_unregister(struct net_device *dev);
int dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
int __dev_forward_skb(struct net_device *dev, struct sk_buff *skb);
bool is_skb_forwardable(struct net_device *dev, struct sk_buff *skb);
void net_enable_timestamp(void);
void net_disable_timestamp(void);
void netdev_rx_csum_fault(struct net_device *dev);
struct sk_buff *skb_vlan_untag(struct sk_buff *skb);

// NAPI and GRO.
void netif_napi_add(struct net_device *dev, struct napi_struct *napi, int (*poll)(struct napi_struct *, int),
                    int weight);
void netif_napi_del(struct napi_struct *napi);
void __napi_schedule(struct napi_struct *n);
void napi_complete(struct napi_struct *n);
void __napi_complete(struct napi_struct *n);
void napi_hash_add(struct napi_struct *napi);
void napi_hash_del(struct napi_struct *napi);
struct napi_struct *napi_by_id(unsigned int napi_id);
gro_result_t napi_gro_receive(struct napi_struct *napi, struct sk_buff *skb);
gro_result_t napi_gro_frags(struct napi_struct *napi);
struct sk_buff *napi_get_frags(struct napi_struct *napi);
void napi_gro_flush(struct napi_struct *napi, bool flush_old);
void napi_disable(struct napi_struct *n);
int napi_gro_complete(struct sk_buff *skb);

// Adjacency.
int netdev_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link(struct net_device *dev, struct net_device *upper_dev);
int netdev_master_upper_dev_link_private(struct net_device *dev, struct net_device *upper_dev, void *priv);
void netdev_upper_dev_unlink(struct net_device *dev, struct net_device *upper_dev);
bool netdev_has_upper_dev(struct net_device *dev, struct net_device *upper_dev);
struct net_device *netdev_master_upper_dev_get(struct net_device *dev);
struct net_device *netdev_master_upper_dev_get_rcu(struct net_device *dev);
struct net_device *netdev_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_all_upper_get_next_dev_rcu(struct net_device *dev, struct list_head **iter);
struct net_device *netdev_lower_get_next(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_next_private_rcu(struct net_device *dev, struct list_head **iter);
void *netdev_lower_get_first_private_rcu(struct net_device *dev);
void *netdev_adjacent_get_private(struct list_head *adj_list);
void *netdev_lower_dev_get_private(struct net_device *dev, struct net_device *lower_dev);
int dev_get_nest_level(struct net_device *dev, bool (*type_check)(struct net_device *dev));
void netdev_adjacent_rename_links(struct net_device *dev, char *oldname);
void netif_stacked_transfer_operstate(const struct net_device *rootdev, struct net_device *dev);

// Lookups, boot settings, statistics, queue counts, messages.
struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index_rcu(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_getbyhwaddr_rcu(struct net *net, unsigned short type, const char *hwaddr);
struct net_device *__dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_getfirstbyhwtype(struct net *net, unsigned short type);
struct net_device *dev_get_by_flags_rcu(struct net *net, unsigned short flags, unsigned short mask);
int netdev_get_name(struct net *net, char *name, int ifindex);
int netdev_boot_setup_check(struct net_device *dev);
unsigned long netdev_boot_base(const char *prefix, int unit);
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
void netdev_stats_to_stats64(struct rtnl_link_stats64 *stats64, const struct net_device_stats *netdev_stats);
int netif_set_real_num_tx_queues(struct net_device *dev, unsigned int txq);
int netif_set_real_num_rx_queues(struct net_device *dev, unsigned int rxq);
int netif_get_num_default_rss_queues(void);
struct netdev_queue *dev_ingress_queue_create(struct net_device *dev);
const char *netdev_drivername(const struct net_device *dev);
__printf(3, 4) int netdev_printk(const char *level, const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_emerg(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_alert(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_crit(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_err(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_warn(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_notice(const struct net_device *dev, const char *format, ...);
__printf(2, 3) int netdev_info(const struct net_device *dev, const char *format, ...);
// A debug message about a device: printed while its site is enabled.
#ifdef TOVIX_HOST
#define netdev_dbg(dev, fmt, ...) no_printk(KERN_DEBUG fmt, ##__VA_ARGS__)
#else
#define netdev_dbg(dev, fmt, ...) dynamic_netdev_dbg(dev, fmt, ##__VA_ARGS__)
#endif

// Hardware address lists.
void __hw_addr_init(struct netdev_hw_addr_list *list);
void __hw_addr_flush(struct netdev_hw_addr_list *list);
int __hw_addr_sync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_multiple(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list,
                            int addr_len);
void __hw_addr_unsync(struct netdev_hw_addr_list *to_list, struct netdev_hw_addr_list *from_list, int addr_len);
int __hw_addr_sync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                       int (*sync)(struct net_device *, const unsigned char *),
                       int (*unsync)(struct net_device *, const unsigned char *));
void __hw_addr_unsync_dev(struct netdev_hw_addr_list *list, struct net_device *dev,
                          int (*unsync)(struct net_device *, const unsigned char *));
int dev_addr_init(struct net_device *dev);
void dev_addr_flush(struct net_device *dev);
int dev_addr_add(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
int dev_addr_del(struct net_device *dev, const unsigned char *addr, unsigned char addr_type);
void dev_uc_init(struct net_device *dev);
void dev_mc_init(struct net_device *dev);
int dev_uc_add(struct net_device *dev, const unsigned char *addr);
int dev_uc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_uc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_excl(struct net_device *dev, const unsigned char *addr);
int dev_mc_add_global(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
int dev_mc_del_global(struct net_device *dev, const unsigned char *addr);
void dev_uc_flush(struct net_device *dev);
void dev_mc_flush(struct net_device *dev);
int dev_uc_sync(struct net_device *to, struct net_device *from);
int dev_uc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_uc_unsync(struct net_device *to, struct net_device *from);
int dev_mc_sync(struct net_device *to, struct net_device *from);
int dev_mc_sync_multiple(struct net_device *to, struct net_device *from);
void dev_mc_unsync(struct net_device *to, struct net_device *from);

// Link watch and carrier.
void linkwatch_fire_event(struct net_device *dev);
void linkwatch_init_dev(struct net_device *dev);
void linkwatch_forget_dev(struct net_device *dev);
void linkwatch_run_queue(void);
void netif_carrier_on(struct net_device *dev);
void netif_carrier_off(struct net_device *dev);
unsigned long dev_trans_start(struct net_device *dev);

// Device ioctls.
typedef int gifconf_func_t(struct net_device *dev, char *bufptr, int len);
int register_gifconf(unsigned int family, gifconf_func_t *gifconf);
void dev_load(struct net *net, const char *name);
int dev_ioctl(struct net *net, unsigned int cmd, void *arg);

} // extern "C"

// The `state` words are unsigned long, one bitmap word on this machine.
// (Host tests include this header for its records and never touch device
// state, whose words are wider there.)
#ifndef TOVIX_HOST
static_assert(sizeof(unsigned long) == sizeof(bitmap_word));
#endif
static inline volatile bitmap_word *netdev_state_word(volatile unsigned long *w)
{
    return (volatile bitmap_word *)w;
}
static inline const volatile bitmap_word *netdev_state_word(const volatile unsigned long *w)
{
    return (const volatile bitmap_word *)w;
}

// Small state helpers.
static inline bool netif_running(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_START, netdev_state_word(&dev->state));
}
static inline bool netif_device_present(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_PRESENT, netdev_state_word(&dev->state));
}
static inline bool netif_carrier_ok(const struct net_device *dev)
{
    return !test_bit(__LINK_STATE_NOCARRIER, netdev_state_word(&dev->state));
}
static inline bool netif_dormant(const struct net_device *dev)
{
    return test_bit(__LINK_STATE_DORMANT, netdev_state_word(&dev->state));
}
static inline bool netif_tx_queue_stopped(const struct netdev_queue *q)
{
    return test_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&q->state));
}
static inline bool netif_xmit_frozen_or_stopped(const struct netdev_queue *q)
{
    return (q->state & ((1UL << __QUEUE_STATE_DRV_XOFF) | (1UL << __QUEUE_STATE_STACK_XOFF) |
                        (1UL << __QUEUE_STATE_FROZEN))) != 0;
}
static inline void netif_tx_start_queue(struct netdev_queue *q) { clear_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&q->state)); }
static inline void netif_tx_stop_queue(struct netdev_queue *q) { set_bit(__QUEUE_STATE_DRV_XOFF, netdev_state_word(&q->state)); }
static inline void netif_start_queue(struct net_device *dev) { netif_tx_start_queue(&dev->_tx[0]); }
static inline void netif_stop_queue(struct net_device *dev) { netif_tx_stop_queue(&dev->_tx[0]); }
static inline bool netif_is_loopback(const struct net_device *dev) { return dev->flags & IFF_LOOPBACK; }

// Lets a driver's interrupt handler claim its NAPI context.
static inline bool napi_schedule_prep(struct napi_struct *n)
{
    return !test_bit(NAPI_STATE_DISABLE, netdev_state_word(&n->state)) && !test_and_set_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state));
}
static inline void napi_schedule(struct napi_struct *n)
{
    if (napi_schedule_prep(n))
        __napi_schedule(n);
}
static inline void napi_enable(struct napi_struct *n)
{
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    clear_bit(NAPI_STATE_SCHED, netdev_state_word(&n->state));
}

static inline struct net_device *alloc_netdev(int sizeof_priv, const char *name,
                                              void (*setup)(struct net_device *))
{
    return alloc_netdev_mqs(sizeof_priv, name, setup, 1, 1);
}

static inline int dev_hard_header(struct sk_buff *skb, struct net_device *dev, unsigned short type,
                                  const void *daddr, const void *saddr, unsigned int len)
{
    if (!dev->header_ops || !dev->header_ops->create)
        return 0;
    return dev->header_ops->create(skb, dev, type, daddr, saddr, len);
}

// ---- Per-processor receive state and the steering tables, shared with the
// core sysctls (backlog length, flow limits, the socket flow table).

#include <tovix/percpu-alloc.h>
#include <tovix/skbuff.h>
#include <tovix/smp.h>

struct sd_flow_limit {
    u64 count;
    u32 num_buckets;
    u32 history_head;
    u16 history[128];
    u8 buckets[];
};

// One per processor.
struct softnet_data {
    struct Qdisc *output_queue;
    struct Qdisc **output_queue_tailp;
    struct list_head poll_list;
    struct sk_buff *completion_queue;
    struct sk_buff_head process_queue;
    unsigned int processed;
    unsigned int time_squeeze;
    unsigned int cpu_collision;
    unsigned int received_rps;
    struct softnet_data *rps_ipi_list;
    struct call_single_data csd;
    struct softnet_data *rps_ipi_next;
    unsigned int cpu;
    unsigned int input_queue_head;
    unsigned int input_queue_tail;
    unsigned int dropped;
    struct sk_buff_head input_pkt_queue;
    struct napi_struct backlog;
    struct sd_flow_limit *flow_limit;
} __aligned(64);

struct rps_map {
    unsigned int len;
    struct rcu_head rcu;
    u16 cpus[];
};
struct rps_dev_flow {
    u16 cpu;
    u16 filter;
    unsigned int last_qtail;
};
struct rps_dev_flow_table {
    unsigned int mask;
    struct rcu_head rcu;
    struct rps_dev_flow flows[];
};
struct rps_sock_flow_table {
    unsigned int mask;
    u16 ents[];
};
constexpr u16 RPS_NO_CPU = 0xffff;

// Transmit steering: the queues one processor may use.
struct xps_map {
    unsigned int len;
    unsigned int alloc_len;
    struct rcu_head rcu;
    u16 queues[];
};
struct xps_dev_maps {
    struct rcu_head rcu;
    struct xps_map *cpu_map[]; // nr_cpu_ids entries
};

extern "C" {

DECLARE_PER_CPU(struct softnet_data, softnet_data);
// The socket flow table (RCU; none until the sysctl sizes it) and the
// switch that turns steering on while any table exists (a count).
extern struct rps_sock_flow_table *rps_sock_flow_table;
extern int rps_needed;

} // extern "C"

// The per-CPU backlog record of `cpu`.
static inline struct softnet_data *softnet_of(int cpu) { return &per_cpu(softnet_data, cpu); }

#ifndef TOVIX_HOST
#include <tovix/interrupt.h>
#include <tovix/irqflags.h>
#include <tovix/x86/hardirq.h>

extern "C" {
// On while any socket wants receive time stamps (a count).
extern int netstamp_needed;
}

// The backlog's queue lock is only ever taken with this CPU's interrupts
// stalled by the enqueue and the poll, which already keeps the holder from
// being preempted: the ticket lock alone, without the preemption count of
// spin_lock.  Other holders (flush_backlog, a dead CPU's take-over) take
// the same lock with the ordinary forms.
static __always_inline void backlog_lock(struct softnet_data *sd)
{
    arch_spin_lock(&sd->input_pkt_queue.lock.rlock.raw_lock);
}
static __always_inline void backlog_unlock(struct softnet_data *sd)
{
    arch_spin_unlock(&sd->input_pkt_queue.lock.rlock.raw_lock);
}

// netif_rx in line for a driver whose every frame is one (lo): with no
// time stamp or steering wanted and this CPU's backlog below half its
// limit (where the flow limit starts to look), the frame goes straight
// onto it, the first one scheduling the backlog; anything else is
// netif_rx's.
static __always_inline int netif_rx_here(struct sk_buff *skb)
{
    if (unlikely(__atomic_load_n(&netstamp_needed, __ATOMIC_RELAXED) |
                 __atomic_load_n(&rps_needed, __ATOMIC_RELAXED)))
        return netif_rx(skb);
    bool was = local_irq_stall();
    struct softnet_data *sd = this_cpu_ptr(&softnet_data);
    backlog_lock(sd);
    unsigned int qlen = skb_queue_len(&sd->input_pkt_queue);
    if (unlikely(qlen >= (unsigned int)(netdev_max_backlog >> 1))) {
        backlog_unlock(sd);
        local_irq_unstall_unless(was);
        return netif_rx(skb);
    }
    // Plain writes: the queue lock guards the backlog's state.  A frame
    // finds the backlog idle about as often as not (every one, when
    // frames come one at a time): no branch is the rare one.
    if (__builtin_expect_with_probability(!qlen && !(sd->backlog.state & (1UL << NAPI_STATE_SCHED)), 1, 0.5)) {
        sd->backlog.state |= 1UL << NAPI_STATE_SCHED;
        list_add_tail(&sd->backlog.poll_list, &sd->poll_list);
        or_softirq_pending(1u << NET_RX_SOFTIRQ);
    }
    __skb_queue_tail(&sd->input_pkt_queue, skb);
    ++sd->input_queue_tail;
    backlog_unlock(sd);
    local_irq_unstall_unless(was);
    return RX_RESULT_SUCCESS;
}
#endif


// The notifier events that only stacked devices and type changes raise;
// the routing netlink's notifier names them to pass them over.
enum {
    NETDEV_EVT_REBOOT = 3,
    NETDEV_EVT_BONDING_FAILOVER = 12,
    NETDEV_EVT_PRE_TYPE_CHANGE = 14,
    NETDEV_EVT_POST_TYPE_CHANGE = 15,
    NETDEV_EVT_RELEASE = 18,
    NETDEV_EVT_JOIN = 20,
};
