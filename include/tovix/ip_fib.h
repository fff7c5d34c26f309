// The IPv4 forwarding information base: routing tables, the shared route
// information their routes point at, and the lookups the route cache and
// packet processing make.
//
// Contract:
// - Tables, routes and rules change under the RTNL only; lookups
//   (`fib_lookup`, `fib_table_lookup`, `inet_addr_type`) are RCU readers
//   and never allocate or sleep.
// - A `fib_info` is shared by every identical route: `fib_treeref` counts
//   the tables' aliases (RTNL), `fib_clntref` the users outside the tables
//   plus one for being linked; the last client reference frees it after a
//   grace period.  A lookup with FIB_LOOKUP_NOREF takes no reference: the
//   caller stays inside its RCU read-side section while it uses the result.
// - Keys handed in are network order; the trie keeps host order.
#pragma once

#include <tovix/atomic.h>
#include <tovix/byteorder.h>
#include <tovix/fib_rules.h>
#include <tovix/flow.h>
#include <tovix/list.h>
#include <tovix/rcupdate.h>
#include <tovix/types.h>
#include <uapi/tovix/rtnetlink.h>

struct net;
struct net_device;
struct in_device;
struct in_ifaddr;
struct sk_buff;
struct nlmsghdr;
struct nlattr;
struct netlink_callback;
struct notifier_block;
struct rtable;
struct fnhe_hash_bucket;

// Who asked for a change, for the notifications it causes.
struct nl_info {
    struct nlmsghdr *nlh;
    struct net *nl_net;
    u32 portid;
};

// A route request in the kernel's own form (from a route message, an
// ioctl or an address event).
struct fib_config {
    u8 fc_dst_len;
    u8 fc_tos;
    u8 fc_protocol;
    u8 fc_scope;
    u8 fc_type;
    // 3 bytes hole
    u32 fc_table;
    __be32 fc_dst;
    __be32 fc_gw;
    int fc_oif;
    u32 fc_flags;
    u32 fc_priority;
    __be32 fc_prefsrc;
    struct nlattr *fc_mx; // RTA_METRICS payload
    struct rtnexthop *fc_mp; // RTA_MULTIPATH payload
    int fc_mx_len;
    int fc_mp_len;
    u32 fc_flow;
    u32 fc_nlflags;
    struct nl_info fc_nlinfo;
};

struct fib_info;

// One nexthop of a route.
struct fib_nh {
    struct net_device *nh_dev; // referenced; NULL for error routes
    struct hlist_node nh_hash; // in the device-index hash when nh_dev is set
    struct fib_info *nh_parent;
    u32 nh_flags; // RTNH_F_*
    u8 nh_scope;
    int nh_weight;
    int nh_power;
    u32 nh_tclassid;
    int nh_oif;
    __be32 nh_gw;
    __be32 nh_saddr;
    int nh_saddr_genid;
    // The route cache's slots (filled and emptied by the route code).
    struct rtable **nh_pcpu_rth_output; // per-CPU
    struct rtable *nh_rth_input;
    struct fnhe_hash_bucket *nh_exceptions;
};

// Everything of a route but its prefix; shared by identical routes.
struct fib_info {
    struct hlist_node fib_hash;
    struct hlist_node fib_lhash;
    struct net *fib_net;
    int fib_treeref;
    atomic_t fib_clntref;
    u32 fib_flags; // RTNH_F_DEAD when every nexthop is dead
    u8 fib_dead;   // 1 once unlinked
    u8 fib_protocol;
    u8 fib_scope;
    u8 fib_type;
    __be32 fib_prefsrc;
    u32 fib_priority;
    u32 *fib_metrics; // RTAX_MAX entries, metric n at n - 1
    int fib_nhs;
    int fib_power;
    struct rcu_head rcu;
    struct fib_nh fib_nh[1]; // fib_nhs entries follow
};
#define fib_mtu fib_metrics[RTAX_MTU - 1]
#define fib_window fib_metrics[RTAX_WINDOW - 1]
#define fib_rtt fib_metrics[RTAX_RTT - 1]
#define fib_advmss fib_metrics[RTAX_ADVMSS - 1]

// A prefix's use of a route in one table.
struct fib_alias {
    struct list_head fa_list;
    struct fib_info *fa_info; // holds one tree reference
    u8 fa_tos;
    u8 fa_type;
    u8 fa_state; // FA_S_ACCESSED
    struct rcu_head rcu;
};
constexpr u8 FA_S_ACCESSED = 0x01;

struct fib_table;

// The answer of a lookup.
struct fib_result {
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    u32 tclassid; // realm of the rule that answered
    struct fib_info *fi;
    struct fib_table *table;
    struct list_head *fa_head; // the matched prefix's aliases
};

// The payload of the FIB lookup netlink protocol (NETLINK_FIB_LOOKUP).
struct fib_result_nl {
    __be32 fl_addr;
    u32 fl_mark;
    unsigned char fl_tos;
    unsigned char fl_scope;
    unsigned char tb_id_in;
    unsigned char tb_id;
    unsigned char prefixlen;
    unsigned char nh_sel;
    unsigned char type;
    unsigned char scope;
    int err;
};
static_assert(sizeof(struct fib_result_nl) == 20);

// One routing table; its trie follows the header in the same allocation.
struct fib_table {
    struct hlist_node tb_hlist;
    u32 tb_id;
    int tb_default; // order of the default route chosen last, -1 none
    int tb_num_default; // aliases of prefix length 0
    unsigned long tb_data[];
};

constexpr unsigned int FIB_TABLE_HASHSZ = 256;

#define FIB_RES_NH(res) ((res).fi->fib_nh[(res).nh_sel])
#define FIB_RES_DEV(res) (FIB_RES_NH(res).nh_dev)
#define FIB_RES_OIF(res) (FIB_RES_NH(res).nh_oif)
#define FIB_RES_GW(res) (FIB_RES_NH(res).nh_gw)
#define FIB_RES_PREFSRC(net, res) ((res).fi->fib_prefsrc ?: __fib_res_prefsrc(&(res)))

extern "C" {

// ---- tables (fib_frontend.cpp)
struct fib_table *fib_get_table(struct net *net, u32 id);
struct fib_table *fib_new_table(struct net *net, u32 id);
// Every table's dead routes removed; the number removed.
int fib_flush(struct net *net);

// ---- classification and validation
unsigned inet_addr_type(struct net *net, __be32 addr);
unsigned inet_dev_addr_type(struct net *net, const struct net_device *dev, __be32 addr);
int fib_validate_source(struct sk_buff *skb, __be32 src, __be32 dst, u8 tos, int oif, struct net_device *dev,
                        struct in_device *idev, u32 *itag);
__be32 fib_compute_spec_dst(struct sk_buff *skb);

// ---- the routes addresses make (called by the address code)
void fib_add_ifaddr(struct in_ifaddr *ifa);
void fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *iprim);

// ---- route ioctls SIOCADDRT, SIOCDELRT
int ip_rt_ioctl(struct net *net, unsigned int cmd, void *arg);

// ---- rtnetlink handlers (RTNL held)
int inet_rtm_newroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet_rtm_delroute(struct sk_buff *skb, struct nlmsghdr *nlh);
int inet_dump_fib(struct sk_buff *skb, struct netlink_callback *cb);

// Start-up: the per-namespace tables and rules, the route handlers and the
// device and address notifiers.  Called by ip_rt_init.
void ip_fib_init(void);

// ---- route information (fib_semantics.cpp)
struct fib_info *fib_create_info(struct fib_config *cfg);
void fib_release_info(struct fib_info *fi);
void free_fib_info(struct fib_info *fi);
int fib_nh_match(struct fib_config *cfg, struct fib_info *fi);
struct fib_alias *fib_find_alias(struct list_head *fah, u8 tos, u32 prio);
__be32 fib_info_update_nh_saddr(struct net *net, struct fib_nh *nh);
__be32 __fib_res_prefsrc(struct fib_result *res);
int fib_dump_info(struct sk_buff *skb, u32 portid, u32 seq, int event, u32 tb_id, u8 type, __be32 dst,
                  int dst_len, u8 tos, struct fib_info *fi, unsigned int flags);
void rtmsg_fib(int event, __be32 key, struct fib_alias *fa, int dst_len, u32 tb_id, struct nl_info *info,
               unsigned int nlm_flags);
int fib_sync_down_addr(struct net *net, __be32 local);
int fib_sync_down_dev(struct net_device *dev, int force);
int fib_sync_up(struct net_device *dev);
void fib_select_multipath(struct fib_result *res);
void fib_select_default(struct fib_result *res);
int ip_fib_check_default(__be32 gw, struct net_device *dev);

// ---- the LC-trie tables (fib_trie.cpp)
struct fib_table *fib_trie_table(u32 id);
void fib_free_table(struct fib_table *tb);
int fib_table_lookup(struct fib_table *tb, const struct flowi4 *flp, struct fib_result *res, int fib_flags);
int fib_table_insert(struct fib_table *tb, struct fib_config *cfg);
int fib_table_delete(struct fib_table *tb, struct fib_config *cfg);
int fib_table_flush(struct fib_table *tb);
int fib_table_dump(struct fib_table *tb, struct sk_buff *skb, struct netlink_callback *cb);
int fib_proc_init(struct net *net);
void fib_proc_exit(struct net *net);
void fib_trie_init(void);

// ---- policy rules (fib_rules.cpp)
int fib4_rules_init(struct net *net);
void fib4_rules_exit(struct net *net);
int __fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);

// The main lookup: the first hit in the local, main and default tables
// while only the default rules exist, else the rule walk.  Caller holds
// the RCU read lock; no reference is taken.  0, or -ENETUNREACH and the
// route types' errors.
int fib_lookup(struct net *net, struct flowi4 *flp, struct fib_result *res);

} // extern "C"

// The route type table: a type's lookup error and smallest scope.
struct fib_prop {
    int error;
    u8 scope;
};
extern const struct fib_prop fib_props[RTN_MAX + 1];

static inline void fib_info_put(struct fib_info *fi)
{
    if (atomic_dec_and_test(&fi->fib_clntref))
        free_fib_info(fi);
}

static inline void fib_res_put(struct fib_result *res)
{
    if (res->fi)
        fib_info_put(res->fi);
}
