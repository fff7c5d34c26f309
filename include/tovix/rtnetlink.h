// The RTNL: the one mutex that serialises all network configuration
// (device registration, state changes, namespace moves).  Releasing it
// with `rtnl_unlock` also finishes the device unregistrations queued
// under it (`netdev_run_todo`, after the mutex is dropped); code that
// must not do that work uses `__rtnl_unlock`.
//
// Lock order: net_mutex before the RTNL.
#pragma once

#include <tovix/compiler.h>

struct mutex;

extern "C" {

void rtnl_lock(void);
void rtnl_unlock(void);
void __rtnl_unlock(void);
// 1 when taken, 0 when busy.
int rtnl_trylock(void);
// Whether anybody holds the RTNL.
int rtnl_is_locked(void);

// The device core finishes queued unregistrations in `netdev_run_todo`:
// rtnl_unlock calls it with the RTNL held, and it drops the RTNL (with
// __rtnl_unlock) first.  The device core installs it in
// `rtnl_unlock_todo` at start-up; until then rtnl_unlock only releases.
void netdev_run_todo(void);
extern void (*rtnl_unlock_todo)(void);

// Logs "RTNL: assertion failed at FILE (LINE)" with a stack dump when the
// RTNL is not held, and goes on.
void rtnl_assert_failed(const char *file, int line);

} // extern "C"

#define ASSERT_RTNL()                                   \
    do {                                                \
        if (unlikely(!rtnl_is_locked()))                \
            rtnl_assert_failed(__FILE__, __LINE__);     \
    } while (0)

// ---- The routing netlink protocol (NETLINK_ROUTE).
//
// Requests arrive on each namespace's kernel socket (`net->rtnl`) and run
// in the sender's context under the RTNL; the handler table is indexed by
// the request's family byte and message type, and a family without a
// handler for a type falls back to family 0's.  Dumps run in the reader's
// recvmsg under the RTNL too (the kernel socket's callback mutex).  Every
// handler returns 0 or a negative error, which the netlink layer turns into
// the acknowledgement.
#include <tovix/list.h>
#include <uapi/tovix/rtnetlink.h>

struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct nla_policy;
struct netlink_callback;
struct net;
struct net_device;
struct dst_entry;

// Families 0..RTNL_FAMILY_MAX have a handler table: 0 is the
// family-independent one; RTNL_FAMILY_IPMR and RTNL_FAMILY_IP6MR are the
// multicast-routing pseudo-families.
constexpr int RTNL_FAMILY_MAX = RTNL_FAMILY_IP6MR;

extern "C" {

typedef int (*rtnl_doit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);
typedef int (*rtnl_dumpit_func)(struct sk_buff *skb, struct netlink_callback *cb);
// The least reply buffer a dump of this request needs.
typedef u16 (*rtnl_calcit_func)(struct sk_buff *skb, struct nlmsghdr *nlh);

// Stores each non-null function into the (family, type) slot; a null one
// keeps the slot's value.  -ENOBUFS when the family's table cannot be made.
int __rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                    rtnl_calcit_func calcit);
// The same for start-up code: a failure stops the system.
void rtnl_register(int protocol, int msgtype, rtnl_doit_func doit, rtnl_dumpit_func dumpit,
                   rtnl_calcit_func calcit);
// Clears the slot's doit and dumpit (calcit stays); -ENOENT without a table.
int rtnl_unregister(int protocol, int msgtype);
// Drops the family's whole table.
void rtnl_unregister_all(int protocol);

// Broadcasts to `group` skipping port `pid`; with `echo` also unicasts to
// it and returns that result.  Consumes skb.
int rtnetlink_send(struct sk_buff *skb, struct net *net, u32 pid, unsigned int group, int echo);
// Non-blocking unicast on the namespace's socket; consumes skb.
int rtnl_unicast(struct sk_buff *skb, struct net *net, u32 pid);
// Sends a notification to `group`, echoed to `pid` when the request `nlh`
// asked for it (NLM_F_ECHO).  Consumes skb.
void rtnl_notify(struct sk_buff *skb, struct net *net, u32 pid, u32 group, struct nlmsghdr *nlh, gfp_t flags);
// Tells the group's listeners that a notification was lost.
void rtnl_set_sk_err(struct net *net, u32 group, int error);
// RTA_METRICS: one u32 attribute per non-zero entry of the 15 metrics.
int rtnetlink_put_metrics(struct sk_buff *skb, u32 *metrics);
// RTA_CACHEINFO of a route entry.
int rtnl_put_cacheinfo(struct sk_buff *skb, struct dst_entry *dst, u32 id, long expires, u32 error);

// Start-up: the per-namespace sockets, the device notifier and the link
// handlers.  Called by the netlink start-up before any device registers.
void rtnetlink_init(void);

// ---- Per-family extensions of link messages (IFLA_AF_SPEC).
struct rtnl_af_ops {
    struct list_head list;
    int family;
    int (*fill_link_af)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_link_af_size)(const struct net_device *dev);
    int (*validate_link_af)(const struct net_device *dev, const struct nlattr *attr);
    int (*set_link_af)(struct net_device *dev, const struct nlattr *attr);
};
void __rtnl_af_unregister(struct rtnl_af_ops *ops); // RTNL held
void rtnl_af_register(struct rtnl_af_ops *ops);
void rtnl_af_unregister(struct rtnl_af_ops *ops);

// ---- Link kinds: devices made and removed over RTM_NEWLINK/RTM_DELLINK.
struct rtnl_link_ops {
    struct list_head list;
    const char *kind;
    size_t priv_size;
    void (*setup)(struct net_device *dev);
    int maxtype;
    const struct nla_policy *policy;
    int (*validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*newlink)(struct net *src_net, struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
    int (*changelink)(struct net_device *dev, struct nlattr *tb[], struct nlattr *data[]);
    void (*dellink)(struct net_device *dev, struct list_head *head);
    size_t (*get_size)(const struct net_device *dev);
    int (*fill_info)(struct sk_buff *skb, const struct net_device *dev);
    size_t (*get_xstats_size)(const struct net_device *dev);
    int (*fill_xstats)(struct sk_buff *skb, const struct net_device *dev);
    unsigned int (*get_num_tx_queues)(void);
    unsigned int (*get_num_rx_queues)(void);
    int slave_maxtype;
    const struct nla_policy *slave_policy;
    int (*slave_validate)(struct nlattr *tb[], struct nlattr *data[]);
    int (*slave_changelink)(struct net_device *dev, struct net_device *slave_dev, struct nlattr *tb[],
                            struct nlattr *data[]);
    size_t (*get_slave_size)(const struct net_device *dev, const struct net_device *slave_dev);
    int (*fill_slave_info)(struct sk_buff *skb, const struct net_device *dev, const struct net_device *slave_dev);
};
int __rtnl_link_register(struct rtnl_link_ops *ops); // RTNL held; -EEXIST for a taken kind
int rtnl_link_register(struct rtnl_link_ops *ops);
void __rtnl_link_unregister(struct rtnl_link_ops *ops); // RTNL held
void rtnl_link_unregister(struct rtnl_link_ops *ops);
const struct rtnl_link_ops *rtnl_link_ops_get(const char *kind);

// ---- Link messages.
// What a device reports of one virtual function (ndo_get_vf_config).
struct ifla_vf_info {
    u32 vf;
    u8 mac[32];
    u32 vlan;
    u32 qos;
    u32 spoofchk;
    u32 linkstate;
    u32 min_tx_rate;
    u32 max_tx_rate;
};
// Writes one link message; its length, or -EMSGSIZE with the partial
// message removed.  RTNL held.
int rtnl_fill_ifinfo(struct sk_buff *skb, struct net_device *dev, int type, u32 pid, u32 seq, u32 change,
                     unsigned int flags, u32 ext_filter_mask);
// An upper bound of the payload rtnl_fill_ifinfo writes for `dev`.
size_t if_nlmsg_size(const struct net_device *dev, u32 ext_filter_mask);
// Parses a link attribute stream (IFLA_MAX types) against the link policy.
int rtnl_nla_parse_ifla(struct nlattr **tb, const struct nlattr *head, int len);
// The namespace IFLA_NET_NS_PID or IFLA_NET_NS_FD names, else `src_net`,
// with a reference; an error pointer when the named one is not found.
struct net *rtnl_link_get_net(struct net *src_net, struct nlattr *tb[]);
struct net_device *rtnl_create_link(struct net *net, const char *ifname, const struct rtnl_link_ops *ops,
                                    struct nlattr *tb[]);
int rtnl_configure_link(struct net_device *dev, const struct ifinfomsg *ifm);
// Sends a link notification to RTNLGRP_LINK; RTNL held.
void rtmsg_ifinfo(int type, struct net_device *dev, unsigned int change, gfp_t flags);

} // extern "C"

// ---- Bridge messages (family 7): forwarding-database entries and port
// settings, handed to the devices concerned (net/core/rtnl_bridge.cpp).
struct ndmsg;
struct netlink_callback;
extern "C" {
// The entry operations of a device that has none of its own: static
// entries (state 0 or NUD_PERMANENT) kept in its unicast list (unicast
// and 01:80:C2:00:00:0x addresses) or multicast list.  An entry already
// there is added again without complaint unless `flags` (the request's)
// has NLM_F_EXCL.  RTNL held.
int ndo_dflt_fdb_add(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr,
                     u16 flags);
int ndo_dflt_fdb_del(struct ndmsg *ndm, struct nlattr *tb[], struct net_device *dev, const unsigned char *addr);
// Writes the device's list entries from the dump's resume point on,
// counting from `idx`; the next index.
int ndo_dflt_fdb_dump(struct sk_buff *skb, struct netlink_callback *cb, struct net_device *dev, int idx);
// The port message of a device that describes itself with a fixed one
// (`mode` its IFLA_BRIDGE_MODE); its length, or -EMSGSIZE with nothing
// left in skb.
int ndo_dflt_bridge_getlink(struct sk_buff *skb, u32 pid, u32 seq, struct net_device *dev, u16 mode);
// Announces a port change to RTNLGRP_LINK through the port's master
// (`flags` 0 or BRIDGE_FLAGS_MASTER) and the device (BRIDGE_FLAGS_SELF).
int rtnl_bridge_notify(struct net_device *dev, u16 flags);
} // extern "C"
