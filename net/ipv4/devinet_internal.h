// Shared between the address code (devinet.cpp), the per-device
// configuration (devinet_conf.cpp) and the calls into routing, ARP and
// multicast (devinet_links.cpp).  Not for other users.
#pragma once

#include <tovix/inetdevice.h>
#include <tovix/net_namespace.h>
#include <tovix/netdevice.h>
#include <tovix/nlattr.h>
#include <tovix/rtnetlink.h>
#include <tovix/sysctl.h>


// Lifetime work: a full scan every 120 s at least; ages are rounded up by
// 5 jiffies; never rescheduled sooner than one second.
constexpr unsigned long ADDR_CHECK_FREQUENCY = 120 * HZ;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MINUS = 5;
constexpr unsigned long ADDRCONF_TIMER_FUZZ_MIN = HZ;

// Builds an attribute policy in constant evaluation.
template <int N> struct policy_table {
    struct nla_policy p[N + 1];
    constexpr policy_table() : p{} {}
    constexpr policy_table &set(int type, u16 ptype, u16 len = 0)
    {
        p[type].type = ptype;
        p[type].len = len;
        return *this;
    }
};

// ---- devinet_conf.cpp
// The device's "net/ipv4/conf/<name>" directory and its ARP parameters'.
int devinet_sysctl_register(struct in_device *in_dev);
void devinet_sysctl_unregister(struct in_device *in_dev);
// The namespace records ("all", "default", ip_forward).
void devinet_conf_init(void);
void devinet_conf_register_af(void);
void devinet_conf_register_netconf(void);

// ---- devinet_links.cpp: what the address code asks of routing, ARP and
// multicast.
void devinet_fib_add_ifaddr(struct in_ifaddr *ifa);
void devinet_fib_del_ifaddr(struct in_ifaddr *ifa, struct in_ifaddr *prim);
// The device a local-table route of type local gives for `addr` (RCU).
struct net_device *devinet_local_table_dev(struct net *net, __be32 addr);
void devinet_rt_cache_flush(struct net *net);
bool devinet_arp_parms_alloc(struct in_device *in_dev);
void devinet_arp_parms_release(struct in_device *in_dev);
void devinet_arp_parms_setall(struct in_device *in_dev);
int devinet_arp_sysctl_register(struct in_device *in_dev);
void devinet_arp_sysctl_unregister(struct in_device *in_dev);
void devinet_arp_ifdown(struct net_device *dev);
// A gratuitous ARP request for `addr` from the device's hardware address.
void devinet_arp_announce(struct net_device *dev, __be32 addr);
void devinet_mc_init_dev(struct in_device *in_dev);
void devinet_mc_up(struct in_device *in_dev);
void devinet_mc_down(struct in_device *in_dev);
void devinet_mc_destroy_dev(struct in_device *in_dev);
void devinet_mc_unmap(struct in_device *in_dev);
void devinet_mc_remap(struct in_device *in_dev);

// ---- sysctl_net_ipv4.cpp: the net/ipv4 tables (called by ipv4_proc_init).
int ipv4_sysctl_init(void);
