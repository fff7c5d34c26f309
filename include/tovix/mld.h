// IPv6 multicast listening: per-socket memberships with their source
// filters, per-interface groups that merge every listener's filter, and
// the listener side of multicast listener discovery that reports the
// merged state to routers (version 1 and version 2 messages, queries,
// timers and the interface's life).
//
// Joins, leaves, filter changes and the interface hooks run under the
// RTNL.  The receive path asks `ipv6_chk_mcast_addr` and `inet6_mc_check`
// under RCU.  An interface's `lock` guards `mc_list` (written with it
// held for writing), each group's `mca_lock` (bottom halves off) its
// sources, counts, flags and timer, `mc_lock` the deleted groups; the
// order is RTNL, interface lock, group lock, and `mc_lock` is never held
// with a group lock.  Every armed timer holds a reference: a group timer
// one on its group, an interface timer one on its `inet6_dev`.
#pragma once

#include <tovix/atomic.h>
#include <tovix/mld_pack.h>
#include <tovix/rcupdate.h>
#include <tovix/rwlock.h>
#include <tovix/spinlock.h>
#include <tovix/timer.h>
#include <tovix/types.h>
#include <uapi/tovix/in.h>
#include <uapi/tovix/in6.h>
#include <uapi/tovix/mld.h>

struct inet6_dev;
struct net;
struct net_device;
struct sk_buff;
struct sock;

extern "C" {

// One group on one interface (`inet6_dev::mc_list`, newest first).  A
// record on `mc_tomb` uses only the address, mode, sources, `mca_crcount`
// and `idev`.
struct ifmcaddr6 : mld_group_state {
    struct inet6_dev *idev; // counted
    struct ifmcaddr6 *next;
    struct timer_list mca_timer;
    int mca_users;       // joins; changes under the interface write lock
    atomic_t mca_refcnt; // the list and an armed timer each hold one
    spinlock_t mca_lock;
    unsigned long mca_cstamp;
    unsigned long mca_tstamp;
};

// A socket's source list of one membership, addresses in the order added.
struct ip6_sf_socklist {
    unsigned int sl_max;
    unsigned int sl_count;
    struct in6_addr sl_addr[];
};
constexpr unsigned int IP6_SFBLOCK = 10; // lists grow by this many slots
static inline unsigned int IP6_SFLSIZE(unsigned int count)
{
    return (unsigned int)sizeof(struct ip6_sf_socklist) + count * (unsigned int)sizeof(struct in6_addr);
}

// One membership of a socket (`ipv6_pinfo::ipv6_mc_list`, newest first,
// RCU-published).  Its charge to the socket's option memory is 48 bytes.
struct ipv6_mc_socklist {
    struct in6_addr addr;
    int ifindex; // never 0 once joined
    struct ipv6_mc_socklist *next;
    rwlock_t sflock; // over `sfmode` and `sflist`
    unsigned int sfmode;
    struct ip6_sf_socklist *sflist; // null: an empty list
    struct callback_head rcu;
};
constexpr unsigned int IPV6_MC_SOCKLIST_CHARGE = 48;

// ff02::16 and the other groups reports go to.
extern const struct in6_addr mld2_all_mcr;

// ---- socket level (socket locked; the RTNL is taken inside)
int ipv6_sock_mc_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
int ipv6_sock_mc_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_mc_close(struct sock *sk);
int ip6_mc_source(int add, int omode, struct sock *sk, struct group_source_req *pgsr);
int ip6_mc_msfilter(struct sock *sk, struct group_filter *gsf);
int ip6_mc_msfget(struct sock *sk, struct group_filter *gsf, struct group_filter *optval, int *optlen);
bool inet6_mc_check(struct sock *sk, const struct in6_addr *mc_addr, const struct in6_addr *src_addr);

// ---- interface level (RTNL held)
int ipv6_dev_mc_inc(struct net_device *dev, const struct in6_addr *addr);
int ipv6_dev_mc_dec(struct net_device *dev, const struct in6_addr *addr);
int __ipv6_dev_mc_dec(struct inet6_dev *idev, const struct in6_addr *addr);
// Under RCU, any context.
bool ipv6_chk_mcast_addr(struct net_device *dev, const struct in6_addr *group, const struct in6_addr *src_addr);

// ---- the protocol (receive path, soft-interrupt context)
int igmp6_event_query(struct sk_buff *skb);
int igmp6_event_report(struct sk_buff *skb);
bool mld_in_v1_mode(const struct inet6_dev *idev);

// ---- interface life (RTNL held)
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
void ipv6_mc_unmap(struct inet6_dev *idev);
void ipv6_mc_remap(struct inet6_dev *idev);
// Duplicate address detection of an address on the interface ended.
void ipv6_mc_dad_complete(struct inet6_dev *idev);

// ---- start-up: the per-namespace control socket and /proc files
int igmp6_init(void);
void igmp6_cleanup(void);

} // extern "C"
