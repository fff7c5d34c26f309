// What the device core's files share among themselves and nobody else
// needs: the per-processor receive and transmit state and the helpers
// that cross file boundaries inside net/core.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/percpu-alloc.h>
#include <tovix/smp.h>

extern "C" {

DECLARE_PER_CPU(int, xmit_recursion);

extern struct list_head ptype_all;
extern struct list_head ptype_base[16];
extern spinlock_t ptype_lock;
extern int netstamp_needed;

// Receive: the internal entry points shared by NAPI, loopback and GRO.
int netif_rx_internal(struct sk_buff *skb);
int netif_receive_skb_internal(struct sk_buff *skb);
void flush_backlog_of(struct net_device *dev);
void net_dev_rx_init(void);
void net_dev_tx_init(void);
int process_backlog(struct napi_struct *napi, int quota);
struct list_head *netdev_offload_list(void);

// Transmit: XPS clean-up at unregistration.
void netif_reset_xps_queues_gt(struct net_device *dev, u16 index);
int netif_set_xps_queue(struct net_device *dev, const struct cpumask *mask, u16 index);
// Transmit: what netpoll shares with the queued path when it hands a
// frame to a driver itself.
struct sk_buff *vlan_insert_tag_sw(struct sk_buff *skb);
bool dev_can_insert_tag(struct net_device *dev, const struct sk_buff *skb, netdev_features_t features);
void txq_trans_update(struct netdev_queue *txq);

// Adjacency: links of a device that go with it.
bool netdev_has_any_upper_dev(struct net_device *dev);

// Link watch: its work item, prepared at start-up.
void linkwatch_setup(void);

// /proc/net and the ioctl side: per-namespace set-up.
int dev_proc_init(void);

// Names: exported for rename.
int netdev_name_hash_bucket(const char *name);
void netdev_name_node_add(struct net_device *dev);
void netdev_name_node_del(struct net_device *dev);

// The RTNL check with the caller's location.
void netdev_assert_rtnl(const char *file, int line);

} // extern "C"

#define NETDEV_ASSERT_RTNL() netdev_assert_rtnl(__FILE__, __LINE__)


extern "C" {
// Takes the RTNL once no namespace has devices in mid-unregistration
// (link kinds leave only then).
void rtnl_lock_unregistering_all(void);
} // extern "C"
