// What the address-configuration files share among themselves: the
// address hash and its lock, the workqueue and the verify work, the
// detection work helpers and the prefix-route clean-up.  (The
// multicast-listener entry points a record's life calls: <tovix/mld.h>.)
#pragma once

#include <tovix/if_inet6.h>
#include <tovix/list.h>
#include <tovix/mld.h>
#include <tovix/spinlock.h>
#include <tovix/workqueue.h>
#include <uapi/tovix/in6.h>

struct rt6_info;

// Each address of one hash chain, under RCU or the hash lock.
#define for_each_hashed_ifa_rcu(ifp, chain)                                                              \
    for (struct hlist_node *__n = rcu_dereference((chain)->first);                                     \
         __n && ((ifp) = container_of(__n, struct inet6_ifaddr, addr_lst), true); __n = rcu_dereference(__n->next))

namespace addrconf {

// Addresses of every namespace, by `inet6_addr_hash`; writers hold
// `addrconf_hash_lock` (bottom halves off), readers RCU.
extern struct hlist_head inet6_addr_lst[];
extern spinlock_t addrconf_hash_lock;
// "ipv6_addrconf": detection and the verify work, one at a time.
extern struct workqueue_struct *addrconf_wq;
extern struct delayed_work addr_chk_work;
// One verify scan with lifetimes measured at tick `now` (the RTNL held);
// the next run is still placed from the clock as the scan ends.
void addrconf_verify_at(unsigned long now);

// The source scope of an address: its type word's scope bits, -1 for ::.
int ipv6_addr_src_scope(const struct in6_addr *addr);
// A device can transmit once one of its queues has a real discipline.
bool addrconf_qdisc_ok(const struct net_device *dev);

// Detection work: (re)queued `delay` ticks ahead, with an address
// reference while pending; cancelled, dropping it.
void addrconf_mod_dad_work(struct inet6_ifaddr *ifp, unsigned long delay);
void addrconf_del_dad_work(struct inet6_ifaddr *ifp);
void addrconf_dad_work(struct work_struct *w);
// Restarts probing (under the address lock); every tentative address in
// detection is kicked when the link becomes ready.
void addrconf_dad_kick(struct inet6_ifaddr *ifp);
void addrconf_dad_run(struct inet6_dev *idev);

// The verify work's handler (takes the RTNL).
void addrconf_verify_work(struct work_struct *w);

// The prefix route of a deleted or changed address.
enum cleanup_prefix_rt_t {
    CLEANUP_PREFIX_RT_NOP,    // another permanent address keeps the route
    CLEANUP_PREFIX_RT_DEL,    // the route goes
    CLEANUP_PREFIX_RT_EXPIRE, // it lives as long as the longest-lived other address
};
cleanup_prefix_rt_t check_cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long *expires);
void cleanup_prefix_route(struct inet6_ifaddr *ifp, unsigned long expires, bool del_rt);
// The main table's route for exactly this prefix on `dev` with all of
// `flags` and none of `noflags`; a reference for the caller, or none.
struct rt6_info *addrconf_get_prefix_route(const struct in6_addr *pfx, int plen, const struct net_device *dev,
                                           u32 flags, u32 noflags);

} // namespace addrconf
