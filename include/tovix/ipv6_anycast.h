// IPv6 anycast addresses: the per-device list (`inet6_dev::ac_list`) with
// its use counts and host routes, the per-socket joins, the queries of the
// packet paths and /proc/net/anycast6.
//
// Joins and leaves run under the RTNL; a record's `lock` (writer) guards
// its list and the use counts; `ipv6_sk_ac_lock` (bottom halves off)
// guards every socket's join list; the queries run under RCU with the
// record's read lock and never sleep.
#pragma once

#include <tovix/atomic.h>
#include <tovix/if_inet6.h>
#include <tovix/spinlock.h>
#include <tovix/types.h>
#include <uapi/tovix/in6.h>

struct net;
struct net_device;
struct rt6_info;
struct sock;

// One anycast address of one device.
struct ifacaddr6 {
    struct in6_addr aca_addr;
    struct inet6_dev *aca_idev; // counted
    struct rt6_info *aca_rt;    // the host route that makes the address local
    struct ifacaddr6 *aca_next; // next of `ac_list`
    int aca_users;              // joins
    atomic_t aca_refcnt;
    spinlock_t aca_lock;
    unsigned long aca_cstamp; // creation, ticks
    unsigned long aca_tstamp; // last change, ticks
};

// One join of a socket.
struct ipv6_ac_socklist {
    struct in6_addr acl_addr;
    int acl_ifindex;
    struct ipv6_ac_socklist *acl_next;
};

extern "C" {

// ---- socket joins (process context; take the RTNL themselves)
int ipv6_sock_ac_join(struct sock *sk, int ifindex, const struct in6_addr *addr);
// 0, or -ENOENT when the socket has no such join.
int ipv6_sock_ac_drop(struct sock *sk, int ifindex, const struct in6_addr *addr);
void ipv6_sock_ac_close(struct sock *sk);

// ---- device joins (RTNL held)
int ipv6_dev_ac_inc(struct net_device *dev, const struct in6_addr *addr);
// 0, or -ENOENT when the device has no such address.
int __ipv6_dev_ac_dec(struct inet6_dev *idev, const struct in6_addr *addr);
// The subnet-router anycast address of a router's address (prefix below 127).
void addrconf_join_anycast(struct inet6_ifaddr *ifp);
void addrconf_leave_anycast(struct inet6_ifaddr *ifp);

// ---- queries (any context)
// `dev` null: any device of `net`.  (ipv6_chk_acast_addr: addrconf.h.)
bool ipv6_chk_acast_addr_src(struct net *net, struct net_device *dev, const struct in6_addr *addr);
bool ipv6_chk_acast_dev(struct net_device *dev, const struct in6_addr *addr);

// ---- /proc/net/anycast6 of a namespace
int ac6_proc_init(struct net *net);
void ac6_proc_exit(struct net *net);

} // extern "C"
