// Network namespaces: one `net` per isolated copy of the networking state
// (devices, sockets, sysctls, /proc/net).  `init_net` is static and lives
// for good; others are made by clone, unshare and setns with CLONE_NEWNET
// through `copy_net_ns` and destroyed, in batches, by the "netns" work once
// their last active reference (`count`) goes.
//
// Every subsystem with per-namespace state registers a `pernet_operations`
// record.  Subsystem records run before every device record when a
// namespace is made and after them (in reverse) when it dies; a record
// registered while namespaces exist runs on each of them at once.
//
// Locking: `net_mutex` serialises creation, destruction and registration;
// the namespace list changes under it and the RTNL, and is read under RCU
// or either lock.  `__put_net` may be called from any context.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/mutex.h>
#include <tovix/netns_ipv4.h>
#include <tovix/netns_ipv6.h>
#include <tovix/netns_xfrm.h>
#include <tovix/netns_zarkle.h>
#include <tovix/rculist.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/sysctl.h>
#include <tovix/types.h>

struct ctl_table_header;
struct net_device;
struct net_generic;
struct proc_dir_entry;
struct sock;
struct user_namespace;
struct nsproxy;
struct task_struct;
struct fib_rules_ops;

// Device hash tables of a namespace: 256 buckets each.
constexpr unsigned int NETDEV_HASHBITS = 8;
constexpr unsigned int NETDEV_HASHENTRIES = 1u << NETDEV_HASHBITS;

// Per-CPU protocol usage counters of a namespace: one per protocol index.
constexpr int PROTO_INUSE_NR = 64;
struct prot_inuse {
    int val[PROTO_INUSE_NR];
};

// The socket core's part of a namespace.
struct netns_core {
    struct ctl_table_header *sysctl_hdr;
    int sysctl_somaxconn;
    struct prot_inuse *inuse; // per-CPU
};

// The per-protocol parts of a namespace.  They carry nothing until their
// protocols are built; each owner adds its fields here.
// The namespace's statistics counters (<tovix/snmp.h>): per-CPU blocks,
// except the ICMP-by-type block, which all CPUs share.
struct ipstats_mib;
struct icmp_mib;
struct icmpmsg_mib;
struct tcp_mib;
struct udp_mib;
struct tovix_mib;
struct netns_mib {
    struct tcp_mib *tcp_statistics;
    struct ipstats_mib *ip_statistics;
    struct tovix_mib *net_statistics;
    struct udp_mib *udp_statistics;
    struct udp_mib *udplite_statistics;
    struct icmp_mib *icmp_statistics;
    struct icmpmsg_mib *icmpmsg_statistics;
};
// Packet sockets: the namespace's sockets (RCU readers: the device
// notifier and /proc/net/packet), changed under the mutex.
struct netns_packet {
    struct mutex sklist_lock;
    struct hlist_head sklist;
};
// Local sockets: the datagram queue limit new sockets copy (net.unix).
struct netns_unix {
    int sysctl_max_dgram_qlen;
    struct ctl_table_header *ctl;
};
struct netns_ieee802154_lowpan {};
struct netns_sctp {};
struct netns_dccp {};
struct netns_xt {};
struct netns_ct {};
struct netns_nftables {};
struct netns_nf_frag {};
struct netns_ipvs;

struct net {
    atomic_t passive; // references that keep the memory
    atomic_t count;   // active references; 0 starts destruction
    spinlock_t rules_mod_lock;

    struct list_head list;         // in net_namespace_list
    struct list_head cleanup_list; // on the list of dying namespaces
    struct list_head exit_list;    // while the exit methods run

    struct user_namespace *user_ns; // counted
    unsigned int proc_inum;         // the namespace file's inode number

    struct proc_dir_entry *proc_net;
    struct proc_dir_entry *proc_net_stat;

    struct ctl_table_set sysctls;

    struct sock *rtnl;      // the routing netlink socket
    struct sock *genl_sock; // the generic netlink socket

    struct list_head dev_base_head;    // devices in registration order
    struct hlist_head *dev_name_head;  // NETDEV_HASHENTRIES buckets by name
    struct hlist_head *dev_index_head; // NETDEV_HASHENTRIES buckets by index
    unsigned int dev_base_seq;         // list generation; never 0
    int ifindex;                       // last index handed out
    unsigned int dev_unreg_count;      // unregistered, not yet released

    struct list_head rules_ops; // policy-rule families

    struct net_device *loopback_dev;
    struct netns_core core;
    struct netns_mib mib;
    struct netns_packet packet;
    struct netns_unix unx;
    struct netns_ipv4 ipv4;
    struct netns_ipv6 ipv6;
    struct netns_ieee802154_lowpan ieee802154_lowpan;
    struct netns_sctp sctp;
    struct netns_dccp dccp;
    struct netns_zk zk;
    struct netns_xt xt;
    struct netns_ct ct;
    struct netns_nftables zkt;
    struct netns_nf_frag zk_frag;
    struct sock *zknl;
    struct sock *zknl_stash;
    struct list_head wext_nlevents; // queued wireless events
    struct net_generic *gen;        // RCU
    struct netns_xfrm xfrm;
    struct netns_ipvs *ipvs;
    struct sock *diag_nlsk;
    atomic_t fnhe_genid;
};

// The private blocks of pernet records: slot id N at ptr[N - 1].
struct net_generic {
    unsigned int len;
    struct callback_head rcu;
    void *ptr[];
};

// Records name only the fields they use; the rest start empty.
struct pernet_operations {
    struct list_head list = {};
    int (*init)(struct net *net) = nullptr;
    void (*exit)(struct net *net) = nullptr;
    void (*exit_batch)(struct list_head *net_exit_list) = nullptr; // nets linked by exit_list
    int *id = nullptr; // receives the record's generic slot id (none: no block)
    size_t size = 0;   // bytes of the private block, 0 for none
};

// A namespace's sysctl tables hang under /proc/sys/net of its own set.
struct ctl_table;

extern "C" {

extern struct net init_net;
extern struct list_head net_namespace_list;
extern struct mutex net_mutex;

// The caller's namespace (flags without CLONE_NEWNET: `old` with a new
// reference) or a new one owned by `user_ns`; an error pointer on failure.
struct net *copy_net_ns(unsigned long flags, struct user_namespace *user_ns, struct net *old);
struct net *get_net_ns_by_pid(int pid);
struct net *get_net_ns_by_fd(int fd);

int register_pernet_subsys(struct pernet_operations *ops);
void unregister_pernet_subsys(struct pernet_operations *ops);
int register_pernet_device(struct pernet_operations *ops);
void unregister_pernet_device(struct pernet_operations *ops);

// Called when `count` reaches 0: queues the namespace for the "netns" work.
void __put_net(struct net *net);
// Waits until every namespace queued for destruction so far is gone.
void net_ns_barrier(void);
// Drops a passive reference; the last frees the memory.
void net_drop_ns(void *net);

struct ctl_table_header *register_net_sysctl(struct net *net, const char *path, struct ctl_table *table);
void unregister_net_sysctl_table(struct ctl_table_header *header);

// Network start-up: init_net and the record machinery, then the
// per-namespace sysctl sets.  Runs before any other network initcall.
int net_ns_init(void);
int net_sysctl_init(void);

} // extern "C"

static inline struct net *get_net(struct net *net)
{
    atomic_inc(&net->count);
    return net;
}

// A reference unless the namespace is already dying; null then.
static inline struct net *maybe_get_net(struct net *net)
{
    if (!atomic_inc_not_zero(&net->count))
        return nullptr;
    return net;
}

static inline void put_net(struct net *net)
{
    if (atomic_dec_and_test(&net->count))
        __put_net(net);
}

static inline bool net_eq(const struct net *a, const struct net *b) { return a == b; }

// Kernel sockets hold no reference on their namespace; these hand one over.
static inline struct net *hold_net(struct net *net) { return net; }
static inline void release_net(struct net *) {}

// The record's private block in `net` (RCU reader or a reference held).
static inline void *net_generic(const struct net *net, int id)
{
    rcu_read_lock();
    struct net_generic *ng = rcu_dereference(net->gen);
    void *ptr = ng->ptr[id - 1];
    rcu_read_unlock();
    return ptr;
}

// Every live namespace; the caller holds the RTNL, net_mutex or RCU.
#define for_each_net(VAR) list_for_each_entry(VAR, &net_namespace_list, list)
#define for_each_net_rcu(VAR) list_for_each_entry_rcu(VAR, &net_namespace_list, list)
