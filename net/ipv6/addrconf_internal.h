// What the address-configuration files share among themselves: the
// multicast-listener entry points a device record's life calls.  Their
// service is absent for now (no group is joined), so each answers as
// nothing joined.
#pragma once

#include <tovix/if_inet6.h>
#include <uapi/tovix/in6.h>

extern "C" {

// Addresses of every namespace by `inet6_addr_hash`, and the lock of the
// chains (bottom halves off); readers walk them under RCU.
extern struct hlist_head inet6_addr_lst[];
extern spinlock_t addrconf_hash_lock;

// At record creation, link up, link down and record destruction.
void ipv6_mc_init_dev(struct inet6_dev *idev);
void ipv6_mc_up(struct inet6_dev *idev);
void ipv6_mc_down(struct inet6_dev *idev);
void ipv6_mc_destroy_dev(struct inet6_dev *idev);
// Leaves the solicited-node group of a deleted address.
void addrconf_leave_solict(struct inet6_dev *idev, const struct in6_addr *addr);

} // extern "C"
