// What the device core's files share among themselves and nobody else
// needs: the per-processor receive and transmit state and the helpers
// that cross file boundaries inside net/core.
#pragma once

#include <tovix/netdevice.h>
#include <tovix/skbuff.h>
#include <tovix/percpu-alloc.h>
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
DECLARE_PER_CPU(int, xmit_recursion);

extern struct list_head ptype_all;
extern struct list_head ptype_base[16];
extern spinlock_t ptype_lock;
extern struct rps_sock_flow_table *rps_sock_flow_table;
extern int rps_needed;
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

// The per-CPU backlog record of `cpu`.
static inline struct softnet_data *softnet_of(int cpu) { return &per_cpu(softnet_data, cpu); }
