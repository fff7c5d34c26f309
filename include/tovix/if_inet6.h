// IPv6 on a network device: the per-device record (`inet6_dev`, hung from
// the device's `ip6_ptr`), its unicast addresses (`inet6_ifaddr`) and the
// per-device settings (`ipv6_devconf`).
//
// Records and addresses change under the RTNL.  A record's `lock` (writer
// for list surgery) guards its address lists, `if_flags` and timers; it is
// taken before an address's `lock`; an address's `state_lock` is only ever
// taken alone.  Readers of `dev->ip6_ptr` and of the global address hash
// use RCU with bottom halves off, readers of `addr_list` the record's lock
// for reading.  Both kinds of record are reference counted and freed after
// a grace period, and only once marked dead.
#pragma once

#include <tovix/atomic.h>
#include <tovix/list.h>
#include <tovix/netdevice.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/snmp.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/if_addr.h>
#include <uapi/tovix/in6.h>

struct ctl_table_header;
struct neigh_parms;
struct proc_dir_entry;
struct rt6_info;
struct ifmcaddr6;
struct ifacaddr6;

// Address scope values of `inet6_ifaddr::scope` (the address type's scope
// bits); 0x80, the IPv4-compatible type bit, doubles as the scope of
// IPv4-compatible tunnel addresses.
constexpr u16 IFA_GLOBAL = 0x00;
constexpr u16 IFA_HOST = 0x10;
constexpr u16 IFA_LINK = 0x20;
constexpr u16 IFA_SITE = 0x40;
constexpr u16 IFA_COMPATV4 = 0x80;

// `inet6_ifaddr::state`: the address's place in duplicate detection.
enum {
    INET6_IFADDR_STATE_PREDAD = 0,
    INET6_IFADDR_STATE_DAD = 1,
    INET6_IFADDR_STATE_POSTDAD = 2,
    INET6_IFADDR_STATE_ERRDAD = 3,
    INET6_IFADDR_STATE_UP = 4, // defined, never entered
    INET6_IFADDR_STATE_DEAD = 5,
};

// `inet6_dev::if_flags`.
constexpr u32 IF_RS_SENT = 0x10;
constexpr u32 IF_RA_RCVD = 0x20;
constexpr u32 IF_RA_MANAGED = 0x40;
constexpr u32 IF_RA_OTHERCONF = 0x80;
constexpr u32 IF_READY = 0x80000000u; // link up with a working transmit queue

// The per-device settings, in the order of their sysctl table.  Times of
// unit "ticks" or "ms" are stored in ticks.
struct ipv6_devconf {
    s32 forwarding;
    s32 hop_limit;
    s32 mtu6;
    s32 accept_ra;
    s32 accept_redirects;
    s32 autoconf;
    s32 dad_transmits;
    s32 rtr_solicits;
    s32 rtr_solicit_interval;
    s32 rtr_solicit_delay;
    s32 force_mld_version;
    s32 mldv1_unsolicited_report_interval;
    s32 mldv2_unsolicited_report_interval;
    s32 use_tempaddr;
    s32 temp_valid_lft;
    s32 temp_prefered_lft;
    s32 regen_max_retry;
    s32 max_desync_factor;
    s32 max_addresses;
    s32 accept_ra_defrtr;
    s32 accept_ra_pinfo;
    s32 accept_ra_rtr_pref;
    s32 rtr_probe_interval;
    s32 accept_ra_rt_info_max_plen;
    s32 proxy_ndp;
    s32 accept_source_route;
    s32 optimistic_dad;
    s32 mc_forwarding;
    s32 disable_ipv6;
    s32 accept_dad;
    s32 force_tllao;
    s32 ndisc_notify;
    s32 suppress_frag_ndisc;
    struct ctl_table_header *sysctl; // this copy's registered table, or none
};
static_assert(__builtin_offsetof(struct ipv6_devconf, suppress_frag_ndisc) == 32 * 4, "ipv6_devconf holds 33 settings");

// The built-in templates of "all" and "default" (identical values).
extern "C" struct ipv6_devconf ipv6_devconf;
extern "C" struct ipv6_devconf ipv6_devconf_dflt;

// A device's ICMPv6 counters: not per CPU, updated atomically.
struct icmpv6_mib_device {
    atomic_long_t mibs[__ICMP6_MIB_MAX];
};
struct icmpv6msg_mib_device {
    atomic_long_t mibs[__ICMP6MSG_MIB_MAX];
};

struct ipv6_devstat {
    struct proc_dir_entry *proc_dir_entry; // /proc/net/dev_snmp6/NAME, or none
    struct ipstats_mib *ipv6;              // per CPU
    struct icmpv6_mib_device *icmpv6dev;
    struct icmpv6msg_mib_device *icmpv6msgdev;
};

struct inet6_dev {
    struct net_device *dev; // one device reference from creation to the final free
    struct list_head addr_list; // `inet6_ifaddr::if_list`, global scope first

    // Multicast membership and its listener-discovery state.
    struct ifmcaddr6 *mc_list;
    struct ifmcaddr6 *mc_tomb;
    spinlock_t mc_lock;
    u8 mc_qrv;
    u8 mc_gq_running;
    u8 mc_ifc_count;
    u8 mc_dad_count;
    unsigned long mc_v1_seen;
    unsigned long mc_qi;
    unsigned long mc_qri;
    unsigned long mc_maxdelay;
    struct timer_list mc_gq_timer;
    struct timer_list mc_ifc_timer;
    struct timer_list mc_dad_timer;

    struct ifacaddr6 *ac_list;
    rwlock_t lock;
    atomic_t refcnt; // the device's `ip6_ptr` holds one, each address one
    u32 if_flags;    // IF_*
    int dead;        // unregistering: timers and work stop

    u8 rndid[8];
    struct timer_list regen_timer;
    struct list_head tempaddr_list; // `inet6_ifaddr::tmp_list`

    struct in6_addr token; // interface-identifier token (low 8 bytes); zero: none

    struct neigh_parms *nd_parms;
    struct ipv6_devconf cnf;
    struct ipv6_devstat stats;

    struct timer_list rs_timer;
    u8 rs_probes;

    unsigned long tstamp; // last configuration change, ticks
    struct callback_head rcu;
};

struct inet6_ifaddr {
    struct in6_addr addr;
    u32 prefix_len;
    u32 valid_lft;    // seconds from `tstamp`; all ones: infinite
    u32 prefered_lft;
    atomic_t refcnt;
    spinlock_t lock;       // flags, lifetimes, stamps, `ifpub`
    int state;             // INET6_IFADDR_STATE_*
    u32 flags;             // IFA_F_*
    u8 dad_probes;
    u16 scope;             // IFA_* scope value
    unsigned long cstamp;  // creation, ticks
    unsigned long tstamp;  // last lifetime update, ticks
    struct delayed_work dad_work;
    struct inet6_dev *idev; // counted
    struct rt6_info *rt;    // the host route
    struct hlist_node addr_lst; // in `inet6_addr_lst`
    struct list_head if_list;   // in `idev->addr_list`
    struct list_head tmp_list;  // in `idev->tempaddr_list`
    struct inet6_ifaddr *ifpub; // a temporary address's public one (counted)
    int regen_count;
    bool tokenized;
    struct callback_head rcu;
    struct in6_addr peer_addr; // point-to-point peer; zero: none
    spinlock_t state_lock;
};

// ---- Reaching the device record.
// Under RCU (bottom halves off) or the RTNL: the record or null, no reference.
static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
    return static_cast<struct inet6_dev *>(rcu_dereference(dev->ip6_ptr));
}

extern "C" void in6_dev_finish_destroy(struct inet6_dev *idev);

static inline void in6_dev_hold(struct inet6_dev *idev) { atomic_inc(&idev->refcnt); }
static inline void __in6_dev_put(struct inet6_dev *idev) { atomic_dec(&idev->refcnt); }
static inline void in6_dev_put(struct inet6_dev *idev)
{
    if (atomic_dec_and_test(&idev->refcnt))
        in6_dev_finish_destroy(idev);
}
// The record with a reference, or null.
static inline struct inet6_dev *in6_dev_get(const struct net_device *dev)
{
    rcu_read_lock();
    struct inet6_dev *idev = __in6_dev_get(dev);
    if (idev)
        in6_dev_hold(idev);
    rcu_read_unlock();
    return idev;
}

// ---- Address references.
extern "C" void inet6_ifa_finish_destroy(struct inet6_ifaddr *ifp);

static inline void in6_ifa_hold(struct inet6_ifaddr *ifp) { atomic_inc(&ifp->refcnt); }
static inline void __in6_ifa_put(struct inet6_ifaddr *ifp) { atomic_dec(&ifp->refcnt); }
static inline void in6_ifa_put(struct inet6_ifaddr *ifp)
{
    if (atomic_dec_and_test(&ifp->refcnt))
        inet6_ifa_finish_destroy(ifp);
}
