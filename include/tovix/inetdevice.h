// IPv4 on a network device: the device record (`in_device`, hung from the
// device's `ip_ptr`), its addresses (`in_ifaddr`) and its configuration
// vector (`ipv4_devconf`).
//
// Every change of a record or of an address list runs under the RTNL.
// Readers on the packet paths walk the lists under RCU; records and
// addresses are freed only after a grace period, so a reader never sees
// freed memory.  The address list keeps primaries first (narrower scopes
// ahead of wider ones), then the secondaries.
//
// The configuration vector holds 28 integers indexed by setting number
// minus one.  Packet paths read them without locks; the `state` bit of a
// setting says it was set explicitly on this copy and no longer follows the
// namespace's "default" copy.
#pragma once

#include <tovix/atomic.h>
#include <tovix/bitops.h>
#include <tovix/byteorder.h>
#include <tovix/netdevice.h>
#include <tovix/notifier.h>
#include <tovix/rcupdate.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/if_addr.h>

struct net;
struct neigh_parms;
struct ip_mc_list;
struct ctl_table_header;

// ---- Per-device settings: numbers 1..28 (the index into `data` is one less).
enum {
    IPV4_DEVCONF_FORWARDING = 1,
    IPV4_DEVCONF_MC_FORWARDING,
    IPV4_DEVCONF_PROXY_ARP,
    IPV4_DEVCONF_ACCEPT_REDIRECTS,
    IPV4_DEVCONF_SECURE_REDIRECTS,
    IPV4_DEVCONF_SEND_REDIRECTS,
    IPV4_DEVCONF_SHARED_MEDIA,
    IPV4_DEVCONF_RP_FILTER,
    IPV4_DEVCONF_ACCEPT_SOURCE_ROUTE,
    IPV4_DEVCONF_BOOTP_RELAY,
    IPV4_DEVCONF_LOG_MARTIANS,
    IPV4_DEVCONF_TAG,
    IPV4_DEVCONF_ARPFILTER,
    IPV4_DEVCONF_MEDIUM_ID,
    IPV4_DEVCONF_NOXFRM,
    IPV4_DEVCONF_NOPOLICY,
    IPV4_DEVCONF_FORCE_IGMP_VERSION,
    IPV4_DEVCONF_ARP_ANNOUNCE,
    IPV4_DEVCONF_ARP_IGNORE,
    IPV4_DEVCONF_PROMOTE_SECONDARIES,
    IPV4_DEVCONF_ARP_ACCEPT,
    IPV4_DEVCONF_ARP_NOTIFY,
    IPV4_DEVCONF_ACCEPT_LOCAL,
    IPV4_DEVCONF_SRC_VMARK,
    IPV4_DEVCONF_PROXY_ARP_PVLAN,
    IPV4_DEVCONF_ROUTE_LOCALNET,
    IPV4_DEVCONF_IGMPV2_UNSOLICITED_REPORT_INTERVAL,
    IPV4_DEVCONF_IGMPV3_UNSOLICITED_REPORT_INTERVAL,
    __IPV4_DEVCONF_MAX
};
constexpr int IPV4_DEVCONF_MAX = __IPV4_DEVCONF_MAX - 1;
static_assert(IPV4_DEVCONF_MAX == 28);

struct ipv4_devconf {
    struct ctl_table_header *sysctl; // this copy's "net/ipv4/conf/<name>" directory, or none
    int data[IPV4_DEVCONF_MAX];
    DECLARE_BITMAP(state, IPV4_DEVCONF_MAX); // bit i: entry i+1 set explicitly
};

// The initial namespace's "all" and "default" copies.
extern "C" struct ipv4_devconf ipv4_devconf;
extern "C" struct ipv4_devconf ipv4_devconf_dflt;

// ---- The device record.
struct in_device {
    struct net_device *dev; // one device reference for the record's life
    atomic_t refcnt;        // the device pointer holds one, each address one
    int dead;
    struct in_ifaddr *ifa_list; // primaries, then secondaries

    // Multicast groups and the IGMP querier state (owned by IGMP).
    struct ip_mc_list *mc_list;
    struct ip_mc_list **mc_hash;
    int mc_count;
    spinlock_t mc_tomb_lock;
    struct ip_mc_list *mc_tomb;
    unsigned long mr_v1_seen;
    unsigned long mr_v2_seen;
    unsigned long mr_maxdelay;
    unsigned char mr_qrv;
    unsigned char mr_gq_running;
    unsigned char mr_ifc_count;
    struct timer_list mr_gq_timer;  // general query timer
    struct timer_list mr_ifc_timer; // interface change timer

    struct neigh_parms *arp_parms;
    struct ipv4_devconf cnf;
    struct callback_head callback_head;
};

// ---- One address.
struct in_ifaddr {
    struct hlist_node hash;       // in inet_addr_lst
    struct in_ifaddr *ifa_next;
    struct in_device *ifa_dev;    // counted
    struct callback_head callback_head;
    __be32 ifa_local;
    __be32 ifa_address;           // the peer on point-to-point links, else ifa_local
    __be32 ifa_mask;
    __be32 ifa_broadcast;         // 0: none
    unsigned char ifa_scope;
    unsigned char ifa_prefixlen;
    u32 ifa_flags;                // IFA_F_*
    char ifa_label[16];           // IFNAMSIZ, NUL-terminated
    u32 ifa_valid_lft;            // seconds; INFINITY_LIFE_TIME for ever
    u32 ifa_preferred_lft;
    unsigned long ifa_cstamp;     // jiffies at creation
    unsigned long ifa_tstamp;     // jiffies at the last update
};

constexpr u32 INFINITY_LIFE_TIME = 0xFFFFFFFFu;

// ---- Reading and setting the configuration vector.
static inline int ipv4_devconf_get(struct in_device *in_dev, int index)
{
    return in_dev->cnf.data[index - 1];
}

// Stores and marks the entry as set explicitly on this device.
static inline void ipv4_devconf_set(struct in_device *in_dev, int index, int val)
{
    set_bit(index - 1, in_dev->cnf.state);
    in_dev->cnf.data[index - 1] = val;
}

// Marks every entry as set explicitly: later writes to "default" pass it by.
static inline void ipv4_devconf_setall(struct in_device *in_dev)
{
    for (int i = 0; i < IPV4_DEVCONF_MAX; i++)
        set_bit(i, in_dev->cnf.state);
}

#define IPV4_DEVCONF(cnf, attr) ((cnf).data[IPV4_DEVCONF_##attr - 1])
// The namespace's "all" copy (the `net` field is in netns_ipv4).
#define IPV4_DEVCONF_ALL(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_all), attr)
#define IPV4_DEVCONF_DFLT(net, attr) IPV4_DEVCONF((*(net)->ipv4.devconf_dflt), attr)

#define IN_DEV_CONF_GET(in_dev, attr) ipv4_devconf_get((in_dev), IPV4_DEVCONF_##attr)
#define IN_DEV_CONF_SET(in_dev, attr, val) ipv4_devconf_set((in_dev), IPV4_DEVCONF_##attr, (val))

// How "all" and the device combine: both set, either set, the larger.
#define IN_DEV_ANDCONF(in_dev, attr) \
    (IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) && IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_NET_ORCONF(in_dev, net, attr) (IPV4_DEVCONF_ALL(net, attr) || IN_DEV_CONF_GET((in_dev), attr))
#define IN_DEV_ORCONF(in_dev, attr) IN_DEV_NET_ORCONF(in_dev, dev_net((in_dev)->dev), attr)
#define IN_DEV_MAXCONF(in_dev, attr)                                                         \
    (IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr) > IN_DEV_CONF_GET((in_dev), attr)        \
         ? IPV4_DEVCONF_ALL(dev_net((in_dev)->dev), attr)                                    \
         : IN_DEV_CONF_GET((in_dev), attr))

#define IN_DEV_FORWARD(in_dev) IN_DEV_CONF_GET((in_dev), FORWARDING)
#define IN_DEV_MFORWARD(in_dev) IN_DEV_ANDCONF((in_dev), MC_FORWARDING)
#define IN_DEV_RPFILTER(in_dev) IN_DEV_MAXCONF((in_dev), RP_FILTER)
#define IN_DEV_SRC_VMARK(in_dev) IN_DEV_ORCONF((in_dev), SRC_VMARK)
#define IN_DEV_SOURCE_ROUTE(in_dev) IN_DEV_ANDCONF((in_dev), ACCEPT_SOURCE_ROUTE)
#define IN_DEV_ACCEPT_LOCAL(in_dev) IN_DEV_ORCONF((in_dev), ACCEPT_LOCAL)
#define IN_DEV_BOOTP_RELAY(in_dev) IN_DEV_ANDCONF((in_dev), BOOTP_RELAY)
#define IN_DEV_LOG_MARTIANS(in_dev) IN_DEV_ORCONF((in_dev), LOG_MARTIANS)
#define IN_DEV_PROXY_ARP(in_dev) IN_DEV_ORCONF((in_dev), PROXY_ARP)
#define IN_DEV_PROXY_ARP_PVLAN(in_dev) IN_DEV_CONF_GET((in_dev), PROXY_ARP_PVLAN)
#define IN_DEV_SHARED_MEDIA(in_dev) IN_DEV_ORCONF((in_dev), SHARED_MEDIA)
#define IN_DEV_TX_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SEND_REDIRECTS)
#define IN_DEV_SEC_REDIRECTS(in_dev) IN_DEV_ORCONF((in_dev), SECURE_REDIRECTS)
#define IN_DEV_IDTAG(in_dev) IN_DEV_CONF_GET((in_dev), TAG)
#define IN_DEV_MEDIUM_ID(in_dev) IN_DEV_CONF_GET((in_dev), MEDIUM_ID)
#define IN_DEV_PROMOTE_SECONDARIES(in_dev) IN_DEV_ORCONF((in_dev), PROMOTE_SECONDARIES)
#define IN_DEV_ROUTE_LOCALNET(in_dev) IN_DEV_ORCONF((in_dev), ROUTE_LOCALNET)
#define IN_DEV_NET_ROUTE_LOCALNET(in_dev, net) IN_DEV_NET_ORCONF((in_dev), (net), ROUTE_LOCALNET)
// A forwarding device needs both copies to accept redirects, a host either.
#define IN_DEV_RX_REDIRECTS(in_dev)                                              \
    ((IN_DEV_FORWARD(in_dev) && IN_DEV_ANDCONF((in_dev), ACCEPT_REDIRECTS)) ||   \
     (!IN_DEV_FORWARD(in_dev) && IN_DEV_ORCONF((in_dev), ACCEPT_REDIRECTS)))
#define IN_DEV_ARPFILTER(in_dev) IN_DEV_ORCONF((in_dev), ARPFILTER)
#define IN_DEV_ARP_ACCEPT(in_dev) IN_DEV_ORCONF((in_dev), ARP_ACCEPT)
#define IN_DEV_ARP_ANNOUNCE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_ANNOUNCE)
#define IN_DEV_ARP_IGNORE(in_dev) IN_DEV_MAXCONF((in_dev), ARP_IGNORE)
#define IN_DEV_ARP_NOTIFY(in_dev) IN_DEV_MAXCONF((in_dev), ARP_NOTIFY)

// ---- Reaching the record.
// Under RCU (or the RTNL): the device's record or null; no reference.
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
    return static_cast<struct in_device *>(rcu_dereference(dev->ip_ptr));
}
// With the RTNL held.
static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
    return static_cast<struct in_device *>(dev->ip_ptr);
}

extern "C" void in_dev_finish_destroy(struct in_device *idev);

static inline void in_dev_hold(struct in_device *in_dev) { atomic_inc(&in_dev->refcnt); }
static inline void in_dev_put(struct in_device *in_dev)
{
    if (atomic_dec_and_test(&in_dev->refcnt))
        in_dev_finish_destroy(in_dev);
}
// The record with a reference, or null.
static inline struct in_device *in_dev_get(const struct net_device *dev)
{
    rcu_read_lock();
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    if (in_dev)
        in_dev_hold(in_dev);
    rcu_read_unlock();
    return in_dev;
}

// The device's ARP parameters, or null (RCU).
static inline struct neigh_parms *__in_dev_arp_parms_get_rcu(const struct net_device *dev)
{
    struct in_device *in_dev = __in_dev_get_rcu(dev);
    return in_dev ? in_dev->arp_parms : nullptr;
}

// ---- Masks and prefixes (network byte order).
static inline __be32 inet_make_mask(int logmask)
{
    if (logmask)
        return htonl(~((1u << (32 - logmask)) - 1));
    return 0;
}
static inline int inet_mask_len(__be32 mask)
{
    u32 hmask = ntohl(mask);
    if (!hmask)
        return 0;
    return 32 - __builtin_ctz(hmask);
}
// Whether `mask` is not a run of ones from the top, or `addr` has bits
// outside it.
static inline bool bad_mask(__be32 mask, __be32 addr)
{
    if (addr & ~mask)
        return true;
    u32 hmask = ntohl(~mask);
    return (hmask & (hmask + 1)) != 0;
}
static inline bool inet_ifa_match(__be32 addr, const struct in_ifaddr *ifa)
{
    return !((addr ^ ifa->ifa_address) & ifa->ifa_mask);
}
// Whether a and b are in the same subnet of `mask`.
static inline bool inet_addr_match_mask(__be32 a, __be32 b, __be32 mask) { return !((a ^ b) & mask); }

// ---- Walking a record's addresses (RCU or the RTNL).
#define for_ifa(in_dev) for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa; ifa = ifa->ifa_next)
#define for_primary_ifa(in_dev)                                                              \
    for (struct in_ifaddr *ifa = (in_dev)->ifa_list; ifa && !(ifa->ifa_flags & IFA_F_SECONDARY); \
         ifa = ifa->ifa_next)

extern "C" {

// Announces each address appearance (NETDEV_EVT_UP) and disappearance
// (NETDEV_EVT_DOWN) with the `in_ifaddr` as data; a blocking chain,
// called under the RTNL.
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);

// Under RCU: the record of the device with this index, no reference.
struct in_device *inetdev_by_index(struct net *net, int ifindex);
// The device that owns the local address `addr` (the address hash, then a
// local-table lookup), with a reference when `devref`; null if none.
struct net_device *__ip_dev_find(struct net *net, __be32 addr, bool devref);
static inline struct net_device *ip_dev_find(struct net *net, __be32 addr) { return __ip_dev_find(net, addr, true); }
// A source address on `dev` for `dst` (0: any) within `scope`, else one of
// any device of the namespace; 0 when none qualifies.
__be32 inet_select_addr(const struct net_device *dev, __be32 dst, int scope);
// The local address that confirms `local` for `dst` (ARP), or 0.
__be32 inet_confirm_addr(struct net *net, struct in_device *in_dev, __be32 dst, __be32 local, int scope);
// Whether some primary prefix of `in_dev` holds a and (b is 0 or holds b).
int inet_addr_onlink(struct in_device *in_dev, __be32 a, __be32 b);
// The primary address with exactly this prefix and mask (RTNL held).
struct in_ifaddr *inet_ifa_byprefix(struct in_device *in_dev, __be32 prefix, __be32 mask);

// The classic interface ioctls of IPv4 (SIOCGIFADDR, SIOCSIFADDR, ...).
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg);

// Start-up: the address hash, the namespace records, the device notifier,
// the lifetime work and the address and netconf messages.  Called by the
// IPv4 routing start-up.
void devinet_init(void);

// Sends a netconf notification: `type` NETCONFA_* or -1 for every value.
void inet_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv4_devconf *devconf);

// Start-up of the "net/ipv4" sysctls and of /proc/net/snmp, netstat and
// sockstat in every namespace.  Called by the IPv4 family's start-up.
int ipv4_proc_init(void);

} // extern "C"
