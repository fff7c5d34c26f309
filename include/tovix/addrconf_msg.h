// What user space sees of IPv6 address configuration: the address, link,
// netconf and label messages of routing netlink (family 10) with their
// notifications, the devconf sysctl directories net/ipv6/conf/NAME and
// net/ipv6/neigh/NAME, and /proc/net/if_inet6.
//
// Notifications are built without sleeping and may be sent from any
// context; registration and the request handlers run under the RTNL.
#pragma once

#include <tovix/if_inet6.h>
#include <tovix/types.h>

struct ctl_table;
struct net;
struct sk_buff;

extern "C" {

// ---- notifications
// One address message of type `event` to RTNLGRP_IPV6_IFADDR.
void inet6_ifa_notify(int event, struct inet6_ifaddr *ifa);
// One RTM_NEWLINK of the record's device to RTNLGRP_IPV6_IFINFO.
void inet6_ifinfo_notify(int event, struct inet6_dev *idev);
// `type`: NETCONFA_FORWARDING, NETCONFA_PROXY_NEIGH, NETCONFA_MC_FORWARDING,
// or -1 for all three; `ifindex` a device or NETCONFA_IFINDEX_ALL/DEFAULT.
void inet6_netconf_notify_devconf(struct net *net, int type, int ifindex, struct ipv6_devconf *devconf);

// ---- start-up (from addrconf_init): the address, link and netconf
// handlers with the link operations of family 10, and the label handlers.
void addrconf_rtnl_register(void);
void ipv6_addr_label_rtnl_register(void);

// ---- sysctl directories
// The device's neighbour and address settings; failures leave the device
// working without the entries.
void addrconf_sysctl_register(struct inet6_dev *idev);
void addrconf_sysctl_unregister(struct inet6_dev *idev);
// One directory net/ipv6/conf/`dev_name` over record `p` (`idev` null for
// "all" and "default"): 0 or -ENOBUFS.
int __addrconf_sysctl_register(struct net *net, const char *dev_name, struct inet6_dev *idev,
                               struct ipv6_devconf *p);
void __addrconf_sysctl_unregister(struct ipv6_devconf *p);
// The handler of net/ipv6/neigh/NAME's time entries.
int ndisc_ifinfo_sysctl_change(struct ctl_table *ctl, int write, void __user *buffer, size_t *lenp, loff_t *ppos);

// ---- /proc/net/if_inet6 in every namespace
int if6_proc_init(void);
void if6_proc_exit(void);

} // extern "C"
